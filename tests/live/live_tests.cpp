// sweep through a real sound server, as a listener hears it, on every route ALSA's "default"
// device may take to one, and through the servers' own client libraries.
//
// Each test starts a private sound server with one null sink (sound_server.sh), records the
// sink's monitor and runs the real sweep against it, unchanged: through ALSA's "default"
// device, as SWEEP_SOUND=alsa has it, or through the server's own client library. The recording is then measured against the rows the program wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include "live/live_server.h"

namespace {

using namespace std::chrono_literals;

const route routes[] = {
    {"pipewire-alsa", "pipewire-alsa", "pipewire", 44, 0, 0, true, server_record::profiler},
    {"pipewire-pulse", "pipewire-pulse", "pipewire-pulse", 44, 0, 0, true, server_record::profiler},
    {"pulseaudio", "pulseaudio", "pulseaudio", 0, 10, 55, false, server_record::none},
    // The far daemon's null sink has one stream, the tunnel's, which never stops: it has no
    // new stream to rewind for, and its monitor's recorder loses nothing of any tone (every
    // tone of every run recorded here was 99.5-99.6 ms, as through PipeWire).
    {"tunnel", "tunnel", "pulseaudio", 0, 0, 0, false, server_record::none},
    {"jack", "jack", "jackd", 0, 0, 0, false, server_record::cycle_times},
    // Through the servers' own client libraries, as sweep chooses them when they answer: with
    // ALSA's "default" leading nowhere, as on a system without pipewire-alsa, or a JACK system
    // without an asoundrc for JACK.
    {"pipewire-native", "pipewire-native", "pipewire", 44, 0, 0, true, server_record::profiler},
    {"jack-native", "jack-native", "jackd", 0, 0, 0, false, server_record::cycle_times},
    // Through PulseAudio's own client library, to a real PulseAudio and to PipeWire's PulseAudio
    // server, with ALSA's "default" leading nowhere, as without ALSA's pulse plugin; recorded as
    // their routes through ALSA are.
    {"pulse-native", "pulse-native", "pulseaudio", 0, 10, 55, false, server_record::none},
    {"pipewire-pulse-native", "pipewire-pulse-native", "pipewire-pulse", 44, 0, 0, true, server_record::profiler},
};

// Servers held to a short cycle, as their users often run them: JACK at a 256-frame period, and
// PipeWire beside a client that asks for 128 frames (as a browser in a call does), which the
// server's cycle, the recorder's and the program's stream then follow.
const route short_cycle_routes[] = {
    {"jack-256", "jack", "jackd", 0, 0, 0, false, server_record::cycle_times, 256},
    {"jack-native-256", "jack-native", "jackd", 0, 0, 0, false, server_record::cycle_times, 256},
    {"pipewire-native-beside-128", "pipewire-native", "pipewire", 0, 0, 0, true, server_record::profiler, 0, 128, true},
    {"pipewire-alsa-beside-128", "pipewire-alsa", "pipewire", 0, 0, 0, true, server_record::profiler, 0, 128, true},
    {"pipewire-pulse-beside-128", "pipewire-pulse", "pipewire-pulse", 0, 0, 0, true, server_record::profiler, 0, 128, true},
};

class Live : public SoundServer, public ::testing::WithParamInterface<route> {
protected:
    void SetUp() override { start(GetParam()); }

    // And in the rhythm the rows were printed in: each row is heard as long as it was printed,
    // the whole run late by one lag. Each row is timed as sweep writes it.
    void every_row_is_heard_in_the_rhythm_printed()
    {
        start_recording();
        auto timed = client_;
        timed.time_lines = true;
        const finished sweep = run({SWEEP}, timed, 60s);
        const sound heard = stop_recording();
        expect_complete_run(sweep);
        std::vector<expected_tone> expected;
        for (const auto& row : split_lines(sweep.out))
            expected.push_back({440.0 + 5 * leading_spaces(row), 100});
        expect_tones(heard, expected);
        expect_heard_rhythm(heard, sweep.line_ms, expected);
        std::printf("%s: the run took %.2f s\n", route_.name.c_str(), sweep.elapsed.count());
    }

