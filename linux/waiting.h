// Waiting on the monotonic clock, for the pause and for the tone.
#pragma once

#include <chrono>

namespace platform {

using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC

// Sleeps until the moment has come; a signal handler that runs meanwhile does not shorten it.
void sleep_until(clock_type::time_point moment);

// Waits for the process to end, touching nothing: for a thread left behind, stuck in a frozen
// sound server's library as the run ended, should it come back.
[[noreturn]] void park();

} // namespace platform
