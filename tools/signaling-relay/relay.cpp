// All Beast code of the relay sits in this one file: Beast's TLS WebSocket
// headers are slow to compile.
#include "hub.hpp"
#include "signaling_relay.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace signaling_relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
// What one write hands the socket: a write that completes is progress, so
// a reader that is slow but steady is never taken for one that stopped.
constexpr std::size_t kWriteChunk = 16 << 10;
// What one read hands the hub: small, so that a connection's turn is short
// however many others send large messages.
constexpr std::size_t kReadSlice = 4 << 10;

// What per-address limits count: an IPv4 address, or the /64 of an IPv6 one
// (one machine may hold a whole /64).
std::string address_key(const asio::ip::address& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

// The relay's listening, its connections and their limits; the rules are
// the hub's. Everything except `seen` is touched only on the relay's own thread.
class Server {
public:
    explicit Server(Options options) : hub_(std::move(options)) {
        const auto& o = hub_.options();
        secure_ = !o.cert_file.empty() || !o.key_file.empty();
        if (secure_) {
            if (o.cert_file.empty() || o.key_file.empty()) {
                throw std::runtime_error("wss needs both a certificate and a key");
            }
            tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            error_code ec;
            tls_.use_certificate_chain_file(o.cert_file, ec);
            if (ec) throw std::runtime_error("cannot load certificate " + o.cert_file + ": " + ec.message());
            tls_.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
            if (ec) throw std::runtime_error("cannot load key " + o.key_file + ": " + ec.message());
        }
        error_code ec;
        auto address = asio::ip::make_address(o.address, ec);
        if (ec) throw std::runtime_error("bad listen address " + o.address + ": " + ec.message());
        endpoint_ = tcp::endpoint(address, o.port);
        if (auto error = listen(); !error.empty()) throw std::runtime_error(error);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Server() {
        call([this] {
            stop_listening();
            for (auto& c : hub_.all()) c->drop();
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
        if (ec) {
            return "cannot listen on " + hub_.options().address + ":" + std::to_string(endpoint_.port()) + ": " +
                   ec.message();
        }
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
        hub_.opened(c);
        hub_.log(fmt::format("connection {} open from {}", c->id, peer));
        std::lock_guard lock(mutex_);
        seen_.open.insert(c->id);
        ++seen_.accepted;
        changed_.notify_all();
    }

    void closed(Connection& c) {
        recording_.erase(c.id);
        hub_.closed(c);
        hub_.log(fmt::format("connection {} closed", c.id));
        std::lock_guard lock(mutex_);
        seen_.open.erase(c.id);
        changed_.notify_all();
    }

    void received(Connection& c, bool text, std::string_view data, bool last) {
        if (hub_.options().record_frames) {
            auto& frame = recording_[c.id];
            frame.append(data);
            if (last) {
                std::lock_guard lock(mutex_);
                seen_.frames.push_back(Frame{c.id, text, std::exchange(frame, {})});
                recording_.erase(c.id);
                changed_.notify_all();
            }
        }
        hub_.received(c, text, data, last);
    }

    // A session's socket, from accept to its end.
    void left(const std::string& address) {
        auto it = open_by_address_.find(address);
        if (it == open_by_address_.end()) return;
        if (--it->second < hub_.options().max_connections_per_address) refusal_logged_.erase(address);
        if (it->second == 0) open_by_address_.erase(it);
    }

    Hub& hub() { return hub_; }
    asio::io_context& ioc() { return ioc_; }
    bool secure() const { return secure_; }
    std::uint16_t port() const { return endpoint_.port(); }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Observed seen_;

private:
    Hub hub_;
    bool secure_ = false;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    // Sockets open per address key, handshakes included; before the
    // io_context, whose end ends the last sessions.
    std::map<std::string, std::size_t> open_by_address_;
    // With `record_frames`: the frames being received.
    std::map<std::uint64_t, std::string> recording_;
    // Addresses whose refusal at the limit has been logged since they were last below it.
    std::set<std::string> refusal_logged_;
    asio::io_context ioc_{1};
    // Keeps the thread running while nothing is listening or connected.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    tcp::endpoint endpoint_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::uint64_t next_id_ = 1;
    std::thread thread_;
};

template <class NextLayer>
class Session : public Connection {
public:
    static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    template <class... A>
    Session(Server& server, std::string address, A&&... args)
        : Connection(server.hub()), server_(server), ws_(std::forward<A>(args)...) {
        this->address = std::move(address);
    }

    ~Session() override { server_.left(address); }

    asio::awaitable<void> run(std::string peer) {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        error_code ec;
        auto redirect = asio::redirect_error(asio::use_awaitable, ec);
        // Handshakes included: a socket that does not get as far as a
        // number soon gives its file back.
        registering_.expires_after(hub_.options().register_within);
        registering_.async_wait([weak = weak_from_this(), peer](error_code e) {
            auto c = weak.lock();
            if (e || !c || c->number) return;
            auto* session = static_cast<Session*>(c.get());
            if (session->dropped_) return;
            session->hub_.log(fmt::format("connection from {} closed: no register within {} ms", peer,
                                          session->hub_.options().register_within.count()));
            session->drop();
        });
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
        ws_.read_message_max(kMaxUnregisteredMessage);
        co_await ws_.async_accept(redirect);
        if (ec) {
            hub_.log("WebSocket handshake from " + peer + " failed: " + ec.message());
            co_return;
        }
        server_.opened(self, peer);
        beast::flat_buffer buffer;
        for (;;) {
            ws_.read_message_max(hub_.read_limit(*this));
            // A slice at a time, each handled in turn with every other
            // connection's: however large a message, others wait one slice.
            co_await ws_.async_read_some(buffer, kReadSlice, redirect);
            if (ec == websocket::error::message_too_big) {
                hub_.log(number ? fmt::format("connection {} closed: a message of more than {} bytes", id, kMaxMessage)
                                : fmt::format("connection {} closed: a message of more than {} bytes before register",
                                              id, kMaxUnregisteredMessage));
            }
            if (ec || dropped_) break;
            const bool last = ws_.is_message_done();
            if (!reading) watch_message();
            const auto data = buffer.cdata();
            server_.received(*this, ws_.got_text(), {static_cast<const char*>(data.data()), data.size()}, last);
            if (last) message_timer_.cancel();
            buffer.consume(buffer.size());
            // An idle connection keeps no large buffer of its last message.
            if (buffer.capacity() > kMaxUnregisteredMessage) buffer.shrink_to_fit();
        }
        registering_.cancel();
        message_timer_.cancel();
        server_.closed(*this);
        // What waits here can no longer be written: give the senders their shares back.
        if (!writing_) discard_queue();
    }

    void drop() override {
        dropped_ = true;
        discard_queue();
        registering_.cancel();
        message_timer_.cancel();
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void wake() override {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(server_.ioc(), write_all(std::static_pointer_cast<Session>(shared_from_this())),
                       asio::detached);
    }

    // A message is given a time limit from its first piece on: what it
    // holds meanwhile is part of the relay's budget.
    void watch_message() {
        message_timer_.expires_after(hub_.options().max_message_time);
        message_timer_.async_wait([weak = weak_from_this()](error_code ec) {
            auto c = weak.lock();
            if (ec || !c || !c->reading) return;
            auto* self = static_cast<Session*>(c.get());
            if (self->dropped_) return;
            self->hub_.log(fmt::format("connection {} closed: a message unfinished after {} ms", self->id,
                                       self->hub_.options().max_message_time.count()));
            self->drop();
        });
    }

    // Bytes waiting in the system's buffer for the socket; none when it cannot say.
    std::optional<int> unsent_in_system() {
        int bytes = 0;
        if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &bytes) != 0) return std::nullopt;
        return bytes;
    }

    // A reader that stopped would hold its queue (and its senders' shares)
    // for good: each piece written has a time limit. The system reports room
    // only once much of its buffer is free, so a slow reader can pass the
    // limit while it still takes bytes: while what the system holds for it
    // moves, the limit starts again.
    void watch_write() {
        const auto generation = ++write_generation_;
        stall_.expires_after(hub_.options().max_write_stall);
        stall_.async_wait([weak = weak_from_this(), generation, before = unsent_in_system()](error_code ec) {
            auto c = weak.lock();
            if (ec || !c) return;
            auto* self = static_cast<Session*>(c.get());
            if (self->write_generation_ != generation || self->dropped_) return;
            const auto now = self->unsent_in_system();
            if (before && now && *now != *before) {
                self->watch_write();
                return;
            }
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
            if (item.kind == Outgoing::Kind::Close) {
                watch_write();
                co_await ws_.async_close(websocket::close_code::normal, redirect);
            } else {
                ws_.text(item.kind == Outgoing::Kind::Text);
                std::size_t offset = 0;
                do {
                    const std::size_t piece = std::min(kWriteChunk, item.data.size() - offset);
                    const bool last = offset + piece == item.data.size();
                    watch_write();
                    auto chunk = asio::buffer(item.data.data() + offset, piece);
                    co_await ws_.async_write_some(last, chunk, redirect);
                    offset += piece;
                } while (!ec && !dropped_ && offset < item.data.size());
            }
            ++write_generation_;
            stall_.cancel();
            finished(item);
            if (ec || dropped_) {
                discard_queue();
                break;
            }
        }
        writing_ = false;
    }

    Server& server_;
    websocket::stream<NextLayer> ws_;
    asio::steady_timer stall_{server_.ioc()};
    asio::steady_timer registering_{server_.ioc()};
    asio::steady_timer message_timer_{server_.ioc()};
    std::uint64_t write_generation_ = 0;
    bool writing_ = false;
};

asio::awaitable<void> Server::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    // Accept fails at once again while open files are exhausted: pause,
    // growing, instead of spinning; the waiting clients stay in the backlog.
    auto pause = kFirstAcceptPause;
    asio::steady_timer timer(ioc_);
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor->is_open()) co_return;
            if (pause == kFirstAcceptPause) hub_.log("accept failed: " + ec.message() + "; trying again with pauses");
            timer.expires_after(pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pause = std::min(pause * 2, hub_.options().max_accept_pause);
            if (!acceptor->is_open()) co_return;
            continue;
        }
        pause = kFirstAcceptPause;
        auto remote = socket.remote_endpoint(ec);
        if (ec) continue;
        const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        const std::string key = address_key(remote.address());
        auto& open = open_by_address_[key];
        if (open >= hub_.options().max_connections_per_address) {
            if (refusal_logged_.insert(key).second) {
                hub_.log(fmt::format("connection from {} refused: {} connections open from {}", peer, open, key));
            }
            continue;
        }
        ++open;
        socket.set_option(tcp::no_delay(true), ec);
        if (const auto bytes = hub_.options().send_buffer) {
            socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
        }
        if (secure_) {
            auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                *this, key, beast::tcp_stream(std::move(socket)), tls_);
            asio::co_spawn(ioc_, s->run(peer), asio::detached);
        } else {
            auto s = std::make_shared<Session<beast::tcp_stream>>(*this, key, beast::tcp_stream(std::move(socket)));
            asio::co_spawn(ioc_, s->run(peer), asio::detached);
        }
    }
}

}  // namespace

