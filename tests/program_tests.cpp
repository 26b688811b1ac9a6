// The real sweep, end to end, without a sound device: the runs take their full 20 seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "process.h"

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

// Ctrl-Z stops the program as the shell expects, and it carries on to the end when continued.
TEST(Program, StopsOnTheTerminalsStopAndCarriesOnWhenContinued)
{
    scratch_folder folder;
    auto options = without_sound(folder);
    options.own_process_group = true; // as a job of its own, so that the stop is not discarded
    process sweep({SWEEP}, options);
    std::this_thread::sleep_for(1s);
    sweep.signal(SIGTSTP);
    const auto state = [&] {
        std::ifstream stat("/proc/" + std::to_string(sweep.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto end = text.rfind(')');
        return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
    };
    const auto signalled = std::chrono::steady_clock::now();
    while (state() != 'T' && std::chrono::steady_clock::now() < signalled + 2s)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state(), 'T') << "stopped";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(state(), 'T') << "still stopped";
    sweep.signal(SIGCONT);
    const finished done = sweep.wait(60s);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(split_lines(done.out).size(), 100u);
    EXPECT_GE(done.elapsed.count(), 21.0) << "20 s of rows and the second it was stopped";
}

} // namespace
