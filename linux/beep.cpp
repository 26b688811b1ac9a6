// Beep on Linux: the tone is placed on the stream that the sound thread keeps running through
// ALSA's "default" device, to be heard a fixed lag after the call; the call itself takes the
// tone's duration, heard or not, so that the rows keep their time on every route.
#include "platform.h"

#include <chrono>
#include <memory>

#include "sound_device.h"
#include "sound_thread.h"
#include "terminal_stop.h"
#include "waiting.h"

namespace {

using namespace std::chrono_literals;

// The run's first tone waits this long at most for the stream to be playing: time to open a
// device, and for a sound server to take a new client's stream (up to 1.4 s seen).
constexpr auto first_tone_waits = 3s;

platform::sound_thread& sound()
{
    static platform::sound_thread thread([] { return std::make_unique<platform::sound_device>(); });
    return thread;
}

// Started with the program, so that the stream is playing by the first row.
[[maybe_unused]] const bool started = (platform::silence_on_terminal_stop(sound()), true);

} // namespace

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    using namespace platform;
    static bool first = true;
    if (first)
        sound().wait_playing(clock_type::now() + first_tone_waits);
    first = false;
    const auto [heard, asked] = sound().play(frequency_hz, duration_ms);
    sleep_until(asked + std::chrono::milliseconds(duration_ms));
    return heard;
}
