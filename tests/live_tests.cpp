// sweep through a real sound server, as a listener hears it, on every route ALSA's "default"
// device may take to one.
//
// Each test starts a private sound server with one null sink (sound_server.sh), records the
// sink's monitor and runs the real sweep against it, unchanged, through ALSA's "default"
// device. The recording is then measured against the rows the program wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "process.h"
#include "tone_analysis.h"

namespace {

using namespace std::chrono_literals;

constexpr double silence_threshold = 0.001; // the null sink is digitally silent between tones
constexpr double rate = 48000;
// How soon sound must stop after the program is interrupted, or stopped where it can be.
constexpr double stop_within_ms = 50;

// A way from ALSA's "default" device to a sound server, as sound_server.sh sets it up.
struct route {
    std::string name;
    std::string server; // the process a client talks to, which the fault tests freeze and kill
    // Whether the server holds a whole tone once it is written. A stopped program cannot
    // silence such a tone: it plays on to its end, though nothing more starts.
    bool holds_the_tone;
    // Records the sink's monitor at 48 kHz, mono, 16 bits, into the given file.
    std::vector<std::string> (*recorder)(const std::string& file);
    std::size_t header_bytes; // before the samples in what the recorder writes
};

void PrintTo(const route& way, std::ostream* out)
{
    *out << way.name;
}

// pw-record asks for the same server cycle as sweep (2048 frames), so that it does not force a
// shorter one on the server.
std::vector<std::string> pw_record(const std::string& file)
{
    return {"/usr/bin/pw-record", "--target", "sweep-sink", "--latency", "2048",
            "--rate", "48000", "--channels", "1", "--format", "s16", file};
}

// The PulseAudio sink renders as far ahead as its most impatient client asks, and a new tone
// waits behind what it has rendered; a recorder asking for 10 ms keeps that short.
std::vector<std::string> parec(const std::string& file)
{
    return {"/bin/sh", "-c", "exec parec --device=sweep-sink.monitor --rate=48000 --channels=1 "
                             "--format=s16le --raw --latency-msec=10 > \"$0\"", file};
}

struct expected_tone {
    double pitch_hz;
    double duration_ms;
};

const route routes[] = {
    {"pipewire-alsa", "pipewire", false, pw_record, 44},
    {"pipewire-pulse", "pipewire-pulse", true, pw_record, 44},
    {"pulseaudio", "pulseaudio", true, parec, 0},
};

int leading_spaces(const std::string& row)
{
    return static_cast<int>(row.find_first_not_of(' '));
}

double ms_between(std::size_t from, std::size_t to)
{
    return (static_cast<double>(to) - static_cast<double>(from)) * 1000 / rate;
}

// What every complete run must show: 100 well-formed rows, exit status 0, nothing on stderr.
void expect_complete_run(const finished& run)
{
    EXPECT_FALSE(run.timed_out) << "sweep hung";
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto rows = split_lines(run.out);
    ASSERT_EQ(rows.size(), 100u);
    for (std::size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(rows[k], std::string(leading_spaces(rows[k]), ' ') + "#") << "row " << k;
}

// A private sound server on one route, a recorder of its sink and the client's environment.
class SoundServer : public ::testing::Test {
protected:
    void start(const route& way)
    {
        route_ = way;
        process_options server;
        server.environment["PULSEAUDIO_ROOT"] = PULSEAUDIO_ROOT;
        const finished started = run({"/bin/bash", SOUND_SERVER, "start", server_.path(), way.name}, server, 30s);
        ASSERT_EQ(started.exit_code, 0) << "the private sound server did not start:\n" << started.err;
        for (const auto& line : split_lines(started.out)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                client_.environment[line.substr(0, eq)] = line.substr(eq + 1);
        }
        client_.unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "ALSA_CONFIG_PATH"};
    }

    void TearDown() override
    {
        recorder_.reset();
        run({"/bin/bash", SOUND_SERVER, "stop", server_.path()}, {}, 30s);
    }

    pid_t server_pid() const { return std::stoi(read_file(server_ / (route_.server + ".pid"))); }

    // Starts recording the sink's monitor and returns once sound is arriving.
    void start_recording()
    {
        recording_ = server_ / "monitor";
        recorder_ = std::make_unique<process>(route_.recorder(recording_), client_);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (recorded_samples() < 4800 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(recorded_samples(), 4800u) << "the recorder recorded nothing";
    }

    std::size_t recorded_samples() const
    {
        std::error_code not_yet;
        const auto bytes = std::filesystem::file_size(recording_, not_yet);
        return !not_yet && bytes > route_.header_bytes ? (bytes - route_.header_bytes) / 2 : 0;
    }

    sound recorded() const
    {
        return route_.header_bytes > 0 ? read_wav(recording_) : read_raw_s16(recording_, 48000);
    }

    sound stop_recording()
    {
        std::this_thread::sleep_for(300ms); // the last tone's tail through the server
        recorder_->signal(SIGINT);
        recorder_->wait(10s);
        recorder_.reset();
        return recorded();
    }

    // Checks that the recording holds one clean tone for each one expected, each followed by at
    // least 97 ms of silence; prints how close they came.
    void expect_tones(const sound& heard, const std::vector<expected_tone>& expected)
    {
        const auto tones = find_tones(heard, silence_threshold);
        ASSERT_EQ(tones.size(), expected.size()) << "one tone per row";
        double shortest = 1e9, longest = 0, worst_pitch = 0, worst_dropout = 0, shortest_pause = 1e9;
        for (std::size_t k = 0; k < tones.size(); ++k) {
            const auto& tone = tones[k];
            const double duration = ms_between(tone.begin, tone.end);
            const double pitch = pitch_hz(heard, tone);
            EXPECT_NEAR(pitch, expected[k].pitch_hz, 1.0) << "tone " << k;
            EXPECT_NEAR(duration, expected[k].duration_ms, 2)
                << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
            EXPECT_LT(tone.longest_dropout_ms, 3) << "tone " << k << " has a dropout";
            if (k + 1 < tones.size()) {
                const double pause = ms_between(tone.end, tones[k + 1].begin);
                EXPECT_GE(pause, 97) << "the pause after tone " << k << " should follow the end of the tone";
                shortest_pause = std::min(shortest_pause, pause);
            }
            shortest = std::min(shortest, duration);
            longest = std::max(longest, duration);
            worst_pitch = std::max(worst_pitch, std::abs(pitch - expected[k].pitch_hz));
            worst_dropout = std::max(worst_dropout, tone.longest_dropout_ms);
        }
        std::printf("%s: tones %.2f-%.2f ms, pitch off by at most %.3f Hz, longest dropout %.2f ms, "
                    "shortest pause %.2f ms\n",
                    route_.name.c_str(), shortest, longest, worst_pitch, worst_dropout, shortest_pause);
    }

    // Waits until the recording is inside the given tone (counting from 0), at least into_ms
    // into it, and returns its length in samples then, or 0 if the tone was missed. The file
    // grows once per server cycle; the length is taken just as it grows, when it is up to date.
    std::size_t wait_inside_tone(std::size_t tone, double into_ms)
    {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        std::size_t length = recorded_samples();
        while (std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
            if (recorded_samples() == length)
                continue;
            const sound so_far = recorded();
            length = so_far.samples.size();
            const auto tones = find_tones(so_far, silence_threshold);
            if (tones.size() > tone + 1)
                return 0;
            if (tones.size() == tone + 1 && tones.back().end + 48 >= length
                && ms_between(tones.back().begin, length) >= into_ms)
                return length;
        }
        return 0;
    }

    // Sends the signal to sweep 10 ms into its fourth tone, as heard; returns the recording's
    // length at that moment.
    std::size_t signal_inside_tone(process& sweep, int number)
    {
        const std::size_t length = wait_inside_tone(3, 10);
        if (length == 0)
            ADD_FAILURE() << "could not catch a tone in progress";
        sweep.signal(number);
        return length;
    }

    scratch_folder server_;
    process_options client_;
    route route_{};
    std::string recording_;
    std::unique_ptr<process> recorder_;
};

class Live : public SoundServer, public ::testing::WithParamInterface<route> {
protected:
    void SetUp() override { start(GetParam()); }

    // Runs sweep, does fault to the sound server 3 s in, and checks the run completes in time.
    void run_through_server_fault(int fault)
    {
        process sweep({SWEEP}, client_);
        std::this_thread::sleep_for(3s);
        ::kill(server_pid(), fault);
        const finished done = sweep.wait(60s);
        ::kill(server_pid(), SIGCONT);
        expect_complete_run(done);
        EXPECT_GE(done.elapsed.count(), 20.0);
        EXPECT_LE(done.elapsed.count(), 25.0) << "a stalled sound server should cost at most one late tone";
        std::printf("%s: the run took %.2f s\n", route_.name.c_str(), done.elapsed.count());
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, Live, ::testing::ValuesIn(routes),
                         [](const auto& info) {
                             auto name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_P(Live, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilence)
{
    start_recording();
    const finished sweep = run({SWEEP}, client_, 60s);
    const sound heard = stop_recording();
    expect_complete_run(sweep);
    std::vector<expected_tone> expected;
    for (const auto& row : split_lines(sweep.out))
        expected.push_back({440.0 + 5 * leading_spaces(row), 100});
    expect_tones(heard, expected);
    std::printf("%s: the run took %.2f s\n", route_.name.c_str(), sweep.elapsed.count());
}

TEST_P(Live, RunCompletesWhenTheSoundServerFreezes)
{
    run_through_server_fault(SIGSTOP);
}

TEST_P(Live, RunCompletesWhenTheSoundServerDies)
{
    run_through_server_fault(SIGKILL);
}

// Sound that outlives the program is what a listener notices first.
TEST_P(Live, InterruptDuringAToneStopsTheSoundAtOnce)
{
    start_recording();
    process sweep({SWEEP}, client_);
    const std::size_t signalled = signal_inside_tone(sweep, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    const finished done = sweep.wait(10s);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const sound heard = stop_recording();

    EXPECT_EQ(done.signal, SIGINT);
    EXPECT_LT(took, 1.0) << "sweep should end promptly on an interrupt";
    const auto tones = find_tones(heard, silence_threshold);
    ASSERT_GE(tones.size(), 4u);
    EXPECT_EQ(tones.size(), 4u) << "no tone should start after the interrupt";
    EXPECT_LE(ms_between(signalled, tones[3].end), stop_within_ms) << "the tone should stop within about 50 ms";
    std::printf("%s: sound stopped %.1f ms after the interrupt; sweep ended after %.3f s\n", route_.name.c_str(),
                ms_between(signalled, tones[3].end), took);
}

// Ctrl-Z: a stopped program must not leave its tone sounding, and carries on when continued.
// Where the server already holds the whole tone, only the server could silence it: the tone
// then plays on to its own end, whole, and nothing more sounds until the program continues.
TEST_P(Live, StoppedDuringAToneFallsSilentAndThenCompletes)
{
    start_recording();
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    process sweep({SWEEP}, as_a_job);
    const std::size_t signalled = signal_inside_tone(sweep, SIGTSTP);
    std::this_thread::sleep_for(1s);
    const sound while_stopped = recorded();
    sweep.signal(SIGCONT);
    const finished done = sweep.wait(60s);
    stop_recording();

    expect_complete_run(done);
    EXPECT_GE(ms_between(signalled, while_stopped.samples.size()), 900) << "the recording should span the stop";
    const auto tones = find_tones(while_stopped, silence_threshold);
    ASSERT_GE(tones.size(), 4u);
    EXPECT_EQ(tones.size(), 4u) << "nothing should sound while the program is stopped";
    const double stopped_after = ms_between(signalled, tones[3].end);
    if (route_.holds_the_tone) {
        EXPECT_NEAR(ms_between(tones[3].begin, tones[3].end), 100, 2) << "the tone in the server should play whole";
    } else {
        EXPECT_LE(stopped_after, stop_within_ms) << "the tone should stop with the program, well before its natural end";
    }
    std::printf("%s: sound stopped %.1f ms after the stop signal\n", route_.name.c_str(), stopped_after);
}

// A card may offer a buffer shorter than a tone. A build of Beep that asks for such a buffer
// (4096 frames, 85 ms) still plays every tone whole through PipeWire: the sweep's own, and
// longer ones that the buffer holds less than half of.
class ShortBuffer : public SoundServer {
protected:
    void SetUp() override { start(routes[0]); }
};

TEST_F(ShortBuffer, EveryToneIsPlayedWhole)
{
    const std::vector<expected_tone> expected{{440, 100}, {985, 100}, {600, 250}, {523, 250}};
    std::vector<std::string> argv{TONE_PROBE_SHORT_BUFFER, "--pause=100"};
    for (const auto& tone : expected)
        argv.push_back(std::to_string(static_cast<int>(tone.pitch_hz)) + ":"
                       + std::to_string(static_cast<int>(tone.duration_ms)));
    start_recording();
    const finished probe = run(argv, client_, 30s);
    const sound heard = stop_recording();
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    const auto took = split_lines(probe.out);
    ASSERT_EQ(took.size(), expected.size());
    for (std::size_t k = 0; k < took.size(); ++k)
        EXPECT_GE(std::stod(took[k]), expected[k].duration_ms) << "Beep returned before tone " << k << " had played";
    expect_tones(heard, expected);
}

} // namespace
