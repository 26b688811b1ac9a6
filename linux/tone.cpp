#include "tone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace platform {

namespace {

constexpr double level = 0.3;          // of full scale: clearly heard, never harsh
constexpr double fade_seconds = 0.005; // raised-cosine ramps at both ends, so no click

} // namespace

tone::tone(std::uint32_t frequency_hz, unsigned rate, std::uint32_t duration_ms)
    : frequency_hz_(frequency_hz),
      rate_(rate),
      frames_(std::uint64_t{rate} * duration_ms / 1000),
      fade_frames_(std::min<std::uint64_t>(static_cast<std::uint64_t>(fade_seconds * rate), frames_ / 2))
{
}

void tone::add_to(std::span<std::int16_t> block, std::uint64_t first) const
{
    for (std::uint64_t n = first; n < first + block.size() && n < frames_; ++n) {
        double gain = level;
        const std::uint64_t from_edge = std::min(n, frames_ - 1 - n);
        if (from_edge < fade_frames_)
            gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / static_cast<double>(fade_frames_));
        // The pitch is a whole number of hertz, so the wave repeats every second: the phase is
        // taken from the place within the second, exactly, however long the tone.
        const std::uint64_t cycle_part = frequency_hz_ * (n % rate_) % rate_;
        const double phase = 2 * std::numbers::pi * static_cast<double>(cycle_part) / rate_;
        auto& sample = block[n - first];
        const long sum = sample + std::lround(gain * 32767 * std::sin(phase));
        sample = static_cast<std::int16_t>(std::clamp<long>(sum, INT16_MIN, INT16_MAX));
    }
}

} // namespace platform
