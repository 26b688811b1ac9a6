// What Beep and the terminal's stop need of a sound back end, whichever server it talks to: the
// ALSA device driven from a thread of ours (writer_thread), or a sound server's own client
// library calling us once a cycle (PipeWire, JACK).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/waiting.h"

namespace platform {

class sound_output {
public:
    virtual ~sound_output() = default;

    // Waits until tones can be placed, or the moment has come; not at all while there is no
    // sound to be had. Whether they can.
    virtual bool wait_playing(clock_type::time_point until) = 0;

    // Hands over a tone, and returns at once: whether it will be heard, as far as is known,
    // and the moment it was asked for, which its place on the stream follows: it is heard the
    // run's lag after that moment.
    struct play_result {
        bool heard;
        clock_type::time_point asked;
    };
    virtual play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) = 0;

    // For a stop signal's handler, and so safe in one: they take no lock. silence takes the
    // sound off the server (the device closed, the stream taken out of the graph), waiting for
    // that up to the given time: whether it was done. Until resume, none is played.
    virtual bool suspend(clock_type::duration within) = 0;
    virtual void resume() = 0;

    // The end of the run: waits, bounded, for the last tone to be heard, and ends the back
    // end's threads. false when one is stuck in a frozen server's library and was left behind:
    // the process must then end without the libraries' own clean-up, which that thread could
    // run into should the server wake. Done once; a back end destroyed without it does it then.
    virtual bool finish() = 0;
};

} // namespace platform
