// The ALSA stream's timeline: which frame of the running stream the device takes at which moment
// of our clock, found from its readings, so that each tone is written where it is heard a fixed
// lag after its Beep. Why it works so: docs/how-it-works.md, "The stream's timeline".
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
    bool refinding() const { return found_behind_at_.has_value(); }

    // The most the timeline moves back at once, as it follows a device's clock that runs slow:
    // a tone placed after such a move may start that much before what was written.
    static constexpr clock_type::duration largest_step_back = std::chrono::milliseconds(2);

    // The frame the device takes at the moment t, once mapped; before, as far as the readings
    // have shown it: never ahead of the device, but not yet where a tone is heard at its lag.
    std::int64_t frame_at(clock_type::time_point t) const;

    // At the stream's rate: see the free function below.
    std::int64_t frames_in(clock_type::duration time) const;

private:
    static constexpr double none_yet = -1e300; // below any reading

    double steady_line(clock_type::time_point t) const; // frames at the device's rate since the first reading
    void warm_up(clock_type::time_point at, std::int64_t frame, double against_line);
    void follow(clock_type::time_point asked, clock_type::time_point at, std::int64_t frame, double against_line);
    void follow_drift(clock_type::time_point at, double off);
    bool refind_after_loss(clock_type::time_point at, std::int64_t frame, double off, double behind);

    unsigned rate_;
    clock_type::duration warm_up_;
    std::optional<clock_type::time_point> first_reading_;
    std::int64_t last_frame_ = 0;
    std::int64_t largest_step_ = 0;   // the most the device moved at once while warming up
    double second_half_high_ = none_yet; // the highest reading of the warm-up's second half
    double offset_ = none_yet;        // where the stream stands against the steady line, frames
    bool mapped_ = false;
    bool lost_ = false;
    clock_type::time_point window_start_;
    double window_high_ = none_yet; // the highest reading against the timeline in this window

    // The last reading that showed the device moved, and when the reading before it was asked
    // for: it moved no sooner.
    std::int64_t moved_frame_ = 0;
    clock_type::time_point moved_after_;
    clock_type::time_point last_asked_;
    std::optional<std::int64_t> found_behind_at_;      // where the device was found behind
    clock_type::time_point behind_since_;              // and when that reading was asked for
    std::optional<clock_type::time_point> moved_on_at_; // when it moved on from there
    double moved_on_high_ = none_yet;                  // its highest reading against the timeline since
};

// How long a number of frames lasts at a rate, and how many frames a time holds.
clock_type::duration duration_of(unsigned rate, std::int64_t frames);
std::int64_t frames_in(unsigned rate, clock_type::duration time);

} // namespace platform
