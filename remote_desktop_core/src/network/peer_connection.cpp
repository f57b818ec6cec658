#include "network/peer_connection.hpp"

#include "log/log.hpp"
#include "network/data_channel_gst.hpp"
#include "network/gst_handles.hpp"
#include "network/link_watch.hpp"
#include "network/sdp_check.hpp"
#include "network/webrtc_log.hpp"
#include "network/webrtc_stack.hpp"
#include "network/webrtcbin_ice.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <mutex>
#include <string_view>

namespace remote_desktop_core::network {
namespace {

// A safety net: with every element present, webrtcbin answers in milliseconds.
constexpr auto kPromiseLimit = std::chrono::seconds(10);
// How long a close waits for the partner to confirm the channel's closing.
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(500);
// How long a close waits for the pipeline to stop; a stop that takes longer
// goes on by itself on its own thread.
constexpr auto kTeardownLimit = std::chrono::milliseconds(1500);

void flush_pad(const GValue* item, gpointer) {
    gst_pad_send_event(GST_PAD(g_value_get_object(item)), gst_event_new_flush_start());
}

GstPadProbeReturn drop_buffers(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

void drop_incoming(const GValue* item, gpointer) {
    gst_pad_add_probe(GST_PAD(g_value_get_object(item)),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      drop_buffers, nullptr, nullptr);
}

// Before the pipeline stops: a channel's sending thread that meets a full
// SCTP buffer on a dead association waits inside sctpenc until its pad
// flushes, holding the stream lock that stopping the pipeline needs, so those
// pads are flushed. And what the partner still sends is dropped before
// sctpdec: a message that arrives while it stops makes it open a pad for the
// message's stream, which fails then, and it aborts the process on that.
void quiesce_sctp(GstElement* pipeline) {
    const gst::IteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
        switch (gst_iterator_next(elements.get(), &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                const std::string_view kind = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
                if (kind == "sctpenc" || kind == "sctpdec") {
                    const GstIteratorForeachFunction each = kind == "sctpenc" ? flush_pad : drop_incoming;
                    const gst::IteratorPtr pads(gst_element_iterate_sink_pads(element));
                    while (gst_iterator_foreach(pads.get(), each, nullptr) == GST_ITERATOR_RESYNC) {
                        gst_iterator_resync(pads.get());
                    }
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(elements.get());
                break;
            default:
                more = false;
        }
    }
    g_value_unset(&item);
}

}  // namespace

struct PeerConnection::Core final : LinkWatch {
    gst::ElementPtr pipeline;
    gst::ElementPtr webrtc;
    runtime::Notifier gathering_done;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::optional<runtime::Sender<std::shared_ptr<DataChannel>>> announced_tx;
    std::optional<runtime::Receiver<std::shared_ptr<DataChannel>>> announced_rx;
    std::vector<gulong> handlers;
    std::atomic<bool> torn_down{false};
    // A connection uses one channel: its own or the first the other side announces.
    bool has_channel = false;
    log::WarnSummary warnings{kWebRtcLog};

    std::atomic<bool> lost{false};

    ~Core() { teardown(); }

    // The partner is gone (the link failed, or the SCTP association broke):
    // the channels close, so whoever streams or receives on them stops. The
    // connection itself stays until it is closed.
    void lose_link(const std::string& reason) override {
        if (torn_down) return;
        std::vector<std::shared_ptr<DataChannel>> open;
        {
            std::lock_guard lock(mutex);
            for (const auto& channel : channels) {
                if (!channel->is_closed()) open.push_back(channel);
            }
        }
        // A partner that closed properly has closed the channels already.
        if (open.empty() || lost.exchange(true)) return;
        kWebRtcLog.warn("WebRTC link lost: {}", reason);
        for (const auto& channel : open) channel->mark_lost();
        // The partner's side of the link may work again (a stall that ended
        // for it first): the close tells it that this session is over.
        boost::asio::post(runtime::waiting_executor(), [open = std::move(open)] {
            for (const auto& channel : open) channel->close_blocking(kChannelCloseLimit);
        });
    }

    void add_channel(const std::shared_ptr<DataChannel>& channel, bool announced) {
        std::lock_guard lock(mutex);
        has_channel = true;
        channels.push_back(channel);
        if (announced && announced_tx) announced_tx->try_send(channel);
    }

    // Takes the first announced channel; false for any further one.
    bool take_announced() {
        std::lock_guard lock(mutex);
        return !std::exchange(has_channel, true);
    }

    // Blocking; never on a GStreamer streaming thread.
    void teardown() {
        if (torn_down.exchange(true)) return;
        std::vector<std::shared_ptr<DataChannel>> open;
        std::vector<gulong> ids;
        {
            std::lock_guard lock(mutex);
            open.swap(channels);
            ids.swap(handlers);
        }
        // The channels first: without their close the partner never notices.
        for (const auto& channel : open) channel->close_blocking(kChannelCloseLimit);
        for (const gulong id : ids) g_signal_handler_disconnect(webrtc.get(), id);
        if (pipeline) {
            quiesce_sctp(pipeline.get());
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        }
        std::lock_guard lock(mutex);
        announced_tx.reset();
    }
};

namespace {

using WeakCore = std::weak_ptr<PeerConnection::Core>;

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto core = static_cast<WeakCore*>(data)->lock();
    if (!core) return;
    if (!core->take_announced()) {
        // Nobody would read it, yet it would keep what arrives on it: close it
        // unread, off this thread (a close waits on it).
        gchar* label = nullptr;
        g_object_get(channel, "label", &label, nullptr);
        core->warnings.warn("Лишний канал данных от собеседника закрыт: {}", log::quote(label != nullptr ? label : ""));
        g_free(label);
        gst::ChannelPtr extra(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
        boost::asio::post(runtime::waiting_executor(), [extra = std::move(extra)] {
            GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
            g_object_get(extra.get(), "ready-state", &state, nullptr);
            if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(extra.get());
        });
        return;
    }
    // Connected here, on the announcing thread, so no early message is lost.
    core->add_channel(wrap_data_channel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), true);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto core = static_cast<WeakCore*>(data)->lock();
    if (!core) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) core->gathering_done.notify_waiters();
}

std::expected<void, std::string> configure_ice(GstElement* webrtc, const std::vector<WebRtcIceServer>& servers) {
    auto urls = to_webrtcbin(servers);
    if (!urls) return std::unexpected(urls.error());
    if (urls->stun_server) {
        g_object_set(webrtc, "stun-server", urls->stun_server->c_str(), nullptr);
        gchar* stored = nullptr;
        g_object_get(webrtc, "stun-server", &stored, nullptr);
        const bool taken = stored != nullptr;
        g_free(stored);
        if (!taken) return std::unexpected("invalid STUN server URL \"" + *urls->stun_server + "\"");
    }
    for (const auto& turn : urls->turn_servers) {
        gboolean taken = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &taken);
        // The URL carries the credentials: it stays out of the text.
        if (!taken) return std::unexpected("invalid TURN server URL");
    }

