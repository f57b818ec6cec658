#pragma once

#include <cstdint>
#include <vector>

namespace remote_desktop_core::stream {

// One received video message, as the host's encoder produced it.
struct VideoFrame {
    std::vector<std::uint8_t> data;  // H.264 bytes of one picture
    std::uint64_t timestamp = 0;     // capture time on the host, ms since the Unix epoch
    bool is_keyframe = false;        // not looked at by the decode task
};

}  // namespace remote_desktop_core::stream
