// Beep's tones through PipeWire's own client library: a playback stream whose realtime callback
// fills each cycle (cycle_stream), while the library's loop thread connects and follows the
// daemon. Why it is so: "Through PipeWire" in docs/how-it-works.md.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// A stream on the PipeWire daemon of the user's session; with must_answer, none unless the daemon
// answers now, and otherwise one that connects whenever a daemon answers.
std::unique_ptr<sound_output> open_pipewire_output(bool must_answer);

} // namespace platform
