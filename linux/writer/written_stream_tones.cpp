// The written stream's tones: where each is placed, and the stream's frames written with them.
#include <algorithm>

#include "common/trace.h"
#include "writer/written_stream.h"

namespace platform {

// --- On the writer thread, or a test's: placing the tones, and writing them ---

// The frame the device takes at the moment t: on the timeline, as far as it is found, and until
// the device moves as if it had taken from the stream's start on.
std::int64_t written_stream::frame_taken_at(clock_type::time_point t) const
{
    if (timeline_)
        return timeline_->frame_at(t);
    return frames_in(format_.rate, t - started_);
}

// Where the first tone that waits to be placed belongs, as far as it can be known (a warm-up's
// line is never ahead of the device); none when no tone waits.
std::optional<std::int64_t> written_stream::first_waiting_place() const
{
    const auto asked = tones_.first_waiting();
    if (!asked)
        return std::nullopt;
    return place_of(*asked);
}

// Where a tone asked for at that moment is heard at its lag (what was kept ahead with the room for
// late wake-ups it was asked with): on the timeline as far as it is found, or before, from the
// device's last move (not now: the place never falls back between moves), at no more than the
// time since the start (one that takes a period at once has played less of it).
std::int64_t written_stream::place_of(clock_type::time_point asked) const
{
    const std::int64_t moved = std::min(taken_, frames_in(format_.rate, last_move_ - started_));
    const std::int64_t frame = timeline_ ? timeline_->frame_at(asked) : moved - frames_in(format_.rate, last_move_ - asked);
    return frame + ahead_->kept_with(wake_room_.room_at(asked)) + frames_in(format_.rate, placing_margin);
}

// Places the tones waiting on the stream, where each is heard the lag after it was asked for,
// those that belong before the frame `before`, or all; false when one was dropped, as that has
// already been written, by more than a moment.
bool written_stream::place_waiting(std::int64_t before)
{
    if (tones_.place([this](clock_type::time_point asked) { return place_of(asked); }, written_,
                     frames_in(format_.rate, late_by), before))
        return true;
    TRACE("a tone asked for too late to be heard at its lag: dropped (written %lld, taken %lld, mapped %d)",
          (long long)written_, (long long)taken_, playing() ? 1 : 0);
    return false;
}

// Writes the next frames of the stream: silence, and the tones placed over it.
int written_stream::feed(std::int64_t frames)
{
    if (frames <= 0)
        return 0;
    const std::span<std::int16_t> block(block_.data(), static_cast<std::size_t>(std::min<std::int64_t>(frames, block_.size())));
    std::fill(block.begin(), block.end(), 0);
    tones_.mix(block, written_);
    const long taken = device_->write(block);
    if (taken < 0)
        return taken == -EAGAIN ? 0 : static_cast<int>(taken);
    written_ += taken;
    tones_.written(written_);
    return 0;
}

} // namespace platform
