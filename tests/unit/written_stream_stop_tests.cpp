// The written stream across the terminal's stop, on a simulated device: paused, it closes the
// device, and the tones it holds are heard on once a device plays again, moved on by the time the
// sound stood still.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "doubles/simulated_device.h"
#include "unit/stream_driving.h"
#include "writer/written_stream.h"

namespace {

using namespace stream_driving;

// Keeps the stream fed, as the writer thread does, until the moment.
void feed_until(written_stream& sound, clock_type::time_point until)
{
    while (clock_type::now() < until)
        platform::sleep_until(std::min(sound.keep_fed(), std::min(until, clock_type::now() + 5ms)));
}

// Where in `made` (a tone's samples) the stretch of sound heard from `at` on is, near `near`: the
// offset whose samples it equals, if one does.
std::optional<std::int64_t> found_in(const std::vector<std::int16_t>& made, const std::vector<std::int16_t>& heard,
                                     std::pair<std::int64_t, std::int64_t> at, std::int64_t near)
{
    const std::int64_t length = at.second - at.first;
    for (std::int64_t offset = std::max<std::int64_t>(near - 96, 0); offset <= near + 96; ++offset)
        if (offset + length <= static_cast<std::int64_t>(made.size())
            && std::equal(heard.begin() + at.first, heard.begin() + at.second, made.begin() + offset))
            return offset;
    return std::nullopt;
}

// A device whose position says how far it has played. Stopped 30 ms into a tone as the device
// plays it, and with another handed over just before, and continued 300 ms later: the tone cut is
// heard to where the device had taken it, and its rest, sample for sample, is the first sound of
// the new stream; the other is heard whole after it, as far from it as it was asked.
TEST(StreamStop, AToneCutByAPauseIsHeardOnFromWhereTheDeviceHadTakenIt)
{
    auto log = std::make_shared<simulated_device_log>();
    const stream_format format{48000, 1024, 8192};
    written_stream sound(std::make_unique<simulated_device>(log, format, false));
    // Short enough that the one handed over as it is cut is heard after it, at any lag over 10 ms.
    constexpr std::uint32_t cut_ms = 40;
    for (const auto give_up = clock_type::now() + 3s; !sound.playing() && clock_type::now() < give_up;)
        platform::sleep_until(std::min(sound.keep_fed(), clock_type::now() + 5ms));
    feed_until(sound, clock_type::now() + 300ms);
    const auto cut_asked = clock_type::now();
    sound.place(440, cut_ms, cut_asked);
    feed_until(sound, cut_asked + sound.lag() + 30ms);
    const auto kept_asked = clock_type::now();
    sound.place(450, 100, kept_asked);
    sound.pause();
    platform::sleep_until(clock_type::now() + 300ms);
    sound.resume();
    feed_until(sound, clock_type::now() + 1s);

    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->opens, 2);
    const platform::tone cut(440, format.rate, cut_ms);
    std::vector<std::int16_t> made(cut.frames());
    cut.add_to(made, 0);
    const auto played = tones_in(log->played);
    ASSERT_FALSE(played.empty());
    const auto heard_before = played.back();
    EXPECT_EQ(heard_before.second, static_cast<std::int64_t>(log->played.size())) << "cut as the device was closed";
    const auto first = std::find_if(made.begin(), made.end(), [](auto s) { return s != 0; }) - made.begin();
    EXPECT_EQ(found_in(made, log->played, heard_before, first), first) << "the tone cut, from its start";
    const auto heard_after = tones_in(log->heard);
    ASSERT_EQ(heard_after.size(), 2u) << "the rest of the tone cut, and the one kept";
    const std::int64_t before = heard_before.second - heard_before.first;
    const auto rest_at = found_in(made, log->heard, heard_after[0], first + before);
    ASSERT_TRUE(rest_at) << "the rest of the tone cut, as it was made";
    // What the device played between the stream's last reading and its close is heard again, and
    // a frame may be, as the cut is counted in time.
    EXPECT_GE(*rest_at - (first + before), -platform::frames_in(format.rate, 1ms)) << "heard again";
    EXPECT_LE(*rest_at - (first + before), 1) << "left out";
    EXPECT_TRUE(whole(log->heard, heard_after[1], 450, format.rate)) << "the tone kept";
    const std::int64_t cut_starts = heard_after[0].first - (*rest_at - first);
    EXPECT_NEAR(static_cast<double>(heard_after[1].first - cut_starts),
                static_cast<double>(platform::frames_in(format.rate, kept_asked - cut_asked)), 2)
        << "as far from the tone cut as it was asked";
}

} // namespace
