// All Beast code of the relay sits in this one file: Beast's TLS WebSocket
// headers are slow to compile.
#include "signaling_relay.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace signaling_relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Characters of a client's text that one log line quotes.
constexpr std::size_t kMaxLogged = 80;
// Longest "proof" of a "register" accepted: a SHA-256 in hex is 64.
constexpr std::size_t kMaxProof = 128;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);

using Digest = std::array<unsigned char, 32>;

// Bindings keep a digest of the proof, so the relay's memory never holds what
// a client must show.
Digest digest(std::string_view proof) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(proof.data(), proof.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// A client's text as one log line may show it: control characters, the
// backslash and bytes that are not UTF-8 escaped, at most kMaxLogged
// characters, then an ellipsis.
std::string printable(std::string_view text) {
    std::string out;
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (shown == kMaxLogged) {
            out += "…";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // C1 controls (U+0080..U+009F) are two bytes starting 0xC2 0x80..0x9F.
        const bool c1 = valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (!valid || c1 || c < 0x20 || c == 0x7F || c == '\\') {
            if (c == '\\') {
                out += "\\\\";
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
        ++shown;
    }
    return out;
}

std::string envelope(std::string_view type, const nlohmann::json& payload) {
    nlohmann::ordered_json m;
    m["type"] = type;
    m["from"] = nullptr;
    m["to"] = nullptr;
    m["payload"] = payload;
    return m.dump();
}

class Connection;

struct Outgoing {
    enum class Kind { Text, Binary, Close } kind;
    std::string data;
    // The client whose message this is; none for the relay's own.
    std::weak_ptr<Connection> sender = {};
};

// What the hub needs of one client connection, whatever its transport.
class Connection {
public:
    virtual ~Connection() = default;
    // A message of the relay's own that would pass the unsent limit drops
    // this connection; a client's that would pass it, or pass its sender's
    // share, cuts the sender instead.
    virtual void enqueue(Outgoing item) = 0;
    // Shuts the TCP socket without any WebSocket or TLS closing.
    virtual void drop() = 0;

    std::uint64_t id = 0;
    std::optional<std::string> number;
    // Bytes of this client's messages waiting at other connections.
    std::size_t queued_elsewhere = 0;
};

// The sender's share of an item that leaves a queue, written or not.
void release(const Outgoing& item) {
    if (auto sender = item.sender.lock()) sender->queued_elsewhere -= item.data.size();
}

// The open connections that registered one number, oldest first, and the
// digest of the proof it is bound to.
struct Holders {
    std::vector<std::weak_ptr<Connection>> open;
    std::optional<Digest> bound;
    // Order in which bound numbers lost their last connection; 0 while held.
    std::uint64_t released = 0;
};

// State and rules of the relay; everything except `seen` is touched only on
// the relay's own thread.
class Hub {
public:
    explicit Hub(Options options) : options_(std::move(options)), ice_config_(options_.ice_config) {
        secure_ = !options_.cert_file.empty() || !options_.key_file.empty();
        if (secure_) {
            if (options_.cert_file.empty() || options_.key_file.empty()) {
                throw std::runtime_error("wss needs both a certificate and a key");
            }
            tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            error_code ec;
            tls_.use_certificate_chain_file(options_.cert_file, ec);
            if (ec) throw std::runtime_error("cannot load certificate " + options_.cert_file + ": " + ec.message());
            tls_.use_private_key_file(options_.key_file, asio::ssl::context::pem, ec);
            if (ec) throw std::runtime_error("cannot load key " + options_.key_file + ": " + ec.message());
        }
        error_code ec;
        auto address = asio::ip::make_address(options_.address, ec);
        if (ec) throw std::runtime_error("bad listen address " + options_.address + ": " + ec.message());
        endpoint_ = tcp::endpoint(address, options_.port);
        if (auto error = listen(); !error.empty()) throw std::runtime_error(error);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Hub() {
        call([this] {
            stop_listening();
            for (auto& [id, weak] : connections_) {
                if (auto c = weak.lock()) c->drop();
            }
        });
        ioc_.stop();
        thread_.join();
    }

    // Runs f on the relay's thread and waits for its result.
    template <class F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(ioc_, [&task] { task(); });
        return result.get();
    }

    std::string listen() {
        auto acceptor = std::make_shared<tcp::acceptor>(ioc_);
        error_code ec;
        acceptor->open(endpoint_.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint_, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return "cannot listen on " + options_.address + ":" + std::to_string(endpoint_.port()) + ": " + ec.message();
        endpoint_ = acceptor->local_endpoint();
        acceptor_ = acceptor;
        asio::co_spawn(ioc_, accept_loop(acceptor), asio::detached);
        return {};
    }

    void stop_listening() {
        if (acceptor_) {
            error_code ec;
            acceptor_->close(ec);
            acceptor_.reset();
        }
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);

    void opened(const std::shared_ptr<Connection>& c, const std::string& peer) {
        c->id = next_id_++;
        connections_[c->id] = c;
        log(fmt::format("connection {} open from {}", c->id, peer));
        std::lock_guard lock(mutex_);
        seen_.open.insert(c->id);
        ++seen_.accepted;
        changed_.notify_all();
    }

    void closed(Connection& c) {
        connections_.erase(c.id);
        leave_number(c);
        log(fmt::format("connection {} closed", c.id));
        std::lock_guard lock(mutex_);
        seen_.open.erase(c.id);
        changed_.notify_all();
    }

    void received(Connection& c, bool text, std::string data) {
        if (options_.record_frames) {
            std::lock_guard lock(mutex_);
            seen_.frames.push_back(Frame{c.id, text, data});
            changed_.notify_all();
        }
        if (!text) return;
        ordered_json m = ordered_json::parse(data, nullptr, false);
        if (m.is_discarded() || !m.is_object()) return;
        auto type = m.find("type");
        if (type == m.end() || !type->is_string()) return;
        if (*type == "register") {
            auto from = m.find("from");
            if (from == m.end() || !from->is_string()) {
                refuse(c, "register needs a number");
                return;
            }
            std::optional<std::string> proof;
            auto payload = m.find("payload");
            if (payload != m.end() && payload->is_object()) {
                auto p = payload->find("proof");
                if (p != payload->end() && !p->is_null()) {
                    if (!p->is_string() || p->get_ref<const std::string&>().size() > kMaxProof) {
                        refuse(c, fmt::format("register proof must be text of at most {} characters", kMaxProof));
                        return;
                    }
                    proof = p->get<std::string>();
                }
            }
            register_number(c, from->get<std::string>(), proof);
            return;
        }
        // Without a number a message would reach its peer with no "from",
        // which is how the relay's own messages look.
        if (!c.number) {
            refuse(c, "not registered");
            return;
        }
        if (*type == "error" || *type == "ice-config") {
            refuse(c, fmt::format("{} is sent by the relay only", type->get<std::string>()));
            return;
        }
        // A client speaks only for the number it registered.
        m["from"] = *c.number;
        std::shared_ptr<Connection> target;
        auto to = m.find("to");
        if (to != m.end() && to->is_string()) target = newest(to->get<std::string>());
        if (!target) {
            refuse(c, "peer offline");
            return;
        }
        target->enqueue({Outgoing::Kind::Text, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         find(c.id)});
    }

    void refuse(Connection& c, std::string_view reason) {
        c.enqueue({Outgoing::Kind::Text, envelope("error", {{"reason", reason}})});
    }

    // A refused registration changes nothing: the connection keeps the
    // number it had, and the number's holders are untouched.
    void register_number(Connection& c, const std::string& number, const std::optional<std::string>& proof) {
        auto existing = numbers_.find(number);
        if (existing != numbers_.end() && existing->second.bound) {
            if (!proof) {
                refuse(c, "number belongs to another identity: register needs its proof");
                return;
            }
            const Digest shown = digest(*proof);
            if (CRYPTO_memcmp(shown.data(), existing->second.bound->data(), shown.size()) != 0) {
                refuse(c, "number belongs to another identity: wrong proof");
                return;
            }
        } else if (proof && !make_room_for_binding()) {
            refuse(c, "too many numbers bound");
            return;
        }
        leave_number(c);
        auto& holders = numbers_[number];
        if (proof && !holders.bound) {
            holders.bound = digest(*proof);
            ++bindings_;
        }
        holders.released = 0;
        holders.open.push_back(find(c.id));
        c.number = number;
        log(fmt::format("connection {} registered {}{}", c.id, printable(number), proof ? " with its proof" : ""));
        if (ice_config_) c.enqueue({Outgoing::Kind::Text, envelope("ice-config", *ice_config_)});
    }

    // Takes the connection off the holders of its number; a bound number
    // stays bound when its last holder goes.
    void leave_number(Connection& c) {
        if (!c.number) return;
        auto it = numbers_.find(*c.number);
        c.number.reset();
        if (it == numbers_.end()) return;
        auto& open = it->second.open;
        std::erase_if(open, [&](const std::weak_ptr<Connection>& w) {
            auto held = w.lock();
            return !held || held.get() == &c;
        });
        if (!open.empty()) return;
        if (!it->second.bound) {
            numbers_.erase(it);
        } else {
            it->second.released = ++releases_;
        }
    }

    // At the limit, forgets the binding whose number has been free longest.
    bool make_room_for_binding() {
        if (bindings_ < options_.max_bindings) return true;
        auto oldest = numbers_.end();
        for (auto it = numbers_.begin(); it != numbers_.end(); ++it) {
            if (it->second.bound && it->second.released != 0 &&
                (oldest == numbers_.end() || it->second.released < oldest->second.released)) {
                oldest = it;
            }
        }
        if (oldest == numbers_.end()) return false;
        numbers_.erase(oldest);
        --bindings_;
        return true;
    }

    std::shared_ptr<Connection> newest(const std::string& number) {
        auto it = numbers_.find(number);
        if (it == numbers_.end()) return nullptr;
        for (auto w = it->second.open.rbegin(); w != it->second.open.rend(); ++w) {
            if (auto c = w->lock()) return c;
        }
        return nullptr;
    }

    std::shared_ptr<Connection> find(std::uint64_t id) {
        auto it = connections_.find(id);
        return it == connections_.end() ? nullptr : it->second.lock();
    }

    std::optional<std::uint64_t> registered(const std::string& number) {
        auto c = newest(number);
        if (!c) return std::nullopt;
        return c->id;
    }

    std::vector<std::shared_ptr<Connection>> all() {
        std::vector<std::shared_ptr<Connection>> result;
        for (auto& [id, weak] : connections_) {
            if (auto c = weak.lock()) result.push_back(c);
        }
        return result;
    }

    void log(const std::string& line) const {
        if (options_.log) options_.log(line);
    }
    asio::io_context& ioc() { return ioc_; }
    asio::ssl::context& tls() { return tls_; }
    bool secure() const { return secure_; }
    std::uint16_t port() const { return endpoint_.port(); }
    void set_ice_config(std::optional<nlohmann::json> payload) { ice_config_ = std::move(payload); }
    const Options& options() const { return options_; }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Observed seen_;

private:
    Options options_;
    bool secure_ = false;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::io_context ioc_{1};
    // Keeps the thread running while nothing is listening or connected.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    tcp::endpoint endpoint_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::map<std::string, Holders> numbers_;
    std::size_t bindings_ = 0;
    std::uint64_t releases_ = 0;
    std::optional<nlohmann::json> ice_config_;
    std::uint64_t next_id_ = 1;
    std::thread thread_;
};

template <class NextLayer>
class Session : public Connection, public std::enable_shared_from_this<Session<NextLayer>> {
public:
    static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    template <class... A>
    Session(Hub& hub, A&&... args) : hub_(hub), ws_(std::forward<A>(args)...) {}

    asio::awaitable<void> run(std::string peer) {
        auto self = this->shared_from_this();
        error_code ec;
        auto redirect = asio::redirect_error(asio::use_awaitable, ec);
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(kHandshakeLimit);
        if constexpr (kTls) {
            co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, redirect);
            if (ec) {
                hub_.log("TLS handshake from " + peer + " failed: " + ec.message());
                co_return;
            }
        }
        tcp_layer.expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessage);
        co_await ws_.async_accept(redirect);
        if (ec) {
            hub_.log("WebSocket handshake from " + peer + " failed: " + ec.message());
            co_return;
        }
        hub_.opened(self, peer);
        beast::flat_buffer buffer;
        for (;;) {
            co_await ws_.async_read(buffer, redirect);
            if (ec) break;
            hub_.received(*this, ws_.got_text(), beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
        }
        hub_.closed(*this);
        // What waits here can no longer be written: give the senders their shares back.
        if (!writing_) discard_queue();
    }

    void enqueue(Outgoing item) override {
        if (dropped_) return;
        const auto& limits = hub_.options();
        const std::size_t size = item.data.size();
        auto sender = item.sender.lock();
        if (sender.get() == this) sender.reset();
        if (sender) {
            if (sender->queued_elsewhere + size > limits.max_queued_per_sender) {
                hub_.log(fmt::format("connection {} cut: more than {} bytes queued towards others", sender->id,
                                     limits.max_queued_per_sender));
                sender->drop();
                return;
            }
            if (unsent_ + size > limits.max_unsent_bytes) {
                hub_.log(fmt::format("connection {} cut: connection {} has more than {} bytes unsent", sender->id, id,
                                     limits.max_unsent_bytes));
                sender->drop();
                return;
            }
            sender->queued_elsewhere += size;
        } else if (unsent_ + size > limits.max_unsent_bytes) {
            hub_.log(fmt::format("connection {} dropped: more than {} bytes unsent", id, limits.max_unsent_bytes));
            drop();
            return;
        }
        unsent_ += size;
        out_.push_back(std::move(item));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(hub_.ioc(), write_all(this->shared_from_this()), asio::detached);
    }

    void drop() override {
        dropped_ = true;
        discard_queue();
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void discard_queue() {
        for (const auto& item : out_) release(item);
        out_.clear();
        unsent_ = 0;
    }

    // A reader that stopped would hold its queue (and its senders' shares)
    // for good: each write has a time limit.
    void watch_write() {
        const auto generation = ++write_generation_;
        stall_.expires_after(hub_.options().max_write_stall);
        stall_.async_wait([weak = this->weak_from_this(), generation](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->write_generation_ != generation || self->dropped_) return;
            self->hub_.log(fmt::format("connection {} dropped: a write waited more than {} ms", self->id,
                                       self->hub_.options().max_write_stall.count()));
            self->drop();
        });
    }

    // `self` keeps the session alive while it writes.
    asio::awaitable<void> write_all([[maybe_unused]] std::shared_ptr<Session> self) {
        error_code ec;
        auto redirect = asio::redirect_error(asio::use_awaitable, ec);
        while (!out_.empty()) {
            Outgoing item = std::move(out_.front());
            out_.pop_front();
            // Still counted while written, so the shares cover what is in flight.
            watch_write();
            if (item.kind == Outgoing::Kind::Close) {
                co_await ws_.async_close(websocket::close_code::normal, redirect);
            } else {
                ws_.text(item.kind == Outgoing::Kind::Text);
                co_await ws_.async_write(asio::buffer(item.data), redirect);
            }
            ++write_generation_;
            stall_.cancel();
            release(item);
            if (ec || dropped_) {
                discard_queue();
                break;
            }
            unsent_ -= item.data.size();
        }
        writing_ = false;
    }

    Hub& hub_;
    websocket::stream<NextLayer> ws_;
    std::deque<Outgoing> out_;
    asio::steady_timer stall_{hub_.ioc()};
    std::uint64_t write_generation_ = 0;
    // Bytes of the frames queued or being written.
    std::size_t unsent_ = 0;
    bool writing_ = false;
    bool dropped_ = false;
};

asio::awaitable<void> Hub::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    // Accept fails at once again while open files are exhausted: pause,
    // growing, instead of spinning; the waiting clients stay in the backlog.
    auto pause = kFirstAcceptPause;
    asio::steady_timer timer(ioc_);
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor->is_open()) co_return;
            if (pause == kFirstAcceptPause) log("accept failed: " + ec.message() + "; trying again with pauses");
            timer.expires_after(pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pause = std::min(pause * 2, options_.max_accept_pause);
            if (!acceptor->is_open()) co_return;
            continue;
        }
        pause = kFirstAcceptPause;
        socket.set_option(tcp::no_delay(true), ec);
        std::string peer;
        auto remote = socket.remote_endpoint(ec);
        if (!ec) peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        if (secure_) {
            auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                *this, beast::tcp_stream(std::move(socket)), tls_);
            asio::co_spawn(ioc_, s->run(peer), asio::detached);
        } else {
            auto s = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)));
            asio::co_spawn(ioc_, s->run(peer), asio::detached);
        }
    }
}

}  // namespace

