// What the live tests check of a run of the real sweep, whatever way its sound takes: its rows,
// the rhythm of its tones against them, and what its recorder lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

constexpr double silence_threshold = 0.001; // the null sink is digitally silent between tones
constexpr double rate = 48000;
// How soon sound must stop after the program is interrupted or stopped, on a sound server.
constexpr double stop_within_ms = 50;

struct expected_tone {
    double pitch_hz;
    double duration_ms;
};

int leading_spaces(const std::string& row);
double ms_between(std::size_t from, std::size_t to); // samples at 48 kHz
double monotonic_now_ms();

// What a client needs to reach what sound_server.sh started: the environment it printed, and
// none of the user's own.
process_options client_of(const finished& started);

// What every complete run must show: 100 well-formed rows, exit status 0, nothing on stderr.
void expect_complete_run(const finished& run);

// Waits until the process is stopped by a signal (state 'T'); false if it is not within the limit.
bool wait_stopped(const process& program, std::chrono::milliseconds limit);

// Stops the program (SIGSTOP, which it cannot catch, as a machine that stalls takes every core
// away) for `each`, three times in a run: 4 s in, then every 5 s. Returns when each stop began,
// in milliseconds on the monotonic clock.
std::vector<double> stop_three_times(process& program, std::chrono::milliseconds each);

// The median lag of the rows printed from 2 s to 300 ms before a moment (milliseconds on the
// monotonic clock), the first row left out; NaN where none was.
double lag_before(const std::vector<double>& lags, const std::vector<double>& line_ms, double at_ms);

// The first of the rows printed after a moment (milliseconds on the monotonic clock), given
// when each was written; the count of rows when none was.
std::size_t first_row_after(const std::vector<double>& line_ms, double at_ms);

// Whole cycles of cycle_frames a recording lost, from readings of when it held how many samples
// (seconds on one clock, samples): a recorder cannot hold a sample before it was played, so the
// time less the samples' time comes back to its floor each time it catches up, and the floor
// rises by a cycle for good with each cycle lost: its rise from the first 0.2 s from the sample
// `from` (the first tone's start) to the floor from the sample `to` (the last tone's end) up to
// `until` (when the program ended), or, without readings there, over the last 0.2 s before it.
// A server changing its cycle as the program's stream joins or leaves may cost the recording a
// cycle then, which no tone was in.
int cycles_lost_by_floor(const std::vector<std::pair<double, std::size_t>>& readings, double rate, int cycle_frames,
                         double until = std::numeric_limits<double>::infinity(), std::size_t from = 0,
                         std::size_t to = std::numeric_limits<std::size_t>::max());

// The same, from the times a recorder took each server cycle at (FILE.cycles, as
// pipewire_recorder writes it, in microseconds on CLOCK_MONOTONIC_RAW as the recorder read it at
// its start: a cycle it missed is not in FILE, and its time is not there); `until` in seconds on
// that clock.
int cycles_lost_by_times(const std::string& cycles_file, double rate, int cycle_frames,
                         double until = std::numeric_limits<double>::infinity(), std::size_t from = 0,
                         std::size_t to = std::numeric_limits<std::size_t>::max());

// Watches a recording grow, to tell what the recording lost from what the program did.
//
// A recorder of PipeWire's null sink can lose a whole server cycle without a trace: when its
// thread wakes too late to take a cycle's buffer (pw-record hands buffers to a thread of
// ordinary priority, with room for two), or when the server finishes a cycle without it. The
// sink's own clock runs on, so the recording is a cycle shorter than the time it spans: a tone
// or a pause in it is short by a cycle, with no gap, though the listener heard it whole.
//
// A recorder cannot write a sample before the sink has played it, so the time of each reading
// less the samples written by then never falls below its value when the recording started; it
// comes back to that floor each time the recorder catches up, and every cycle lost raises the
// floor by a cycle for good (cycles_lost_by_floor).
class growth_watch {
public:
    explicit growth_watch(std::function<std::size_t()> samples);
    growth_watch(const growth_watch&) = delete;
    growth_watch& operator=(const growth_watch&) = delete;
    ~growth_watch() { stop(); }

    void stop();
    // Whole cycles of cycle_frames the recording lost, once stopped, from the sample `from` to
    // the sample `to`, up to `until` (seconds on the steady clock).
    int cycles_lost(double rate, int cycle_frames, double until, std::size_t from, std::size_t to) const;

private:
    void watch();

