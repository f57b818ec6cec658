#pragma once

#include "decode/decoder.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace remote_desktop_core::decode {

// JPEG compression with one TurboJPEG handle and one output buffer kept from
// picture to picture, for a view that asks for a picture every few ms.
// Callers on several threads take turns; each call blocks for its compression.
class JpegWriter {
public:
    JpegWriter() = default;
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    // The JPEG file bytes of `picture` at quality 1..100, after `head` bytes
    // (zero) left for the caller's own header, in one buffer.
    Result<std::vector<std::uint8_t>> write(const DecodedFrame& picture, std::uint8_t quality, std::size_t head = 0);

private:
    std::mutex mutex_;
    // Made on first use; a failure to make it is that call's error.
    void* handle_ = nullptr;
    // The library's own buffer, grown by it as pictures need.
    unsigned char* buffer_ = nullptr;
};

}  // namespace remote_desktop_core::decode
