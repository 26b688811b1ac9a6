// The room kept written ahead for our own wake-ups coming late, learned from the wake-ups seen:
// raised at once by one that came later than it, lowered a step at a time once none has needed
// it for a while; and the room each tone was asked with. Why: docs/how-it-works.md, "What is
// kept ahead".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "common/waiting.h"

namespace platform {

class late_wake_room {
public:
    // Kept beyond the latest wake-up seen; so much at the start, before any was seen.
    static constexpr clock_type::duration margin = std::chrono::milliseconds(3);
    // The most kept: a wake-up later than this is a stop, which no room is worth keeping for.
    static constexpr clock_type::duration most = std::chrono::milliseconds(45);
    // Lowered once no wake-up has needed it for this long, by this much at most each time.
    static constexpr clock_type::duration quiet_spell = std::chrono::seconds(1);
    static constexpr clock_type::duration step_down = std::chrono::microseconds(2500);

    clock_type::duration room() const { return room_; }
    // The room for a tone asked for at that moment: the one in force for tones asked then, so
    // that a tone keeps its place (and its lag) whatever changes after it was asked.
    clock_type::duration room_at(clock_type::time_point asked) const;

    // One of our wake-ups, at `now`, came `late` after the moment it asked for (negative where
    // it came early). Where that is later than the room, the room is raised at once, to that
    // and the margin, for the tones asked from `from` on. Whether it came later than the room.
    bool woke(clock_type::duration late, clock_type::time_point now, clock_type::time_point from);

    // Once no wake-up has come later than the room for a quiet spell, lowers it a step, for the
    // tones asked from `from` on, and no lower than the margin beyond the latest wake-up of the
    // last spell or two: whether it did.
    bool lower(clock_type::time_point now, clock_type::time_point from);

private:
    void change_to(clock_type::duration room, clock_type::time_point from);

    // The last changes, each with the room before it: more than the tones in flight can span.
    struct change {
        clock_type::time_point from;
        clock_type::duration before;
    };
    std::array<change, 16> changes_{};
    std::size_t changed_ = 0; // changes made, the last 16 of them kept

    clock_type::duration room_ = margin;
    clock_type::time_point raised_at_{};
    // The latest wake-up since the room was raised, in the quiet spell begun at spell_from_ and
    // in the one before it.
    clock_type::time_point spell_from_{};
    clock_type::duration latest_now_{};
    clock_type::duration latest_before_{};
};

} // namespace platform