    GstObject* found = nullptr;
    g_object_get(webrtc, "ice-agent", &found, nullptr);
    const gst::ObjectPtr ice(found);
    if (!ice) return {};
    if (gst::has_property(ice.get(), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice.get(), "agent", &agent, nullptr);
        const platform::glib::Object<GObject> owned(agent);
        // The UPnP probe costs ~200 ms per gathering and multicasts on the LAN.
        if (owned && gst::has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        if (owned) watch_consent(agent);
    }
    if (const auto address = testing::local_address()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice.get(), "add-local-ip-address", address->c_str(), &added);
    }
    return {};
}

runtime::Task<std::expected<SessionDescription, std::string>> make_description(GstElement* webrtc, const char* signal,
                                                                               const char* field) {
    auto reply = co_await gst::await_promise(webrtc, signal, nullptr, kPromiseLimit);
    if (!reply) co_return std::unexpected(reply.error());
    GstWebRTCSessionDescription* description = nullptr;
    if (*reply) {
        gst_structure_get(reply->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    if (description == nullptr) co_return std::unexpected(std::string("no ") + field + " in the reply");
    co_return SessionDescription(
        std::shared_ptr<GstWebRTCSessionDescription>(description, gst_webrtc_session_description_free));
}

runtime::Task<std::expected<void, std::string>> apply_description(GstElement* webrtc, const char* signal,
                                                                   SessionDescription description) {
    auto reply = co_await gst::await_promise(webrtc, signal, description.get(), kPromiseLimit);
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<SessionDescription, std::string> SessionDescription::parse(SdpType type, std::string_view text) {
    if (auto checked = check_sdp(text); !checked) return std::unexpected(checked.error());
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        return std::unexpected("the SDP text could not be parsed");
    }
    auto* description = gst_webrtc_session_description_new(
        type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    return SessionDescription(
        std::shared_ptr<GstWebRTCSessionDescription>(description, gst_webrtc_session_description_free));
}

std::string SessionDescription::text() const {
    gchar* text = gst_sdp_message_as_text(description_->sdp);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::create(
    const std::vector<WebRtcIceServer>& servers) {
    if (auto stack = ensure_webrtc_stack(); !stack) return std::unexpected(stack.error());

    auto core = std::make_shared<Core>();
    core->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc == nullptr) return std::unexpected("webrtcbin could not be made");
    core->webrtc.reset(GST_ELEMENT(gst_object_ref_sink(webrtc)));
    gst_bin_add(GST_BIN(core->pipeline.get()), webrtc);
    const gulong link_handler = watch_link(core->pipeline.get(), webrtc, std::weak_ptr<LinkWatch>(core));

    if (auto ice = configure_ice(webrtc, servers); !ice) {
        core->torn_down = true;
        return std::unexpected(ice.error());
    }

    auto [tx, rx] = runtime::unbounded<std::shared_ptr<DataChannel>>();
    core->announced_tx.emplace(std::move(tx));
    core->announced_rx.emplace(std::move(rx));
    const WeakCore weak = core;
    core->handlers = {
        gst::connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), weak),
        gst::connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), weak),
        link_handler,
    };

