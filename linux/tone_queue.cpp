/*
 * Takes tones from request to playback: a tone is queued without a start, given a start frame,
 * mixed into each block it overlaps, and removed once its end is written. An empty start marks a
 * tone still waiting, so mixing and the removal of finished tones pass over it. Nothing here
 * locks, so calls from several threads must not overlap.
 */
#include "tone_queue.h"

#include <algorithm>

#include "trace.h"

namespace platform {

void tone_queue::add(clock_type::time_point asked, tone samples)
{
    tones_.push_back({asked, std::nullopt, samples});
}

bool tone_queue::place(const frame_for& where, std::int64_t written, std::int64_t slack)
{
    const auto before = tones_.size();
    std::erase_if(tones_, [&](entry& tone) {
        if (tone.start)
            return false;
        const std::int64_t start = where(tone.asked);
        TRACE("tone placed at %lld, written %lld", static_cast<long long>(start), static_cast<long long>(written));
        // With written 1000 and slack 200, a start of 700 is dropped, 900 moves up to 1000, and
        // 1500 stays.
        if (written - start > slack)
            return true; // its place has been written: it could only be heard late
        tone.start = std::max(start, written);
        last_end_ = std::max(last_end_, tone.end());
        return false;
    });
    return tones_.size() == before;
}

bool tone_queue::waiting() const
{
    return std::any_of(tones_.begin(), tones_.end(), [](const entry& tone) { return !tone.start; });
}

void tone_queue::mix(std::span<std::int16_t> block, std::int64_t first) const
{
    const std::int64_t end = first + static_cast<std::int64_t>(block.size());
    for (const auto& tone : tones_) {
        if (!tone.start)
            continue;
        // A tone at 100 lasting 50 frames, met by a block covering 120 to 140, fills that block
        // from its own frame 20.
        const std::int64_t from = std::max(*tone.start, first);
        const std::int64_t to = std::min(tone.end(), end);
        if (from < to)
            tone.samples.add_to(block.subspan(static_cast<std::size_t>(from - first), static_cast<std::size_t>(to - from)),
                                static_cast<std::uint64_t>(from - *tone.start));
    }
}

void tone_queue::written(std::int64_t written)
{
    std::erase_if(tones_, [&](const entry& tone) { return tone.start && tone.end() <= written; });
}

void tone_queue::start_again(std::int64_t written)
{
    // Must come before the reset below, which erases the starts compared here.
    std::erase_if(tones_, [&](const entry& tone) { return tone.start && *tone.start < written; });
    for (auto& tone : tones_)
        tone.start.reset();
    last_end_ = -1;
}

void tone_queue::clear()
{
    tones_.clear();
    last_end_ = -1;
}

} // namespace platform
