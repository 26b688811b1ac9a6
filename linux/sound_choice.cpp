#include "sound_choice.h"

#include <cstdlib>
#include <string_view>

#include "sound_device.h"
#include "sound_thread.h"
#include "stop_request.h"
#ifdef SWEEP_WITH_JACK
#include "jack_output.h"
#endif
#ifdef SWEEP_WITH_PIPEWIRE
#include "pipewire_output.h"
#endif

namespace platform {

std::unique_ptr<sound_output> choose_sound()
{
    const char* named = std::getenv("SWEEP_SOUND");
    std::string_view wanted = named != nullptr ? named : "";
    if (wanted != "jack" && wanted != "pipewire" && wanted != "alsa")
        wanted = "";
    const bool any = wanted.empty();
    // The sound libraries' threads, and ours, never take the terminal's stops: their handler
    // runs where Beep is called, and asks the back end to take the sound off.
    const stop_held_back held;
#ifdef SWEEP_WITH_JACK
    if (any || wanted == "jack")
        if (auto jack = jack_output(any))
            return jack;
#endif
#ifdef SWEEP_WITH_PIPEWIRE
    if (any || wanted == "pipewire")
        if (auto pipewire = pipewire_output(any))
            return pipewire;
#endif
    if (any || wanted == "alsa")
        return std::make_unique<sound_thread>([] { return std::make_unique<sound_device>(); });
    return nullptr; // the one named cannot be had here: silent
}

} // namespace platform
