/*
 * Carries a port's connections over its client's time out of the graph: keep saves the peers'
 * names before deactivation drops them, and make restores them once the client is active again.
 */
#include "jack/jack_connections.h"

namespace platform {

void jack_connections::keep(jack_port_t* port)
{
    kept_.clear();
    if (const char** ports = jack_port_get_connections(port)) {
        for (int k = 0; ports[k] != nullptr; ++k)
            kept_.emplace_back(ports[k]);
        jack_free(ports);
    }
}

void jack_connections::make(jack_client_t* client, jack_port_t* port)
{
    const char* ours = jack_port_name(port);
    if (kept_.empty()) {
        if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
            for (int k = 0; k < 2 && ports[k] != nullptr; ++k)
                jack_connect(client, ours, ports[k]);
            jack_free(ports);
        }
    }
    // A port that has gone meanwhile (its client closed) is passed over.
    for (const auto& other : kept_)
        jack_connect(client, ours, other.c_str());
    // Names serve one make only; without another keep, the next falls back to the first two
    // physical inputs.
    kept_.clear();
}

} // namespace platform
