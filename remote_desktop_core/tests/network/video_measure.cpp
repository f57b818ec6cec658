// Measures the video path at 1920x1080 over loopback inside a private network
// namespace: a synthetic screen, the real pipeline and OpenH264, webrtcbin
// and the real decoder. Not a test: run it by hand (as root), one content
// after the other: still screen, 40 rectangles redrawn at 30 Hz, noise.
// With "stall N" instead: rectangles, the link down for N s, and what the
// viewer's latest-frame slot shows once it is back.
#include "decode/openh264_decoder.hpp"
#include "platform/wall_clock.hpp"
#include "measure_pair.hpp"
#include "network/webrtc_peer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "stream/pipeline.hpp"
#include "stream/screen_encoder.hpp"
#include "stream/view.hpp"
#include "support/screen_content.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using Clock = std::chrono::steady_clock;
using runtime::Task;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kRun = std::chrono::seconds(12);
constexpr auto kSkip = std::chrono::seconds(2);  // start-up, not counted

using test::Content;
using test::Shown;
using test::synthetic_screen;

// Totals the viewer gathers from kSkip on; latency_ms stays unsorted until the run ends and is
// then sorted for percentiles.
struct Figures {
    int pictures = 0;
    std::size_t bytes = 0;
    int keys = 0;
    std::size_t key_bytes = 0;
    std::vector<double> latency_ms;
    double psnr = 0.0;
};

// The viewer: decodes everything, counts from kSkip on.
Task<void> view(runtime::Receiver<stream::VideoFrame> rx, std::shared_ptr<Figures> out,
                std::shared_ptr<Shown> shown, Clock::time_point count_from) {
    auto decoder = decode::OpenH264Decoder::create();
    std::optional<decode::DecodedFrame> last;
    for (;;) {
        auto frame = co_await rx.recv();
        if (!frame) break;
        // Frames before count_from are still decoded so the decoder sees the whole stream, but
        // they add nothing to the figures.
        const bool counted = Clock::now() >= count_from;
        if (counted) {
            out->bytes += frame->data.size();
            out->keys += frame->is_keyframe ? 1 : 0;
            if (frame->is_keyframe) out->key_bytes += frame->data.size();
        }
        auto picture = decoder->decode(frame->data, frame->timestamp);
        // The outer check is the decode result and the inner one whether it produced a picture;
        // only produced pictures count toward rate and latency.
        if (picture && *picture && counted) {
            ++out->pictures;
            // Latency in ms reads the frame timestamp as wall-clock milliseconds at capture, the
            // same clock read here.
            out->latency_ms.push_back(static_cast<double>(platform::wall_clock_ms() - frame->timestamp));
            last = std::move(**picture);
        }
    }
    // Luma PSNR compares the last decoded picture with the last screen image kept in Shown, under
    // its mutex because the synthetic screen shares that object. The index arrays match the
    // screen's BGR channel order to the decoder's RGBA order, over all 2,073,600 pixels.
    if (last) {
        std::lock_guard lock(shown->mutex);
        const int bgr[3] = {2, 1, 0}, rgb[3] = {0, 1, 2};
        out->psnr = test::luma_psnr(shown->last.data(), bgr, last->rgba.data(), rgb, std::size_t{kW} * kH);
    }
}

