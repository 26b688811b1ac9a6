// What every sound back end provides to Beep and to the terminal's suspend: one output, made by
// the back end's open_<name>_output (sound_backends.cpp lists them). How each shape of back end
// keeps its tones in time is in docs/how-it-works.md.
//
// The contract, which every back end keeps:
// - The program's thread (Beep's) calls wait_playing, play and finish. None of them ever waits
//   on a sound server: a server that freezes holds up only the back end's own threads (its
//   writer, or its library's loop), never a row. wait_playing and finish wait, bounded.
// - The terminal's suspend handler calls suspend and resume, on the same thread, at any moment
//   between two of Beep's statements. They take no lock and allocate nothing: they ask the back
//   end's own thread and wait for its answer, bounded (common/suspend_request.h).
// - A server's realtime thread, where the back end has one (callback/cycle_stream.h), touches
//   only what needs no lock and no allocation; it never waits on ours.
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

    // suspend takes the sound off the server before the program is suspended (the device
    // closed, the stream taken out of the graph), waiting for that up to the given time: whether
    // it was done. Until resume, none is played.
    virtual bool suspend(clock_type::duration within) = 0;
    virtual void resume() = 0;

    // The end of the run: waits, bounded, for the last tone to be heard, and ends the back
    // end's threads. false when one is stuck in a frozen server's library and was left behind:
    // the process must then end without the libraries' own clean-up, which that thread could
    // run into should the server wake. Done once; a back end destroyed without it does it then.
    virtual bool finish() = 0;
};

} // namespace platform
