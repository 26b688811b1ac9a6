#include "common/timeline.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

using namespace std::chrono_literals;

// How often the timeline is held against the device's clock, and by how much the two may differ
// before it follows: a card's clock drifts from ours by some tens of parts a million, a
// millisecond in half a minute, and PulseAudio's requests, by which its position moves, come
// a few milliseconds early or late as it renders.
constexpr auto follow_every = 2s;
constexpr auto follow_beyond = 2ms;
constexpr auto follow_at_once = 5ms;
// The first is short: a server catching up after a pause or a restart may take unevenly while
// the timeline is found, and is followed within a few rows.
constexpr auto first_window = 500ms;
// How closely the warm-up's last reading must follow its highest, beyond a step.
constexpr auto steady_within = 2ms;
// A device this far behind the timeline has lost more time than the rows can carry (a server
// that was frozen, the program stopped): its stream is taken anew. One less far behind keeps
// its stream: started again, it would break the tone playing.
constexpr auto far_behind = 250ms;
// A reading behind the timeline by more than a step and this shows that the device lost time
// (its server stalled, and goes on from where it stood): more than a server's uneven requests.
constexpr auto lost_time_beyond = 10ms;

} // namespace

// --- On the writer thread, or a test's: the stream's readings ---

timeline::timeline(unsigned rate, clock_type::duration warm_up) : rate_(rate), warm_up_(warm_up) {}

void timeline::read(clock_type::time_point asked, clock_type::time_point at, std::int64_t frame)
{
    if (!first_reading_)
        first_reading_ = at;
    if (frame > moved_frame_) {
        moved_frame_ = frame;
        moved_after_ = last_asked_;
    }
    last_asked_ = asked;
    const double against_line = static_cast<double>(frame) - steady_line(at);
    if (mapped_)
        follow(asked, at, frame, against_line);
    else
        warm_up(at, frame, against_line);
}

// The timeline takes the place of the highest reading over the warm-up.
void timeline::warm_up(clock_type::time_point at, std::int64_t frame, double against_line)
{
    if (offset_ > none_yet)
        largest_step_ = std::max(largest_step_, frame - last_frame_);
    last_frame_ = frame;
    offset_ = std::max(offset_, against_line);
    if (at - *first_reading_ >= warm_up_ / 2)
        second_half_high_ = std::max(second_half_high_, against_line);
    if (at - *first_reading_ < warm_up_)
        return;
    // A device that has not kept its rate over the warm-up (a server that took a block at once
    // and then slowed, as one may as it starts a stream) is watched again from here: the highest
    // reading of the warm-up's second half is further behind the highest of all than a step
    // explains.
    if (second_half_high_ < offset_ - static_cast<double>(largest_step_ + frames_in(steady_within))) {
        first_reading_ = at;
        offset_ = static_cast<double>(frame);
        second_half_high_ = none_yet;
        return;
    }
    mapped_ = true;
    window_start_ = at - follow_every + first_window;
}

// Once mapped: a device far behind is lost, one that ran ahead followed at once, one that lost
// time found again, and otherwise its clock followed as it drifts from ours.
void timeline::follow(clock_type::time_point asked, clock_type::time_point at, std::int64_t frame, double against_line)
{
    const double off = against_line - offset_;
    // Far behind the line, against the moment the reading was asked for (a reading stamped late
    // only looks behind): known at once, unless the reading itself took long.
    const double behind = static_cast<double>(frame) - steady_line(asked) - offset_;
    const auto far = static_cast<double>(frames_in(far_behind));
    if (at - asked <= steady_within && behind < -far - static_cast<double>(largest_step_)) {
        lost_ = true;
        return;
    }
    if (off > static_cast<double>(frames_in(follow_at_once))) {
        // A device that has run ahead (one that takes more at once, as a server whose cycle grew)
        // is followed at once: a tone placed now would be written where it has already taken.
        offset_ += off;
        window_high_ = 0;
        found_behind_at_.reset();
        moved_on_at_.reset();
        moved_on_high_ = none_yet;
        return;
    }
    if (!refind_after_loss(at, frame, off, behind))
        follow_drift(at, off);
}

