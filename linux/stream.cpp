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
// The stream is written no further than a tone asked for as the tones were collected would
// start, and the lag has this much room for that; one placed later than its lag allows by up to
// late_by starts as soon as it can, and one later still is not played.
constexpr auto placing_margin = 2ms;
constexpr auto late_by = 10ms;
// Our wake-ups: at most this often where the device's periods are shorter, and room for them
// to come this late, at realtime priority and without it.
constexpr auto shortest_top_up = 10ms;
constexpr auto late_at_realtime = 4ms;
constexpr auto late_otherwise = 30ms;
constexpr auto least_kept_otherwise = 40ms;
// A stream that ran dry, or whose device had less than nearly_dry written ahead, keeps
// kept_more ahead from then on, up to most_kept.
constexpr auto nearly_dry = 10ms;
constexpr auto kept_more = 20ms;
constexpr auto most_kept = 250ms;
// How often the stream is read while it waits for the device to take its first frames, and
// then while its timeline is being found.
constexpr auto first_take_every = 5ms;
constexpr auto warming_every = 1ms;

clock_type::duration late_wake(bool realtime)
{
    return realtime ? late_at_realtime : late_otherwise;
}

} // namespace

std::int64_t frames_kept(const stream_format& format, bool realtime)
{
    const std::int64_t between = std::max(format.period, frames_in(format.rate, shortest_top_up));
    std::int64_t kept = between + format.period + frames_in(format.rate, late_wake(realtime));
    if (!realtime)
        kept = std::max(kept, frames_in(format.rate, least_kept_otherwise));
    return std::min(kept, format.buffer);
}

stream::stream(std::unique_ptr<stream_device> device, bool realtime) : device_(std::move(device)), realtime_(realtime) {}

stream::~stream()
{
    if (format_)
        device_->close();
}

clock_type::time_point stream::turn(clock_type::time_point placed_until)
{
    auto now = clock_type::now();
    if (paused_)
        return now + 1h; // until resumed
    if (!format_) {
        if (now < next_open_)
            return next_open_;
        format_ = device_->open();
        now = clock_type::now();
        if (!format_ || format_->rate == 0 || format_->period <= 0 || format_->buffer <= 0)
            return fail(now);
        kept_ = frames_kept(*format_, realtime_);
        keep_more(0);
        block_.assign(static_cast<std::size_t>(format_->buffer), 0);
        last_move_ = now;
        last_played_ = now;
        running_ = false;
    }
    if (!running_) {
        if (now - last_played_ >= first_take_within)
            return replace(now);
        if (!begin(now))
            return fail(now);
        return now + first_take_every;
    }

    std::int64_t room = 0;
    std::int64_t delay = 0;
    const int error = device_->read(room, delay);
    const auto at = clock_type::now(); // after the reading: a late stamp only makes it look behind
    if (error == -EPIPE)
        return start_again(at, true);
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
        if (device_->reset() < 0 || !begin(clock_type::now()))
            return fail(clock_type::now());
        return clock_type::now() + first_take_every;
    }
    // The first readings of a stream just started may not yet show how a server takes from it:
    // the timeline is found from the device's second move on, and tones are placed on it.
    heard_ = written_ - delay;
    if (moves_ > 1) {
        if (ahead < frames_in(format_->rate, nearly_dry))
            keep_more(frames_in(format_->rate, kept_more));
        follow(at, delay - ahead);
        if (timeline_->lost())
            return start_again(at, false);
        std::erase_if(tones_, [&](placed& tone) { return !tone.start && !put_on_stream(tone); });
    }
    // Never further ahead than a tone asked for as the tones were collected is placed: one
    // asked later is never written over. Before the timeline is found, never further ahead of
    // our own clock than that, so that a device that takes whatever it is given at once (a
    // file) is fed as if it played.
    const std::int64_t due = line_at(std::min(placed_until, at)) + kept_ + frames_in(format_->rate, placing_margin) - written_;
    if (const int failed = feed(std::min(room, due)); failed < 0)
        return failed == -EPIPE ? start_again(at, true) : fail(at);
    waits_for_room_ = room < due;
    if (!playing())
        return at + (moves_ == 0 ? first_take_every : warming_every);
    last_played_ = at;
    // Spread over three quarters to the whole of the interval, so that over a second the readings
    // fall at every phase of the device's steps, and the highest of them shows where it is.
    jitter_ = jitter_ * 1103515245u + 12345u;
    const auto spread = top_up_every_ / 4 * static_cast<int>((jitter_ >> 16) % 1024) / 1024;
    return at + top_up_every_ - spread;
}

void stream::descriptors(std::vector<pollfd>& fds) const
{
    if (!format_)
        return;
    const std::size_t first = fds.size();
    device_->descriptors(fds);
    // A stream kept partly written always has room: waited for only when the device has none.
    // Errors and hang-ups are reported whatever the events asked for.
    if (!waits_for_room_)
        for (std::size_t k = first; k < fds.size(); ++k)
            fds[k].events = 0;
}

void stream::handle(std::span<pollfd> fds)
{
    if (format_ && std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; }))
        device_->handle(fds);
}

void stream::pause()
{
    fail(clock_type::now());
    paused_ = true;
}

void stream::resume()
{
    paused_ = false;
    next_open_ = clock_type::now();
}

