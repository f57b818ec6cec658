#include "network/signaling_client.hpp"

#include "log/log.hpp"
#include "network/websocket_url.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace remote_desktop_core::network {

namespace {

constexpr log::Module kLog{"remote_desktop_core::network::signaling"};

// Reconnection pauses in units of the run time's reconnect unit: 1, 2, 4, ... 30.
constexpr int kMaxPauseUnits = 30;

std::unexpected<AppError> network_error(std::string detail) {
    return error::fail(AppError::Network(std::move(detail)));
}

// An "offer" or "answer" that says why instead of carrying an SDP.
bool is_refusal(const SignalingMessage& message) {
    if (message.type != "offer" && message.type != "answer") return false;
    return message.payload && message.payload->is_object() && message.payload->contains("reason") &&
           !message.payload->contains("sdp");
}

// Enough for any burst within one answer window.
constexpr std::size_t kMaxSentKept = 256;

// A partner's own messages while someone waits for them.
constexpr signaling::QueueLimits kMailboxLimits{32, std::size_t{1} << 20};

// The "refused" member of an "error": the refused frame's "type" and "to",
// each when it had them as text.
struct Refused {
    std::optional<std::string> type;
    std::optional<std::string> to;
};

std::optional<Refused> refused_of(const SignalingMessage& error) {
    if (!error.payload || !error.payload->is_object()) return std::nullopt;
    auto it = error.payload->find("refused");
    if (it == error.payload->end() || !it->is_object()) return std::nullopt;
    Refused refused;
    auto type = it->find("type");
    if (type != it->end() && type->is_string()) refused.type = type->get<std::string>();
    auto to = it->find("to");
    if (to != it->end() && to->is_string()) refused.to = to->get<std::string>();
    if (!refused.type && !refused.to) return std::nullopt;
    return refused;
}

// What a server's "error" answers.
struct ErrorAnswer {
    enum class Kind {
        Registration,
        // A refusal of ours that could not be delivered: nobody waits for it.
        Refusal,
        // What was sent to `partner`, or nothing known.
        Other,
    };
    Kind kind = Kind::Other;
    std::optional<std::string> partner;
};

// The registration is known to be taken: the server answered or passed on
// something after it. Under the outbox's lock.
void registration_taken(signaling::Outbox& outbox) {
    outbox.register_pending = false;
    auto number = std::exchange(outbox.registering, std::nullopt);
    if (!number) return;
    kLog.info("Registered with signaling server as {}", *number);
    if (std::exchange(outbox.reconnection, false)) kLog.info("Сигналинг снова на связи");
}

// The one place that decides what an "error" answers. A relay that names
// the refused frame is taken at its word; with one that does not, the
// error answers the registration if nothing was written since, else a
// refusal written within the answer window, else what was written last.
// Under the outbox's lock.
ErrorAnswer answer_of(signaling::Outbox& outbox, const SignalingMessage& error) {
    using Kind = ErrorAnswer::Kind;
    auto& sent = outbox.sent;
    if (auto refused = refused_of(error)) {
        // The client's own "register", not yet known to be taken; one a caller
        // sent itself is answered like any other frame.
        if (refused->type == "register" && outbox.registering && !outbox.caller_registered) {
            outbox.register_pending = false;
            outbox.registering.reset();
            return {Kind::Registration, std::nullopt};
        }
        registration_taken(outbox);
        if (!refused->to) return {};
        // The newest frame of that kind to that partner.
        auto it = std::find_if(sent.rbegin(), sent.rend(), [&](const signaling::Outbox::Sent& s) {
            return s.to == *refused->to && (!refused->type || s.type == *refused->type);
        });
        if (it != sent.rend() && it->refusal) {
            sent.erase(std::next(it).base());
            return {Kind::Refusal, std::nullopt};
        }
        return {Kind::Other, refused->to};
    }
    if (std::exchange(outbox.register_pending, false)) {
        outbox.registering.reset();
        return {Kind::Registration, std::nullopt};
    }
    const auto oldest = std::chrono::steady_clock::now() - runtime::timeouts().refusal_answer_window;
    auto refusal = std::find_if(sent.begin(), sent.end(),
                                [&](const signaling::Outbox::Sent& s) { return s.refusal && s.at >= oldest; });
    if (refusal != sent.end()) {
        sent.erase(refusal);
        return {Kind::Refusal, std::nullopt};
    }
    auto last = std::find_if(sent.rbegin(), sent.rend(), [](const signaling::Outbox::Sent& s) { return !s.refusal; });
    if (last != sent.rend()) return {Kind::Other, last->to};
    return {};
}

// Into the partner's mailbox if it has one, else into the shared queue.
signaling::Push deliver(signaling::Outbox& outbox, signaling::QueueSender& queue, SignalingMessage message,
                        std::size_t bytes, const std::optional<std::string>& partner) {
    using signaling::Push;
    // Held through the push, so that a mailbox opening meanwhile finds in
    // the shared queue whatever missed it.
    std::lock_guard lock(outbox.mutex);
    if (partner) {
        auto it = outbox.mailboxes.find(*partner);
        if (it != outbox.mailboxes.end() && !it->second.empty()) {
            const Push pushed = it->second.back().second.push(message, bytes);
            if (pushed != Push::Closed) return pushed;
        }
    }
    std::optional<std::string> key;
    if (message.type == "connect-request" && message.from) key = message.from;
    return queue.push(std::move(message), bytes, std::move(key));
}

// Answers to refusals that could not be delivered: one line for the first of
// a burst, one more with the count when the burst is over.
class UndeliveredRefusals {
public:
    void seen(const SignalingMessage& error) {
        if (count_++ == 0) kLog.info("Отказ не доставлен, сигналинг ответил: {}", reason_of(error));
    }
    void burst_over() {
        if (count_ > 1) kLog.info("Не доставлено отказов подряд: {}", count_);
        count_ = 0;
    }

private:
    std::size_t count_ = 0;
};

}  // namespace

