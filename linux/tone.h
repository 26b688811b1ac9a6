// The samples of one tone: a sine at a moderate level, faded in and out so that it does not
// click. Made a block at a time, so a tone of any length needs no more memory than a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class tone {
public:
    tone(std::uint32_t frequency_hz, unsigned rate, std::uint32_t duration_ms);

    std::uint64_t frames() const { return frames_; }
    std::uint64_t frames_left() const { return frames_ - next_; }

    // Fills the block with the tone's next samples (16-bit, mono); past its end, with silence.
    void fill(std::span<std::int16_t> block);

private:
    std::uint64_t frequency_hz_;
    unsigned rate_;
    std::uint64_t frames_;
    std::uint64_t fade_frames_;
    std::uint64_t next_ = 0;
};

} // namespace platform
