#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace remote_desktop_core::stream {

// The host's 2 Mbit/s: the most the link is given and the codec aims at.
inline constexpr std::uint32_t kStreamBitrate = 2'000'000;
// However slow the link, the stream is not given less: below it each picture
// is too coarse to read, and fewer pictures are sent instead.
inline constexpr std::uint32_t kMinStreamBitrate = 200'000;

// What the stream aims at on a link seen to carry `link_bitrate` bit/s (0:
// not known yet, the full rate): a quarter more, so that a link that has
// become faster shows it, between the floor and kStreamBitrate.
std::uint32_t stream_bitrate(std::uint32_t link_bitrate);

// Which captured pictures are encoded and how, whatever the codec: a budget
// of the link's bits that drops pictures only when even the largest quantiser
// overshoots it, a key frame every 60 pictures and at least every 2 s of
// capture time (4 s while the budget is short, and not while it is spent),
// and a bound on each picture's size. A screen that has been still for a
// second gets one key frame to sharpen it; after that it sends only the
// periodic key frames, which a viewer that lost a picture (and shows nothing
// new until the next key frame) needs even while nothing changes, since it
// cannot ask for one. Times are capture times in ms.
class PicturePolicy {
public:
    // Counted here rather than by the codec, so that every key frame is one
    // this policy decided on and can bound.
    static constexpr unsigned kIntraPeriod = 60;

    // How the next picture is coded.
    struct Choice {
        bool key = false;
        // A fixed quantiser; 0 leaves it to the codec's rate control.
        int qp = 0;
        // Bits the picture may take.
        double room = 0.0;
    };

    // `bitrate` is the link's, in bit/s; `max_qp` the codec's largest quantiser.
    PicturePolicy(std::uint32_t bitrate, int max_qp);

    // What the link carries now, in bit/s: the budget from the next picture on.
    void set_bitrate(std::uint32_t bitrate) { budget_bitrate_ = bitrate; }

    // The choice for a picture captured at `timestamp`; none when it is not
    // to be sent. `same` says it equals the picture before it.
    std::optional<Choice> choose(std::uint64_t timestamp, bool same);
    // The quantisers to code a picture again with, as a key frame (which
    // needs nothing of the attempt), while it is larger than its room.
    std::span<const int> bounding_quantisers(std::size_t bytes, double room) const;
    // What went out for the picture captured at `timestamp`.
    void sent(std::uint64_t timestamp, std::size_t bytes, bool keyframe);
    // The next picture is a key frame, whatever the budget says.
    void request_keyframe() { keyframe_requested_ = true; }

private:
    // Leaky bucket over the encoded bits; true while pictures are dropped.
    bool over_budget(std::uint64_t timestamp);
    // Bits a picture may take now.
    double picture_room() const;
    // The viewer cannot go on without one: the first picture, or one asked for.
    bool keyframe_needed(std::uint64_t timestamp) const;
    // Due by the picture count or the time since the last one.
    bool keyframe_periodic(std::uint64_t timestamp, bool short_budget) const;

    // What the link carries: the figure at creation, then set_bitrate's.
    // Slow encodes steer only the codec's rate control: they say nothing
    // about the link, and busy content that is already at the largest
    // quantiser would only lose its pictures to them.
    std::uint32_t budget_bitrate_;
    int max_qp_;
    int bounded_qps_[2];
    std::uint64_t last_change_ = 0;
    double budget_bits_ = 0.0;
    std::uint64_t budget_time_ = 0;
    bool still_refreshed_ = false;
    bool keyframe_requested_ = false;
    std::optional<std::uint64_t> last_keyframe_;
    unsigned pictures_since_key_ = 0;
};

}  // namespace remote_desktop_core::stream
