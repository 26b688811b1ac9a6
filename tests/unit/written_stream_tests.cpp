// The written stream against simulated devices, on the real clock, as it runs: each tone is
// heard a fixed lag after it was asked for, whatever the device's period, position or latency
// beyond what it reports taken; it is topped up about once a period; a device that cannot be
// opened, or is paused, costs tones and never hangs. Its restarts: the other written_stream_*
// tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "doubles/simulated_device.h"
#include "unit/stream_driving.h"
#include "writer/written_stream.h"

namespace {

using namespace stream_driving;

struct device_case {
    const char* name;
    stream_format format;
    bool stepped;
    std::chrono::milliseconds heard_later;
};

void PrintTo(const device_case& device, std::ostream* out)
{
    *out << device.name;
}

class StreamOnDevice : public ::testing::TestWithParam<device_case> {};

INSTANTIATE_TEST_SUITE_P(Devices, StreamOnDevice,
                         ::testing::Values(device_case{"card_1024_at_48k_stepped", {48000, 1024, 4096}, true, 0ms},
                                           device_case{"card_940_at_44k1_two_periods", {44100, 940, 1880}, true, 0ms},
                                           device_case{"card_smooth_at_96k", {96000, 1024, 4096}, false, 0ms},
                                           device_case{"behind_150ms_output_path", {48000, 1024, 4096}, true, 150ms},
                                           device_case{"server_cycle_2048", {48000, 2048, 16384}, true, 40ms},
                                           device_case{"short_periods_64", {48000, 64, 4096}, false, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StreamOnDevice, EachToneIsHeardWholeAFixedLagAfterItWasAskedFor)
{
    const auto& device = GetParam();
    auto log = std::make_shared<simulated_device_log>();
    written_stream sound(std::make_unique<simulated_device>(log, device.format, device.stepped, device.heard_later));
    const auto asked = drive(sound, rows(6));
    const auto lag = sound.lag();

    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1) << "the stream should run through, never started again";
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), asked.size()) << "one tone per request";
    std::vector<double> lags;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        EXPECT_TRUE(whole(log->heard, tones[k], 440 + 10 * static_cast<std::uint32_t>(k), device.format.rate)) << "tone " << k;
        lags.push_back(ms(simulated_device::heard_at(*log, device.format, tones[k].first, device.heard_later) - asked[k]));
    }
    const auto [low, high] = std::minmax_element(lags.begin(), lags.end());
    EXPECT_GE(*low, 0) << "a tone heard before it was asked for";
    EXPECT_LE(*high - *low, 1.5) << "the lag should be the same for every tone";
    // What is kept ahead (two periods and a margin), what it hears later, a few ms for the thread, and for a
    // device that takes a whole period as it begins to play it (as JACK takes its cycle), that
    // period, which its delay leaves out.
    const double kept_ms = 1000.0 * static_cast<double>(platform::frames_kept(device.format, false)) / device.format.rate;
    const double period_ms = device.stepped ? 1000.0 * static_cast<double>(device.format.period) / device.format.rate : 0;
    EXPECT_LE(*high, kept_ms + static_cast<double>(device.heard_later.count()) + period_ms + 10) << "the lag is longer than the device needs";
    EXPECT_LE(ms(lag), *high + 2) << "the stream's own account of its lag";
    EXPECT_GE(ms(lag), *high - period_ms - 8) << "the stream's own account of its lag";
}

// A device whose clock runs 0.05 % fast (a card's crystal at its worst): the stream writes as
// fast as it takes, without an underrun, and the tones keep their spacing.
TEST(Stream, KeepsUpWithADeviceWhoseClockRunsFast)
{
    auto log = std::make_shared<simulated_device_log>();
    log->clock_ratio = 1.0005;
    const stream_format format{48000, 1024, 4096};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    const auto asked = drive(sound, rows(12));
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1);
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), asked.size());
    for (std::size_t k = 1; k < tones.size(); ++k) {
        const double heard = ms(simulated_device::heard_at(*log, format, tones[k].first, 0ms)
                                - simulated_device::heard_at(*log, format, tones[k - 1].first, 0ms));
        EXPECT_NEAR(heard, ms(asked[k] - asked[k - 1]), 2.5) << "row " << k;
    }
}


