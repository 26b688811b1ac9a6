// Where the tone queue places a tone whose place is still to come, has just passed, or passed
// long ago: as soon as the stream allows, whole, or dropped (place); or, for a back end whose
// thread takes the tones after they were asked for, at its own place with what is left of it
// heard, so that it is never heard late (place_keeping_time).
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/tone_queue.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::tone;
using platform::tone_queue;

constexpr unsigned rate = 48000;
constexpr std::int64_t tone_frames = 4800; // 100 ms
constexpr std::int64_t slack = 480;        // 10 ms
constexpr std::int64_t written = 100000;   // what the stream has written, or the server read

struct placing {
    const char* name;
    std::int64_t passed_by;  // how far its place lies before what is written
    bool keeping_time;
    bool kept;               // whether it is played at all
    std::int64_t start;      // where it starts, when kept
};

class TonePlaced : public ::testing::TestWithParam<placing> {};

const placing placings[] = {
    {"to_come", -1000, false, true, written + 1000},
    {"to_come_keeping_time", -1000, true, true, written + 1000},
    {"just_passed_starts_late_whole", 240, false, true, written},
    {"just_passed_keeping_time_starts_late_whole", 240, true, true, written},
    {"passed_is_dropped", 2400, false, false, 0},
    {"passed_keeping_time_keeps_its_place", 2400, true, true, written - 2400},
    {"wholly_passed_is_dropped", tone_frames + 10, false, false, 0},
    {"wholly_passed_keeping_time_is_dropped", tone_frames + 10, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Places, TonePlaced, ::testing::ValuesIn(placings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TonePlaced, WhereItsPlaceAndTheStreamAllow)
{
    const placing& how = GetParam();
    tone_queue tones;
    const clock_type::time_point asked{10s};
    ASSERT_TRUE(tones.add(asked, tone(440, rate, 100)));
    const auto where = [&](clock_type::time_point) { return written - how.passed_by; };
    const bool kept_all = how.keeping_time ? tones.place_keeping_time(where, written, slack) : tones.place(where, written, slack);
    EXPECT_EQ(kept_all, how.kept);
    EXPECT_EQ(tones.empty(), !how.kept);
    if (!how.kept)
        return;
    EXPECT_EQ(tones.last_end(), how.start + tone_frames);
    // What is mixed from what is written on is the tone from where it stands then.
    std::vector<std::int16_t> block(tone_frames, 0);
    tones.mix(block, written);
    std::vector<std::int16_t> expected(tone_frames, 0);
    const tone same(440, rate, 100);
    if (how.start >= written)
        same.add_to(std::span(expected).subspan(static_cast<std::size_t>(how.start - written)), 0);
    else
        same.add_to(expected, static_cast<std::uint64_t>(written - how.start));
    EXPECT_EQ(block, expected);
}

} // namespace
