#include "network/link_watch.hpp"

#include "log/log.hpp"
#include "network/webrtc_log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <boost/asio/post.hpp>
#include <nice/agent.h>

#include <string_view>
#include <utility>

namespace remote_desktop_core::network {
namespace {

using WeakWatch = std::weak_ptr<LinkWatch>;
using AgentRef = platform::glib::Object<NiceAgent>;

// GStreamer's threads only hand the loss over to the run time.
void post_link_lost(const WeakWatch& weak, std::string reason) {
    boost::asio::post(runtime::executor(), [weak, reason = std::move(reason)] {
        if (auto watch = weak.lock()) watch->lose_link(reason);
    });
}

// A failed ICE link can come back when the partner answers again (a stalled
// network); only one that is not back within the grace period is lost (see
// follow_connection_state). Any other state on the way (checking again,
// disconnected) is no sign of the partner and does not stop the count.
runtime::Task<void> confirm_failure(WeakWatch weak, std::uint64_t recoveries) {
    co_await runtime::sleep_for(runtime::timeouts().link_loss_grace);
    auto watch = weak.lock();
    if (!watch || watch->recoveries.load() != recoveries) co_return;
    watch->lose_link("no answer from the partner");
}

// libnice's consent checks go out one at a time, every 4-6 s, with no repeat,
// and a pair whose last answer is 10 s old fails: a stall (or two lost
// packets) can fail it while the partner is still there. The answering side
// comes back with the offerer's next check, which nominates the pair again;
// the offering side never does by itself. Data from the partner on the failed
// pair shows the path works again: that pair is selected once more, which
// restarts its consent checks, so a partner that stays silent still fails it.
// Where both sides failed, the one that comes back speaks up first (see
// speak_up), since its partner may have nothing to send.
struct IcePair {
    AgentRef agent;
    guint stream = 0;
    guint component = 0;

    // The same pair with a reference of its own to the agent.
    IcePair share() const {
        return IcePair{AgentRef(NICE_AGENT(g_object_ref(agent.get()))), stream, component};
    }
};

// Selecting the pair it has again gives this side back its consent to send
// and restarts its checks.
void select_again(const IcePair& pair) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(pair.agent.get(), pair.stream, pair.component, &local, &remote)) return;
    const std::string local_foundation = local->foundation, remote_foundation = remote->foundation;
    nice_agent_set_selected_pair(pair.agent.get(), pair.stream, pair.component, local_foundation.c_str(),
                                 remote_foundation.c_str());
}

void reselect(const IcePair& pair) {
    if (nice_agent_get_component_state(pair.agent.get(), pair.stream, pair.component) != NICE_COMPONENT_STATE_FAILED) {
        return;
    }
    kWebRtcLog.debug("WebRTC partner heard again on a failed pair, selecting it again");
    select_again(pair);
}

// What the probe on a failed link's data holds.
struct FailedPair {
    IcePair pair;
    WeakWatch watch;
};

void forget_failed_pair(gpointer data) { delete static_cast<FailedPair*>(data); }

GstPadProbeReturn on_data_after_failure(GstPad*, GstPadProbeInfo*, gpointer data) {
    const auto& failed = *static_cast<FailedPair*>(data);
    partner_heard(failed.watch);
    boost::asio::post(runtime::waiting_executor(), [pair = failed.pair.share()] { reselect(pair); });
    return GST_PAD_PROBE_REMOVE;
}

// Calls `f` with each of webrtcbin's `factory` elements (nicesrc or nicesink)
// and its agent, stream and component.
template <typename F>
void for_each_ice_element(GstElement* webrtc, std::string_view factory_name, F f) {
    const gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(webrtc)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == factory_name) {
            NiceAgent* agent = nullptr;
            IcePair pair;
            g_object_get(element, "agent", &agent, "stream", &pair.stream, "component", &pair.component, nullptr);
            pair.agent.reset(agent);
            if (pair.agent) f(element, std::move(pair));
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
}

void watch_for_partner(GstElement* webrtc, const WeakWatch& watch) {
    for_each_ice_element(webrtc, "nicesrc", [&watch](GstElement* element, IcePair found) {
        const gst::PadPtr pad(gst_element_get_static_pad(element, "src"));
        if (!pad) return;
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_data_after_failure,
                          new FailedPair{std::move(found), watch}, forget_failed_pair);
    });
}

// This side's link is back after it failed; the partner's may still be
// failed and waiting for data from here (see reselect). The nomination gave
// the pair back but not this side's consent to send, which selecting it again
// does; then one byte straight on the pair, which no queue above ICE holds up
// (SCTP may still be backing off) and the partner's DTLS/SRTP demultiplexer
// drops, as it is neither.
constexpr std::uint8_t kHello = 0xff;