// No device: nothing is placed, and the stream tries again half a second on, not at once.
TEST(Stream, WithoutADeviceNothingIsPlacedAndOpeningIsTriedEveryHalfSecond)
{
    auto log = std::make_shared<simulated_device_log>();
    log->fails_to_open = true;
    written_stream sound(std::make_unique<simulated_device>(log, stream_format{48000, 1024, 4096}, true));
    const auto before = clock_type::now();
    EXPECT_GE(sound.keep_fed() - before, 400ms);
    EXPECT_FALSE(sound.playing());
    EXPECT_FALSE(sound.place(440, 100, clock_type::now()));
    EXPECT_TRUE(sound.all_heard()) << "nothing is waited for that cannot be heard";
    sound.keep_fed(); // too soon: not tried again
    EXPECT_EQ(log->opens, 1);
}

// The stream is topped up about once a period, not every few milliseconds: at most once every
// 7/8 of a period once its timeline is found, and what it keeps ahead holds the period it plays,
// the one it tops up, and a margin.
TEST(Stream, IsToppedUpAboutOnceAPeriod)
{
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 2048, 16384};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    drive(sound, rows(1), 0ms);
    ASSERT_TRUE(sound.playing());
    int calls = 0;
    const auto from = clock_type::now();
    while (clock_type::now() < from + 1s) {
        platform::sleep_until(sound.keep_fed());
        ++calls;
    }
    const double period_ms = 1000.0 * 2048 / 48000;
    EXPECT_LE(calls, static_cast<int>(1000 / (period_ms * 7 / 8)) + 1) << "woke more often than once a period";
    EXPECT_GE(calls, static_cast<int>(1000 / period_ms) / 2) << "woke far less often than once a period";
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1) << "no underrun";
}

// A card whose position moves a period at a time, filled to within a period of its buffer: the
// stream has room for all that is due only as each period ends. Where the buffer holds the room
// for a late wake-up beyond two periods (four 1024-frame periods, at realtime priority), the
// card's descriptor wakes it then, and not the clock as well: it is topped up once a period, as
// a plain player is, not twice. A two-period buffer would be left holding a period at each such
// wake-up, no room for a late one: it is topped up by the clock, more often.
TEST(Stream, AFullCardWakesItOnceAPeriodThroughItsDescriptorWhereItsBufferHoldsTheRoom)
{
    const struct {
        stream_format format;
        bool realtime;
        double least_per_period, most_per_period;
    } cases[] = {
        {{48000, 1024, 4096}, true, 0.75, 1.25},
        {{48000, 1024, 2048}, false, 1.75, 100},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<simulated_device_log>();
        log->descriptor = true;
        written_stream sound(std::make_unique<simulated_device>(log, c.format, true), c.realtime);
        drive(sound, rows(1), 0ms);
        ASSERT_TRUE(sound.playing());
        int calls = 0;
        std::vector<pollfd> fds;
        const auto from = clock_type::now();
        while (clock_type::now() < from + 1s) {
            const auto left = std::max(sound.keep_fed() - clock_type::now(), clock_type::duration{});
            ++calls;
            fds.clear();
            sound.descriptors(fds);
            const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
            const timespec timeout{static_cast<std::time_t>(seconds.count()),
                                   static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
            if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0)
                sound.handle(fds);
        }
        const double periods = 1000 / (1000.0 * static_cast<double>(c.format.period) / c.format.rate);
        const auto named = "buffer " + std::to_string(c.format.buffer) + (c.realtime ? ", realtime" : "");
        EXPECT_LE(calls, static_cast<int>(periods * c.most_per_period)) << named << ": woke more often than it needs";
        EXPECT_GE(calls, static_cast<int>(periods * c.least_per_period)) << named << ": woke less often than it needs";
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->starts, 1) << named << ": no underrun";
    }
}

