// The samples of one tone: a sine at a moderate level, faded in and out so that it does not
// click. Any stretch of it can be made on its own, so a tone of any length needs no more memory
// than the block it is written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class tone {
public:
    tone() = default; // silent, no frames
    tone(std::uint32_t frequency_hz, unsigned rate, std::uint32_t duration_ms);

    std::uint64_t frames() const { return frames_; }

    // Adds the tone's samples from frame first on (16-bit, mono) to the block, saturating;
    // past its end, nothing.
    void add_to(std::span<std::int16_t> block, std::uint64_t first) const;

private:
    std::uint64_t frequency_hz_ = 0;
    unsigned rate_ = 1;
    std::uint64_t frames_ = 0;
    std::uint64_t fade_frames_ = 0;
    double step_sin_ = 0; // the wave's turn from one frame to the next
    double step_cos_ = 1;
};

} // namespace platform