    if (gst_element_set_state(core->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        core->teardown();
        return std::unexpected("the webrtcbin pipeline did not start");
    }
    return std::make_shared<PeerConnection>(std::move(core));
}

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

namespace {

// On a thread of its own: a stop stuck in GStreamer holds that thread only,
// never the pool. `done` hears when the stop has finished.
void start_teardown(std::shared_ptr<PeerConnection::Core> core, std::function<void()> done = {}) {
    std::thread([core = std::move(core), done = std::move(done)]() mutable {
        core->teardown();
        core.reset();
        if (done) done();
    }).detach();
}

}  // namespace

PeerConnection::~PeerConnection() {
    if (core_->torn_down) return;
    // The pipeline may not be stopped on the releasing thread (it can be one of
    // GStreamer's), and a close waits.
    start_teardown(std::move(core_));
}

std::expected<std::shared_ptr<DataChannel>, std::string> PeerConnection::create_data_channel(
    const std::string& label) {
    if (core_->torn_down) return std::unexpected("the peer connection is closed");
    gst::StructurePtr options(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core_->webrtc.get(), "create-data-channel", label.c_str(), options.get(), &channel);
    if (channel == nullptr) return std::unexpected("webrtcbin refused to create the channel");
    auto wrapped = wrap_data_channel(channel);
    core_->add_channel(wrapped, false);
    return wrapped;
}

runtime::Task<std::expected<SessionDescription, std::string>> PeerConnection::create_offer() {
    auto core = core_;
    co_return co_await make_description(core->webrtc.get(), "create-offer", "offer");
}

runtime::Task<std::expected<SessionDescription, std::string>> PeerConnection::create_answer() {
    auto core = core_;
    co_return co_await make_description(core->webrtc.get(), "create-answer", "answer");
}

runtime::Task<std::expected<void, std::string>> PeerConnection::set_local_description(
    SessionDescription description) {
    auto core = core_;
    co_return co_await apply_description(core->webrtc.get(), "set-local-description", std::move(description));
}

runtime::Task<std::expected<void, std::string>> PeerConnection::set_remote_description(
    SessionDescription description) {
    auto core = core_;
    co_return co_await apply_description(core->webrtc.get(), "set-remote-description", std::move(description));
}

std::optional<std::string> PeerConnection::local_description() const {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(core_->webrtc.get(), "local-description", &description, nullptr);
    if (description == nullptr) return std::nullopt;
    SessionDescription owned(
        std::shared_ptr<GstWebRTCSessionDescription>(description, gst_webrtc_session_description_free));
    return owned.text();
}

bool PeerConnection::ice_gathering_complete() const {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(core_->webrtc.get(), "ice-gathering-state", &state, nullptr);
    return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
}

runtime::Notifier& PeerConnection::ice_gathering_done() { return core_->gathering_done; }

std::optional<runtime::Receiver<std::shared_ptr<DataChannel>>> PeerConnection::take_announced_channels() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->announced_rx, std::nullopt);
}

std::string PeerConnection::connection_state() const {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(core_->webrtc.get(), "connection-state", &state, nullptr);
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return "closed";
    }
    return "unknown";
}

runtime::Task<void> PeerConnection::close() {
    auto [done, finished] = runtime::oneshot<bool>();
    auto shared_done = std::make_shared<runtime::OneshotSender<bool>>(std::move(done));
    start_teardown(core_, [shared_done] { shared_done->send(true); });
    auto stopped = co_await runtime::with_timeout(kTeardownLimit, finished.wait());
    if (!stopped) kWebRtcLog.warn("WebRTC pipeline did not stop within {} ms, left to stop by itself", kTeardownLimit.count());
}

bool PeerConnection::is_closed() const { return core_->torn_down; }

}  // namespace remote_desktop_core::network
