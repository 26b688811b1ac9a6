// sweep held up (SIGSTOP, which it cannot catch: a machine that took its cores away for it alone)
// for 30 or 80 ms, three times in a run, through a server that goes on without it meanwhile: no
// row is without its tone, and only the tones around a stall may break; from the second row
// after each stall the lag is the one from before it, within 2 ms, and from 3 s after the last,
// the one from before the first, within 5 ms. Where the lag rises and comes back down, and why:
// docs/how-it-works.md, "Through a server's own library".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "live/live_server.h"

namespace {

using namespace std::chrono_literals;

// Through the servers' own libraries, whose realtime thread calls the program, and through
// PulseAudio's, whose stream the program keeps written ahead from libpulse's thread. Through ALSA, a
// card's run shows the same exactly (StalledOnACard); through PipeWire's ALSA plugin, the lag
// wanders by about 2 ms over a run, stalled or not, which a 2 ms bound cannot tell apart.
const route stalled_routes[] = {route_named("pipewire-native"), route_named("jack-native"), route_named("pulse-native")};
// As long as the room sweep keeps for a late wake-up through ALSA at realtime priority, and
// longer than the lag through any of these routes: both longer than a server's cycle.
const int stall_lengths_ms[] = {30, 80};

// How far the lag may be from the one before the stalls: from the second row after each, and
// from 3 s after the last.
constexpr double kept_within_ms = 2, back_within_ms = 5, back_after_ms = 3000;

class StalledOnAServer : public SoundServer, public ::testing::WithParamInterface<std::tuple<route, int>> {
protected:
    void SetUp() override { start(std::get<0>(GetParam())); }

    // The lag of each row, heard less printed; where the recording keeps no clock, against the
    // second row's (which changes only the figures printed: the rows are compared with each
    // other). Kept in the server's folder, beside the recording, with the stalls.
    std::vector<double> lags_of(const std::vector<tone_span>& tones, const finished& run,
                                const std::vector<double>& stalls_ms)
    {
        const auto heard_ms = heard_starts(tones, std::vector<expected_tone>(tones.size(), {0, 100}));
        std::vector<double> lags;
        for (std::size_t k = 0; k < tones.size(); ++k)
            lags.push_back(heard_ms[k] - run.line_ms[k]);
        if (const double second = lags.size() > 1 ? lags[1] : 0; route_.record != server_record::cycle_times)
            for (double& lag : lags)
                lag -= second;
        std::string rows = "stalls at (monotonic ms):";
        for (const double stall : stalls_ms)
            rows += " " + std::to_string(stall);
        rows += "\nrow, printed (monotonic ms), heard, lag\n";
        for (std::size_t k = 0; k < tones.size(); ++k)
            rows += std::to_string(k) + " " + std::to_string(run.line_ms[k]) + " " + std::to_string(heard_ms[k]) + " "
                  + std::to_string(lags[k]) + "\n";
        write_file(server_ / "rows", rows);
        return lags;
    }

    // The lag from `from` (a row) over `count` rows, or to the end: their median.
    static double lag_over(const std::vector<double>& lags, std::size_t from, std::size_t count)
    {
        return median({lags.begin() + static_cast<std::ptrdiff_t>(from),
                       lags.begin() + static_cast<std::ptrdiff_t>(std::min(lags.size(), from + count))});
    }

    // A lag against the one it should be back at: a recorder that lost cycles shows what follows
    // early by as much, never late.
    void expect_lag_back(double lag, double before, double within_ms, const std::string& where) const
    {
        EXPECT_LE(lag - before, within_ms) << where << "; " << records();
        EXPECT_GE(lag - before, -within_ms - cycles_lost() * recorder_cycle_ms()) << where << "; " << records();
    }

