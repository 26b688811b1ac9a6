#include "writer/written_stream.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Why these figures: docs/how-it-works.md, "Starting again" and "The stream's timeline".
// A started stream whose device takes nothing for this long has stalled (its server frozen or
// gone): longer than any device's period or server's cycle.
constexpr auto stall_after = 300ms;
// The stream is written this much short of where a tone asked for as the tones were collected
// would start, and the lag allows for it; a tone placed later than its lag by up to late_by
// starts as soon as it can, and one later still is not played.
constexpr auto placing_margin = 2ms;
constexpr auto late_by = 10ms;
// So that a tone asked for just after the timeline moved back still starts after what was written.
static_assert(placing_margin >= timeline::largest_step_back);
constexpr auto nearly_dry = 10ms;   // less written ahead is a device running short
constexpr auto warming_every = 2ms; // how often it is read while its timeline is found, or found again

} // namespace

// --- On the writer thread, or a test's: what the stream is asked ---

written_stream::written_stream(std::unique_ptr<stream_device> device, bool realtime)
    : device_(std::move(device)), realtime_(realtime)
{
    asked_while_closed_.reserve(tone_queue::capacity);
}

written_stream::~written_stream()
{
    if (has_device())
        device_->close();
}

clock_type::time_point written_stream::keep_fed(clock_type::time_point placed_until)
{
    const auto now = clock_type::now();
    switch (stage_) {
    case stage::suspended:
        return now + 1h; // until resumed
    case stage::closed:
        return now < next_open_ ? next_open_ : open_device();
    case stage::priming:
        return start_stream(now);
    default: // started
        return top_up(now, placed_until);
    }
}

void written_stream::descriptors(std::vector<pollfd>& fds) const
{
    if (!has_device())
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
    if (has_device() && std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; })
        && device_->handle(fds)) {
        TRACE("the device reports an error");
        device_reported_error_ = true; // read at the next keep_fed, which comes at once
    }
}

bool written_stream::place(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked)
{
    if (!has_device()) {
        if (stage_ == stage::closed && asked_while_closed_.size() < tone_queue::capacity)
            asked_while_closed_.push_back({frequency_hz, duration_ms, asked});
        return false;
    }
    if (!tones_.add(asked, tone(frequency_hz, format_.rate, duration_ms)))
        return false;
    // While the stream starts, or starts again, the tone waits until the device has moved, and is
    // placed on the timeline as far as it is found then, if its time has not passed, and placed
    // again once it is found; whether it is heard is not yet known.
    if (on_timeline() && !place_waiting())
        return false;
    return playing();
}

bool written_stream::all_heard() const
{
    if (!has_device())
        return true;
    if (stage_ == stage::priming) // a device that has not yet taken its first frames
        return tones_.empty();
    // A period more, as PipeWire's PulseAudio server reports its delay up to a cycle early.
    return !tones_.waiting() && heard_ >= tones_.last_end() + format_.period;
}

clock_type::duration written_stream::lag() const
{
    return playing() ? duration_of(format_.rate, ahead_->kept() + delay_beyond_ahead_) + placing_margin
                     : clock_type::duration{};
}

// --- On the writer thread, or a test's: keeping the stream fed, once started ---

clock_type::time_point written_stream::top_up(clock_type::time_point woke, clock_type::time_point placed_until)
{
    reading found;
    found.asked = clock_type::now();
    const bool error_reported = std::exchange(device_reported_error_, false);
    const int error = device_->read(found.room, found.delay);
    found.at = clock_type::now(); // after the reading: a late stamp only makes it look behind
    TRACE("read: room %lld delay %lld written %lld late %.2f ms", (long long)found.room, (long long)found.delay,
          (long long)written_, std::chrono::duration<double, std::milli>(woke - wake_at_).count());
    if (error < 0) {
        if (error == -EPIPE && !woke_late(woke))
            ahead_->ran_short(found.at);
        return error == -EPIPE ? start_again(found.at, restart::ran_dry) : close_and_reopen(found.at);
    }
    // An error its descriptors report, which its reading does not show (a plugin's hang-up), would
    // wake us again at once, for ever: the device is closed, and opened again later.
    if (error_reported)
        return close_and_reopen(found.at);
    found.ahead = std::clamp<std::int64_t>(format_.buffer - found.room, 0, written_);
    follow_moves(found);
    if (found.at - last_played_ >= first_take_within)
        return close_and_reopen(found.at, 0ms);
    if (playing() && found.at - last_move_ >= stall_after)
        return start_again(found.at, restart::stalled);
    heard_ = written_ - found.delay;
    if (on_timeline()) {
        if (found.ahead < std::min(frames_in(format_.rate, nearly_dry), format_.period / 2) && !woke_late(woke)) {
            TRACE("nearly dry: %lld ahead, %lld kept", (long long)found.ahead, (long long)ahead_->kept());
            ahead_->ran_short(found.at);
        }
        if (!follow_timeline(found))
            return start_again(found.at, restart::strayed);
    }
    return write_due(found, frames_due(found, placed_until));
}

