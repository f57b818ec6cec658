/*
 * Wraps the OpenH264 decoder so each incoming message yields at most one RGBA picture. create
 * builds a codec with quiet tracing and all-default parameters, owned through a unique_ptr whose
 * Release deleter uninitialises and destroys it. decode feeds one message, then takes the picture
 * either straight from the call or by flushing one the codec still holds, and converts it from
 * I420 into a buffer recycled through reuse and spare_. Every decode failure in the shown paths is
 * logged as a warning and returns success with no picture, so the same codec instance keeps going.
 */
#include "decode/openh264_decoder.hpp"

#include "decode/i420_to_rgba.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <climits>
#include <string>
#include <utility>

namespace remote_desktop_core::decode {
namespace {

constexpr log::Module kLog{"remote_desktop_core::decode::openh264_decoder"};

// The codec reports a bit set; name every flag in it.
std::string state_text(long state) {
    // Table order sets the order of names in the text: with dsRefLost and dsBitstreamError both
    // set the result reads "dsRefLost | dsBitstreamError (0x…)".
    static constexpr struct {
        long bit;
        const char* name;
    } kFlags[] = {
        {dsFramePending, "dsFramePending"},     {dsRefLost, "dsRefLost"},
        {dsBitstreamError, "dsBitstreamError"}, {dsDepLayerLost, "dsDepLayerLost"},
        {dsNoParamSets, "dsNoParamSets"},       {dsDataErrorConcealed, "dsDataErrorConcealed"},
        {dsRefListNullPtrs, "dsRefListNullPtrs"}, {dsInvalidArgument, "dsInvalidArgument"},
        {dsInitialOptExpected, "dsInitialOptExpected"}, {dsOutOfMemory, "dsOutOfMemory"},
        {dsDstBufNeedExpan, "dsDstBufNeedExpan"},
    };
    std::string names;
    for (const auto& flag : kFlags) {
        if ((state & flag.bit) != 0) {
            // The separator goes in only before the second and later names.
            names += names.empty() ? "" : " | ";
            names += flag.name;
        }
    }
    // A state whose bits are all outside the table still carries its hex value after this text.
    if (names.empty()) {
        names = "unknown decoding state";
    }
    return fmt::format("{} (0x{:x})", names, state);
}

AppError creation_error(const std::string& why) {
    return AppError::Decoding(fmt::format("Не удалось создать декодер: {}", why));
}

// Logs, then returns an empty optional that decode passes on as success, so the caller sees the
// same result as "no picture yet".
std::optional<DecodedFrame> rejected(std::size_t bytes, const std::string& why) {
    kLog.warn("Пакет не декодировался ({} байт): {}", bytes, why);
    return std::nullopt;
}

}  // namespace

// Uninitialize must come before destruction. unique_ptr never calls this on null, so a moved-from
// decoder frees nothing.
void OpenH264Decoder::Release::operator()(ISVCDecoder* decoder) const {
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
}

OpenH264Decoder::OpenH264Decoder(std::unique_ptr<ISVCDecoder, Release> codec) : codec_(std::move(codec)) {}
OpenH264Decoder::OpenH264Decoder(OpenH264Decoder&&) noexcept = default;
OpenH264Decoder& OpenH264Decoder::operator=(OpenH264Decoder&&) noexcept = default;
OpenH264Decoder::~OpenH264Decoder() = default;

Result<OpenH264Decoder> OpenH264Decoder::create() {
    ISVCDecoder* raw = nullptr;
    // A nonzero code and a null pointer are both failures; either way nothing was created to free.
    const long created = WelsCreateDecoder(&raw);
    if (created != 0 || raw == nullptr) {
        return error::fail(creation_error(fmt::format("WelsCreateDecoder returned {}", created)));
    }
    // Ownership is taken at once, so every early return below releases the codec.
    std::unique_ptr<ISVCDecoder, Release> codec(raw);
    int trace = WELS_LOG_QUIET;
    // The result is ignored; quiet tracing is best effort and does not stop creation.
    codec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    // All zero: AVC bitstream, no error concealment, decoding on the calling thread.
    SDecodingParam params{};
    const long initialised = codec->Initialize(&params);
    if (initialised != 0) {
        return error::fail(creation_error(fmt::format("Initialize returned {}", initialised)));
    }
    return OpenH264Decoder(std::move(codec));
}

Result<std::optional<DecodedFrame>> OpenH264Decoder::decode(std::span<const std::uint8_t> data,
                                                            std::uint64_t timestamp) {
    // The codec takes the length as int; anything above INT_MAX would wrap in the cast below.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        return rejected(data.size(), "message too large for the codec");
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state =
        codec_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
    // Any flag at all, including dsFramePending, rejects the message.
    if (state != dsErrorFree) {
        return rejected(data.size(), state_text(state));
    }
    // Status 1 means planes and info hold a finished picture; otherwise the codec may still have
    // one buffered.
    if (info.iBufferStatus != 1) {
        int waiting = 0;
        const long queried = codec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &waiting);
        if (queried != 0) {
            return rejected(data.size(),
                            fmt::format("GetOption(NUM_OF_FRAMES_REMAINING_IN_BUFFER) returned {}", queried));
        }
        // Nothing buffered: success with no picture and no warning.
        if (waiting <= 0) {
            return std::optional<DecodedFrame>{};
        }
        const DECODING_STATE flushed = codec_->FlushFrame(planes, &info);
        if (flushed != dsErrorFree || info.iBufferStatus != 1) {
            return rejected(data.size(), "Buffer status invalid, we have outstanding frames but failed to flush them.");
        }
    }

    // U and V share iStride[1]; the sizes come from the codec, not from the message.
    const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
    I420Planes in;
    in.y = planes[0];
    in.u = planes[1];
    in.v = planes[2];
    in.y_stride = static_cast<std::size_t>(picture.iStride[0]);
    in.uv_stride = static_cast<std::size_t>(picture.iStride[1]);
    in.width = static_cast<std::uint32_t>(picture.iWidth);
    in.height = static_cast<std::uint32_t>(picture.iHeight);
    // Converted straight into the picture handed out: no scratch copy. Every
    // byte is written, so a reused buffer needs no clearing.
    DecodedFrame out{std::exchange(spare_, {}), timestamp, in.width, in.height};
    out.rgba.resize(std::size_t{in.width} * in.height * 4);
    auto converted = i420_to_rgba(in, out.rgba);
    // On failure the buffer taken from spare_ goes away with out.
    if (!converted) {
        return rejected(data.size(), converted.error().detail());
    }
    return out;
}

// Only one spare is kept; a second call before the next picture replaces the first.
void OpenH264Decoder::reuse(std::vector<std::uint8_t> pixels) { spare_ = std::move(pixels); }

}  // namespace remote_desktop_core::decode
