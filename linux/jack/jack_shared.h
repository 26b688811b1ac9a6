// What the JACK back end's threads share: our thread, which opens and closes the client
// (jack_client.cpp); JACK's process and notification threads, and Beep's side (jack_output.cpp).
// Why, and how: "Through a server's own library" in docs/how-it-works.md.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "callback/cycle_stream.h"
#include "common/backend_thread.h"
#include "jack/jack_connections.h"
#include "jack/jack_cycle_clock.h"

namespace platform {

// The process callback mixes a cycle in one block (JACK's longest period), made before the first.
constexpr std::size_t jack_block_frames = 8192;

// How our thread's first try to open a client went, as the choice of a back end waits for it.
enum class first_open : std::uint32_t { trying, opened, none };
constexpr std::uint32_t value(first_open tried)
{
    return static_cast<std::uint32_t>(tried);
}

// What our thread, JACK's threads and Beep's side share: owned by all, so that a thread left
// stuck in a frozen server's library never touches freed memory.
struct jack_shared {
    thread_lifecycle life;
    cycle_stream cycles{{}, second_call::replaces_first}; // the port's buffer is the cycle's
    std::atomic<std::uint32_t> first_try{value(first_open::trying)};
    // Our thread's, which opens and closes the client; JACK's threads use it while it is open.
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    bool active = false;
    clock_type::time_point activated;
    jack_connections connections;
    // Told by JACK's threads.
    std::atomic<bool> gone{false};              // the server shut the client down
    std::atomic<jack_nframes_t> latency{0};     // from our port to the listener, in frames
    std::atomic<unsigned> rate{0};
    std::atomic<clock_type::rep> last_cycle{0}; // when the process callback last ran
    // Asked by our thread before the client leaves the graph: cycles of silence, counted.
    std::atomic<bool> muted{false};
    std::atomic<unsigned> muted_cycles{0};
    // The process callback's own.
    std::array<std::int16_t, jack_block_frames> block{};
    jack_cycle_clock cycle_start;
    std::int64_t position = 0; // JACK's count of frames, unwrapped
    jack_nframes_t last_frame = 0;
};

// JACK's threads' callbacks, set on a client just opened (jack_output.cpp): false where the
// library refused one.
bool set_jack_callbacks(jack_shared& shared);

// Our thread (jack_client.cpp): keeps a client in the graph until the run is over. It opens one,
// follows the terminal's stop, and opens one again after the server has gone.
void keep_client_until_closed(jack_shared& shared);

} // namespace platform
