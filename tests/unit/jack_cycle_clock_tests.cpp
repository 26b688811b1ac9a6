// When a server's cycle began, from its count of frames and the moments its callback ran: a late
// callback does not move the start, frames the server went on without show as time, and a server
// that lost time is taken anew, from the server's own moment for the cycle's start.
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

// How far into its cycle the server says a callback runs, in its frames at 48 kHz.
std::uint32_t frames_in(clock_type::duration late)
{
    return static_cast<std::uint32_t>(platform::frames_in(48000, late));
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
        EXPECT_NEAR(ms(clock.at(k * 1024, 48000, truth + lateness[k], frames_in(lateness[k])) - truth), 0, 0.01) << "cycle " << k;
    }
}

TEST(CycleClock, FramesTheServerWentOnWithoutAreCountedAsTime)
{
    jack_cycle_clock clock;
    const auto origin = clock_type::now();
    clock.at(0, 48000, origin, 0);
    // Two cycles skipped: the next callback comes at frame 3072, as late as that.
    const auto truth = origin + platform::duration_of(48000, 3072);
    EXPECT_NEAR(ms(clock.at(3072, 48000, truth + 1ms, frames_in(1ms)) - truth), 0, 0.01);
}

// A server whose clock lost time counts its frames on from where it is: its cycles come later
// than its frames say. Told of an xrun, or 50 ms and more behind, the start is taken anew, from
// the server's own moment for the cycle's start: the callback that takes it, told of the xrun
// only a few cycles on, may itself run late.
TEST(CycleClock, AServerThatLostTimeIsTakenAnew)
{
    struct lost_case {
        const char* name;
        clock_type::duration lost;
        bool told;
        clock_type::duration late; // the callback that takes the start anew
    };
    const lost_case cases[] = {
        {"a frozen server", 2s, false, 0ms},
        {"an xrun", 10ms, true, 0ms},
        {"a frozen server, found by a late callback", 2s, false, 15ms},
        {"an xrun, found by a late callback", 10ms, true, 15ms},
    };
    for (const auto& [name, lost, told, late] : cases) {
        jack_cycle_clock clock;
        const auto origin = clock_type::now();
        for (std::uint32_t k = 0; k < 4; ++k)
            clock.at(k * 1024, 48000, origin + platform::duration_of(48000, k * 1024), 0);
        if (told)
            clock.take_anew();
        const auto truth = origin + platform::duration_of(48000, 4 * 1024) + lost;
        EXPECT_NEAR(ms(clock.at(4 * 1024, 48000, truth + late, frames_in(late)) - truth), 0, 0.01) << name;
        EXPECT_NEAR(ms(clock.at(5 * 1024, 48000, truth + platform::duration_of(48000, 1024) + 2ms, frames_in(2ms))
                       - (truth + platform::duration_of(48000, 1024))),
                    0, 0.01)
            << name << ": and followed from there";
    }
}

} // namespace
