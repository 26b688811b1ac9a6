#include "common/waiting.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

using namespace std::chrono_literals;

namespace {

timespec on_clock(clock_type::time_point moment)
{
    const auto since_epoch = moment.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return {
        .tv_sec = static_cast<std::time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count()),
    };
}

// The kernel waits on the word's own 32 bits. Where time_t is wider than the kernel's word (a
// 32-bit system built with 64-bit time), its deadline goes by the call that reads that layout.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
#if defined(SYS_futex) && defined(SYS_futex_time64)
constexpr long futex_call = sizeof(std::time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#elif defined(SYS_futex)
constexpr long futex_call = SYS_futex;
#else
constexpr long futex_call = SYS_futex_time64; // a 32-bit system with 64-bit time alone
#endif

} // namespace

void sleep_until(clock_type::time_point moment)
{
    const timespec until = on_clock(moment);
    // An absolute deadline: resuming after a signal handler sleeps only what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void wait_change(const std::atomic<std::uint32_t>& word, std::uint32_t seen, clock_type::time_point until)
{
    // An absolute deadline on the monotonic clock; returns at once where the word has changed.
    const timespec deadline = on_clock(until);
    const long waited = ::syscall(futex_call, static_cast<const void*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline,
                                  nullptr, FUTEX_BITSET_MATCH_ANY);
    // A kernel, or a sandbox, without this wait: looked at again shortly, as by a poll.
    if (waited == -1 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
        sleep_until(std::min(until, clock_type::now() + 2ms));
}

std::uint32_t wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t value, clock_type::time_point until)
{
    for (;;) {
        const std::uint32_t seen = word.load();
        if (seen != value || clock_type::now() >= until)
            return seen;
        wait_change(word, seen, until);
    }
}

void wake_waiting(std::atomic<std::uint32_t>& word)
{
    ::syscall(futex_call, static_cast<void*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void park()
{
    for (;;)
        ::pause();
}

} // namespace platform
