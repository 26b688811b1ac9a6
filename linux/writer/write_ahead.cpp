#include "writer/write_ahead.h"

#include <algorithm>

#include "common/timeline.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Our wake-ups: at most this often where the device's periods are shorter.
constexpr auto shortest_top_up = 10ms;
// Where the device holds less than would be kept, the room for late wake-ups costs wake-ups
// rather than lag: the top-ups leave at least this much of it.
constexpr auto least_room_where_full = 10ms;
constexpr auto kept_more = 20ms;
constexpr auto most_kept = 250ms;
// Readings short within this of the first are one episode; a second episode this long after the
// first at most is a device that needs more. Then 20 ms more is kept, up to 250 ms, reached by
// 0.8 % of the time between top-ups at each, so that no pause is heard longer by more than 2 ms.
constexpr auto one_episode = 1s;
constexpr auto repeats_within = 10s;

std::int64_t between_top_ups(const stream_format& format)
{
    return std::max(format.period, frames_in(format.rate, shortest_top_up));
}

// What would be kept, however much the device holds.
std::int64_t wanted(const stream_format& format, clock_type::duration late_room)
{
    return between_top_ups(format) + format.period + frames_in(format.rate, late_room);
}

} // namespace

// --- On the writer thread, or a test's ---

std::int64_t frames_kept(const stream_format& format, clock_type::duration late_room)
{
    return std::min(wanted(format, late_room), format.buffer);
}

write_ahead::write_ahead(const stream_format& format, clock_type::duration late_room)
    : format_(format), late_room_(late_room)
{
    follow();
}

std::int64_t write_ahead::kept_with(clock_type::duration late_room) const
{
    return std::min(wanted(format_, late_room) + more_, format_.buffer);
}

void write_ahead::set_late_room(clock_type::duration late_room)
{
    late_room_ = late_room;
    follow();
}

void write_ahead::ran_short(clock_type::time_point now)
{
    if (ran_short_at_ && now - *ran_short_at_ < one_episode)
        return;
    const bool repeats = ran_short_at_ && now - *ran_short_at_ < repeats_within;
    ran_short_at_ = now;
    if (!repeats || more_ < more_target_)
        return;
    const std::int64_t most_more = frames_in(format_.rate, most_kept) - wanted(format_, late_room_);
    more_target_ = std::min(more_target_ + frames_in(format_.rate, kept_more), std::max(more_target_, most_more));
    follow();
}

// What is kept, and how often it is topped up: as long as what is kept allows, less a period and
// the room for a late wake-up, 5 ms at least, a period (or 10 ms) at most.
void write_ahead::follow()
{
    kept_ = kept_with(late_room_);
    const bool full = kept_ < wanted(format_, late_room_) + more_;
    const auto room = full ? std::max<clock_type::duration>(late_room_, least_room_where_full) : late_room_;
    const auto longest = duration_of(format_.rate, between_top_ups(format_));
    top_up_every_ = std::clamp(duration_of(format_.rate, kept_ - format_.period) - room, clock_type::duration{5ms}, longest);
}

clock_type::duration write_ahead::next_top_up(bool woken_by_room)
{
    if (more_ < more_target_) {
        more_ = std::min(more_target_, more_ + std::max<std::int64_t>(frames_in(format_.rate, top_up_every_ / 125), 1));
        follow();
    }
    // Woken by its descriptors, the clock stands in for them only: a period and a late wake-up.
    if (woken_by_room && format_.buffer - 2 * format_.period >= frames_in(format_.rate, late_room_))
        return duration_of(format_.rate, format_.period) + late_room_;
    spread_seed_ = spread_seed_ * 1103515245u + 12345u;
    return top_up_every_ - top_up_every_ / 8 * static_cast<int>((spread_seed_ >> 16) % 1024) / 1024;
}

} // namespace platform
