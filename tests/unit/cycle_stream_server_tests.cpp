// The tones written into a sound server's cycles, against a simulated server on the real clock,
// through what a server does to a stream: it skips cycles, stops for a while, counts on without
// it, calls it twice in one cycle, changes its cycle, or ends the stream and takes it back. Each
// tone is still heard whole, the run's lag after it was asked for, or is lost only where the
// server lost its time; the lag rises at once where the server needs more, and comes back down
// once that has gone a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "callback/cycle_stream.h"
#include "common/timeline.h"
#include "doubles/simulated_server.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::cycle_stream;
using sweep_test::heard_tone;
using sweep_test::ms;
using sweep_test::rows;
using sweep_test::server_case;
using sweep_test::simulated_server;
using sweep_test::whole_within;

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
                EXPECT_TRUE(simulated.heard_as_made(tones[k], k)) << name << k << " heard as it was made, in its order";
            }
        }
    }
}

// A second call in one cycle, given that cycle's time and count again, fills a block the server
// may play after the first or not at all (PipeWire: the next cycle's time says which), or in
// place of the first (JACK, whose port buffer is the cycle's). Either way the tone sounding is
// heard whole, and every tone after it at the lag of the run, which the block the server holds
// beyond its delay, where it played both, raises once.
TEST(CycleStream, ASecondCallInOneCycleLosesNothing)
{
    using second_block = simulated_server::second_block;
    struct twice_case {
        const char* name;
        platform::second_call again; // as the back end says its server has it
        second_block heard;
    };
    const twice_case cases[] = {
        {"one played", platform::second_call::follows_first, second_block::unheard},
        {"both played", platform::second_call::follows_first, second_block::after_first},
        {"the second in place of the first", platform::second_call::replaces_first, second_block::instead_of_first},
    };
    for (const server_case& server : {server_case{"quantum_128", 48000, 128, 0ms}, server_case{"quantum_1024", 48000, 1024, 0ms}}) {
        for (const auto& [case_name, again, heard] : cases) {
            cycle_stream stream({}, again);
            simulated_server simulated(server);
            simulated.call_twice_at(600ms, heard); // a cycle or more before the third tone ends
            const auto asked = simulated.run(stream, rows(5), 1300ms);
            const auto tones = simulated.tones();
            const bool held = heard == second_block::after_first;
            const double block_held_ms = held ? 1000.0 * static_cast<double>(server.quantum) / server.rate : 0;
            const std::string name = std::string(server.name) + ", " + case_name + ": tone ";
            ASSERT_EQ(tones.size(), asked.size()) << name;
            // A delay grown by the block held raises the lag once, as a grown cycle does.
            const double lag_ms = ms(tones[0].start - asked[0]);
            EXPECT_NEAR(ms(stream.lag()), lag_ms + block_held_ms, 0.2) << name;
            for (std::size_t k = 0; k < tones.size(); ++k) {
                EXPECT_NEAR(ms(tones[k].start - asked[k]), lag_ms + (k > 2 ? block_held_ms : 0), 0.2) << name << k;
                EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << name << k << " whole";
                EXPECT_TRUE(simulated.heard_as_made(tones[k], k)) << name << k << " heard as it was made, in its order";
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
// heard whole; while the cycle stays long, the lag is not lowered.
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
        simulated.quantum_from(700ms, to);
        const auto asked = simulated.run(stream, rows(8), 2000ms);
        const auto tones = simulated.tones();
        ASSERT_EQ(tones.size(), asked.size()) << name;
        const double first = ms(tones[0].start - asked[0]);
        EXPECT_NEAR(first, 21.33 + 2, 0.2) << name << ": the lag of the stream's own cycle";
        int raised = 0;
        for (std::size_t k = 1; k < tones.size(); ++k) {
            const double lag = ms(tones[k].start - asked[k]);
            const double before = ms(tones[k - 1].start - asked[k - 1]);
            EXPECT_GE(lag, before - 0.1) << name << ": tone " << k << ": the lag is not lowered while the cycle stays long";
            raised += lag > before + 0.1 ? 1 : 0;
            EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << name << ": tone " << k;
        }
        EXPECT_LE(raised, grows_ms > 0 ? 2 : 0) << name << ": the lag changes at most at a pause or two";
        EXPECT_NEAR(ms(tones.back().start - asked.back()), first + grows_ms, 0.2) << name;
    }
}

// A cycle that grows for a while (an application forced the graph's quantum up) and shrinks back:
// the lag is raised at once, one pause heard longer, and once the long cycles have been gone a
// second it comes back down, a few milliseconds a pause, so that every tone is heard whole and no
// pause shorter than 97 ms; within 3 s of the shrink it is within 5 ms of the lag before.
TEST(CycleStream, ALagRaisedForACycleThatGrewComesBackDownOnceItShrinks)
{
    constexpr auto grown_at = 1000ms;
    constexpr auto shrunk_at = 4000ms;
    cycle_stream stream(platform::duration_of(48000, 1024));
    simulated_server simulated({"quantum_1024_then_2048", 48000, 1024, 0ms});
    simulated.quantum_from(grown_at, 2048);
    simulated.quantum_from(shrunk_at, 1024);
    const auto moments = rows(38);
    const auto asked = simulated.run(stream, moments, 8000ms);
    const auto tones = simulated.tones();
    ASSERT_EQ(tones.size(), asked.size());
    const double before = ms(tones[0].start - asked[0]);
    double highest = before;
    double back_after_ms = -1;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double lag = ms(tones[k].start - asked[k]);
        highest = std::max(highest, lag);
        EXPECT_NEAR(static_cast<double>(tones[k].frames), 4800.0, whole_within) << "tone " << k << " whole";
        if (k + 1 < tones.size()) {
            const double pause = ms(tones[k + 1].start - tones[k].start) - 1000.0 * static_cast<double>(tones[k].frames) / 48000;
            EXPECT_GE(pause, 97.0) << "the pause after tone " << k;
        }
        if (moments[k] >= shrunk_at + 3s) {
            EXPECT_NEAR(lag, before, 5.0) << "tone " << k << ", asked " << ms(moments[k] - shrunk_at) << " ms after the shrink";
        }
        if (back_after_ms < 0 && moments[k] > shrunk_at && std::abs(lag - before) <= 5.0)
            back_after_ms = ms(moments[k] - shrunk_at);
    }
    EXPECT_NEAR(highest, before + 21.33, 0.2) << "the lag raised by the longer cycle";
    EXPECT_NEAR(ms(tones.back().start - asked.back()), before, 0.2) << "the lag back where it was";
    std::printf("lag %.2f ms, %.2f ms while the cycle was long, within 5 ms of it again %.0f ms after the shrink\n",
                before, highest, back_after_ms);
}

// A stream that ends (its server gone, or the stream connected again) and comes back to a sink
// with another delay finds its timeline and its lag anew: the tones of the new stream are heard
// whole at the lag it needs, less where the new sink has less delay, as those before were at
// the old one's.
TEST(CycleStream, AStreamThatEndsAndComesBackFindsItsNewLag)
{
    struct return_case {
        const char* name;
        std::chrono::milliseconds delay_before, delay_after;
    };
    const auto cycle = platform::duration_of(48000, 1024);
    constexpr auto ended_at = 700ms, away = 300ms;
    for (const auto& [name, delay_before, delay_after] :
         {return_case{"to a sink with less delay", 200ms, 10ms}, return_case{"to a sink with more delay", 0ms, 93ms}}) {
        cycle_stream stream;
        simulated_server simulated({name, 48000, 1024, delay_before});
        simulated.end_at(ended_at, away, delay_after);
        const auto moments = rows(9);
        const auto asked = simulated.run(stream, moments, 2200ms);
        const auto tones = simulated.tones();
        EXPECT_NEAR(ms(stream.lag()), ms(delay_after + cycle + 2ms), 0.2) << name << ": the new stream's lag";
        for (std::size_t k = 0; k < asked.size(); ++k) {
            // Those asked for while the stream was away, or as it came back, may be lost.
            const bool before = moments[k] + delay_before + cycle + 2ms + 100ms < ended_at;
            if (!before && moments[k] < ended_at + away + 100ms)
                continue;
            const auto due = asked[k] + (before ? delay_before : delay_after) + cycle + 2ms;
            const auto it = std::find_if(tones.begin(), tones.end(),
                                         [&](const heard_tone& tone) { return std::abs(ms(tone.start - due)) < 0.2; });
            ASSERT_NE(it, tones.end()) << name << ": tone " << k << " is not heard at its stream's lag";
            EXPECT_NEAR(static_cast<double>(it->frames), 4800.0, whole_within) << name << ": tone " << k << " whole";
        }
    }
}

} // namespace
