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
constexpr auto nearly_dry = 10ms;   // less written ahead is a device running short
constexpr auto warming_every = 2ms; // how often it is read while its timeline is found, or found again

} // namespace

// --- On the writer thread, or a test's: what the stream is asked ---

written_stream::written_stream(std::unique_ptr<stream_device> device) : device_(std::move(device))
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
    note_wake(now, placed_until);
    asked_turn_ = turn(now, placed_until);
    return *asked_turn_;
}

// How late this call came for the turn the last one asked: later than the room allows, the room
// is raised at once, and what is kept ahead with it, for the tones not yet placed.
void written_stream::note_wake(clock_type::time_point now, clock_type::time_point placed_until)
{
    if (!asked_turn_ || !wake_room_.woke(now - *asked_turn_, now, placed_until))
        return;
    woke_late_at_ = now;
    if (ahead_)
        ahead_->set_late_room(wake_room_.room());
}

// Whether our thread came later than the room allowed since the stream last had all that is
// kept: what the device ran short of was then ours to write, and says nothing of what it needs.
bool written_stream::held_up(clock_type::time_point now) const
{
    return woke_late_at_ && now - *woke_late_at_ <= duration_of(format_.rate, ahead_->kept());
}

clock_type::time_point written_stream::turn(clock_type::time_point now, clock_type::time_point placed_until)
{
    switch (stage_) {
    case stage::suspended:
        return now + 1h; // until resumed
    case stage::closed:
        return now < next_open_ ? next_open_ : open_device();
    case stage::priming:
        return start_stream(now);
    default: // started
        return top_up(placed_until);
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
    placed_since_lowered_ = true;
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

clock_type::time_point written_stream::top_up(clock_type::time_point placed_until)
{
    reading found;
    found.asked = clock_type::now();
    const bool error_reported = std::exchange(device_reported_error_, false);
    const int error = device_->read(found.room, found.delay);
    found.at = clock_type::now(); // after the reading: a late stamp only makes it look behind
    TRACE("read: room %lld delay %lld written %lld late %.2f ms, room for it %.1f ms", (long long)found.room,
          (long long)found.delay, (long long)written_,
          std::chrono::duration<double, std::milli>(found.asked - asked_turn_.value_or(found.asked)).count(),
          std::chrono::duration<double, std::milli>(wake_room_.room()).count());
    if (error < 0) {
        if (error == -EPIPE && !held_up(found.at))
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
        if (found.ahead < std::min(frames_in(format_.rate, nearly_dry), format_.period / 2) && !held_up(found.at)) {
            TRACE("nearly dry: %lld ahead, %lld kept", (long long)found.ahead, (long long)ahead_->kept());
            ahead_->ran_short(found.at);
        }
        if (!follow_timeline(found))
            return start_again(found.at, restart::strayed);
        lower_late_room(found.at, placed_until);
    }
    return write_due(found, frames_due(found, placed_until));
}

// Between two tones (the last one placed wholly written, none waiting), once a pause, lowers the
// room for late wake-ups where none has needed it for a while: the tone after the pause is
// placed as much sooner, the pause heard shorter by a step at most, and no tone is cut.
void written_stream::lower_late_room(clock_type::time_point now, clock_type::time_point placed_until)
{
    if (!playing() || timeline_->refinding() || !tones_.empty() || !placed_since_lowered_
        || !wake_room_.lower(now, placed_until))
        return;
    TRACE("room for late wake-ups lowered to %.1f ms", std::chrono::duration<double, std::milli>(wake_room_.room()).count());
    placed_since_lowered_ = false;
    ahead_->set_late_room(wake_room_.room());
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
    return found.at + (timeline_->refinding() ? warming_every : ahead_->next_top_up(waits_for_room_ && wakes_on_room_));
}

} // namespace platform
