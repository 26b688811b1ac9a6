// Sounds the tones named on its command line through the real Beep, as "frequency:duration"
// pairs, and prints how long each call took in milliseconds, one per line.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        char* rest = nullptr;
        const auto frequency_hz = static_cast<std::uint32_t>(std::strtoul(argv[i], &rest, 10));
        const auto duration_ms = static_cast<std::uint32_t>(std::strtoul(rest + 1, nullptr, 10));
        const auto start = std::chrono::steady_clock::now();
        Beep(frequency_hz, duration_ms);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", took.count());
    }
    return 0;
}
