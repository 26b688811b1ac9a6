// The stream's timeline against readings made up here, on a clock of the test's own: where it
// finds the stream from positions that move a period at a time, and how it follows a device whose
// clock drifts from ours without moving for a reading's noise.
#include <gtest/gtest.h>

#include <string>

#include "unit/timeline_driving.h"

namespace {

using namespace timeline_driving;

TEST(Timeline, FindsAStreamThatMovesAPeriodAtATime)
{
    const auto origin = clock_type::time_point{} + 1000s;
    for (const std::int64_t period : {1, 256, 940, 1024, 2048}) {
        const device dev{origin + 3ms, 1.0, period};
        timeline line(rate, 100ms);
        // Closely during the warm-up, as the stream reads then.
        feed(line, dev, origin + 10ms, origin + 111ms, 1ms, origin);
        ASSERT_TRUE(line.mapped()) << "period " << period;
        const double worst = feed(line, dev, origin + 110ms, origin + 20s, 5ms + 130us, origin + 110ms);
        EXPECT_LE(worst, 1.2) << "period " << period;
        EXPECT_FALSE(line.lost()) << "period " << period;
    }
}

TEST(Timeline, FollowsADeviceWhoseClockDriftsByTwoMillisecondsAtATime)
{
    const auto origin = clock_type::time_point{} + 1000s;
    for (const double ratio : {1.0002, 0.9998}) {
        const device dev{origin, ratio, 1024};
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 101ms, 1ms, origin);
        const double worst = feed(line, dev, origin + 101ms, origin + 120s, 5ms + 130us, origin + 101ms);
        EXPECT_LE(worst, 2.0 + 0.4 + 1.2) << "clock ratio " << ratio; // follows beyond 2 ms, checked every 2 s
        EXPECT_FALSE(line.lost()) << "clock ratio " << ratio;
    }
}

// Once found, the stream reads the device about once a period, at a phase that moves on by up
// to an eighth of a period each time: the highest readings still show where a device that moves
// a period at a time is, and the timeline does not wander.
TEST(Timeline, KeepsAStreamReadOnceAPeriodAtAMovingPhase)
{
    const auto origin = clock_type::time_point{} + 1000s;
    for (const std::int64_t period : {940, 1024, 2048}) {
        const device dev{origin + 3ms, 1.0, period};
        timeline line(rate, 100ms);
        feed(line, dev, origin + 10ms, origin + 111ms, 2ms, origin);
        ASSERT_TRUE(line.mapped()) << "period " << period;
        const auto interval = platform::duration_of(rate, period);
        unsigned jitter = 1;
        double worst = 0;
        for (auto t = origin + 111ms; t < origin + 20s;) {
            line.read(t, dev.reading(t));
            worst = std::max(worst, std::abs(static_cast<double>(line.frame_at(t)) - dev.truth(t)) * 1000 / rate);
            jitter = jitter * 1103515245u + 12345u;
            t += interval - interval / 8 * static_cast<int>((jitter >> 16) % 1024) / 1024;
        }
        EXPECT_LE(worst, 4.0) << "period " << period;
        EXPECT_FALSE(line.lost()) << "period " << period;
    }
}

// Where the room for late wake-ups fills a card's buffer of four periods, the stream reads it
// every 19 ms, or up to an eighth sooner, against steps of 21.3 ms: the phase moves on by some
// 3 ms a reading, so that no reading of the first half second may come within 2 ms of a step. A
// device that keeps our clock keeps the line the warm-up found, whatever the phase of its steps
// and the spread of the readings (moved back 2 ms, the line would put the next tone 2 ms early).
TEST(Timeline, LeavesADeviceReadLessOftenThanItStepsWhereItWasFound)
{
    const auto origin = clock_type::time_point{} + 1000s;
    constexpr clock_type::duration every = 19ms;
    std::string moved;
    for (int phase_ms = 0; phase_ms < 22; ++phase_ms)
        for (unsigned seed = 1; seed <= 40; ++seed) {
            const device dev{origin + phase_ms * 1ms, 1.0, 1024};
            timeline line(rate, 100ms);
            feed(line, dev, origin + 30ms, origin + 131ms, 2ms, origin);
            ASSERT_TRUE(line.mapped());
            const auto found = line.frame_at(origin + 60s);
            unsigned spread = seed;
            for (auto t = origin + 131ms; t < origin + 3s && line.frame_at(origin + 60s) == found;) {
                line.read(t, dev.reading(t));
                if (line.frame_at(origin + 60s) != found)
                    moved += " phase " + std::to_string(phase_ms) + " ms, seed " + std::to_string(seed) + ": by "
                           + std::to_string(static_cast<double>(line.frame_at(origin + 60s) - found) * 1000 / rate) + " ms at "
                           + std::to_string(std::chrono::duration<double>(t - origin).count()) + " s;";
                spread = spread * 1103515245u + 12345u;
                t += every - every / 8 * static_cast<int>((spread >> 16) % 1024) / 1024;
            }
        }
    EXPECT_TRUE(moved.empty()) << "the line moved:" << moved;
}

// A server starting a stream may take a block at once, then nothing until its clock catches
// up: the warm-up does not take that block for the stream's place, and finds it once the device
// keeps its rate.
TEST(Timeline, WaitsForADeviceThatTookABlockAtOnceToKeepItsRate)
{
    const auto origin = clock_type::time_point{} + 1000s;
    const device dev{origin, 1.0, 1024};
    const auto reading = [&](clock_type::time_point t) { return std::max<std::int64_t>(dev.reading(t), 48 * 150); };
    timeline line(rate, 100ms);
    double worst = 0;
    for (auto t = origin + 1ms; t < origin + 2s; t += 2ms) {
        line.read(t, reading(t));
        if (t < origin + 150ms) {
            EXPECT_FALSE(line.mapped()) << "found while the device was taking nothing, at " << (t - origin) / 1ms << " ms";
        }
        if (line.mapped())
            worst = std::max(worst, std::abs(static_cast<double>(line.frame_at(t)) - dev.truth(t)) * 1000 / rate);
    }
    EXPECT_TRUE(line.mapped());
    EXPECT_LE(worst, 2.5);
}

} // namespace
