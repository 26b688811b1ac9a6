// The tones written into a sound server's cycles, against a simulated server on the real clock:
// each cycle says when its first frame is heard, and the stream must place every tone there, the
// same lag after it was asked for, whole, whatever the cycle's length or the output's delay; and
// Beep's side of it, which never waits for the server. What a server's faults and changes do to
// it: cycle_stream_server_tests.cpp.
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
using sweep_test::ms;
using sweep_test::rows;
using sweep_test::server_case;
using sweep_test::simulated_server;
using sweep_test::whole_within;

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
