/*
 * Builds deterministic synthetic BGRA capture frames for the benchmarks. blank allocates a zeroed,
 * tightly packed frame, fill paints rectangles clipped to it, and glyph stamps 5x9 marks through
 * fill. Desktop renders its static scene once into base_, and each picture copies it and adds
 * typed characters and a caret, so consecutive pictures differ only in a small area. busy instead
 * recomputes every pixel from a sine table plus xorshift noise, so the same size and n always give
 * the same bytes.
 */
#pragma once

#include "capture/frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::capture::PixelFormat;

inline CaptureFrame blank(std::uint32_t w, std::uint32_t h, std::uint64_t timestamp) {
    CaptureFrame f;
    f.width = w, f.height = h, f.stride = w * 4, f.format = PixelFormat::Bgra, f.timestamp = timestamp;
    // The stride is exactly w*4 with no row padding, and resize zero-fills, so a blank frame is
    // all zero bytes.
    f.data.resize(std::size_t{f.stride} * h);
    return f;
}

inline void fill(CaptureFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                 std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Both loops stop at the frame edge, so a rectangle reaching past it is drawn only where it
    // overlaps, and x0 >= x1 draws nothing.
    for (std::uint32_t y = y0; y < y1 && y < f.height; ++y) {
        for (std::uint32_t x = x0; x < x1 && x < f.width; ++x) {
            std::uint8_t* p = &f.data[std::size_t{y} * f.stride + x * 4];
            // Bytes are stored blue, green, red, then an alpha of 0, which is the Bgra order blank
            // declares.
            p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
    }
}

// Glyph-like marks: a 5 x 9 block with a hole, shaped by the character index.
inline void glyph(CaptureFrame& f, std::uint32_t x, std::uint32_t y, unsigned index) {
    for (std::uint32_t dy = 0; dy < 9; ++dy) {
        for (std::uint32_t dx = 0; dx < 5; ++dx) {
            // The shift is the cell number modulo 29, so each of the 45 cells tests one bit of the
            // product, and cells 29 to 44 reuse bits 0 to 15.
            if (((index * 2654435761u) >> ((dy * 5 + dx) % 29)) & 1) {
                fill(f, x + dx, y + dy, x + dx + 1, y + dy + 1, 25, 25, 30);
            }
        }
    }
}

// A desktop: wallpaper, a task bar, an editor and a browser-like window full
// of text. Picture n has n characters typed into the editor and a blinking caret.
class Desktop {
public:
    Desktop(std::uint32_t w, std::uint32_t h) : base_(blank(w, h, 0)) {
        fill(base_, 0, 0, w, h, 40, 80, 120);
        fill(base_, 0, h - 40, w, h, 30, 30, 35);
        window(60, 50, w / 2 - 20, h - 80);
        window(w / 2 + 20, 90, w - 60, h - 60);
        unsigned index = 0;
        // Every 11th position and every 7th row stay empty, giving gaps and blank lines in the
        // text.
        for (std::uint32_t y = 130; y + 12 < h - 80; y += 16) {
            for (std::uint32_t x = w / 2 + 40; x + 7 < w - 80; x += 7) {
                if ((index++ % 11) != 0 && ((y / 16) % 7) != 6) {
                    glyph(base_, x, y, index);
                }
            }
        }
    }

    CaptureFrame picture(int n, std::uint64_t timestamp) const {
        CaptureFrame f = base_;
        f.timestamp = timestamp;
        // At a width of 1920 this is (960 - 120) / 7 = 120 characters per editor row.
        const std::uint32_t per_row = (f.width / 2 - 120) / 7;
        // n % 2000 caps the typed text, so picture 2000 shows no characters again.
        for (int c = 0; c < n % 2000; ++c) {
            const auto row = static_cast<std::uint32_t>(c) / per_row;
            const auto col = static_cast<std::uint32_t>(c) % per_row;
            glyph(f, 80 + 7 * col, 90 + 16 * row, static_cast<unsigned>(c) + 7);
        }
        // The caret shows for 15 pictures and hides for the next 15, which is half a second each
        // at the 30 fps used by the callers.
        if ((n / 15) % 2 == 0) {
            const auto row = static_cast<std::uint32_t>(n % 2000) / per_row;
            const auto col = static_cast<std::uint32_t>(n % 2000) % per_row;
            fill(f, 80 + 7 * col, 89 + 16 * row, 82 + 7 * col, 101 + 16 * row, 0, 0, 0);
        }
        return f;
    }

private:
    void window(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
        fill(base_, x0 - 1, y0 - 1, x1 + 1, y1 + 1, 90, 90, 90);
        fill(base_, x0, y0, x1, y1, 250, 250, 250);
        fill(base_, x0, y0, x1, y0 + 28, 55, 110, 200);
    }

    CaptureFrame base_;
};

// Busy content: a moving full-screen plasma with grain, every pixel changes.
inline CaptureFrame busy(std::uint32_t w, std::uint32_t h, int n, std::uint64_t timestamp) {
    // The table holds one sine period with values from 0 to 84, so the sum of three entries stays
    // within 0..252 before shift and grain are added.
    static const std::array<std::uint8_t, 1024> wave = [] {
        std::array<std::uint8_t, 1024> t{};
        for (int i = 0; i < 1024; ++i) {
            t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(42.0 + 42.0 * std::sin(i * 6.283185307 / 1024));
        }
        return t;
    }();
    CaptureFrame f = blank(w, h, timestamp);
    // The seed depends on n, so grain changes every picture; the xorshift steps below advance it
    // once per pixel.
    std::uint32_t noise = 0x9E3779B9u * static_cast<std::uint32_t>(n + 1);
    const auto k = static_cast<std::uint32_t>(n);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* p = &f.data[std::size_t{y} * f.stride];
        for (std::uint32_t x = 0; x < w; ++x, p += 4) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            // The grain ranges over -8..7.
            const int grain = static_cast<int>(noise & 15) - 8;
            const int v = wave[(x + 7 * k) & 1023] + wave[(2 * y + 1023 - (5 * k & 1023)) & 1023] +
                          wave[(x + y + 3 * k) & 1023];
            auto at = [&](int shift) {
                return static_cast<std::uint8_t>(std::clamp(v + shift + grain, 0, 255));
            };
            // Green is offset by -30 and red by +40 from the blue value, and each channel is
            // clamped to 0..255.
            p[0] = at(0), p[1] = at(-30), p[2] = at(40), p[3] = 0;
        }
    }
    return f;
}

}  // namespace bench