namespace signaling {

runtime::Task<Result<ReadHalf>> open(std::string url, std::optional<std::string> session_id,
                                     std::shared_ptr<Sink> sink, std::shared_ptr<Outbox> outbox,
                                     std::optional<std::string> proof) {
    // User-info and query may carry credentials: they stay out of the log.
    kLog.info("Connecting to signaling server at {}", redact_url(url));
    auto connected = co_await connect_websocket(runtime::executor(), url, runtime::timeouts().websocket_connect,
                                              runtime::timeouts().signaling_idle);
    if (!connected) {
        co_return network_error(fmt::format("WebSocket connection failed: {}", connected.error()));
    }
    SendHalf send = std::move(connected->send);
    ReadHalf read = std::move(connected->read);
    if (session_id) {
        // The proof rides in the payload, which relays that bind nothing ignore.
        std::optional<nlohmann::json> payload;
        if (proof) payload = nlohmann::json{{"proof", *proof}};
        const SignalingMessage registration{"register", *session_id, std::nullopt, std::move(payload)};
        auto text = registration.to_json();
        if (!text) co_return network_error(fmt::format("Failed to serialize: {}", text.error()));
        auto sent = co_await send.send_text(std::move(*text));
        if (!sent) co_return network_error(fmt::format("Failed to send: {}", sent.error()));
    }
    {
        // Published only now, so nothing reaches a new connection before its "register".
        auto slot = co_await sink->lock();
        {
            std::lock_guard lock(outbox->mutex);
            outbox->register_pending = session_id.has_value();
            // Logged once the server is seen to have taken it.
            outbox->registering = session_id;
            outbox->caller_registered = false;
            outbox->sent.clear();
            if (!session_id && std::exchange(outbox->reconnection, false)) kLog.info("Сигналинг снова на связи");
        }
        *slot = std::move(send);
    }
    co_return std::move(read);
}

runtime::Task<ReadEnd> read_loop(ReadHalf read, QueueSender queue, std::shared_ptr<Outbox> outbox) {
    UndeliveredRefusals undelivered;
    for (;;) {
        ReadEvent event = co_await read.read();
        switch (event.kind) {
        case ReadEvent::Kind::Text: {
            auto message = SignalingMessage::from_json(event.data);
            if (!message) {
                kLog.warn("Failed to parse signaling message: {}", log::quote(message.error()));
                break;
            }
            std::optional<std::string> partner;
            if (message->type == "error" && !is_forged(*message)) {
                ErrorAnswer answer;
                {
                    std::lock_guard lock(outbox->mutex);
                    answer = answer_of(*outbox, *message);
                }
                if (answer.kind == ErrorAnswer::Kind::Registration) {
                    undelivered.burst_over();
                    co_return ReadEnd{ReadEnd::Kind::RegistrationRefused, std::move(*message)};
                }
                if (answer.kind == ErrorAnswer::Kind::Refusal) {
                    undelivered.seen(*message);
                    break;
                }
                partner = std::move(answer.partner);
            } else {
                std::lock_guard lock(outbox->mutex);
                registration_taken(*outbox);
                if (!is_forged(*message)) partner = message->from;
            }
            undelivered.burst_over();
            const Push pushed = deliver(*outbox, queue, std::move(*message), event.data.size(), partner);
            if (pushed == Push::Closed) co_return ReadEnd{ReadEnd::Kind::ReceiverGone, std::nullopt};
            if (pushed == Push::DroppedFirst) kLog.warn("Очередь сигналинга переполнена, отбрасываем самые старые сообщения");
            break;
        }
        case ReadEvent::Kind::Binary:
            break;
        case ReadEvent::Kind::Close:
            undelivered.burst_over();
            kLog.info("Сигналинг закрыл соединение");
            co_return ReadEnd{};
        case ReadEvent::Kind::Error:
            undelivered.burst_over();
            kLog.warn("WebSocket error: {}", event.data);
            co_return ReadEnd{};
        case ReadEvent::Kind::End:
            undelivered.burst_over();
            co_return ReadEnd{};
        }
    }
}

runtime::Task<void> supervise(std::string url, std::optional<std::string> session_id, std::optional<ReadHalf> first,
                              QueueSender queue, std::shared_ptr<Sink> sink, std::shared_ptr<Outbox> outbox,
                              runtime::WatchSender<bool> online, std::optional<std::string> proof) {
    int pause_units = 1;
    std::optional<ReadHalf> current(std::move(first));
    for (;;) {
        if (current) {
            ReadHalf read = std::move(*current);
            current.reset();
            auto end = co_await read_loop(std::move(read), queue, outbox);
            online.send(false);
            {
                auto slot = co_await sink->lock();
                slot->reset();
            }
            if (end.kind == ReadEnd::Kind::ReceiverGone) co_return;
            if (end.kind == ReadEnd::Kind::RegistrationRefused) {
                // Not reachable under this number: said once, then retried
                // like a lost connection. The waits learn it from the error.
                kLog.warn("Сигналинг не принял регистрацию: {}, следующая попытка через {}s",
                          log::quote(reason_of(*end.refusal)), pause_units);
                const auto size = end.refusal->to_json().value_or(std::string()).size();
                if (queue.push(std::move(*end.refusal), size) == Push::Closed) co_return;
            } else {
                // A connection that was taken starts the pauses again.
                pause_units = 1;
                kLog.warn("Нет связи с сигналингом, следующая попытка через {}s", pause_units);
            }
        } else {
            kLog.warn("Нет связи с сигналингом, следующая попытка через {}s", pause_units);
        }
        co_await runtime::sleep_for(runtime::timeouts().reconnect_unit * pause_units);
        pause_units = std::min(pause_units * 2, kMaxPauseUnits);
        {
            std::lock_guard lock(outbox->mutex);
            outbox->reconnection = true;
        }
        auto opened = co_await open(url, session_id, sink, outbox, proof);
        if (opened) {
            online.send(true);
            current.emplace(std::move(*opened));
        } else {
            kLog.warn("Переподключиться не вышло: {}", log::quote(opened.error().to_string()));
        }
    }
}

Mailbox::Mailbox(std::shared_ptr<Outbox> outbox, std::string partner)
    : Mailbox(std::move(outbox), std::move(partner), incoming_queue(kMailboxLimits)) {}

Mailbox::Mailbox(std::shared_ptr<Outbox> outbox, std::string partner, std::pair<QueueSender, QueueReceiver> queue)
    : outbox_(outbox), partner_(std::move(partner)), queue_(std::move(queue.second)) {
    std::lock_guard lock(outbox->mutex);
    id_ = outbox->next_mailbox++;
    // What the partner sent before (its answer or its giving up, read while
    // this side was still busy) is the mailbox's first.
    for (auto& early : outbox->shared.take_from(partner_)) queue.first.push(std::move(early.message), early.bytes);
    outbox->mailboxes[partner_].emplace_back(id_, std::move(queue.first));
}

Mailbox::~Mailbox() {
    auto outbox = outbox_.lock();
    if (!outbox) return;
    std::optional<QueueSender> sender;  // released outside the lock
    std::lock_guard lock(outbox->mutex);
    // A request the partner made meanwhile is for whoever serves requests next.
    if (auto queue = queue_.try_lock()) {
        for (auto& unread : (*queue)->drain()) {
            if (unread.message.type != "connect-request") continue;
            auto key = unread.message.from;
            outbox->shared.push(std::move(unread.message), unread.bytes, std::move(key));
        }
    }
    auto it = outbox->mailboxes.find(partner_);
    if (it == outbox->mailboxes.end()) return;
    auto& boxes = it->second;
    auto mine = std::find_if(boxes.begin(), boxes.end(), [&](const auto& b) { return b.first == id_; });
    if (mine != boxes.end()) {
        sender.emplace(std::move(mine->second));
        boxes.erase(mine);
    }
    if (boxes.empty()) outbox->mailboxes.erase(it);
}

runtime::Task<Result<SignalingMessage>> Mailbox::recv() {
    auto slot = co_await queue_.lock();
    auto item = co_await slot->recv();
    if (!item) co_return network_error("Connection closed");
    co_return std::move(*item);
}

}  // namespace signaling

