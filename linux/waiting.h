// Waiting on the monotonic clock, for the pause and for the sound.
#pragma once

#include <chrono>

namespace platform {

using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC

// Sleeps until the moment has come; a signal handler that runs meanwhile does not shorten it.
void sleep_until(clock_type::time_point moment);

// A deadline for a wait made of short steps, which time spent stopped (Ctrl-Z) does not use
// up: a step that wakes much later than it asked was the whole process stopped, not whatever
// it waits for being slow, so the deadline moves on by as much.
class deadline {
public:
    explicit deadline(clock_type::time_point at) : at_(at) {}

    // To be called after each step, with the moment the step asked to wake at.
    void woke(clock_type::time_point asked);

    clock_type::time_point at() const { return at_; }
    bool passed() const { return clock_type::now() >= at_; }

private:
    clock_type::time_point at_;
};

} // namespace platform