struct Relay::Impl {
    explicit Impl(Options options) : hub(std::move(options)) {}
    Hub hub;
    std::string address;
};

Relay::Relay(Options options) {
    std::string address = options.address;
    impl_ = std::make_unique<Impl>(std::move(options));
    impl_->address = address;
}

Relay::~Relay() = default;

std::uint16_t Relay::port() const { return impl_->hub.port(); }

bool Relay::secure() const { return impl_->hub.secure(); }

std::string Relay::url() const {
    std::string host = impl_->address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(secure() ? "wss" : "ws") + "://" + host + ":" + std::to_string(port());
}

Observed Relay::observed() const {
    std::lock_guard lock(impl_->hub.mutex_);
    return impl_->hub.seen_;
}

bool Relay::wait_until(const std::function<bool(const Observed&)>& ready, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->hub.mutex_);
    return impl_->hub.changed_.wait_for(lock, limit, [&] { return ready(impl_->hub.seen_); });
}

std::optional<std::uint64_t> Relay::registered(const std::string& number) const {
    return impl_->hub.call([&] { return impl_->hub.registered(number); });
}

bool Relay::send_text(std::uint64_t connection, std::string text) {
    return impl_->hub.call([&] {
        auto c = impl_->hub.find(connection);
        if (!c) return false;
        c->enqueue({Outgoing::Kind::Text, std::move(text)});
        return true;
    });
}

