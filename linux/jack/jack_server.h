// Whether a JACK server answers, asked of its socket before any client is opened: jackd2's
// library makes its metadata store in /dev/shm at every client it opens, a server or none.
// Why, and how JACK's library looks for its server: docs/how-it-works.md, "Finding a JACK server".
#pragma once

namespace platform {

// False only where the JACK library is jackd2's and its server does not answer (below); another
// library (PipeWire's, JACK1's) is left to find its own server as a client opens.
bool jack_server_may_answer();

// A connection to the socket a jackd2 server takes its clients' requests on, in `folder`
// (/dev/shm, as Linux builds have it), as JACK's library makes one before it opens a client: the
// server named by $JACK_DEFAULT_SERVER or "default", this user's, or one shared among users
// where $JACK_PROMISCUOUS_SERVER is set. A socket left by a server that was killed answers nothing.
bool jack_server_answers(const char* folder);

} // namespace platform
