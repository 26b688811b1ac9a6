// Prints what a recording of a sweep holds, for the benchmark, as "name value" pairs on one line.
// A tone broken apart by a silence of 30 ms or more counts once, as the pieces of one row's tone
// (pieces that start within 150 ms of its first), and is measured from its first piece's start
// to its last piece's end:
//
//   tones               the rows heard: tones found
//   whole               tones with no silence of 3 ms or more inside, 100 ms long within 2 ms
//   broken              tones with a silence of 3 ms or more inside (a dropout), or in pieces
//   off                 tones with none inside, but shorter or longer than that
//   lost                the rows with no tone: the rows printed (100 unless PRINTED is given)
//                       less the tones heard, or 0; extra, the tones beyond them
//   hole                the longest silence inside a tone, in milliseconds (0 without one)
//   shortest, longest   the shortest and longest tone
//   row                 the median heard row, from one tone's start to the next
//   silence, pause      the silence heard between tones: median and shortest
//
// The recording is a WAV file; with --raw, bare 16-bit samples at 48 kHz, mono; with --card,
// what the emulated card recorded. Where the recorder timed its cycles (FILE.cycles, as
// jack_recorder writes), the time the server dropped counts in the rows and the silences.
//
// Given PRINTED too, the times the run's rows were printed (milliseconds on the monotonic clock,
// one a line, as line_times writes them), it sets the heard rhythm against the printed one, over
// the tones of rows 2 to 100 (the first opens the device, and may be taken late by a server),
// where a tone was heard for every row:
//
//   printed             the median printed row, from one row's print to the next
//   off95, offmax       a heard row less its printed row, in absolute value: 95th percentile, largest
//   lag, lagspread      a tone's start less its row's print: median, and largest less smallest
//   absolute            1 where the recording's times are on the monotonic clock (the card's
//                       records; JACK's cycles), so that lag is the time from print to sound;
//                       0 where only its spread means anything, and lag is then the median less
//                       the first tone's
// and the rows, silences and pauses above are then of those tones too; whole, broken, off and
// lost count every row.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tone_analysis.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string format;
    if (!args.empty() && (args[0] == "--raw" || args[0] == "--card")) {
        format = args[0];
        args.erase(args.begin());
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: recording_summary [--raw|--card] FILE [PRINTED]\n");
        return 2;
    }
    const std::string file = args[0];
    long long first_ns = 0;
    const sound heard = format == "--raw"    ? read_raw_s16(file, 48000)
                        : format == "--card" ? read_card_recording(file, &first_ns)
                                             : read_wav(file);
    const std::string cycles = file + ".cycles";
    const bool timed = std::filesystem::exists(cycles);
    const lost_time lost = timed ? lost_time::read(cycles, heard.rate) : lost_time{};
    // Each row's tone, its pieces joined.
    std::vector<tone_span> tones;
    std::vector<bool> pieces; // whether it came in pieces
    for (const tone_span& piece : find_tones(heard, 0.001)) {
        if (!tones.empty() && milliseconds(heard, piece.begin - tones.back().begin) < 150) {
            tones.back().longest_dropout_ms
                = std::max({tones.back().longest_dropout_ms, piece.longest_dropout_ms,
                            milliseconds(heard, piece.begin - tones.back().end)});
            tones.back().end = piece.end;
            pieces.back() = true;
            continue;
        }
        tones.push_back(piece);
        pieces.push_back(false);
    }
    std::vector<double> printed_ms;
    if (args.size() == 2) {
        std::istringstream lines(read_file(args[1]));
        for (double at = 0; lines >> at;)
            printed_ms.push_back(at);
    }
    const std::size_t rows = printed_ms.empty() ? 100 : printed_ms.size();
    int whole = 0, broken = 0, off_length = 0;
    double hole = 0;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        hole = std::max(hole, tones[k].longest_dropout_ms >= 3 ? tones[k].longest_dropout_ms : 0.0);
        if (tones[k].longest_dropout_ms >= 3 || pieces[k])
            ++broken;
        else if (std::abs(length - 100) > 2)
            ++off_length;
        else
            ++whole;
    }
    const std::size_t missing = rows > tones.size() ? rows - tones.size() : 0;
    const std::size_t extra = tones.size() > rows ? tones.size() - rows : 0;
    const std::size_t heard_tones = tones.size();
    // The tones of rows 2 to 100, where the prints are known and match the tones.
    const bool rhythm_known = !printed_ms.empty() && printed_ms.size() == tones.size();
    if (rhythm_known) {
        tones.erase(tones.begin());
        printed_ms.erase(printed_ms.begin());
    }
    std::printf("tones %zu whole %d broken %d off %d lost %zu extra %zu hole %.1f", heard_tones, whole, broken, off_length,
                missing, extra, hole);
    if (tones.size() < 2) {
        std::printf("\n");
        return 1;
    }
    double shortest = 1e9, longest = 0;
    std::vector<double> row_ms, silences, heard_ms;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
        if (k + 1 < tones.size()) {
            row_ms.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].begin)
                             + lost.between(tones[k].begin, tones[k + 1].begin));
            silences.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].end)
                               + lost.between(tones[k].end, tones[k + 1].begin));
        }
        heard_ms.push_back(format == "--card" ? static_cast<double>(first_ns) / 1e6 + milliseconds(heard, tones[k].begin)
                           : timed            ? monotonic_ms_of_raw(lost.time_ms(tones[k].begin))
                                              : milliseconds(heard, tones[k].begin));
    }
    std::printf(" shortest %.2f longest %.2f row %.2f silence %.2f pause %.2f", shortest, longest, median(row_ms),
                median(silences), *std::min_element(silences.begin(), silences.end()));
    if (rhythm_known) {
        const rhythm r = measure_rhythm(printed_ms, heard_ms);
        std::vector<double> off;
        for (std::size_t k = 0; k < r.heard_rows_ms.size(); ++k)
            off.push_back(std::abs(r.heard_rows_ms[k] - r.printed_rows_ms[k]));
        const bool absolute = format == "--card" || timed;
        std::printf(" printed %.2f off95 %.2f offmax %.2f lag %.2f lagspread %.2f absolute %d", median(r.printed_rows_ms),
                    percentile(off, 0.95), *std::max_element(off.begin(), off.end()),
                    absolute ? median(r.lags_ms) : median(r.lags_ms) - r.lags_ms.front(), spread(r.lags_ms),
                    absolute ? 1 : 0);
    }
    std::printf("\n");
    return 0;
}
