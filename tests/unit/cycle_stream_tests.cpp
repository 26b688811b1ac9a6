// The tones written into a sound server's cycles, against a simulated server on the real clock:
// each cycle says when its first frame is heard, and the stream must place every tone there, the
// same lag after it was asked for, whole, whatever the cycle's length, the output's delay, or a
// server that skips cycles, stops for a while or lengthens its cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "callback/cycle_stream.h"
#include "common/timeline.h"
#include "doubles/simulated_server.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::cycle_stream;
using sweep_test::heard_tone;
using sweep_test::server_case;
using sweep_test::simulated_server;

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<clock_type::duration> rows(int count, clock_type::duration first = 150ms)
{
    std::vector<clock_type::duration> moments;
    for (int k = 0; k < count; ++k)
        moments.push_back(first + k * 200ms + k * 3ms); // at a new phase of the cycles each time
    return moments;
}

// A tone's first and last samples are faded to nothing: a whole tone sounds for all but those.
constexpr std::int64_t whole_within = 8;

class CycleStream : public ::testing::TestWithParam<server_case> {};

INSTANTIATE_TEST_SUITE_P(Servers, CycleStream,
                         ::testing::Values(server_case{"pipewire_quantum_1024", 48000, 1024, 0ms},
                                           server_case{"pipewire_quantum_256_card_behind", 48000, 256, 10ms},
                                           server_case{"jack_2048_at_44k1_two_periods_behind", 44100, 2048, 93ms},
                                           server_case{"bluetooth_sink_200ms", 48000, 1024, 200ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CycleStream, EachToneIsHeardWholeTheSameLagAfterItWasAskedFor)
{
    const auto& server = GetParam();
    cycle_stream stream;
    simulated_server simulated(server);
    const auto asked = simulated.run(stream, rows(6), 1500ms);
    const auto tones = simulated.tones();
    const auto lag = stream.lag();
    const auto cycle = platform::duration_of(server.rate, static_cast<std::int64_t>(server.quantum));

    ASSERT_EQ(tones.size(), asked.size());
    EXPECT_GE(lag, server.delay + cycle) << "a tone asked for just after a cycle is filled is placed in the next";
    EXPECT_LE(lag, server.delay + cycle + 3ms);
    for (std::size_t k = 0; k < tones.size(); ++k) {
        // The first samples sounding are the tone's fourth or so: its first are faded to nothing.
        EXPECT_NEAR(ms(tones[k].start - asked[k]), ms(lag), 5000.0 / server.rate) << "tone " << k;
        EXPECT_NEAR(static_cast<double>(tones[k].frames), server.rate / 10.0, whole_within) << "tone " << k << " whole";
    }
}

// A server that skips cycles (an xrun), or stops for a while (frozen), goes on where its clock
// is, its count of frames with it: the tones asked for meanwhile that can still be heard whole on
// time are, at the lag of the run, and the tone sounding keeps its time, losing what was skipped.
TEST(CycleStream, AServerThatLostTimeCostsOnlyTheTonesOfThatTime)
{
    const server_case server{"quantum_1024", 48000, 1024, 0ms};
    for (const auto away : {30ms, 80ms, 150ms, 600ms}) {
        cycle_stream stream;
        simulated_server simulated(server);
        simulated.stop_at(520ms, away); // inside the third tone, asked at 556 ms less the lag
        const auto moments = rows(7);
        const auto asked = simulated.run(stream, moments, 1800ms);
        const auto lag = stream.lag();
        const auto tones = simulated.tones();
        for (std::size_t k = 0; k < asked.size(); ++k) {
            const auto due = asked[k] + lag;
            const auto it = std::find_if(tones.begin(), tones.end(),
                                         [&](const heard_tone& tone) { return std::abs(ms(tone.start - due)) < 1.0; });
            // Only a tone that would have sounded during the server's absence may be missing.
            const bool sounds_while_away = due < asked.front() + lag - moments.front() + 520ms + away + 5ms
                                        && due + 100ms > asked.front() + lag - moments.front() + 520ms - 5ms;
            if (it == tones.end()) {
                EXPECT_TRUE(sounds_while_away) << "away " << away.count() << " ms: tone " << k << " is not heard at its lag";
                continue;
            }
            if (!sounds_while_away) {
                EXPECT_NEAR(static_cast<double>(it->frames), 4800.0, whole_within) << "away " << away.count() << " ms: tone " << k;
            }
        }
        EXPECT_LE(ms(lag), 24.0) << "the lag is the run's, whatever the server lost";
    }
}

// A server's count of frames that goes on by a cycle or two while this stream's cycles are heard
// where they were (what it had queued ahead played meanwhile) lost nothing of the stream's: the
// tone sounding is heard whole, and every tone at the lag.
TEST(CycleStream, ACountThatGoesOnWhileTheStreamStillPlaysCutsNoTone)
{
    for (const server_case& server : {server_case{"quantum_128", 48000, 128, 0ms}, server_case{"quantum_1024", 48000, 1024, 0ms}}) {
        for (const std::int64_t cycles : {1, 2}) {
            cycle_stream stream;
            simulated_server simulated(server);
            simulated.count_on_at(620ms, cycles * static_cast<std::int64_t>(server.quantum)); // inside the third tone
            const auto asked = simulated.run(stream, rows(5), 1300ms);
            const auto tones = simulated.tones();
            const auto lag = stream.lag();
            const std::string name = std::string(server.name) + ", " + std::to_string(cycles) + " cycles: tone ";
            ASSERT_EQ(tones.size(), asked.size()) << name;
            for (std::size_t k = 0; k < tones.size(); ++k) {
                EXPECT_NEAR(ms(tones[k].start - asked[k]), ms(lag), 0.2) << name << k;
                EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << name << k << " whole";
            }
        }
    }
}

// A second call in one cycle, given that cycle's time and count again, fills a block the server
// may play after the first or not at all: the next cycle's time says which. Either way the tone
// sounding is heard whole, and every tone after it at the lag of the run, which the block the
// server holds beyond its delay, where it played both, raises once.
TEST(CycleStream, ASecondCallInOneCycleLosesNothing)
{
    for (const server_case& server : {server_case{"quantum_128", 48000, 128, 0ms}, server_case{"quantum_1024", 48000, 1024, 0ms}}) {
        for (const bool both_played : {false, true}) {
            cycle_stream stream;
            simulated_server simulated(server);
            simulated.call_twice_at(600ms, both_played); // a cycle or more before the third tone ends
            const auto asked = simulated.run(stream, rows(5), 1300ms);
            const auto tones = simulated.tones();
            const double block_held_ms = both_played ? 1000.0 * static_cast<double>(server.quantum) / server.rate : 0;
            const std::string name = std::string(server.name) + (both_played ? ", both played" : ", one played") + ": tone ";
            ASSERT_EQ(tones.size(), asked.size()) << name;
            // A delay grown by the block held raises the lag once, as a grown cycle does.
            const double lag_ms = ms(tones[0].start - asked[0]);
            EXPECT_NEAR(ms(stream.lag()), lag_ms + block_held_ms, 0.2) << name;
            for (std::size_t k = 0; k < tones.size(); ++k) {
                EXPECT_NEAR(ms(tones[k].start - asked[k]), lag_ms + (k > 2 ? block_held_ms : 0), 0.2) << name << k;
                EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << name << k << " whole";
            }
        }
    }
}

// A server whose count went on by two cycles where its time went on by one lost one cycle of
// ours: the tone sounding skips that one, and keeps its time; the tones after it are whole.
TEST(CycleStream, AServerThatLostLessTimeThanItsCountSkipsOnlyWhatTheTimeLost)
{
    const server_case server{"quantum_1024", 48000, 1024, 0ms};
    cycle_stream stream;
    simulated_server simulated(server);
    simulated.stop_at(600ms, platform::duration_of(server.rate, 1024)); // inside the third tone
    simulated.count_on_at(600ms, 1024);                                  // at the cycle after it
    const auto asked = simulated.run(stream, rows(5), 1300ms);
    const auto lag = stream.lag();
    const auto tones = simulated.tones();
    ASSERT_EQ(tones.size(), asked.size() + 1) << "the third tone in two pieces, around the lost cycle";
    EXPECT_NEAR(ms(tones[2].start - asked[2]), ms(lag), 0.2);
    EXPECT_NEAR(ms(tones[3].start + platform::duration_of(server.rate, tones[3].frames) - asked[2]), ms(lag) + 100, 0.2)
        << "the third tone ends on time";
    for (std::size_t k = 3; k < asked.size(); ++k) {
        EXPECT_NEAR(ms(tones[k + 1].start - asked[k]), ms(lag), 0.2) << "tone " << k;
        EXPECT_NEAR(static_cast<double>(tones[k + 1].frames), 4800.0, whole_within) << "tone " << k << " whole";
    }
}

// A graph runs shorter cycles while another client asks for them, and goes back to the stream's
// own when it leaves: the lag, found for the stream's own cycle, does not change. A cycle longer
// still needs more lag: it is raised once, so that one pause is heard longer, and every tone is
// heard whole; the lag is never lowered.
TEST(CycleStream, ACycleThatGrowsCostsAtMostOneLongerPause)
{
    struct growth {
        const char* name;
        std::size_t from;
        std::size_t to;
        double lag_grows_ms;
    };
    const auto asked_cycle = platform::duration_of(48000, 1024);
    for (const auto& [name, from, to, grows_ms] : {growth{"back_to_its_own", 128, 1024, 0.0}, growth{"beyond_its_own", 1024, 2048, 21.33}}) {
        cycle_stream stream(asked_cycle);
        simulated_server simulated({name, 48000, from, 0ms});
        simulated.lengthen_at(700ms, to);
        const auto asked = simulated.run(stream, rows(8), 2000ms);
        const auto tones = simulated.tones();
        ASSERT_EQ(tones.size(), asked.size()) << name;
        const double first = ms(tones[0].start - asked[0]);
        EXPECT_NEAR(first, 21.33 + 2, 0.2) << name << ": the lag of the stream's own cycle";
        int raised = 0;
        for (std::size_t k = 1; k < tones.size(); ++k) {
            const double lag = ms(tones[k].start - asked[k]);
            const double before = ms(tones[k - 1].start - asked[k - 1]);
            EXPECT_GE(lag, before - 0.1) << name << ": tone " << k << ": the lag is never lowered";
            raised += lag > before + 0.1 ? 1 : 0;
            EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << name << ": tone " << k;
        }
        EXPECT_LE(raised, grows_ms > 0 ? 2 : 0) << name << ": the lag changes at most at a pause or two";
        EXPECT_NEAR(ms(tones.back().start - asked.back()), first + grows_ms, 0.2) << name;
    }
}

TEST(CycleStream, TonesWaitForTheFirstCyclesAndAreNotSaidHeardBefore)
{
    cycle_stream stream;
    EXPECT_FALSE(stream.playing());
    EXPECT_FALSE(stream.play(440, 100).heard) << "no cycle has come: nobody knows when it would be heard";
    std::vector<std::int16_t> block(1024);
    auto at = clock_type::now();
    for (int k = 0; k < 4; ++k, at += 21333us)
        stream.fill(block, 48000, at, at, k * 1024);
    EXPECT_TRUE(stream.playing());
    EXPECT_TRUE(stream.play(440, 100).heard);
    stream.ended();
    EXPECT_FALSE(stream.playing()) << "a stream that has ended plays nothing until cycles come again";
}

// Beep never waits for the server: with no cycle for seconds, the ring fills, and a tone that
// finds no room is said not heard, at once.
TEST(CycleStream, ATonePastTheRingsRoomIsNotHeardAndCostsNoWait)
{
    cycle_stream stream;
    int refused = 0;
    const auto before = clock_type::now();
    for (int k = 0; k < 100; ++k)
        refused += stream.play(440, 100).heard ? 0 : 1;
    EXPECT_LT(ms(clock_type::now() - before), 50);
    EXPECT_EQ(refused, 100);
    std::vector<std::int16_t> block(1024);
    stream.fill(block, 48000, clock_type::now(), clock_type::now(), 0);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](auto s) { return s == 0; }))
        << "tones whose time has long passed are not played";
}

