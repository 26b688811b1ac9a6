// The sweep's rows, tones and pauses, through a build of main.cpp whose Beep and Sleep record
// their calls (recording_platform.cpp) and whose clock can be fixed by SWEEP_TEST_SECONDS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

struct sweep_run {
    std::vector<std::string> rows;   // standard output, line by line
    std::vector<std::string> record; // rows and calls, in the order they happened
    std::string out;                 // standard output as written
    std::string err;
};

sweep_run run_sweep(const std::string& seconds, const std::vector<std::string>& args = {},
                    const std::string& stdin_path = "/dev/null")
{
    std::vector<std::string> argv{SWEEP_RECORDING};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options options;
    options.environment["SWEEP_TEST_SECONDS"] = seconds;
    options.stdin_path = stdin_path;

    const finished apart = run(argv, options);
    EXPECT_EQ(apart.exit_code, 0) << apart.err;
    options.stderr_path = "stdout";
    const finished merged = run(argv, options);
    EXPECT_EQ(merged.exit_code, 0);
    return {split_lines(apart.out), split_lines(merged.out), apart.out, apart.err};
}

// Standard output alone, for tests that only look at the rows.
std::vector<std::string> rows_for(const std::string& seconds)
{
    process_options options;
    options.environment["SWEEP_TEST_SECONDS"] = seconds;
    const finished run = ::run({SWEEP_RECORDING}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return split_lines(run.out);
}

int leading_spaces(const std::string& row)
{
    return static_cast<int>(std::find_if(row.begin(), row.end(), [](char c) { return c != ' '; }) - row.begin());
}

// The seconds behind every test here: zero, an ordinary date, the last 32-bit second.
const std::vector<std::string> some_seconds{"0", "1765650000", "4294967295"};

TEST(Sweep, WritesOneHundredRowsOfSpacesThenOneMark)
{
    for (const auto& seconds : some_seconds) {
        const auto run = run_sweep(seconds);
        ASSERT_EQ(run.rows.size(), 100u) << "seconds " << seconds;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n') << "the last row should end its line";
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 100);
        for (std::size_t k = 0; k < run.rows.size(); ++k) {
            const auto& row = run.rows[k];
            const int spaces = leading_spaces(row);
            EXPECT_EQ(row, std::string(spaces, ' ') + "#") << "seconds " << seconds << ", row " << k;
            EXPECT_GE(spaces, std::max<int>(0, static_cast<int>(k) - 10)) << "seconds " << seconds << ", row " << k;
            EXPECT_LE(spaces, static_cast<int>(k) + 10) << "seconds " << seconds << ", row " << k;
        }
    }
}

TEST(Sweep, EachRowIsWrittenThenSoundedThenPaused)
{
    for (const auto& seconds : some_seconds) {
        const auto run = run_sweep(seconds);
        ASSERT_EQ(run.record.size(), 300u) << "seconds " << seconds << ": 100 rows, tones and pauses";
        for (std::size_t k = 0; k < 100; ++k) {
            const auto& row = run.record[3 * k];
            const int column = leading_spaces(row);
            ASSERT_EQ(row, run.rows[k]) << "seconds " << seconds << ": row " << k << " should come before its tone";
            EXPECT_EQ(run.record[3 * k + 1], "beep " + std::to_string(440 + 5 * column) + " 100")
                << "seconds " << seconds << ", row " << k << " with " << column << " spaces";
            EXPECT_EQ(run.record[3 * k + 2], "sleep 100") << "seconds " << seconds << ", row " << k;
        }
    }
}

TEST(Sweep, RowsFollowAFreshDrawForEveryStepOfTheWalk)
{
    for (const auto& seconds : some_seconds) {
        std::srand(static_cast<unsigned>(std::stoull(seconds)));
        std::vector<std::string> expected;
        for (int i = 0; i < 100; ++i) {
            int x = 0;
            while (x < i - 10 + std::rand() % 21)
                ++x;
            expected.push_back(std::string(x, ' ') + "#");
        }
        EXPECT_EQ(rows_for(seconds), expected) << "seconds " << seconds;
    }
}

TEST(Sweep, ArgumentsAndStandardInputChangeNothing)
{
    scratch_folder folder;
    write_file(folder / "input", "100\nq\n#####\n");
    const auto plain = run_sweep("1765650000");
    const auto busy = run_sweep("1765650000", {"-h", "--rows=5", "quiet", ""}, folder / "input");
    EXPECT_EQ(busy.record, plain.record);
}

TEST(Sweep, TheSameSecondGivesTheSameRunAndTheLow32BitsAreTheSeed)
{
    const auto first = run_sweep("1765650000");
    EXPECT_EQ(run_sweep("1765650000").record, first.record);
    EXPECT_NE(run_sweep("1765650001").record, first.record);
    // 2^32 + 1765650000: only the low 32 bits of the time seed the generator.
    EXPECT_EQ(run_sweep("6060617296").record, first.record);
}

// The law of the walk over a fixed set of seeds, with numbers of draws large enough that one
// target draw per row (mean offset 0) or an off-by-one in the comparison (about 1 further
// right) lies far outside the limits.
TEST(WalkLaw, MatchesTheWalkOfFreshDraws)
{
    constexpr int seeds = 300;
    int row0_at_zero = 0;
    long offset_sum = 0;
    long offset_count = 0;
    std::map<int, int> offsets;
    for (int seed = 1; seed <= seeds; ++seed) {
        const auto rows = rows_for(std::to_string(seed));
        ASSERT_EQ(rows.size(), 100u);
        row0_at_zero += rows[0] == "#";
        for (int i = 10; i < 100; ++i) {
            const int offset = leading_spaces(rows[i]) - i;
            offset_sum += offset;
            ++offset_count;
            ++offsets[offset];
        }
    }
    const double row0_share = static_cast<double>(row0_at_zero) / seeds;
    const double mean_offset = static_cast<double>(offset_sum) / offset_count;
    const int most_common =
        std::max_element(offsets.begin(), offsets.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;

    EXPECT_NEAR(row0_share, 11.0 / 21, 0.09) << "row 0 should end at column 0 about 11/21 of the time";
    EXPECT_NEAR(mean_offset, -5.57, 0.15) << "from row 10 on, column minus row should average about -5.57";
    EXPECT_EQ(most_common, -6) << "from row 10 on, column minus row should most often be -6";
    EXPECT_GE(offsets.begin()->first, -10);
    EXPECT_LE(offsets.rbegin()->first, 10);
}

} // namespace
