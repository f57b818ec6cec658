/*
 * Both functions go through SessionId::parse: the first returns the parsed number's text form, the
 * second accepts input only when it already is that form.
 */
#include "connection/partner_number.hpp"

#include "connection/session_id.hpp"

namespace remote_desktop_core::connection {

std::optional<std::string> partner_number(std::string_view text) {
    auto id = SessionId::parse(text);
    if (!id) return std::nullopt;
    return id->to_string();
}

bool is_identity_text(std::string_view text) {
    auto id = SessionId::parse(text);
    return id && id->to_string() == text;
}

}  // namespace remote_desktop_core::connection
