// When a server's cycle began, from its count of frames and the moments its callback ran: a late
// callback does not move the start, frames the server went on without show as time, and a server
// that lost time is taken anew.
#include <gtest/gtest.h>

#include "jack/jack_cycle_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::jack_cycle_clock;

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// 1024-frame cycles at 48 kHz, each callback `late` after its cycle's true start.
TEST(CycleClock, ACallbackLateByUpToACycleDoesNotMoveTheStart)
{
    jack_cycle_clock clock;
    const auto origin = clock_type::now();
    const auto cycle = platform::duration_of(48000, 1024);
    const clock_type::duration lateness[] = {0ms, 3ms, 0ms, 15ms, 1ms, 0ms, 20ms, 2ms};
    for (std::uint32_t k = 0; k < std::size(lateness); ++k) {
        const auto truth = origin + k * cycle;
        EXPECT_NEAR(ms(clock.at(k * 1024, 48000, truth + lateness[k]) - truth), 0, 0.01) << "cycle " << k;
    }
}

TEST(CycleClock, FramesTheServerWentOnWithoutAreCountedAsTime)
{
    jack_cycle_clock clock;
    const auto origin = clock_type::now();
    clock.at(0, 48000, origin);
    // Two cycles skipped: the next callback comes at frame 3072, as late as that.
    const auto truth = origin + platform::duration_of(48000, 3072);
    EXPECT_NEAR(ms(clock.at(3072, 48000, truth + 1ms) - truth), 0, 0.01);
}

// A server whose clock lost time counts its frames on from where it is: its cycles come later
// than its frames say. Told of an xrun, or 50 ms and more behind, the start is taken anew.
TEST(CycleClock, AServerThatLostTimeIsTakenAnew)
{
    struct lost_case {
        const char* name;
        clock_type::duration lost;
        bool told;
    };
    for (const auto& [name, lost, told] : {lost_case{"a frozen server", 2s, false}, lost_case{"an xrun", 10ms, true}}) {
        jack_cycle_clock clock;
        const auto origin = clock_type::now();
        for (std::uint32_t k = 0; k < 4; ++k)
            clock.at(k * 1024, 48000, origin + platform::duration_of(48000, k * 1024));
        if (told)
            clock.lost();
        const auto truth = origin + platform::duration_of(48000, 4 * 1024) + lost;
        EXPECT_NEAR(ms(clock.at(4 * 1024, 48000, truth) - truth), 0, 0.01) << name;
        EXPECT_NEAR(ms(clock.at(5 * 1024, 48000, truth + platform::duration_of(48000, 1024) + 2ms)
                       - (truth + platform::duration_of(48000, 1024))),
                    0, 0.01)
            << name << ": and followed from there";
    }
}

} // namespace
