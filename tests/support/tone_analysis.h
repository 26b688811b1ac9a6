// Finding tones in recorded sound and measuring them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/server_records.h"

struct sound {
    unsigned rate = 0;
    std::vector<double> samples; // mono, full scale is 1
};

// Reads a 16-bit PCM WAV file (as pw-record writes it), mixing channels down to one.
// A data chunk whose size was never filled in runs to the end of the file.
sound read_wav(const std::string& path);
// Writes a 16-bit PCM mono WAV file.
void write_wav(const std::string& path, const sound& recording);
// Reads raw signed 16-bit little-endian mono samples.
sound read_raw_s16(const std::string& path, unsigned rate);
// Reads what the emulated card (emulated_card.cpp) played: its records laid out by their times
// on one timeline, which starts at the first sample played; the time between records is
// silence, and sound from records that overlap is added. first_ns, when given, receives that
// first sample's time on the monotonic clock (ns), as std::chrono::steady_clock counts; with
// nothing played, the sound is empty and first_ns is the time the card was first opened.
// Throws if the file holds no record (the card was never opened), or records of two rates.
// A record cut short at the end, as one still being written, is left out.
sound read_card_recording(const std::string& path, long long* first_ns = nullptr);

struct tone_span {
    std::size_t begin = 0; // first sample above the silence threshold
    std::size_t end = 0;   // one past the last such sample
    double longest_dropout_ms = 0; // longest run of silence inside the tone
    std::size_t dropout_begin = 0;  // where it is, when there is one
    std::size_t dropout_end = 0;
};

// Tones are runs of sound parted by at least min_gap_ms of silence. Silence is what stays
// under threshold (of full scale) in every sample of a millisecond.
std::vector<tone_span> find_tones(const sound& recording, double threshold = 0.01, double min_gap_ms = 30);

// Tones found in pieces (a stall broke one apart) joined up again: a piece is part of the tone
// before it where part_of(that tone so far, the piece) says so. A tone joined is marked with a
// dropout that no tone holds whole.
std::vector<tone_span> joined_tones(const std::vector<tone_span>& pieces,
                                    const std::function<bool(const tone_span&, const tone_span&)>& part_of);

double milliseconds(const sound& recording, std::size_t samples);

// The pitch over the middle of a tone, from its upward zero crossings, interpolated between
// samples; the ends (margin_ms each) are left out, as they fade.
double pitch_hz(const sound& recording, const tone_span& tone, double margin_ms = 10);
// The same over the longest stretch of the tone between splices: where a recording lost a cycle,
// or a server left a cycle out, the waveform jumps in phase, and the period across the splice is
// off. The median period is the tone's; a period more than 1% from it is a splice's. Where more
// than one period in ten is off, the pitch over the whole.
double pitch_between_splices_hz(const sound& recording, const tone_span& tone, double margin_ms = 10);

// The largest magnitude over [begin, end).
double peak(const sound& recording, std::size_t begin, std::size_t end);

// The rhythm a listener hears, set against the rows as the program printed them. Given when
// each row was printed and when its tone was heard to start (both in milliseconds, the heard
// times on any timeline that keeps the listener's time), one entry a row: from each row to the
// next, printed and heard (one fewer than the rows), and each tone's start less its row's print.
// On the monotonic clock that lag is the time from print to sound; on a timeline of its own
// (a recording's start) only its changes mean anything.
struct rhythm {
    std::vector<double> printed_rows_ms;
    std::vector<double> heard_rows_ms;
    std::vector<double> lags_ms;
};
rhythm measure_rhythm(const std::vector<double>& printed_ms, const std::vector<double>& heard_ms);

double spread(const std::vector<double>& values); // largest less smallest; 0 when empty
double median(std::vector<double> values);        // the lower one of an even count
double percentile(std::vector<double> values, double fraction); // the nearest rank