Task<void> measure(const WebRtcPeer& host, const WebRtcPeer& viewer, Content content, const char* name) {
    auto pair = co_await test::connect_peers(host, viewer);
    if (!pair) {
        std::printf("%s: connection failed\n", name);
        co_return;
    }
    auto received = pair->viewer.start_receiving(nullptr, nullptr);
    // Any failure to start receiving ends this content's run without printing a line.
    if (!received) co_return;
    // The viewer's delivery reports.
    auto reports = pair->host.start_receiving(nullptr, nullptr);
    if (!reports) co_return;
    auto shown = std::make_shared<Shown>();
    auto screen = synthetic_screen(kW, kH, content, shown);
    // 2'000'000 is the encoder bit rate, the 2 Mbit/s of the header line; the 30 below is the
    // picture rate.
    auto encoder = stream::ScreenEncoder::create(kW, kH, 2'000'000);
    auto built = stream::StreamPipeline::create(std::move(screen),
                                                std::make_unique<stream::ScreenEncoder>(std::move(*encoder)), 30,
                                                pair->host.capture_backlogged());
    auto figures = std::make_shared<Figures>();
    const auto start = Clock::now();
    // The viewer counts only frames that arrive at least kSkip after start.
    auto viewing = runtime::TaskHandle::spawn(view(std::move(received->video), figures, shown, start + kSkip));
    auto sending = runtime::TaskHandle::spawn(test::send_pictures(std::move(built.output), pair->host));
    auto piping = stream::StreamPipeline::start(std::move(built.pipeline));
    co_await runtime::sleep_for(kRun);
    // Production stops first, then a 300 ms wait lets frames already sent reach the viewer before
    // the connections close.
    piping.abort();
    sending.abort();
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
    // join waits until view's receiver ends and it has filled in the PSNR, so the figures are
    // complete before printing.
    co_await viewing.join();

    // Only kRun - kSkip counts, 10 s here. So 290 pictures print as 29.0 pictures/s, and keys * 10
    // / seconds gives key frames per 10 s.
    const double seconds = std::chrono::duration<double>(kRun - kSkip).count();
    std::sort(figures->latency_ms.begin(), figures->latency_ms.end());
    // Takes the percentile at a truncated index into the sorted latencies. With 300 values, q =
    // 0.5 picks index 149 and q = 0.95 picks index 284 (0.95 * 299 = 284.05); an empty list gives
    // 0.
    auto at = [&](double q) {
        return figures->latency_ms.empty()
                   ? 0.0
                   : figures->latency_ms[static_cast<std::size_t>(q * static_cast<double>(figures->latency_ms.size() - 1))];
    };
    // bytes * 8 / seconds / 1000 is kbit/s; the key-frame size is the mean over counted key
    // frames, or 0 when there were none.
    std::printf(
        "%-10s %6.1f pictures/s  %7.0f kbit/s  %4.1f key frames/10 s  latency median %5.0f ms p95 %5.0f ms  last "
        "picture %.1f dB, key frames of %.0f KB\n",
        name, figures->pictures / seconds, static_cast<double>(figures->bytes) * 8 / seconds / 1000,
        figures->keys * 10 / seconds, at(0.5), at(0.95), figures->psnr,
        figures->keys > 0 ? static_cast<double>(figures->key_bytes) / figures->keys / 1000 : 0.0);
}

