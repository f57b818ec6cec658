/*
 * Wraps the OpenH264 encoder to turn captured frames into H.264 pictures. create checks the size
 * and calls open_codec, which configures bit-rate rate control with no frame skipping, key frames
 * only on request, BT.601 signalling, and takes the codec's first parameter restart up front. load
 * converts a capture into i420_, keeps the previous picture to tell a still screen, and feeds
 * timestamps to follow_frame_rate. encode then codes what load left in i420_, optionally forced
 * intra and at a fixed quantiser for that one picture, so load must run first. restart rebuilds
 * the codec at the current bit rate and frame rate and codes the loaded picture as a key frame.
 */
#include "encode/openh264_encoder.hpp"

#include "encode/rgb_to_i420.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>
#include <utility>

namespace remote_desktop_core::encode {
namespace {

// The largest frame rate the program runs at; also the codec's starting rate.
constexpr float kMaxFrameRate = 60.0F;
// Smallest width and height create accepts.
constexpr unsigned kMinSide = 16;
// Passed as iMinQp in open_codec.
constexpr int kMinQp = 12;

// Always names the call and its numeric code; codes outside the switch read "unknown error".
std::string codec_text(const char* call, int code) {
    const char* meaning = "unknown error";
    switch (code) {
        case cmInitParaError:
            meaning = "invalid parameters";
            break;
        case cmUnknownReason:
            meaning = "unknown reason";
            break;
        case cmMallocMemeError:
            meaning = "out of memory";
            break;
        case cmInitExpected:
            meaning = "not initialised";
            break;
        case cmUnsupportedData:
            meaning = "unsupported data";
            break;
        default:
            break;
    }
    return fmt::format("{} returned {} ({})", call, code, meaning);
}

AppError creation_error(const std::string& why) {
    return AppError::Encoding(fmt::format("Failed to create encoder: {}", why));
}

}  // namespace

// Uninitialize before destruction; unique_ptr skips this for a moved-from, null codec.
void OpenH264Encoder::Release::operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

// codec_rate_ starts at kMaxFrameRate, matching the rate create opens the codec at.
OpenH264Encoder::OpenH264Encoder(std::unique_ptr<ISVCEncoder, Release> codec, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t bitrate)
    : codec_(std::move(codec)),
      width_(width),
      height_(height),
      bitrate_(bitrate),
      codec_rate_(kMaxFrameRate) {}

OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder::~OpenH264Encoder() = default;

Result<OpenH264Encoder> OpenH264Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
    // Parity is checked before the minimum, so 15x15 is reported as odd, not as too small.
    if (width % 2 != 0) {
        return error::fail(creation_error(fmt::format("width {} is odd; the I420 conversion needs even sizes", width)));
    }
    if (height % 2 != 0) {
        return error::fail(
            creation_error(fmt::format("height {} is odd; the I420 conversion needs even sizes", height)));
    }
    if (width < kMinSide || height < kMinSide) {
        return error::fail(creation_error(
            fmt::format("size {}x{} is below the codec's minimum of {}x{}", width, height, kMinSide, kMinSide)));
    }
    // Opened at kMaxFrameRate, so open_codec sets no separate frame-rate option.
    auto codec = open_codec(width, height, bitrate, kMaxFrameRate);
    if (!codec) {
        return error::fail(creation_error(codec.error()));
    }
    return OpenH264Encoder(std::move(*codec), width, height, bitrate);
}

