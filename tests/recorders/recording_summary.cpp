// Prints what a recording of a sweep holds, for the benchmark, as "name value" pairs on one line.
// A tone broken apart by a silence of 30 ms or more counts once, as the pieces of one row's tone
// (pieces that end within 150 ms of its first's start: the end of a tone cut at its start, followed
// by the next row's tone, is not), and is measured from its first piece's start
// to its last piece's end:
//
//   tones               the rows heard: tones found
//   whole               tones with no silence of 3 ms or more inside, 100 ms long within 2 ms
//   broken              tones with a silence of 3 ms or more inside (a dropout), or in pieces
//   off                 tones with none inside, but shorter or longer than that
//   lost                the rows with no tone: where PRINTED is given, the rows no tone is of
//                       (below); otherwise 100 less the tones heard, or 0; extra, the tones of
//                       no row (or beyond 100)
//   hole                the longest silence inside a tone, in milliseconds (0 without one)
//   lostrows            the rows with no tone, counted from 1, as "3,57" ("-" for none)
//   oddtones            the tones not whole, as "ROW:LENGTH" and "/HOLE" where broken, both in
//                       milliseconds, apart by commas ("-" for none); ROW is the tone's number
//                       where the prints are not known, with "?" before it where it is of no row
//   shortest, longest   the shortest and longest tone
//   row                 the median heard row, from one tone's start to the next
//   silence, pause      the silence heard between tones: median and shortest
//
// The recording is a WAV file; with --raw, bare 16-bit samples at 48 kHz, mono; with --card,
// what the emulated card recorded. Where the recorder timed its cycles (FILE.cycles, as
// jack_recorder writes), the time the server dropped counts in the rows and the silences.
//
// Given PRINTED too, the times the run's rows were printed (milliseconds on the monotonic clock,
// one a line, as line_times writes them), it tells which row each tone is of (the one its start
// is nearest at the lag that fits the tones best), and sets the heard rhythm against the printed one,
// over the tones of rows 2 to 100 (the first opens the device, and may be taken late by a
// server), a row with no tone left out:
//
//   printed             the median printed row, from one row's print to the next
//   off95, offmax       a heard row less its printed row, in absolute value: 95th percentile, largest
//   lag, lagspread      a tone's start less its row's print: median, and largest less smallest
//   wholelagspread      that spread over the whole tones only: a tone cut at its start (due
//                       while the machine stalled) starts late by what it lost
//   firstrow            how long the first row stayed on screen, from its print to the second's
//   firstlag            the first row's tone's lag less the median lag (where it has a tone)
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

