#include "writer/write_ahead.h"

#include <algorithm>

#include "common/timeline.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Our wake-ups: at most this often where the device's periods are shorter, and room for them
// to come this late, at realtime priority and without it. A machine that stalls (a shared
// virtual machine takes every core away for tens of milliseconds) holds a realtime thread up as
// long as any: with 4 ms of room, two of three 30 ms stalls of the whole machine cut a tone on a
// card. An ordinary thread was seen 20-30 ms late on a busy two-core machine, and more under the
// sanitizers, which is as much room as the stream had when it was topped up every few
// milliseconds.
constexpr auto shortest_top_up = 10ms;
constexpr auto late_at_realtime = 30ms;
constexpr auto late_otherwise = 45ms;
constexpr auto kept_more = 20ms;
constexpr auto most_kept = 250ms;
// Readings short within this of the first are one episode; a second episode this long after the
// first at most is a device that needs more.
constexpr auto one_episode = 1s;
constexpr auto repeats_within = 10s;

clock_type::duration late_wake(bool realtime)
{
    return realtime ? late_at_realtime : late_otherwise;
}

} // namespace

std::int64_t frames_kept(const stream_format& format, bool realtime)
{
    const std::int64_t between = std::max(format.period, frames_in(format.rate, shortest_top_up));
    return std::min(between + format.period + frames_in(format.rate, late_wake(realtime)), format.buffer);
}

write_ahead::write_ahead(const stream_format& format, bool realtime)
    : format_(format), realtime_(realtime), kept_(frames_kept(format, realtime)), target_(kept_)
{
    set_top_up();
}

void write_ahead::ran_short(clock_type::time_point now)
{
    if (episode_ && now - *episode_ < one_episode)
        return;
    const bool repeats = episode_ && now - *episode_ < repeats_within;
    episode_ = now;
    if (!repeats || kept_ < target_)
        return;
    target_ = std::min({target_ + frames_in(format_.rate, kept_more), std::max(target_, frames_in(format_.rate, most_kept)), format_.buffer});
    set_top_up();
}

clock_type::duration write_ahead::late_room() const
{
    return late_wake(realtime_);
}

void write_ahead::set_top_up()
{
    const auto longest = duration_of(format_.rate, std::max(format_.period, frames_in(format_.rate, shortest_top_up)));
    every_ = std::clamp(duration_of(format_.rate, kept_ - format_.period) - late_wake(realtime_), clock_type::duration{5ms}, longest);
}

clock_type::duration write_ahead::next_top_up(bool woken_by_room)
{
    if (kept_ < target_) {
        kept_ = std::min(target_, kept_ + std::max<std::int64_t>(frames_in(format_.rate, every_ / 125), 1));
        set_top_up();
    }
    if (woken_by_room && format_.buffer - 2 * format_.period >= frames_in(format_.rate, late_room()))
        return duration_of(format_.rate, format_.period) + late_room();
    jitter_ = jitter_ * 1103515245u + 12345u;
    return every_ - every_ / 8 * static_cast<int>((jitter_ >> 16) % 1024) / 1024;
}

} // namespace platform
