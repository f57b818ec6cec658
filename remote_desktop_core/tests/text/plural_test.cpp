/*
 * Checks russian_plural against the form expected for each count. The counts sit around the 11–14
 * exception and the last-digit rules. 111 and 112 show that the last two digits win over the last
 * digit, and 1002 shows that thousands play no part.
 */
#include "text/plural.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::text {
namespace {

TEST(RussianPlural, FollowsTheLastTwoDigits) {
    const struct {
        std::uint64_t count;
        std::string_view form;
    } cases[] = {
        {0, "серверов"},  {1, "сервер"},    {2, "сервера"},   {4, "сервера"},   {5, "серверов"},
        {11, "серверов"}, {12, "серверов"}, {14, "серверов"}, {20, "серверов"}, {21, "сервер"},
        {22, "сервера"},  {25, "серверов"}, {101, "сервер"},  {111, "серверов"}, {112, "серверов"},
        {1002, "сервера"},
    };
    for (const auto& c : cases) {
        // The count is streamed with any failure to name the case.
        EXPECT_EQ(russian_plural(c.count, "сервер", "сервера", "серверов"), c.form) << c.count;
    }
}

}  // namespace
}  // namespace remote_desktop_core::text
