// The running stream's starts: its first, and again after an underrun, a stall or a stray, or
// on a device opened anew.
#include <algorithm>
#include <utility>

#include "writer/written_stream.h"
#include "common/trace.h"

namespace platform {

// Primes the stream with silence and starts it. Tones placed on the stream it replaces are
// placed again once the device has moved: one whose time came meanwhile at once, from where that
// has come to, and the others on its timeline as far as it is found.
bool written_stream::begin(clock_type::time_point now)
{
    TRACE("stream begins: kept ahead %lld", (long long)ahead_->kept());
    tones_.start_again(written_);
    running_ = false;
    written_ = 0;
    taken_ = 0;
    moves_ = 0;
    last_move_ = now; // where a waiting tone is placed counts from here until the device moves
    timeline_.reset();
    hidden_ = 0;
    heard_ = 0;
    started_ = now;
    waits_for_room_ = false;
    // Primed no further than where a tone kept from the stream it replaces belongs, even one
    // whose time has come, but two periods at least (a card takes a period as it begins, and its
    // position moves at the end of the first, when the second must be there), and a period more
    // than the device takes until it is next read: nothing more is written until it has moved.
    std::int64_t primed = ahead_->kept();
    const std::int64_t least = std::max(2 * format_->period, frames_in(format_->rate, first_take_every) + format_->period);
    if (const auto place = waiting_place())
        primed = std::clamp(*place, std::min(least, primed), primed);
    if (feed(primed) < 0)
        return false;
    // A device not ready for its first frames (-EAGAIN) is tried again at the next turn.
    if (written_ > 0) {
        if (device_->start() < 0)
            return false;
        running_ = true;
    }
    return true;
}

// Whether this turn came later than the room kept for a late wake-up: the program, or its
// thread, was held up (stopped, or the machine stalled), and what the device did meanwhile says
// nothing of what it needs.
bool written_stream::woke_late(clock_type::time_point now) const
{
    return playing() && now - wake_at_ > ahead_->late_room();
}

// What was written is dropped, and the stream started again, its timeline taken anew. One that
// stalled has until first_take_within from when it last played to play again, or its device is
// replaced.
clock_type::time_point written_stream::start_again(clock_type::time_point now, restart why)
{
    TRACE("started again: %s", why == restart::ran_dry ? "ran dry" : why == restart::stalled ? "stalled" : "strayed");
    if (why != restart::stalled)
        last_played_ = now;
    last_move_ = now;
    // Emptying may take a while (a new stream on a sound server): the time is read after.
    if (device_->reset() < 0 || !begin(clock_type::now()))
        return fail(clock_type::now());
    return clock_type::now() + first_take_every;
}

// Closes the device, and opens one again after a while (at once when it is replaced).
clock_type::time_point written_stream::fail(clock_type::time_point now, clock_type::duration reopen_in)
{
    TRACE("device closed");
    error_reported_ = false;
    if (format_)
        device_->close();
    format_.reset();
    running_ = false;
    waits_for_room_ = false;
    timeline_.reset();
    tones_.clear();
    if (reopen_in > clock_type::duration{})
        unopened_.clear(); // their time passes before the next try
    next_open_ = now + reopen_in;
    return next_open_;
}

} // namespace platform
