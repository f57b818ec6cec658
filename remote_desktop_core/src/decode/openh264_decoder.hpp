#pragma once

#include "decode/decoder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace remote_desktop_core::decode {

// H.264 decoder on OpenH264; a message that does not decode gives no picture
// and a WARN line, and the next message goes to the same codec instance.
class OpenH264Decoder final : public VideoDecoder {
public:
    static Result<OpenH264Decoder> create();

    OpenH264Decoder(OpenH264Decoder&&) noexcept;
    OpenH264Decoder& operator=(OpenH264Decoder&&) noexcept;
    ~OpenH264Decoder() override;

    Result<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> data, std::uint64_t timestamp) override;
    void reuse(std::vector<std::uint8_t> pixels) override;

private:
    struct Release {
        void operator()(ISVCDecoder* decoder) const;
    };

    explicit OpenH264Decoder(std::unique_ptr<ISVCDecoder, Release> codec);

    std::unique_ptr<ISVCDecoder, Release> codec_;
    // Taken by the next picture, whatever its size.
    std::vector<std::uint8_t> spare_;
};

}  // namespace remote_desktop_core::decode
