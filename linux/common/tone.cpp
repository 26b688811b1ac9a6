#include "common/tone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace platform {

namespace {

constexpr double level = 0.3;          // of full scale: clearly heard, never harsh
constexpr double fade_seconds = 0.005; // raised-cosine ramps at both ends, so no click
// The wave's phase is taken exactly at every this many frames, and turned by a step from there:
// a sine a sample costs more than the rest of a run's sound does, and a few dozen steps stray
// from the exact wave by a ten-billionth of a sample's step. Each sample still depends only on
// its frame, so the blocks a tone is made in change nothing.
constexpr std::uint64_t exact_every = 64;

// The angle of the wave at a frame of its second, exactly: the pitch is a whole number of hertz,
// so the wave repeats every second, however long the tone.
double angle_at(std::uint64_t frequency_hz, unsigned rate, std::uint64_t frame)
{
    const std::uint64_t cycle_part = frequency_hz * (frame % rate) % rate;
    return 2 * std::numbers::pi * static_cast<double>(cycle_part) / rate;
}

} // namespace

tone::tone(std::uint32_t frequency_hz, unsigned rate, std::uint32_t duration_ms)
    : frequency_hz_(frequency_hz),
      rate_(rate),
      frames_(std::uint64_t{rate} * duration_ms / 1000),
      fade_frames_(std::min<std::uint64_t>(static_cast<std::uint64_t>(fade_seconds * rate), frames_ / 2)),
      step_sin_(std::sin(angle_at(frequency_hz, std::max(rate, 1u), 1))), // at no rate, no frames
      step_cos_(std::cos(angle_at(frequency_hz, std::max(rate, 1u), 1)))
{
}

void tone::add_to(std::span<std::int16_t> block, std::uint64_t first) const
{
    const std::uint64_t end = std::min<std::uint64_t>(first + block.size(), frames_);
    for (std::uint64_t n = first; n < end;) {
        const std::uint64_t exact = n - n % exact_every;
        const double angle = angle_at(frequency_hz_, rate_, exact);
        double sine = std::sin(angle);
        double cosine = std::cos(angle);
        const auto next_frame = [&] { // the phase turned on by one frame
            const double turned = sine * step_cos_ + cosine * step_sin_;
            cosine = cosine * step_cos_ - sine * step_sin_;
            sine = turned;
        };
        for (std::uint64_t k = exact; k < n; ++k)
            next_frame();
        for (const std::uint64_t stretch_end = std::min(exact + exact_every, end); n < stretch_end; ++n, next_frame()) {
            double gain = level;
            const std::uint64_t from_edge = std::min(n, frames_ - 1 - n);
            if (from_edge < fade_frames_)
                gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / static_cast<double>(fade_frames_));
            const double value = gain * 32767 * sine;
            auto& sample = block[n - first];
            const long sum = sample + static_cast<long>(value < 0 ? value - 0.5 : value + 0.5); // to the nearest
            sample = static_cast<std::int16_t>(std::clamp<long>(sum, INT16_MIN, INT16_MAX));
        }
    }
}

} // namespace platform
