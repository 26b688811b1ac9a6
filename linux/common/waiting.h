// Waiting on the monotonic clock, for the pause and for the tone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC

// Sleeps until the moment has come; a signal handler that runs meanwhile does not shorten it.
void sleep_until(clock_type::time_point moment);

// Waits until the word holds other than seen, or the moment has come; it may also return
// before either, so the caller looks again. Another thread changes the word, then wakes its
// waiters with wake_waiting, which never waits itself: a server's realtime thread may call it.
void wait_change(const std::atomic<std::uint32_t>& word, std::uint32_t seen, clock_type::time_point until);
void wake_waiting(std::atomic<std::uint32_t>& word);
// Waits while the word holds `value`, until the moment has come: what it holds then.
std::uint32_t wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t value, clock_type::time_point until);

// Waits for the process to end, touching nothing: for a thread left behind, stuck in a frozen
// sound server's library as the run ended, should it come back.
[[noreturn]] void park();

} // namespace platform
