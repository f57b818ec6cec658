#pragma once

#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <vector>

namespace remote_desktop_core::encode {

// One compressed picture: every NAL unit with its Annex B start code, joined.
// A skipped picture has empty data and is not a key frame.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;
    bool is_keyframe = false;
    // Chosen not to be sent at all (the screen is still, or the link's
    // budget is spent): nothing of it is queued.
    bool skipped = false;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    virtual Result<std::vector<EncodedFrame>> encode(const capture::CaptureFrame& frame) = 0;
    virtual Result<std::vector<EncodedFrame>> flush() = 0;
    // The next encoded picture is a key frame, whatever rate control decides.
    virtual void request_keyframe() = 0;
    // Target bit rate in bit/s from the next picture on.
    virtual Result<void> set_bitrate(std::uint32_t bitrate) = 0;
    // What the link carries for the stream, in bit/s, from the next picture
    // on: an encoder that paces its pictures keeps to it.
    virtual void set_link_bitrate(std::uint32_t bitrate) { static_cast<void>(bitrate); }
    // The next picture was captured `ms` later than the screen's pace
    // because the link was behind. An encoder that spends its rate by the
    // time between pictures leaves this out: the link takes fewer pictures
    // then, and larger ones would make it fewer still.
    virtual void held_for_link(std::uint64_t ms) { static_cast<void>(ms); }
};

}  // namespace remote_desktop_core::encode
