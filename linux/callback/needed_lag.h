// The most lag a server's cycles needed over the last second: the lag comes down to it, a step
// at a time, only once a higher need has been gone that long. Why: "Through a server's own
// library" in docs/how-it-works.md.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>

#include "common/waiting.h"

namespace platform {

// Kept in spans of an eighth of a second, on the server's time of its cycles, so that a need
// counts for between one second and one and an eighth after the cycle that had it.
class needed_lag {
public:
    static constexpr auto span = std::chrono::milliseconds(125);
    static constexpr auto kept_for = std::chrono::seconds(1);
    // A lag more than this above the need comes down, by a step at most a pause: sweep's 100 ms
    // pauses are heard no shorter than 97.5 ms.
    static constexpr auto lowered_beyond = std::chrono::microseconds(250);
    static constexpr auto lowering_step = std::chrono::microseconds(2500);

    void clear()
    {
        most_.fill({});
        span_began_ = {};
    }

    // What the cycle that began at `at` needed.
    void note(clock_type::time_point at, clock_type::duration needed)
    {
        if (span_began_ == clock_type::time_point{})
            span_began_ = at;
        // Spans that ended since are passed, each with what it needed; a long gap (the server
        // stopped) leaves nothing from before it.
        for (int passed = 0; at - span_began_ >= span && passed < spans; ++passed) {
            std::rotate(most_.begin(), most_.begin() + 1, most_.end());
            most_.back() = {};
            span_began_ += span;
        }
        if (at - span_began_ >= span)
            span_began_ = at;
        most_.back() = std::max(most_.back(), needed);
    }

    // The most any cycle needed over the last second or so.
    clock_type::duration recent() const { return *std::max_element(most_.begin(), most_.end()); }

    // How far the lag may come down at the next pause: none, or a step toward what was needed.
    clock_type::duration lowering(clock_type::duration lag) const
    {
        const auto above = lag - recent();
        return above > lowered_beyond ? std::min<clock_type::duration>(above, lowering_step) : clock_type::duration{};
    }

private:
    static constexpr int spans = kept_for / span + 1; // the one the cycles are in, last
    std::array<clock_type::duration, spans> most_{};
    clock_type::time_point span_began_{};
};

} // namespace platform
