/*
 * Converts a captured frame into tightly packed RGB, row by row. It steps by the frame's stride
 * and reorders channels for BGRA.
 */
#include "capture/frame.hpp"

namespace remote_desktop_core::capture {

std::vector<std::uint8_t> CaptureFrame::to_rgb() const {
    // Rgba and Bgra take 4 bytes per pixel, and their fourth byte is skipped.
    const std::size_t bpp = format == PixelFormat::Rgb ? 3 : 4;
    const std::size_t w = width;
    const std::size_t h = height;
    std::vector<std::uint8_t> out(w * h * 3);
    const std::size_t size = data.size();
    const std::uint8_t* src = data.data();
    std::uint8_t* dst = out.data();
    const bool swap = format == PixelFormat::Bgra;
    for (std::size_t y = 0; y < h; ++y) {
        // Rows are found by stride rather than width times bpp, so any padding at the end of a row
        // is never copied.
        const std::size_t row = y * static_cast<std::size_t>(stride);
        // Pixels of this row that lie wholly inside the data.
        std::size_t whole = 0;
        if (row < size) {
            // For example, with width 100, bpp 4 and 200 bytes left from the row start, 50 pixels
            // are copied. A row that starts past the data copies none.
            whole = std::min(w, (size - row) / bpp);
        }
        const std::uint8_t* p = src + row;
        std::size_t x = 0;
        // Bgra swaps the first and third bytes. Rgba and Rgb are copied in order.
        if (swap) {
            for (; x < whole; ++x, p += bpp, dst += 3) {
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
            }
        } else {
            for (; x < whole; ++x, p += bpp, dst += 3) {
                dst[0] = p[0];
                dst[1] = p[1];
                dst[2] = p[2];
            }
        }
        // The vector is zero-filled: the rest of the row stays black.
        dst += (w - x) * 3;
    }
    return out;
}

}  // namespace remote_desktop_core::capture