std::shared_ptr<SignalingClient> SignalingClient::create(std::string url) {
    return std::make_shared<SignalingClient>(Private{}, std::move(url));
}

SignalingClient::SignalingClient(Private, std::string url)
    : url_(std::move(url)),
      sink_(std::make_shared<signaling::Sink>()),
      outbox_(std::make_shared<signaling::Outbox>()),
      online_(runtime::watch(false).first) {}

SignalingClient::~SignalingClient() { supervisor_.abort(); }

void SignalingClient::set_session_id(std::string session_id) { session_id_ = std::move(session_id); }

void SignalingClient::set_registration_proof(std::string proof) { proof_ = std::move(proof); }

runtime::Task<Result<void>> SignalingClient::connect(bool keep_trying) {
    auto [queue_tx, queue_rx] = signaling::incoming_queue();
    auto read = co_await signaling::open(url_, session_id_, sink_, outbox_, proof_);
    if (!read && !keep_trying) co_return error::fail(std::move(read).error());
    {
        std::lock_guard lock(outbox_->mutex);
        outbox_->shared = queue_rx.tap();
    }
    {
        auto slot = co_await incoming_.lock();
        *slot = std::move(queue_rx);
    }
    std::optional<signaling::ReadHalf> first;
    if (read) {
        first.emplace(std::move(*read));
        online_.send(true);
    }
    supervisor_ = runtime::TaskHandle::spawn(
        signaling::supervise(url_, session_id_, std::move(first), std::move(queue_tx), sink_, outbox_, online_,
                             proof_));
    if (!read) co_return error::fail(std::move(read).error());
    co_return Result<void>{};
}

