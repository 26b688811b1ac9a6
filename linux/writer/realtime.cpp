#include "writer/realtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace platform {

namespace {

// Low: a sound server's own threads run higher (PulseAudio's at 5, JACK's at 10 and up,
// PipeWire's up to 88), and ours only needs to come before ordinary work.
constexpr int wanted_priority = 3;

} // namespace

bool ask_realtime()
{
    int priority = wanted_priority;
    // A user's rtprio limit below ours still allows a priority up to it; root and a program with
    // CAP_SYS_NICE may have any, whatever the limit says.
    if (rlimit limit{}; getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
    sched_param param{};
    param.sched_priority = priority;
    // For the calling thread only (0), and not for a program it starts: a sound library may
    // start a server of its own, which must not inherit it.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

} // namespace platform
