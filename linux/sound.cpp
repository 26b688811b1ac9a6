// Beep and Sleep on Linux, and the start and end of the sound they play through. The tone is
// handed to the back end chosen as the program starts, to be heard a fixed lag after the call;
// the call itself takes the tone's duration, heard or not, so that the rows keep their time.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/backend_thread.h"
#include "common/suspend_request.h"
#include "common/terminal_suspend.h"
#include "common/waiting.h"
#include "sound_choice.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;

// Before the first row, the program waits this long at most for the stream to be playing, so
// that the first row, like every other, is heard the run's lag after it is printed: a server
// that answers takes a new stream within it (75 ms through PipeWire, 215 ms through ALSA's
// plugins), while a frozen one costs the first row no more than this.
constexpr auto first_row_waits = 400ms;
// The run's first tone waits this long at most: a sound server slow to take a new client's
// stream (up to 1.4 s seen).
constexpr auto first_tone_waits = 3s;

// Null where no back end can be had: every tone is silent.
std::unique_ptr<platform::sound_output> sound;

// As the program ends, before its own and its libraries' clean-up: the last tone heard, the back
// end ended. Where a thread of a back end is stuck in a frozen server's library (the one chosen,
// or one passed over as it was chosen), the process ends here, with the status it was ending
// with: should the server wake, that thread would come back into libraries being torn down.
void end_sound(int status, void*)
{
    const bool ended = sound == nullptr || sound->finish();
    if (!ended || platform::backend_thread::any_left_behind()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
}

// The back end is chosen and opened, and the terminal's suspend taken in hand: a stop that comes
// meanwhile waits, and is then taken with the sound chosen, rather than stop the program with its
// stream in the server's way. end_sound runs at exit, before the back end itself is destroyed, as
// handlers run in the reverse order of their registering. Then the stream is given a bounded
// while to be playing by the first row.
bool start_sound()
{
    {
        const platform::suspend_held_back until_handled;
        sound = platform::choose_sound(platform::sound_backends(), std::getenv("SWEEP_SOUND"), stderr);
        if (sound != nullptr)
            platform::suspend_on_terminal_stop(*sound);
    }
    const bool ends = ::on_exit(end_sound, nullptr) == 0;
    if (sound != nullptr)
        sound->wait_playing(clock_type::now() + first_row_waits);
    return ends;
}

// With the program, before main, so that the stream is playing by the first row.
[[maybe_unused]] const bool started = start_sound();

} // namespace

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    const auto asked = clock_type::now();
    if (sound == nullptr) {
        platform::sleep_until(asked + std::chrono::milliseconds(duration_ms));
        return false;
    }
    static bool first = true;
    if (first)
        sound->wait_playing(asked + first_tone_waits);
    first = false;
    const auto played = sound->play(frequency_hz, duration_ms);
    platform::sleep_until(played.asked + std::chrono::milliseconds(duration_ms));
    return played.heard;
}

void Sleep(std::uint32_t duration_ms)
{
    platform::sleep_until(clock_type::now() + std::chrono::milliseconds(duration_ms));
}
