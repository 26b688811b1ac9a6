// What sound servers record of their own timing, read to tell a loss in a recording that the
// server or the recorder made from one the program made.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The time a recording in a server's frames is short of, where the server runs on a clock of its
// own and drops the time it lost when late (jack_recorder.cpp writes the times it reads).
class lost_time {
public:
    lost_time() = default;
    // Reads the lines "position microseconds" of a recording's cycles, in order.
    static lost_time read(const std::string& path, unsigned rate);

    // How much time was lost between two samples of the recording, in milliseconds.
    //
    // A cycle reaches the recorder when the server's clock says it begins, or later, as the
    // recorder wakes: the time less the cycle's position never falls below a floor, which
    // only time lost raises, for good. The lowest value from a cycle on is that floor, its
    // rise the time lost. A cycle that came late just before time was lost is not told from
    // the loss: the loss counts from there.
    double between(std::size_t from, std::size_t to) const;
    // Where time of at least at_least_ms was lost, between two samples: the first sample of
    // the cycle after each loss.
    std::vector<std::size_t> losses(std::size_t from, std::size_t to, double at_least_ms) const;
    double total() const;
    double cycle_ms() const; // the server's usual cycle
    // When the cycle holding a sample was due, on the server's clock, in milliseconds, plus the
    // sample's place in it: the time it was played, lost time included. Only with the cycles
    // read. JACK's clock is CLOCK_MONOTONIC_RAW (see monotonic_ms_of_raw).
    double time_ms(std::size_t sample) const;
    // The longest time between two cycles reaching the recorder, in milliseconds, from the
    // cycle that holds one sample to the first after the one that holds another: a server that
    // waits for a client stalls every client after it, and the recorder with them, which then
    // records the cycles it missed as silence.
    double longest_wait_ms(std::size_t from, std::size_t to) const;

private:
    std::size_t cycle_of(std::size_t sample) const;

    unsigned rate_ = 0;
    std::vector<std::size_t> positions_;
    std::vector<double> times_ms_;  // when each cycle reached the recorder
    std::vector<double> floors_ms_; // the lowest offset from each cycle to the last
};

// Where a JACK server notified its clients of an xrun, a client (or the server) late for a cycle,
// as jack_recorder.cpp writes them to FILE.xruns: the positions its recording had reached then,
// in order, once each (the server notifies a cycle once for each client it found unfinished in
// it, and a client after a late one in the graph is late too). None where the file is missing.
std::vector<std::size_t> read_xruns(const std::string& path);

// A time on CLOCK_MONOTONIC_RAW (JACK's clock, as Debian's jack2 reads it: jack_get_time equals
// it to the microsecond here) on CLOCK_MONOTONIC (std::chrono::steady_clock), which the system
// slews to keep time, so that the two part by a fraction of a millisecond a minute, and by
// hundreds of milliseconds over days of uptime. Converted at the time of the call.
double monotonic_ms_of_raw(double raw_ms);

// The cycles in which a PipeWire server found a client late, as its profiler reports them
// (pw-profiler of PipeWire 0.3.65; its server loads the profiler module by default).
//
// The server's driver starts each cycle on its own clock. A client that has not finished its
// part of a cycle when the next one is due is left out of it: what it had for that cycle is not
// heard in time, a hole in a tone, however early the program wrote it. The profiler logs a line
// for each cycle the server completes, with each client's state in it: finished (3) or not (1
// triggered, 2 awake). A cycle found unfinished when the next was due logs two lines, both with
// the late client unfinished: the server's report of it, then the cycle it completed without the
// client. Neither is marked as such: the driver's first column, the time from the cycle before,
// reads 0 in the report only where the driver itself was on time, and pw-profiler prints both
// columns as 1.4 periods where the driver came late, as it does when the whole machine stalls.
// So a run of lines with a client unfinished counts a cycle for each two lines, and one for an
// odd line left. A client's first cycles, before it has ever finished one, are its joining the
// graph, not lateness: they count for nothing.
class late_cycles {
public:
    late_cycles() = default;
    // log: what pw-profiler wrote (its -o file); nodes: what it printed, among which a line
    // `logging follower ID ("NAME")` for each client, in the order of the log's columns.
    static late_cycles read(const std::string& log, const std::string& nodes);

    // Cycles found unfinished with a client of this name late in them.
    int of(const std::string& name) const;
    // Cycles found unfinished with a client late in them that bears none of these names.
    int of_all_but(const std::vector<std::string>& names) const;
    double cycle_ms() const; // the server's usual cycle; 0 with nothing logged

private:
    int count(const std::function<bool(const std::string&)>& counted) const;

    std::vector<std::string> names_;            // the clients, by their columns
    std::vector<std::vector<bool>> late_;       // each line: which clients were late in it
    std::vector<double> periods_us_;            // each line's period
};
