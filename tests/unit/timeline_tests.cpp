// The stream's timeline against readings made up here, on a clock of the test's own: where it
// finds the stream from positions that move a period at a time, how it follows a device whose
// clock drifts from ours without moving for a reading's noise, and when it knows it is lost.
#include <gtest/gtest.h>

#include <cmath>

#include "common/timeline.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::timeline;

constexpr unsigned rate = 48000;

// A device started at `origin` (its frame 0 then), taking frames at rate × ratio, its position
// moving a period at a time, or smoothly with period 1.
struct device {
    clock_type::time_point origin;
    double ratio = 1.0;
    std::int64_t period = 1024;

    double truth(clock_type::time_point t) const { return std::chrono::duration<double>(t - origin).count() * rate * ratio; }
    std::int64_t reading(clock_type::time_point t) const
    {
        return static_cast<std::int64_t>(std::floor(truth(t) / static_cast<double>(period))) * period;
    }
};

// Feeds readings every `every` from `from` to `to`; returns the largest gap between the
// timeline and the truth, in ms, from `check_from` on.
double feed(timeline& line, const device& dev, clock_type::time_point from, clock_type::time_point to,
            clock_type::duration every, clock_type::time_point check_from)
{
    double worst = 0;
    for (auto t = from; t < to; t += every) {
        line.read(t, dev.reading(t));
        if (t >= check_from && line.mapped())
            worst = std::max(worst, std::abs(static_cast<double>(line.frame_at(t)) - dev.truth(t)) * 1000 / rate);
    }
    return worst;
}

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

// A reading from before a step (a stale one, or one taken late) is behind: it never moves the
// timeline, however many there are among the right ones, read as the stream reads (every 2 ms
// while the timeline looks for a device that seems to have lost time).
TEST(Timeline, ReadingsBehindTheTruthLeaveItWhereItIs)
{
    const auto origin = clock_type::time_point{} + 1000s;
    const device dev{origin, 1.0, 1024};
    timeline line(rate, 100ms);
    feed(line, dev, origin + 1ms, origin + 101ms, 1ms, origin);
    const auto before = line.frame_at(origin + 10s);
    int n = 0;
    auto t = origin + 101ms;
    for (; t < origin + 10s || line.refinding(); t += line.refinding() ? 2ms : 5ms)
        line.read(t, dev.reading(t) - (++n % 8 != 0 ? 960 : 0)); // 20 ms behind, but for every eighth
    ASSERT_LT(t, origin + 11s);
    EXPECT_EQ(line.frame_at(origin + 10s), before);
    EXPECT_FALSE(line.lost());
}

// A single reading far behind, which the device gave late (PulseAudio's position through the
// pulse plugin, not yet brought up to date: seen 60 ms behind, and right again 2 ms on): the
// device has lost nothing, and a tone asked for meanwhile is placed where it would have been.
TEST(Timeline, OneStaleReadingFarBehindLeavesItWhereItIs)
{
    const auto origin = clock_type::time_point{} + 1000s;
    const device dev{origin, 1.0, 1024};
    for (const int behind_ms : {40, 80, 200}) {
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 500ms, 1ms, origin);
        const timeline before = line;
        const auto stale_at = origin + 500ms;
        line.read(stale_at, dev.reading(stale_at) - 48 * behind_ms);
        for (auto t = stale_at + 2ms; t < stale_at + 400ms; t += line.refinding() ? 2ms : 10ms) {
            line.read(t, dev.reading(t));
            EXPECT_NEAR(line.frame_at(t + 100ms), before.frame_at(t + 100ms), 48) << behind_ms << " ms behind, "
                << std::chrono::duration<double, std::milli>(t - stale_at).count() << " ms after";
        }
        EXPECT_FALSE(line.lost());
    }
}

// A device whose position stands still through a stall, then moves on from where it stood.
struct stalled_device {
    device dev;
    clock_type::time_point stall;
    clock_type::duration lost;

    double truth(clock_type::time_point t) const { return dev.truth(t < stall ? t : t < stall + lost ? stall : t - lost); }
    std::int64_t reading(clock_type::time_point t) const
    {
        return static_cast<std::int64_t>(std::floor(truth(t) / static_cast<double>(dev.period))) * dev.period;
    }
};

// The whole machine stalled, so that no reading came while the server lost 80 ms; the first one
// after, which finds the device behind, took 20 ms to come back (the machine still catching up).
// The device then moves on from where it stood: the loss is found as one, not taken for a
// reading given late, so that the timeline stays no more than a step ahead of the device.
TEST(Timeline, AReadingThatFindsTheDeviceBehindAndComesBackLateStillFindsTheLoss)
{
    const auto origin = clock_type::time_point{} + 1000s;
    for (const std::int64_t period : {256, 1024}) {
        const device dev{origin, 1.0, period};
        const auto stall = origin + 3s + 7ms;
        constexpr auto lost = 80ms;
        const stalled_device stalled{dev, stall, lost};
        const auto truth = [&](clock_type::time_point t) { return stalled.truth(t); };
        const auto reading = [&](clock_type::time_point t) { return stalled.reading(t); };
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 101ms, 2ms, origin);
        for (auto t = origin + 101ms; t < stall; t += platform::duration_of(rate, period) * 9 / 10)
            line.read(t, reading(t));
        const auto first = stall + lost + 1ms;
        line.read(first, first + 20ms, reading(first));
        const double step_ms = static_cast<double>(period) * 1000 / rate;
        double ahead = 0;
        for (auto t = first + 22ms; t < first + 1s; t += line.refinding() ? 2ms : platform::duration_of(rate, period) * 9 / 10) {
            line.read(t, reading(t));
            ahead = std::max(ahead, (static_cast<double>(line.frame_at(t)) - truth(t)) * 1000 / rate);
        }
        EXPECT_LE(ahead, step_ms + 2.1) << "period " << period;
    }
}

