// A private sound server on one route for a live test (sound_server.sh), a recorder of its sink,
// the record the server keeps of its own timing, and the checks of a recording made there.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/live_checks.h"
#include "support/process.h"
#include "support/server_records.h"
#include "support/tone_analysis.h"

// What a server records of its own lateness, which a test can read.
enum class server_record {
    // Nothing: PulseAudio keeps no record of a sink or a tunnel fed late that a client can read,
    // so no hole in a tone is allowed there.
    none,
    // The JACK recorder writes when each cycle reached it (FILE.cycles, see lost_time) and where
    // the server notified it of an xrun (FILE.xruns), and ends with status 0 when asked, having
    // lost nothing of its own.
    cycle_times,
    // PipeWire's profiler logs the cycles in which the server found a client late (late_cycles).
    profiler,
};

// A way from ALSA's "default" device to a sound server, as sound_server.sh sets it up.
struct route {
    std::string name;
    std::string way;    // sound_server.sh's name for the route
    std::string server; // the process a client talks to, which the fault tests freeze and kill
    // Its recorder (sound_server.sh record) writes this much before the samples.
    std::size_t header_bytes;
    // How much of a tone's start the recording may miss, though it was played (see parec in
    // sound_server.sh): of any tone, and of the first tone a sink plays after it was idle.
    double start_lost_ms;
    double waking_start_lost_ms;
    // Whether a recorder whose thread wakes late may miss whole server cycles, silently (see
    // growth_watch): PipeWire's, whose cycle its profiler tells.
    bool recorder_loses_cycles;
    server_record record;
    int jack_period = 0;      // JACK's period in frames; 0 for jackd's own default
    int neighbour_frames = 0; // another client of the sink holding the server's cycle this short
    // Recorded by pipewire_recorder, which times each cycle it takes (raw samples, FILE.cycles),
    // not by pw-record: a cycle it missed is then on its own record.
    bool timed_recorder = false;
};

void PrintTo(const route& way, std::ostream* out);

// One of the routes the live tests run on (live_tests.cpp), by its name.
const route& route_named(const std::string& name);

// The test's name for a route: its name, with no character gtest refuses.
std::string test_name(const route& way);

// A private sound server on one route, a recorder of its sink and the client's environment.
class SoundServer : public ::testing::Test {
protected:
    void start(const route& way);
    // Starts the route's server, or a fresh one in its place, under the same folder.
    void start_server();
    // With SWEEP_LIVE_KEEP_FAILED naming a folder, a test that failed keeps its records there.
    void TearDown() override;
    void stop_server();
    pid_t server_pid() const;

    // Starts recording the sink's monitor with the route's recorder (parec asking for
    // latency_ms of latency, when given), and the server's own record of its cycles where it
    // keeps one; returns once sound is arriving.
    void start_recording(int latency_ms = 0);
    std::size_t recorded_samples() const;
    sound recorded() const;
    // Half a second after the program: the last tone's tail through the server, and time for
    // the recorder to catch up, so that a lag at its end is not taken for a lost cycle.
    sound stop_recording();
    // Starts the server's record of its cycles anew, where it keeps one: what came before (a
    // stop of the program) is then not counted.
    void profile_anew();
    // Forgets the recording's processes, which ended with the server a test stopped.
    void recording_ended_with_server();

