// The recording test double of Beep and Sleep, linked into a test build of main.cpp.
//
// Each call is written to standard error as a line ("beep 465 100", "sleep 100") after
// standard output has been flushed, so with both streams sent to one file the record shows
// every call in its place among the rows. Nothing is sounded and no time passes.
//
// SWEEP_TEST_SECONDS, when set, fixes what time() returns, so that a test can choose the seed.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    std::cout.flush();
    std::fprintf(stderr, "beep %u %u\n", frequency_hz, duration_ms);
    return true;
}

void Sleep(std::uint32_t duration_ms)
{
    std::cout.flush();
    std::fprintf(stderr, "sleep %u\n", duration_ms);
}

// Replaces the C library's time() in this build only.
std::time_t time(std::time_t* result) noexcept
{
    std::time_t now = 0;
    if (const char* fixed = std::getenv("SWEEP_TEST_SECONDS"))
        now = static_cast<std::time_t>(std::strtoll(fixed, nullptr, 10));
    else {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (result != nullptr)
        *result = now;
    return now;
}
