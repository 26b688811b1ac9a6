/*
 * Turns waits into absolute deadlines on the monotonic clock, so a pause interrupted by a signal
 * still ends at its moment.
 */
#include "waiting.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "platform.h"

namespace platform {

using namespace std::chrono_literals;

void sleep_until(clock_type::time_point moment)
{
    const auto since_epoch = moment.time_since_epoch();
    // Rounded down, so that tv_nsec stays within 0 to 999,999,999, as clock_nanosleep requires.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const timespec until{
        .tv_sec = static_cast<std::time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count()),
    };
    // An absolute deadline: resuming after a signal handler sleeps only what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void park()
{
    // pause() returns after every handled signal, hence the loop.
    for (;;)
        ::pause();
}

} // namespace platform

void Sleep(std::uint32_t duration_ms)
{
    platform::sleep_until(platform::clock_type::now() + std::chrono::milliseconds(duration_ms));
}
