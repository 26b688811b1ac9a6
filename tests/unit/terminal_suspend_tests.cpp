// The terminal's stop, taken by its handler (common/terminal_suspend.h), with the same stop sent
// again at each of the handler's system calls up to the moment the program stops: it is the same
// stop, and one continue is enough. The moment is found, and the stop sent there, by tracing the
// program's system calls (ptrace), so that each case is met exactly, on every run.
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "common/terminal_suspend.h"

namespace {

using namespace std::chrono_literals;

// A back end that plays nothing, and counts what the handler asked of it.
class counting_output final : public platform::sound_output {
public:
    bool wait_playing(platform::clock_type::time_point) override { return true; }
    play_result play(std::uint32_t, std::uint32_t) override { return {true, platform::clock_type::now()}; }
    bool suspend(platform::clock_type::duration) override
    {
        ++suspended;
        return true;
    }
    void resume() override { ++resumed; }
    bool finish() override { return true; }

    std::atomic<int> suspended{0};
    std::atomic<int> resumed{0};
};

constexpr int not_traceable = 77; // the child's status where this machine refuses ptrace

// The program under test, in a child of its own group, as a shell's job, with the stop's action
// as a shell gives it (a shell without job control starts a program with it ignored): it waits to
// be traced, takes the stop in hand, stops itself, and ends once continued, having silenced and
// resumed its sound once each.
[[noreturn]] void stopped_child(int stop)
{
    ::setpgid(0, 0);
    ::signal(stop, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        ::_exit(not_traceable);
    ::raise(SIGSTOP); // the tracer takes it from here
    counting_output output;
    platform::suspend_on_terminal_stop(output);
    ::kill(::getpid(), stop);
    ::_exit(output.suspended == 1 && output.resumed == 1 ? 0 : 2);
}

// The child, killed and waited for should the test end before it does.
class child_process {
public:
    explicit child_process(pid_t pid) : pid_(pid) {}
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // What a wait for it found: once it has ended, it is not killed.
    void seen(int status)
    {
        if (WIFEXITED(status) || WIFSIGNALED(status))
            pid_ = -1;
    }
    // Its next stop or end within the limit: false where neither came.
    bool next_state(int& status, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WUNTRACED | WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        seen(status);
        return true;
    }

private:
    pid_t pid_;
};

// ptrace's last argument, which carries a number for some requests.
void* as_data(long value)
{
    return reinterpret_cast<void*>(value);
}

enum class traced { sent_again, stopped_before, ended };

// Runs the traced child up to the system call `moment` places after the handler's first change
// of the stop's action, and sends the stop again as that call begins; then lets it run on
// untraced. sent_again, or stopped_before where the program stopped before that call; ended,
// with its status, where it ended.
traced send_again_at(child_process& child, int stop, int moment, int& status)
{
    const auto stopped_again = [&] {
        const bool stopped = ::waitpid(child.pid(), &status, 0) == child.pid() && WIFSTOPPED(status);
        child.seen(status);
        return stopped;
    };
    if (!stopped_again()) // at its own SIGSTOP
        return traced::ended;
    ::ptrace(PTRACE_SETOPTIONS, child.pid(), nullptr, as_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int deliver = 0;
    bool handled = false; // the first stop has been let through to the handler
    int counted = -1;     // system calls begun since the handler first changed the action
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child.pid(), nullptr, as_data(deliver));
        deliver = 0;
        if (!stopped_again())
            return traced::ended;
        const int signal = WSTOPSIG(status);
        if (signal != (SIGTRAP | 0x80)) { // a signal about to be delivered
            if (signal == stop && counted >= 0) {
                ::ptrace(PTRACE_DETACH, child.pid(), nullptr, as_data(stop));
                return traced::stopped_before;
            }
            handled = handled || signal == stop;
            deliver = signal == SIGSTOP ? 0 : signal;
            continue;
        }
        __ptrace_syscall_info call{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, child.pid(), as_data(sizeof call), &call);
        if (call.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (counted < 0 && handled && call.entry.nr == SYS_rt_sigaction && call.entry.args[0] == static_cast<std::uint64_t>(stop)
            && call.entry.args[1] != 0)
            counted = 0;
        if (counted >= 0 && counted++ == moment) {
            ::kill(child.pid(), stop);
            ::ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr);
            return traced::sent_again;
        }
    }
}

TEST(TerminalStop, AStopSentAgainAtAnyMomentBeforeTheProgramStopsIsTheSameStop)
{
    const struct {
        const char* name;
        int signal;
    } stops[] = {{"Ctrl-Z", SIGTSTP}, {"a background job's read", SIGTTIN}, {"a background job's write", SIGTTOU}};
    for (const auto& stop : stops) {
        int moments = 0;
        for (int moment = 0; moment < 64; ++moment) {
            const std::string name = std::string(stop.name) + ", sent again at call " + std::to_string(moment);
            child_process child(::fork());
            ASSERT_GE(child.pid(), 0);
            if (child.pid() == 0)
                stopped_child(stop.signal);
            int status = 0;
            const traced found = send_again_at(child, stop.signal, moment, status);
            if (found == traced::ended && WIFEXITED(status) && WEXITSTATUS(status) == not_traceable)
                GTEST_SKIP() << "this machine does not let a test trace its child";
            ASSERT_NE(found, traced::ended) << name;
            ASSERT_TRUE(child.next_state(status, 5s) && WIFSTOPPED(status)) << name << ": stopped";
            ::kill(child.pid(), SIGCONT);
            ASSERT_TRUE(child.next_state(status, 5s)) << name << ": neither ended nor stopped again";
            EXPECT_FALSE(WIFSTOPPED(status)) << name << ": one continue should be enough";
            if (WIFSTOPPED(status)) {
                ::kill(child.pid(), SIGCONT);
                ASSERT_TRUE(child.next_state(status, 5s)) << name << ": ended";
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": silenced and resumed once";
            if (found == traced::stopped_before)
                break;
            ++moments;
        }
        EXPECT_GE(moments, 3) << stop.name << ": the moments from the action's change to the stop";
        EXPECT_LT(moments, 64) << stop.name << ": the program should have stopped";
    }
}

} // namespace
