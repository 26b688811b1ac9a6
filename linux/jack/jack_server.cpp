#include "jack/jack_server.h"

#include <jack/jack.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

// The back end's own thread, and Beep's for the first look.

bool jack_server_may_answer()
{
    const char* version = jack_get_version_string();
    const bool jackd2 = version != nullptr && std::strncmp(version, "1.", 2) == 0;
    return !jackd2 || jack_server_answers("/dev/shm");
}

bool jack_server_answers(const char* folder)
{
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    std::string name = named != nullptr ? named : "default";
    for (char& c : name)
        if (c == '/' || c == '\\')
            c = '_'; // as the library writes a server's name into its socket's
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr)
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/jack_%s_0", folder, name.c_str());
    else
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/jack_%s_%u_0", folder, name.c_str(),
                      static_cast<unsigned>(::geteuid()));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    // The server takes a connection that asks nothing as its library's own check, and drops it.
    // One frozen with its queue full of connections would hold a blocking call: it answers
    // nothing.
    const bool answered = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return answered;
}

} // namespace platform
