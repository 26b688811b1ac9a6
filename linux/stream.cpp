#include "stream.h"

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

using namespace std::chrono_literals;

// How long after a device failed to open before it is tried again: each attempt costs a sound
// server's client library some milliseconds of work, and a server that comes back is still found
// within a few rows.
constexpr auto reopen_after = 500ms;
// How long a stream just started may take before the device takes from it: a sound server may
// take a new client's stream late, while its session manager links it to the sink (0.35 s seen)
// or while its sink wakes from idle (PulseAudio's null sink: up to 1.4 s). A device that takes
// nothing for this long is replaced: ALSA's jack plugin never reports a server that has gone,
// and a server restarted meanwhile is found only through a new device.
constexpr auto first_take_within = 2500ms;
// A running stream whose device takes nothing for this long has stalled (its server frozen or
// gone): what was written is dropped, so that it is never heard late, and the stream started
// again. Longer than any device's period or server's cycle.
constexpr auto stall_after = 300ms;
// A turn this much later than the last was the whole program stopped (Ctrl-Z): what was
// written ahead then belongs to moments that have passed.
constexpr auto stopped_after = 100ms;
// The lag has room for the sound thread to place a tone this late after it was asked for; one
// placed later than its lag allows by up to late_by starts as soon as it can, and one later
// still is not played.
constexpr auto placing_margin = 5ms;
constexpr auto late_by = 10ms;
// A stream whose device has less than nearly_dry written ahead keeps kept_more ahead from then
// on, up to most_kept.
constexpr auto nearly_dry = 10ms;
constexpr auto kept_more = 20ms;
constexpr auto most_kept = 250ms;

} // namespace

std::int64_t frames_kept(const stream_format& format)
{
    // Our wake-ups come every 5 ms, and a busy machine wakes us later still: up to 30 ms late,
    // as an ordinary user, on the two-core machines the tests run on beside three other sound
    // servers and their clients; and a PulseAudio sink takes 30 ms at a time, more than a
    // period. So 30 ms more than two periods, and never less than 40.
    const std::int64_t margin = format.rate * 30 / 1000;
    const std::int64_t floor = format.rate * 40 / 1000;
    return std::min(std::max(2 * format.period + margin, floor), format.buffer);
}

stream::stream(std::unique_ptr<stream_device> device) : device_(std::move(device)) {}

stream::~stream()
{
    if (format_)
        device_->close();
}

clock_type::time_point stream::turn()
{
    auto now = clock_type::now();
    if (!format_) {
        if (now < next_open_)
            return next_open_;
        format_ = device_->open();
        now = clock_type::now();
        if (!format_ || format_->rate == 0 || format_->period <= 0 || format_->buffer <= 0)
            return fail(now);
        kept_ = frames_kept(*format_);
        wake_ = std::clamp<clock_type::duration>(timeline(format_->rate, {}).duration_of(format_->period / 4), 2ms, 5ms);
        block_.assign(static_cast<std::size_t>(kept_), 0);
        last_move_ = now;
        last_played_ = now;
        running_ = false;
    }
    if (!running_) {
        if (!begin(now))
            return fail(now);
        return now + 1ms;
    }
    if (now - last_turn_ > stopped_after)
        return start_again(now);
    last_turn_ = now;

    std::int64_t room = 0;
    std::int64_t delay = 0;
    const int error = device_->read(room, delay);
    const auto at = clock_type::now(); // after the reading: a late stamp only makes it look behind
    if (error == -EPIPE)
        return start_again(at);
    if (error < 0)
        return fail(at);
    const std::int64_t ahead = std::clamp<std::int64_t>(format_->buffer - room, 0, written_);
    if (written_ - ahead != taken_) {
        taken_ = written_ - ahead;
        moves_ = std::min(moves_ + 1, 2);
        last_move_ = at;
    }
    if (at - last_played_ >= first_take_within)
        return replace(at);
    if (playing() && at - last_move_ >= stall_after) {
        // Started again, it has until first_take_within from when it last played to play again.
        // Emptying may take a while (a new stream on a sound server): the time is read after.
        running_ = device_->reset() == 0 && begin(clock_type::now());
        return running_ ? clock_type::now() + wake_ : fail(clock_type::now());
    }
    // The first readings of a stream just started may not yet show how a server takes from it:
    // the timeline is found from the device's second move on.
    heard_ = written_ - delay;
    if (moves_ > 1) {
        keep_more_if_nearly_dry(ahead);
        follow(at, delay - ahead);
        if (timeline_->lost())
            return start_again(at);
    }
    // Never further ahead of our own clock than a tone asked for now is placed, whatever the
    // device has taken: one that takes whatever it is given at once (a file) is fed as if it
    // played, and one that has run ahead of the timeline leaves room for the next tone.
    const auto since_start = std::chrono::duration<double>(at - started_).count() * format_->rate;
    const std::int64_t line = playing() ? timeline_->frame_at(at) : static_cast<std::int64_t>(since_start);
    const std::int64_t due = line + kept_ + timeline(format_->rate, {}).frames_in(placing_margin) - written_;
    if (const int failed = feed(std::min({room, kept_ - ahead, due})); failed < 0)
        return failed == -EPIPE ? start_again(at) : fail(at);
    if (playing())
        last_played_ = at;
    return at + (playing() ? wake_ : 1ms); // closely while the timeline is being found
}

