#include "writer/written_stream.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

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
// The stream is written up to the placing margin short of where a tone asked for then would
// start: one asked for just after the timeline moved back still starts after what was written.
static_assert(placing_margin >= timeline::largest_step_back);
// A stream whose device had less than this written ahead keeps more ahead from then on.
constexpr auto nearly_dry = 10ms;
// How often the stream is read while its timeline is being found, or found again.
constexpr auto warming_every = 2ms;

} // namespace

written_stream::written_stream(std::unique_ptr<stream_device> device, bool realtime) : device_(std::move(device)), realtime_(realtime)
{
    unopened_.reserve(tone_queue::capacity);
}

written_stream::~written_stream()
{
    if (format_)
        device_->close();
}

clock_type::time_point written_stream::turn(clock_type::time_point placed_until)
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
        ahead_.emplace(*format_, realtime_);
        wakes_on_room_ = [&] { std::vector<pollfd> fds; device_->descriptors(fds); return !fds.empty(); }();
        block_.assign(static_cast<std::size_t>(format_->buffer), 0);
        for (const request& waiting : unopened_)
            tones_.add(waiting.asked, tone(waiting.frequency_hz, format_->rate, waiting.duration_ms));
        unopened_.clear();
        last_move_ = now;
        last_played_ = now;
        running_ = false;
    }
    if (!running_) {
        if (now - last_played_ >= first_take_within)
            return fail(now, 0ms);
        if (!begin(now))
            return fail(now);
        return now + first_take_every;
    }

    std::int64_t room = 0, delay = 0;
    const auto asked = clock_type::now();
    const bool error_reported = std::exchange(error_reported_, false);
    const int error = device_->read(room, delay);
    const auto at = clock_type::now(); // after the reading: a late stamp only makes it look behind
    TRACE("read: room %lld delay %lld written %lld late %.2f ms", (long long)room, (long long)delay, (long long)written_,
          std::chrono::duration<double, std::milli>(now - wake_at_).count());
    if (error < 0) {
        if (error == -EPIPE && !woke_late(now))
            ahead_->ran_short(at);
        return error == -EPIPE ? start_again(at, restart::ran_dry) : fail(at);
    }
    // An error its descriptors report, which its reading does not show (a plugin's hang-up), would
    // wake us again at once, for ever: the device is closed, and opened again later.
    if (error_reported)
        return fail(at);
    const std::int64_t ahead = std::clamp<std::int64_t>(format_->buffer - room, 0, written_);
    if (written_ - ahead != taken_) {
        taken_ = written_ - ahead;
        moves_ = std::min(moves_ + 1, 2);
        last_move_ = at;
    }
    if (moves_ == 1) // from the device's first move: a tone whose time came meanwhile is heard
        place_waiting(written_);
    if (at - last_played_ >= first_take_within)
        return fail(at, 0ms);
    if (playing() && at - last_move_ >= stall_after)
        return start_again(at, restart::stalled);
    // The first readings of a stream just started may not yet show how a server takes from it:
    // the timeline is found from the device's second move on, and tones are placed on it.
    heard_ = written_ - delay;
    if (moves_ > 1) {
        if (ahead < std::min(frames_in(format_->rate, nearly_dry), format_->period / 2) && !woke_late(now)) {
            TRACE("nearly dry: %lld ahead, %lld kept", (long long)ahead, (long long)ahead_->kept());
            ahead_->ran_short(at);
        }
        const bool mapped = timeline_ && timeline_->mapped();
        const std::int64_t line_before = timeline_ ? timeline_->frame_at(at) : std::numeric_limits<std::int64_t>::max();
        follow(asked, at, delay - ahead);
        // While the timeline is found, a reading may move it on: tones placed on it as far as it
        // went, and not yet begun, are placed again. (One that moves it back, a warm-up begun
        // anew, leaves them: placed again, their places would have been written.)
        if (!mapped && timeline_->frame_at(at) > line_before)
            tones_.rebase(0, written_, false);
        if (timeline_->lost())
            return start_again(at, restart::strayed);
        place_waiting();
    }
    // Never up to where a tone asked for as the tones were collected is placed (the placing
    // margin short of it), nor, before the device moves, past what it would take from our start;
    // until the timeline is found, no further ahead of what it took than is kept (the lag).
    std::int64_t due = line_at(std::min(placed_until, at)) + ahead_->kept() - written_;
    if (!playing())
        due = std::min(due, ahead_->kept() - ahead);
    // Nor past where a tone waiting for the timeline belongs, as far as it is known (at once if
    // its time came meanwhile); but, while it is found, never so little that the device, which
    // may take a period at once, runs dry: a tone due sooner is placed where it is so far known.
    if (const auto place = waiting_place())
        due = std::min(due, std::max<std::int64_t>(*place - written_, 0));
    if (const std::int64_t least = taken_ + format_->period - written_; !playing() && due < least) {
        place_waiting(written_ + least);
        due = least;
    }
    if (const int failed = feed(std::min(room, due)); failed < 0)
        return failed == -EPIPE ? start_again(at, restart::ran_dry) : fail(at);
    waits_for_room_ = room - due < format_->period;
    if (!playing())
        return at + (moves_ == 0 ? first_take_every : warming_every);
    last_played_ = at;
    wake_at_ = at + (timeline_->refinding() ? warming_every : ahead_->next_top_up(waits_for_room_ && wakes_on_room_));
    return wake_at_;
}

