// One X11 capture of a 1920x1080 screen beside a plain allocate-and-copy of
// the same number of bytes.
#include "capture/x11_capturer.hpp"

#include "support/xvfb.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using remote_desktop_core::capture::X11Capturer;
using remote_desktop_core::test::Xvfb;

// Four bytes per pixel: 1920 × 1080 × 4 = 8,294,400 bytes, the fixed count both benchmarks report
// throughput against.
constexpr std::size_t kBytes = 1920u * 1080u * 4u;

void BM_X11Capture1080p(benchmark::State& state) {
    // Declared before the capturer, so the language destroys it after the capturer.
    Xvfb x("1920x1080x24");
    auto capturer = X11Capturer::create();
    if (!capturer) {
        // The run is reported as an error rather than timing nothing.
        state.SkipWithError(capturer.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        auto frame = (*capturer)->capture_frame();
        benchmark::DoNotOptimize(frame);
    }
    // The byte count is the constant kBytes, not the size of the returned frame.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_X11Capture1080p)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame1080p(benchmark::State& state) {
    std::vector<std::uint8_t> source(kBytes, 0x5A);
    for (auto _ : state) {
        // A new vector every iteration, so the timing includes an allocation as well as the copy.
        std::vector<std::uint8_t> copy(source.begin(), source.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyFrame1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
