// The lag through PipeWire's own library while an application forces the graph's quantum up for a
// while and lets it go (pw-metadata's clock.force-quantum, as one that asks for a long cycle
// does): it rises at once, one pause heard longer, and comes back down once the quantum is back,
// a few milliseconds a pause, every row's tone heard. Times are the server's: the recorder times
// each cycle it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "live/live_server.h"

namespace {

using namespace std::chrono_literals;

const route pipewire_native_timed{"pipewire-native", "pipewire-native", "pipewire", 0, 0, 0, true, server_record::profiler,
                                  0, 0, true};

class ForcedQuantum : public SoundServer {
protected:
    void SetUp() override { start(pipewire_native_timed); }

    // As an application sets it, in the server's own settings; 0 lets it go.
    void force_quantum(int frames)
    {
        const finished set = run({"/usr/bin/env", "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
                                 client_, 10s);
        ASSERT_EQ(set.exit_code, 0) << set.err;
    }

    // A whole run, recorded, the quantum forced to 2048 frames 5 s in and let go 3 s later; when,
    // on the monotonic clock.
    finished run_forcing_the_quantum()
    {
        start_recording();
        auto timed = client_;
        timed.time_lines = true;
        process sweep({SWEEP}, timed);
        std::this_thread::sleep_for(5s);
        forced_ms_ = monotonic_now_ms();
        force_quantum(2048);
        std::this_thread::sleep_for(3s);
        force_quantum(0);
        released_ms_ = monotonic_now_ms();
        return sweep.wait(60s);
    }

    // When a sample of the recording was heard, on the monotonic clock.
    double heard_ms(const lost_time& cycles, std::size_t sample) const { return monotonic_ms_of_raw(cycles.time_ms(sample)); }

    double forced_ms_ = 0, released_ms_ = 0;
};

// The graph's own change of quantum may shorten a pause: letting the quantum go, the server hears
// the stream a cycle sooner (the lag from print to sound falls by a cycle at once, while the
// stream's own is as it was), and the tone sounding then is spliced. From half a second on, every
// tone is whole and every pause 97 ms or more, as far as the server's record shows the stream on
// time.
TEST_F(ForcedQuantum, TheLagRisesWithTheQuantumAndComesBackDownWithEveryRowsToneHeard)
{
    constexpr double within_ms = 5, back_within_ms = 3000, settled_ms = 500;
    const finished done = run_forcing_the_quantum();
    const sound heard = stop_recording();
    expect_complete_run(done);

    const auto rows = split_lines(done.out);
    const auto tones = find_tones(heard, silence_threshold);
    ASSERT_EQ(tones.size(), rows.size()) << "a tone for every row";
    const lost_time cycles = lost_time::read(recording_ + ".cycles", static_cast<unsigned>(rate));
    cycle_budget late(late_.of("sweep"), late_.cycle_ms());
    std::vector<double> lags;
    double shortest_tone = 1e9, shortest_pause = 1e9;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        lags.push_back(heard_ms(cycles, tones[k].begin) - done.line_ms[k]);
        EXPECT_NEAR(pitch_between_splices_hz(heard, tones[k]), 440.0 + 5 * leading_spaces(rows[k]), 1.0) << "row " << k;
        const double tone = heard_ms(cycles, tones[k].end) - heard_ms(cycles, tones[k].begin);
        const double pause = k + 1 < tones.size() ? heard_ms(cycles, tones[k + 1].begin) - heard_ms(cycles, tones[k].end) : 1e9;
        shortest_tone = std::min(shortest_tone, tone);
        shortest_pause = std::min(shortest_pause, pause);
        if (done.line_ms[k] >= released_ms_ + settled_ms) {
            EXPECT_GE(tone + late.spend(98.0 - tone), 98.0) << "row " << k << "'s tone, as the lag comes down";
            EXPECT_GE(pause + late.spend(97.0 - pause), 97.0) << "the pause after row " << k << "'s tone, as the lag comes down";
        }
    }
    const double before = lag_before(lags, done.line_ms, forced_ms_);
    ASSERT_FALSE(std::isnan(before)) << "no row printed in the two seconds before the quantum was forced";
    const double highest = *std::max_element(lags.begin(), lags.end());
    EXPECT_GE(highest - before, 15.0) << "a cycle twice as long should have raised the lag";
    double back_after_ms = -1;
    for (std::size_t k = first_row_after(done.line_ms, released_ms_); k < lags.size(); ++k) {
        const double since = done.line_ms[k] - released_ms_;
        if (back_after_ms < 0 && std::abs(lags[k] - before) <= within_ms)
            back_after_ms = since;
        if (since >= back_within_ms) {
            EXPECT_NEAR(lags[k], before, within_ms) << "row " << k << ", printed " << since << " ms after the quantum was let go";
        }
    }
    std::printf("pipewire-native: lag %.2f ms before the quantum was forced to 2048, at most %.2f ms, within %.0f ms of it "
                "again from %.0f ms after it was let go; shortest tone %.1f ms, shortest pause %.1f ms\n",
                before, highest, within_ms, back_after_ms, shortest_tone, shortest_pause);
}

} // namespace