bool Relay::send_binary(std::uint64_t connection, std::string data) {
    return impl_->hub.call([&] {
        auto c = impl_->hub.find(connection);
        if (!c) return false;
        c->enqueue({Outgoing::Kind::Binary, std::move(data)});
        return true;
    });
}

bool Relay::close(std::uint64_t connection, bool close_frame) {
    return impl_->hub.call([&] {
        auto c = impl_->hub.find(connection);
        if (!c) return false;
        if (close_frame) {
            c->enqueue({Outgoing::Kind::Close, {}});
        } else {
            c->drop();
        }
        return true;
    });
}

void Relay::close_all(bool close_frame) {
    impl_->hub.call([&] {
        for (auto& c : impl_->hub.all()) {
            if (close_frame) {
                c->enqueue({Outgoing::Kind::Close, {}});
            } else {
                c->drop();
            }
        }
    });
}

void Relay::stop_listening() {
    impl_->hub.call([&] { impl_->hub.stop_listening(); });
}

void Relay::start_listening() {
    auto error = impl_->hub.call([&] {
        impl_->hub.stop_listening();
        return impl_->hub.listen();
    });
    if (!error.empty()) throw std::runtime_error(error);
}

void Relay::set_ice_config(std::optional<nlohmann::json> payload) {
    impl_->hub.call([&] { impl_->hub.set_ice_config(std::move(payload)); });
}

}  // namespace signaling_relay