#include "support/process.h"
#include "support/tone_analysis.h"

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
        if (!tones.empty() && milliseconds(heard, piece.end - tones.back().begin) < 150) {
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
    const bool absolute = format == "--card" || timed;
    std::vector<double> heard_ms; // when each tone began: on the monotonic clock where absolute
    for (const tone_span& tone : tones)
        heard_ms.push_back(format == "--card" ? static_cast<double>(first_ns) / 1e6 + milliseconds(heard, tone.begin)
                           : timed            ? monotonic_ms_of_raw(lost.time_ms(tone.begin))
                                              : milliseconds(heard, tone.begin));

    // Which row each tone is of (-1 for none), where the prints are known: the rows are about
    // 200 ms apart, and each tone is heard a lag after its row, a lag that moves little. That
    // lag is the one that most tones are heard at, within 20 ms, and each tone is the row's
    // nearest to it at that lag, within 100 ms; the first tone, heard before the second row's
    // could be, is the first row's, as that row waits for the stream to start.
    std::vector<int> row_of(tones.size(), -1);
    std::size_t rows = 100, matched = 0;
    if (!printed_ms.empty()) {
        rows = printed_ms.size();
        const auto nearest_row = [&](double at) {
            const auto after = std::lower_bound(printed_ms.begin(), printed_ms.end(), at);
            if (after == printed_ms.begin())
                return std::size_t{0};
            if (after == printed_ms.end() || at - *(after - 1) < *after - at)
                return static_cast<std::size_t>(after - 1 - printed_ms.begin());
            return static_cast<std::size_t>(after - printed_ms.begin());
        };
        // The rows of the tones at a lag, and how many are of a row.
        const auto assign = [&](double lag, std::vector<int>& of) {
            std::vector<bool> taken(rows, false);
            std::size_t count = 0;
            of.assign(tones.size(), -1);
            for (std::size_t k = 0; k < tones.size(); ++k) {
                const std::size_t j = nearest_row(heard_ms[k] - lag);
                std::size_t row = j;
                if (std::abs(heard_ms[k] - lag - printed_ms[j]) >= 100)
                    row = k == 0 && rows > 1 && heard_ms[k] - lag < printed_ms[1] - 100 ? 0 : rows;
                if (row < rows && !taken[row]) {
                    taken[row] = true;
                    of[k] = static_cast<int>(row);
                    ++count;
                }
            }
            return count;
        };
        // Rows come about 200 ms apart, so a lag a row or more off fits the tones almost as
        // well, but leaves tones at an end of no row: the lag is the one that gives the most
        // tones a row, then the one that most tones are heard at within 5 ms, then the one
        // that takes the tones in the order of the rows. Where the rows keep so even a time that
        // a lag a row off fits as well (a recording without a clock of its own, the first tones
        // lost), the rows named lost may be off by as many; their count is not.
        std::size_t agreeing = 0, shift = 0;
        std::vector<int> of;
        const std::size_t reach = 5 + (rows > tones.size() ? rows - tones.size() : tones.size() - rows);
        for (std::size_t k = 0; k < tones.size(); ++k)
            for (std::size_t j = k > reach ? k - reach : 0; j < rows && j <= k + reach; ++j) {
                const double candidate = heard_ms[k] - printed_ms[j];
                if (absolute && (candidate < 0 || candidate > 5000))
                    continue;
                const std::size_t assigned = assign(candidate, of);
                if (assigned < matched)
                    continue;
                std::size_t count = 0;
                for (const double at : heard_ms)
                    count += std::abs(at - candidate - printed_ms[nearest_row(at - candidate)]) < 5;
                const std::size_t apart = k > j ? k - j : j - k;
                if (assigned > matched || count > agreeing || (count == agreeing && apart < shift)) {
                    matched = assigned;
                    agreeing = count;
                    shift = apart;
                    row_of = of;
                }
            }
    }

    // Tones whole, broken, off-length; lost and extra.
    int whole = 0, broken = 0, off_length = 0;
    std::vector<bool> is_whole(tones.size(), false);
    double hole = 0;
    std::string odd_tones;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        const bool has_hole = tones[k].longest_dropout_ms >= 3 || pieces[k];
        hole = std::max(hole, tones[k].longest_dropout_ms >= 3 ? tones[k].longest_dropout_ms : 0.0);
        if (has_hole)
            ++broken;
        else if (std::abs(length - 100) > 2)
            ++off_length;
        else {
            ++whole;
            is_whole[k] = true;
            continue;
        }
        char odd[64];
        std::snprintf(odd, sizeof odd, "%s%s%d:%.1f", odd_tones.empty() ? "" : ",", row_of[k] < 0 && !printed_ms.empty() ? "?" : "",
                      (row_of[k] < 0 ? static_cast<int>(k) : row_of[k]) + 1, length);
        odd_tones += odd;
        if (has_hole) {
            std::snprintf(odd, sizeof odd, "/%.1f", tones[k].longest_dropout_ms);
            odd_tones += odd;
        }
    }
    std::size_t missing = rows > tones.size() ? rows - tones.size() : 0;
    std::size_t extra = tones.size() > rows ? tones.size() - rows : 0;
    std::string lost_rows;
    if (!printed_ms.empty()) {
        missing = rows - matched;
        extra = tones.size() - matched;
        std::vector<bool> heard_row(rows, false);
        for (const int row : row_of)
            if (row >= 0)
                heard_row[static_cast<std::size_t>(row)] = true;
        for (std::size_t j = 0; j < rows; ++j)
            if (!heard_row[j]) {
                if (!lost_rows.empty())
                    lost_rows += ',';
                lost_rows += std::to_string(j + 1);
            }
    }
    std::printf("tones %zu whole %d broken %d off %d lost %zu extra %zu hole %.1f lostrows %s oddtones %s", tones.size(),
                whole, broken, off_length, missing, extra, hole, lost_rows.empty() ? "-" : lost_rows.c_str(),
                odd_tones.empty() ? "-" : odd_tones.c_str());

    // The tones of rows 2 to 100 where the prints are known, with the rows they are of;
    // otherwise every tone.
    std::vector<std::size_t> kept;
    std::vector<double> kept_printed, kept_heard;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (!printed_ms.empty() && row_of[k] < 1)
            continue;
        kept.push_back(k);
        if (!printed_ms.empty()) {
            kept_printed.push_back(printed_ms[static_cast<std::size_t>(row_of[k])]);
            kept_heard.push_back(heard_ms[k]);
        }
    }
    if (kept.size() < 2) {
        std::printf("\n");
        return 1;
    }
    double shortest = 1e9, longest = 0;
    std::vector<double> row_ms, silences;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const tone_span& tone = tones[kept[i]];
        const double length = milliseconds(heard, tone.end - tone.begin);
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
        if (i + 1 < kept.size()) {
            const tone_span& next = tones[kept[i + 1]];
            row_ms.push_back(milliseconds(heard, next.begin - tone.begin) + lost.between(tone.begin, next.begin));
            silences.push_back(milliseconds(heard, next.begin - tone.end) + lost.between(tone.end, next.begin));
        }
    }
    std::printf(" shortest %.2f longest %.2f row %.2f silence %.2f pause %.2f", shortest, longest, median(row_ms),
                median(silences), *std::min_element(silences.begin(), silences.end()));
    if (!printed_ms.empty()) {
        std::vector<double> printed_rows;
        for (std::size_t j = 2; j < printed_ms.size(); ++j)
            printed_rows.push_back(printed_ms[j] - printed_ms[j - 1]);
        // A heard row against its printed row: from each tone to the next kept, which spans a
        // lost row's time on both sides.
        const rhythm r = measure_rhythm(kept_printed, kept_heard);
        std::vector<double> off;
        for (std::size_t k = 0; k < r.heard_rows_ms.size(); ++k)
            off.push_back(std::abs(r.heard_rows_ms[k] - r.printed_rows_ms[k]));
        std::vector<double> whole_lags;
        for (std::size_t i = 0; i < kept.size() && i < r.lags_ms.size(); ++i)
            if (is_whole[kept[i]])
                whole_lags.push_back(r.lags_ms[i]);
        std::printf(" printed %.2f off95 %.2f offmax %.2f lag %.2f lagspread %.2f wholelagspread %.2f absolute %d",
                    median(printed_rows.empty() ? r.printed_rows_ms : printed_rows), percentile(off, 0.95),
                    *std::max_element(off.begin(), off.end()),
                    absolute ? median(r.lags_ms) : median(r.lags_ms) - r.lags_ms.front(), spread(r.lags_ms),
                    spread(whole_lags), absolute ? 1 : 0);
        // The first row: how long it stayed on screen, and its tone's lag less the others'.
        const auto first = std::find(row_of.begin(), row_of.end(), 0);
        if (printed_ms.size() > 1)
            std::printf(" firstrow %.2f", printed_ms[1] - printed_ms[0]);
        if (first != row_of.end())
            std::printf(" firstlag %.2f",
                        heard_ms[static_cast<std::size_t>(first - row_of.begin())] - printed_ms[0] - median(r.lags_ms));
    }
    std::printf("\n");
    return 0;
}