// Counts the device's moves: the first readings of a stream just started may not yet show how a
// server takes from it, so its timeline is found from the second on. From the first, a tone
// whose time came meanwhile is heard.
void written_stream::follow_moves(const reading& found)
{
    if (written_ - found.ahead != taken_) {
        taken_ = written_ - found.ahead;
        last_move_ = found.at;
        if (stage_ == stage::starting)
            stage_ = stage::moved_once;
        else if (stage_ == stage::moved_once)
            stage_ = stage::warming_up;
    }
    if (stage_ == stage::moved_once)
        place_waiting(written_);
}

// Follows the frame the device has taken on the timeline, and places the tones waiting on it:
// false when the stream has strayed from it. The delay, beyond what is written ahead, shows the
// rest of the lag heard (a server's queue, an output path).
bool written_stream::follow_timeline(const reading& found)
{
    const bool was_playing = playing();
    const std::int64_t line_before = timeline_ ? timeline_->frame_at(found.at) : std::numeric_limits<std::int64_t>::max();
    if (!timeline_) {
        // Long enough to see a device move on a few times, a period at a time.
        const auto warm_up = std::max<clock_type::duration>(duration_of(format_.rate, 4 * format_.period), 100ms);
        timeline_.emplace(format_.rate, warm_up);
    }
    if (!was_playing)
        delay_beyond_ahead_ = std::max(delay_beyond_ahead_, found.delay - found.ahead);
    timeline_->read(found.asked, found.at, taken_);
    if (timeline_->mapped())
        stage_ = stage::playing;
    // While the timeline is found, a reading may move it on: tones placed on it as far as it
    // went, and not yet begun, are placed again. (One that moves it back, a warm-up begun
    // anew, leaves them: placed again, their places would have been written.)
    if (!was_playing && timeline_->frame_at(found.at) > line_before)
        tones_.rebase(0, written_, false);
    if (timeline_->lost())
        return false;
    place_waiting();
    return true;
}

// Never up to where a tone asked for as the tones were collected is placed (the placing margin
// short of it), nor, before the device moves, past what it would take from our start; until the
// timeline is found, no further ahead of what it took than is kept (the lag). Nor past where a
// tone waiting for the timeline belongs, as far as it is known (at once if its time came
// meanwhile).
std::int64_t written_stream::frames_due(const reading& found, clock_type::time_point placed_until) const
{
    std::int64_t due = frame_taken_at(std::min(placed_until, found.at)) + ahead_->kept() - written_;
    if (!playing())
        due = std::min(due, ahead_->kept() - found.ahead);
    if (const auto place = first_waiting_place())
        due = std::min(due, std::max<std::int64_t>(*place - written_, 0));
    return due;
}

// Writes what is due and says when to come again. While the timeline is found, never so little
// that the device, which may take a period at once, runs dry: a tone due sooner is placed where
// it is so far known.
clock_type::time_point written_stream::write_due(const reading& found, std::int64_t due)
{
    if (const std::int64_t least = taken_ + format_.period - written_; !playing() && due < least) {
        place_waiting(written_ + least);
        due = least;
    }
    if (const int failed = feed(std::min(found.room, due)); failed < 0)
        return failed == -EPIPE ? start_again(found.at, restart::ran_dry) : close_and_reopen(found.at);
    waits_for_room_ = found.room - due < format_.period;
    if (!playing())
        return found.at + (stage_ == stage::starting ? first_take_every : warming_every);
    last_played_ = found.at;
    wake_at_ = found.at
             + (timeline_->refinding() ? warming_every : ahead_->next_top_up(waits_for_room_ && wakes_on_room_));
    return wake_at_;
}

// --- On the writer thread, or a test's: placing the tones, and writing them ---

// The frame the device takes at the moment t: on the timeline, as far as it is found, and until
// the device moves as if it had taken from the stream's start on.
std::int64_t written_stream::frame_taken_at(clock_type::time_point t) const
{
    if (timeline_)
        return timeline_->frame_at(t);
    return frames_in(format_.rate, t - started_);
}

// Where the first tone that waits to be placed belongs, as far as it can be known (a warm-up's
// line is never ahead of the device); none when no tone waits.
std::optional<std::int64_t> written_stream::first_waiting_place() const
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
    const std::int64_t moved = std::min(taken_, frames_in(format_.rate, last_move_ - started_));
    const std::int64_t frame = timeline_ ? timeline_->frame_at(asked) : moved - frames_in(format_.rate, last_move_ - asked);
    return frame + ahead_->kept() + frames_in(format_.rate, placing_margin);
}

// Places the tones waiting on the stream, where each is heard the lag after it was asked for,
// those that belong before the frame `before`, or all; false when one was dropped, as that has
// already been written, by more than a moment.
bool written_stream::place_waiting(std::int64_t before)
{
    if (tones_.place([this](clock_type::time_point asked) { return place_of(asked); }, written_,
                     frames_in(format_.rate, late_by), before))
        return true;
    TRACE("a tone asked for too late to be heard at its lag: dropped (written %lld, taken %lld, mapped %d)",
          (long long)written_, (long long)taken_, playing() ? 1 : 0);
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
