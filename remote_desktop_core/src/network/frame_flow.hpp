#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace remote_desktop_core::network {

class DataChannel;

// The host's flow control, the one place that decides when the next picture
// may be captured and when a send waits. A remote screen shows the present:
// a picture captured while the link is behind is stale by the time it gets
// through, so capture pauses while the link has enough in flight, that is
// sent but not yet reported delivered by the viewer. What is enough is
// learnt from the reports themselves: the bytes they acknowledge over the
// time they took give the rate the link carries (not much more than the
// pictures were sent at, so reports bunched on the way do not inflate it),
// a picture sent with nothing in flight the round trip, and about one round
// trip's worth plus one picture keeps the link busy without a queue in the
// send buffer.
// Within that, capture is timed by a model of the link at the learnt rate,
// so that the next picture reaches it as it finishes the last instead of
// waiting there. A viewer that never reports (an older one) is judged by the
// channel's own buffer instead.
class FrameFlow {
public:
    using Clock = std::chrono::steady_clock;

    // Without delivery reports: capture pauses while the channel holds more.
    static constexpr std::uint64_t kCaptureBacklog = 64u << 10;
    // A send waits while the channel holds more than this.
    static constexpr std::uint64_t kSendBacklog = 1u << 20;
    // Whatever the reports say, capture pauses at this many pictures in
    // flight: the record of them stays small for a viewer that lies.
    static constexpr std::uint64_t kMaxPicturesInFlight = 64;
    // Until the reports have told: the stream's own 2 Mbit/s and a long
    // round trip.
    static constexpr std::uint32_t kFirstBitrate = 2'000'000;
    static constexpr Clock::duration kFirstRoundTrip = std::chrono::milliseconds(100);
    // The rate is the best the link showed over this long, so a slower link
    // is believed within it; the round trip the quickest over the longer
    // one, which capture learns anew within half of it while the window is
    // what holds it back.
    static constexpr Clock::duration kRateWindow = std::chrono::seconds(2);
    static constexpr Clock::duration kRoundTripWindow = std::chrono::seconds(10);
    // Once in this many round trips a picture is let go a quarter of a
    // picture early, so that a link faster than learnt shows it.
    static constexpr double kRateProbeRoundTrips = 8.0;

    // One picture of `bytes` goes out at `now`; told before it is handed to
    // the channel, which may deliver it before the send returns.
    void sent(std::size_t bytes, Clock::time_point now = Clock::now());
    // The picture last told sent did not go out after all.
    void withdrawn();
    // The viewer's running count of pictures received, read at `now`; counts
    // beyond what was sent, or behind an earlier report, change nothing.
    void delivered(std::uint64_t count, Clock::time_point now = Clock::now());
    // True while the next capture should wait; `buffered` is what the
    // channel holds, the measure while the viewer has never reported.
    bool backlogged(std::uint64_t buffered, Clock::time_point now = Clock::now());
    std::uint64_t in_flight() const;
    // What capture keeps in flight at most: the learnt rate over the time a
    // lone picture took to be reported (one round trip and that picture),
    // and one picture more; the next picture is captured once one of the
    // usual size fits.
    std::uint64_t window_bytes() const;
    // What the link was seen to carry, in bit/s; 0 until a report told.
    std::uint32_t link_bitrate() const;

    // Waits while the channel holds more than kSendBacklog bytes and is open.
    static runtime::Task<void> wait_for_room(std::shared_ptr<DataChannel> channel);

private:
    struct Picture {
        std::size_t bytes;
        Clock::time_point sent_at;
        // What was in flight when it went out.
        std::uint64_t bytes_ahead;
        // What had been delivered when it went out, when the last of that
        // was, and when the picture that brought it had been sent.
        std::uint64_t delivered_bytes;
        Clock::time_point delivered_at;
        Clock::time_point delivered_sent_at;
        // Sent while the screen, not the link, set the pace: its sample can
        // only show the link faster, never slower.
        bool screen_paced;
        // Held back by the learnt rate (the modelled link or the window).
        bool rate_paced;
    };
    // A windowed best: each sample is kept until a later one beats it or
    // one comes after it has aged out of the window, so the figure stands
    // while no report comes.
    struct Sample {
        Clock::time_point at;
        double value;
    };

    void take_delivery(const Picture& picture, Clock::time_point now);
    // Keeps the highest; round trips are kept negated.
    static void keep(std::deque<Sample>& samples, Sample sample, Clock::duration window);
    double rate_bytes_per_s() const;
    double round_trip_s() const;
    std::uint64_t window_locked() const;

    mutable std::mutex mutex_;
    std::deque<Picture> pictures_;
    std::uint64_t sent_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t bytes_in_flight_ = 0;
    std::uint64_t delivered_bytes_ = 0;
    Clock::time_point delivered_at_{};
    Clock::time_point delivered_sent_at_{};
    // Mean size of the recent pictures.
    double picture_bytes_ = 0.0;
    bool reported_ = false;
    // Capture waited for what is in flight since the last picture went out:
    // evidence of the link's rate, unlike a wait for the modelled link.
    bool link_paced_ = false;
    // Capture waited for the modelled link since the last picture went out.
    bool model_paced_ = false;
    // When the link, at the learnt rate, will have carried what was sent.
    Clock::time_point link_free_at_{};
    // When capture was last let go, and the mean time from that to the send.
    Clock::time_point allowed_at_{};
    double lead_s_ = 0.0;
    Clock::time_point rate_probed_at_{};
    // When the window last held capture back.
    Clock::time_point window_held_at_{};
    std::deque<Sample> rates_;
    std::deque<Sample> round_trips_;
};

}  // namespace remote_desktop_core::network