// The first tone waits for the stream: woken as the lag is found, as cycles come back to a
// stream that ended, or as the server is known not to answer, and never past its moment. The
// server's side runs on a thread of its own, from the moment the wait begins.
TEST(CycleStream, TheFirstToneWaitsUntilTheStreamPlaysTheServerIsGoneOrItsMomentComes)
{
    using server_side = std::function<void(cycle_stream&, clock_type::time_point)>;
    const auto cycles = [](cycle_stream& stream, clock_type::time_point from, int count) {
        std::vector<std::int16_t> block(1024);
        auto at = from;
        for (int k = 0; k < count; ++k, at += 21333us) {
            platform::sleep_until(at);
            stream.fill(block, 48000, at, at + 21333us, k * 1024);
        }
    };
    const auto cycles_after = [&](clock_type::duration after) -> server_side {
        return [&cycles, after](cycle_stream& stream, clock_type::time_point began) { cycles(stream, began + after, 8); };
    };
    struct wait_case {
        const char* name;
        bool answering;     // as the wait begins
        enum { fresh, ended, stalled } before; // the stream played before the wait, and ended, or its cycles stopped
        server_side server; // what the server's side does meanwhile
        bool playing;       // what the wait returns
        double at_least_ms, below_ms;
    };
    const std::vector<wait_case> cases{
        {"no server answered", false, wait_case::fresh, [](cycle_stream&, clock_type::time_point) {}, false, 0, 500},
        {"cycles come", true, wait_case::fresh, cycles_after(100ms), true, 100 + 3 * 21.3, 1500},
        {"cycles come back", true, wait_case::ended, cycles_after(100ms), true, 100, 1500},
        {"cycles come back after a stall", true, wait_case::stalled, cycles_after(100ms), true, 100, 1500},
        {"the server stops answering", true, wait_case::fresh,
         [](cycle_stream& stream, clock_type::time_point began) {
             platform::sleep_until(began + 100ms);
             stream.answering(false);
         },
         false, 100, 1500},
        {"nothing comes", true, wait_case::fresh, [](cycle_stream&, clock_type::time_point) {}, false, 2000, 2000 + 1000},
    };
    for (const auto& c : cases) {
        cycle_stream stream;
        stream.answering(c.answering);
        if (c.before != wait_case::fresh) {
            cycles(stream, clock_type::now(), 6);
            ASSERT_NE(stream.lag().count(), 0) << c.name;
            if (c.before == wait_case::ended)
                stream.ended();
            else
                std::this_thread::sleep_for(250ms); // past stopped_after (200 ms): not playing, not ended
            ASSERT_FALSE(stream.playing()) << c.name;
        }
        const auto before = clock_type::now();
        std::thread server([&] { c.server(stream, before); });
        EXPECT_EQ(stream.wait_playing(before + 2s), c.playing) << c.name;
        const double took = ms(clock_type::now() - before);
        server.join();
        EXPECT_GE(took, c.at_least_ms) << c.name;
        EXPECT_LT(took, c.below_ms) << c.name << ": the wait is woken, not left to its moment";
    }
}

} // namespace
