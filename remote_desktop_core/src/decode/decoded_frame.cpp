/*
 * Encodes the picture as JPEG with a fresh writer per call, keeping no handle between calls.
 */
#include "decode/decoder.hpp"

#include "decode/jpeg_writer.hpp"

namespace remote_desktop_core::decode {

Result<std::vector<std::uint8_t>> DecodedFrame::to_jpeg(std::uint8_t quality) const {
    JpegWriter writer;
    return writer.write(*this, quality);
}

}  // namespace remote_desktop_core::decode
