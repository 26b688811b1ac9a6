// The ALSA back end: ALSA's "default" device (a card, or a server through its plugin), written
// by a thread of ours (writer/). Why it works so: docs/how-it-works.md, "One stream, one lag".
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// ALSA's "default" device, opened on a thread of its own; it is always there to be opened, so
// must_answer changes nothing: a device that does not open is tried again while the run lasts.
std::unique_ptr<sound_output> open_alsa_output(bool must_answer);

} // namespace platform
