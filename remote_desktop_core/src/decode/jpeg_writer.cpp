#include "decode/jpeg_writer.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace remote_desktop_core::decode {
namespace {

AppError jpeg_error(const std::string& why) {
    return AppError::Decoding(fmt::format("JPEG: {}", why));
}

}  // namespace

JpegWriter::~JpegWriter() {
    if (buffer_ != nullptr) tjFree(buffer_);
    if (handle_ != nullptr) tjDestroy(handle_);
}

Result<std::vector<std::uint8_t>> JpegWriter::write(const DecodedFrame& picture, std::uint8_t quality,
                                                    std::size_t head) {
    const std::size_t needed = std::size_t{picture.width} * picture.height * 4;
    if (picture.rgba.size() < needed) {
        return error::fail(jpeg_error(fmt::format("{} RGBA bytes are fewer than {}x{}x4 = {}", picture.rgba.size(),
                                                  picture.width, picture.height, needed)));
    }
    if (picture.width > INT_MAX / 4 || picture.height > INT_MAX) {
        return error::fail(jpeg_error(fmt::format("picture {}x{} is too large", picture.width, picture.height)));
    }
    const std::lock_guard lock(mutex_);
    if (handle_ == nullptr) handle_ = tjInitCompress();
    if (handle_ == nullptr) return error::fail(jpeg_error(tjGetErrorStr2(nullptr)));
    // Handed back as the library left it: then it knows the buffer as its
    // own, grows it when a picture needs more and frees what it outgrew, so
    // only the latest is ever ours to free. It keeps the real size itself;
    // the figure given only has to be non-zero (zero would have it start a
    // new buffer and lose this one).
    unsigned char* out = buffer_;
    unsigned long size = buffer_ == nullptr ? 0 : 1;
    // The fourth byte of every pixel is skipped: the same image as the packed
    // RGB bytes without copying them. The picture's chroma is 2 x 2 already.
    const int w = static_cast<int>(picture.width);
    const int result = tjCompress2(handle_, picture.rgba.data(), w, w * 4, static_cast<int>(picture.height),
                                   TJPF_RGBX, &out, &size, TJSAMP_420, quality, 0);
    buffer_ = out;
    if (result != 0) return error::fail(jpeg_error(tjGetErrorStr2(handle_)));
    std::vector<std::uint8_t> bytes(head + size);
    std::memcpy(bytes.data() + head, buffer_, size);
    return bytes;
}

}  // namespace remote_desktop_core::decode
