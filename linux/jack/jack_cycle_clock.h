// When a JACK cycle began, on our clock, from the server's count of frames and the moments its
// process callback ran, taken anew where the server lost time or the client joined a graph. Why
// JACK's own estimate is not used: docs/how-it-works.md, "Through a server's own library".
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/timeline.h"
#include "common/waiting.h"

namespace platform {

// A callback runs at its cycle's start or late, never early: the earliest of the last cycles'
// moments, against their frames, is the start. A server that lost time (an xrun, or a frozen one,
// which counts its frames on from where it is) comes later than its frames say.
class jack_cycle_clock {
public:
    // The start is taken anew at the next cycle: the server reported an xrun (it may have lost
    // time, which the next cycles show), or the client joined a graph, whose count of frames
    // owes nothing to the last one's.
    void take_anew() { anew_.store(true); }

    // The start of the cycle that begins at the server's frame, its callback running now, which
    // the server says is into_cycle frames after the cycle began.
    clock_type::time_point at(std::uint32_t frame, unsigned rate, clock_type::time_point now, std::uint32_t into_cycle)
    {
        auto counted = platform::duration_of(rate, static_cast<std::int32_t>(frame - first_frame_));
        if (anew_.exchange(false) || (count_ > 0 && now - counted > earliest() + lost_beyond))
            count_ = 0;
        if (count_ == 0) {
            // From the server's own moment for the cycle's start, not this callback's: one that
            // finds the clock to be taken anew may run late itself (on the busy machine that had
            // the xrun), and a tone placed by a start found late is heard that much early.
            first_frame_ = frame;
            counted = {};
            now -= std::min<clock_type::duration>(platform::duration_of(rate, into_cycle), lost_beyond);
        }
        origins_[count_ < origins_.size() ? count_++ : next_++ % origins_.size()] = now - counted;
        return earliest() + counted;
    }

private:
    static constexpr std::chrono::milliseconds lost_beyond{50};
    clock_type::time_point earliest() const
    {
        return *std::min_element(origins_.begin(), origins_.begin() + static_cast<std::ptrdiff_t>(count_));
    }

    std::atomic<bool> anew_{false};
    std::array<clock_type::time_point, 16> origins_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::uint32_t first_frame_ = 0;
};

} // namespace platform
