// Waiting on the monotonic clock, for the pause and for the tone.
#pragma once

#include <chrono>

namespace platform {

using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC

// Sleeps until the moment has come; a signal handler that runs meanwhile does not shorten it.
void sleep_until(clock_type::time_point moment);

} // namespace platform