// Shared by create and restart; errors come back as text for the caller to wrap.
std::expected<std::unique_ptr<ISVCEncoder, OpenH264Encoder::Release>, std::string> OpenH264Encoder::open_codec(
    std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, float frame_rate) {
    ISVCEncoder* raw = nullptr;
    const int created = WelsCreateSVCEncoder(&raw);
    if (created != 0 || raw == nullptr) {
        return std::unexpected(codec_text("WelsCreateSVCEncoder", created));
    }
    // Ownership is taken at once, so each later failure frees the codec.
    std::unique_ptr<ISVCEncoder, Release> codec(raw);

    int trace = WELS_LOG_QUIET;
    // The result is ignored; tracing is best effort.
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

    SEncParamExt params{};
    // Defaults are filled first and only the fields below overridden.
    codec->GetDefaultParams(&params);
    params.iPicWidth = static_cast<int>(width);
    params.iPicHeight = static_cast<int>(height);
    // The field is int: 3,000,000,000 bit/s is clamped to 2,147,483,647.
    params.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
    // Busy content keeps its frame rate and loses quality instead: the bit
    // rate is met by raising the quantiser up to the codec's maximum, never by
    // dropping pictures. A minimum of 0 would make the codec replace the whole
    // range with 12..42, and at 42 busy 1080p content overshoots the target.
    params.iRCMode = RC_BITRATE_MODE;
    params.bEnableFrameSkip = false;
    params.iMinQp = kMinQp;
    params.iMaxQp = kMaxQp;
    params.bEnableDenoise = false;
    params.fMaxFrameRate = kMaxFrameRate;
    // Key frames come only when asked for.
    params.uiIntraPeriod = 0;
    // Busy content is a scene change in every picture, and the codec answers
    // each with a picture the size of a key frame that skips the bound.
    params.bEnableSceneChangeDetect = false;
    // The pixels are BT.601 studio range (see rgb_to_i420); say so in the
    // sequence header, or decoders take HD pictures for BT.709.
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;
    const int initialised = codec->InitializeExt(&params);
    if (initialised != cmResultSuccess) {
        return std::unexpected(codec_text("InitializeExt", initialised));
    }
    int format = videoFormatI420;
    // Must match the iColorFormat that encode_i420 puts in each SSourcePicture.
    const int formatted = codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (formatted != cmResultSuccess) {
        return std::unexpected(codec_text("SetOption(DATAFORMAT)", formatted));
    }
    // Only restart passes a rate other than the maximum; the codec's answer is ignored.
    if (frame_rate != kMaxFrameRate) {
        codec->SetOption(ENCODER_OPTION_FRAME_RATE, &frame_rate);
    }
    // The codec restarts its sequence on the first parameter change however
    // small; take that restart here, before the first picture, so a key
    // frame's quantiser can be set later without an extra key frame.
    SEncParamExt applied{};
    // Reads back the applied parameters and sets them again unchanged; the read's result is not
    // checked.
    codec->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &applied);
    const int reapplied = codec->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &applied);
    if (reapplied != cmResultSuccess) {
        return std::unexpected(codec_text("SetOption(SVC_ENCODE_PARAM_EXT)", reapplied));
    }
    return codec;
}

// The first call (last_timestamp_ 0) and any non-increasing timestamp only record it. Example:
// 1000 then 1040 with 10 ms held gives 30 ms, mean 30, rate 33.3; 60 is off by more than 6, so the
// codec is set to 33.3. Then 1073 with nothing held gives 33 ms, mean 30.375, rate 32.9; 0.4 is
// under 3.3, so nothing is set.
void OpenH264Encoder::follow_frame_rate(std::uint64_t timestamp) {
    const std::uint64_t last = last_timestamp_;
    // The held time is used up even when this call returns early.
    const std::uint64_t held = std::exchange(held_ms_, 0);
    last_timestamp_ = timestamp;
    if (last == 0 || timestamp <= last) {
        return;
    }
    // Between the fastest rate and one picture a second, averaged over about
    // eight pictures so the pacing's 33/34 ms alternation settles.
    const std::uint64_t paced = timestamp - last - std::min(held, timestamp - last);
    const double interval = std::clamp(static_cast<double>(paced), 1000.0 / kMaxFrameRate, 1000.0);
    mean_interval_ms_ = mean_interval_ms_ == 0.0 ? interval : mean_interval_ms_ + (interval - mean_interval_ms_) / 8.0;
    const float rate = static_cast<float>(1000.0 / mean_interval_ms_);
    // 10% hysteresis; codec_rate_ changes only when the codec accepts, so a refused rate is tried
    // again next picture.
    if (std::fabs(rate - codec_rate_) > 0.1F * codec_rate_) {
        float value = rate;
        if (codec_->SetOption(ENCODER_OPTION_FRAME_RATE, &value) == cmResultSuccess) {
            codec_rate_ = rate;
        }
    }
}

Result<bool> OpenH264Encoder::load(const capture::CaptureFrame& frame) {
    // The size check runs before the swap, so a mismatched frame leaves both buffers as they were.
    if (frame.width != width_ || frame.height != height_) {
        return error::fail(AppError::Encoding(fmt::format("Frame size {}x{} does not match encoder {}x{}", frame.width,
                                                          frame.height, width_, height_)));
    }
    // The previous picture stays in previous_i420_ to tell a still screen.
    std::swap(i420_, previous_i420_);
    i420_.resize(i420_size(width_, height_));
    auto converted = frame_to_i420(frame, i420_);
    if (!converted) {
        previous_i420_.clear();
        return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}", converted.error().detail())));
    }
    // The rate is followed only for pictures that converted.
    follow_frame_rate(frame.timestamp);
    // True when every byte of all three planes matches the previous picture.
    return i420_ == previous_i420_;
}

Result<EncodedFrame> OpenH264Encoder::encode(std::uint64_t timestamp, bool key, int qp) {
    auto coded = encode_i420(timestamp, key, qp);
    if (!coded) return error::fail(AppError::Encoding(coded.error()));
    return std::move(*coded);
}

