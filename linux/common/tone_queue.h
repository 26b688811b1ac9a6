// The tones asked for and not yet wholly written: each waits until the stream has a timeline, is
// placed on it at the frame where it is heard the lag after it was asked for (placed again, while
// not yet begun, where the timeline moves), and is mixed
// into the blocks written over its place. A stream started again keeps them: those whose time has
// not come whole, and one that was sounding, or whose time came while it was away, from where
// its time has come to. It holds a fixed number of tones and allocates nothing, so that a sound server's
// realtime thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/tone.h"
#include "common/waiting.h"

namespace platform {

class tone_queue {
public:
    // More than are ever in flight: a tone and a pause take 200 ms, so a second of lag holds five.
    static constexpr std::size_t capacity = 32;

    // false when it is full: the tone is not played.
    bool add(clock_type::time_point asked, tone samples);
    // Places the tones waiting where they belong (where(asked) gives the frame), or as soon as
    // the stream allows when that is no more than `slack` frames after what is written; drops
    // the others, but for a tone placed on a stream that was started again (sounding, or whose
    // time came while the stream was away): that one keeps its place, and what is left of it is
    // heard. Those that belong at `before` or later wait on. false when it dropped one.
    template <typename Where>
    bool place(Where where, std::int64_t written, std::int64_t slack,
               std::int64_t before = std::numeric_limits<std::int64_t>::max())
    {
        return place_tones(where, written, slack, before, false);
    }
    // As place, for a back end whose own thread takes the tones some time after they were asked
    // for, and may have been held up meanwhile: a tone whose place has been written by more than
    // `slack` keeps it, as one placed on a stream started again does, and what is left of it is
    // heard, so that no tone is heard late by more than `slack`.
    template <typename Where>
    bool place_keeping_time(Where where, std::int64_t written, std::int64_t slack)
    {
        return place_tones(where, written, slack, std::numeric_limits<std::int64_t>::max(), true);
    }
    bool waiting() const;
    // When the first tone that waits to be placed was asked for; none when none waits.
    std::optional<clock_type::time_point> first_waiting() const;
    bool empty() const { return count_ == 0; }
    // The end of the last tone placed on the stream, or -1.
    std::int64_t last_end() const { return last_end_; }

    // Adds the tones placed to the block that starts at the stream's frame `first`.
    void mix(std::span<std::int16_t> block, std::int64_t first) const;
    // Frames up to `written` are written: the tones that end there are done.
    void written(std::int64_t written);
    // The stream's timeline has moved: a tone's place is `frames` further on than it was (a
    // server that lost time, or whose delay changed). Tones not yet begun are placed again;
    // those begun move with it when asked, so that they keep their time and skip what was lost,
    // and otherwise play on.
    void rebase(std::int64_t frames, std::int64_t written, bool move_begun);

    // The stream is started again: every tone waits for the new stream's timeline, and one that
    // was placed on the old one is heard on it from where its time has come to.
    void start_again(std::int64_t written);
    void clear()
    {
        count_ = 0;
        last_end_ = -1;
    }

private:
    struct entry {
        clock_type::time_point asked;
        std::optional<std::int64_t> start; // the frame it starts at, once placed
        tone samples;
        bool sounding = false;  // it had begun as its stream was started again
        bool restarted = false; // it was placed on a stream that was started again
        std::int64_t end() const { return *start + static_cast<std::int64_t>(samples.frames()); }
    };
    void remove(std::size_t k);
    template <typename Where>
    bool place_tones(Where where, std::int64_t written, std::int64_t slack, std::int64_t before, bool keep_time)
    {
        bool kept_all = true;
        for (std::size_t k = 0; k < count_;) {
            auto& tone = tones_[k];
            if (!tone.start) {
                const std::int64_t start = where(tone.asked);
                if (start >= before) {
                    ++k;
                    continue;
                }
                const bool passed = written - start > slack; // its place has been written
                const bool left = (tone.sounding || ((tone.restarted || keep_time) && passed))
                               && start + static_cast<std::int64_t>(tone.samples.frames()) > written;
                if (!left && passed) { // it could only be heard late
                    remove(k);
                    kept_all = false;
                    continue;
                }
                tone.start = left ? start : std::max(start, written);
                tone.restarted = false; // placed again later, it is as any tone
                last_end_ = std::max(last_end_, tone.end());
            }
            ++k;
        }
        return kept_all;
    }

    std::array<entry, capacity> tones_{};
    std::size_t count_ = 0;
    std::int64_t last_end_ = -1;
};

} // namespace platform
