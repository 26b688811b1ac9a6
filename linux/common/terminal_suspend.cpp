#include "common/terminal_suspend.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

using namespace std::chrono_literals;

// Long enough for the sound thread to close its device; a thread stuck in a frozen sound server
// does not hold up the stop for longer.
constexpr auto suspended_within = 300ms;

sound_output* suspended_sound = nullptr; // set once, before the handler is installed

// The signals that stop a program: the terminal's stop (Ctrl-Z), and a background job's read
// from its terminal or, under "stty tostop", write to it.
constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
sigset_t handled; // those not ignored as the program started, set once

void handle_stop(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int other : stop_signals)
        sigaddset(&action.sa_mask, other); // one stop at a time
    action.sa_flags = SA_RESTART; // a row's write, or a pause, goes on afterwards
    sigaction(signal, &action, nullptr);
}

// A stop that came again while this one was being taken is the same stop: ignoring a signal
// discards it where it is pending, so that one continue is enough.
void forget_pending(int signal, void (*handler)(int))
{
    handle_stop(signal, SIG_IGN);
    handle_stop(signal, handler);
}

// A process's parent and group, from /proc/<pid>/stat, with the calls a signal handler may make:
// false where it cannot be read.
bool parent_and_group(pid_t pid, pid_t& parent, pid_t& group)
{
    char path[32] = "/proc/";
    char digits[12];
    int count = 0;
    for (auto left = static_cast<unsigned>(pid); left != 0 && count < 12; left /= 10)
        digits[count++] = static_cast<char>('0' + left % 10);
    std::size_t at = 6;
    while (count > 0)
        path[at++] = digits[--count];
    for (const char c : {'/', 's', 't', 'a', 't', '\0'})
        path[at++] = c;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the fields after its last ')'.
    ssize_t k = got;
    while (k > 0 && text[k - 1] != ')')
        --k;
    k += 2; // past " S", to the space before the parent
    pid_t* const fields[] = {&parent, &group};
    for (pid_t* field : fields) {
        if (k >= got || text[k] != ' ')
            return false;
        *field = 0;
        for (++k; k < got && text[k] >= '0' && text[k] <= '9'; ++k)
            *field = *field * 10 + (text[k] - '0');
    }
    return k < got && text[k] == ' ';
}

// Whether this process's group is orphaned: no member has its parent in another group of the
// same session (a shell's, that could continue it). The kernel discards a stop sent to such a
// group, so the program plays on. Every process in /proc is looked at, with the calls a signal
// handler may make; anything unknown counts as not orphaned, so that no stop is ignored.
bool group_orphaned()
{
    const pid_t self = ::getpid();
    const pid_t group = ::getpgrp();
    const pid_t session = ::getsid(0);
    const int processes = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (processes < 0)
        return false;
    // Entries as getdents64 lays them out: the record's length at byte 16, the name from 19.
    constexpr std::size_t length_at = 16;
    constexpr std::size_t name_at = 19;
    alignas(8) char entries[4096];
    bool seen_self = false;
    bool linked = false;
    long got = 0;
    while (!linked && (got = ::syscall(SYS_getdents64, processes, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got && !linked;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + length_at, sizeof length);
            const char* name = entries + at + name_at;
            at += length;
            pid_t pid = 0;
            for (; *name >= '0' && *name <= '9'; ++name)
                pid = pid * 10 + (*name - '0');
            pid_t parent = 0;
            pid_t its_group = 0;
            if (pid == 0 || *name != '\0' || !parent_and_group(pid, parent, its_group) || its_group != group)
                continue;
            seen_self = seen_self || pid == self;
            const pid_t parent_group = parent > 0 ? ::getpgid(parent) : group;
            linked = parent_group < 0 || (parent_group != group && ::getsid(parent) == session);
        }
    }
    ::close(processes);
    return got == 0 && !linked && seen_self;
}

// Only what is safe in a signal handler: the back end's lock-free silence and resume, and
// the calls that stop this process as the default action does.
void on_stop(int signal)
{
    const int saved_errno = errno;
    if (group_orphaned()) {
        errno = saved_errno;
        return; // it would not stop: the sound plays on
    }
    suspended_sound->suspend(suspended_within);

    forget_pending(signal, SIG_DFL);
    // Raised while still held back, then let through: one that came again since it was forgotten
    // is pending with it, one stop, and the continue discards it. Let through before the raise,
    // such a one would stop the program, and the raise stop it again once it was continued.
    raise(signal);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr); // stopped here until continued
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (const int any : stop_signals)
        if (sigismember(&handled, any) == 1)
            forget_pending(any, on_stop);

    suspended_sound->resume();
    errno = saved_errno;
}

} // namespace

void suspend_on_terminal_stop(sound_output& sound)
{
    suspended_sound = &sound;
    sigemptyset(&handled);
    for (const int signal : stop_signals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&handled, signal);
    }
    for (const int signal : stop_signals)
        if (sigismember(&handled, signal) == 1)
            handle_stop(signal, on_stop);
    // The sound is ended as the program exits: from then on a stop is an ordinary one.
    std::atexit([] {
        for (const int signal : stop_signals)
            if (sigismember(&handled, signal) == 1)
                handle_stop(signal, SIG_DFL);
    });
}

} // namespace platform