Result<EncodedFrame> OpenH264Encoder::restart(std::uint64_t timestamp, const AppError& failure) {
    // If opening fails, the old codec stays in place; failure only feeds the message.
    auto fresh = open_codec(width_, height_, bitrate_, codec_rate_);
    if (!fresh) {
        return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}; re-creating the encoder failed: {}",
                                                          failure.detail(), fresh.error())));
    }
    codec_ = std::move(*fresh);
    // A key frame under rate control (qp 0), coded from the picture still in i420_.
    auto coded = encode_i420(timestamp, true, 0);
    if (!coded) return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}", coded.error())));
    return std::move(*coded);
}

// qp > 0 switches to RC_OFF_MODE and sets the layer's quantiser before setting the mode; qp 0 only
// sets RC_BITRATE_MODE again.
Result<void> OpenH264Encoder::fix_quantiser(int qp) {
    // With rate control off the codec codes at the layer's own quantiser,
    // which it takes without a restart; the rate control's state is kept
    // for the pictures after.
    int mode = qp > 0 ? RC_OFF_MODE : RC_BITRATE_MODE;
    if (qp > 0) {
        SEncParamExt params{};
        codec_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
        params.iRCMode = RC_OFF_MODE;
        params.sSpatialLayers[0].iDLayerQp = qp;
        const int set = codec_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
        if (set != cmResultSuccess) {
            return error::fail(AppError::Encoding(codec_text("SetOption(SVC_ENCODE_PARAM_EXT)", set)));
        }
    }
    const int set = codec_->SetOption(ENCODER_OPTION_RC_MODE, &mode);
    if (set != cmResultSuccess) return error::fail(AppError::Encoding(codec_text("SetOption(RC_MODE)", set)));
    return {};
}

std::expected<EncodedFrame, std::string> OpenH264Encoder::encode_i420(std::uint64_t timestamp, bool key, int qp) {
    // For 1920x1080, luma is 2,073,600 bytes: U starts there and V at 2,592,000, chroma stride
    // 960.
    const std::size_t luma = std::size_t{width_} * height_;
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width_);
    picture.iPicHeight = static_cast<int>(height_);
    picture.iStride[0] = static_cast<int>(width_);
    picture.iStride[1] = static_cast<int>(width_ / 2);
    picture.iStride[2] = static_cast<int>(width_ / 2);
    picture.pData[0] = i420_.data();
    picture.pData[1] = i420_.data() + luma;
    picture.pData[2] = i420_.data() + luma + luma / 4;
    picture.uiTimeStamp = static_cast<long long>(timestamp);

    if (key) {
        // The forced intra request's result is ignored.
        codec_->ForceIntraFrame(true);
    }
    if (qp > 0) {
        if (auto fixed = fix_quantiser(qp); !fixed) return std::unexpected(fixed.error().detail());
    }
    SFrameBSInfo info{};
    const int result = codec_->EncodeFrame(&picture, &info);
    // Rate control is restored even when EncodeFrame failed; a failed restore is reported instead
    // of EncodeFrame's result.
    if (qp > 0) {
        if (auto freed = fix_quantiser(0); !freed) return std::unexpected(freed.error().detail());
    }
    if (result != cmResultSuccess) {
        return std::unexpected(codec_text("EncodeFrame", result));
    }
    if (info.eFrameType == videoFrameTypeInvalid) {
        return std::unexpected("the codec reported an invalid picture");
    }

    EncodedFrame out;
    out.timestamp = timestamp;
    out.is_keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    // A skip picture gives empty data with is_keyframe false; skipped is never set here.
    if (info.eFrameType != videoFrameTypeSkip) {
        // A negative reported size reserves nothing.
        out.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            std::size_t length = 0;
            // A layer's NAL units lie back to back in pBsBuf, so their summed lengths copy the
            // layer in one insert.
            for (int n = 0; n < layer.iNalCount; ++n) {
                length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            }
            out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + length);
        }
    }
    return out;
}

Result<void> OpenH264Encoder::set_bitrate(std::uint32_t bitrate) {
    // Zero is refused before the codec sees it.
    if (bitrate == 0) {
        return error::fail(AppError::Encoding("Failed to set bitrate: 0 bit/s"));
    }
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_ALL;
    info.iBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
    const int set = codec_->SetOption(ENCODER_OPTION_BITRATE, &info);
    if (set != cmResultSuccess) {
        return error::fail(
            AppError::Encoding(fmt::format("Failed to set bitrate: {}", codec_text("SetOption(BITRATE)", set))));
    }
    // Stored only once the codec accepts, so restart reopens at the last rate accepted.
    bitrate_ = bitrate;
    return {};
}

}  // namespace remote_desktop_core::encode
