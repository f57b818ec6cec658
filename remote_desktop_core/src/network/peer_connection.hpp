#pragma once

#include "network/data_channel.hpp"
#include "network/ice_server.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GstWebRTCSessionDescription;

namespace remote_desktop_core::network {

enum class SdpType { Offer, Answer };

// A parsed offer or answer.
class SessionDescription {
public:
    // Checks the text first (GStreamer's parser refuses almost nothing).
    static std::expected<SessionDescription, std::string> parse(SdpType type, std::string_view text);

    std::string text() const;
    _GstWebRTCSessionDescription* get() const { return description_.get(); }

    explicit SessionDescription(std::shared_ptr<_GstWebRTCSessionDescription> description)
        : description_(std::move(description)) {}

private:
    std::shared_ptr<_GstWebRTCSessionDescription> description_;
};

// A shared handle of one webrtcbin peer connection (its own pipeline, no media).
// Closing closes its data channels first, so the partner notices, and then
// stops the pipeline, off GStreamer's threads. Releasing the last handle of a
// connection that was not closed closes it in the background.
class PeerConnection {
public:
    struct Core;

    // Every failure text comes from the stack or names the refused setting.
    static std::expected<std::shared_ptr<PeerConnection>, std::string> create(
        const std::vector<WebRtcIceServer>& servers);

    explicit PeerConnection(std::shared_ptr<Core> core);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Ordered and fully reliable, announced in band.
    std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label);

    runtime::Task<std::expected<SessionDescription, std::string>> create_offer();
    runtime::Task<std::expected<SessionDescription, std::string>> create_answer();
    runtime::Task<std::expected<void, std::string>> set_local_description(SessionDescription description);
    runtime::Task<std::expected<void, std::string>> set_remote_description(SessionDescription description);
    // With every candidate gathered so far.
    std::optional<std::string> local_description() const;

    bool ice_gathering_complete() const;
    // Woken when ICE gathering completes.
    runtime::Notifier& ice_gathering_done();

    // The channel the other side announces, from creation on; the first call
    // takes the queue. A connection keeps one channel: on a connection that
    // made its own, or after the first announced one, every announced channel
    // is closed unread. The queue ends when the connection closes.
    std::optional<runtime::Receiver<std::shared_ptr<DataChannel>>> take_announced_channels();

    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::string connection_state() const;

    runtime::Task<void> close();
    bool is_closed() const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace remote_desktop_core::network
