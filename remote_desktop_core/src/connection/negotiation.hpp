#pragma once

#include "error/app_error.hpp"
#include "network/signaling_client.hpp"
#include "network/signaling_message.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

// Pieces shared by the viewer's and the host's negotiation.
namespace remote_desktop_core::connection {

inline constexpr std::string_view kPartnerSilentText = "Партнёр не ответил за 60 с";

// The partner's next message of `type`, within the partner-reply limit;
// ends at once when `since` has been woken.
runtime::Task<Result<network::SignalingMessage>> wait_partner_reply(std::shared_ptr<network::SignalingClient> client,
                                                                    std::string type, std::string from,
                                                                    runtime::Notifier::Registration since);

// The "sdp" string of an object payload, copied out.
std::optional<std::string> sdp_of(const network::SignalingMessage& message);

}  // namespace remote_desktop_core::connection