runtime::Task<std::optional<nlohmann::json>> SignalingClient::wait_for_ice_config(runtime::Duration limit) {
    auto outcome = co_await runtime::with_timeout(limit, wait_for_any("ice-config"));
    if (!outcome) {
        kLog.warn("Сигналинг не прислал ice-config, берём настройки из окружения");
        co_return std::nullopt;
    }
    if (!*outcome) {
        kLog.warn("Сигналинг оборвался до ice-config: {}", log::quote(outcome->error().to_string()));
        co_return std::nullopt;
    }
    co_return std::move((*outcome)->payload);
}

runtime::WatchReceiver<bool> SignalingClient::online() const { return online_.subscribe(); }

runtime::Task<Result<void>> SignalingClient::send_to(std::string to, std::string type, nlohmann::json payload) {
    SignalingMessage message{std::move(type), session_id_, std::move(to), std::move(payload)};
    auto sent = co_await send(std::move(message));
    co_return sent;
}

runtime::Task<Result<void>> SignalingClient::send(SignalingMessage message) {
    auto text = message.to_json();
    if (!text) co_return network_error(fmt::format("Failed to serialize: {}", text.error()));
    const bool refusal = is_refusal(message);
    // Held for the whole frame, so concurrent frames never interleave.
    auto slot = co_await sink_->lock();
    if (!*slot) co_return network_error("Not connected");
    {
        // Noted before the write: the server may answer before it completes.
        std::lock_guard lock(outbox_->mutex);
        outbox_->register_pending = false;
        if (message.type == "register") outbox_->caller_registered = true;
        if (message.to) {
            if (outbox_->sent.size() == kMaxSentKept) outbox_->sent.pop_front();
            outbox_->sent.push_back({message.type, *message.to, refusal, std::chrono::steady_clock::now()});
        }
    }
    auto sent = co_await (*slot)->send_text(std::move(*text));
    if (!sent) co_return network_error(fmt::format("Failed to send: {}", sent.error()));
    co_return Result<void>{};
}

