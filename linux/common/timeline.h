// The stream's timeline: which frame of the running stream the device takes at which moment of
// the program's clock, so that each tone is written where it will be heard a fixed lag after
// its Beep was called.
//
// A device reports how far it has taken the stream, but many move a period at a time, a card
// at its interrupt, a server at its cycle, and a reading taken between moves is behind by up to
// a period; none runs ahead of the truth. So the timeline follows the highest of the readings
// against a steady line at the device's rate: over a short warm-up it takes its place, and then,
// two seconds at a time, it follows the device's clock against ours where the two have drifted
// apart by more than two milliseconds, two milliseconds at a time (at once where the device has
// run ahead by more than five). A tone is placed once, when it is asked for, so a
// correction moves the silence between tones and never a tone.
//
// Once warm, the stream reads the device about once a period, at no fixed phase to its steps,
// so a single reading may be behind by up to one step (the most the device moved at once while
// warming up); one further behind by more than a few milliseconds has lost time (a sound server
// that stalled). Until it is found again, from its highest readings over four steps once it moves
// on, the timeline goes no further than the device can have gone since it last moved; then it
// takes that place at once, so that the tones after it keep their lag. One that moves on from
// there by more than a step beyond the time since lost nothing (the reading was one given late,
// or it caught up at once), and the timeline stays. One far behind (a quarter of a second) is
// lost.
#pragma once

#include <cstdint>
#include <optional>

#include "common/waiting.h"

namespace platform {

class timeline {
public:
    // For a stream at rate frames a second, taking warm_up over its first readings.
    timeline(unsigned rate, clock_type::duration warm_up);

    // A reading, asked for at the moment asked and returned at the moment at: the device had
    // taken the stream up to frame (or further).
    void read(clock_type::time_point asked, clock_type::time_point at, std::int64_t frame);
    void read(clock_type::time_point at, std::int64_t frame) { read(at, at, frame); }

    // Whether the readings have shown where the stream is; frame_at is known from then on.
    bool mapped() const { return mapped_; }
    // Whether the stream has fallen a quarter of a second behind the timeline: it lost more time
    // than the rows can carry (the program was stopped, the server frozen). Take it again.
    bool lost() const { return lost_; }
    // Whether the device was found behind by more than a step, and its place is being found
    // again: the stream reads it as closely as while warming up.
    bool refinding() const { return behind_at_.has_value(); }

    // The most the timeline moves back at once, as it follows a device's clock that runs slow:
    // a tone placed after such a move may start that much before what was written.
    static constexpr clock_type::duration largest_step_back = std::chrono::milliseconds(2);

    // The frame the device takes at the moment t, once mapped; before, as far as the readings
    // have shown it: never ahead of the device, but not yet where a tone is heard at its lag.
    std::int64_t frame_at(clock_type::time_point t) const;

    // At the stream's rate: see the free function below.
    std::int64_t frames_in(clock_type::duration time) const;

private:
    double nominal(clock_type::time_point t) const; // the steady line, frames
    bool refind(clock_type::time_point at, std::int64_t frame, double off, double behind);

    unsigned rate_;
    clock_type::duration warm_up_;
    std::optional<clock_type::time_point> first_; // the first reading
    std::int64_t last_frame_ = 0;
    std::int64_t step_ = 0;       // the most the device moved at once while warming up
    double later_high_ = -1e300;  // the highest reading of the warm-up's second half
    double offset_ = -1e300;      // where the stream stands against the steady line, frames
    bool mapped_ = false;
    bool lost_ = false;
    clock_type::time_point window_start_;
    double window_high_ = -1e300; // the highest reading against the timeline in this window

    // The last reading that showed the device moved, and when the reading before it was asked
    // for: it moved no sooner.
    std::int64_t moved_frame_ = 0;
    clock_type::time_point moved_after_;
    clock_type::time_point last_asked_;
    std::optional<std::int64_t> behind_at_;        // where the device was found behind
    clock_type::time_point behind_since_;          // and when that reading was asked for
    std::optional<clock_type::time_point> resumed_; // when it moved on from there
    double resumed_high_ = -1e300;                 // its highest reading against the timeline since
};

// How long a number of frames lasts at a rate, and how many frames a time holds.
clock_type::duration duration_of(unsigned rate, std::int64_t frames);
std::int64_t frames_in(unsigned rate, clock_type::duration time);

} // namespace platform
