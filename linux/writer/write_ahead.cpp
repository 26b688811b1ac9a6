#include "writer/write_ahead.h"

#include <algorithm>

#include "common/timeline.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Our wake-ups: at most this often where the device's periods are shorter, and room for them
// to come this late, at realtime priority and without it: a machine that stalls holds a realtime
// thread up as long as any (docs/measurements.md, "What the ALSA stream's figures were chosen
// from").
constexpr auto shortest_top_up = 10ms;
constexpr auto late_at_realtime = 30ms;
constexpr auto late_otherwise = 45ms;
constexpr auto kept_more = 20ms;
constexpr auto most_kept = 250ms;
// Readings short within this of the first are one episode; a second episode this long after the
// first at most is a device that needs more. Then 20 ms more is kept, up to 250 ms, reached by
// 0.8 % of the time between top-ups at each, so that no pause is heard longer by more than 2 ms.
constexpr auto one_episode = 1s;
constexpr auto repeats_within = 10s;

clock_type::duration late_wake(bool realtime)
{
    return realtime ? late_at_realtime : late_otherwise;
}

} // namespace

// --- On the writer thread, or a test's ---

std::int64_t frames_kept(const stream_format& format, bool realtime)
{
    const std::int64_t between = std::max(format.period, frames_in(format.rate, shortest_top_up));
    return std::min(between + format.period + frames_in(format.rate, late_wake(realtime)), format.buffer);
}

write_ahead::write_ahead(const stream_format& format, bool realtime)
    : format_(format), realtime_(realtime), kept_(frames_kept(format, realtime)), target_(kept_)
{
    time_top_ups();
}

void write_ahead::ran_short(clock_type::time_point now)
{
    if (ran_short_at_ && now - *ran_short_at_ < one_episode)
        return;
    const bool repeats = ran_short_at_ && now - *ran_short_at_ < repeats_within;
    ran_short_at_ = now;
    if (!repeats || kept_ < target_)
        return;
    target_ = std::min({target_ + frames_in(format_.rate, kept_more), std::max(target_, frames_in(format_.rate, most_kept)), format_.buffer});
    time_top_ups();
}

clock_type::duration write_ahead::late_room() const
{
    return late_wake(realtime_);
}

// As long as what is kept allows, less a period and the room for a late wake-up: 5 ms at
// least, a period (or 10 ms) at most.
void write_ahead::time_top_ups()
{
    const auto longest = duration_of(format_.rate, std::max(format_.period, frames_in(format_.rate, shortest_top_up)));
    top_up_every_ = std::clamp(duration_of(format_.rate, kept_ - format_.period) - late_wake(realtime_), clock_type::duration{5ms}, longest);
}

clock_type::duration write_ahead::next_top_up(bool woken_by_room)
{
    if (kept_ < target_) {
        kept_ = std::min(target_, kept_ + std::max<std::int64_t>(frames_in(format_.rate, top_up_every_ / 125), 1));
        time_top_ups();
    }
    // Woken by its descriptors, the clock stands in for them only: a period and a late wake-up.
    if (woken_by_room && format_.buffer - 2 * format_.period >= frames_in(format_.rate, late_room()))
        return duration_of(format_.rate, format_.period) + late_room();
    spread_seed_ = spread_seed_ * 1103515245u + 12345u;
    return top_up_every_ - top_up_every_ / 8 * static_cast<int>((spread_seed_ >> 16) % 1024) / 1024;
}

} // namespace platform
