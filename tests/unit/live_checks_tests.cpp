// The live tests' instruments: what they allow for must be what a recording lost, no more; a
// recorder asked to end must be let end, as it writes what it holds only then; and a run's
// rhythm is measured as printed and as heard; and the machine's own record shows when it held a
// program up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "support/live_checks.h"
#include "support/process.h"
#include "support/tone_analysis.h"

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
    EXPECT_EQ(lost.losses(0, position, 1), std::vector<std::size_t>{1024 * 20}) << "one loss, where it was";
    EXPECT_TRUE(lost.losses(1024 * 21, position, 1).empty());
    EXPECT_NEAR(lost.cycle_ms(), cycle_us / 1000, 0.01);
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

// A JACK server that waited for a client held up every client after it, the recorder among them:
// the longest time between two of the recorder's cycles shows it, wherever it falls.
TEST(LostTime, TellsTheLongestWaitForACycle)
{
    scratch_folder folder;
    std::string lines;
    const double cycle_us = 1024 * 1e6 / 48000;
    double at_us = 5e9;
    for (int k = 0; k < 30; ++k) {
        at_us += k == 12 ? 800000 : cycle_us; // cycle 12 came 800 ms after cycle 11
        lines += std::to_string(1024 * k) + " " + std::to_string(static_cast<long long>(at_us)) + "\n";
    }
    write_file(folder / "cycles", lines);
    const lost_time cycles = lost_time::read(folder / "cycles", 48000);
    const cycle_case cases[] = {
        {"before the wait", 0, 1024 * 10 + 5, cycle_us / 1000},
        {"across it", 1024 * 10, 1024 * 13, 800},
        {"to the cycle before it: the wait for the next", 1024 * 5, 1024 * 11 + 500, 800},
        {"within the cycle before it", 1024 * 11 + 5, 1024 * 11 + 900, 800},
        {"after it", 1024 * 12, 1024 * 29 + 100, cycle_us / 1000},
        {"from the last cycle: none after it", 1024 * 29, 1024 * 29 + 100, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(cycles.longest_wait_ms(c.from, c.to), c.lost_ms, 0.01) << c.what;
    EXPECT_EQ(lost_time{}.longest_wait_ms(0, 48000), 0.0) << "no cycles";
}

// PipeWire's recorder beside a 128-frame client (2.67 ms cycles), as it timed the cycles it took:
// a recorder late by several cycles takes the buffers waiting at once, each with the latest
// cycle's time, and loses nothing; a buffer it never took (its queue full) is a cycle missing
// from its samples for good, one cycle's time more between two of its lines.
TEST(RecorderCycles, AreLostOnlyWhereTheSamplesFallBehindTheTimesForGood)
{
    struct lost_case {
        const char* what;
        std::vector<int> missed; // cycles never taken
        std::vector<int> late;   // cycles taken three cycles late, with the ones waiting after them
        int lost;
        // The graph started on 2048-frame cycles, the last of which brought it only 128 frames,
        // before the client asking for 128 joined.
        bool long_start = false;
        int until = 2000; // the cycle the program ended at: what was lost after it holds no tone
        int from = 0;     // the cycle the first tone starts in: what was lost before it holds none
        int to = 1900;    // the cycle the last tone ends in
    };
    const lost_case cases[] = {
        {"on time", {}, {}, 0},
        {"late now and then", {}, {200, 900, 1500}, 0},
        {"one missed", {700}, {}, 1},
        {"late, then one missed while late", {1201}, {400, 1200}, 1},
        {"three missed apart", {300, 1000, 1700}, {}, 3},
        {"started on a longer cycle", {}, {}, 0, true},
        {"started on a longer cycle, one missed", {900}, {}, 1, true},
        {"one missed after the program ended", {1900}, {}, 0, false, 1800},
        {"one missed before the first tone", {100}, {}, 0, false, 2000, 400},
        {"one missed in the last tone, just before the program ended", {1880}, {}, 1, false, 1920, 0, 1900},
    };
    const double cycle_us = 128 * 1e6 / 48000;
    for (const auto& c : cases) {
        scratch_folder folder;
        std::string lines;
        std::size_t position = 0;
        if (c.long_start) {
            const double long_us = 2048 * 1e6 / 48000;
            lines = "0 " + std::to_string(static_cast<long long>(5e9 - 2 * long_us)) + "\n2048 "
                  + std::to_string(static_cast<long long>(5e9 - long_us)) + "\n";
            position = 2048 + 128;
        }
        for (int k = 0; k < 2000; ++k) {
            if (std::find(c.missed.begin(), c.missed.end(), k) != c.missed.end())
                continue;
            // Taken late with the two after it: each stamped with the third's time.
            int stamped = k;
            for (const int at : c.late)
                if (k >= at && k < at + 3)
                    stamped = at + 2;
            lines += std::to_string(position) + " " + std::to_string(static_cast<long long>(5e9 + stamped * cycle_us + 30)) + "\n";
            position += 128;
        }
        write_file(folder / "cycles", lines);
        EXPECT_EQ(cycles_lost_by_times(folder / "cycles", 48000, 128, (5e9 + c.until * cycle_us) / 1e6, static_cast<std::size_t>(c.from) * 128,
                                        static_cast<std::size_t>(c.to) * 128),
                  c.lost)
            << c.what;
    }
    EXPECT_EQ(cycles_lost_by_times("/nonexistent/cycles", 48000, 128), 0) << "no record, nothing lost";
}

// A JACK server notifies a late cycle once for each client it found unfinished in it.
TEST(Xruns, AreReadOnceACycle)
{
    scratch_folder folder;
    write_file(folder / "xruns", "134144 4211497159\n134144 4211497304\n200704 4212884000\n");
    EXPECT_EQ(read_xruns(folder / "xruns"), (std::vector<std::size_t>{134144, 200704}));
    EXPECT_TRUE(read_xruns(folder / "none").empty()) << "no file, no xruns";
}

// PipeWire's profiler (pw-profiler of 0.3.65), as it logs a server's cycles: four columns of the
// driver's (the time from the cycle before, which reads 0 in the server's report of a cycle it
// found unfinished when the next was due, where the driver itself was on time, and 1.4 periods
// where it came late; the cycle's duration; the delay; the period), then eight for each
// client in the order it printed them, its state the seventh (3 finished, 1 triggered, 2 awake),
// blank where the client had no part in the cycle.
struct profiler_line {
    long from_before_us;
    std::vector<int> states; // 0: no part in the cycle
};

std::string profiler_log(const std::vector<profiler_line>& lines, long period_us)
{
    std::string log;
    for (const auto& line : lines) {
        log += std::to_string(line.from_before_us) + "\t300\t0\t" + std::to_string(period_us) + "\t";
        for (std::size_t k = 0; k < line.states.size(); ++k) {
            if (line.states[k] == 0)
                log += " \t \t \t \t \t \t \t \t";
            else
                log += std::to_string(40 + k) + "\t1\t150\t180\t149\t30\t" + std::to_string(line.states[k]) + "\t0\t";
        }
        for (std::size_t k = line.states.size(); k < 64; ++k)
            log += " \t \t \t \t \t \t \t \t";
        log += "\n";
    }
    return log;
}

struct late_case {
    const char* what;
    std::vector<profiler_line> lines;
    int player_late;   // cycles with a client other than the recorder late
    int recorder_late;
};

TEST(LateCycles, CountTheCyclesTheServerFoundAClientLateIn)
{
    // Three clients, printed as pw-profiler prints them between its progress reports; the
    // player opened its device twice, under one name.
    const std::string clients = "Logging to /tmp/x\nAttaching to Profiler id:4\nlogging driver 30\n"
                                "logging follower 40 (\"sweep-recorder\")\nlogging 24 samples  0 seconds [CPU 0.004]\r"
                                "logging follower 41 (\"ALSA Playback\")\nlogging follower 42 (\"ALSA Playback\")\n";
    const long period = 21333;
    const late_case cases[] = {
        {"every cycle finished", {{period, {3, 3, 0}}, {period, {3, 3, 0}}, {period, {3, 3, 0}}}, 0, 0},
        {"a client joining, not yet finished in its first cycles", {{period, {3, 1, 0}}, {0, {3, 1, 0}}, {period, {3, 3, 0}}}, 0, 0},
        {"the player late for one cycle: the server's report, then the cycle completed without it",
         {{period, {3, 3, 0}}, {0, {3, 1, 0}}, {period, {3, 1, 0}}, {period, {3, 3, 0}}}, 1, 0},
        // The driver itself late, as when the whole machine stalls: pw-profiler prints its first
        // two columns as 1.4 periods, in the report as in the cycle completed after it.
        {"the player late for one cycle, the driver late too",
         {{period, {3, 3, 0}}, {29866, {3, 1, 0}}, {29866, {3, 1, 0}}, {period, {3, 3, 0}}}, 1, 0},
        {"the player late for three",
         {{period, {3, 3, 0}}, {0, {3, 2, 0}}, {period, {3, 1, 0}}, {0, {3, 1, 0}}, {period, {3, 1, 0}}, {0, {3, 1, 0}}, {period, {3, 1, 0}}},
         3, 0},
        {"the player late twice, apart",
         {{period, {3, 3, 0}}, {29866, {3, 1, 0}}, {29866, {3, 1, 0}}, {period, {3, 3, 0}}, {0, {3, 1, 0}}, {period, {3, 1, 0}}},
         2, 0},
        {"the recorder late", {{period, {3, 3, 0}}, {0, {1, 3, 0}}, {period, {1, 3, 0}}, {period, {3, 3, 0}}}, 0, 1},
        {"both late in one cycle", {{period, {3, 3, 0}}, {0, {1, 1, 0}}, {period, {1, 1, 0}}, {period, {3, 3, 0}}}, 1, 1},
        {"the player, opened again, late", {{period, {3, 0, 3}}, {0, {3, 0, 1}}, {period, {3, 0, 3}}}, 1, 0},
        {"nothing logged", {}, 0, 0},
    };
    scratch_folder folder;
    write_file(folder / "clients", clients);
    for (const auto& c : cases) {
        write_file(folder / "log", profiler_log(c.lines, period));
        const late_cycles late = late_cycles::read(folder / "log", folder / "clients");
        EXPECT_EQ(late.of_all_but({"sweep-recorder"}), c.player_late) << c.what;
        EXPECT_EQ(late.of("ALSA Playback"), c.player_late) << c.what;
        EXPECT_EQ(late.of("sweep-recorder"), c.recorder_late) << c.what;
        EXPECT_NEAR(late.cycle_ms(), c.lines.empty() ? 0 : 21.333, 0.001) << c.what;
    }
}

// A tone that a late server broke with a cycle of silence: one tone, its dropout found where it is.
TEST(FindTones, TellWhereATonesDropoutIs)
{
    sound heard{48000, std::vector<double>(48000, 0.0)};
    const auto play = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            heard.samples[i] = 0.5 * std::sin(2 * 3.14159265358979 * 740 * static_cast<double>(i) / 48000);
    };
    play(4800, 4800 + 2000);
    play(4800 + 2000 + 1024, 4800 + 4800 + 1024);
    const auto tones = find_tones(heard);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_NEAR(tones[0].longest_dropout_ms, 21.3, 0.1);
    EXPECT_NEAR(static_cast<double>(tones[0].dropout_begin), 4800 + 2000, 2);
    EXPECT_NEAR(static_cast<double>(tones[0].dropout_end), 4800 + 2000 + 1024, 2);
    EXPECT_NEAR(pitch_hz(heard, {tones[0].dropout_end, tones[0].end}), 740, 1);
}

// A recording that lost two cycles of a tone (a splice, a jump in phase, at each): its pitch over
// the whole is off; between the splices it is the tone's.
TEST(PitchBetweenSplices, IsTheTonesWhereARecordingLostCycles)
{
    sound heard{48000, std::vector<double>(48000, 0.0)};
    const double hz = 715;
    std::size_t at = 2400;
    for (std::size_t i = 0; i < 4800; ++i) {
        if (i == 1500 || i == 3000)
            i += 100; // a cycle the recording lost
        heard.samples[at++] = 0.5 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 48000);
    }
    const tone_span tone{2400, at};
    EXPECT_GT(std::abs(pitch_hz(heard, tone) - hz), 5) << "the splices put the pitch over the whole off";
    EXPECT_NEAR(pitch_between_splices_hz(heard, tone), hz, 0.2);
    // Without a splice, both agree.
    for (std::size_t i = 0; i < 4800; ++i)
        heard.samples[2400 + i] = 0.5 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 48000);
    const tone_span whole{2400, 7200};
    EXPECT_NEAR(pitch_between_splices_hz(heard, whole), pitch_hz(heard, whole), 0.05);
    // A tone of two pitches is not one pitch with splices: measured over the whole.
    for (std::size_t i = 2400; i < 4800; ++i)
        heard.samples[2400 + i] = 0.5 * std::sin(2 * 3.14159265358979 * 2 * hz * static_cast<double>(i) / 48000);
    EXPECT_NEAR(pitch_between_splices_hz(heard, whole), pitch_hz(heard, whole), 0.05);
}

