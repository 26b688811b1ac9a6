// The JACK back end's own thread: opens the client, joins and leaves the graph as the terminal's
// stop asks, and opens a client anew after its server has gone.
#include <poll.h>

#include <algorithm>

#include "common/trace.h"
#include "jack/jack_server.h"
#include "jack/jack_shared.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto reopen_after = 500ms;
// A client that has had no cycle for this long has a server that is gone without a word (killed
// outright) or frozen: it is closed and opened anew. Longer than a server's pause that it rides
// out, as the ALSA stream replaces a device that takes nothing for as long.
constexpr auto no_cycle_within = 2500ms;
// How long a cycle of silence is waited for before the client leaves the graph.
constexpr auto mute_within = 100ms;

bool open_client(jack_shared& shared)
{
    jack_status_t status{};
    shared.client = jack_server_may_answer() ? jack_client_open("sweep", JackNoStartServer, &status) : nullptr;
    shared.life.park_if_left_behind(); // passed over while its server did not answer: it touches nothing more
    TRACE("JACK client %s (status 0x%x)", shared.client != nullptr ? "opened" : "not opened", static_cast<unsigned>(status));
    shared.cycles.answering(shared.client != nullptr); // the first tone may wait for it
    if (shared.client == nullptr)
        return false;
    shared.gone.store(false);
    shared.port = jack_port_register(shared.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (shared.port == nullptr || !set_jack_callbacks(shared)) {
        jack_client_close(shared.client);
        shared.client = nullptr;
        return false;
    }
    return true;
}

// A client opened, or none, and how the first try went told to the choice's wait.
bool open(jack_shared& shared)
{
    const bool opened = open_client(shared);
    auto trying = value(first_open::trying);
    if (shared.first_try.compare_exchange_strong(trying, value(opened ? first_open::opened : first_open::none)))
        wake_waiting(shared.first_try);
    return opened;
}

// Joins the graph, connected where it was before it left, or as a new client is; false when the
// server refuses.
bool activate(jack_shared& shared)
{
    if (shared.active)
        return true;
    shared.muted.store(false);
    shared.cycle_start.take_anew(); // a graph joined anew, or another server's
    if (jack_activate(shared.client) != 0)
        return false;
    shared.active = true;
    shared.activated = clock_type::now();
    shared.connections.make(shared.client, shared.port);
    return true;
}

// Leaves the graph once a cycle of silence is in the port's buffer (waiting a few cycles at most),
// so that nothing of the tone it was playing is left there to be heard as it joins once more;
// its connections, which leaving drops, are kept to be made again.
void deactivate(jack_shared& shared)
{
    if (shared.active) {
        shared.muted_cycles.store(0);
        shared.muted.store(true);
        const auto until = clock_type::now() + mute_within;
        while (shared.muted_cycles.load() == 0 && clock_type::now() < until)
            sleep_until(clock_type::now() + 1ms);
        shared.connections.keep(shared.port);
        jack_deactivate(shared.client);
    }
    shared.active = false;
    shared.cycles.ended();
}

void close(jack_shared& shared)
{
    if (shared.client != nullptr)
        jack_client_close(shared.client);
    TRACE("JACK client closed");
    shared.client = nullptr;
    shared.active = false;
    shared.connections.forget();
    shared.cycles.ended();
}

// One look at the client: closed where its server is gone or silent, opened where none is and
// it is time to try, in or out of the graph as the terminal's stop asks. When to open next.
clock_type::time_point look_after_client(jack_shared& shared, clock_type::time_point next_open)
{
    const auto last_cycle = std::max(shared.activated, clock_type::time_point(clock_type::duration(shared.last_cycle.load())));
    if (shared.gone.load() || (shared.active && clock_type::now() - last_cycle > no_cycle_within))
        close(shared);
    const bool suspended = shared.life.suspension.suspended();
    if (shared.client == nullptr && !suspended && clock_type::now() >= next_open && !open(shared))
        next_open = clock_type::now() + reopen_after;
    if (shared.client != nullptr && suspended)
        deactivate(shared);
    if (shared.client != nullptr && !suspended && !activate(shared)) {
        close(shared); // opened anew a while on
        next_open = clock_type::now() + reopen_after;
    }
    if (suspended)
        shared.life.suspension.answer();
    return next_open;
}

} // namespace

void keep_client_until_closed(jack_shared& shared)
{
    auto next_open = clock_type::now();
    while (shared.life.running()) {
        shared.life.park_if_left_behind();
        next_open = look_after_client(shared, next_open);
        // Woken by the clock to open a client, or to watch the one that plays for its cycles.
        const bool suspended = shared.life.suspension.suspended();
        const bool on_the_clock = shared.client == nullptr ? !suspended : shared.active;
        pollfd wake{shared.life.suspension.descriptor(), POLLIN, 0};
        if (poll(&wake, 1, on_the_clock ? static_cast<int>(reopen_after / 1ms) : -1) > 0)
            shared.life.suspension.take();
    }
    shared.life.park_if_left_behind(); // back from a frozen server as the process ends
    close(shared);
}


} // namespace platform
