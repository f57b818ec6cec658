#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace remote_desktop_core::error {

// The one error type of the core. Kinds stand in a fixed order; each carries a
// detail text except Io, which carries the operating system's error as reported.
class AppError {
public:
    enum class Kind : std::uint8_t {
        Capture,
        Encoding,
        Decoding,
        Network,
        Input,
        Connection,
        Signaling,
        Auth,
        Io,
    };

    static AppError Capture(std::string detail) { return {Kind::Capture, std::move(detail)}; }
    static AppError Encoding(std::string detail) { return {Kind::Encoding, std::move(detail)}; }
    static AppError Decoding(std::string detail) { return {Kind::Decoding, std::move(detail)}; }
    static AppError Network(std::string detail) { return {Kind::Network, std::move(detail)}; }
    static AppError Input(std::string detail) { return {Kind::Input, std::move(detail)}; }
    static AppError Connection(std::string detail) { return {Kind::Connection, std::move(detail)}; }
    static AppError Signaling(std::string detail) { return {Kind::Signaling, std::move(detail)}; }
    static AppError Auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
    static AppError Io(std::error_code code) { return AppError{code}; }
    static AppError Io(int os_error) { return AppError{std::error_code(os_error, std::system_category())}; }
    static AppError from_errno();

    Kind kind() const;
    // The detail text of kinds 0 to 7; empty for Io.
    const std::string& detail() const;
    // The I/O error of Io; a default (zero) code for the other kinds.
    std::error_code io_error() const;

    std::string to_string() const;

private:
    AppError(Kind kind, std::string detail) : kind_(kind), value_(std::move(detail)) {}
    explicit AppError(std::error_code code) : kind_(Kind::Io), value_(code) {}

    Kind kind_;
    std::variant<std::string, std::error_code> value_;
};

template <class T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace remote_desktop_core::error

namespace remote_desktop_core {
using error::AppError;
using error::Result;
}  // namespace remote_desktop_core