    // The tones of a recording, a tone that a stall of the machine broke in pieces joined up
    // again: a piece that begins less than 150 ms after the one before it, where the machine's
    // record (or the test's own stop of the program) shows a stall around the two longer than the
    // room the route keeps. The tone joined has a dropout no tone holds whole.
    std::vector<tone_span> tones_in(const sound& heard) const;
    // Checks that the recording holds one clean tone for each one expected, each followed by at
    // least 97 ms of silence; prints how close they came. The first of them is the first the
    // sink plays after it was idle.
    void expect_tones(const sound& heard, const std::vector<expected_tone>& expected);
    // Checks that the last tones of the recording are the ones expected, as above: the rows
    // that a test requires to be heard, after others that may or may not have been.
    void expect_last_tones(const sound& heard, const std::vector<tone_span>& all,
                           const std::vector<expected_tone>& expected, bool first_wakes_the_sink = false);
    // Checks the recording's rhythm against the rows as printed (see expect_rhythm): every row
    // of a run, with first_row 0; or the last rows from first_row on, each with a tone among the
    // last of the recording.
    void expect_heard_rhythm(const sound& heard, const std::vector<double>& printed_ms,
                             const std::vector<expected_tone>& expected, std::size_t first_row = 0);
    // Checks that the rows sweep printed from two rows after it was continued are heard, each a
    // clean tone of its pitch, in the rhythm printed; the recording was continued_at samples
    // long when it was continued.
    void expect_heard_after_continue(const sound& heard, const finished& run, double continued_ms,
                                     std::size_t continued_at);
    // The test stopped the program (SIGSTOP) for for_ms at each of at_ms (monotonic): the tones
    // around each stop are taken as around a stall of the machine (see tones_in).
    void program_stopped(const std::vector<double>& at_ms, double for_ms);

    // Sends the signal to sweep 10 ms into its fourth tone, as heard; returns where in the
    // recording the signal fell.
    std::size_t signal_inside_tone(process& sweep, int number);
    // Waits until the recording is inside the given tone (counting from 0), at least into_ms
    // into it, and returns its length in samples then, or 0 if the tone was missed.
    std::size_t wait_inside_tone(std::size_t tone, double into_ms);

    scratch_folder server_;
    process_options client_;
    route route_{};
    std::string recording_;
    late_cycles late_; // the profiler's record of the last recording, where the server keeps one

    int cycles_lost() const; // by the largest of the records (cycles_lost_by)
    double recorder_cycle_ms() const; // the cycle a recorder may lose
    // When each tone started, for the rhythm: on the monotonic clock where the recording keeps it.
    std::vector<double> heard_starts(const std::vector<tone_span>& tones, const std::vector<expected_tone>& expected) const;
    std::string records() const; // what the recorder and the server recorded of their losses, said

private:
    void keep_records(const std::string& into) const;
    void start_profiler();
    // The cycles the recording lost by each record: its growth, its cycles' times, the profiler.
    std::array<int, 3> cycles_lost_by() const;
    // When the program ended (seconds on the steady clock, and on CLOCK_MONOTONIC_RAW), and where
    // the tones checked begin and end in the recording: the cycles lost are counted between.
    double played_until_ = std::numeric_limits<double>::infinity();
    double played_until_raw_ = std::numeric_limits<double>::infinity();
    std::size_t first_tone_ = 0;
    std::size_t last_tone_end_ = std::numeric_limits<std::size_t>::max();
    lost_time server_lost() const;           // JACK's cycles, where the recorder timed them
    std::vector<std::size_t> xruns() const; // and its xruns
    // The cycles the server's record shows the program's stream late in, and how long one is.
    int player_late() const;
    double late_cycle_ms() const;
    rhythm_allowance rhythm_allowed() const;
    // How late the program's thread may wake on this route with its sound still whole: the room
    // it keeps through ALSA (write_ahead), what it keeps queued through PulseAudio's library, or
    // one server cycle where the server's own callback fills the stream.
    double stall_room_ms() const;
    // The longest stall the machine's record shows around a tone of the recording (from before
    // its Beep, the longest lag through a server earlier, to its end), where it is longer than
    // the room the route keeps; otherwise 0.
    double stalled_at(const tone_span& tone) const;

    std::unique_ptr<process> recorder_;
    std::unique_ptr<process> profiler_;
    std::unique_ptr<process> neighbour_;
    std::unique_ptr<growth_watch> growth_;
    std::unique_ptr<stall_probe> stalls_;
    // Where the recording was, and when, as it started: a sample's time on the monotonic clock,
    // to within the recorder's latency.
    std::size_t samples_at_start_ = 0;
    double recording_started_ms_ = 0;
};