runtime::Task<Result<SignalingMessage>> SignalingClient::recv() {
    // Held for the whole wait: concurrent waits take arriving messages in turn.
    auto slot = co_await incoming_.lock();
    if (!*slot) co_return network_error("Not connected");
    auto item = co_await (*slot)->recv();
    if (!item) co_return network_error("Connection closed");
    co_return std::move(*item);
}

void SignalingClient::put_back(SignalingMessage request) {
    const std::size_t bytes = request.to_json().value_or(std::string()).size();
    auto key = request.from;
    std::lock_guard lock(outbox_->mutex);
    outbox_->shared.push(std::move(request), bytes, std::move(key));
}

std::shared_ptr<signaling::Mailbox> SignalingClient::mailbox(std::string partner) {
    return std::make_shared<signaling::Mailbox>(outbox_, std::move(partner));
}

runtime::Task<Result<SignalingMessage>> SignalingClient::wait_for_any(std::string type) {
    for (;;) {
        auto message = co_await recv();
        if (!message) co_return error::fail(std::move(message).error());
        if (is_forged(*message)) {
            kLog.debug("Ждём {}, пропускаем {}", type, message->type);
            continue;
        }
        if (message->type == type) co_return std::move(*message);
        if (message->type == "error") {
            co_return network_error(fmt::format("Сигналинг отказал: {}", reason_of(*message)));
        }
        kLog.debug("Ждём {}, пропускаем {}", type, log::quote(message->type));
    }
}

runtime::Task<Result<SignalingMessage>> SignalingClient::wait_for_message(std::string type, std::string from) {
    for (;;) {
        auto message = co_await recv();
        if (!message) co_return error::fail(std::move(message).error());
        kLog.debug("Received signaling message: {}", log::quote(message->type));
        if (is_forged(*message)) {
            kLog.debug("Ждём {} от {}, пропускаем {}", type, from, message->type);
            continue;
        }
        if (message->type == type && message->from == from) co_return std::move(*message);
        if (message->type == "error") {
            co_return network_error(fmt::format("Сигналинг отказал: {}", reason_of(*message)));
        }
        kLog.debug("Ждём {} от {}, пропускаем {}", type, from, log::quote(message->type));
    }
}

}  // namespace remote_desktop_core::network