// What is kept ahead, and so the lag, as the thread that keeps the stream fed is granted realtime
// priority or not: two periods (a period, or 10 ms, between wake-ups, and the period playing)
// and room for a late wake-up, capped by the buffer.
TEST(Stream, KeepsTwoPeriodsAheadAndRoomForLateWakeUps)
{
    struct {
        stream_format format;
        bool realtime;
        double kept_ms;
    } const cases[] = {
        {{48000, 1024, 8192}, true, 2 * 21.333 + 30},
        {{48000, 1024, 8192}, false, 2 * 21.333 + 45},
        {{48000, 2048, 16384}, false, 2 * 42.667 + 45},
        {{48000, 256, 8192}, true, 10 + 5.333 + 30},     // wake-ups no more often than every 10 ms
        {{48000, 256, 8192}, false, 10 + 5.333 + 45},
        {{48000, 1024, 2048}, false, 42.667},             // as much as a two-period buffer holds
    };
    for (const auto& c : cases)
        EXPECT_NEAR(1000.0 * static_cast<double>(platform::frames_kept(c.format, c.realtime)) / c.format.rate, c.kept_ms, 0.05)
            << "period " << c.format.period << ", buffer " << c.format.buffer << (c.realtime ? ", realtime" : "");
}

// A single underrun (a server busy or frozen for a moment) costs the tones of that moment and
// leaves the lag as it was; a second, a little later, shows a device that needs more: 20 ms more
// is kept from then on, reached gradually, no more than 2 ms a row.
TEST(Stream, OnlyUnderrunsThatRepeatKeepMoreAheadAndGradually)
{
    auto log = std::make_shared<simulated_device_log>();
    written_stream sound(std::make_unique<simulated_device>(log, stream_format{48000, 1024, 8192}, true));
    // The device held up inside a call (a server frozen) while our call came on time.
    const auto run_dry = [&] {
        log->blocks = true;
        std::thread server([&] {
            std::this_thread::sleep_for(100ms);
            log->blocks = false;
        });
        sound.keep_fed(); // held up, then finds the underrun
        server.join();
        EXPECT_FALSE(sound.playing());
    };
    drive(sound, rows(1), 0ms);
    const auto before = sound.lag();
    run_dry();
    drive(sound, rows(6), 0ms);
    EXPECT_NEAR(ms(sound.lag() - before), 0, 0.5) << "one underrun leaves the lag as it was";
    run_dry();
    drive(sound, rows(1), 0ms);
    auto last = sound.lag();
    EXPECT_LE(ms(last - before), 2.5) << "the lag grows gradually";
    for (int row = 0; row < 15; ++row) {
        drive(sound, rows(1), 200ms);
        EXPECT_LE(ms(sound.lag() - last), 2.0) << "row " << row << ": no more than 2 ms a row";
        last = sound.lag();
    }
    EXPECT_NEAR(ms(sound.lag() - before), 20, 1) << "20 ms more kept ahead after underruns that repeat";
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 3);
}

// A device not ready for its first frames (-EAGAIN) is written again at the next keep_fed, and
// plays; it is neither closed nor reopened for it.
TEST(Stream, ADeviceThatRefusesItsFirstWritesIsWrittenAgain)
{
    auto log = std::make_shared<simulated_device_log>();
    log->refused_writes = 3;
    written_stream sound(std::make_unique<simulated_device>(log, stream_format{48000, 1024, 8192}, true));
    const auto asked = drive(sound, rows(2));
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->opens, 1);
    EXPECT_EQ(log->closes, 0);
    EXPECT_EQ(tones_in(log->heard).size(), asked.size());
}

// Paused (the program is being stopped), the device is closed at once and none is opened, and
// a tone is not placed; resumed, it is opened again and plays.
TEST(Stream, PausedItClosesTheDeviceAndOpensNoneUntilResumed)
{
    auto log = std::make_shared<simulated_device_log>();
    written_stream sound(std::make_unique<simulated_device>(log, stream_format{48000, 1024, 8192}, true));
    drive(sound, rows(1), 0ms);
    sound.pause();
    {
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->closes, 1);
    }
    EXPECT_FALSE(sound.has_device());
    EXPECT_FALSE(sound.place(440, 100, clock_type::now()));
    EXPECT_GE(sound.keep_fed() - clock_type::now(), 10min) << "nothing to do until resumed";
    {
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->opens, 1) << "no device opened while paused";
    }
    sound.resume();
    const auto asked = drive(sound, rows(2));
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->opens, 2);
    EXPECT_EQ(tones_in(log->heard).size(), asked.size());
}

} // namespace