void written_stream::descriptors(std::vector<pollfd>& fds) const
{
    if (!format_)
        return;
    const std::size_t first = fds.size();
    device_->descriptors(fds);
    // A stream kept partly written always has room: waited for only when, topped up, the device
    // has less than a period's room left, which its descriptors say it has once a period ends.
    // Errors and hang-ups are reported whatever the events asked for.
    if (!waits_for_room_)
        for (std::size_t k = first; k < fds.size(); ++k)
            fds[k].events = 0;
}

void written_stream::handle(std::span<pollfd> fds)
{
    if (format_ && std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; })
        && device_->handle(fds)) {
        TRACE("the device reports an error");
        error_reported_ = true; // read at the next turn, which comes at once
    }
}

void written_stream::pause()
{
    fail(clock_type::now());
    paused_ = true;
}

void written_stream::resume()
{
    paused_ = false;
    next_open_ = clock_type::now();
}

bool written_stream::place(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked)
{
    if (!format_) {
        if (!paused_ && unopened_.size() < tone_queue::capacity)
            unopened_.push_back({frequency_hz, duration_ms, asked});
        return false;
    }
    if (!tones_.add(asked, tone(frequency_hz, format_->rate, duration_ms)))
        return false;
    // While the stream starts, or starts again, the tone waits until the device has moved, and is
    // placed on the timeline as far as it is found then, if its time has not passed, and placed
    // again once it is found; whether it is heard is not yet known.
    if (timeline_ && !place_waiting())
        return false;
    return playing();
}

bool written_stream::playing() const
{
    return format_ && running_ && timeline_ && timeline_->mapped();
}

bool written_stream::all_heard() const
{
    if (!format_)
        return true;
    if (!running_) // a device that has not yet taken its first frames
        return tones_.empty();
    // A period more, as PipeWire's PulseAudio server reports its delay up to a cycle early.
    return !tones_.waiting() && heard_ >= tones_.last_end() + format_->period;
}

clock_type::duration written_stream::lag() const
{
    return playing() ? duration_of(format_->rate, ahead_->kept() + hidden_) + placing_margin : clock_type::duration{};
}

// Follows where the device is: the frame it has taken up to, which moves on steadily, though often
// a period or a server's cycle at a time, whereas a delay is often a guess (a server's library
// interpolates it); it shows what the device holds beyond what is written ahead: the lag heard.
void written_stream::follow(clock_type::time_point asked, clock_type::time_point at, std::int64_t hidden)
{
    if (!timeline_) {
        // Long enough to see a device move on a few times, a period at a time.
        const auto warm_up = std::max<clock_type::duration>(duration_of(format_->rate, 4 * format_->period), 100ms);
        timeline_.emplace(format_->rate, warm_up);
    }
    if (!timeline_->mapped())
        hidden_ = std::max(hidden_, hidden);
    timeline_->read(asked, at, taken_);
}

// The frame the device takes at the moment t: on the timeline, as far as it is found, and until
// the device moves as if it had taken from the stream's start on.
std::int64_t written_stream::line_at(clock_type::time_point t) const
{
    if (timeline_)
        return timeline_->frame_at(t);
    return frames_in(format_->rate, t - started_);
}

// Where the first tone that waits to be placed belongs, as far as it can be known (a warm-up's
// line is never ahead of the device); none when no tone waits.
std::optional<std::int64_t> written_stream::waiting_place() const
{
    const auto asked = tones_.first_waiting();
    if (!asked)
        return std::nullopt;
    return place_of(*asked);
}

// Where a tone asked for at that moment is heard at its lag: on the timeline as far as it is found,
// or before, from the device's last move (not now: the place never falls back between moves), at
// no more than the time since the start (one that takes a period at once has played less of it).
std::int64_t written_stream::place_of(clock_type::time_point asked) const
{
    const std::int64_t moved = std::min(taken_, frames_in(format_->rate, last_move_ - started_));
    const std::int64_t frame = timeline_ ? timeline_->frame_at(asked) : moved - frames_in(format_->rate, last_move_ - asked);
    return frame + ahead_->kept() + frames_in(format_->rate, placing_margin);
}

// Places the tones waiting on the stream, where each is heard the lag after it was asked for,
// those that belong before the frame `before`, or all; false when one was dropped, as that has
// already been written, by more than a moment.
bool written_stream::place_waiting(std::int64_t before)
{
    if (tones_.place([this](clock_type::time_point asked) { return place_of(asked); }, written_,
                     frames_in(format_->rate, late_by), before))
        return true;
    TRACE("a tone asked for too late to be heard at its lag: dropped (written %lld, taken %lld, mapped %d)",
          (long long)written_, (long long)taken_, timeline_ && timeline_->mapped() ? 1 : 0);
    return false;
}

// Writes the next frames of the stream: silence, and the tones placed over it.
int written_stream::feed(std::int64_t frames)
{
    if (frames <= 0)
        return 0;
    const std::span<std::int16_t> block(block_.data(), static_cast<std::size_t>(std::min<std::int64_t>(frames, block_.size())));
    std::fill(block.begin(), block.end(), 0);
    tones_.mix(block, written_);
    const long taken = device_->write(block);
    if (taken < 0)
        return taken == -EAGAIN ? 0 : static_cast<int>(taken);
    written_ += taken;
    tones_.written(written_);
    return 0;
}

} // namespace platform
