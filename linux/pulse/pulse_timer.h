// A timer on libpulse's main loop, armed to fire once, a while from now, and armed again the same
// way; made on its first arming. See docs/how-it-works.md, "The PulseAudio back end".
#pragma once

#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>

#include <chrono>

namespace platform {

inline void arm_timer(pa_mainloop_api* api, pa_time_event*& timer, std::chrono::microseconds in,
                      pa_time_event_cb_t fire, void* data)
{
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), static_cast<pa_usec_t>(in.count()));
    if (timer == nullptr)
        timer = api->time_new(api, &at, fire, data);
    else
        api->time_restart(timer, &at);
}

} // namespace platform
