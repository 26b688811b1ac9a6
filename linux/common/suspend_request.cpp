/*
 * Carries a stop and its answer between a signal handler and the sound thread. suspend raises the
 * flag, numbers the request and wakes the thread, whose answer copies that number back. The
 * atomics hold the state, and the eventfds only end a poll, so a spare wake does no harm.
 */
#include "common/suspend_request.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

void wake_fd(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd, &one, sizeof one);
}

void drain(int fd)
{
    // One read resets the counter, however many wakes it gathered; at zero it fails at once
    // instead of blocking.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(fd, &count, sizeof count);
}

} // namespace

suspend_request::suspend_request()
    : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), answer_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

suspend_request::~suspend_request()
{
    for (const int fd : {wake_fd_, answer_fd_})
        if (fd >= 0)
            close(fd);
}

bool suspend_request::suspend(clock_type::duration within)
{
    if (!usable())
        return false;
    const auto until = clock_type::now() + within;
    suspended_.store(true);
    const unsigned asked = asked_.fetch_add(1) + 1;
    wake_fd(wake_fd_);
    while (answered_.load() != asked) {
        // Rounded up, so that 0.4 ms left still polls for 1 ms rather than counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd answer{answer_fd_, POLLIN, 0};
        if (poll(&answer, 1, static_cast<int>(left.count())) > 0)
            drain(answer_fd_);
    }
    return true;
}

void suspend_request::resume()
{
    suspended_.store(false);
    wake();
}

void suspend_request::wake() const
{
    if (wake_fd_ >= 0)
        wake_fd(wake_fd_);
}

void suspend_request::take() const
{
    drain(wake_fd_);
}

void suspend_request::answer()
{
    // Read once: a late answer to request 4 leaves request 5 waiting for its own.
    const unsigned asked = asked_.load();
    if (suspended_.load() && answered_.load() != asked) {
        answered_.store(asked);
        wake_fd(answer_fd_);
    }
}

sigset_t suspend_held_back::signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&stops, signal);
    return stops;
}

suspend_held_back::suspend_held_back()
{
    const sigset_t stops = signals();
    pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

suspend_held_back::~suspend_held_back()
{
    // Restores the saved mask rather than unblocking, so that an inner hold leaves an outer one in
    // force.
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

} // namespace platform
