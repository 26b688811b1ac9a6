// sweep's playback stream on a PipeWire daemon: made with its properties, connected with its
// format, and each cycle's buffer filled from the graph's realtime thread. See "Through PipeWire"
// in docs/how-it-works.md.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>

#include "callback/cycle_stream.h"
#include "pipewire/pipewire_handles.h"

namespace platform {

// The rate the stream asks for, and the cycle: the graph's default quantum, so that the stream
// forces no shorter a cycle on it.
constexpr unsigned pipewire_rate = 48000;
constexpr auto pipewire_cycle = std::chrono::microseconds(21333);

// Shown in the desktop's mixer as "sweep", with the role of a notification.
stream_handle make_pipewire_stream(pw_core* core);
// Mono, 16 bits, at our rate, to the default sink; inactive (out of the graph) where asked.
bool connect_pipewire_stream(pw_stream* stream, bool inactive);

// The graph's realtime thread: nothing here blocks or allocates. The buffer the graph asks for
// is filled with this cycle's tones, or silence before the graph has given the stream a time.
void fill_pipewire_buffer(pw_stream* stream, cycle_stream& cycles) noexcept;

} // namespace platform
