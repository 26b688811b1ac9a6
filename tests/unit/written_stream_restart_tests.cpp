// The written stream started again, against simulated devices on the real clock: after an
// underrun, a stop and a continue, or the whole program held up, at any moment relative to the
// tones, every tone whose time had not come is heard whole at the run's lag; a device that
// stalls is emptied, then replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "doubles/simulated_device.h"
#include "unit/stream_driving.h"
#include "writer/written_stream.h"

namespace {

using namespace stream_driving;

// An underrun (the program, or the writer thread, held up past what was written ahead) starts
// the stream again: the tone it broke is dropped, never heard late; the one asked for as the
// held-up call ended is heard on the new stream at its lag, and so are the tones after it.
TEST(Stream, AnUnderrunStartsTheStreamAgainAndLaterTonesKeepTheirLag)
{
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, 4096};
    written_stream sound(std::make_unique<simulated_device>(log, format, true));
    drive(sound, rows(3), 50ms); // the last tone is still playing
    std::this_thread::sleep_for(150ms); // the thread held up: the device runs dry
    const auto held_up = clock_type::now();
    sound.place(900, 100, held_up);
    sound.keep_fed(); // the held-up call finds the underrun
    ASSERT_FALSE(sound.playing());
    const auto asked = drive(sound, rows(3));
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 2) << "started again once";
    // Of the stream started again: the tone asked for as the held-up call ended, placed while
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
// writer thread held up past what was written ahead, while the program goes on asking for
// tones, or the whole program held up, as a machine that stalls holds it), or the device closed
// for a stop and opened again on the continue (the program stopped meanwhile: the row due then
// is asked for as it continues). Every tone whose time had not come when the stream could play
// again (asked from 40 ms before it, as it keeps 85 ms ahead; on a card of two periods, which
// keeps 43 ms, from 5 ms before it) is heard whole at the run's lag; only the tone sounding as
// the stream broke may be cut.
struct restart_case {
    const char* name;
    // The writer thread held up while the rows go on; a stop and a continue (Ctrl-Z); or the whole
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


constexpr std::size_t restart_rows = 8;
constexpr auto held_for = 150ms;

// A run of rows, 200 ms apart, with the fault brought on in its third; stopped, the program's
// rows come on from the continue, as its Sleep would.
struct restart_run {
    restart_run(written_stream& sound, const restart_case& restart) : sound(sound), restart(restart) {}

    written_stream& sound;
    const restart_case& restart;
    clock_type::time_point origin = clock_type::now();
    clock_type::time_point fault_at = origin + 2 * 200ms + restart.phase;
    clock_type::duration stopped_for{};
    std::vector<clock_type::time_point> asked;
    clock_type::time_point back; // when the stream could play again
    // How late the readings of the new stream came while its timeline was found, beyond the
    // moment it asked for: where a stepped device moved is known no closer than the interval
    // between readings, and a slow machine, or the sanitizers, make them later than asked.
    clock_type::duration latest_reading{};

    clock_type::time_point due(std::size_t k) const { return origin + static_cast<int>(k) * 200ms + stopped_for; }
    void ask_due()
    {
        if (asked.size() < restart_rows && clock_type::now() >= due(asked.size()))
            asked.push_back(clock_type::now());
    }

    void bring_fault()
    {
        if (restart.fault == restart_case::stop) {
            sound.pause();
            std::this_thread::sleep_for(held_for); // stopped: nothing is asked for meanwhile
            sound.resume();
            stopped_for = clock_type::now() - fault_at;
        } else if (restart.fault == restart_case::stall) {
            std::this_thread::sleep_for(held_for); // nothing runs: the row due is asked for at once
            if (asked.size() < restart_rows && clock_type::now() >= due(asked.size())) {
                stopped_for = clock_type::now() - due(asked.size());
                asked.push_back(clock_type::now());
            }
        } else {
            while (clock_type::now() < fault_at + held_for) { // held up: the rows go on
                ask_due();
                std::this_thread::sleep_for(1ms);
            }
        }
        back = clock_type::now();
    }

    void run()
    {
        std::size_t placed = 0;
        bool faulted = false;
        clock_type::time_point asked_wake;
        while (asked.size() < restart_rows || clock_type::now() < due(restart_rows - 1) + 500ms) {
            if (!faulted && clock_type::now() >= fault_at) {
                faulted = true;
                bring_fault();
            }
            ask_due();
            for (; placed < asked.size(); ++placed)
                sound.place(440 + 10 * static_cast<std::uint32_t>(placed), 100, asked[placed]);
            if (faulted && asked_wake > back && !sound.playing())
                latest_reading = std::max(latest_reading, clock_type::now() - asked_wake);
            const auto next = sound.keep_fed();
            asked_wake = next;
            auto wake = std::min(next, clock_type::now() + 20ms);
            if (asked.size() < restart_rows)
                wake = std::min(wake, due(asked.size()));
            if (!faulted)
                wake = std::min(wake, fault_at);
            platform::sleep_until(wake);
        }
    }
};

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
    restart_run run(sound, restart);
    run.run();
    const auto& asked = run.asked;
    const auto back = run.back;
    const auto latest_reading = run.latest_reading;

    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->starts, 2) << "started again once";
    // The new stream's tones, each told by its pitch.
    const auto tones = tones_in(log->heard);
    std::vector<double> lags, settled;
    std::string heard = "tones heard on the new stream:";
    for (std::size_t k = 0; k < restart_rows; ++k) {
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

} // namespace
