// The only file of the product that includes Beast.
#include "network/websocket.hpp"

#include "network/websocket_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>

namespace remote_desktop_core::network::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Signaling messages are small; this bounds what one frame can make us hold.
constexpr std::size_t kMaxMessage = 1 << 20;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::unexpected<std::string> failure(const error_code& ec) { return std::unexpected(ec.message()); }

// A cancelled read or connect ends the caller (as every cancelled operation
// of the run time does) instead of reporting an error it would log.
asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

class WebSocketStream {
public:
    explicit WebSocketStream(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

    template <class F>
    decltype(auto) visit(F&& f) {
        if (secure) return f(*secure);
        return f(*plain);
    }

    // On the strand: ends whatever step is running and every later one.
    void abort() {
        aborted = true;
        if (resolver) resolver->cancel();
        visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
    }

    asio::strand<asio::any_io_executor> strand;
    std::optional<asio::ssl::context> tls;  // outlives `secure`
    std::optional<PlainWs> plain;
    std::optional<TlsWs> secure;
    std::optional<tcp::resolver> resolver;
    beast::flat_buffer buffer;
    bool aborted = false;
};

namespace {

// Installed in the caller's cancellation slot while a read or connect runs on
// the strand: a cancelled caller drops the connection. It holds the stream,
// so it is harmless when it runs after the step has ended.
struct AbortOnCancel {
    std::shared_ptr<WebSocketStream> stream;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        asio::post(stream->strand, [s = stream] { s->abort(); });
    }
};

// Runs `op` on the connection's strand. Asio's own forwarding of cancellation
// into a coroutine spawned on another executor can touch freed memory when
// the cancel races the end (Boost 1.81), so it is not used.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<WebSocketStream> stream, asio::awaitable<T> op, bool cancellable) {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        [&stream, &op, cancellable](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (cancellable && slot.is_connected()) slot.template emplace<AbortOnCancel>(AbortOnCancel{stream});
            asio::co_spawn(stream->strand, std::move(op),
                           asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        asio::use_awaitable);
    co_return result;
}

}  // namespace

namespace {

template <class Ws>
asio::awaitable<std::expected<void, std::string>> upgrade(WebSocketStream& stream, Ws& ws, const WebSocketUrl& url,
                                                          const tcp::resolver::results_type& endpoints,
                                                          Clock::time_point deadline, Clock::duration idle) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_at(deadline);
    co_await tcp_layer.async_connect(endpoints, token);
    if (stream.aborted) co_return failure(asio::error::operation_aborted);
    if (ec) co_return failure(ec);
    error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // SNI carries names only, never addresses.
        if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
            co_return std::unexpected("cannot set the TLS server name");
        }
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await tls.async_handshake(asio::ssl::stream_base::client, token);
        if (stream.aborted) co_return failure(asio::error::operation_aborted);
        if (ec) co_return failure(ec);
    }
    tcp_layer.expires_never();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(kMaxMessage);
    co_await ws.async_handshake(url.host_header, url.target, token);
    if (ec) co_return failure(ec);
    // A half-open connection (a dead server, a NAT that forgot us) sends
    // nothing: Beast pings after half the idle time and breaks the stream
    // after all of it, so the pending read fails and the reconnects begin.
    limits.idle_timeout = idle;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> handshake(std::shared_ptr<WebSocketStream> stream, WebSocketUrl url,
                                                            Clock::time_point deadline, Clock::duration idle) {
    using namespace asio::experimental::awaitable_operators;
    auto& resolver = stream->resolver.emplace(stream->strand);
    asio::steady_timer timer(stream->strand, deadline);
    // Racing a resolve against a timer is safe; only Beast reads must never be raced.
    auto resolved = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (stream->aborted) co_return failure(asio::error::operation_aborted);
    if (resolved.index() == 1) co_return failure(beast::error::timeout);
    auto [ec, endpoints] = std::get<0>(std::move(resolved));
    if (ec) co_return failure(ec);
    auto result = co_await stream->visit([&](auto& ws) { return upgrade(*stream, ws, url, endpoints, deadline, idle); });
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> write_text(std::shared_ptr<WebSocketStream> stream,
                                                             std::string text) {
    error_code ec;
    co_await stream->visit([&](auto& ws) {
        ws.text(true);
        return ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    });
    if (ec) co_return failure(ec);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<ReadEvent> read_frame(std::shared_ptr<WebSocketStream> stream) {
    error_code ec;
    stream->buffer.clear();
    co_await stream->visit(
        [&](auto& ws) { return ws.async_read(stream->buffer, asio::redirect_error(asio::use_awaitable, ec)); });
    if (!ec) {
        const bool text = stream->visit([](auto& ws) { return ws.got_text(); });
        if (!text) co_return ReadEvent{ReadEvent::Kind::Binary, {}};
        co_return ReadEvent{ReadEvent::Kind::Text, beast::buffers_to_string(stream->buffer.data())};
    }
    if (ec == websocket::error::closed) co_return ReadEvent{ReadEvent::Kind::Close, {}};
    if (ec == asio::error::eof) co_return ReadEvent{ReadEvent::Kind::End, {}};
    co_return ReadEvent{ReadEvent::Kind::Error, ec.message()};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> SendHalf::send_text(std::string text) {
    auto stream = stream_;
    // Not tied to the caller's cancellation: an interrupted Beast write would break the stream.
    auto result = co_await on_strand(stream, write_text(stream, std::move(text)), false);
    co_return result;
}

asio::awaitable<ReadEvent> ReadHalf::read() {
    auto stream = stream_;
    auto event = co_await on_strand(stream, read_frame(stream), true);
    co_await throw_if_cancelled();
    co_return event;
}

asio::awaitable<std::expected<WebSocketHalves, std::string>> connect_websocket(asio::any_io_executor executor,
                                                                               std::string url,
                                                                               Clock::duration limit,
                                                                               Clock::duration idle) {
    auto parsed = parse_websocket_url(url);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    auto stream = std::make_shared<WebSocketStream>(executor);
    if (parsed->secure) {
        // A context per connection, so the trusted store (SSL_CERT_FILE) is read afresh.
        auto& tls = stream->tls.emplace(asio::ssl::context::tls_client);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        error_code ec;
        tls.set_default_verify_paths(ec);
        if (ec) co_return failure(ec);
        stream->secure.emplace(stream->strand, tls);
    } else {
        stream->plain.emplace(stream->strand);
    }
    const auto deadline = Clock::now() + limit;
    auto result = co_await on_strand(stream, handshake(stream, std::move(*parsed), deadline, idle), true);
    co_await throw_if_cancelled();
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return WebSocketHalves{SendHalf(stream), ReadHalf(stream)};
}

}  // namespace remote_desktop_core::network::signaling
