#pragma once

#include "capture/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace remote_desktop_core::test {

// Synthetic screens for the codec's rate tests, BGRx like an X11 capture.
inline capture::CaptureFrame blank_screen(std::uint32_t w, std::uint32_t h, std::uint64_t timestamp) {
    capture::CaptureFrame f;
    f.width = w, f.height = h, f.stride = w * 4, f.format = capture::PixelFormat::Bgra, f.timestamp = timestamp;
    f.data.assign(std::size_t{f.stride} * h, 0);
    return f;
}

// Busy content: 40 solid rectangles of random colours, 96x54 to 480x270 at
// 1920x1080 (scaled with the screen). Gliding, each keeps its course and
// bounces off the edges; otherwise every picture draws 40 new ones at new
// places, which motion search cannot follow.
class MovingRectangles {
public:
    static constexpr int kCount = 40;

    MovingRectangles(std::uint32_t w, std::uint32_t h, bool gliding, std::uint32_t seed = 1)
        : w_(w), h_(h), gliding_(gliding), rng_(seed) {
        scatter();
    }

    capture::CaptureFrame next(std::uint64_t timestamp) {
        capture::CaptureFrame f = blank_screen(w_, h_, timestamp);
        fill(f, 0, 0, w_, h_, 0x303840);
        if (!gliding_) scatter();
        for (Rect& r : rects_) {
            if (gliding_) {
                r.x += r.dx, r.y += r.dy;
                if (r.x < 0 || r.x + r.w > w_) r.dx = -r.dx, r.x = std::clamp(r.x, 0.0, w_ - r.w);
                if (r.y < 0 || r.y + r.h > h_) r.dy = -r.dy, r.y = std::clamp(r.y, 0.0, h_ - r.h);
            }
            fill(f, static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                 static_cast<std::uint32_t>(r.x + r.w), static_cast<std::uint32_t>(r.y + r.h), r.colour);
        }
        return f;
    }

private:
    void scatter() {
        rects_.clear();
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const double w = w_, h = h_;
        for (int i = 0; i < kCount; ++i) {
            Rect r;
            const double scale = 1.0 + 4.0 * unit(rng_);
            r.w = std::max(2.0, w / 20.0 * scale);
            r.h = std::max(2.0, h / 20.0 * scale);
            r.x = unit(rng_) * (w - r.w);
            r.y = unit(rng_) * (h - r.h);
            r.dx = (unit(rng_) - 0.5) * w / 80.0;
            r.dy = (unit(rng_) - 0.5) * h / 80.0;
            r.colour = static_cast<std::uint32_t>(rng_()) & 0xFFFFFFu;
            rects_.push_back(r);
        }
    }

public:
    static void fill(capture::CaptureFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                     std::uint32_t rgb) {
        const std::uint8_t px[4] = {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                    static_cast<std::uint8_t>(rgb >> 16), 0};
        x1 = std::min(x1, f.width), y1 = std::min(y1, f.height);
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::uint8_t* row = f.data.data() + std::size_t{y} * f.stride;
            for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(row + 4 * x, px, 4);
        }
    }

private:
    struct Rect {
        double x, y, w, h, dx, dy;
        std::uint32_t colour;
    };
    std::uint32_t w_, h_;
    bool gliding_;
    std::mt19937 rng_;
    std::vector<Rect> rects_;
};

// Every pixel random: the worst case for any codec.
inline capture::CaptureFrame noise_screen(std::uint32_t w, std::uint32_t h, std::uint64_t timestamp,
                                          std::uint32_t seed) {
    capture::CaptureFrame f = blank_screen(w, h, timestamp);
    std::uint32_t x = seed * 0x9E3779B9u + 1;
    for (std::size_t i = 0; i < f.data.size(); i += 4) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        f.data[i] = static_cast<std::uint8_t>(x), f.data[i + 1] = static_cast<std::uint8_t>(x >> 8);
        f.data[i + 2] = static_cast<std::uint8_t>(x >> 16), f.data[i + 3] = 0;
    }
    return f;
}

// Luma PSNR in dB of two same-sized RGB pictures (4 bytes a pixel), with the
// colour order given by the byte offsets of R, G and B in each.
inline double luma_psnr(const std::uint8_t* a, const int a_rgb[3], const std::uint8_t* b, const int b_rgb[3],
                        std::size_t pixels) {
    double sum = 0.0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = a + 4 * i;
        const std::uint8_t* q = b + 4 * i;
        const double ya = 0.299 * p[a_rgb[0]] + 0.587 * p[a_rgb[1]] + 0.114 * p[a_rgb[2]];
        const double yb = 0.299 * q[b_rgb[0]] + 0.587 * q[b_rgb[1]] + 0.114 * q[b_rgb[2]];
        sum += (ya - yb) * (ya - yb);
    }
    const double mse = sum / static_cast<double>(pixels);
    return mse <= 1e-10 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace remote_desktop_core::test
