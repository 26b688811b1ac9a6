// Where sweep:out is connected: the connections kept while the client is out of the graph for the
// terminal's stop (leaving it drops every one), and made again as it joins. See "Through a
// server's own library" in docs/how-it-works.md.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace platform {

// The back end's own thread alone.
class jack_connections {
public:
    // Before the client leaves the graph: the ports ours is connected to, as the user routed it.
    void keep(jack_port_t* port);
    // As the client joins the graph: the connections kept, or, where none were (a new client, or
    // one the user had left unconnected), the first two physical playback ports (both sides of
    // a pair).
    void make(jack_client_t* client, jack_port_t* port);
    // The client is closed: a new one starts as new.
    void forget() { kept_.clear(); }

private:
    std::vector<std::string> kept_;
};

} // namespace platform
