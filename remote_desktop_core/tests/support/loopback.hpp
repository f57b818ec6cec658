#pragma once

#include "platform/unique_fd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace remote_desktop_core::test {

struct BoundSocket {
    platform::UniqueFd fd;
    std::uint16_t port = 0;
};

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a port of 127.0.0.1
// the system chose.
inline BoundSocket bound_loopback_socket(int type) {
    platform::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return BoundSocket{std::move(fd), ntohs(a.sin_port)};
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() { return bound_loopback_socket(SOCK_STREAM).port; }

// A connected socket to 127.0.0.1:port, or -1.
inline int loopback_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace remote_desktop_core::test
