// The tone's samples, made without a sound device: length, pitch, level, fades, and that the
// blocks they are made in change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "common/tone.h"

namespace {

using platform::tone;

// The tone's samples from frame first on, made a block at a time over silence.
std::vector<std::int16_t> samples_of(const tone& sound, std::size_t count, std::size_t block, std::uint64_t first = 0)
{
    std::vector<std::int16_t> samples(count);
    for (std::size_t at = 0; at < count; at += block)
        sound.add_to({samples.data() + at, std::min(block, count - at)}, first + at);
    return samples;
}

int peak(const std::vector<std::int16_t>& x, std::size_t begin, std::size_t end)
{
    int result = 0;
    for (std::size_t i = begin; i < end && i < x.size(); ++i)
        result = std::max(result, std::abs(int{x[i]}));
    return result;
}

// From upward zero crossings over the middle of the tone.
double pitch_hz(const std::vector<std::int16_t>& x, std::size_t begin, std::size_t end, unsigned rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = begin; i + 1 < end; ++i)
        if (x[i] < 0 && x[i + 1] >= 0) {
            const double at = static_cast<double>(i) + double(x[i]) / (double(x[i]) - double(x[i + 1]));
            if (crossings++ == 0)
                first = at;
            last = at;
        }
    return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

struct tone_case {
    std::uint32_t frequency_hz;
    unsigned rate;
    std::uint32_t duration_ms;
};

class ToneSamples : public ::testing::TestWithParam<tone_case> {};

INSTANTIATE_TEST_SUITE_P(Rates, ToneSamples,
                         ::testing::Values(tone_case{440, 48000, 100}, tone_case{985, 48000, 100},
                                           tone_case{440, 44100, 100}, tone_case{985, 8000, 100},
                                           tone_case{700, 48000, 250}),
                         [](const auto& info) {
                             return std::to_string(info.param.frequency_hz) + "Hz_" + std::to_string(info.param.rate)
                                 + "_" + std::to_string(info.param.duration_ms) + "ms";
                         });

TEST_P(ToneSamples, LastTheirDurationAtTheirPitchFadedInAndOutThenSilence)
{
    const auto [frequency_hz, rate, duration_ms] = GetParam();
    tone sound(frequency_hz, rate, duration_ms);
    const std::size_t frames = std::size_t{rate} * duration_ms / 1000;
    ASSERT_EQ(sound.frames(), frames);
    const auto x = samples_of(sound, frames + rate / 10, 1000);

    const std::size_t ms = rate / 1000;
    const int full = peak(x, 10 * ms, frames - 10 * ms);
    EXPECT_NEAR(full, 0.3 * 32767, 0.01 * 32767) << "the level should be 0.3 of full scale";
    EXPECT_NEAR(pitch_hz(x, 10 * ms, frames - 10 * ms, rate), frequency_hz, 0.5);
    EXPECT_GT(peak(x, frames - ms, frames), 0) << "the tone should last all of its duration";
    EXPECT_EQ(peak(x, frames, x.size()), 0) << "past its end, silence";
    // Raised-cosine fades of 5 ms: near silence at the edges, full level once past them.
    EXPECT_LT(peak(x, 0, ms / 2), 0.05 * full) << "should fade in";
    EXPECT_LT(peak(x, frames - ms / 2, frames), 0.05 * full) << "should fade out";
    EXPECT_GT(peak(x, 5 * ms, 10 * ms), 0.95 * full) << "the fade-in is too long";
}

TEST(ToneSamplesBlocks, TheBlocksTheyAreMadeInChangeNothing)
{
    tone whole(523, 48000, 100);
    const auto reference = samples_of(whole, 6000, 6000);
    for (const std::size_t block : {1u, 7u, 441u, 2048u}) {
        tone in_blocks(523, 48000, 100);
        EXPECT_EQ(samples_of(in_blocks, 6000, block), reference) << "blocks of " << block;
    }
}

// The wave is made by turning it a step a frame from an exact phase now and then: every sample is
// still the exact wave's, rounded, faded in and out, whatever the pitch and rate, from the start
// of a tone to its end, and days into a long one.
TEST(ToneSamplesBlocks, EverySampleIsTheExactWaveRounded)
{
    struct exact_case {
        std::uint32_t frequency_hz;
        unsigned rate;
        std::uint32_t duration_ms;
        std::uint64_t first;
    };
    for (const auto [frequency_hz, rate, duration_ms, first] :
         {exact_case{440, 48000, 100, 0}, exact_case{443, 48000, 250, 0}, exact_case{985, 44100, 100, 0},
          exact_case{997, 8000, 100, 0}, exact_case{3999, 8000, 300, 0}, exact_case{523, 96000, 4294967295u, 100000000037},
          exact_case{1, 44100, 4294967295u, 180000000000}}) {
        const tone sound(frequency_hz, rate, duration_ms);
        const std::uint64_t frames = sound.frames();
        const std::uint64_t fade = rate / 200;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames - first, 3 * rate / 10));
        const auto x = samples_of(sound, count, 1024, first);
        int worst = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t n = first + i;
            const std::uint64_t from_edge = std::min(n, frames - 1 - n);
            const double gain = from_edge < fade ? 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / fade) : 1;
            const double exact = gain * 0.3 * 32767 * std::sin(2 * std::numbers::pi * static_cast<double>(frequency_hz * (n % rate) % rate) / rate);
            // Off by one only where the exact value is as good as halfway between two.
            const bool halfway = std::abs(std::abs(exact - std::trunc(exact)) - 0.5) < 1e-6;
            worst = std::max(worst, std::abs(int{x[i]} - static_cast<int>(std::lround(exact))) - (halfway ? 1 : 0));
        }
        EXPECT_EQ(worst, 0) << frequency_hz << " Hz at " << rate << " from frame " << first << ": off the exact wave";
    }
}

// A tone of 2^32 - 1 ms (49 days) is made a block at a time, so it costs no more memory than
// a short one; its wave repeats exactly every second.
TEST(ToneSamplesBlocks, TheLongestToneNeedsOnlyABlockAndRepeatsEverySecond)
{
    tone longest(440, 48000, 4294967295u);
    EXPECT_EQ(longest.frames(), std::uint64_t{48000} * 4294967295u / 1000);
    const auto x = samples_of(longest, 3 * 48000, 2048);
    for (std::size_t i = 48000; i < 48000 + 480; ++i)
        ASSERT_EQ(x[i], x[i + 48000]) << "sample " << i << " should repeat a second later";
    // Days into it, a stretch is made as readily, and is the same wave.
    const std::uint64_t days_in = longest.frames() / 48000 / 2 * 48000;
    EXPECT_EQ(samples_of(longest, 480, 480, days_in + 48000), std::vector<std::int16_t>(x.begin() + 48000, x.begin() + 48480));
}

// A stretch of a tone is added to what the block holds, saturating, so that tones placed on
// a stream close together both sound; a stretch from any frame on is the same as the whole's.
TEST(ToneSamplesBlocks, AStretchIsAddedToTheBlockAndMatchesTheWhole)
{
    const tone sound(440, 48000, 100);
    const auto whole = samples_of(sound, 4800, 4800);
    EXPECT_EQ(samples_of(sound, 1000, 333, 2000), std::vector<std::int16_t>(whole.begin() + 2000, whole.begin() + 3000));
    std::vector<std::int16_t> loud(4800, 30000);
    sound.add_to(loud, 0);
    for (std::size_t i = 0; i < loud.size(); ++i)
        ASSERT_EQ(loud[i], std::clamp(30000 + whole[i], -32768, 32767)) << "sample " << i;
}

} // namespace
