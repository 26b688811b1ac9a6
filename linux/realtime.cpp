#include "realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace platform {

namespace {

// Low: a sound server's threads run at higher priorities (JACK's at 10 and up, PipeWire's at
// up to 88), and ours only needs to come before ordinary work.
constexpr int wanted_priority = 5;

} // namespace

bool ask_realtime()
{
    int priority = wanted_priority;
    // A user's rtprio limit below ours still allows a priority up to it.
    if (rlimit limit{}; getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
    sched_param param{};
    param.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return true;
    param.sched_priority = wanted_priority; // root, or CAP_SYS_NICE, whatever the limit says
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace platform
