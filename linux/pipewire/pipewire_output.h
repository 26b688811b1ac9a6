// Beep's tones through PipeWire's own client library: a playback stream whose process callback,
// in the graph's realtime thread, writes each cycle (cycle_stream) where its frames are heard on
// the graph's clock. The library's own loop thread connects, follows the server, connects again
// half a second after it is gone, and takes the stream out of the graph for the terminal's stop.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// A stream on the PipeWire daemon of the user's session; with must_answer, none unless the daemon
// answers now, and otherwise one that connects whenever a daemon answers.
std::unique_ptr<sound_output> open_pipewire_output(bool must_answer);

} // namespace platform
