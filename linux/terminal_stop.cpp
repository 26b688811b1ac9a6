#include "terminal_stop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace platform {

namespace {

using namespace std::chrono_literals;

// Long enough for the sound thread to close its device; a thread stuck in a frozen sound server
// does not hold up the stop for longer.
constexpr auto silenced_within = 300ms;

sound_thread* silenced = nullptr; // set once, before the handler is installed

void on_stop(int);

void handle_stop(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // a row's write, or a pause, goes on afterwards
    sigaction(SIGTSTP, &action, nullptr);
}

// Only what is safe in a signal handler: the sound thread's lock-free silence and sound_again,
// and the calls that stop this process as the default action does.
void on_stop(int)
{
    const int saved_errno = errno;
    silenced->silence(silenced_within);

    handle_stop(SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP); // stopped here until continued
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    handle_stop(on_stop);

    silenced->sound_again();
    errno = saved_errno;
}

} // namespace

void silence_on_terminal_stop(sound_thread& sound)
{
    struct sigaction current {};
    if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        return;
    silenced = &sound;
    handle_stop(on_stop);
    // The sound thread is ended as the program exits: from then on a stop is an ordinary one.
    std::atexit([] { handle_stop(SIG_DFL); });
}

} // namespace platform
