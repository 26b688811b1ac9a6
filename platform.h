// The two services the sweep needs from its platform: a tone and a pause.
//
// Windows has them in the kernel. Elsewhere we supply them: the files under linux/ play the
// tone through ALSA's "default" device and pause on the monotonic clock.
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

// Sounds a sine tone of frequency_hz for duration_ms and returns once it has been played out,
// never sooner than duration_ms after the call. Without a usable sound device, or while the
// sound server is away, the duration passes in silence; each call tries again. Returns whether
// the tone was heard.
bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms);

// Pauses the calling thread for duration_ms; an interrupting signal does not shorten it.
void Sleep(std::uint32_t duration_ms);

#endif
