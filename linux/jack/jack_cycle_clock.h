// When a JACK cycle began, on our clock, from the server's count of frames and the moments its
// process callback ran, taken anew where the server lost time. Why JACK's own estimate is not
// used: docs/how-it-works.md, "Three back ends".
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
    // The server reported an xrun: it may have lost time, which the next cycles show.
    void lost() { lost_.store(true); }

    // The start of the cycle that begins at the server's frame, its callback running now.
    clock_type::time_point at(std::uint32_t frame, unsigned rate, clock_type::time_point now)
    {
        auto counted = platform::duration_of(rate, static_cast<std::int32_t>(frame - first_frame_));
        if (lost_.exchange(false) || (count_ > 0 && now - counted > earliest() + lost_beyond))
            count_ = 0;
        if (count_ == 0) {
            first_frame_ = frame;
            counted = {};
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

    std::atomic<bool> lost_{false};
    std::array<clock_type::time_point, 16> origins_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::uint32_t first_frame_ = 0;
};

} // namespace platform
