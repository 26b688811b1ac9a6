// The real sweep, end to end, without a sound device: the runs take their full 20 seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// No sound server can be reached: an empty runtime folder and a home of our own.
process_options without_sound(const scratch_folder& folder)
{
    process_options options;
    options.environment = {{"HOME", folder.path()}, {"XDG_RUNTIME_DIR", folder.path()}};
    options.unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
    return options;
}

bool well_formed(const std::string& row)
{
    return !row.empty() && row.back() == '#' && std::all_of(row.begin(), row.end() - 1, [](char c) { return c == ' '; });
}

// Both runs at once, as each takes over 20 seconds.
TEST(Program, RunsItsCourseSilentlyWithoutASoundDeviceAndReportsAFailedWrite)
{
    scratch_folder folder;
    const auto options = without_sound(folder);
    auto to_full = options;
    to_full.stdout_path = "/dev/full";

    process silent({SWEEP}, options);
    process full({SWEEP, "ignored", "--arguments"}, to_full);
    const finished quiet = silent.wait(60s);
    const finished failed = full.wait(60s);

    EXPECT_FALSE(quiet.timed_out);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "") << "nothing should be printed on standard error";
    const auto rows = split_lines(quiet.out);
    EXPECT_EQ(rows.size(), 100u);
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 100);
    for (std::size_t k = 0; k < rows.size(); ++k)
        EXPECT_TRUE(well_formed(rows[k])) << "row " << k << ": \"" << rows[k] << "\"";
    EXPECT_GE(quiet.elapsed.count(), 20.0) << "100 rows of 100 ms tones and 100 ms pauses";

    EXPECT_FALSE(failed.timed_out);
    EXPECT_EQ(failed.exit_code, 1) << "a failed write must not be reported as success";
    EXPECT_EQ(failed.err, "sweep: write error: No space left on device\n");
    EXPECT_GE(failed.elapsed.count(), 20.0) << "the rows still run their course";
}

// Where a process's signals stand, from /proc/PID/status (pending, blocked, ignored, caught, as
// masks), and each of its threads' pending and blocked ones and what it waits in.
std::string signal_state(const process& program)
{
    const std::string folder = "/proc/" + std::to_string(program.pid());
    std::string state;
    for (const auto& line : split_lines(read_file(folder + "/status")))
        if (line.starts_with("ShdPnd") || line.starts_with("SigIgn") || line.starts_with("SigCgt") || line.starts_with("PPid")
            || line.starts_with("NSpgid") || line.starts_with("NSsid"))
            state += line + " ";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error)) {
        state += "\ntask " + task.path().filename().string() + ":";
        for (const auto& line : split_lines(read_file(task.path() / "status")))
            if (line.starts_with("SigPnd") || line.starts_with("SigBlk") || line.starts_with("State"))
                state += " " + line;
        state += " wchan " + read_file(task.path() / "wchan");
    }
    return state;
}

// Ctrl-Z, and a background job's read or write at its terminal, stop the program as the shell
// expects, and it carries on to the end when continued, once: a stop that came twice before it
// stopped is one stop. All at once, as each run takes over 20 seconds.
TEST(Program, StopsOnEachStopSignalAndCarriesOnWhenContinuedOnce)
{
    struct stop_case {
        const char* name;
        std::vector<int> signals;
    };
    const stop_case cases[] = {{"Ctrl-Z", {SIGTSTP}},
                               {"a background job reading its terminal", {SIGTTIN}},
                               {"a background job writing under tostop", {SIGTTOU}},
                               {"Ctrl-Z twice, quickly", {SIGTSTP, SIGTSTP}}};
    scratch_folder folder;
    auto options = without_sound(folder);
    options.own_process_group = true; // as a job of its own, so that the stop is not discarded
    // Through ALSA's back end alone. The choice of a back end holds stops back (the sound
    // libraries' threads it starts must never take one) while it tries JACK's library and
    // PipeWire's: in the sanitizers' pass beside the live tests' servers, one run was seen
    // still in a timed wait there 3 s after its start, its stop pending and held back. That is
    // the choice's time, not the stop's, which this test measures; each back end's own stop is
    // checked on its route (StoppedDuringATone in the live tests).
    options.environment["SWEEP_SOUND"] = "alsa";
    std::vector<std::unique_ptr<process>> runs;
    for (std::size_t k = 0; k < std::size(cases); ++k)
        runs.push_back(std::make_unique<process>(std::vector<std::string>{SWEEP}, options));
    std::this_thread::sleep_for(1s);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        for (const int signal : cases[k].signals)
            runs[k]->signal(signal);
    const auto signalled = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        while (runs[k]->state() != 'T' && std::chrono::steady_clock::now() < signalled + 2s)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(runs[k]->state(), 'T') << cases[k].name << ": stopped; " << signal_state(*runs[k]);
    }
    std::this_thread::sleep_for(1s);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(runs[k]->state(), 'T') << cases[k].name << ": still stopped";
        runs[k]->signal(SIGCONT);
    }
    std::this_thread::sleep_for(500ms);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_NE(runs[k]->state(), 'T') << cases[k].name << ": one continue should be enough";
        // A run stopped again is not left stopped for the test's sake. Continued now, long before
        // its end: sent as the run before it ends, the continue would reach it as it ends too,
        // and under the sanitizers hang it there. LeakSanitizer's check at exit attaches to the
        // program's threads with ptrace, which stops them with a SIGSTOP, and waits for that stop
        // without end; a SIGCONT meanwhile discards the SIGSTOP.
        runs[k]->signal(SIGCONT);
    }
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const finished done = runs[k]->wait(60s);
        EXPECT_FALSE(done.timed_out) << cases[k].name;
        EXPECT_EQ(done.exit_code, 0) << cases[k].name;
        EXPECT_EQ(done.err, "") << cases[k].name;
        EXPECT_EQ(split_lines(done.out).size(), 100u) << cases[k].name;
        EXPECT_GE(done.elapsed.count(), 21.0) << cases[k].name << ": 20 s of rows and the second it was stopped";
    }
}

} // namespace