bool stream::place(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked)
{
    if (!playing())
        return false;
    std::int64_t start = timeline_->frame_at(asked) + kept_ + timeline_->frames_in(placing_margin);
    if (start < written_) {
        if (written_ - start > timeline_->frames_in(late_by))
            return false;
        start = written_;
    }
    tones_.push_back({start, tone(frequency_hz, format_->rate, duration_ms)});
    last_end_ = std::max(last_end_, tones_.back().end());
    return true;
}

bool stream::playing() const
{
    return format_ && running_ && timeline_ && timeline_->mapped();
}

bool stream::all_heard() const
{
    // A period more, as PipeWire's PulseAudio server reports its delay up to a cycle early.
    return !playing() || heard_ >= last_end_ + format_->period;
}

clock_type::duration stream::lag() const
{
    return playing() ? timeline_->duration_of(kept_ + hidden_) + placing_margin : clock_type::duration{};
}

// Primes the stream with silence and starts it.
bool stream::begin(clock_type::time_point now)
{
    running_ = false;
    written_ = 0;
    taken_ = 0;
    moves_ = 0;
    timeline_.reset();
    hidden_ = 0;
    heard_ = 0;
    tones_.clear();
    last_end_ = -1;
    last_turn_ = now;
    started_ = now;
    if (feed(kept_) < 0 || written_ == 0 || device_->start() < 0)
        return false;
    running_ = true;
    last_turn_ = clock_type::now();
    return true;
}

// An underrun, a stream that strayed from its timeline, or a program that was stopped: what was
// written is dropped, and the stream started again, its timeline taken anew.
clock_type::time_point stream::start_again(clock_type::time_point now)
{
    last_played_ = now;
    last_move_ = now;
    // Emptying may take a while (a new stream on a sound server): the time is read after.
    if (device_->reset() < 0 || !begin(clock_type::now()))
        return fail(clock_type::now());
    return clock_type::now() + 1ms;
}

clock_type::time_point stream::replace(clock_type::time_point now)
{
    fail(now);
    next_open_ = now;
    return now;
}

clock_type::time_point stream::fail(clock_type::time_point now)
{
    if (format_)
        device_->close();
    format_.reset();
    running_ = false;
    timeline_.reset();
    tones_.clear();
    next_open_ = now + reopen_after;
    return next_open_;
}

// Follows where the device is: the frame it has taken up to, which moves on steadily, though
// often a period or a server's cycle at a time, whereas a delay is often a guess, interpolated
// by a sound server's client library. The delay shows how much the device holds beyond what is
// written ahead (a server's queue, an output path): the lag a listener hears.
void stream::follow(clock_type::time_point at, std::int64_t hidden)
{
    if (!timeline_) {
        // Long enough to see a device move on a few times, a period at a time.
        const auto warm_up = std::max<clock_type::duration>(timeline(format_->rate, {}).duration_of(4 * format_->period), 100ms);
        timeline_.emplace(format_->rate, warm_up);
    }
    if (!timeline_->mapped())
        hidden_ = std::max(hidden_, hidden);
    timeline_->read(at, taken_);
}

// A device that has taken nearly all that was written ahead (a sound server that fell behind on
// a busy machine, and caught up by taking a large block at once, or our own wake-up very late)
// may take all of it the next time, and play silence in a tone. From then on more is kept
// ahead: the tones that follow are heard that much later, each after the same lag again.
void stream::keep_more_if_nearly_dry(std::int64_t ahead)
{
    const auto buffer_cap = std::min(format_->buffer, timeline_ ? timeline_->frames_in(most_kept) : format_->buffer);
    if (!timeline_ || ahead >= timeline_->frames_in(nearly_dry) || kept_ >= buffer_cap)
        return;
    kept_ = std::min(kept_ + timeline_->frames_in(kept_more), buffer_cap);
    block_.assign(static_cast<std::size_t>(kept_), 0);
}

// Writes the next frames of the stream: silence, and the tones placed over it.
int stream::feed(std::int64_t frames)
{
    if (frames <= 0)
        return 0;
    const std::span<std::int16_t> block(block_.data(), static_cast<std::size_t>(std::min(frames, kept_)));
    std::fill(block.begin(), block.end(), 0);
    const std::int64_t end = written_ + static_cast<std::int64_t>(block.size());
    for (const auto& placed : tones_) {
        const std::int64_t from = std::max(placed.start, written_);
        const std::int64_t to = std::min(placed.end(), end);
        if (from < to)
            placed.samples.add_to(block.subspan(static_cast<std::size_t>(from - written_), static_cast<std::size_t>(to - from)),
                                  static_cast<std::uint64_t>(from - placed.start));
    }
    const long taken = device_->write(block);
    if (taken < 0)
        return taken == -EAGAIN ? 0 : static_cast<int>(taken);
    written_ += taken;
    while (!tones_.empty() && tones_.front().end() <= written_)
        tones_.pop_front();
    return 0;
}

} // namespace platform
