#include "network/frame_flow.hpp"

#include "network/data_channel.hpp"

#include <algorithm>
#include <limits>

namespace remote_desktop_core::network {
namespace {

// The mean picture size follows the last few pictures.
constexpr double kPictureWeight = 0.125;
// The time from capture to the send follows the last few pictures; a longer
// one is a capture that waited for the screen, not the encoder's time.
constexpr double kLeadWeight = 0.25;
constexpr double kLongestLead = 0.2;
// A rate sample of pictures sent at the learnt rate shows at most this much
// more than they went out at. A faster link still shows through the jitter
// of its reports; reports bunched on the way would show far more. Measured
// across a capped link: at a quarter, bunched reports still made a 0.5 Mbit/s
// link look 1.2 times as fast now and then; at none, a 1.5 Mbit/s one was
// learnt at 0.7 times its rate.
constexpr double kMostAboveSent = 1.1;
// A rate probe's picture goes this share of a picture's time early.
constexpr double kRateProbeShare = 0.25;

double seconds(FrameFlow::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void FrameFlow::sent(std::size_t bytes, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    // Nothing in flight: the time to the next delivery starts now, not at the last one.
    if (pictures_.empty()) delivered_at_ = delivered_sent_at_ = now;
    // Only a picture that waited behind others shows what the link carries
    // at most; one sent to an idle link, or at the screen's pace, shows only
    // that it carries at least as much.
    const bool screen_paced = !link_paced_ || bytes_in_flight_ == 0;
    pictures_.push_back(Picture{bytes, now, bytes_in_flight_, delivered_bytes_, delivered_at_, delivered_sent_at_,
                                screen_paced, link_paced_ || model_paced_});
    link_paced_ = model_paced_ = false;
    ++sent_;
    bytes_in_flight_ += bytes;
    const double size = static_cast<double>(bytes);
    picture_bytes_ = sent_ == 1 ? size : picture_bytes_ + kPictureWeight * (size - picture_bytes_);
    if (allowed_at_ != Clock::time_point{}) {
        const double lead = seconds(now - allowed_at_);
        if (lead >= 0.0 && lead <= kLongestLead) lead_s_ += kLeadWeight * (lead - lead_s_);
    }
    // The link takes this picture after what it still has.
    link_free_at_ = std::max(link_free_at_, now) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(size / rate_bytes_per_s()));
}

void FrameFlow::withdrawn() {
    const std::lock_guard lock(mutex_);
    // A viewer cannot have seen it; one that says so anyway keeps its count.
    if (sent_ == delivered_) return;
    bytes_in_flight_ -= pictures_.back().bytes;
    pictures_.pop_back();
    --sent_;
}

void FrameFlow::delivered(std::uint64_t count, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    reported_ = true;
    const std::uint64_t capped = std::min(count, sent_);
    while (delivered_ < capped) {
        const Picture picture = pictures_.front();
        pictures_.pop_front();
        ++delivered_;
        take_delivery(picture, now);
    }
    // All of it arrived: the link is free whatever the model said.
    if (pictures_.empty()) link_free_at_ = std::min(link_free_at_, now);
}

void FrameFlow::take_delivery(const Picture& picture, Clock::time_point now) {
    bytes_in_flight_ -= picture.bytes;
    delivered_bytes_ += picture.bytes;
    delivered_at_ = now;
    delivered_sent_at_ = picture.sent_at;
    // Everything delivered since the last delivery before it went out, over
    // the time that took: at least one round trip, so a burst of reports
    // cannot make the link look faster than it is. Where the learnt rate
    // spaced the sends, reports that come close together (one held up on
    // the way, the next on time) cannot either: the best of many samples
    // would be a bunched one. What went out at that rate is seen carried at
    // most kMostAboveSent faster, which still lets a faster link show; a
    // sample bounded so says only that the link kept up.
    const double acked = seconds(now - picture.delivered_at);
    const double spaced = seconds(picture.sent_at - picture.delivered_sent_at) / kMostAboveSent;
    const bool send_bound = picture.rate_paced && spaced > acked;
    const double interval = send_bound ? spaced : acked;
    if (interval <= 0.0) return;
    const double rate = static_cast<double>(delivered_bytes_ - picture.delivered_bytes) / interval;
    const bool evidence = !picture.screen_paced && !send_bound;
    if (evidence || rates_.empty() || rate > rates_.front().value) {
        keep(rates_, Sample{now, rate}, kRateWindow);
    }
    // The round trip is told only by a picture that found nothing ahead of
    // it: while the link is kept busy every picture waits behind another,
    // and a window grown by that wait would only grow the wait. Its own
    // bytes' time stays in: the link's round trip plus one picture.
    if (picture.bytes_ahead == 0) keep(round_trips_, Sample{now, -seconds(now - picture.sent_at)}, kRoundTripWindow);
}

void FrameFlow::keep(std::deque<Sample>& samples, Sample sample, Clock::duration window) {
    while (!samples.empty() && samples.front().at + window < sample.at) samples.pop_front();
    while (!samples.empty() && samples.back().value <= sample.value) samples.pop_back();
    samples.push_back(sample);
}

double FrameFlow::rate_bytes_per_s() const {
    return rates_.empty() ? kFirstBitrate / 8.0 : rates_.front().value;
}

double FrameFlow::round_trip_s() const {
    return round_trips_.empty() ? seconds(kFirstRoundTrip) : -round_trips_.front().value;
}

std::uint64_t FrameFlow::window_locked() const {
    const double round_trip = round_trip_s();
    // One picture more than the link holds: what keeps it busy and shows it faster when it is.
    const double window = rate_bytes_per_s() * round_trip + picture_bytes_;
    return static_cast<std::uint64_t>(std::min(window, static_cast<double>(kSendBacklog)));
}

std::uint64_t FrameFlow::window_bytes() const {
    const std::lock_guard lock(mutex_);
    return window_locked();
}

std::uint32_t FrameFlow::link_bitrate() const {
    const std::lock_guard lock(mutex_);
    if (rates_.empty()) return 0;
    const double bits = 8.0 * rates_.front().value;
    return static_cast<std::uint32_t>(std::min(bits, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::uint64_t FrameFlow::in_flight() const {
    const std::lock_guard lock(mutex_);
    return sent_ - delivered_;
}

bool FrameFlow::backlogged(std::uint64_t buffered, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (!reported_) {
        if (buffered > kCaptureBacklog) return true;
        allowed_at_ = now;
        return false;
    }
    // A link kept busy tells no round trip: once in a while the next picture
    // waits until nothing is in flight, but only while the window is what
    // holds capture back. Where it is not (a fast link with a long round
    // trip), emptying the flight on purpose only costs pictures and leaves
    // the link idle long enough to lose its pace.
    const bool window_held = window_held_at_ != Clock::time_point{} && window_held_at_ + kRoundTripWindow / 2 >= now;
    const bool probe = round_trips_.empty() || (window_held && round_trips_.back().at + kRoundTripWindow / 2 < now);
    if (bytes_in_flight_ > 0 && probe) return true;
    // The next picture, of the usual size, must fit; with nothing in flight any does.
    const double next = static_cast<double>(bytes_in_flight_) + picture_bytes_;
    const bool full = bytes_in_flight_ > 0 && (sent_ - delivered_ >= kMaxPicturesInFlight ||
                                               next > static_cast<double>(window_locked()));
    if (full) {
        link_paced_ = true;
        window_held_at_ = now;
        return true;
    }
    // Within what is in flight, the next picture should reach the link as it
    // finishes the last: sooner it only waits there and is older when shown,
    // later the link idles. The model runs at the learnt rate; the probe
    // sends a little early, which a faster link answers with a higher rate.
    if (bytes_in_flight_ > 0) {
        const double busy = seconds(link_free_at_ - now);
        const bool rate_probe = seconds(now - rate_probed_at_) > kRateProbeRoundTrips * round_trip_s();
        const double early = rate_probe ? kRateProbeShare * picture_bytes_ / rate_bytes_per_s() : 0.0;
        if (busy > lead_s_ + early) {
            model_paced_ = true;
            return true;
        }
        if (rate_probe && busy > lead_s_) rate_probed_at_ = now;
    }
    allowed_at_ = now;
    return false;
}

runtime::Task<void> FrameFlow::wait_for_room(std::shared_ptr<DataChannel> channel) {
    co_await channel->wait_buffered_at_most(kSendBacklog);
}

}  // namespace remote_desktop_core::network
