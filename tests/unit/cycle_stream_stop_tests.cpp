// The terminal's stop through a server that calls the stream: taken out of the graph, its tones are
// kept, and heard on once it plays again, moved on by the time the sound stood still; the first
// tone's wait and the run's end follow the move. Beside them, the hand-over of the stop's end
// between the handler and the back end (suspend_request).
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/suspend_request.h"
#include "doubles/simulated_server.h"

namespace {

using namespace sweep_test;
using platform::suspend_request;

// Ctrl-Z 420 ms in, 400 ms away: the stream is taken out of the graph and its server calls it for
// no cycle, then takes it back. What sounded of the tone cut is heard to the end of what was
// written, and its rest is the first sound of the stream back, sample for sample; a tone handed
// over just before the stop, not yet begun, is heard whole after it, as far from the moment heard
// last as it was asked; the tones asked once the stream is back, at its lag.
TEST(CycleStreamStop, TonesKeptAcrossTheTerminalsStopAreHeardOnFromWhereTheySoundedTo)
{
    struct stop_case {
        const char* name;
        clock_type::duration tone_asked; // the second tone's moment, which the stop cuts or comes before
        bool cut;
    };
    constexpr auto stopped_at = 420ms, away = 400ms;
    const auto cycle = platform::duration_of(48000, 1024);
    for (const auto& [name, tone_asked, cut] : {stop_case{"inside a tone", 340ms, true}, stop_case{"before it sounds", 410ms, false}}) {
        cycle_stream stream;
        simulated_server simulated({name, 48000, 1024, 10ms});
        simulated.end_at(stopped_at, away, 10ms, true);
        const std::vector<clock_type::duration> moments{150ms, tone_asked, 1200ms, 1400ms};
        const auto asked = simulated.run(stream, moments, 1800ms);
        const auto tones = simulated.tones();
        const auto lag = 10ms + cycle + 2ms;
        ASSERT_EQ(tones.size(), cut ? 5u : 4u) << name << ": one tone a row, the one cut in two pieces";
        EXPECT_TRUE(simulated.heard_as_made(tones[0], 0)) << name;
        const heard_tone& kept = tones[cut ? 2 : 1];
        const std::int64_t before = cut ? tones[1].frames : 0;
        if (cut) {
            EXPECT_TRUE(simulated.heard_as_made(tones[1], 1)) << name << ": the tone cut, up to the stop";
        }
        EXPECT_TRUE(simulated.heard_as_made(kept, 1, before)) << name << ": the tone kept, on from where it sounded to";
        EXPECT_NEAR(static_cast<double>(before + kept.frames), 4800.0, whole_within) << name << ": whole";
        // It comes back at once with the stream (its place moved on by the time the sound stood
        // still), no sooner: the server's first cycle after the stop.
        const auto back = asked[0] - moments[0] + stopped_at + away + 10ms;
        EXPECT_GE(ms(kept.start - back), cut ? -1.0 : 0.0) << name;
        EXPECT_LE(ms(kept.start - back), ms(cycle) + (cut ? 1.0 : ms(tone_asked + lag - stopped_at) + 1)) << name;
        for (std::size_t k = 2; k < asked.size(); ++k) {
            const heard_tone& later = tones[k + (cut ? 1 : 0)];
            EXPECT_NEAR(ms(later.start - asked[k]), ms(lag), 0.2) << name << ": tone " << k << " at the lag";
            EXPECT_TRUE(simulated.heard_as_made(later, k)) << name << ": tone " << k;
        }
    }
}

// The handler waits for the back end to play again after the continue, and takes what it moved
// its tones on by; it gives up after a while, and then the back end may move none, as the rows
// did not wait; another stop that comes meanwhile is taken at once, and its continue waits on.
TEST(StopsEnd, TheContinueWaitsForTheSoundToPlayAgainAndTakesHowFarItMoved)
{
    suspend_request request;
    ASSERT_TRUE(request.usable());
    const auto stood = platform::sound_stood_still();
    const auto answer = [&] {
        while (!request.suspended())
            std::this_thread::sleep_for(1ms);
        request.answer();
    };
    std::thread stopping(answer);
    ASSERT_TRUE(request.suspend(300ms));
    stopping.join();
    std::thread playing([&] {
        std::this_thread::sleep_for(80ms);
        EXPECT_TRUE(request.played_again(730ms));
    });
    auto before = clock_type::now();
    request.resume();
    EXPECT_GE(ms(clock_type::now() - before), 75) << "the continue waits for the sound";
    EXPECT_LT(ms(clock_type::now() - before), 300);
    playing.join();
    EXPECT_EQ(platform::sound_stood_still() - stood, 730ms) << "what the back end moved its tones on by";

    stopping = std::thread(answer);
    ASSERT_TRUE(request.suspend(300ms));
    stopping.join();
    before = clock_type::now();
    request.resume();
    EXPECT_GE(ms(clock_type::now() - before), ms(suspend_request::played_again_within) - 5) << "given up";
    EXPECT_LT(ms(clock_type::now() - before), ms(suspend_request::played_again_within) + 200);
    EXPECT_FALSE(request.played_again(500ms)) << "once given up, nothing moves";
    EXPECT_EQ(platform::sound_stood_still() - stood, 730ms);

    // A stop held pending, as the handler holds another back while it runs.
    const platform::suspend_held_back held;
    stopping = std::thread(answer);
    ASSERT_TRUE(request.suspend(300ms));
    stopping.join();
    ::raise(SIGTTOU);
    before = clock_type::now();
    request.resume();
    EXPECT_LT(ms(clock_type::now() - before), 50) << "another stop waits for no sound";
    EXPECT_TRUE(platform::suspend_held_back::pending());
    sigset_t taken = platform::suspend_held_back::signals();
    int signal = 0;
    sigwait(&taken, &signal); // taken here, rather than stop the test
    EXPECT_EQ(signal, SIGTTOU);
}

} // namespace
