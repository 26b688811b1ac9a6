// The back ends this build has, in priority order: a server's own client library before ALSA,
// whose default device reaches a server only through a plugin.
#include "sound_choice.h"

#include "alsa/alsa_output.h"
#ifdef SWEEP_WITH_JACK
#include "jack/jack_output.h"
#endif
#ifdef SWEEP_WITH_PIPEWIRE
#include "pipewire/pipewire_output.h"
#endif
#ifdef SWEEP_WITH_PULSE
#include "pulse/pulse_output.h"
#endif

namespace platform {

namespace {

#ifndef SWEEP_WITH_JACK
constexpr decltype(sound_backend::open) open_jack_output = nullptr;
#endif
#ifndef SWEEP_WITH_PIPEWIRE
constexpr decltype(sound_backend::open) open_pipewire_output = nullptr;
#endif
#ifndef SWEEP_WITH_PULSE
constexpr decltype(sound_backend::open) open_pulse_output = nullptr;
#endif

// A JACK server runs only where a user started one, and then holds the card; PipeWire answers
// on most desktops, and a PulseAudio daemon on the others that have a sound server (PipeWire's
// own PulseAudio server answers too, after PipeWire); ALSA's default is always there to try.
constexpr sound_backend table[] = {
    {"jack", {"jackd", ""}, open_jack_output},
    {"pipewire", {"pw", ""}, open_pipewire_output},
    {"pulse", {"pulseaudio", ""}, open_pulse_output},
    {"alsa", {"", ""}, open_alsa_output},
};

} // namespace

std::span<const sound_backend> sound_backends() { return table; }

} // namespace platform
