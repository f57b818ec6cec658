/*
 * Implements a session's sending side and its hooks for the capture pipeline. Each send copies the
 * shared data-channel handle, encodes one wire message, and turns a failed channel send into a
 * network error through sent. Video frames also go through the shared FrameFlow, which paces
 * sending and counts the bytes in flight that the backlog and bitrate questions read. Receiving is
 * handed to start_receiver with the same channel and flow.
 */
#include "network/webrtc_session.hpp"

#include "input/events.hpp"
#include "log/log.hpp"
#include "network/webrtc_log.hpp"
#include "network/wire_format.hpp"
#include "platform/wall_clock.hpp"
#include "runtime/task.hpp"
#include "stream/video_frame.hpp"
#include "text/wipe.hpp"

namespace remote_desktop_core::network {
namespace {

// Only a failed send becomes an error, whose text is the given prefix followed by the channel's
// own message.
Result<void> sent(std::expected<void, std::string> result, std::string_view failure) {
    if (!result) return error::fail(AppError::Network(std::string(failure) + result.error()));
    return {};
}

}  // namespace

runtime::Task<Result<void>> WebRtcSession::send_frame(stream::VideoFrame frame) const {
    // Copies of the shared handles, taken before the first suspension, keep the channel and the
    // flow alive for the coroutine even if the session value it was called on is gone.
    auto channel = data_channel;
    auto message = encode_video(frame);
    const std::size_t bytes = message.size();
    auto flow = this->flow;
    // A slow link slows the sender down instead of queuing without bound.
    co_await FrameFlow::wait_for_room(channel);
    // Counted before it goes: the viewer's report of it may be read before the send returns.
    flow->sent(bytes);
    auto result = sent(channel->send(std::move(message)), "Failed to send frame: ");
    // A failed send takes back the count made above.
    if (!result) flow->withdrawn();
    co_return result;
}

std::function<bool()> WebRtcSession::capture_backlogged() const {
    // The handles are captured by value, so the pipeline can call this without the session; each
    // call passes the channel's current buffered amount.
    return [flow = flow, channel = data_channel] { return flow->backlogged(channel->buffered_amount()); };
}

std::function<std::uint32_t()> WebRtcSession::link_bitrate() const {
    return [flow = flow] { return flow->link_bitrate(); };
}

runtime::Task<Result<void>> WebRtcSession::send_input(input::InputEvent event) const {
    auto channel = data_channel;
    // Stamped, so the host can tell input that waited in the link.
    co_return sent(channel->send(encode_input(event, platform::wall_clock_ms())), "Failed to send input: ");
}

runtime::Task<Result<void>> WebRtcSession::send_auth(std::string password) const {
    // The password is cleared however the coroutine ends; the encoded message is passed without a
    // move so that it can be wiped here after the send.
    const text::WipeOnExit wipe_password(password);
    auto channel = data_channel;
    auto message = encode_auth(password);
    auto result = sent(channel->send(message), "Не удалось отправить пароль: ");
    text::wipe(message);
    co_return result;
}

runtime::Task<Result<void>> WebRtcSession::set_remote_answer(std::string answer_sdp) const {
    auto connection = peer_connection;
    auto answer = SessionDescription::parse(SdpType::Answer, answer_sdp);
    if (!answer) co_return error::fail(AppError::Network("Invalid answer SDP: " + answer.error()));
    auto remote = co_await connection->set_remote_description(std::move(*answer));
    if (!remote) co_return error::fail(AppError::Network("Failed to set remote answer: " + remote.error()));
    kWebRtcLog.info("Remote answer установлен");
    co_return Result<void>{};
}

Result<Receiving> WebRtcSession::start_receiving(std::unique_ptr<input::InputInjector> injector,
                                                 std::shared_ptr<AuthGate> gate) const {
    return start_receiver(data_channel, flow, std::move(injector), std::move(gate));
}

}  // namespace remote_desktop_core::network
