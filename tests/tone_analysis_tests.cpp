// The live tests' instruments: what they allow for must be what a recording lost, no more.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "process.h"
#include "tone_analysis.h"

namespace {

// A JACK server's cycles of 1024 frames at 48 kHz (21.333 ms), as its recorder timed them: the
// recorder wakes a little late, now and then very late, and the server was woken 15 ms late
// before cycle 20, which it then dropped. (A late wake-up just before a loss, or at the very
// end, is not told from time lost: nothing later shows it was only the recorder's.)
struct cycle_case {
    const char* what;
    std::size_t from; // samples
    std::size_t to;
    double lost_ms;
};

TEST(LostTime, IsTheTimeTheServerDroppedBetweenTwoSamplesAndNotTheRecordersLateness)
{
    scratch_folder folder;
    std::string lines;
    const double cycle_us = 1024 * 1e6 / 48000;
    const double late_us[] = {3000, 40, 100, 12000, 20, 500};
    std::size_t position = 0;
    for (int k = 0; k < 38; ++k) {
        const double due_us = 5e9 + static_cast<double>(position / 1024) * cycle_us + (k >= 20 ? 15000 : 0);
        lines += std::to_string(position) + " " + std::to_string(static_cast<long long>(due_us + late_us[k % 6])) + "\n";
        position += k == 30 ? 2048 : 1024; // cycle 31 missed, its place filled with silence
    }
    write_file(folder / "cycles", lines);
    const lost_time lost = lost_time::read(folder / "cycles", 48000);

    const cycle_case cases[] = {
        {"within one cycle", 1024 * 3 + 10, 1024 * 3 + 900, 0},
        {"before the loss, across late wake-ups", 100, 1024 * 19 + 500, 0},
        {"across the loss", 1024 * 19 + 500, 1024 * 20 + 10, 15},
        {"from the start to past the loss", 0, 1024 * 25, 15},
        {"after the loss, across a missed cycle", 1024 * 20, 1024 * 35, 0},
        {"backwards", 1024 * 25, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(lost.between(c.from, c.to), c.lost_ms, 0.1) << c.what;
    EXPECT_NEAR(lost.total(), 15, 0.1);
    EXPECT_EQ(lost_time{}.between(0, 48000), 0.0) << "no cycles, nothing lost";
}

// How the dummy backend drops time: cycle 9 ends 30 ms after it was due, so cycle 10 is
// already overdue, and runs at once; the server then counts from there, 8.67 ms behind its
// clock for good (30 ms less a cycle). The recorder sees cycle 9 late by the whole 30 ms.
TEST(LostTime, CountsADroppedCycleFromTheLateCycleBeforeIt)
{
    scratch_folder folder;
    std::string lines;
    const double cycle_us = 1024 * 1e6 / 48000;
    const double behind_us = 30000 - cycle_us;
    for (int k = 0; k < 20; ++k) {
        const double at_us = 5e9 + k * cycle_us + (k == 9 ? 30000 : k > 9 ? behind_us : 0) + 50;
        lines += std::to_string(1024 * k) + " " + std::to_string(static_cast<long long>(at_us)) + "\n";
    }
    write_file(folder / "cycles", lines);
    const lost_time lost = lost_time::read(folder / "cycles", 48000);

    const cycle_case cases[] = {
        {"into the late cycle", 1024 * 8 + 500, 1024 * 9 + 10, behind_us / 1000},
        {"from the late cycle on", 1024 * 9 + 10, 1024 * 19, 0},
        {"the whole recording", 0, 1024 * 19 + 1000, behind_us / 1000},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(lost.between(c.from, c.to), c.lost_ms, 0.1) << c.what;
}

} // namespace
