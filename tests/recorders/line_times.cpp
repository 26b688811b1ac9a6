// For bench/live_run.sh: reads lines from standard input as a program writes them, and prints,
// for each, the time it arrived, in milliseconds on the monotonic clock (as
// std::chrono::steady_clock counts them), one a line.
#include <chrono>
#include <cstdio>
#include <unistd.h>

int main()
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0)
            return got < 0 ? 1 : 0;
        const double now = milliseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
        for (ssize_t i = 0; i < got; ++i)
            if (buffer[i] == '\n')
                std::printf("%.3f\n", now);
        std::fflush(stdout);
    }
}
