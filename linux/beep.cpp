// Beep on Linux: the tone is handed to the sound back end chosen as the program starts, to be
// heard a fixed lag after the call; the call itself takes the tone's duration, heard or not, so
// that the rows keep their time on every route.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sound_choice.h"
#include "terminal_stop.h"
#include "waiting.h"

namespace {

using namespace std::chrono_literals;

// The run's first tone waits this long at most for the stream to be playing: time to open a
// device, and for a sound server to take a new client's stream (up to 1.4 s seen).
constexpr auto first_tone_waits = 3s;

// Null where no back end can be had: every tone is silent.
platform::sound_output* sound()
{
    static const std::unique_ptr<platform::sound_output> output = platform::choose_sound();
    return output.get();
}

// As the program ends, before its own and its libraries' clean-up: the last tone heard, the back
// end ended. Where a thread of it is stuck in a frozen server's library, the process ends here,
// with the status it was ending with: should the server wake, that thread would come back into
// libraries being torn down.
void end_of_run(int status, void*)
{
    if (!sound()->finish()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
}

// Started with the program, so that the stream is playing by the first row; ended before the
// back end itself is destroyed, as handlers run in the reverse order of their registering.
[[maybe_unused]] const bool started = sound() != nullptr
                                   && (platform::silence_on_terminal_stop(*sound()), ::on_exit(end_of_run, nullptr) == 0);

} // namespace

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    using namespace platform;
    const auto asked = clock_type::now();
    bool heard = false;
    if (sound_output* output = sound()) {
        static bool first = true;
        if (first)
            output->wait_playing(asked + first_tone_waits);
        first = false;
        const auto handed = output->play(frequency_hz, duration_ms);
        heard = handed.heard;
        sleep_until(handed.asked + std::chrono::milliseconds(duration_ms));
    } else {
        sleep_until(asked + std::chrono::milliseconds(duration_ms));
    }
    return heard;
}