    // Checks a run that was stopped for stall_ms at each of stalls_ms (monotonic): no row without
    // its tone (the tone of a row around a stall may be in pieces), every other tone whole and the
    // pause after it 97 ms or more, as far as the records show the program's sound on time;
    // from the second row after each stall the lag is the one before it, within 2 ms; and from
    // 3 s after the last, the one before the first, within 5 ms. Prints the figures.
    void expect_lag_kept_after_stalls(const sound& heard, const finished& run, const std::vector<double>& stalls_ms,
                                      int stall_ms)
    {
        // A tone broken by a stall is one tone in pieces.
        const auto pieces = find_tones(heard, silence_threshold);
        const auto tones = joined_tones(pieces, [&](const tone_span& tone, const tone_span& piece) {
            return ms_between(tone.begin, piece.begin) < 150;
        });
        ASSERT_EQ(tones.size(), run.line_ms.size()) << "no row without its tone; " << records();
        std::vector<expected_tone> expected;
        for (const auto& row : split_lines(run.out))
            expected.push_back({440.0 + 5 * leading_spaces(row), 100});
        ASSERT_EQ(expected.size(), tones.size());
        expect_last_tones(heard, tones, expected, true);
        const std::vector<double> lags = lags_of(tones, run, stalls_ms);
        std::vector<double> after_each;
        for (const double stall : stalls_ms) {
            const double before = lag_before(lags, run.line_ms, stall);
            ASSERT_FALSE(std::isnan(before)) << "no row printed in the two seconds before the stall";
            const std::size_t first_after = first_row_after(run.line_ms, stall + stall_ms) + 1;
            ASSERT_LT(first_after + 5, lags.size());
            const double after = lag_over(lags, first_after, 5);
            expect_lag_back(after, before, kept_within_ms,
                            "after the stall at " + std::to_string(std::lround(stall - run.line_ms[0])) + " ms");
            std::printf("%s: stalled %d ms at %.0f ms: lag %.2f ms before, %.2f ms from the second row after\n",
                        route_.name.c_str(), stall_ms, stall - run.line_ms[0], before, after);
            after_each.push_back(after);
        }
        expect_lag_back_after_the_last(lags, run, stalls_ms, stall_ms, after_each);
    }

    // From 3 s after the last stall, the lag before the first, within 5 ms; prints how high it
    // went after the first, and how soon it was within 5 ms of before again after the last.
    void expect_lag_back_after_the_last(const std::vector<double>& lags, const finished& run,
                                        const std::vector<double>& stalls_ms, int stall_ms,
                                        const std::vector<double>& after_each) const
    {
        const double before = lag_before(lags, run.line_ms, stalls_ms.front());
        const double last_ms = stalls_ms.back() + stall_ms;
        const std::size_t from = first_row_after(run.line_ms, last_ms + back_after_ms);
        ASSERT_LT(from + 5, lags.size()) << "the run should go on well past 3 s after the last stall";
        const double back = lag_over(lags, from, lags.size());
        expect_lag_back(back, before, back_within_ms, "from 3 s after the last stall");
        const std::size_t after_first = first_row_after(run.line_ms, stalls_ms.front());
        const double highest = *std::max_element(lags.begin() + static_cast<std::ptrdiff_t>(after_first), lags.end());
        double back_since_ms = -1;
        for (std::size_t k = first_row_after(run.line_ms, last_ms); k < lags.size() && back_since_ms < 0; ++k)
            if (std::abs(lags[k] - before) <= back_within_ms)
                back_since_ms = run.line_ms[k] - last_ms;
        const auto [least, most] = std::minmax_element(lags.begin() + static_cast<std::ptrdiff_t>(from), lags.end());
        std::string each;
        for (const double after : after_each) {
            char one[16];
            std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : ", ", after);
            each += one;
        }
        std::printf("%s: stalled %d ms three times: lag %.2f ms%s before the first, %s ms from the second row after each, "
                    "at most %.2f ms; within %.0f ms of before again from %.0f ms after the last, %.2f ms from 3 s after "
                    "it (rows %.2f to %.2f)\n",
                    route_.name.c_str(), stall_ms, before,
                    route_.record == server_record::cycle_times ? "" : " (against the second row's)", each.c_str(),
                    highest, back_within_ms, back_since_ms, back, *least, *most);
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, StalledOnAServer,
                         ::testing::Combine(::testing::ValuesIn(stalled_routes), ::testing::ValuesIn(stall_lengths_ms)),
                         [](const auto& info) {
                             return test_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "ms";
                         });

TEST_P(StalledOnAServer, EveryRowKeepsItsToneAndTheLagAfterEachStall)
{
    const int stall_ms = std::get<1>(GetParam());
    start_recording();
    auto timed = client_;
    timed.time_lines = true;
    process sweep({SWEEP}, timed);
    const std::vector<double> stalls_ms = stop_three_times(sweep, std::chrono::milliseconds(stall_ms));
    program_stopped(stalls_ms, stall_ms);
    const finished done = sweep.wait(60s);
    const sound heard = stop_recording();
    expect_complete_run(done);
    expect_lag_kept_after_stalls(heard, done, stalls_ms, stall_ms);
}

} // namespace
