// The running stream against simulated devices, on the real clock: each tone is heard a fixed
// lag after it was asked for, whatever the device's period, position or hidden latency; a
// stream that underruns, stalls or cannot be opened costs tones and never hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "doubles/simulated_device.h"
#include "writer/written_stream.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::written_stream;
using platform::stream_format;

struct device_case {
    const char* name;
    stream_format format;
    bool stepped;
    std::chrono::milliseconds hidden;
};

void PrintTo(const device_case& device, std::ostream* out)
{
    *out << device.name;
}

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Where each tone starts in what the device heard: runs of sound parted by silence.
std::vector<std::pair<std::int64_t, std::int64_t>> tones_in(const std::vector<std::int16_t>& heard)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> tones;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] == 0)
            continue;
        if (tones.empty() || static_cast<std::int64_t>(i) - tones.back().second > 100)
            tones.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1);
        else
            tones.back().second = static_cast<std::int64_t>(i) + 1;
    }
    return tones;
}

// Whether the sound found is the tone, whole, to the sample, with silence around it.
bool whole(const std::vector<std::int16_t>& heard, std::pair<std::int64_t, std::int64_t> found, std::uint32_t frequency_hz,
           unsigned rate)
{
    const platform::tone tone(frequency_hz, rate, 100);
    std::vector<std::int16_t> samples(tone.frames() + 200, 0);
    tone.add_to({samples.data() + 100, tone.frames()}, 0);
    const auto first = std::find_if(samples.begin(), samples.end(), [](auto s) { return s != 0; }) - samples.begin();
    const std::int64_t begin = found.first - first;
    if (begin < 0 || begin + static_cast<std::int64_t>(samples.size()) > static_cast<std::int64_t>(heard.size()))
        return false;
    return std::equal(samples.begin(), samples.end(), heard.begin() + begin);
}

// Turns the stream as the sound thread does, asking for a tone at each of the moments given
// (counted from the first), and for a while after the last.
std::vector<clock_type::time_point> drive(written_stream& sound, const std::vector<clock_type::duration>& moments,
                                          clock_type::duration after = 300ms, std::vector<bool>* placed = nullptr)
{
    const auto begin = clock_type::now();
    // The first tone waits for the stream to play, as the run's first Beep does.
    while (!sound.playing() && clock_type::now() < begin + 3s)
        platform::sleep_until(std::min(sound.keep_fed(), clock_type::now() + 5ms));
    const auto origin = clock_type::now();
    std::vector<clock_type::time_point> asked;
    std::size_t next = 0;
    while (next < moments.size() || clock_type::now() < origin + moments.back() + after) {
        if (next < moments.size() && clock_type::now() >= origin + moments[next]) {
            asked.push_back(clock_type::now());
            const bool ok = sound.place(440 + 10 * static_cast<std::uint32_t>(next), 100, asked.back());
            if (placed != nullptr)
                placed->push_back(ok);
            ++next;
        }
        auto wake = sound.keep_fed();
        if (next < moments.size())
            wake = std::min(wake, origin + moments[next]);
        platform::sleep_until(std::min(wake, clock_type::now() + 20ms));
    }
    return asked;
}

std::vector<clock_type::duration> rows(int count)
{
    std::vector<clock_type::duration> moments;
    for (int k = 0; k < count; ++k)
        moments.push_back(k * 200ms);
    return moments;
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
    written_stream sound(std::make_unique<simulated_device>(log, device.format, device.stepped, device.hidden));
    const auto asked = drive(sound, rows(6));
    const auto lag = sound.lag();

    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1) << "the stream should run through, never started again";
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), asked.size()) << "one tone per request";
    std::vector<double> lags;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        EXPECT_TRUE(whole(log->heard, tones[k], 440 + 10 * static_cast<std::uint32_t>(k), device.format.rate)) << "tone " << k;
        lags.push_back(ms(simulated_device::heard_at(*log, device.format, tones[k].first, device.hidden) - asked[k]));
    }
    const auto [low, high] = std::minmax_element(lags.begin(), lags.end());
    EXPECT_GE(*low, 0) << "a tone heard before it was asked for";
    EXPECT_LE(*high - *low, 1.5) << "the lag should be the same for every tone";
    // What is kept ahead (two periods and a margin), the hidden part, a few ms for the thread, and for a
    // device that takes a whole period as it begins to play it (as JACK takes its cycle), that
    // period, which its delay leaves out.
    const double kept_ms = 1000.0 * static_cast<double>(platform::frames_kept(device.format, false)) / device.format.rate;
    const double period_ms = device.stepped ? 1000.0 * static_cast<double>(device.format.period) / device.format.rate : 0;
    EXPECT_LE(*high, kept_ms + static_cast<double>(device.hidden.count()) + period_ms + 10) << "the lag is longer than the device needs";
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