    // Rows through the real Beep and Sleep (tone_probe), the server frozen or killed for good
    // 3 s in: the run keeps its time, but for a few rows' worth, and every call returns. With a
    // recorder, as the jack device is wired to it.
    void run_through_server_fault(int fault)
    {
        constexpr int rows = 40;
        start_recording();
        process probe(probe_rows(rows), client_);
        std::this_thread::sleep_for(3s);
        const pid_t server = server_pid();
        ASSERT_EQ(::kill(server, fault), 0) << "the server " << server << " should be there to fault";
        const finished done = probe.wait(60s);
        ::kill(server, SIGCONT);
        EXPECT_FALSE(done.timed_out) << "the run hung";
        EXPECT_EQ(done.exit_code, 0) << done.err;
        const auto calls = beep_calls(done.out);
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(rows));
        for (std::size_t row = 1; row < calls.size(); ++row)
            EXPECT_LT(calls[row].took_ms, 100 + 100) << "row " << row << ": Beep waits for no server";
        EXPECT_GE(done.elapsed.count(), rows * 0.2);
        EXPECT_LE(done.elapsed.count(), rows * 0.2 + 5.0) << "a sound server gone for good should cost only a few rows' time";
        std::printf("%s: the run of %d rows took %.2f s\n", route_.name.c_str(), rows, done.elapsed.count());
    }

    // Rows as the sweep makes them, through the real Beep and Sleep (tone_probe): 100 ms tones
    // of rising pitch (440 Hz, up 10 Hz a row, so that each is told apart), 100 ms pauses.
    static std::vector<std::string> probe_rows(int count)
    {
        std::vector<std::string> argv{TONE_PROBE, "--pause=100"};
        for (int row = 0; row < count; ++row)
            argv.push_back(std::to_string(440 + 10 * row) + ":100");
        return argv;
    }

    // Runs 40 rows (90 for a restart), takes the server away 2 s in (frozen for 2 s, or stopped
    // and a fresh one started 1 s later), and checks that every row which starts from settle
    // after its return, and after its new recorder is up, is heard, right. Prints how soon after
    // its return the sound came back.
    void run_through_server_return(bool restart, std::chrono::milliseconds settle)
    {
        // A restart takes the server's stop (up to 10 s, where it has to be killed and tidied
        // after: 7.8 s seen for JACK under the sanitizers), a second away and its start: rows
        // enough to go on well past its return.
        const int rows = restart ? 90 : 40;
        start_recording();
        process probe(probe_rows(rows), client_);
        std::this_thread::sleep_for(2s);
        const double away_ms = monotonic_now_ms();
        if (restart) {
            stop_server();
            recording_ended_with_server();
            std::this_thread::sleep_for(1s);
            start_server();
        } else {
            const pid_t server = server_pid();
            ::kill(server, SIGSTOP);
            std::this_thread::sleep_for(2s);
            ::kill(server, SIGCONT);
        }
        const double returned_ms = monotonic_now_ms();
        if (restart)
            start_recording();
        const double recording_ms = monotonic_now_ms();
        // The server's record of its cycles from the first row that must be heard: the cycles
        // it found the program late in while it was away, or coming back, are not counted.
        std::this_thread::sleep_for(settle);
        profile_anew();
        const finished done = probe.wait(60s);
        const sound heard = stop_recording();

        EXPECT_EQ(done.exit_code, 0) << done.err;
        const auto calls = beep_calls(done.out);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(rows));
        std::vector<expected_tone> required;
        double back_after_ms = -1;
        for (std::size_t row = 0; row < calls.size(); ++row) {
            // A row waits for its tone at most as long as a new device may take with it (2.5 s
            // past its end), and half a second more.
            EXPECT_LT(calls[row].took_ms, 100 + 3000 + 100) << "row " << row << " waited too long for its tone";
            if (calls[row].start_ms >= recording_ms + static_cast<double>(settle.count()))
                required.push_back({440.0 + 10 * static_cast<double>(row), 100});
            if (back_after_ms < 0 && calls[row].start_ms >= returned_ms && calls[row].heard)
                back_after_ms = calls[row].start_ms - returned_ms;
        }
        ASSERT_GE(required.size(), 10u) << "the run should go on well past the server's return: it was away "
                                        << returned_ms - away_ms << " ms, and recorded again "
                                        << recording_ms - returned_ms << " ms after";
        expect_last_tones(heard, tones_in(heard), required);
        std::printf("%s: the first row heard after the server %s began %.0f ms after its return\n",
                    route_.name.c_str(), restart ? "restarted" : "continued", back_after_ms);
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, Live, ::testing::ValuesIn(routes), [](const auto& info) { return test_name(info.param); });

TEST_P(Live, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilenceInTheRhythmPrinted)
{
    every_row_is_heard_in_the_rhythm_printed();
}

class ShortCycle : public Live {};

INSTANTIATE_TEST_SUITE_P(Routes, ShortCycle, ::testing::ValuesIn(short_cycle_routes),
                         [](const auto& info) { return test_name(info.param); });

TEST_P(ShortCycle, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilenceInTheRhythmPrinted)
{
    every_row_is_heard_in_the_rhythm_printed();
}

TEST_P(Live, RunCompletesWhenTheSoundServerFreezes)
{
    run_through_server_fault(SIGSTOP);
}

TEST_P(Live, RunCompletesWhenTheSoundServerDies)
{
    run_through_server_fault(SIGKILL);
}

