#include "decode/decoder.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <climits>
#include <memory>

namespace remote_desktop_core::decode {
namespace {

struct Compressor {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBuffer {
    void operator()(unsigned char* bytes) const { tjFree(bytes); }
};

AppError jpeg_error(const std::string& why) {
    return AppError::Decoding(fmt::format("JPEG: {}", why));
}

}  // namespace

Result<std::vector<std::uint8_t>> DecodedFrame::to_jpeg(std::uint8_t quality) const {
    const std::size_t needed = std::size_t{width} * height * 4;
    if (rgba.size() < needed) {
        return error::fail(jpeg_error(
            fmt::format("{} RGBA bytes are fewer than {}x{}x4 = {}", rgba.size(), width, height, needed)));
    }
    if (width > INT_MAX / 4 || height > INT_MAX) {
        return error::fail(jpeg_error(fmt::format("picture {}x{} is too large", width, height)));
    }
    std::unique_ptr<void, Compressor> handle(tjInitCompress());
    if (!handle) {
        return error::fail(jpeg_error(tjGetErrorStr2(nullptr)));
    }
    // One twentieth of the packed RGB size to start; the library grows it.
    unsigned long size = static_cast<unsigned long>(needed / 4 * 3 / 20);
    unsigned char* raw = size == 0 ? nullptr : tjAlloc(static_cast<int>(std::min<unsigned long>(size, INT_MAX)));
    if (raw == nullptr) {
        size = 0;
    }
    unsigned char* const initial = raw;
    // The fourth byte of every pixel is skipped: the same image as the packed
    // RGB bytes without copying them. The picture's chroma is 2 x 2 already.
    const int w = static_cast<int>(width);
    const int result = tjCompress2(handle.get(), rgba.data(), w, w * 4, static_cast<int>(height), TJPF_RGBX, &raw,
                                   &size, TJSAMP_420, quality, 0);
    // When the output outgrows the first buffer the library hands back a new
    // one and leaves the first to its owner.
    std::unique_ptr<unsigned char, JpegBuffer> first(raw == initial ? nullptr : initial);
    std::unique_ptr<unsigned char, JpegBuffer> bytes(raw);
    if (result != 0) {
        return error::fail(jpeg_error(tjGetErrorStr2(handle.get())));
    }
    return std::vector<std::uint8_t>(bytes.get(), bytes.get() + size);
}

}  // namespace remote_desktop_core::decode
