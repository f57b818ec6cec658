/*
 * Breaks an AppError into its parts and builds its message text. detail and io_error read
 * whichever alternative the variant holds, and each gives an empty or zero value when the other
 * alternative is held. to_string puts the kind's label before the detail, or, for Io, before a
 * text made from the error code.
 */
#include "error/app_error.hpp"

#include <cerrno>
#include <cstring>

namespace remote_desktop_core::error {

// Reads errno at the moment of the call, so it must come before any other call that may change
// errno.
AppError AppError::from_errno() { return Io(errno); }

AppError::Kind AppError::kind() const { return kind_; }

const std::string& AppError::detail() const {
    // A static empty string, so the returned reference stays valid after the call for Io errors.
    static const std::string empty;
    const auto* text = std::get_if<std::string>(&value_);
    return text != nullptr ? *text : empty;
}

std::error_code AppError::io_error() const {
    const auto* code = std::get_if<std::error_code>(&value_);
    return code != nullptr ? *code : std::error_code{};
}

namespace {

std::string io_text(const std::error_code& code) {
    // Other categories give their own message instead.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        // Same shape as the operating system's message for the number.
        return std::string(std::strerror(code.value())) + " (os error " + std::to_string(code.value()) + ")";
    }
    return code.message();
}

}  // namespace

std::string AppError::to_string() const {
    switch (kind_) {
        case Kind::Capture: return "Capture error: " + detail();
        case Kind::Encoding: return "Encoding error: " + detail();
        case Kind::Decoding: return "Decoding error: " + detail();
        case Kind::Network: return "Network error: " + detail();
        case Kind::Input: return "Input error: " + detail();
        case Kind::Connection: return "Connection error: " + detail();
        case Kind::Signaling: return "Signaling error: " + detail();
        case Kind::Auth: return "Ошибка авторизации: " + detail();
        case Kind::Io: return "IO error: " + io_text(io_error());
    }
    // Reached only for a Kind value outside the enumerators.
    return {};
}

}  // namespace remote_desktop_core::error