TEST_P(Live, SoundComesBackAfterTheServerPauses)
{
    run_through_server_return(false, 1000ms);
}

// A fresh PulseAudio's null sink renders 2 s of silence ahead before any client asks it for a
// short latency, and takes its first stream only once that has played (see
// docs/measurements.md): on the PulseAudio routes the sound comes back 1.9-2.3 s after a
// restart, later on a busy machine.
// The rows from 2.5 s after the new recorder is up must be heard.
TEST_P(Live, SoundComesBackAfterTheServerRestarts)
{
    run_through_server_return(true, 2500ms);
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

// Ctrl-Z: a stopped program must not leave its tone sounding, nor hold up the server and its
// other clients, and carries on in rhythm when continued. sweep takes its sound off the device
// before it stops: its tone stops with it, and the server and its other clients (here the
// recorder, which JACK runs after sweep's port) run on meanwhile; the shell sees it stopped.
TEST_P(Live, StoppedDuringAToneFallsSilentAndThenCompletes)
{
    // A JACK server that waited for the stopped client held up every client after it: the
    // recorder's cycles would stop for as long.
    constexpr double held_up_within_ms = 250;
    start_recording();
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    as_a_job.time_lines = true;
    process sweep({SWEEP}, as_a_job);
    const std::size_t signalled = signal_inside_tone(sweep, SIGTSTP);
    EXPECT_TRUE(wait_stopped(sweep, 1s)) << "sweep should stop itself on Ctrl-Z; its state is " << sweep.state();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sweep.state(), 'T') << "sweep should stay stopped until it is continued";
    const sound while_stopped = recorded();
    profile_anew(); // the rows after the continue are checked against the server's record from then on
    const double continued_ms = monotonic_now_ms();
    sweep.signal(SIGCONT);
    const finished done = sweep.wait(60s);
    const sound heard = stop_recording();

    expect_complete_run(done);
    EXPECT_GE(ms_between(signalled, while_stopped.samples.size()), 900)
        << "the recording should span the stop: the server and its other clients run on";
    if (route_.record == server_record::cycle_times) {
        const double held_up = lost_time::read(recording_ + ".cycles", rate)
                                   .longest_wait_ms(signalled, std::max(signalled, while_stopped.samples.size()));
        EXPECT_LE(held_up, held_up_within_ms) << "the recorder after sweep waited " << held_up
                                              << " ms for a cycle while sweep was stopped";
    }
    const auto tones = find_tones(while_stopped, silence_threshold);
    ASSERT_GE(tones.size(), 4u);
    EXPECT_EQ(tones.size(), 4u) << "nothing should sound while the program is stopped";
    const double stopped_after = ms_between(signalled, tones[3].end);
    EXPECT_LE(stopped_after, stop_within_ms) << "the sound should stop with the program";
    std::printf("%s: sound stopped %.1f ms after the stop signal\n", route_.name.c_str(), stopped_after);
    expect_heard_after_continue(heard, done, continued_ms, while_stopped.samples.size());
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
    const auto calls = beep_calls(probe.out);
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
        EXPECT_TRUE(calls[k].heard) << "tone " << k;
        EXPECT_GE(calls[k].took_ms, expected[k].duration_ms) << "Beep " << k << " returned before its duration";
    }
    expect_tones(heard, expected);
}

// The PulseAudio route's allowance for the first tone, shown to be the recorder's: the same
// tones through a freshly started server, recorded at 5 ms of latency rather than 10, keep
// nearly all of the first tone, which Beep heard whole in both.
class PulseAudioMonitor : public SoundServer {
protected:
    void SetUp() override { start(routes[2]); }
};

TEST_F(PulseAudioMonitor, ARecorderAskingLessLatencyKeepsMoreOfAWakingSinksFirstTone)
{
    start_recording(5);
    const finished probe = run({TONE_PROBE, "--pause=100", "440:100", "600:100", "800:100"}, client_, 30s);
    const sound heard = stop_recording();
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    for (const auto& call : beep_calls(probe.out))
        EXPECT_TRUE(call.heard);
    const auto tones = find_tones(heard, silence_threshold);
    ASSERT_EQ(tones.size(), 3u);
    const double pitches[] = {440, 600, 800};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(pitch_hz(heard, tones[k]), pitches[k], 1) << "tone " << k;
        EXPECT_LE(ms_between(tones[k].begin, tones[k].end), 102) << "tone " << k;
        EXPECT_GE(ms_between(tones[k].begin, tones[k].end), 100 - 2 - (k == 0 ? 5 * 5 : 5)) << "tone " << k;
    }
    std::printf("pulseaudio: recorded at 5 ms of latency, the first tone lasts %.1f ms\n",
                ms_between(tones[0].begin, tones[0].end));
}

