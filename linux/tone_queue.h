// The tones asked for and not yet wholly written: each waits until the stream has a timeline, is
// placed on it once, at the frame where it is heard the lag after it was asked for, and is mixed
// into the blocks written over its place. A stream started again keeps those whose time has not
// come.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "tone.h"
#include "waiting.h"

namespace platform {

class tone_queue {
public:
    // The frame of the stream where a tone asked for at a moment belongs.
    using frame_for = std::function<std::int64_t(clock_type::time_point asked)>;

    void add(clock_type::time_point asked, tone samples);
    // Places the tones waiting where they belong, or as soon as the stream allows when that is
    // no more than `slack` frames after; drops the others. false when it dropped one.
    bool place(const frame_for& where, std::int64_t written, std::int64_t slack);
    bool waiting() const;
    // The end of the last tone placed on the stream, or -1.
    std::int64_t last_end() const { return last_end_; }

    // Adds the tones placed to the block that starts at the stream's frame `first`.
    void mix(std::span<std::int16_t> block, std::int64_t first) const;
    // Frames up to `written` are written: the tones that end there are done.
    void written(std::int64_t written);

    // The stream is started again: tones begun on it are dropped, and the others wait for the
    // new stream's timeline.
    void start_again(std::int64_t written);
    void clear();

private:
    struct entry {
        clock_type::time_point asked;
        std::optional<std::int64_t> start; // the frame it starts at, once placed
        tone samples;
        std::int64_t end() const { return *start + static_cast<std::int64_t>(samples.frames()); }
    };

    std::deque<entry> tones_;
    std::int64_t last_end_ = -1;
};

} // namespace platform