TEST(Timeline, FollowsADeviceThatJumpsAheadAndIsLostWhenItFallsFarBehind)
{
    const auto origin = clock_type::time_point{} + 1000s;
    const device dev{origin, 1.0, 1024};
    {
        // A device that takes more at once (a server whose cycle grew) is followed at once.
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 500ms, 1ms, origin);
        const auto before = line.frame_at(origin + 500ms);
        line.read(origin + 500ms, dev.reading(origin + 500ms) + 48 * 40); // 40 ms ahead at once
        EXPECT_FALSE(line.lost()) << "a device that ran ahead";
        EXPECT_GE(line.frame_at(origin + 500ms), dev.reading(origin + 500ms) + 48 * 40) << "a device that ran ahead is followed";
        EXPECT_GT(line.frame_at(origin + 500ms), before);
    }
    {
        // Readings that stay far behind for a whole second: the program was stopped, the
        // device was not.
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 500ms, 1ms, origin);
        for (auto t = origin + 500ms; t < origin + 5s; t += 5ms)
            line.read(t, dev.reading(t) - 48 * 300);
        EXPECT_TRUE(line.lost()) << "a device far behind";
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

// A device that lost `lost` in a stall, read as the stream reads it: never more than a step
// ahead of it, from once it was found behind, and where it is from four steps after it moved on.
void expect_found_again(std::int64_t period, std::chrono::milliseconds lost)
{
    const auto origin = clock_type::time_point{} + 1000s;
    const device dev{origin, 1.0, period};
    const auto stall = origin + 3s + 7ms;
    const stalled_device stalled{dev, stall, lost};
    timeline line(rate, 100ms);
    feed(line, dev, origin + 1ms, origin + 101ms, 2ms, origin);
    const double step_ms = static_cast<double>(period) * 1000 / rate;
    double ahead_after_found_behind = 0;
    double off_once_found = 0;
    for (auto t = origin + 101ms; t < origin + 6s;) {
        line.read(t, stalled.reading(t));
        ASSERT_FALSE(line.lost()) << "period " << period << ", lost " << lost / 1ms << " ms";
        const double off_ms = (static_cast<double>(line.frame_at(t)) - stalled.truth(t)) * 1000 / rate;
        if (t >= stall + 1ms * (step_ms + 10 + 6) + platform::duration_of(rate, period))
            ahead_after_found_behind = std::max(ahead_after_found_behind, off_ms);
        // (Until the next two seconds' following, which moves it as a device read at a
        // moving phase may be: by two milliseconds.)
        if (t >= stall + lost + 4ms * step_ms + 8ms && t < stall + lost + 1500ms)
            off_once_found = std::max(off_once_found, std::abs(off_ms));
        // About once a period, as the stream does; every 2 ms while it finds the device again.
        t += line.refinding() ? 2ms : platform::duration_of(rate, period) * 9 / 10;
    }
    EXPECT_LE(ahead_after_found_behind, step_ms + 2.1) << "period " << period << ", lost " << lost / 1ms << " ms";
    EXPECT_LE(off_once_found, 2.1) << "period " << period << ", lost " << lost / 1ms << " ms";
}

// A device that lost time (a server that stalled, and went on from where it stood) is found
// again as soon as it moves on, read as closely as the stream reads it then: until then the
// timeline goes no further than a step past it, so that nothing is written far ahead of it, and
// from four steps after it moved on it is where the device is. Readings a server's uneven
// requests leave a few milliseconds behind move it no more than drift would; one far behind
// (the program or its server stopped) is known at once, from a single reading.
TEST(Timeline, FindsADeviceThatLostTimeAgainAtOnceAndKnowsOneFarBehind)
{
    const auto origin = clock_type::time_point{} + 1000s;
    for (const std::int64_t period : {256, 1024, 2048})
        for (const auto lost : {30ms, 80ms, 150ms})
            expect_found_again(period, lost);
    {
        // A server whose requests come up to 8 ms late, now and then, beyond a step: not lost
        // time, and never read as it.
        const device dev{origin, 1.0, 1024};
        timeline line(rate, 100ms);
        feed(line, dev, origin + 1ms, origin + 101ms, 2ms, origin);
        const auto before = line.frame_at(origin + 10s);
        int n = 0;
        for (auto t = origin + 101ms; t < origin + 10s; t += 5ms) {
            const bool late = ++n % 16 == 0;
            line.read(t, late ? static_cast<std::int64_t>(dev.truth(t)) - 1024 - 48 * 8 : dev.reading(t));
            ASSERT_FALSE(line.refinding()) << "at " << (t - origin) / 1ms << " ms";
        }
        EXPECT_EQ(line.frame_at(origin + 10s), before);
    }
    const device dev{origin, 1.0, 2048};
    const auto at = origin + 600ms;
    timeline line(rate, 100ms);
    feed(line, dev, origin + 1ms, at, 2ms, origin);
    line.read(at, dev.reading(at) - 48 * 350);
    EXPECT_TRUE(line.lost()) << "350 ms behind";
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