// An underrun (the program, or the sound thread, held up past what was written ahead) starts
// the stream again: the tone it broke is dropped, never heard late; the one asked for as the
// held-up turn ended is heard on the new stream at its lag, and so are the tones after it.
TEST(Stream, AnUnderrunStartsTheStreamAgainAndLaterTonesKeepTheirLag)
{
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, 4096};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    drive(sound, rows(3), 50ms); // the last tone is still playing
    std::this_thread::sleep_for(150ms); // the thread held up: the device runs dry
    const auto held_up = clock_type::now();
    sound.place(900, 100, held_up);
    sound.keep_fed(); // the held-up turn finds the underrun
    ASSERT_FALSE(sound.playing());
    const auto asked = drive(sound, rows(3));
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 2) << "started again once";
    // Of the stream started again: the tone asked for as the held-up turn ended, placed while
    // its timeline was being found, on it as far as it was (within a reading's interval, 2 ms);
    // then the rows.
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), 4u) << "the tone it broke dropped, the others heard; heard at "
                                << ::testing::PrintToString(tones) << ", held up at " << ms(held_up - log->started);
    std::vector<double> lags{ms(simulated_device::heard_at(*log, format, tones[0].first, 0ms) - held_up)};
    for (std::size_t k = 1; k < tones.size(); ++k)
        lags.push_back(ms(simulated_device::heard_at(*log, format, tones[k].first, 0ms) - asked[k - 1]));
    EXPECT_LE(*std::max_element(lags.begin(), lags.end()) - *std::min_element(lags.begin(), lags.end()), 2.5)
        << ::testing::PrintToString(lags);
    EXPECT_LE(*std::max_element(lags.begin() + 1, lags.end()) - *std::min_element(lags.begin() + 1, lags.end()), 1.5)
        << ::testing::PrintToString(lags);
}

// A restart at any moment relative to the tones: the stream started again after an underrun (the
// sound thread held up past what was written ahead, while the program goes on asking for
// tones, or the whole program held up, as a machine that stalls holds it), or the device closed
// for a stop and opened again on the continue (the program stopped meanwhile: the row due then
// is asked for as it continues). Every tone whose time had not come when the stream could play
// again (asked from 40 ms before it, as it keeps 85 ms ahead; on a card of two periods, which
// keeps 43 ms, from 5 ms before it) is heard whole at the run's lag; only the tone sounding as
// the stream broke may be cut.
struct restart_case {
    const char* name;
    // The sound thread held up while the rows go on; a stop and a continue (Ctrl-Z); or the whole
    // program held up (a machine that stalls, SIGSTOP), so that the row due meanwhile is asked
    // for as it goes on, just before the stream finds it ran dry.
    enum { underrun, stop, stall } fault;
    std::chrono::milliseconds phase; // the restart's moment after a row's tone was asked for
    std::int64_t buffer = 4096;      // frames: a card of two periods keeps only 43 ms ahead
};

void PrintTo(const restart_case& restart, std::ostream* out)
{
    *out << restart.name;
}

class RestartAtAnyPhase : public ::testing::TestWithParam<restart_case> {};