void speak_up(GstElement* webrtc) {
    for_each_ice_element(webrtc, "nicesink", [](GstElement*, IcePair pair) {
        boost::asio::post(runtime::waiting_executor(), [pair = std::move(pair)] {
            select_again(pair);
            const gchar hello = static_cast<gchar>(kHello);
            if (nice_agent_send(pair.agent.get(), pair.stream, pair.component, 1, &hello) != 1) {
                kWebRtcLog.debug("WebRTC link back, but the partner could not be told");
            }
        });
    });
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    kWebRtcLog.debug("WebRTC connection state {}", static_cast<int>(state));
    const auto& watch = *static_cast<WeakWatch*>(data);
    const auto turn = follow_connection_state(watch, state);
    if (turn == LinkTurn::Failed) watch_for_partner(webrtc, watch);
    if (turn == LinkTurn::Back) speak_up(webrtc);
}

// Nobody else reads the bus; a dropped message must be unreffed or it keeps
// its source (and with it the whole pipeline) alive. The SCTP elements report
// a broken association (the partner aborted it, or it gave up retransmitting)
// only here, while webrtcbin's state stays "connected".
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const std::string_view text = error != nullptr && error->message != nullptr ? error->message : "";
        const gchar* source = GST_MESSAGE_SRC(message) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
        const bool sctp = text.find("SCTP") != std::string_view::npos ||
                          (source != nullptr && std::string_view(source).starts_with("sctp"));
        if (sctp) post_link_lost(*static_cast<WeakWatch*>(data), std::string(text));
        if (error != nullptr) g_error_free(error);
        g_free(debug);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Under the watch's failure mutex: the failure ends once both signs came.
void end_failure_if_back(LinkWatch& watch) {
    auto& f = watch.failure;
    if (!f.failed || !f.connected || !f.heard) return;
    // Counted before the flag drops, so a grace that ends meanwhile sees it.
    watch.recoveries.fetch_add(1);
    f = LinkWatch::Failure{};
}

}  // namespace

LinkTurn follow_connection_state(const std::weak_ptr<LinkWatch>& weak, GstWebRTCPeerConnectionState state) {
    auto watch = weak.lock();
    if (!watch) return LinkTurn::Other;
    const std::lock_guard lock(watch->failure_mutex);
    auto& f = watch->failure;
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
        // Failed again before it was back: the grace already runs.
        if (!f.failed) runtime::TaskHandle::spawn(confirm_failure(weak, watch->recoveries.load()));
        // What was heard before this failure is no sign of the partner after it.
        f = LinkWatch::Failure{.failed = true};
        return LinkTurn::Failed;
    }
    if (!f.failed) return LinkTurn::Other;
    const bool back = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !f.connected;
    f.connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    end_failure_if_back(*watch);
    return back ? LinkTurn::Back : LinkTurn::Other;
}

void partner_heard(const std::weak_ptr<LinkWatch>& weak) {
    auto watch = weak.lock();
    if (!watch) return;
    const std::lock_guard lock(watch->failure_mutex);
    if (!watch->failure.failed) return;
    watch->failure.heard = true;
    end_failure_if_back(*watch);
}

// Without a check of its own, libnice never notices a partner that went
// silent (webrtcbin still says "connected" minutes later). Consent freshness
// checks the link every 4-6 s and reports "failed" when the partner has not
// answered for 10 s (on the answering side "connected" again once it
// answers; the offering side comes back only through watch_for_partner).
// webrtcbin makes its
// agent without it and the property is construct-only, but libnice reads it
// only while checking, so it is set through the class before any stream
// exists; keepalive checks are the fallback where that is refused.
void watch_consent(GObject* agent) {
    if (gst::has_property(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "consent-freshness");
    if (spec == nullptr || spec->value_type != G_TYPE_BOOLEAN) return;
    GValue on = G_VALUE_INIT;
    g_value_init(&on, G_TYPE_BOOLEAN);
    g_value_set_boolean(&on, TRUE);
    G_OBJECT_GET_CLASS(agent)->set_property(agent, spec->param_id, &on, spec);
    g_value_unset(&on);
}

gulong watch_link(GstElement* pipeline, GstElement* webrtc, const std::weak_ptr<LinkWatch>& watch) {
    const gst::BusPtr bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new WeakWatch(watch),
                             [](gpointer data) { delete static_cast<WeakWatch*>(data); });
    return gst::connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), watch);
}

}  // namespace remote_desktop_core::network
