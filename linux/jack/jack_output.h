// The JACK back end: a client of JACK's own library with one output port, whose process callback,
// in the server's realtime thread, fills each cycle (cycle_stream), and a thread of ours that
// opens and reopens the client. Why, and how: "Through a server's own library" in docs/how-it-works.md.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// A client of the JACK server that is running, connected to its first two physical playback
// ports, and where the user connects it from then on; with must_answer, none unless one answers
// within a bounded while, and otherwise one that joins whenever a server answers, and again half
// a second after one is gone. It never starts a server.
std::unique_ptr<sound_output> open_jack_output(bool must_answer);

} // namespace platform
