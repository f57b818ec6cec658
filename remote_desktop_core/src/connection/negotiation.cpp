#include "connection/negotiation.hpp"

#include "connection/until_cancelled.hpp"
#include "runtime/time.hpp"

namespace remote_desktop_core::connection {

namespace {

runtime::Task<Result<network::SignalingMessage>> limited(std::shared_ptr<network::SignalingClient> client,
                                                         std::string type, std::string from) {
    auto reply = co_await runtime::with_timeout(runtime::timeouts().partner_reply,
                                                client->wait_for_message(std::move(type), std::move(from)));
    if (!reply) co_return error::fail(AppError::Connection(std::string(kPartnerSilentText)));
    co_return std::move(*reply);
}

}  // namespace

runtime::Task<Result<network::SignalingMessage>> wait_partner_reply(std::shared_ptr<network::SignalingClient> client,
                                                                    std::string type, std::string from,
                                                                    runtime::Notifier::Registration since) {
    return until_cancelled<network::SignalingMessage>(std::move(since),
                                                      limited(std::move(client), std::move(type), std::move(from)));
}

std::optional<std::string> sdp_of(const network::SignalingMessage& message) {
    if (!message.payload || !message.payload->is_object()) return std::nullopt;
    auto it = message.payload->find("sdp");
    if (it == message.payload->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace remote_desktop_core::connection
