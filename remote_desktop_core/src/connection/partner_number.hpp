#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::connection {

// A partner's number read like an identity number (its ASCII digits, exactly
// nine), in text form: "123 456 789" gives "123-456-789"; none otherwise.
std::optional<std::string> partner_number(std::string_view text);

// Whether `text` is an identity number in its text form, byte for byte.
bool is_identity_text(std::string_view text);

}  // namespace remote_desktop_core::connection
