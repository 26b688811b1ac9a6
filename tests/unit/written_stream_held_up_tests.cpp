// The written stream when the program, or its server, is held up, against simulated devices on
// the real clock: a tone due while the stream was away is heard from where its time has come
// to, or not at all; a server that lost time has every tone heard, and the lag kept after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "doubles/simulated_device.h"
#include "unit/stream_driving.h"
#include "writer/written_stream.h"

namespace {

using namespace stream_driving;

// The whole program held up past its lag just after a Beep (a machine that stalls, SIGSTOP): the
// tone placed just before is due while the stream is away. On the new stream it is heard from
// where its time has come to, in its place, once the device has shown it takes the stream (after
// the two periods it was primed with), and not at all where the device takes it only after the
// tone's time; the rows after it whole.
struct held_up_case {
    const char* name;
    std::chrono::milliseconds held;
    std::chrono::milliseconds takes_after; // the new stream taken this late, as by a server
    bool heard;
    std::int64_t period = 1024;
    int refused_writes = 0; // the new stream's first writes refused (-EAGAIN)
};

void PrintTo(const held_up_case& held, std::ostream* out)
{
    *out << held.name;
}

class HeldUpJustAfterABeep : public ::testing::TestWithParam<held_up_case> {};

INSTANTIATE_TEST_SUITE_P(Restarts, HeldUpJustAfterABeep,
                         ::testing::Values(held_up_case{"held_100", 100ms, 0ms, true}, held_up_case{"held_120", 120ms, 0ms, true},
                                           // Its last 37 ms fall in the two periods primed.
                                           held_up_case{"held_150", 150ms, 0ms, false},
                                           held_up_case{"held_100_taken_40_late", 100ms, 40ms, true},
                                           held_up_case{"held_120_taken_300_late", 120ms, 300ms, false},
                                           // Periods shorter than the time to the next reading.
                                           held_up_case{"held_120_periods_128", 120ms, 0ms, true, 128},
                                           held_up_case{"held_120_periods_64", 120ms, 0ms, true, 64},
                                           held_up_case{"held_120_first_write_refused", 120ms, 0ms, true, 1024, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first sound is the end of the tone held up, to the sample, heard from where its time has
// come to once the device has shown it takes the new stream, and in its place.
void expect_heard_from_where_its_time_came(const simulated_device_log& log, const stream_format& format,
                                           const held_up_case& held, std::pair<std::int64_t, std::int64_t> first_sound,
                                           clock_type::time_point asked, clock_type::duration lag, clock_type::time_point back)
{
    // Where the tone starts is told by its last sound.
    const platform::tone tone(900, format.rate, 100);
    std::vector<std::int16_t> samples(tone.frames(), 0);
    tone.add_to(samples, 0);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](auto s) { return s != 0; }).base() - samples.begin() - 1;
    const std::int64_t start = first_sound.second - 1 - last;
    const auto end = start + static_cast<std::int64_t>(samples.size());
    // Primed two periods, or a period more than the device takes in the 10 ms until it is read again.
    const std::int64_t primed = std::max<std::int64_t>(2 * format.period, format.rate / 100 + format.period);
    const auto from = std::max<std::int64_t>(start, primed);
    for (auto frame = from; frame < end; ++frame)
        ASSERT_EQ(log.heard[static_cast<std::size_t>(frame)], samples[static_cast<std::size_t>(frame - start)])
            << "frame " << frame << " of the new stream, " << frame - start << " of the tone";
    // In its place; on a device that took its new stream late, as much later as the period it
    // took at once, which says nothing of when it began.
    const double late = held.takes_after > 0ms ? ms(platform::duration_of(format.rate, format.period)) : 0;
    const double off = ms(simulated_device::heard_at(log, format, start, 0ms) - asked) - ms(lag);
    EXPECT_GE(off, -2.5) << "in its place";
    EXPECT_LE(off, 2.5 + late) << "in its place";
    // (A write refused is tried again at the next keep_fed, 10 ms on.)
    const double left = ms(asked + lag + 100ms - back - held.takes_after - held.refused_writes * 10ms)
                      - ms(platform::duration_of(format.rate, primed));
    EXPECT_GE(ms(platform::duration_of(format.rate, end - from)), left - 3)
        << "heard from the new stream's third period: " << left << " ms of it were left then";
}

TEST_P(HeldUpJustAfterABeep, ItsToneIsHeardFromWhereItsTimeHasComeToOrNotAtAll)
{
    const auto& held = GetParam();
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, held.period, 4096};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    drive(sound, rows(2));
    const auto lag = sound.lag();
    const auto asked = clock_type::now();
    sound.place(900, 100, asked);
    sound.keep_fed();
    {
        const std::scoped_lock lock(log->mutex);
        log->takes_after = held.takes_after;
        log->refused_writes = held.refused_writes;
    }
    std::this_thread::sleep_for(held.held);
    const auto back = clock_type::now();
    drive(sound, {held.takes_after + 200ms, held.takes_after + 400ms}); // apart from what is left of it

    const std::scoped_lock lock(log->mutex);
    ASSERT_EQ(log->starts, 2) << "started again once";
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), held.heard ? 3u : 2u) << "heard at " << ::testing::PrintToString(tones);
    for (std::size_t k = tones.size() - 2; k < tones.size(); ++k)
        EXPECT_TRUE(whole(log->heard, tones[k], 440 + 10 * static_cast<std::uint32_t>(k + 2 - tones.size()), format.rate))
            << "row " << k;
    if (!held.heard)
        return;
    expect_heard_from_where_its_time_came(*log, format, held, tones[0], asked, lag, back);
}

