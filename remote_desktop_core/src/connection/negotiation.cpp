#include "connection/negotiation.hpp"

#include "connection/connection_log.hpp"
#include "connection/until_cancelled.hpp"
#include "log/log.hpp"
#include "runtime/time.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

namespace remote_desktop_core::connection {

namespace {

// A partner's tag longer than this is no tag of ours: it is neither kept nor echoed.
constexpr std::size_t kMaxAttemptLength = 64;
// What of a partner's refusal reaches the user.
constexpr std::size_t kMaxReasonLength = 200;
constexpr std::string_view kServerRefused = "Сигналинг отказал: ";
constexpr std::string_view kPartnerRefused = "Партнёр отказал: ";
constexpr std::string_view kPartnerStartedOver = "Партнёр начал подключение заново";

// The "attempt" text of an object payload as sent, whatever its length.
const std::string* raw_attempt(const network::SignalingMessage& message) {
    if (!message.payload || !message.payload->is_object()) return nullptr;
    auto it = message.payload->find("attempt");
    if (it == message.payload->end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string shortened(std::string text) {
    if (text.size() <= kMaxReasonLength) return text;
    std::size_t end = kMaxReasonLength;
    // Cut on a UTF-8 boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

// One message for the wait: the reply, a refusal, or none (skipped).
enum class Seen { Reply, Skip };

Seen classify(const network::SignalingMessage& message, const ReplyWait& wait) {
    if (message.type != wait.type || message.from != wait.from) return Seen::Skip;
    if (wait.attempt) {
        // Untagged: an older partner, which runs one attempt at a time. A tag
        // too long to be ours is no match either.
        const auto* tag = raw_attempt(message);
        if (tag && !tag->empty() && *tag != *wait.attempt) {
            kConnectionLog.info("Ответ {} от {} относится к прежней попытке, пропускаем", wait.type, wait.from);
            return Seen::Skip;
        }
    }
    return Seen::Reply;
}

runtime::Task<Result<PartnerReply>> next_reply(PartnerLine line, ReplyWait wait) {
    for (;;) {
        auto message = co_await line.mailbox->recv();
        if (!message) co_return error::fail(std::move(message).error());
        if (network::is_forged(*message)) continue;
        if (message->type == "error") {
            // Only what answers a frame to this partner reaches its mailbox.
            auto refusal = AppError::Network(fmt::format("{}{}", kServerRefused, network::reason_of(*message)));
            co_return PartnerReply{std::move(*message), std::move(refusal)};
        }
        if (wait.refuse_requests && message->type == "connect-request") {
            // The partner asking again under a new tag has given up this
            // attempt without a word: this set-up is over. Its request
            // without a new tag (a viewer waiting for a share) is no news.
            const auto tag = attempt_of(*message);
            if (!(wait.attempt && tag && *tag != *wait.attempt)) {
                kConnectionLog.debug("Ждём {} от {}, пропускаем connect-request", wait.type, wait.from);
                continue;
            }
            // Served once this set-up is over.
            line.client->put_back(std::move(*message));
            co_return error::fail(AppError::Connection(std::string(kPartnerStartedOver)));
        }
        if (classify(*message, wait) == Seen::Skip) {
            kConnectionLog.debug("Ждём {} от {}, пропускаем {}", wait.type, wait.from, log::quote(message->type));
            continue;
        }
        if (!sdp_of(*message) && message->payload && message->payload->is_object() &&
            message->payload->contains("reason")) {
            auto refusal =
                AppError::Connection(fmt::format("{}{}", kPartnerRefused, shortened(network::reason_of(*message))));
            co_return PartnerReply{std::move(*message), std::move(refusal)};
        }
        co_return PartnerReply{std::move(*message), std::nullopt};
    }
}

runtime::Task<Result<PartnerReply>> limited(PartnerLine line, ReplyWait wait) {
    const auto limit = wait.limit;
    const std::string silent(wait.silent_text);
    auto reply = co_await runtime::with_timeout(limit, next_reply(std::move(line), std::move(wait)));
    if (!reply) co_return error::fail(AppError::Connection(silent));
    co_return std::move(*reply);
}

runtime::Task<Result<void>> until_partner_fails(PartnerLine line, ReplyWait wait) {
    for (;;) {
        auto reply = co_await next_reply(line, wait);
        if (!reply) co_return error::fail(std::move(reply).error());
        if (reply->refusal) co_return error::fail(std::move(*reply->refusal));
        kConnectionLog.debug("{} от {} уже получен, пропускаем повтор", wait.type, wait.from);
    }
}

}  // namespace

PartnerLine PartnerLine::open(std::shared_ptr<network::SignalingClient> client, const std::string& partner) {
    auto mailbox = client->mailbox(partner);
    return PartnerLine{std::move(client), std::move(mailbox)};
}

runtime::Task<Result<void>> watch_partner(PartnerLine line, ReplyWait wait) {
    return until_partner_fails(std::move(line), std::move(wait));
}

runtime::Task<Result<PartnerReply>> wait_partner_reply(PartnerLine line, ReplyWait wait,
                                                       runtime::Notifier::Registration since) {
    return until_cancelled<PartnerReply>(std::move(since), limited(std::move(line), std::move(wait)));
}

std::string new_attempt() {
    std::array<unsigned char, 8> bytes{};
    // Not a secret: a weaker draw only risks two attempts looking alike.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
    }
    std::string text;
    for (const unsigned char b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

std::optional<std::string> attempt_of(const network::SignalingMessage& message) {
    if (!message.payload || !message.payload->is_object()) return std::nullopt;
    auto it = message.payload->find("attempt");
    if (it == message.payload->end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty() || text.size() > kMaxAttemptLength) return std::nullopt;
    return text;
}

runtime::Task<Result<void>> send_refusal(std::shared_ptr<network::SignalingClient> client, std::string to,
                                         std::string type, std::string_view reason,
                                         std::optional<std::string> attempt) {
    nlohmann::json payload = {{"reason", std::string(reason)}};
    if (attempt) payload["attempt"] = *attempt;
    auto sent = co_await client->send_to(std::move(to), std::move(type), std::move(payload));
    co_return sent;
}

nlohmann::json sdp_payload(std::string sdp, const std::optional<std::string>& attempt) {
    nlohmann::json payload = {{"sdp", std::move(sdp)}};
    if (attempt) payload["attempt"] = *attempt;
    return payload;
}

std::optional<std::string> sdp_of(const network::SignalingMessage& message) {
    if (!message.payload || !message.payload->is_object()) return std::nullopt;
    auto it = message.payload->find("sdp");
    if (it == message.payload->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace remote_desktop_core::connection
