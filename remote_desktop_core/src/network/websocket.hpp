#pragma once

// The WebSocket connection of the signaling client, behind an interface free
// of Beast (whose TLS headers take minutes to compile): only websocket.cpp
// includes them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace remote_desktop_core::network::signaling {

class WebSocketStream;

// What one read of the connection gave.
struct ReadEvent {
    enum class Kind { Text, Binary, Close, Error, End };
    Kind kind;
    std::string data;  // the text of a Text frame; the error text of Error
};

// Sends on a connection; the connection lives while either half does.
class SendHalf {
public:
    explicit SendHalf(std::shared_ptr<WebSocketStream> stream) : stream_(std::move(stream)) {}
    // One text frame, written completely; the WebSocket layer's error text on
    // failure. A cancellation of the caller does not interrupt a frame.
    boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);

private:
    std::shared_ptr<WebSocketStream> stream_;
};

// Reads from a connection; only one task reads. Pings are answered inside;
// pongs and the data of binary frames never come out.
class ReadHalf {
public:
    explicit ReadHalf(std::shared_ptr<WebSocketStream> stream) : stream_(std::move(stream)) {}
    // Cancelling a read breaks the connection (drop it afterwards).
    boost::asio::awaitable<ReadEvent> read();

private:
    std::shared_ptr<WebSocketStream> stream_;
};

struct WebSocketHalves {
    SendHalf send;
    ReadHalf read;
};

// Resolves, connects over TCP, runs TLS for wss (chain verified against the
// OpenSSL default paths, so SSL_CERT_FILE is honoured, and the host name
// checked) and the HTTP upgrade, all within `limit`. The error is the
// WebSocket layer's text. The connection's I/O runs on a strand of `executor`.
// Once open, a ping goes out after half of `idle` without incoming data, and
// the connection breaks (the read fails) after `idle` of silence.
boost::asio::awaitable<std::expected<WebSocketHalves, std::string>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration idle);

}  // namespace remote_desktop_core::network::signaling
