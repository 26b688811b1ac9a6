// Beep on Linux: the tone is played by the sound thread through ALSA's "default" device, and a
// row keeps its time whether or not it is heard.
#include "platform.h"

#include <chrono>
#include <memory>

#include "sound_device.h"
#include "sound_thread.h"
#include "waiting.h"

using namespace std::chrono_literals;

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    using namespace platform;
    // A row waits for the sound thread past its tone's end for as long as the device itself
    // may wait for the tone, and half a second more: time enough to open a device and to
    // connect to a sound server, and short enough that a server which freezes costs little.
    static sound_thread sound([] { return std::make_unique<sound_device>(); }, 500ms);
    const auto end = clock_type::now() + std::chrono::milliseconds(duration_ms);
    const bool heard = sound.play(frequency_hz, duration_ms, end);
    sleep_until(end); // a silent row takes as long as a heard one
    return heard;
}