INSTANTIATE_TEST_SUITE_P(Restarts, RestartAtAnyPhase,
                         ::testing::Values(restart_case{"underrun_0", restart_case::underrun, 0ms},
                                           restart_case{"underrun_40", restart_case::underrun, 40ms},
                                           restart_case{"underrun_80", restart_case::underrun, 80ms},
                                           restart_case{"underrun_120", restart_case::underrun, 120ms},
                                           restart_case{"underrun_160", restart_case::underrun, 160ms},
                                           restart_case{"stop_0", restart_case::stop, 0ms},
                                           restart_case{"stop_40", restart_case::stop, 40ms},
                                           restart_case{"stop_80", restart_case::stop, 80ms},
                                           restart_case{"stop_120", restart_case::stop, 120ms},
                                           restart_case{"stop_160", restart_case::stop, 160ms},
                                           restart_case{"stall_0", restart_case::stall, 0ms},
                                           restart_case{"stall_80", restart_case::stall, 80ms},
                                           restart_case{"stall_160", restart_case::stall, 160ms},
                                           restart_case{"two_periods_underrun_0", restart_case::underrun, 0ms, 2048},
                                           restart_case{"two_periods_underrun_80", restart_case::underrun, 80ms, 2048},
                                           restart_case{"two_periods_underrun_160", restart_case::underrun, 160ms, 2048},
                                           restart_case{"two_periods_stop_40", restart_case::stop, 40ms, 2048},
                                           restart_case{"two_periods_stall_0", restart_case::stall, 0ms, 2048},
                                           restart_case{"two_periods_stall_40", restart_case::stall, 40ms, 2048},
                                           restart_case{"two_periods_stall_80", restart_case::stall, 80ms, 2048},
                                           restart_case{"two_periods_stall_120", restart_case::stall, 120ms, 2048},
                                           restart_case{"two_periods_stall_160", restart_case::stall, 160ms, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RestartAtAnyPhase, EveryToneWhoseTimeHadNotComeIsHeardWholeAtItsLag)
{
    const auto& restart = GetParam();
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, restart.buffer};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    const auto ready_by = clock_type::now() + 3s;
    while (!sound.playing() && clock_type::now() < ready_by)
        platform::sleep_until(std::min(sound.keep_fed(), clock_type::now() + 5ms));
    ASSERT_TRUE(sound.playing());

    constexpr std::size_t count = 8;
    constexpr auto held = 150ms;
    const auto origin = clock_type::now();
    const auto fault_at = origin + 2 * 200ms + restart.phase;
    // Stopped, the program's rows come on from the continue, 200 ms apart, as its Sleep would.
    clock_type::duration stopped_for{};
    const auto due = [&](std::size_t k) { return origin + static_cast<int>(k) * 200ms + stopped_for; };
    std::vector<clock_type::time_point> asked;
    std::size_t placed = 0;
    bool faulted = false;
    clock_type::time_point back; // when the stream could play again
    // How late the readings of the new stream came while its timeline was found, beyond the
    // moment it asked for: where a stepped device moved is known no closer than the interval
    // between readings, and a slow machine, or the sanitizers, make them later than asked.
    clock_type::time_point asked_wake;
    clock_type::duration latest_reading{};
    while (asked.size() < count || clock_type::now() < due(count - 1) + 500ms) {
        if (!faulted && clock_type::now() >= fault_at) {
            faulted = true;
            if (restart.fault == restart_case::stop) {
                sound.pause();
                std::this_thread::sleep_for(held); // stopped: nothing is asked for meanwhile
                sound.resume();
                stopped_for = clock_type::now() - fault_at;
            } else if (restart.fault == restart_case::stall) {
                std::this_thread::sleep_for(held); // nothing runs: the row due is asked for at once
                if (asked.size() < count && clock_type::now() >= due(asked.size())) {
                    stopped_for = clock_type::now() - due(asked.size());
                    asked.push_back(clock_type::now());
                }
            } else {
                while (clock_type::now() < fault_at + held) { // held up: the rows go on
                    if (asked.size() < count && clock_type::now() >= due(asked.size()))
                        asked.push_back(clock_type::now());
                    std::this_thread::sleep_for(1ms);
                }
            }
            back = clock_type::now();
        }
        if (asked.size() < count && clock_type::now() >= due(asked.size()))
            asked.push_back(clock_type::now());
        for (; placed < asked.size(); ++placed)
            sound.place(440 + 10 * static_cast<std::uint32_t>(placed), 100, asked[placed]);
        if (faulted && asked_wake > back && !sound.playing())
            latest_reading = std::max(latest_reading, clock_type::now() - asked_wake);
        const auto turn = sound.keep_fed();
        asked_wake = turn;
        auto wake = std::min(turn, clock_type::now() + 20ms);
        if (asked.size() < count)
            wake = std::min(wake, due(asked.size()));
        if (!faulted)
            wake = std::min(wake, fault_at);
        platform::sleep_until(wake);
    }

    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 2) << "started again once";
    // The new stream's tones, each told by its pitch.
    const auto tones = tones_in(log->heard);
    std::vector<double> lags, settled;
    std::string heard = "tones heard on the new stream:";
    for (std::size_t k = 0; k < count; ++k) {
        const auto found = std::find_if(tones.begin(), tones.end(), [&](const auto& span) {
            return whole(log->heard, span, 440 + 10 * static_cast<std::uint32_t>(k), format.rate);
        });
        if (found != tones.end())
            heard += " " + std::to_string(k);
        if (asked[k] < back - (restart.buffer > 2048 ? 40ms : 5ms))
            continue;
        ASSERT_NE(found, tones.end()) << "tone " << k << ", asked for " << ms(asked[k] - back) << " ms from the restart, is lost; " << heard
                                      << "; sounds at " << ::testing::PrintToString(tones);
        lags.push_back(ms(simulated_device::heard_at(*log, format, found->first, 0ms) - asked[k]));
        if (asked[k] >= back + 200ms) // placed on the timeline found
            settled.push_back(lags.back());
    }
    ASSERT_GE(settled.size(), 2u);
    const auto spread = [](const std::vector<double>& of) { return *std::max_element(of.begin(), of.end()) - *std::min_element(of.begin(), of.end()); };
    EXPECT_LE(spread(settled), 1.5) << "the tones after the restart at the run's lag: " << ::testing::PrintToString(lags);
    // A tone placed while the new stream's timeline was being found: where the device's count
    // showed it so far, within a reading's interval (2 ms), and as much as a reading came late.
    EXPECT_LE(spread(lags), 2.5 + ms(latest_reading))
        << "the tones after the restart at the run's lag: " << ::testing::PrintToString(lags) << "; readings up to "
        << ms(latest_reading) << " ms late";
}

