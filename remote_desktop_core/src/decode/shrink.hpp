#pragma once

#include "decode/decoder.hpp"

#include <cstdint>
#include <optional>

namespace remote_desktop_core::decode {

// The picture scaled down to fit within `max_width` x `max_height` with its
// aspect ratio kept (each side at least 1), each pixel the mean of the
// pixels it covers; nothing when it fits already (never scaled up).
std::optional<DecodedFrame> shrink_to_fit(const DecodedFrame& picture, std::uint32_t max_width,
                                          std::uint32_t max_height);

}  // namespace remote_desktop_core::decode
