// Per-picture cost of the video stages at 1920x1080, each beside a reference
// measured in the same run: libyuv and memcpy for the conversions, the bare
// OpenH264 and TurboJPEG calls for the codec wrappers.
#include "decode/i420_to_rgba.hpp"
#include "decode/openh264_decoder.hpp"
#include "decode/shrink.hpp"
#include "stream/screen_encoder.hpp"
#include "encode/rgb_to_i420.hpp"
#include "pictures.hpp"

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace remote_desktop_core;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kBitrate = 2'000'000;
// A fixed epoch keeps every timestamp, and so every run, identical.
constexpr std::uint64_t kEpochMs = 1'700'000'000'000;
constexpr int kSequence = 16;
constexpr int kCodecIterations = 120;  // two intra periods on both sides

// The values index the cache in sequence() and are passed as benchmark arguments, then cast back
// from state.range(0).
enum Content { kDesktop = 0, kBusy = 1 };

const bench::Desktop& desktop() {
    // Built on first use and shared by every benchmark that needs desktop content.
    static const bench::Desktop d(kW, kH);
    return d;
}

capture::CaptureFrame picture(Content content, int n) {
    // 30 fps with integer division: n = 1 gives kEpochMs + 33 and n = 3 gives kEpochMs + 100.
    const std::uint64_t ts = kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30;
    return content == kDesktop ? desktop().picture(n, ts) : bench::busy(kW, kH, n, ts);
}

// The buffer is sized by i420_size, and the conversion's result is discarded.
Bytes to_i420(const capture::CaptureFrame& f) {
    Bytes out(encode::i420_size(f.width, f.height));
    (void)encode::frame_to_i420(f, out);
    return out;
}

struct Sequence {
    std::vector<capture::CaptureFrame> frames;
    std::vector<Bytes> i420;
};

// Fills one cache slot on first request with 16 pictures and their I420 copies. Callers invoke it
// before their timed loop, so building it is never timed.
const Sequence& sequence(Content content) {
    static Sequence cache[2];
    Sequence& s = cache[content];
    if (s.frames.empty()) {
        for (int n = 0; n < kSequence; ++n) {
            s.frames.push_back(picture(content, n));
            s.i420.push_back(to_i420(s.frames.back()));
        }
    }
    return s;
}

// ---- conversions --------------------------------------------------------

