#pragma once

#include "error/app_error.hpp"
#include "network/signaling_client.hpp"
#include "network/signaling_message.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <memory>
#include <optional>
#include <string>

// Pieces shared by the viewer's and the host's negotiation.
//
// Each viewer attempt carries a tag of its own: "attempt" in the payload of
// its "connect-request", echoed by the host in "offer" and by the viewer in
// "answer", so neither side takes a reply of an earlier attempt for the
// current one. A side that gives up, or a host that is busy, sends the reply
// the partner waits for with "reason" in place of "sdp": the partner ends its
// wait at once (an older partner, too: it finds no SDP).
namespace remote_desktop_core::connection {

inline constexpr std::string_view kPartnerSilentText = "Партнёр не ответил за 60 с";
inline constexpr std::string_view kHostSilentText = "Партнёр не прислал предложение за 100 с";
inline constexpr std::string_view kBusyReason = "Партнёр занят другим подключением";
inline constexpr std::string_view kViewerGoneReason = "Зритель отменил подключение";

// What the partner's wait for its reply looks at.
struct ReplyWait {
    std::string type;
    std::string from;
    // The attempt of this set-up, when known: a reply tagged otherwise is stale.
    std::optional<std::string> attempt;
    runtime::Duration limit;
    std::string_view silent_text;
    // Host: the partner asking again under a new tag ends this set-up.
    bool refuse_requests = false;
};

// What a wait for the partner's reply ends on: the reply, or the partner's
// ("Партнёр отказал: {}") or the server's refusal, which needs no answer.
struct PartnerReply {
    network::SignalingMessage message;
    std::optional<AppError> refusal;
};

// The partner's messages and the server's answers to what was sent to it,
// kept apart from everyone else's for the length of one set-up.
struct PartnerLine {
    std::shared_ptr<network::SignalingClient> client;
    std::shared_ptr<network::signaling::Mailbox> mailbox;

    static PartnerLine open(std::shared_ptr<network::SignalingClient> client, const std::string& partner);
};

// The partner's next reply as `wait` describes it; ends at once when `since`
// has been woken or on a refusal.
runtime::Task<Result<PartnerReply>> wait_partner_reply(PartnerLine line, ReplyWait wait,
                                                       runtime::Notifier::Registration since);

// After the reply: ends only in failure, when the partner refuses, asks
// again, the server refuses or the client fails. Cancellable.
runtime::Task<Result<void>> watch_partner(PartnerLine line, ReplyWait wait);

// A fresh attempt tag.
std::string new_attempt();
// The "attempt" string of an object payload.
std::optional<std::string> attempt_of(const network::SignalingMessage& message);
// Sends `type` to `to` with "reason" (and the attempt, if any) instead of an SDP.
runtime::Task<Result<void>> send_refusal(std::shared_ptr<network::SignalingClient> client, std::string to,
                                         std::string type, std::string_view reason,
                                         std::optional<std::string> attempt);
// An object payload of `sdp`, tagged with the attempt if any.
nlohmann::json sdp_payload(std::string sdp, const std::optional<std::string>& attempt);

// The "sdp" string of an object payload, copied out.
std::optional<std::string> sdp_of(const network::SignalingMessage& message);

}  // namespace remote_desktop_core::connection
