// Beep's tones through PulseAudio's own client library: a playback stream on libpulse's threaded
// main loop (pulse_stream), each tone written where the server's timing replies say it is heard
// the run's lag after its Beep. The loop's thread connects to the daemon libpulse finds (the
// user's socket, or PULSE_SERVER; never one it would start), replaces a context that failed half a
// second on, and corks the stream for the terminal's stop. See docs/how-it-works.md.
#pragma once

#include <memory>

#include "sound_output.h"

namespace platform {

// A stream on the user's PulseAudio daemon; with must_answer, none unless the daemon answers
// within a few hundred milliseconds, and otherwise one that connects whenever a daemon answers.
std::unique_ptr<sound_output> open_pulse_output(bool must_answer);

} // namespace platform
