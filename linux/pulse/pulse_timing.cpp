#include "pulse/pulse_timing.h"

#include <algorithm>

#include "common/timeline.h"
#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// The replies the lag is found over: a sink's reading ahead rises and falls as it renders, and
// the first replies of a stream may come before it has settled.
constexpr int replies_to_find = 5;
// The line follows the earliest estimate of the replies taken this recently.
constexpr auto recent_within = 500ms;
// A line that moved by no more than this stays: a card's clock drifts from ours by a millisecond
// in half a minute.
constexpr auto moved_beyond = 1ms;
// Room in the lag for the way a tone takes once asked for: our loop's thread woken to take it,
// and the write carried to the server and into its sink's thread.
constexpr auto way_room = 3ms;
// Frames this close to where the server reads are not written over: a write that lands where the
// sink has read makes it render again, and what it had rendered is cut.
constexpr auto unread_room = 1ms;

} // namespace

clock_type::duration pulse_timing::take(const pulse_reply& reply)
{
    const estimate latest{reply.taken, reply.taken + reply.sink - duration_of(rate_, reply.read_frame)};
    if (!taken_)
        first_heard_ = latest.first_heard;
    taken_ = true;
    recent_[count_ % kept] = latest;
    ++count_;
    clock_type::time_point line = latest.first_heard;
    for (std::size_t k = 0; k < std::min(count_, kept); ++k)
        if (reply.taken - recent_[k].taken <= recent_within)
            line = std::min(line, recent_[k].first_heard);
    clock_type::duration moved{};
    if (line - first_heard_ > moved_beyond || first_heard_ - line > moved_beyond) {
        moved = line - first_heard_;
        first_heard_ = line;
        TRACE("line moved %.2f ms", std::chrono::duration<double, std::milli>(moved).count());
    }
    // How far ahead of the moment it is heard on the line the frame the server reads next is.
    read_ahead_ = std::max({read_ahead_, reply.configured, heard_at(reply.read_frame) - reply.taken});
    const auto needed = read_ahead_ + transport_ + way_room;
    if (replies_ < replies_to_find) {
        transport_ = std::max(transport_, reply.transport);
        if (++replies_ == replies_to_find) {
            lag_ = read_ahead_ + transport_ + way_room;
            TRACE("lag found: %.2f ms (read ahead %.2f ms, transport %.2f ms)", std::chrono::duration<double, std::milli>(lag_).count(),
                  std::chrono::duration<double, std::milli>(read_ahead_).count(),
                  std::chrono::duration<double, std::milli>(transport_).count());
        }
    } else if (needed > lag_ + moved_beyond) { // as the line follows a drift, within its own room
        lag_ = needed;
        TRACE("lag raised: %.2f ms", std::chrono::duration<double, std::milli>(lag_).count());
    }
    return moved;
}

std::int64_t pulse_timing::frame_heard_at(clock_type::time_point t) const
{
    return frames_in(rate_, t - first_heard_);
}

clock_type::time_point pulse_timing::heard_at(std::int64_t frame) const
{
    return first_heard_ + duration_of(rate_, frame);
}

std::int64_t pulse_timing::unread_at(clock_type::time_point t) const
{
    return frame_heard_at(t + read_ahead_ + transport_ + unread_room);
}

} // namespace platform
