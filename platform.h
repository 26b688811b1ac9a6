// The two services the sweep needs from its platform: a tone and a pause. Windows has them in
// the kernel; on Linux, linux/sound.cpp plays the tone through the user's sound server (or
// ALSA's "default" device) and pauses on the monotonic clock.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

#include <cstdint>

// Sounds a sine tone of frequency_hz for duration_ms and returns once it has ended in the
// stream's time, duration_ms after the call; a listener hears it a fixed lag after the call (the
// route's output latency, and what is kept written ahead), the same lag for every tone of a
// run, so the rhythm heard is the rhythm of the calls. The run's first call may first wait a
// bounded while for the sound stream to start. Without a usable sound device, or while the
// sound server is away, the duration passes in silence. Returns whether the tone will be heard,
// as far as is known.
bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms);

// Pauses the calling thread for duration_ms; an interrupting signal does not shorten it.
void Sleep(std::uint32_t duration_ms);

#endif