void BM_BgraToI420(benchmark::State& state) {
    const capture::CaptureFrame f = picture(kDesktop, 0);
    Bytes out(encode::i420_size(kW, kH));
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode::frame_to_i420(f, out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BgraToI420);

void BM_BgraToI420_libyuv(benchmark::State& state) {
    const capture::CaptureFrame f = picture(kDesktop, 0);
    Bytes out(encode::i420_size(kW, kH));
    std::uint8_t* y = out.data();
    // I420 layout: a Y plane of 1920 × 1080 = 2,073,600 bytes, then U and V of 518,400 bytes each,
    // so V starts at 2,592,000.
    std::uint8_t* u = y + kW * kH;
    std::uint8_t* v = u + kW * kH / 4;
    for (auto _ : state) {
        // libyuv's ARGB means B, G, R, A in memory, which matches the BGRA frames from
        // pictures.hpp.
        benchmark::DoNotOptimize(libyuv::ARGBToI420(f.data.data(), static_cast<int>(f.stride), y, kW, u, kW / 2, v,
                                                    kW / 2, kW, kH));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BgraToI420_libyuv);

void BM_MemcpyFrame(benchmark::State& state) {
    // A preallocated destination, so only the copy of 8,294,400 bytes is timed.
    const Bytes src(std::size_t{kW} * kH * 4, 7);
    Bytes dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrame);

struct DecodedI420 {
    // The conversion runs when the object is constructed, which every user does before its timed
    // loop.
    Bytes planes = to_i420(picture(kDesktop, 0));
    decode::I420Planes view() const {
        // The V plane starts at kW*kH*5/4, after Y and a quarter-size U; the chroma stride is half
        // the width.
        return {planes.data(), planes.data() + kW * kH, planes.data() + kW * kH * 5 / 4, kW, kW / 2, kW, kH};
    }
};

void BM_I420ToRgba(benchmark::State& state) {
    const DecodedI420 in;
    Bytes out(std::size_t{kW} * kH * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode::i420_to_rgba(in.view(), out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_I420ToRgba);

void BM_I420ToRgba_libyuv(benchmark::State& state) {
    const DecodedI420 in;
    const decode::I420Planes p = in.view();
    Bytes out(std::size_t{kW} * kH * 4);
    for (auto _ : state) {
        // libyuv's ABGR is R, G, B, A in memory, the RGBA order that out holds.
        benchmark::DoNotOptimize(libyuv::I420ToABGR(p.y, kW, p.u, kW / 2, p.v, kW / 2, out.data(), kW * 4, kW, kH));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_I420ToRgba_libyuv);

// ---- encoder ------------------------------------------------------------

void BM_Encode(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    // A copy rather than a reference, because the loop rewrites timestamps and the shared cache
    // must stay unchanged.
    Sequence frames = sequence(content);
    auto encoder = stream::ScreenEncoder::create(kW, kH, kBitrate);
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        capture::CaptureFrame& f = frames.frames[static_cast<std::size_t>(n % kSequence)];
        // Timestamps keep rising while the pictures repeat: n = 16 reuses picture 0 at kEpochMs +
        // 533.
        f.timestamp = kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30;
        auto out = encoder->encode(f);
        // Only the first output's byte count is added, and a skipped picture adds 0.
        bytes += out->front().data.size();
        ++n;
    }
    // n is never zero, because the iteration count is fixed at kCodecIterations.
    state.counters["bytes_per_picture"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_Encode)->Arg(kDesktop)->Arg(kBusy)->Iterations(kCodecIterations)->Unit(benchmark::kMillisecond);

// The same codec settings, fed the same I420 pictures directly.
void BM_Encode_bare_openh264(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    const Sequence& frames = sequence(content);
    ISVCEncoder* codec = nullptr;
    WelsCreateSVCEncoder(&codec);
    int trace = WELS_LOG_QUIET;
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt params{};
    codec->GetDefaultParams(&params);
    params.iPicWidth = kW;
    params.iPicHeight = kH;
    params.iTargetBitrate = kBitrate;
    // Quality rate control with frame skip enabled, so the encoder may drop pictures to hold the
    // bitrate.
    params.iRCMode = RC_QUALITY_MODE;
    params.bEnableFrameSkip = true;
    params.bEnableDenoise = false;
    params.fMaxFrameRate = 60;
    params.uiIntraPeriod = 60;
    codec->InitializeExt(&params);
    // Input format and frame rate are set after InitializeExt. The rate of 30 matches the spacing
    // of the timestamps below.
    int format = videoFormatI420;
    codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    float rate = 30;
    codec->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const Bytes& i420 = frames.i420[static_cast<std::size_t>(n % kSequence)];
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = kW;
        pic.iPicHeight = kH;
        pic.iStride[0] = kW;
        pic.iStride[1] = pic.iStride[2] = kW / 2;
        // The codec takes non-const plane pointers, so the cached buffer's constness is cast away.
        pic.pData[0] = const_cast<std::uint8_t*>(i420.data());
        pic.pData[1] = pic.pData[0] + kW * kH;
        pic.pData[2] = pic.pData[1] + kW * kH / 4;
        pic.uiTimeStamp = static_cast<long long>(kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30);
        SFrameBSInfo info{};
        codec->EncodeFrame(&pic, &info);
        bytes += static_cast<std::size_t>(info.iFrameSizeInBytes);
        ++n;
    }
    state.counters["bytes_per_picture"] = static_cast<double>(bytes) / n;
    // Uninitialize runs before the encoder is destroyed.
    codec->Uninitialize();
    WelsDestroySVCEncoder(codec);
}
BENCHMARK(BM_Encode_bare_openh264)
    ->Arg(kDesktop)
    ->Arg(kBusy)
    ->Iterations(kCodecIterations)
    ->Unit(benchmark::kMillisecond);

// Five seconds of busy content at 30 fps: the stream's bit rate against the target.
void BM_BusyStreamBitRate(benchmark::State& state) {
    // 150 pictures at 30 fps make a five-second stream.
    constexpr int kPictures = 150;
    for (auto _ : state) {
        auto encoder = stream::ScreenEncoder::create(kW, kH, kBitrate);
        std::size_t bytes = 0;
        int skipped = 0;
        for (int n = 0; n < kPictures; ++n) {
            // busy() computes every pixel, so its cost is kept out of the timing.
            state.PauseTiming();
            const capture::CaptureFrame f = picture(kBusy, n);
            state.ResumeTiming();
            auto out = encoder->encode(f);
            bytes += out->front().data.size();
            skipped += out->front().data.empty() ? 1 : 0;
        }
        // Bytes × 8 over 5 seconds; for example 1,250,000 bytes gives 2,000,000 bit/s, a ratio of
        // 1.0 to the target.
        const double bit_per_s = static_cast<double>(bytes) * 8 / (kPictures / 30.0);
        state.counters["bit_per_s"] = bit_per_s;
        state.counters["ratio_to_target"] = bit_per_s / kBitrate;
        state.counters["skipped"] = skipped;
    }
}
// A single iteration, because one pass already encodes 150 pictures and each pass would overwrite
// the counters.
BENCHMARK(BM_BusyStreamBitRate)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- decoder ------------------------------------------------------------

const std::vector<encode::EncodedFrame>& desktop_stream() {
    // Encoded once, outside timing. Empty outputs from skipped pictures are left out, so each
    // decode call gets data.
    static const std::vector<encode::EncodedFrame> stream = [] {
        std::vector<encode::EncodedFrame> out;
        auto encoder = stream::ScreenEncoder::create(kW, kH, kBitrate);
        for (int n = 0; n < 60; ++n) {
            auto r = encoder->encode(picture(kDesktop, n));
            if (!r->front().data.empty()) {
                out.push_back(std::move(r->front()));
            }
        }
        return out;
    }();
    return stream;
}

void BM_Decode(benchmark::State& state) {
    const auto& stream = desktop_stream();
    auto decoder = decode::OpenH264Decoder::create();
    std::size_t n = 0;
    for (auto _ : state) {
        // The index wraps, so the decoder meets the first frame again after the last.
        const auto& f = stream[n++ % stream.size()];
        benchmark::DoNotOptimize(decoder->decode(f.data, f.timestamp));
    }
}
BENCHMARK(BM_Decode)->Iterations(kCodecIterations)->Unit(benchmark::kMillisecond);

void BM_Decode_bare_openh264(benchmark::State& state) {
    const auto& stream = desktop_stream();
    ISVCDecoder* codec = nullptr;
    WelsCreateDecoder(&codec);
    // All-zero parameters are passed to Initialize.
    SDecodingParam params{};
    codec->Initialize(&params);
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& f = stream[n++ % stream.size()];
        // The decoded planes and info are not used; only the call is timed.
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        benchmark::DoNotOptimize(
            codec->DecodeFrameNoDelay(f.data.data(), static_cast<int>(f.data.size()), planes, &info));
    }
    codec->Uninitialize();
    WelsDestroyDecoder(codec);
}
BENCHMARK(BM_Decode_bare_openh264)->Iterations(kCodecIterations)->Unit(benchmark::kMillisecond);

// ---- JPEG ---------------------------------------------------------------

decode::DecodedFrame decoded_desktop() {
    const DecodedI420 in;
    // The buffer holds four bytes per pixel; i420_to_rgba fills it from the desktop's picture 0.
    decode::DecodedFrame f{Bytes(std::size_t{kW} * kH * 4), kEpochMs, kW, kH};
    (void)decode::i420_to_rgba(in.view(), f.rgba);
    return f;
}

void BM_ToJpeg(benchmark::State& state) {
    const decode::DecodedFrame f = decoded_desktop();
    std::size_t size = 0;
    for (auto _ : state) {
        // The quality comes from the benchmark argument: 55, 75 or 90.
        auto jpeg = f.to_jpeg(static_cast<std::uint8_t>(state.range(0)));
        size = jpeg->size();
    }
    // Reports the size of the last JPEG; the input never changes, so each iteration's size is the
    // same.
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ToJpeg)->Arg(55)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_ToJpeg_bare_turbojpeg(benchmark::State& state) {
    const decode::DecodedFrame f = decoded_desktop();
    tjhandle handle = tjInitCompress();
    // tjBufSize gives the largest possible output for 4:2:0, which TJFLAG_NOREALLOC needs because
    // the buffer is never grown.
    unsigned long capacity = tjBufSize(kW, kH, TJSAMP_420);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    unsigned long size = 0;
    for (auto _ : state) {
        // Reset every iteration, because tjCompress2 overwrites size with the actual JPEG length.
        size = capacity;
        // TJPF_RGBX reads four bytes per pixel and ignores the fourth.
        benchmark::DoNotOptimize(tjCompress2(handle, f.rgba.data(), kW, kW * 4, kH, TJPF_RGBX, &buffer, &size,
                                             TJSAMP_420, static_cast<int>(state.range(0)), TJFLAG_NOREALLOC));
    }
    state.counters["bytes"] = static_cast<double>(size);
    tjFree(buffer);
    tjDestroy(handle);
}
BENCHMARK(BM_ToJpeg_bare_turbojpeg)->Arg(55)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

// The viewer's window: the picture scaled to the canvas (1920x1080 into 900x506), then its JPEG.
void BM_ShrinkToFit(benchmark::State& state) {
    const decode::DecodedFrame f = decoded_desktop();
    // Aspect is kept: 1080 × 900 / 1920 = 506.25, which fills the 506-row canvas.
    for (auto _ : state) benchmark::DoNotOptimize(decode::shrink_to_fit(f, 900, 506));
}
BENCHMARK(BM_ShrinkToFit)->Unit(benchmark::kMillisecond);

void BM_ShrunkToJpeg(benchmark::State& state) {
    // Shrinking happens once, outside timing, so only the JPEG of the 900x506 picture is measured.
    const decode::DecodedFrame f = *decode::shrink_to_fit(decoded_desktop(), 900, 506);
    for (auto _ : state) benchmark::DoNotOptimize(f.to_jpeg(75));
}
BENCHMARK(BM_ShrunkToJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
