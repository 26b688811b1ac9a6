// The stream's timeline fed readings made up by its tests, on a clock of their own: a device
// that moves a period at a time, or smoothly, and the readings fed to the timeline.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "common/timeline.h"

namespace timeline_driving {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::timeline;

constexpr unsigned rate = 48000;

// A device started at `origin` (its frame 0 then), taking frames at rate × ratio, its position
// moving a period at a time, or smoothly with period 1.
struct device {
    clock_type::time_point origin;
    double ratio = 1.0;
    std::int64_t period = 1024;

    double truth(clock_type::time_point t) const { return std::chrono::duration<double>(t - origin).count() * rate * ratio; }
    std::int64_t reading(clock_type::time_point t) const
    {
        return static_cast<std::int64_t>(std::floor(truth(t) / static_cast<double>(period))) * period;
    }
};

// Feeds readings every `every` from `from` to `to`; returns the largest gap between the
// timeline and the truth, in ms, from `check_from` on.
inline double feed(timeline& line, const device& dev, clock_type::time_point from, clock_type::time_point to,
                   clock_type::duration every, clock_type::time_point check_from)
{
    double worst = 0;
    for (auto t = from; t < to; t += every) {
        line.read(t, dev.reading(t));
        if (t >= check_from && line.mapped())
            worst = std::max(worst, std::abs(static_cast<double>(line.frame_at(t)) - dev.truth(t)) * 1000 / rate);
    }
    return worst;
}

} // namespace timeline_driving