std::string in_milliseconds(const ::testing::TestParamInfo<std::chrono::milliseconds>& info)
{
    return std::to_string(info.param.count()) + "ms";
}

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
    // The first sound is the end of the tone held up, to the sample: where the tone starts is
    // told by its last sound.
    const platform::tone tone(900, format.rate, 100);
    std::vector<std::int16_t> samples(tone.frames(), 0);
    tone.add_to(samples, 0);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](auto s) { return s != 0; }).base() - samples.begin() - 1;
    const std::int64_t start = tones[0].second - 1 - last;
    const auto end = start + static_cast<std::int64_t>(samples.size());
    // Primed two periods, or a period more than the device takes in the 10 ms until it is read again.
    const std::int64_t primed = std::max<std::int64_t>(2 * format.period, format.rate / 100 + format.period);
    const auto from = std::max<std::int64_t>(start, primed);
    for (auto frame = from; frame < end; ++frame)
        ASSERT_EQ(log->heard[static_cast<std::size_t>(frame)], samples[static_cast<std::size_t>(frame - start)])
            << "frame " << frame << " of the new stream, " << frame - start << " of the tone";
    // In its place; on a device that took its new stream late, as much later as the period it
    // took at once, which says nothing of when it began.
    const double late = held.takes_after > 0ms ? ms(platform::duration_of(format.rate, format.period)) : 0;
    const double off = ms(simulated_device::heard_at(*log, format, start, 0ms) - asked) - ms(lag);
    EXPECT_GE(off, -2.5) << "in its place";
    EXPECT_LE(off, 2.5 + late) << "in its place";
    // (A write refused is tried again at the next turn, 10 ms on.)
    const double left = ms(asked + lag + 100ms - back - held.takes_after - held.refused_writes * 10ms)
                      - ms(platform::duration_of(format.rate, primed));
    EXPECT_GE(ms(platform::duration_of(format.rate, end - from)), left - 3)
        << "heard from the new stream's third period: " << left << " ms of it were left then";
}

// A server that stalls and then goes on from where it stood, as a JACK server held up by a
// machine that stalls does through ALSA's jack plugin, has lost that time: the tones written for
// it are heard that much late, but every tone is heard, and from the second row after the stall
// on at the lag before it, within 2 ms.
class LostTime : public ::testing::TestWithParam<std::chrono::milliseconds> {};

INSTANTIATE_TEST_SUITE_P(Stalls, LostTime, ::testing::Values(30ms, 80ms, 150ms),
                         in_milliseconds);

