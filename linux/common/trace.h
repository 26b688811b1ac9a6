// A trace of the sound thread's decisions, for finding out why a tone was lost: built in with
// -DSWEEP_TRACE=ON, it writes one line per decision to standard error, stamped with the
// monotonic clock in milliseconds. Otherwise it is nothing, and the program prints nothing.
// Built in, it takes standard error's lock and writes, in a sound server's realtime callback
// too (cycle_stream.cpp): a build for finding a fault, never one for users.
#pragma once

#ifdef SWEEP_TRACE
#include <chrono>
#include <cstdio>

#define TRACE(...)                                                                                         \
    std::fprintf(stderr, "%.3f ",                                                                           \
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()) \
                     .count()),                                                                             \
        std::fprintf(stderr, __VA_ARGS__), std::fputc('\n', stderr)
#else
#define TRACE(...) ((void)0)
#endif