struct ending_case {
    const char* what;
    const char* script;
    std::chrono::milliseconds ran_before; // how long it runs before it is asked to end
    bool killed;
    int exit_code;
};

TEST(Process, EndingGivesItTheLimitFromTheSignalOn)
{
    using namespace std::chrono_literals;
    const ending_case cases[] = {
        // A recorder that has run longer than the limit still gets its time to write.
        {"finishing its work after the signal", "trap 'sleep 0.3; exit 0' INT; while :; do sleep 0.05; done", 1200ms, false, 0},
        {"already ended", "exit 3", 200ms, false, 3},
        {"ignoring the signal", "trap '' INT; sleep 30", 200ms, true, -1},
    };
    for (const auto& c : cases) {
        process child({"/bin/sh", "-c", c.script});
        std::this_thread::sleep_for(c.ran_before);
        const auto asked = std::chrono::steady_clock::now();
        const finished first = child.end(SIGINT, 1s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(first.timed_out, c.killed) << c.what;
        if (!c.killed) {
            EXPECT_EQ(first.exit_code, c.exit_code) << c.what;
        }
        EXPECT_LT(took, 3s) << c.what;
        const finished again = child.end(SIGINT, 1s);
        EXPECT_EQ(again.timed_out, first.timed_out) << c.what << ": a second end gives what the first found";
        EXPECT_EQ(again.exit_code, first.exit_code) << c.what << ": a second end gives what the first found";
    }
}

// A program stopped by a signal is told from one that waits: the stop tests rest on it.
TEST(Process, TellsWhetherItIsStopped)
{
    using namespace std::chrono_literals;
    process child({"/bin/sleep", "30"});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(child.state(), 'S') << "sleeping";
    child.signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(child.state(), 'T') << "stopped";
    child.signal(SIGCONT);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(child.state(), 'S') << "continued";
    child.end(SIGTERM, 1s);
    EXPECT_EQ(child.state(), 0) << "ended";
}

// Lines are timed as the program writes them, not when it ends.
TEST(Process, TimesEachLineAsItIsWritten)
{
    process_options timed;
    timed.time_lines = true;
    const finished run_ = run({"/bin/sh", "-c", "echo one; sleep 0.3; echo two; echo three; sleep 0.3"}, timed, std::chrono::seconds(10));
    EXPECT_EQ(run_.out, "one\ntwo\nthree\n");
    ASSERT_EQ(run_.line_ms.size(), 3u);
    EXPECT_GE(run_.line_ms[1] - run_.line_ms[0], 290);
    EXPECT_LT(run_.line_ms[1] - run_.line_ms[0], 2000) << "a generous bound, for a slow machine";
    EXPECT_LT(run_.line_ms[2] - run_.line_ms[1], 250) << "the third line came with the second, well before the end";
}

// The rhythm of a run: rows printed 200 ms apart, heard 60 ms late, one tone 3 ms late and
// one cycle of the recorder's time dropped, as the live tests meet them.
TEST(Rhythm, SetsEachHeardRowAgainstItsPrintedRowAndEachToneAgainstItsPrint)
{
    const std::vector<double> printed{1000, 1200, 1400.5, 1600, 1800};
    const std::vector<double> heard{1060, 1260, 1463.5, 1660, 1860 - 21.3};
    const rhythm r = measure_rhythm(printed, heard);
    const std::vector<double> printed_rows{200, 200.5, 199.5, 200};
    const std::vector<double> heard_rows{200, 203.5, 196.5, 178.7};
    const std::vector<double> lags{60, 60, 63, 60, 38.7};
    ASSERT_EQ(r.printed_rows_ms.size(), printed_rows.size());
    ASSERT_EQ(r.lags_ms.size(), lags.size());
    for (std::size_t k = 0; k < printed_rows.size(); ++k) {
        EXPECT_NEAR(r.printed_rows_ms[k], printed_rows[k], 1e-9) << "row " << k;
        EXPECT_NEAR(r.heard_rows_ms[k], heard_rows[k], 1e-9) << "row " << k;
    }
    for (std::size_t k = 0; k < lags.size(); ++k)
        EXPECT_NEAR(r.lags_ms[k], lags[k], 1e-9) << "tone " << k;
    EXPECT_NEAR(spread(r.lags_ms), 63 - 38.7, 1e-9);
    EXPECT_TRUE(measure_rhythm({1000, 1200}, {1060}).printed_rows_ms.empty()) << "rows only where both are known";
}

struct rank_case {
    const char* what;
    std::vector<double> values;
    double fraction;
    double expected;
};

TEST(Rhythm, PercentilesAreTheNearestRank)
{
    const rank_case cases[] = {
        {"median of an odd count", {5, 1, 3}, 0.5, 3},
        {"median of an even count: the lower", {4, 1, 3, 2}, 0.5, 2},
        {"95th of 20: the 19th", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0.95, 19},
        {"the largest", {2, 9, 4}, 1.0, 9},
        {"the smallest", {2, 9, 4}, 0.0, 2},
        {"nothing", {}, 0.5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentile(c.values, c.fraction), c.expected) << c.what;
    EXPECT_EQ(median({7, 3, 5}), 5);
    EXPECT_EQ(spread({}), 0);
}

// JACK's times are on CLOCK_MONOTONIC_RAW; the live tests set them against the monotonic clock.
TEST(Rhythm, ARawClockTimeIsTakenToTheMonotonicClock)
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    timespec raw{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    const double now_ms = milliseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double raw_ms = static_cast<double>(raw.tv_sec) * 1e3 + static_cast<double>(raw.tv_nsec) / 1e6;
    EXPECT_NEAR(monotonic_ms_of_raw(raw_ms), now_ms, 1);
}

} // namespace

// What libjack's metadata database prints itself, as another test's JACK server deletes it, is
// kept apart from what the program printed; nothing else is.
TEST(Process, KeepsTheJackDatabasesOwnErrorsApartFromTheProgramsOwn)
{
    const finished printed = run({"/bin/sh", "-c", "printf 'BDB0126 mmap: Invalid argument\\nsweep: write error\\nnot BDB0126 x\\n' >&2"});
    EXPECT_EQ(printed.err, "sweep: write error\nnot BDB0126 x\n");
    EXPECT_EQ(printed.jack_database_errors, "BDB0126 mmap: Invalid argument\n");
    for (const char* script : {"printf 'sweep: no newline' >&2", "printf 'BDB0126 x\nsweep: no newline' >&2"}) {
        const finished unterminated = run({"/bin/sh", "-c", script});
        EXPECT_EQ(unterminated.err, "sweep: no newline") << "what the program printed is kept as it is: " << script;
    }
}

// The machine's record: a process held up 80 ms (stopped, as a machine that stalls takes every
// core away) shows a stall at least that long, and no longer than a slow machine adds; the probe
// runs in a child of the test's, which reports through a pipe once it has been continued.
TEST(StallProbe, RecordsHowLongTheMachineHeldItUp)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        stall_probe probe;
        const char ready = 'r';
        (void)!write(report[1], &ready, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        probe.stop();
        char line[64];
        const int length = std::snprintf(line, sizeof line, "%.3f", probe.longest_ms(0, 1e18));
        (void)!write(report[1], line, static_cast<std::size_t>(length));
        _exit(0);
    }
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    kill(child, SIGCONT);
    std::string said;
    char text[64];
    for (ssize_t got; (got = read(report[0], text, sizeof text)) > 0;)
        said.append(text, static_cast<std::size_t>(got));
    close(report[0]);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(said.empty()) << "the probe reported nothing";
    EXPECT_GE(std::stod(said), 75) << "the probe should have seen the 80 ms it was held up";
    EXPECT_LE(std::stod(said), 1000) << "the probe was held up for 80 ms, not a second";
}
