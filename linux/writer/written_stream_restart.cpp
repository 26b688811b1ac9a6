// The written stream's starts: the device opened, the stream primed and started, started again
// after an underrun, a stall or a stray, and the device closed to be opened again.
#include <algorithm>
#include <utility>

#include "common/trace.h"
#include "writer/written_stream.h"

namespace platform {

using namespace std::chrono_literals;

// --- On the writer thread, or a test's: opening and starting ---

// Opens the device, readies the stream for what it granted, and starts it.
clock_type::time_point written_stream::open_device()
{
    const std::optional<stream_format> granted = device_->open();
    const auto now = clock_type::now();
    if (!granted)
        return close_and_reopen(now);
    format_ = *granted;
    stage_ = stage::priming;
    if (format_.rate == 0 || format_.period <= 0 || format_.buffer <= 0)
        return close_and_reopen(now);
    ahead_.emplace(format_, realtime_);
    wakes_on_room_ = [&] {
        std::vector<pollfd> fds;
        device_->descriptors(fds);
        return !fds.empty();
    }();
    block_.assign(static_cast<std::size_t>(format_.buffer), 0);
    for (const request& waiting : asked_while_closed_)
        tones_.add(waiting.asked, tone(waiting.frequency_hz, format_.rate, waiting.duration_ms));
    asked_while_closed_.clear();
    last_move_ = now;
    last_played_ = now;
    return start_stream(now);
}

// Starts the stream on a device just opened, or one that refused its first frames.
clock_type::time_point written_stream::start_stream(clock_type::time_point now)
{
    if (now - last_played_ >= first_take_within)
        return close_and_reopen(now, 0ms);
    if (!prime_and_start(now))
        return close_and_reopen(now);
    return now + first_take_every;
}

// Primes the stream with silence and starts it. Tones placed on the stream it replaces are
// placed again once the device has moved: one whose time came meanwhile at once, from where that
// has come to, and the others on its timeline as far as it is found.
bool written_stream::prime_and_start(clock_type::time_point now)
{
    TRACE("stream begins: kept ahead %lld", (long long)ahead_->kept());
    tones_.start_again(written_);
    stage_ = stage::priming;
    written_ = 0;
    taken_ = 0;
    last_move_ = now; // where a waiting tone is placed counts from here until the device moves
    timeline_.reset();
    delay_beyond_ahead_ = 0;
    heard_ = 0;
    started_ = now;
    waits_for_room_ = false;
    // Primed no further than where a tone kept from the stream it replaces belongs, even one
    // whose time has come, but two periods at least (a card takes a period as it begins, and its
    // position moves at the end of the first, when the second must be there), and a period more
    // than the device takes until it is next read: nothing more is written until it has moved.
    std::int64_t primed = ahead_->kept();
    const std::int64_t least = std::max(2 * format_.period, frames_in(format_.rate, first_take_every) + format_.period);
    if (const auto place = first_waiting_place())
        primed = std::clamp(*place, std::min(least, primed), primed);
    if (feed(primed) < 0)
        return false;
    // A device not ready for its first frames (-EAGAIN) is tried again at the next keep_fed.
    if (written_ > 0) {
        if (device_->start() < 0)
            return false;
        stage_ = stage::starting;
    }
    return true;
}

// --- On the writer thread, or a test's: starting again, stopping, and closing ---

// Whether this call came later than the room kept for a late wake-up: the program, or its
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
    if (device_->reset() < 0 || !prime_and_start(clock_type::now()))
        return close_and_reopen(clock_type::now());
    return clock_type::now() + first_take_every;
}

// Takes the sound off (the program is being stopped): none is opened until resumed.
void written_stream::pause()
{
    close_and_reopen(clock_type::now());
    stage_ = stage::suspended;
}

void written_stream::resume()
{
    if (stage_ == stage::suspended)
        stage_ = stage::closed;
    next_open_ = clock_type::now();
}

// Closes the device, and opens one again after a while (at once when it is replaced).
clock_type::time_point written_stream::close_and_reopen(clock_type::time_point now, clock_type::duration reopen_in)
{
    TRACE("device closed");
    device_reported_error_ = false;
    if (has_device())
        device_->close();
    stage_ = stage::closed;
    waits_for_room_ = false;
    timeline_.reset();
    tones_.clear();
    if (reopen_in > clock_type::duration{})
        asked_while_closed_.clear(); // their time passes before the next try
    next_open_ = now + reopen_in;
    return next_open_;
}

} // namespace platform