TEST_P(LostTime, EveryToneIsHeardAndTheRowsAfterTheStallKeepTheLagBefore)
{
    const auto lost = GetParam();
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, 8192};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    const auto moments = rows(14);
    clock_type::time_point stalled_at;
    clock_type::time_point started_before;
    std::int64_t stood_at = 0; // the frame the device stood at through the stall
    std::thread server([&] {
        for (bool started = false; !started; std::this_thread::sleep_for(1ms)) {
            const std::scoped_lock lock(log->mutex);
            started = log->starts > 0;
        }
        std::this_thread::sleep_for(5 * 200ms + 37ms);
        {
            const std::scoped_lock lock(log->mutex);
            stalled_at = clock_type::now();
            started_before = log->started;
            const auto frames = static_cast<std::int64_t>(std::chrono::duration<double>(stalled_at - log->started).count() * format.rate);
            stood_at = (frames / format.period + 1) * format.period;
            log->stalled = true;
        }
        std::this_thread::sleep_for(lost);
        const std::scoped_lock lock(log->mutex);
        log->started += lost;
        log->stalled = false;
    });
    const auto asked = drive(sound, moments);
    server.join();
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 1) << "a stall shorter than a stalled device's is lived through";
    const auto tones = tones_in(log->heard);
    ASSERT_EQ(tones.size(), asked.size()) << "heard at " << ::testing::PrintToString(tones);
    std::vector<double> before;
    std::vector<double> after;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const auto origin = tones[k].first < stood_at ? started_before : log->started;
        const double lag = ms(origin + platform::duration_of(format.rate, tones[k].first) - asked[k]);
        if (asked[k] < stalled_at - 100ms)
            before.push_back(lag);
        else if (asked[k] > stalled_at + lost + 200ms)
            after.push_back(lag);
    }
    ASSERT_GE(before.size(), 4u);
    ASSERT_GE(after.size(), 4u);
    std::sort(before.begin(), before.end());
    for (const double lag : after)
        EXPECT_NEAR(lag, before[before.size() / 2], 2.0) << "before the stall " << ::testing::PrintToString(before)
                                                          << ", after " << ::testing::PrintToString(after);
}

// A device that stops taking (a frozen server) has what it holds dropped, and is replaced when
// it still does not move; no call waits for it.
TEST(Stream, AStalledDeviceIsEmptiedThenReplaced)
{
    auto log = std::make_shared<simulated_device_log>();
    written_stream sound(std::make_unique<simulated_device>(log, stream_format{48000, 1024, 4096}, true));
    drive(sound, rows(2));
    ASSERT_TRUE(sound.playing());
    log->stalled = true;
    const auto stalled = clock_type::now();
    while (clock_type::now() < stalled + 3s) {
        const auto wake = sound.keep_fed();
        EXPECT_LE(wake, clock_type::now() + 600ms) << "the stream should not sleep through a stall";
        platform::sleep_until(std::min(wake, clock_type::now() + 20ms));
    }
    EXPECT_FALSE(sound.playing());
    EXPECT_FALSE(sound.place(440, 100, clock_type::now())) << "a tone for a stalled device is not heard";
    const std::scoped_lock lock(log->mutex);
    EXPECT_GE(log->resets, 1) << "what the stalled device held should be dropped";
    EXPECT_GE(log->opens, 2) << "a device that still does not move should be replaced";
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
    int turns = 0;
    const auto from = clock_type::now();
    while (clock_type::now() < from + 1s) {
        platform::sleep_until(sound.keep_fed());
        ++turns;
    }
    const double period_ms = 1000.0 * 2048 / 48000;
    EXPECT_LE(turns, static_cast<int>(1000 / (period_ms * 7 / 8)) + 1) << "woke more often than once a period";
    EXPECT_GE(turns, static_cast<int>(1000 / period_ms) / 2) << "woke far less often than once a period";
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
        int turns = 0;
        std::vector<pollfd> fds;
        const auto from = clock_type::now();
        while (clock_type::now() < from + 1s) {
            const auto left = std::max(sound.keep_fed() - clock_type::now(), clock_type::duration{});
            ++turns;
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
        EXPECT_LE(turns, static_cast<int>(periods * c.most_per_period)) << named << ": woke more often than it needs";
        EXPECT_GE(turns, static_cast<int>(periods * c.least_per_period)) << named << ": woke less often than it needs";
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->starts, 1) << named << ": no underrun";
    }
}

// What is kept ahead, and so the lag, as the thread that turns the stream is granted realtime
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
    // The device held up inside a call (a server frozen) while our turn came on time.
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

// A device not ready for its first frames (-EAGAIN) is written again at the next turn, and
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
