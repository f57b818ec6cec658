#include "stream/picture_policy.hpp"

#include <algorithm>
#include <iterator>

namespace remote_desktop_core::stream {
namespace {

// However the pictures are paced, a viewer that joins or loses a picture
// waits at most this long for a key frame; twice as long while the budget
// is short, where each one costs several pictures.
constexpr std::uint64_t kMaxKeyFrameGapMs = 2000;
// A screen that stopped changing this long ago gets one key frame, coded at
// the quantiser the idle stream has brought down, so it sharpens back.
constexpr std::uint64_t kStillRefreshMs = 1000;
// Only content that overshoots the target by a fifth even at the largest
// quantiser (a screen of noise) loses pictures: they are dropped while more
// than a second's worth of that allowance is waiting. Rectangles redrawn at
// random 30 times a second need 1.2 times the target at the largest quantiser.
constexpr double kOvershootAllowed = 1.2;
// A picture may take this share of a second's allowance, however long the
// link has been idle: it takes that long to go out, and the viewer waits for
// it. At 2 Mbit/s that is 75 KB, a desktop's key frame at the codec's
// quantiser or full-screen text at a coarser one.
constexpr double kPictureShare = 0.25;
// The stream aims this much above what the link was seen to carry.
constexpr double kProbeGain = 1.25;
// While more than this share of the allowance is waiting, pictures are coded
// at the largest quantiser: the codec's rate control only sees the pictures
// it codes, not the ones dropped, and takes many of them to get there.
constexpr double kPressureShare = 0.5;
// A picture larger than its room is coded again at a fixed quantiser: this
// one, or the largest straight away when it was more than twice too large.
// The rate control alone codes a screen of noise at 1080p into key frames of
// ~860 KB, 3.4 s of a 2 Mbit/s budget; at 51 they are ~85 KB.
constexpr int kBoundingQp = 40;

}  // namespace

std::uint32_t stream_bitrate(std::uint32_t link_bitrate) {
    if (link_bitrate == 0) return kStreamBitrate;
    const double aimed = kProbeGain * static_cast<double>(link_bitrate);
    return static_cast<std::uint32_t>(std::clamp(aimed, double{kMinStreamBitrate}, double{kStreamBitrate}));
}

PicturePolicy::PicturePolicy(std::uint32_t bitrate, int max_qp)
    : budget_bitrate_(bitrate), max_qp_(max_qp), bounded_qps_{kBoundingQp, max_qp} {}

std::optional<PicturePolicy::Choice> PicturePolicy::choose(std::uint64_t timestamp, bool same) {
    const bool unchanged = same && timestamp >= last_change_;
    // Refreshed once already: a screen that stays still has nothing more to send.
    const bool still = unchanged && still_refreshed_;
    if (!unchanged) {
        last_change_ = timestamp;
        still_refreshed_ = false;
    } else if (!still_refreshed_ && timestamp - last_change_ >= kStillRefreshMs) {
        keyframe_requested_ = true;
        still_refreshed_ = true;
    }

    // A key frame the viewer needs goes out whatever the budget; a periodic
    // one waits like any other picture.
    const bool over = over_budget(timestamp);
    const bool short_budget = budget_bits_ > kPressureShare * kOvershootAllowed * budget_bitrate_;
    const bool needed = keyframe_needed(timestamp);
    const bool periodic = !needed && keyframe_periodic(timestamp, short_budget);
    if ((over && !needed) || (still && !needed && !periodic)) return std::nullopt;
    return Choice{needed || periodic, short_budget ? max_qp_ : 0, picture_room()};
}

std::span<const int> PicturePolicy::bounding_quantisers(std::size_t bytes, double room) const {
    const double bits = 8.0 * static_cast<double>(bytes);
    if (bits <= room) return {};
    const std::size_t first = bits > 2.0 * room ? 1 : 0;
    return std::span<const int>(bounded_qps_).subspan(first);
}

void PicturePolicy::sent(std::uint64_t timestamp, std::size_t bytes, bool keyframe) {
    budget_bits_ += 8.0 * static_cast<double>(bytes);
    ++pictures_since_key_;
    if (keyframe) {
        keyframe_requested_ = false;
        last_keyframe_ = timestamp;
        pictures_since_key_ = 1;
    }
}

bool PicturePolicy::over_budget(std::uint64_t timestamp) {
    const double rate = kOvershootAllowed * budget_bitrate_;
    if (budget_time_ != 0 && timestamp > budget_time_) {
        budget_bits_ = std::max(0.0, budget_bits_ - rate * static_cast<double>(timestamp - budget_time_) / 1000.0);
    }
    budget_time_ = timestamp;
    return budget_bits_ > rate;
}

double PicturePolicy::picture_room() const { return kPictureShare * kOvershootAllowed * budget_bitrate_; }

bool PicturePolicy::keyframe_needed(std::uint64_t timestamp) const {
    return keyframe_requested_ || !last_keyframe_ || timestamp < *last_keyframe_;
}

bool PicturePolicy::keyframe_periodic(std::uint64_t timestamp, bool short_budget) const {
    const std::uint64_t gap = short_budget ? 2 * kMaxKeyFrameGapMs : kMaxKeyFrameGapMs;
    return pictures_since_key_ >= kIntraPeriod || timestamp - *last_keyframe_ >= gap;
}

}  // namespace remote_desktop_core::stream
