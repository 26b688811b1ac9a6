// Sounds the tones named on its command line through the real Beep, as "frequency:duration"
// pairs, and prints a line for each: when the call began (milliseconds on the monotonic clock,
// as std::chrono::steady_clock counts them), how long it took in milliseconds, and whether
// Beep reported the tone heard (1 or 0). With --pause=MS first, it sleeps that long after each
// tone, as the sweep does.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    int first = 1;
    std::uint32_t pause_ms = 0;
    if (argc > 1 && std::strncmp(argv[1], "--pause=", 8) == 0) {
        pause_ms = static_cast<std::uint32_t>(std::strtoul(argv[1] + 8, nullptr, 10));
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        char* rest = nullptr;
        const auto frequency_hz = static_cast<std::uint32_t>(std::strtoul(argv[i], &rest, 10));
        const auto duration_ms = static_cast<std::uint32_t>(std::strtoul(rest + 1, nullptr, 10));
        const auto start = std::chrono::steady_clock::now();
        const bool heard = Beep(frequency_hz, duration_ms);
        const milliseconds took = std::chrono::steady_clock::now() - start;
        std::printf("%.3f %.3f %d\n", milliseconds(start.time_since_epoch()).count(), took.count(), heard ? 1 : 0);
        if (pause_ms > 0)
            Sleep(pause_ms);
    }
    return 0;
}
