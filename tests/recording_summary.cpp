// Prints what a recording of a sweep holds, for the benchmark: number of tones, dropouts
// inside them, their shortest and longest length, the mean period from one tone's start to
// the next, and the shortest pause. The recording is a WAV file, or with --raw, bare 16-bit
// samples at 48 kHz, mono.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tone_analysis.h"

int main(int argc, char** argv)
{
    const bool raw = argc == 3 && std::strcmp(argv[1], "--raw") == 0;
    if (argc != 2 && !raw) {
        std::fprintf(stderr, "usage: recording_summary [--raw] FILE\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    const sound heard = raw ? read_raw_s16(file, 48000) : read_wav(file);
    const auto tones = find_tones(heard, 0.001);
    if (tones.size() < 2) {
        std::printf("tones %zu\n", tones.size());
        return 1;
    }
    int dropouts = 0;
    double shortest = 1e9, longest = 0, shortest_pause = 1e9;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
        dropouts += tones[k].longest_dropout_ms >= 3;
        if (k + 1 < tones.size())
            shortest_pause = std::min(shortest_pause, milliseconds(heard, tones[k + 1].begin - tones[k].end));
    }
    const double period = milliseconds(heard, tones.back().begin - tones.front().begin) / (tones.size() - 1);
    std::printf("tones %zu dropouts %d shortest %.2f longest %.2f period %.2f pause %.2f\n", tones.size(), dropouts,
                shortest, longest, period, shortest_pause);
    return 0;
}
