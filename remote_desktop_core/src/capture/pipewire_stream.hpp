#pragma once

#include "capture/latest_picture.hpp"
#include "capture/pipewire_channels.hpp"
#include "platform/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace remote_desktop_core::capture {

// Plays the portal's node on a PipeWire main loop until a stop message
// arrives. Reports Ready with the (even) size of the first raw video format
// and stores every usable buffer's picture in `shared`. Fails with a text
// only before the loop runs; the descriptor is given to PipeWire.
std::expected<void, std::string> run_pipewire(platform::UniqueFd fd, std::uint32_t node_id, const InitSender& init_tx,
                                              std::shared_ptr<LatestPicture> shared, const StopChannel& stop);

}  // namespace remote_desktop_core::capture
