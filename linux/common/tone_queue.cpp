/*
 * Keeps the tones packed at the front of a fixed array, in the order they were added, and sums the
 * placed ones into each block. An entry without a start waits for place_tones in the header;
 * rebase and start_again clear starts to send tones back there, while written drops those that
 * have ended.
 */
#include "common/tone_queue.h"

#include <algorithm>

namespace platform {

bool tone_queue::add(clock_type::time_point asked, tone samples)
{
    if (count_ == capacity)
        return false;
    tones_[count_++] = {asked, std::nullopt, samples, false, false};
    return true;
}

void tone_queue::remove(std::size_t k)
{
    // The later entries shift down, so order is kept and k now holds the next one: a loop that
    // removes must not advance.
    std::move(tones_.begin() + static_cast<std::ptrdiff_t>(k) + 1, tones_.begin() + static_cast<std::ptrdiff_t>(count_),
              tones_.begin() + static_cast<std::ptrdiff_t>(k));
    --count_;
}

bool tone_queue::waiting() const
{
    return std::any_of(tones_.begin(), tones_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [](const entry& tone) { return !tone.start; });
}

std::optional<clock_type::time_point> tone_queue::first_waiting() const
{
    for (std::size_t k = 0; k < count_; ++k)
        if (!tones_[k].start)
            return tones_[k].asked;
    return std::nullopt;
}

void tone_queue::mix(std::span<std::int16_t> block, std::int64_t first) const
{
    const std::int64_t end = first + static_cast<std::int64_t>(block.size());
    for (std::size_t k = 0; k < count_; ++k) {
        const auto& tone = tones_[k];
        if (!tone.start)
            continue;
        // A tone starting at 1000 enters a 256-frame block at 900 from offset 100; the block at
        // 1156 continues from the tone's frame 156.
        const std::int64_t from = std::max(*tone.start, first);
        const std::int64_t to = std::min(tone.end(), end);
        if (from < to)
            tone.samples.add_to(block.subspan(static_cast<std::size_t>(from - first), static_cast<std::size_t>(to - from)),
                                static_cast<std::uint64_t>(from - *tone.start));
    }
}

void tone_queue::written(std::int64_t written)
{
    for (std::size_t k = 0; k < count_;) {
        if (tones_[k].start && tones_[k].end() <= written)
            remove(k);
        else
            ++k;
    }
}

void tone_queue::rebase(std::int64_t frames, std::int64_t written, bool move_begun)
{
    for (std::size_t k = 0; k < count_; ++k) {
        // A start equal to written still has no frame written, so it too is placed again.
        auto& start = tones_[k].start;
        if (start && *start >= written)
            start.reset();
        else if (start && move_begun)
            *start += frames;
    }
    if (move_begun && last_end_ >= 0)
        last_end_ += frames;
}

void tone_queue::start_again(std::int64_t written)
{
    for (std::size_t k = 0; k < count_; ++k) {
        // One not placed since the last start (a device that refused its first writes) keeps
        // what it was.
        if (tones_[k].start) {
            // Compared before the start is cleared below; place_tones reads both flags to let a
            // tone keep a place already passed.
            tones_[k].sounding = *tones_[k].start < written;
            tones_[k].restarted = true;
        }
        tones_[k].start.reset();
    }
    last_end_ = -1;
}

} // namespace platform
