// Prints what a recording of a sweep holds, for the benchmark: number of tones, dropouts
// inside them, their shortest and longest length, the median row (from one tone's start to the
// next), and the silence heard between tones, median and shortest. The recording is a WAV
// file; with --raw, bare 16-bit samples at 48 kHz, mono; with --card, what the emulated card
// recorded. Where the recorder timed its cycles (FILE.cycles, as jack_recorder writes), the time
// the server dropped between two tones counts in the row and the silence.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tone_analysis.h"

int main(int argc, char** argv)
{
    const std::string format = argc == 3 ? argv[1] : "";
    if (argc != 2 && format != "--raw" && format != "--card") {
        std::fprintf(stderr, "usage: recording_summary [--raw|--card] FILE\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    const sound heard = format == "--raw" ? read_raw_s16(file, 48000) : format == "--card" ? read_card_recording(file) : read_wav(file);
    const std::string cycles = std::string(file) + ".cycles";
    const lost_time lost = std::filesystem::exists(cycles) ? lost_time::read(cycles, heard.rate) : lost_time{};
    const auto tones = find_tones(heard, 0.001);
    if (tones.size() < 2) {
        std::printf("tones %zu\n", tones.size());
        return 1;
    }
    int dropouts = 0;
    double shortest = 1e9, longest = 0;
    std::vector<double> rows, silences;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
        dropouts += tones[k].longest_dropout_ms >= 3;
        if (k + 1 < tones.size()) {
            rows.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].begin)
                           + lost.between(tones[k].begin, tones[k + 1].begin));
            silences.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].end)
                               + lost.between(tones[k].end, tones[k + 1].begin));
        }
    }
    std::printf("tones %zu dropouts %d shortest %.2f longest %.2f row %.2f silence %.2f pause %.2f\n", tones.size(),
                dropouts, shortest, longest, median(rows), median(silences),
                *std::min_element(silences.begin(), silences.end()));
    return 0;
}
