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
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(fd, &count, sizeof count);
}

std::atomic<clock_type::rep> stood_still{0}; // the run's, over every stop

} // namespace

clock_type::duration sound_stood_still()
{
    return clock_type::duration(stood_still.load());
}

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
    stuck_.store(false);
    wake_fd(wake_fd_);
    while (answered_.load() != asked) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0) {
            stuck_.store(true); // held in a frozen server's library: the continue waits for nothing
            return false;
        }
        pollfd answer{answer_fd_, POLLIN, 0};
        if (poll(&answer, 1, static_cast<int>(left.count())) > 0)
            drain(answer_fd_);
    }
    return true;
}

void suspend_request::resume()
{
    if (!suspended_.load() || closed_.load() || stuck_.load()) {
        suspended_.store(false);
        wake();
        return; // nothing was taken off, or nobody is there to play it again
    }
    replay_.store(value(replay::awaited)); // before the thread can see the continue
    suspended_.store(false);
    wake();
    const auto until = clock_type::now() + played_again_within;
    constexpr auto looked_at_every = std::chrono::milliseconds(2); // for another stop
    while (wait_while(replay_, value(replay::awaited), std::min(until, clock_type::now() + looked_at_every))
           == value(replay::awaited)) {
        if (suspend_held_back::pending())
            return;
        auto awaited = value(replay::awaited);
        if (clock_type::now() >= until && replay_.compare_exchange_strong(awaited, value(replay::given_up)))
            return;
    }
}

bool suspend_request::played_again(clock_type::duration moved)
{
    auto awaited = value(replay::awaited);
    if (!replay_.compare_exchange_strong(awaited, value(replay::played)))
        return false;
    stood_still.fetch_add(moved.count());
    wake_waiting(replay_);
    return true;
}

void suspend_request::closed()
{
    closed_.store(true);
    played_again({}); // a continue that waits for it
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

bool suspend_held_back::pending()
{
    sigset_t waiting;
    const sigset_t stops = signals();
    if (sigpending(&waiting) != 0)
        return false;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&stops, signal) == 1 && sigismember(&waiting, signal) == 1)
            return true;
    return false;
}

suspend_held_back::suspend_held_back()
{
    const sigset_t stops = signals();
    pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

suspend_held_back::~suspend_held_back()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

} // namespace platform
