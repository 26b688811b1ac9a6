// Beep's tones through JACK's own client library: a client with one output port, connected to
// the server's physical playback ports as JACK clients are, whose process callback, in the
// server's realtime thread, writes each cycle (cycle_stream) where its frames are heard on the
// server's clock. A thread of ours opens the client (never starting a server), opens it again
// half a second after the server is gone, and takes it out of the graph for the terminal's stop.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// A client of the JACK server that is running; with must_answer, none unless one answers now,
// and otherwise one that joins whenever a server answers.
std::unique_ptr<sound_output> open_jack_output(bool must_answer);

} // namespace platform