// Every two seconds, the timeline moves to the highest reading where that is more than a
// device's noise off it: two milliseconds at a time, so that no pause changes by more; at once
// where the device has run ahead, or tones would be written where it has already taken. One
// further behind has lost time (a sound server late on a busy machine), which every tone written
// so far keeps, so the timeline keeps it too, and comes back two milliseconds at a time.
void timeline::follow_drift(clock_type::time_point at, double off)
{
    window_high_ = std::max(window_high_, off);
    if (at - window_start_ < follow_every)
        return;
    if (window_high_ < -static_cast<double>(frames_in(far_behind)))
        lost_ = true;
    else if (std::abs(window_high_) > static_cast<double>(frames_in(follow_beyond))) {
        const auto step = static_cast<double>(frames_in(largest_step_back));
        offset_ += window_high_ > static_cast<double>(frames_in(follow_at_once)) ? window_high_
                                                                                : std::clamp(window_high_, -step, step);
    }
    window_start_ = at;
    window_high_ = none_yet;
}

// A device that lost time is found again: from the moment it moves on, its highest reading over
// four steps (read closely, so within a reading's interval of its true place) is where it is,
// if that is further behind than a server's uneven requests leave it; less far behind, it is
// followed as a drift. Followed back a step at a time instead, every tone until then would be
// heard late by what it lost. Returns whether the reading was taken for that.
bool timeline::refind_after_loss(clock_type::time_point at, std::int64_t frame, double off, double behind)
{
    if (!found_behind_at_) {
        // Against the moment the reading was asked for, however long it took: a reading taken
        // late only looks less behind, so that the stream is never written on far ahead of it.
        if (behind >= -static_cast<double>(largest_step_ + frames_in(lost_time_beyond)))
            return false;
        found_behind_at_ = frame;
        behind_since_ = last_asked_; // where it stood no later than this
        return true;
    }
    if (!moved_on_at_) {
        if (frame <= *found_behind_at_)
            return true;
        // Moved on by more than a step beyond the time since: the reading behind was one the
        // device gave late (a sound server's position not yet brought up to date), or it caught
        // up at once; either way it lost nothing. One that lost time goes on from where it stood.
        if (static_cast<double>(frame - *found_behind_at_) > static_cast<double>(frames_in(at - behind_since_) + largest_step_)) {
            found_behind_at_.reset();
            return false;
        }
        moved_on_at_ = at;
    }
    moved_on_high_ = std::max(moved_on_high_, off);
    if (at - *moved_on_at_ < duration_of(rate_, 4 * largest_step_) + steady_within)
        return true;
    if (moved_on_high_ < -static_cast<double>(frames_in(lost_time_beyond)))
        offset_ += moved_on_high_;
    found_behind_at_.reset();
    moved_on_at_.reset();
    moved_on_high_ = none_yet;
    window_start_ = at;
    window_high_ = none_yet;
    return true;
}

// --- On the writer thread, or a test's: where the stream is ---

std::int64_t timeline::frame_at(clock_type::time_point t) const
{
    const auto on_line = std::llround(steady_line(t) + offset_);
    if (!found_behind_at_)
        return on_line;
    // Found behind: no further than the device can have gone since it last moved, a step at most.
    const std::int64_t since = std::clamp<std::int64_t>(frames_in(t - moved_after_), 0, largest_step_);
    return std::min<std::int64_t>(on_line, moved_frame_ + since);
}

std::int64_t timeline::frames_in(clock_type::duration time) const
{
    return platform::frames_in(rate_, time);
}

clock_type::duration duration_of(unsigned rate, std::int64_t frames)
{
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

std::int64_t frames_in(unsigned rate, clock_type::duration time)
{
    return std::llround(std::chrono::duration<double>(time).count() * rate);
}

double timeline::steady_line(clock_type::time_point t) const
{
    return std::chrono::duration<double>(t - first_reading_.value_or(t)).count() * rate_;
}

} // namespace platform