struct Relay::Impl {
    explicit Impl(Options options) : server(std::move(options)) {}
    Server server;
    std::string address;
};

Relay::Relay(Options options) {
    std::string address = options.address;
    impl_ = std::make_unique<Impl>(std::move(options));
    impl_->address = address;
}

Relay::~Relay() = default;

std::uint16_t Relay::port() const { return impl_->server.port(); }

bool Relay::secure() const { return impl_->server.secure(); }

std::string Relay::url() const {
    std::string host = impl_->address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(secure() ? "wss" : "ws") + "://" + host + ":" + std::to_string(port());
}

Observed Relay::observed() const {
    std::lock_guard lock(impl_->server.mutex_);
    return impl_->server.seen_;
}

bool Relay::wait_until(const std::function<bool(const Observed&)>& ready, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->server.mutex_);
    return impl_->server.changed_.wait_for(lock, limit, [&] { return ready(impl_->server.seen_); });
}

std::optional<std::uint64_t> Relay::registered(const std::string& number) const {
    return impl_->server.call([&]() -> std::optional<std::uint64_t> {
        auto c = impl_->server.hub().newest(number);
        if (!c) return std::nullopt;
        return c->id;
    });
}

bool Relay::send_text(std::uint64_t connection, std::string text) {
    return impl_->server.call([&] {
        auto c = impl_->server.hub().find(connection);
        if (!c) return false;
        c->enqueue({Outgoing::Kind::Text, std::move(text)});
        return true;
    });
}

bool Relay::send_binary(std::uint64_t connection, std::string data) {
    return impl_->server.call([&] {
        auto c = impl_->server.hub().find(connection);
        if (!c) return false;
        c->enqueue({Outgoing::Kind::Binary, std::move(data)});
        return true;
    });
}

bool Relay::close(std::uint64_t connection, bool close_frame) {
    return impl_->server.call([&] {
        auto c = impl_->server.hub().find(connection);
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
    impl_->server.call([&] {
        for (auto& c : impl_->server.hub().all()) {
            if (close_frame) {
                c->enqueue({Outgoing::Kind::Close, {}});
            } else {
                c->drop();
            }
        }
    });
}

void Relay::stop_listening() {
    impl_->server.call([&] { impl_->server.stop_listening(); });
}

void Relay::start_listening() {
    auto error = impl_->server.call([&] {
        impl_->server.stop_listening();
        return impl_->server.listen();
    });
    if (!error.empty()) throw std::runtime_error(error);
}

void Relay::set_ice_config(std::optional<nlohmann::json> payload) {
    impl_->server.call([&] { impl_->server.hub().set_ice_config(std::move(payload)); });
}

}  // namespace signaling_relay
