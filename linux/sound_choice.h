// Which back end plays the tones: a JACK server that is running, then a PipeWire daemon that
// answers, then ALSA's "default" device (PulseAudio, a bare card, or wherever a user's ALSA
// configuration leads). SWEEP_SOUND=jack, pipewire or alsa takes that one alone, waiting for its
// server where none answers yet; any other value is as if it were unset.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

std::unique_ptr<sound_output> choose_sound();

} // namespace platform