// A server that stalls and then goes on from where it stood, as a JACK server held up by a
// machine that stalls does through ALSA's jack plugin, has lost that time: the tones written for
// it are heard that much late, but every tone is heard, and from the second row after the stall
// on at the lag before it, within 2 ms.
class LostTime : public ::testing::TestWithParam<std::chrono::milliseconds> {};

INSTANTIATE_TEST_SUITE_P(Stalls, LostTime, ::testing::Values(30ms, 80ms, 150ms),
                         in_milliseconds);

// A server's stall, seen from outside it: when it began, when the device took frame 0 before
// it, and the frame the device stood at through it.
struct server_stall {
    clock_type::time_point at;
    clock_type::time_point started_before;
    std::int64_t stood_at = 0;
};

// Once the stream has started, stalls the device in its sixth row for `lost`, then lets it go on
// from where it stood.
std::thread stall_server(simulated_device_log& log, const stream_format& format, std::chrono::milliseconds lost,
                         server_stall& stall)
{
    return std::thread([&log, format, lost, &stall] {
        for (bool started = false; !started; std::this_thread::sleep_for(1ms)) {
            const std::scoped_lock lock(log.mutex);
            started = log.starts > 0;
        }
        std::this_thread::sleep_for(5 * 200ms + 37ms);
        {
            const std::scoped_lock lock(log.mutex);
            stall.at = clock_type::now();
            stall.started_before = log.started;
            const auto frames = static_cast<std::int64_t>(std::chrono::duration<double>(stall.at - log.started).count() * format.rate);
            stall.stood_at = (frames / format.period + 1) * format.period;
            log.stalled = true;
        }
        std::this_thread::sleep_for(lost);
        const std::scoped_lock lock(log.mutex);
        log.started += lost;
        log.stalled = false;
    });
}

TEST_P(LostTime, EveryToneIsHeardAndTheRowsAfterTheStallKeepTheLagBefore)
{
    const auto lost = GetParam();
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, 8192};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    const auto moments = rows(14);
    server_stall stall;
    std::thread server = stall_server(*log, format, lost, stall);
    const auto asked = drive(sound, moments);
    server.join();
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1) << "a stall shorter than a stalled device's is lived through";
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), asked.size()) << "heard at " << ::testing::PrintToString(tones);
    std::vector<double> before;
    std::vector<double> after;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const auto origin = tones[k].first < stall.stood_at ? stall.started_before : log->started;
        const double lag = ms(origin + platform::duration_of(format.rate, tones[k].first) - asked[k]);
        if (asked[k] < stall.at - 100ms)
            before.push_back(lag);
        else if (asked[k] > stall.at + lost + 200ms)
            after.push_back(lag);
    }
    ASSERT_GE(before.size(), 4u);
    ASSERT_GE(after.size(), 4u);
    std::sort(before.begin(), before.end());
    for (const double lag : after)
        EXPECT_NEAR(lag, before[before.size() / 2], 2.0) << "before the stall " << ::testing::PrintToString(before)
                                                          << ", after " << ::testing::PrintToString(after);
}

} // namespace
