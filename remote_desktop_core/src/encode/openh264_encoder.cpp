#include "encode/openh264_encoder.hpp"

#include "encode/rgb_to_i420.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace remote_desktop_core::encode {
namespace {

// The largest frame rate the program runs at; also the codec's starting rate.
constexpr float kMaxFrameRate = 60.0F;
constexpr unsigned kIntraPeriod = 60;
constexpr unsigned kMinSide = 16;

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

void OpenH264Encoder::Release::operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<ISVCEncoder, Release> codec, std::uint32_t width,
                                 std::uint32_t height)
    : codec_(std::move(codec)), width_(width), height_(height), codec_rate_(kMaxFrameRate) {}

OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder::~OpenH264Encoder() = default;

Result<OpenH264Encoder> OpenH264Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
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

    ISVCEncoder* raw = nullptr;
    const int created = WelsCreateSVCEncoder(&raw);
    if (created != 0 || raw == nullptr) {
        return error::fail(creation_error(codec_text("WelsCreateSVCEncoder", created)));
    }
    std::unique_ptr<ISVCEncoder, Release> codec(raw);

    int trace = WELS_LOG_QUIET;
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

    SEncParamExt params{};
    codec->GetDefaultParams(&params);
    params.iPicWidth = static_cast<int>(width);
    params.iPicHeight = static_cast<int>(height);
    params.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
    params.iRCMode = RC_QUALITY_MODE;
    params.bEnableFrameSkip = true;
    params.bEnableDenoise = false;
    params.fMaxFrameRate = kMaxFrameRate;
    params.uiIntraPeriod = kIntraPeriod;
    const int initialised = codec->InitializeExt(&params);
    if (initialised != cmResultSuccess) {
        return error::fail(creation_error(codec_text("InitializeExt", initialised)));
    }
    int format = videoFormatI420;
    const int formatted = codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (formatted != cmResultSuccess) {
        return error::fail(creation_error(codec_text("SetOption(DATAFORMAT)", formatted)));
    }
    return OpenH264Encoder(std::move(codec), width, height);
}

void OpenH264Encoder::follow_frame_rate(std::uint64_t timestamp) {
    const std::uint64_t last = last_timestamp_;
    last_timestamp_ = timestamp;
    if (last == 0 || timestamp <= last) {
        return;
    }
    // Between the fastest rate and one picture a second, averaged over about
    // eight pictures so the pacing's 33/34 ms alternation settles.
    const double interval = std::clamp(static_cast<double>(timestamp - last), 1000.0 / kMaxFrameRate, 1000.0);
    mean_interval_ms_ = mean_interval_ms_ == 0.0 ? interval : mean_interval_ms_ + (interval - mean_interval_ms_) / 8.0;
    const float rate = static_cast<float>(1000.0 / mean_interval_ms_);
    if (std::fabs(rate - codec_rate_) > 0.1F * codec_rate_) {
        float value = rate;
        if (codec_->SetOption(ENCODER_OPTION_FRAME_RATE, &value) == cmResultSuccess) {
            codec_rate_ = rate;
        }
    }
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::encode(const capture::CaptureFrame& frame) {
    if (frame.width != width_ || frame.height != height_) {
        return error::fail(AppError::Encoding(fmt::format("Frame size {}x{} does not match encoder {}x{}", frame.width,
                                                          frame.height, width_, height_)));
    }
    i420_.resize(i420_size(width_, height_));
    auto converted = frame_to_i420(frame, i420_);
    if (!converted) {
        return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}", converted.error().detail())));
    }
    follow_frame_rate(frame.timestamp);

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
    picture.uiTimeStamp = static_cast<long long>(frame.timestamp);

    if (keyframe_requested_) {
        codec_->ForceIntraFrame(true);
        keyframe_requested_ = false;
    }
    SFrameBSInfo info{};
    const int result = codec_->EncodeFrame(&picture, &info);
    if (result != cmResultSuccess) {
        return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}", codec_text("EncodeFrame", result))));
    }
    if (info.eFrameType == videoFrameTypeInvalid) {
        return error::fail(AppError::Encoding("Encoding failed: the codec reported an invalid picture"));
    }

    EncodedFrame out;
    out.timestamp = frame.timestamp;
    out.is_keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    if (info.eFrameType != videoFrameTypeSkip) {
        out.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            std::size_t length = 0;
            for (int n = 0; n < layer.iNalCount; ++n) {
                length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            }
            out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + length);
        }
    }
    std::vector<EncodedFrame> list;
    list.push_back(std::move(out));
    return list;
}

Result<void> OpenH264Encoder::set_bitrate(std::uint32_t bitrate) {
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
    return {};
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::flush() {
    return std::vector<EncodedFrame>{};
}

}  // namespace remote_desktop_core::encode