// Oldest picture the slot shows after the link returns, and how old the first
// one captured after the return is when it is shown; the session's end if it ends.
Task<void> measure_stall(const WebRtcPeer& host, const WebRtcPeer& viewer, std::chrono::seconds down) {
    auto pair = co_await test::connect_peers(host, viewer);
    if (!pair) {
        std::printf("stall: connection failed\n");
        co_return;
    }
    auto received = pair->viewer.start_receiving(nullptr, nullptr);
    auto reports = pair->host.start_receiving(nullptr, nullptr);
    if (!received || !reports) co_return;
    auto encoder = stream::ScreenEncoder::create(kW, kH, 2'000'000);
    auto decoder = decode::OpenH264Decoder::create();
    if (!encoder || !decoder) co_return;
    // The stall run uses the rectangles content and no Shown, since it takes no PSNR.
    auto built = stream::StreamPipeline::create(synthetic_screen(kW, kH, Content::Rectangles, nullptr),
                                                std::make_unique<stream::ScreenEncoder>(std::move(*encoder)), 30,
                                                pair->host.capture_backlogged());
    // Pictures pass through the view pipeline, whose latest slot holds the newest decoded picture
    // with a sequence number that the loop below polls.
    auto view = stream::spawn_view_pipeline(std::move(received->video),
                                            std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    auto sending = runtime::TaskHandle::spawn(test::send_pictures(std::move(built.output), pair->host));
    auto piping = stream::StreamPipeline::start(std::move(built.pipeline));
    // Three seconds of normal flow run before the link is cut; the pictures shown so far and the
    // host's frames in flight are printed for comparison.
    co_await runtime::sleep_for(std::chrono::seconds(3));
    std::printf("before the stall: %llu pictures shown, %llu in flight\n",
                static_cast<unsigned long long>(view.latest.seq()),
                static_cast<unsigned long long>(pair->host.flow->in_flight()));
    test::set_loopback(false);
    const auto lost_at = Clock::now();
    co_await runtime::sleep_for(down);
    test::set_loopback(true);
    // back is the wall-clock ms when the link returns; it serves both as the freshness cutoff and
    // as the start of the 30 s limit.
    const std::uint64_t back = platform::wall_clock_ms();
    std::uint64_t seen = view.latest.seq(), oldest = 0, shown = 0;
    long long first_fresh = -1;
    double host_noticed = -1;
    // Polls every 2 ms for at most 30 s after the return. It stops at the first picture captured
    // after the return, or at once when the host's data channel is closed, recording how long
    // after the cut that was.
    while (platform::wall_clock_ms() < back + 30000 && first_fresh < 0) {
        if (host_noticed < 0 && pair->host.data_channel->is_closed()) {
            host_noticed = std::chrono::duration<double>(Clock::now() - lost_at).count();
            break;
        }
        // A changed sequence number means a new picture in the slot. Each one counts in shown, the
        // fresh one included, and oldest keeps the largest age seen.
        if (view.latest.seq() != seen) {
            auto got = view.latest.get();
            seen = got->seq;
            ++shown;
            const std::uint64_t age = platform::wall_clock_ms() - got->picture->timestamp;
            oldest = std::max(oldest, age);
            // Fresh means captured at or after the link came back, so its age is the delay from
            // capture to display after the stall.
            if (got->picture->timestamp >= back) first_fresh = static_cast<long long>(age);
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("stall %lld s: %llu pictures shown before the first fresh one, oldest %llu ms old; first fresh one %lld ms "
                "after its capture; session ended by the host %.1f s after the link went down (-1: kept)\n",
                static_cast<long long>(down.count()), static_cast<unsigned long long>(shown),
                static_cast<unsigned long long>(oldest), first_fresh, host_noticed);
    piping.abort();
    sending.abort();
    // How long each side's disconnect takes after what the link did.
    const auto closing = Clock::now();
    co_await pair->host.peer_connection->close();
    const auto host_closed = Clock::now();
    co_await pair->viewer.peer_connection->close();
    std::printf("disconnect took %.2f s on the host, %.2f s on the viewer\n",
                std::chrono::duration<double>(host_closed - closing).count(),
                std::chrono::duration<double>(Clock::now() - host_closed).count());
    // The view pipeline's task is not ended by the closes above, so it is aborted last.
    view.task.abort();
}

}  // namespace

// "stall N" runs only the stall measurement with N seconds of downtime; any other arguments run
// the three content measurements in turn. Both paths first enter the measuring network and exit
// with 1 if that fails.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "stall") == 0) {
        if (!test::enter_measuring_network()) return 1;
        const std::vector<IceServer> none = {IceServer{{}, std::nullopt, std::nullopt}};
        WebRtcPeer host(none);
        WebRtcPeer viewer(none);
        // atoi gives 0 for a non-numeric argument, which runs the stall with no downtime.
        runtime::block_on(measure_stall(host, viewer, std::chrono::seconds(std::atoi(argv[2]))));
        return 0;
    }
    if (!test::enter_measuring_network()) return 1;
    const std::vector<IceServer> none = {IceServer{{}, std::nullopt, std::nullopt}};
    // The same two peers serve all three runs; each measure call connects a new pair through them
    // and closes it at the end.
    WebRtcPeer host(none);
    WebRtcPeer viewer(none);
    std::printf("1920x1080 at 30 pictures/s and 2 Mbit/s over loopback, %lld s each (first %lld s not counted)\n",
                static_cast<long long>(kRun.count()), static_cast<long long>(kSkip.count()));
    runtime::block_on(measure(host, viewer, Content::Still, "still"));
    runtime::block_on(measure(host, viewer, Content::Rectangles, "rectangles"));
    runtime::block_on(measure(host, viewer, Content::Noise, "noise"));
    return 0;
}