bool stream::place(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked)
{
    if (!format_ || !running_)
        return false;
    tones_.push_back({asked, std::nullopt, tone(frequency_hz, format_->rate, duration_ms)});
    // Before the timeline is found, the tone waits for it, and is dropped if its time has passed
    // by then; whether it is heard is not yet known.
    if (timeline_ && !put_on_stream(tones_.back())) {
        tones_.pop_back();
        return false;
    }
    return playing();
}

bool stream::playing() const
{
    return format_ && running_ && timeline_ && timeline_->mapped();
}

bool stream::all_heard() const
{
    if (!format_ || !running_)
        return true;
    if (std::any_of(tones_.begin(), tones_.end(), [](const placed& tone) { return !tone.start; }))
        return false;
    // A period more, as PipeWire's PulseAudio server reports its delay up to a cycle early.
    return heard_ >= last_end_ + format_->period;
}

clock_type::duration stream::lag() const
{
    return playing() ? duration_of(format_->rate, kept_ + hidden_) + placing_margin : clock_type::duration{};
}

// Primes the stream with silence and starts it. Tones already begun on the stream it replaces
// are dropped; the others are placed again once its timeline is found.
bool stream::begin(clock_type::time_point now)
{
    std::erase_if(tones_, [&](const placed& tone) { return tone.start && *tone.start < written_; });
    for (auto& tone : tones_)
        tone.start.reset();
    running_ = false;
    written_ = 0;
    taken_ = 0;
    moves_ = 0;
    timeline_.reset();
    hidden_ = 0;
    heard_ = 0;
    last_end_ = -1;
    started_ = now;
    if (feed(kept_) < 0)
        return false;
    // A device not ready for its first frames (-EAGAIN) is tried again at the next turn.
    if (written_ > 0) {
        if (device_->start() < 0)
            return false;
        running_ = true;
    }
    return true;
}

// An underrun or a stream that strayed from its timeline: what was written is dropped, and the
// stream started again, its timeline taken anew. One that ran dry keeps more ahead from then on.
clock_type::time_point stream::start_again(clock_type::time_point now, bool ran_dry)
{
    if (ran_dry)
        keep_more(frames_in(format_->rate, kept_more));
    last_played_ = now;
    last_move_ = now;
    // Emptying may take a while (a new stream on a sound server): the time is read after.
    if (device_->reset() < 0 || !begin(clock_type::now()))
        return fail(clock_type::now());
    return clock_type::now() + first_take_every;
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
    waits_for_room_ = false;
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
        const auto warm_up = std::max<clock_type::duration>(duration_of(format_->rate, 4 * format_->period), 100ms);
        timeline_.emplace(format_->rate, warm_up);
    }
    if (!timeline_->mapped())
        hidden_ = std::max(hidden_, hidden);
    timeline_->read(at, taken_);
}

// Keeps more written ahead (none: sets the wake-ups for what is kept), up to what the device
// holds: the tones that follow are heard that much later, each after the same lag again. Our
// wake-ups come as often as what is kept, less a period and the room for their lateness,
// allows, and no less often than a period (or 10 ms).
void stream::keep_more(std::int64_t frames)
{
    const unsigned rate = format_->rate;
    kept_ = std::min({kept_ + frames, std::max(kept_, frames_in(rate, most_kept)), format_->buffer});
    const auto longest = duration_of(rate, std::max(format_->period, frames_in(rate, shortest_top_up)));
    top_up_every_ = std::clamp(duration_of(rate, kept_ - format_->period) - late_wake(realtime_), clock_type::duration{2ms}, longest);
}

// The frame the device takes at the moment t: on the timeline, as far as it is found, and until
// the device moves as if it had taken from the stream's start on.
std::int64_t stream::line_at(clock_type::time_point t) const
{
    if (timeline_)
        return timeline_->frame_at(t);
    return frames_in(format_->rate, t - started_);
}

// Places a tone on the stream where it is heard the lag after it was asked for; false when
// that has already been written, by more than a moment.
bool stream::put_on_stream(placed& tone)
{
    std::int64_t start = timeline_->frame_at(tone.asked) + kept_ + frames_in(format_->rate, placing_margin);
    if (start < written_) {
        if (written_ - start > frames_in(format_->rate, late_by))
            return false;
        start = written_;
    }
    tone.start = start;
    last_end_ = std::max(last_end_, tone.end());
    return true;
}

// Writes the next frames of the stream: silence, and the tones placed over it.
int stream::feed(std::int64_t frames)
{
    if (frames <= 0)
        return 0;
    const std::span<std::int16_t> block(block_.data(), static_cast<std::size_t>(std::min<std::int64_t>(frames, block_.size())));
    std::fill(block.begin(), block.end(), 0);
    const std::int64_t end = written_ + static_cast<std::int64_t>(block.size());
    for (const auto& placed : tones_) {
        if (!placed.start)
            continue;
        const std::int64_t from = std::max(*placed.start, written_);
        const std::int64_t to = std::min(placed.end(), end);
        if (from < to)
            placed.samples.add_to(block.subspan(static_cast<std::size_t>(from - written_), static_cast<std::size_t>(to - from)),
                                  static_cast<std::uint64_t>(from - *placed.start));
    }
    const long taken = device_->write(block);
    if (taken < 0)
        return taken == -EAGAIN ? 0 : static_cast<int>(taken);
    written_ += taken;
    std::erase_if(tones_, [&](const placed& tone) { return tone.start && tone.end() <= written_; });
    return 0;
}

} // namespace platform
