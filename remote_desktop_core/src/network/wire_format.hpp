#pragma once

#include "input/events.hpp"
#include "stream/video_frame.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The bytes of one data-channel message: the first byte is the kind, then its
// content; no length prefix, no version, no terminator.
namespace remote_desktop_core::network {

struct WireMessage {
    struct Video {  // tag 1, host to viewer
        stream::VideoFrame frame;
    };
    struct Input {  // tag 2, viewer to host
        input::InputEvent event;
        // The viewer's wall-clock time it was made; none from an older viewer.
        std::optional<std::uint64_t> made_at;
        bool operator==(const Input&) const = default;
    };
    struct Auth {  // tag 3, viewer to host
        std::string password;
        bool operator==(const Auth&) const = default;
    };
    struct AuthResult {  // tag 4, host to viewer
        bool ok = false;
        std::string message;
        bool operator==(const AuthResult&) const = default;
    };

    // tag 6, viewer to host: the running count of pictures received on this
    // channel, so the host knows what is still in flight
    struct Delivered {
        std::uint64_t count = 0;
        bool operator==(const Delivered&) const = default;
    };

    std::variant<Video, Input, Auth, AuthResult, Delivered> value;
};

// Key-frame flag, little-endian timestamp, picture bytes: one buffer, one copy.
std::vector<std::uint8_t> encode_video(const stream::VideoFrame& frame);
std::vector<std::uint8_t> encode_input(const input::InputEvent& event,
                                       std::optional<std::uint64_t> made_at = std::nullopt);
std::vector<std::uint8_t> encode_auth(std::string_view password);
std::vector<std::uint8_t> encode_auth_result(bool ok, std::string_view message);
std::vector<std::uint8_t> encode_delivered(std::uint64_t count);

// None for a message that is not valid; never partly used, never logged here.
std::optional<WireMessage> decode(std::span<const std::uint8_t> message);

}  // namespace remote_desktop_core::network