// The PipeWire routes' allowance for a hole in a tone rests on the server's profiler: shown here
// to count no more cycles than a client missed, and the hole to be as long. A player of
// PipeWire's own (pw-play, at sweep's 1024-frame cycle) stopped for 100 ms in the middle of a
// tone misses the cycles that come meanwhile; the server plays the tone on once it continues.
class PipeWireProfiler : public SoundServer {
protected:
    void SetUp() override { start(routes[0]); }
};

TEST_F(PipeWireProfiler, CountsTheCyclesAStoppedPlayerMissedAndItsHoleIsThatLong)
{
    sound tone{48000, std::vector<double>(48000)};
    for (std::size_t i = 0; i < tone.samples.size(); ++i)
        tone.samples[i] = 0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000);
    write_wav(server_ / "tone.wav", tone);
    start_recording();
    process player({"/usr/bin/env", "pw-play", "--latency", "1024", server_ / "tone.wav"}, client_);
    ASSERT_NE(wait_inside_tone(0, 300), 0u) << "the tone was not heard";
    player.signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);
    player.signal(SIGCONT);
    const finished played = player.wait(10s);
    const sound heard = stop_recording();

    EXPECT_EQ(played.exit_code, 0) << played.err;
    const auto tones = find_tones(heard, silence_threshold, 500); // a hole of a few cycles is within it
    ASSERT_EQ(tones.size(), 1u) << "one tone, with a hole";
    const double cycle = late_.cycle_ms();
    const int late = late_.of("pw-play");
    EXPECT_NEAR(cycle, 1024 * 1000 / rate, 0.1) << "the server's cycle";
    // 100 ms is more than four cycles: the first may have been done before the stop, the last
    // after the continue, in time. The count is never more than that, and the hole no shorter
    // than the cycles counted: the allowance it rests on never allows more than was lost.
    EXPECT_GE(late, 1) << "the profiler should find the stopped player late";
    EXPECT_LE(late, 5);
    EXPECT_GE(tones[0].longest_dropout_ms, (late - 1) * cycle) << "a hole of the cycles the player missed";
    EXPECT_LE(tones[0].longest_dropout_ms, 5 * cycle + 3) << "a hole of the cycles the player missed, no more";
    std::printf("pipewire-alsa: a player stopped for 100 ms was late in %d cycles of %.2f ms; its tone has a %.1f ms hole\n",
                late, cycle, tones[0].longest_dropout_ms);
}

// JACK's allowance for a hole in a tone rests, beside the time its clock lost, on the xruns it
// notifies its clients of: shown here to be notified where a client was late. JACK's own
// metronome client (jack_metro), wired to the recorder, stopped for 50 ms (more than two of the
// server's 21.3 ms cycles), is found unfinished by the server, which notifies it there.
class JackXruns : public SoundServer {
protected:
    void SetUp() override { start(routes[4]); }
};

TEST_F(JackXruns, AreNotifiedWhereAClientWasLate)
{
    start_recording();
    process metronome({"/usr/bin/jack_metro", "--name", "sweep-metro", "--bpm", "60", "--duration", "500"}, client_);
    const std::string server = client_.environment.at("JACK_DEFAULT_SERVER");
    bool wired = false;
    for (int attempt = 0; attempt < 100 && !wired; ++attempt) { // once its port is there
        std::this_thread::sleep_for(50ms);
        wired = run({"/usr/bin/jack_connect", "sweep-metro:60_bpm", server + "-recorder:in"}, client_, 10s).exit_code == 0;
    }
    ASSERT_TRUE(wired) << "the metronome could not be wired to the recorder";
    std::this_thread::sleep_for(1s);
    const std::size_t stopped_at = recorded_samples();
    metronome.signal(SIGSTOP);
    std::this_thread::sleep_for(50ms);
    metronome.signal(SIGCONT);
    std::this_thread::sleep_for(500ms);
    metronome.end(SIGTERM, 10s);
    stop_recording();

    const auto notified = read_xruns(recording_ + ".xruns");
    constexpr std::size_t cycle = 1024; // the server's
    const bool there = std::any_of(notified.begin(), notified.end(), [&](std::size_t at) {
        return at + cycle >= stopped_at && at <= stopped_at + static_cast<std::size_t>(rate / 10);
    });
    EXPECT_TRUE(there) << "the server should notify an xrun within 100 ms of the stop, at " << stopped_at << "; it notified "
                       << notified.size();
    std::printf("jack: a client stopped for 50 ms; the server notified %zu xruns\n", notified.size());
}

} // namespace

const route& route_named(const std::string& name)
{
    const auto found = std::find_if(std::begin(routes), std::end(routes), [&](const route& way) { return way.name == name; });
    if (found == std::end(routes))
        throw std::invalid_argument("no live route is named " + name);
    return *found;
}