    std::function<std::size_t()> samples_;
    std::vector<std::pair<double, std::size_t>> readings_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The machine's own record of holding threads up, as cyclictest keeps it: a thread of the
// priority the program's sound thread is granted (realtime where this user may have it, as
// platform::ask_realtime asks) wakes every 2 ms on the monotonic clock and notes each wake-up that
// came more than 2 ms late. A shared virtual machine that takes every core away, or a load that
// keeps a thread of that priority waiting, shows here as a stall, when and for how long. A tone
// may be broken only where this record shows a stall longer than the room the program keeps for
// a late wake-up: never by its shape alone.
class stall_probe {
public:
    struct stall {
        double at_ms;   // when the wake-up was due, on the monotonic clock
        double late_ms; // how late it came
    };

    stall_probe();
    stall_probe(const stall_probe&) = delete;
    stall_probe& operator=(const stall_probe&) = delete;
    ~stall_probe() { stop(); }

    void stop();
    // A stall the test made itself, holding the program alone up: on record as the machine's.
    void note(const stall& made);
    // Whether the probe runs at realtime priority, as the program's sound thread then does.
    bool realtime() const { return realtime_; }
    // The longest stall that overlaps from_ms to to_ms (monotonic), or 0.
    double longest_ms(double from_ms, double to_ms) const;
    // The stalls of at least least_ms, said, for a failure's message.
    std::string said(double least_ms) const;

private:
    void watch();

    mutable std::mutex mutex_;
    std::vector<stall> stalls_;
    std::atomic<bool> realtime_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Whole cycles that a record shows lost or late, spent on the shortfalls or excesses they explain
// as these are met, and no further.
class cycle_budget {
public:
    cycle_budget(int cycles, double cycle_ms) : unspent_(cycles), cycle_ms_(cycle_ms) {}
    // The whole cycles that cover a deviation, in milliseconds, if as many are left: then they
    // are spent. Otherwise none.
    double spend(double deviation_ms);
    int unspent() const { return unspent_; }

private:
    int unspent_;
    double cycle_ms_;
};

// What a run's rhythm may show that the program did not do, as far as a record shows it and no
// further.
struct rhythm_allowance {
    // Whole cycles the recording lost (growth_watch): the rows they fell in heard that much
    // shorter, every tone after them that much early.
    int recorder_lost = 0;
    double recorder_cycle_ms = 0;
    // Cycles the server's own record shows it late (JACK's lost time, PipeWire's profiler): a
    // client left out of a cycle is heard a cycle later, the row it fell in that much longer,
    // and from there on, or until the program finds its stream again at its lag, where a row
    // is heard as much shorter.
    int server_late = 0;
    double server_cycle_ms = 0;
    // The tones, one a heard time as given, that the machine's record (stall_probe) shows held
    // up around for longer than the room the program keeps: the rows they begin and end are not
    // held to their printed rows, nor their lags to the others'.
    std::vector<bool> stalled;
};

// How far a heard row may be from its printed row. A tone is written where the stream will be
// heard a fixed lag after its Beep began, so a heard row is its printed row to within the
// device's steps and the sound library's rounding. The benchmark, on a two-core machine running
// other tests beside it, shows 0.2-0.5 ms at the 95th percentile on the cards, PipeWire's routes
// and JACK, and 3 ms at most; 1.7 ms through PulseAudio, 6.4 ms at most. The bound leaves a
// slower or busier machine's late wake-ups room.
inline constexpr double row_within_ms = 10;

// Checks a run's rhythm against its printed rows: each heard row is its printed row, and the lag
// does not wander; prints the figures. One heard time a printed row, in milliseconds: with
// absolute, both on the monotonic clock, and the lag is the time from print to sound; otherwise
// only its changes mean anything.
//
// With first_row 0, the rows are a whole run's. Its first row is printed before the stream has
// started, and lasts on screen as long as the first Beep waits for it: it is heard as long as
// the rows after it are printed, and its tone no sooner than the others' lag after its print,
// nor later than the wait allows; the rhythm is checked from the second row on. Otherwise the
// rows are those from first_row (counting from 0) to the end, each in the rhythm printed.
void expect_rhythm(const std::string& name, const std::vector<double>& printed_ms, const std::vector<double>& heard_ms,
                   bool absolute, const rhythm_allowance& allowed = {}, std::size_t first_row = 0);
