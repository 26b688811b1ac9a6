// sweep through a real sound server, as a listener hears it.
//
// Each test starts a private PipeWire server with one null sink (sound_server.sh), records the
// sink's monitor with pw-record and runs the real sweep against it, unchanged, through ALSA's
// "default" device. The recording is then measured against the rows the program wrote.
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
// The recorder asks for the same server cycle as sweep (2048 frames), so that it does not force
// a shorter one on the server.
const std::string recorder_latency = "2048";
// How soon sound must stop after the program is interrupted or stopped.
constexpr double stop_within_ms = 50;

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

class Live : public ::testing::Test {
protected:
    void SetUp() override
    {
        const finished started = run({"/bin/bash", SOUND_SERVER, "start", server_.path()}, {}, 30s);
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

    pid_t server_pid() const { return std::stoi(read_file(server_ / "pipewire.pid")); }

    // Starts recording the sink's monitor and returns once sound is arriving.
    void start_recording()
    {
        recording_ = server_ / "monitor.wav";
        recorder_ = std::make_unique<process>(
            std::vector<std::string>{"/usr/bin/pw-record", "--target", "sweep-sink", "--latency", recorder_latency,
                                     "--rate", "48000", "--channels", "1", "--format", "s16", recording_},
            client_);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (recorded_samples() < 4800 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(recorded_samples(), 4800u) << "pw-record recorded nothing";
    }

    std::size_t recorded_samples() const
    {
        std::error_code not_yet;
        const auto bytes = std::filesystem::file_size(recording_, not_yet);
        return !not_yet && bytes > 44 ? (bytes - 44) / 2 : 0;
    }

    sound recorded() const { return read_wav(recording_); }

    sound stop_recording()
    {
        std::this_thread::sleep_for(300ms); // the last tone's tail through the server
        recorder_->signal(SIGINT);
        recorder_->wait(10s);
        recorder_.reset();
        return recorded();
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
    }

    scratch_folder server_;
    process_options client_;
    std::string recording_;
    std::unique_ptr<process> recorder_;
};

TEST_F(Live, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilence)
{
    start_recording();
    const finished sweep = run({SWEEP}, client_, 60s);
    const sound heard = stop_recording();
    expect_complete_run(sweep);
    const auto rows = split_lines(sweep.out);
    ASSERT_EQ(rows.size(), 100u);

    const auto tones = find_tones(heard, silence_threshold);
    ASSERT_EQ(tones.size(), 100u) << "one tone per row";
    double shortest = 1e9, longest = 0, worst_pitch = 0, worst_dropout = 0, shortest_pause = 1e9;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const auto& tone = tones[k];
        const double expected_hz = 440 + 5 * leading_spaces(rows[k]);
        const double duration = ms_between(tone.begin, tone.end);
        const double pitch = pitch_hz(heard, tone);
        EXPECT_NEAR(pitch, expected_hz, 1.0) << "tone " << k;
        EXPECT_NEAR(duration, 100, 2) << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
        EXPECT_LT(tone.longest_dropout_ms, 3) << "tone " << k << " has a dropout";
        if (k + 1 < tones.size()) {
            const double pause = ms_between(tone.end, tones[k + 1].begin);
            EXPECT_GE(pause, 97) << "the pause after tone " << k << " should follow the end of the tone";
            shortest_pause = std::min(shortest_pause, pause);
        }
        shortest = std::min(shortest, duration);
        longest = std::max(longest, duration);
        worst_pitch = std::max(worst_pitch, std::abs(pitch - expected_hz));
        worst_dropout = std::max(worst_dropout, tone.longest_dropout_ms);
    }
    std::printf("tones %.2f-%.2f ms, pitch off by at most %.3f Hz, longest dropout %.2f ms, "
                "shortest pause %.2f ms, run %.2f s\n",
                shortest, longest, worst_pitch, worst_dropout, shortest_pause, sweep.elapsed.count());
}

TEST_F(Live, RunCompletesWhenTheSoundServerFreezes)
{
    run_through_server_fault(SIGSTOP);
}

TEST_F(Live, RunCompletesWhenTheSoundServerDies)
{
    run_through_server_fault(SIGKILL);
}

// Sound that outlives the program is what a listener notices first.
TEST_F(Live, InterruptDuringAToneStopsTheSoundAtOnce)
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
    std::printf("sound stopped %.1f ms after the interrupt; sweep ended after %.3f s\n",
                ms_between(signalled, tones[3].end), took);
}

// Ctrl-Z: a stopped program must not leave its tone sounding, and carries on when continued.
TEST_F(Live, StoppedDuringAToneFallsSilentAndThenCompletes)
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
    EXPECT_LE(ms_between(signalled, tones[3].end), stop_within_ms)
        << "the tone should stop with the program, well before its natural end";
    std::printf("sound stopped %.1f ms after the stop signal\n", ms_between(signalled, tones[3].end));
}

} // namespace
