// Where a PulseAudio stream's frames are heard, from its timing replies: a line that replies which
// agree keep, that follows the earliest where a server dates its replies late in its cycle, that
// moves where the stream was disrupted; and a lag found once, raised only where the server reads
// further ahead.
#include <gtest/gtest.h>

#include <chrono>

#include "common/timeline.h"
#include "pulse/pulse_timing.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::pulse_reply;
using platform::pulse_timing;

constexpr unsigned rate = 48000;
const clock_type::time_point start{10s};

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A reply taken at `at` of a stream whose frame 0 is heard at `first_heard`, whose sink has read
// `read_ahead` ahead of what is heard then.
pulse_reply reply_at(clock_type::time_point at, clock_type::time_point first_heard, clock_type::duration read_ahead,
                     clock_type::duration transport = 200us, clock_type::duration configured = 10ms)
{
    const auto read_frame = static_cast<std::int64_t>(std::chrono::duration<double>(at + read_ahead - first_heard).count() * rate);
    const auto heard = first_heard + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
                           static_cast<double>(read_frame) / rate));
    return {at, heard - at, transport, read_frame, configured};
}

TEST(PulseTiming, RepliesThatAgreeKeepOneLineAndFindTheLagOnce)
{
    pulse_timing timing(rate);
    const auto first_heard = start + 40ms;
    for (int k = 0; k < 20; ++k) {
        // A null sink's reading ahead rises and falls from 0 to its 10 ms as it renders.
        const auto ahead = std::chrono::microseconds(500 * (k % 20));
        EXPECT_EQ(timing.take(reply_at(start + k * 10ms, first_heard, ahead)), clock_type::duration{}) << "reply " << k;
        if (k < 4) {
            EXPECT_EQ(timing.lag(), clock_type::duration{}) << "found over five replies, not " << k + 1;
        }
    }
    // The sink set to read 10 ms ahead, the way there 0.2 ms, and room for our thread's wake-up.
    EXPECT_NEAR(ms(timing.lag()), 10 + 0.2 + 3, 0.01);
    EXPECT_NEAR(ms(timing.heard_at(48000) - first_heard), 1000, 0.01);
    EXPECT_EQ(timing.frame_heard_at(first_heard + 500ms), 24000);
    // Not yet read by the sink: what is heard the reading ahead, the way and a millisecond later.
    EXPECT_EQ(timing.unread_at(first_heard + 500ms), platform::frames_in(rate, 500ms + 10ms + 200us + 1ms));
}

TEST(PulseTiming, FollowsTheEarliestWhereRepliesAreDatedLateInTheServersCycle)
{
    pulse_timing timing(rate);
    const auto first_heard = start + 40ms;
    for (int k = 0; k < 200; ++k) {
        // PipeWire's PulseAudio server, at a 5.33 ms cycle, dates its replies as it sends them.
        const auto late = std::chrono::microseconds((k * 1700) % 5333);
        const auto reply = reply_at(start + k * 10ms, first_heard + late, 0ms);
        EXPECT_EQ(timing.take(reply), clock_type::duration{}) << "reply " << k << ", dated " << ms(late) << " ms late";
    }
    EXPECT_NEAR(ms(timing.heard_at(0) - first_heard), 0, 0.05);
    EXPECT_NEAR(ms(timing.lag()), 10 + 0.2 + 3, 0.01) << "the latency the sink was set to, as the replies show none";
}

TEST(PulseTiming, MovesWhereTheStreamWasDisruptedAndWhereItsRepliesMovedForGood)
{
    pulse_timing timing(rate);
    const auto first_heard = start + 40ms;
    for (int k = 0; k < 10; ++k)
        timing.take(reply_at(start + k * 10ms, first_heard, 5ms));
    // An underrun of 80 ms: from the next reply, the frames are heard that much later.
    timing.forget();
    EXPECT_NEAR(ms(timing.take(reply_at(start + 200ms, first_heard + 80ms, 5ms))), 80, 0.05);
    EXPECT_NEAR(ms(timing.heard_at(0) - first_heard), 80, 0.05);
    // Replies 3 ms earlier than the line, for good (a server that lost frames): once the replies
    // from before have passed, it follows them.
    clock_type::duration moved{};
    for (int k = 0; k < 60; ++k)
        moved += timing.take(reply_at(start + 210ms + k * 10ms, first_heard + 77ms, 5ms));
    EXPECT_NEAR(ms(moved), -3, 0.05);
}

TEST(PulseTiming, TheLagIsRaisedOnlyWhereTheServerReadsFurtherAheadThanTheLineMayDrift)
{
    pulse_timing timing(rate);
    const auto first_heard = start + 40ms;
    for (int k = 0; k < 10; ++k)
        timing.take(reply_at(start + k * 10ms, first_heard, 10ms));
    const auto found = timing.lag();
    timing.take(reply_at(start + 100ms, first_heard, 10800us));
    EXPECT_EQ(timing.lag(), found) << "within the millisecond the line may be off by";
    timing.take(reply_at(start + 110ms, first_heard, 25ms)); // a card's sink whose latency grew
    EXPECT_NEAR(ms(timing.lag() - found), 15, 0.01);
}

} // namespace
