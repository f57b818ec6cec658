#pragma once
// A WebSocket client by hand for the relay's tests and measurements.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace signaling_relay::test {

using namespace std::chrono_literals;

// A process's resident memory now, in KiB; -1 once it is gone.
inline long rss_kib_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// A WebSocket client by hand, from any loopback address, that sends and
// reads exactly what a test tells it. Every wait is bounded.
class RawClient {
public:
    struct Setup {
        std::string source = "127.0.0.1";
        // Nonzero: this small a receive buffer, so the relay's writes stall soon.
        int receive_buffer = 0;
        // Nonzero: read at most this many bytes, then pause: a slow reader.
        std::size_t read_piece = 0;
        std::chrono::milliseconds read_pause{0};
        std::chrono::milliseconds limit = 5s;
    };

    explicit RawClient(std::uint16_t port) : RawClient(port, Setup{}) {}
    RawClient(std::uint16_t port, Setup setup) : setup_(std::move(setup)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (setup_.receive_buffer) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &setup_.receive_buffer, sizeof setup_.receive_buffer);
        }
        // A frame's header and payload go out at once, without waiting for an acknowledgement.
        const int no_delay = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        const timeval send_limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, setup_.source.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
        if (!write_all("GET /morvik/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
            fail("send");
        }
        const auto deadline = std::chrono::steady_clock::now() + setup_.limit;
        std::string response;
        char c;
        while (!response.ends_with("\r\n\r\n") && read_exact(&c, 1, deadline)) response += c;
        if (!response.starts_with("HTTP/1.1 101")) fail("upgrade: " + response);
        upgraded_ = true;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // One frame, masked as a client's must be (a zero mask keeps the bytes);
    // false once the relay has closed.
    bool send_frame(std::uint8_t first_byte, std::string_view payload) {
        std::string frame(1, static_cast<char>(first_byte));
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() < 65536) {
            frame += static_cast<char>(0x80 | 126);
            for (int shift : {8, 0}) frame += static_cast<char>(payload.size() >> shift);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(payload.size() >> shift);
        }
        frame.append(4, '\0');
        return write_all(frame) && write_all(payload);
    }
    bool send_text(std::string_view text) { return send_frame(0x81, text); }
    bool register_number(const std::string& number) {
        return send_text(R"({"type":"register","from":")" + number + R"(","to":null,"payload":null})");
    }

    // The next whole message (fragments joined); none when the relay closes
    // or nothing comes within the limit.
    std::optional<std::string> read_message() {
        const auto deadline = std::chrono::steady_clock::now() + setup_.limit;
        std::string message;
        for (;;) {
            unsigned char header[2];
            if (!read_exact(reinterpret_cast<char*>(header), 2, deadline)) return std::nullopt;
            std::uint64_t length = header[1] & 0x7F;
            if (length >= 126) {
                unsigned char extended[8];
                const std::size_t n = length == 126 ? 2 : 8;
                if (!read_exact(reinterpret_cast<char*>(extended), n, deadline)) return std::nullopt;
                length = 0;
                for (std::size_t i = 0; i < n; ++i) length = length << 8 | extended[i];
            }
            std::string payload(length, '\0');
            if (!read_exact(payload.data(), length, deadline)) return std::nullopt;
            const int opcode = header[0] & 0x0F;
            if (opcode == 0x8) return std::nullopt;
            if (opcode >= 0x8) continue;
            message += payload;
            if (header[0] & 0x80) return message;
        }
    }

    // True once the relay has closed the connection, within the limit;
    // what it sends before is read and ignored.
    bool closed_by_relay() {
        const auto deadline = std::chrono::steady_clock::now() + setup_.limit;
        char buffer[4096];
        for (;;) {
            if (!wait_readable(deadline)) return false;
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        ::close(fd_);
        throw std::runtime_error(what);
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    }
    // Reads through a buffer, so a slow reader's pace is in bytes, whatever the frames.
    bool read_exact(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
        while (size > 0) {
            if (buffered_.empty()) {
                if (!wait_readable(deadline)) return false;
                buffered_.resize(upgraded_ && setup_.read_piece ? setup_.read_piece : 64 << 10);
                const auto n = ::recv(fd_, buffered_.data(), buffered_.size(), 0);
                if (n <= 0) return false;
                buffered_.resize(static_cast<std::size_t>(n));
                if (upgraded_ && setup_.read_piece) std::this_thread::sleep_for(setup_.read_pause);
            }
            const std::size_t n = std::min(size, buffered_.size());
            std::copy_n(buffered_.begin(), n, out);
            buffered_.erase(0, n);
            out += n;
            size -= n;
        }
        return true;
    }

    Setup setup_;
    int fd_ = -1;
    // The handshake is read at full speed.
    bool upgraded_ = false;
    std::string buffered_;
};

}  // namespace signaling_relay::test
