/*
 * Checks how AppError turns into text and what its kinds are worth as numbers. Each factory's
 * message is its kind's fixed prefix followed by the detail. Kinds sit at fixed integer positions.
 * Io errors show the system message and the error number. A failed Result hands its error on by
 * move.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using remote_desktop_core::AppError;

TEST(AppError, MessageTextPutsDetailAfterEachKindsPrefix) {
    struct Case {
        AppError error;
        const char* text;
    };
    // An empty detail still keeps the prefix with its trailing space. The Auth kind's prefix is
    // not English, unlike the other kinds'.
    const Case cases[] = {
        {AppError::Capture("shmget failed: No space left on device"),
         "Capture error: shmget failed: No space left on device"},
        {AppError::Encoding("x"), "Encoding error: x"},
        {AppError::Decoding("x"), "Decoding error: x"},
        {AppError::Network("x"), "Network error: x"},
        {AppError::Input("x"), "Input error: x"},
        {AppError::Connection(""), "Connection error: "},
        {AppError::Signaling("x"), "Signaling error: x"},
        {AppError::Auth("Неверный пароль"), "Ошибка авторизации: Неверный пароль"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(AppError, KindsKeepTheirOrder) {
    // Capture is pinned at 0, Auth at 7 and Io at 8, so inserting or reordering kinds breaks these
    // expectations.
    EXPECT_EQ(static_cast<int>(AppError::Capture("").kind()), 0);
    EXPECT_EQ(static_cast<int>(AppError::Auth("").kind()), 7);
    EXPECT_EQ(static_cast<int>(AppError::Io(ENOENT).kind()), 8);
}

TEST(AppError, IoShowsSystemMessageAndNumber) {
    const auto e = AppError::Io(ENOENT);
    // The number is written literally as 2, which is the value of ENOENT on Linux.
    EXPECT_EQ(e.to_string(), std::string("IO error: ") + std::strerror(ENOENT) + " (os error 2)");
    EXPECT_EQ(e.io_error().value(), ENOENT);
    // An Io error carries its error code rather than a detail string.
    EXPECT_TRUE(e.detail().empty());
}

TEST(AppError, HandingOnMovesTheText) {
    remote_desktop_core::Result<int> r = remote_desktop_core::error::fail(AppError::Input("gone"));
    ASSERT_FALSE(r);
    // error() is called on an rvalue Result, so the AppError is moved out rather than copied.
    auto moved = std::move(r).error();
    EXPECT_EQ(moved.to_string(), "Input error: gone");
}

}  // namespace
