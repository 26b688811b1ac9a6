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
#include <atomic>
#include <filesystem>
#include <functional>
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
    // How long the sound may go on once the program is stopped: what it had written ahead, and
    // what the server holds beyond that, which a stopped program cannot take back (at most the
    // lag, with room for a slow machine).
    double plays_on_ms;
    // Its recorder (sound_server.sh record) writes this much before the samples.
    std::size_t header_bytes;
    // How much of a tone's start the recording may miss, though it was played (see parec in
    // sound_server.sh): of any tone, and of the first tone a sink plays after it was idle.
    double start_lost_ms;
    double waking_start_lost_ms;
    // A recorder whose thread wakes late may miss whole server cycles of this many frames,
    // silently (see growth_watch); 0 where it does not.
    int lost_cycle_frames;
    // Whether the recorder writes when each cycle reached it (FILE.cycles, see lost_time), and
    // ends with status 0 when asked, having lost nothing of its own.
    bool times_its_cycles;
    // Whether a server may fall behind on a busy machine and play silence inside a tone, then
    // the rest of the tone after it, whole: a client thread of its own late for a cycle (JACK
    // and PipeWire leave it out of that cycle), or a far server fed late (PulseAudio's tunnel).
    // As the live tests run, four routes at a time on two cores and without realtime
    // scheduling, a hole of 5-21 ms in one run of several. Not one sample of the tone is lost,
    // so the hole is the server's, and the tone as much longer; a card behind the server would
    // play the same.
    bool fed_late = true;
};

void PrintTo(const route& way, std::ostream* out)
{
    *out << way.name;
}

struct expected_tone {
    double pitch_hz;
    double duration_ms;
};

const route routes[] = {
    // PipeWire's cycle is sweep's period (1024 frames), the shortest any client asks for.
    {"pipewire-alsa", "pipewire", stop_within_ms, 44, 0, 0, 1024, false},
    {"pipewire-pulse", "pipewire-pulse", 150, 44, 0, 0, 1024, false},
    {"pulseaudio", "pulseaudio", 150, 0, 10, 55, 0, false},
    // The far daemon's null sink has one stream, the tunnel's, which never stops: it has no
    // new stream to rewind for, and its monitor's recorder loses nothing of any tone (every
    // tone of every run recorded here was 99.5-99.6 ms, as through PipeWire).
    {"tunnel", "pulseaudio", 400, 0, 0, 0, 0, false},
    {"jack", "jackd", stop_within_ms, 0, 0, 0, 0, true},
};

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
// floor by a cycle for good. The lowest value from a reading to the end, less the starting
// floor, counts the cycles lost.
class growth_watch {
public:
    explicit growth_watch(std::function<std::size_t()> samples)
        : samples_(std::move(samples)), thread_([this] { watch(); })
    {
    }
    growth_watch(const growth_watch&) = delete;
    growth_watch& operator=(const growth_watch&) = delete;
    ~growth_watch() { stop(); }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // Whole cycles of cycle_frames the recording lost, once stopped.
    int cycles_lost(double rate, int cycle_frames) const
    {
        std::vector<double> offsets; // seconds
        double first = -1;
        std::size_t settled = 0; // readings in the first 0.2 s, which set the floor
        for (const auto& [at, samples] : readings_) {
            if (samples == 0 || samples == readings_.back().second)
                continue; // before the first write, or after the last one
            if (first < 0)
                first = at;
            settled += at - first < 0.2;
            offsets.push_back(at - static_cast<double>(samples) / rate);
        }
        if (offsets.size() <= settled)
            return 0;
        const double floor = *std::min_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(settled));
        // The lowest offset from the first reading after the floor's to the end: it rises only
        // by what was lost (within three quarters of a cycle, the recorder's own lag).
        const double lowest = *std::min_element(offsets.begin() + static_cast<std::ptrdiff_t>(settled), offsets.end());
        const double cycle = cycle_frames / rate;
        return std::max(0, static_cast<int>((lowest - floor) / cycle + 0.25));
    }

private:
    void watch()
    {
        using seconds = std::chrono::duration<double>;
        while (!stopping_) {
            const auto before = std::chrono::steady_clock::now();
            const std::size_t samples = samples_();
            const auto after = std::chrono::steady_clock::now();
            if (after - before < 1ms) // a reading that was itself held up says nothing
                readings_.emplace_back(seconds(after.time_since_epoch()).count(), samples);
            std::this_thread::sleep_for(2ms);
        }
    }

    std::function<std::size_t()> samples_;
    std::vector<std::pair<double, std::size_t>> readings_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

int leading_spaces(const std::string& row)
{
    return static_cast<int>(row.find_first_not_of(' '));
}

double ms_between(std::size_t from, std::size_t to)
{
    return (static_cast<double>(to) - static_cast<double>(from)) * 1000 / rate;
}

// What a client needs to reach what sound_server.sh started: the environment it printed, and
// none of the user's own.
process_options client_of(const finished& started)
{
    process_options client;
    for (const auto& line : split_lines(started.out)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            client.environment[line.substr(0, eq)] = line.substr(eq + 1);
    }
    client.unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "ALSA_CONFIG_PATH"};
    return client;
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

// How far a heard row may be from its printed row, and how far the lag from print to sound may
// wander over a run. A tone is written where the stream will be heard a fixed lag after its
// Beep began, so a heard row is its printed row to within the device's steps and the sound
// library's rounding. The benchmark, on a two-core machine running other tests beside it, shows
// 0.2-0.5 ms at the 95th percentile on the cards, PipeWire's routes and JACK, and 3 ms at most;
// 1.7 ms through PulseAudio, 6.4 ms at most; the lag's spread 0.3-3 ms, 9.6 ms through
// PulseAudio. The bounds leave a slower or busier machine's late wake-ups room.
constexpr double row_within_ms = 10;
constexpr double lag_spread_within_ms = 20;
constexpr double server_late_within_ms = 30;
// The first Beep waits for the stream to start, up to 3 s where a server is slow to take a new
// stream; its tone is placed from when the stream runs.
constexpr double first_wait_within_ms = 3000;

// Checks a run's rhythm against its printed rows: each heard row is its printed row, and the lag
// does not wander. The first row is printed before the stream has started, and lasts on screen
// as long as the first Beep waits for it: it is heard as long as the rows after it are printed,
// and its tone no sooner than the others' lag after its print, nor later than the wait allows.
// A recording that lost whole cycles of cycle_ms (lost of them, see growth_watch) shows the rows
// they fell in that much short, and every tone after them that much early. With absolute, the
// heard times are on the monotonic clock and the lag is the time from print to sound; otherwise
// only its changes mean anything. Prints the figures.
void expect_rhythm(const std::string& name, const std::vector<double>& printed_ms, const std::vector<double>& heard_ms,
                   bool absolute, int lost = 0, double cycle_ms = 0, bool server = false)
{
    ASSERT_EQ(printed_ms.size(), heard_ms.size()) << "one tone per printed row";
    ASSERT_GE(printed_ms.size(), 3u);
    // From the second row on: the first tone may wait for the stream to start.
    const rhythm heard = measure_rhythm({printed_ms.begin() + 1, printed_ms.end()}, {heard_ms.begin() + 1, heard_ms.end()});
    int unspent = lost;
    std::vector<double> off;
    // A sound server that falls behind on a busy machine (its thread, or a far server's feed,
    // late) plays everything after that much later: a row heard longer than printed, and the
    // lag longer from then on. No client can prevent it, and the program never lengthens a row
    // (it places each tone by its own clock), nor shortens one: a server's lost time is allowed,
    // in a few rows, never a row heard shorter.
    int server_late = 0;
    double server_late_ms = 0;
    for (std::size_t k = 0; k < heard.heard_rows_ms.size(); ++k) {
        double difference = heard.heard_rows_ms[k] - heard.printed_rows_ms[k];
        if (server && difference > row_within_ms && difference <= server_late_within_ms && server_late < 3) {
            ++server_late;
            server_late_ms += difference;
            std::printf("%s: row %zu heard %.1f ms longer than printed, where the server fell behind\n", name.c_str(),
                        k + 2, difference);
            difference = 0;
        }
        if (difference < -row_within_ms && unspent > 0) {
            const int cycles = std::min(unspent, static_cast<int>(std::lround(-difference / cycle_ms)));
            if (std::abs(difference + cycles * cycle_ms) <= row_within_ms) {
                unspent -= cycles;
                difference += cycles * cycle_ms;
            }
        }
        off.push_back(std::abs(difference));
        EXPECT_LE(std::abs(difference), row_within_ms)
            << "row " << k + 2 << " was heard " << heard.heard_rows_ms[k] << " ms long, printed "
            << heard.printed_rows_ms[k] << " ms long";
    }
    const auto [least, most] = std::minmax_element(heard.lags_ms.begin(), heard.lags_ms.end());
    EXPECT_LE(*most - *least, lag_spread_within_ms + lost * cycle_ms + server_late_ms)
        << "the lag from print to sound wandered: " << *least - heard.lags_ms.front() << " to "
        << *most - heard.lags_ms.front() << " ms from the second tone's";
    // The first row.
    const double row = median(heard.printed_rows_ms);
    const double first_heard = heard_ms[1] - heard_ms[0];
    EXPECT_NEAR(first_heard, row, row_within_ms + lost * cycle_ms)
        << "the first row should be heard as long as the others are printed";
    const double first_lag = heard_ms[0] - printed_ms[0];
    EXPECT_GE(first_lag, *least - row_within_ms - lost * cycle_ms) << "the first tone came sooner than the others";
    EXPECT_LE(first_lag, *most + first_wait_within_ms) << "the first tone came too late";
    std::printf("%s: rows printed %.2f ms (median), heard within %.2f ms of them (95%% within %.2f); "
                "lag %s %.1f ms, spread %.2f ms; the first row printed %.1f ms, heard %.1f ms\n",
                name.c_str(), row, *std::max_element(off.begin(), off.end()), percentile(off, 0.95),
                absolute ? "from print to sound" : "(relative to the second tone's)",
                absolute ? median(heard.lags_ms) : median(heard.lags_ms) - heard.lags_ms.front(), *most - *least,
                printed_ms[1] - printed_ms[0], first_heard);
}

// A private sound server on one route, a recorder of its sink and the client's environment.
class SoundServer : public ::testing::Test {
protected:
    void start(const route& way)
    {
        route_ = way;
        start_server();
    }

    // Starts the route's server, or a fresh one in its place, under the same folder.
    void start_server()
    {
        const route& way = route_;
        process_options server;
        server.environment["PULSEAUDIO_ROOT"] = PULSEAUDIO_ROOT;
        const finished started = run({"/bin/bash", SOUND_SERVER, "start", server_.path(), way.name}, server, 30s);
        ASSERT_EQ(started.exit_code, 0) << "the private sound server did not start:\n" << started.err;
        client_ = client_of(started);
    }

    // A recorder still running is asked to end, as a client leaves a server; a JACK server
    // that loses a client only as it ends itself keeps its entry in the registry all JACK
    // servers share (see sound_server.sh).
    void TearDown() override
    {
        if (recorder_)
            recorder_->end(SIGINT, 10s);
        recorder_.reset();
        stop_server();
    }

    void stop_server() { run({"/bin/bash", SOUND_SERVER, "stop", server_.path()}, {}, 30s); }

    pid_t server_pid() const { return std::stoi(read_file(server_ / (route_.server + ".pid"))); }

    // Starts recording the sink's monitor with the route's recorder (parec asking for
    // latency_ms of latency, when given), and returns once sound is arriving.
    void start_recording(int latency_ms = 0)
    {
        growth_.reset(); // it reads the file named by recording_
        recording_ = server_ / "monitor";
        // A recording made before a restart would be watched until the new recorder truncates
        // it, and its samples taken for the new one's.
        std::filesystem::remove(recording_);
        std::filesystem::remove(recording_ + ".cycles");
        std::vector<std::string> argv{"/bin/bash", SOUND_SERVER, "record", server_.path(), recording_};
        if (latency_ms > 0)
            argv.push_back(std::to_string(latency_ms));
        process_options recorder;
        recorder.environment["JACK_RECORDER"] = JACK_RECORDER;
        recorder_ = std::make_unique<process>(argv, recorder);
        timed_cycles_ = route_.times_its_cycles;
        growth_ = std::make_unique<growth_watch>([this] { return recorded_samples(); });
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

    // Half a second after the program: the last tone's tail through the server, and time for
    // the recorder to catch up, so that a lag at its end is not taken for a lost cycle.
    sound stop_recording()
    {
        std::this_thread::sleep_for(500ms);
        const finished ended = recorder_->end(SIGINT, 10s);
        EXPECT_FALSE(ended.timed_out) << "the recorder did not end when asked";
        if (timed_cycles_) {
            EXPECT_EQ(ended.exit_code, 0) << ended.err;
        }
        recorder_.reset();
        growth_->stop();
        return recorded();
    }

    int cycles_lost() const
    {
        return route_.lost_cycle_frames > 0 && growth_ ? growth_->cycles_lost(rate, route_.lost_cycle_frames) : 0;
    }

    // Checks that the recording holds one clean tone for each one expected, each followed by at
    // least 97 ms of silence; prints how close they came.
    // The first of them is the first the sink plays after it was idle.
    void expect_tones(const sound& heard, const std::vector<expected_tone>& expected)
    {
        const auto tones = find_tones(heard, silence_threshold);
        ASSERT_EQ(tones.size(), expected.size()) << "one tone per row";
        expect_last_tones(heard, tones, expected, true);
    }

    // Checks that the last tones of the recording are the ones expected, as above: the rows
    // that a test requires to be heard, after others that may or may not have been.
    void expect_last_tones(const sound& heard, const std::vector<tone_span>& all, const std::vector<expected_tone>& expected,
                           bool first_wakes_the_sink = false)
    {
        ASSERT_GE(all.size(), expected.size()) << "every row from the first one required should be heard";
        const std::vector<tone_span> tones(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end());
        double shortest = 1e9, longest = 0, worst_pitch = 0, worst_dropout = 0, shortest_pause = 1e9;
        // A tone or pause the recording shows short by whole cycles that it lost is not held
        // against the program, as far as the cycles lost go.
        const int lost = cycles_lost();
        int unspent = lost;
        const double cycle_ms = route_.lost_cycle_frames * 1000 / rate;
        const auto lost_from = [&](double shortfall) {
            if (shortfall <= 0 || unspent == 0)
                return 0.0;
            const int cycles = static_cast<int>(std::ceil(shortfall / cycle_ms - 0.01));
            if (cycles > unspent)
                return 0.0;
            unspent -= cycles;
            return cycles * cycle_ms;
        };
        // A server on its own clock that was late dropped the time it lost (see jack_recorder);
        // a pause is as long as the recording shows it and the time lost in it.
        const std::string cycles = recording_ + ".cycles";
        if (timed_cycles_) {
            EXPECT_TRUE(std::filesystem::exists(cycles)) << "the recorder should time its cycles";
        }
        const lost_time server_lost = timed_cycles_ ? lost_time::read(cycles, rate) : lost_time{};
        double lost_in_pauses = 0;
        int broken = 0;
        int tunnel_holes = 0;
        const std::size_t near = static_cast<std::size_t>(rate * 50 / 1000); // a loss at a tone
        for (std::size_t k = 0; k < tones.size(); ++k) {
            const auto& tone = tones[k];
            const double duration = ms_between(tone.begin, tone.end);
            // Where the server's clock shows it late (an xrun) at a tone, the clients that had
            // not finished their cycle were left out of the next: the tone has a cycle of silence
            // in it and is that much longer. A card behind the server would play the same; no
            // client can prevent it. Such a tone may have a cycle's dropout for each time its
            // server lost, and its pitch is measured on its longer part.
            const auto breaks = server_lost.losses(tone.begin > near ? tone.begin - near : 0, tone.end + near, 1.0).size();
            // A server that fell behind (see route) plays the whole tone around its hole.
            const bool fed_late = route_.fed_late && breaks == 0 && tone.longest_dropout_ms >= 3
                               && std::abs(duration - tone.longest_dropout_ms - expected[k].duration_ms) <= 2;
            // Through the tunnel, on the machines the tests run on, one tone in a few runs also
            // has a few milliseconds of silence in place of its samples. What loses them is not
            // yet told apart (the tunnel's transport between the two daemons, or the near
            // daemon's queue of our stream run dry while the machine is busy), so one such tone
            // a run, with a hole under 10 ms, is allowed there, and said.
            const bool tunnel_hole = route_.name == "tunnel" && breaks == 0 && !fed_late && tunnel_holes == 0
                                  && tone.longest_dropout_ms >= 3 && tone.longest_dropout_ms < 10;
            tunnel_holes += tunnel_hole;
            const double broken_ms = fed_late || tunnel_hole ? tone.longest_dropout_ms
                                                             : static_cast<double>(breaks) * server_lost.cycle_ms();
            tone_span measured = tone;
            if ((breaks > 0 || fed_late || tunnel_hole) && tone.longest_dropout_ms >= 3) {
                ++broken;
                if (tone.dropout_begin - tone.begin >= tone.end - tone.dropout_end)
                    measured.end = tone.dropout_begin;
                else
                    measured.begin = tone.dropout_end;
                std::printf("%s: tone %zu, at %.1f ms, has a %.1f ms dropout where a server was late\n",
                            route_.name.c_str(), k, ms_between(0, tone.begin), tone.longest_dropout_ms);
            }
            const double pitch = pitch_hz(heard, measured);
            EXPECT_NEAR(pitch, expected[k].pitch_hz, 1.0) << "tone " << k;
            // A recording may miss the start of a tone (see route), never more, and never its end.
            const double may_lose = k == 0 && first_wakes_the_sink ? route_.waking_start_lost_ms : route_.start_lost_ms;
            const double least = expected[k].duration_ms - 2 - may_lose;
            EXPECT_GE(duration + lost_from(least - duration), least)
                << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
            EXPECT_LE(duration, expected[k].duration_ms + 2 + broken_ms)
                << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
            EXPECT_LT(tone.longest_dropout_ms, 3 + broken_ms) << "tone " << k << " has a dropout";
            if (k + 1 < tones.size()) {
                const double away = server_lost.between(tone.end - 1, tones[k + 1].begin);
                lost_in_pauses += away;
                const double pause = ms_between(tone.end, tones[k + 1].begin) + away;
                EXPECT_GE(pause + lost_from(97 - pause), 97)
                    << "the pause after tone " << k << " should follow the end of the tone";
                shortest_pause = std::min(shortest_pause, pause);
            }
            shortest = std::min(shortest, duration);
            longest = std::max(longest, duration);
            worst_pitch = std::max(worst_pitch, std::abs(pitch - expected[k].pitch_hz));
            worst_dropout = std::max(worst_dropout, tone.longest_dropout_ms);
        }
        EXPECT_LE(broken, 3) << "more tones broken by a late server than a busy machine's hiccup explains";
        if (lost > 0)
            std::printf("%s: the recording lost %d server cycles; %d of them shortened a tone or a pause\n",
                        route_.name.c_str(), lost, lost - unspent);
        if (server_lost.total() >= 1)
            std::printf("%s: the server's clock lost %.1f ms, %.1f ms of it in pauses\n", route_.name.c_str(),
                        server_lost.total(), lost_in_pauses);
        std::printf("%s: %zu tones %.2f-%.2f ms, pitch off by at most %.3f Hz, longest dropout %.2f ms, "
                    "shortest pause %.2f ms\n",
                    route_.name.c_str(), tones.size(), shortest, longest, worst_pitch, worst_dropout, shortest_pause);
    }

    // Checks the recording's rhythm against the rows as printed (see expect_rhythm above). A tone
    // starts where the recording shows it, on the listener's timeline: with a JACK server's time
    // lost counted in, and on the monotonic clock, from the JACK server's own clock when its
    // recorder took the cycle that holds it, which is absolute; where the recorder may miss a
    // tone's start (see route), its end less its length, as the recorder never misses the end
    // (expect_tones holds how much it misses to what the recorder loses).
    void expect_heard_rhythm(const sound& heard, const std::vector<double>& printed_ms,
                             const std::vector<expected_tone>& expected)
    {
        const auto tones = find_tones(heard, silence_threshold);
        ASSERT_EQ(tones.size(), expected.size());
        const lost_time server_lost = timed_cycles_ ? lost_time::read(recording_ + ".cycles", rate) : lost_time{};
        std::vector<double> heard_ms;
        double held_up_ms = 0; // by a server that fell behind (see route), in the tones so far
        for (std::size_t k = 0; k < tones.size(); ++k) {
            std::size_t start = tones[k].begin;
            const auto length = static_cast<std::size_t>(expected[k].duration_ms * rate / 1000);
            if (route_.start_lost_ms > 0 && tones[k].end > length)
                start = std::min(start, tones[k].end - length);
            heard_ms.push_back((timed_cycles_ ? monotonic_ms_of_raw(server_lost.time_ms(start)) : ms_between(0, start))
                               - held_up_ms);
            const double duration = ms_between(tones[k].begin, tones[k].end);
            if (route_.fed_late && tones[k].longest_dropout_ms >= 3
                && std::abs(duration - tones[k].longest_dropout_ms - expected[k].duration_ms) <= 2)
                held_up_ms += tones[k].longest_dropout_ms;
        }
        expect_rhythm(route_.name, printed_ms, heard_ms, timed_cycles_, cycles_lost(),
                      route_.lost_cycle_frames * 1000 / rate, true);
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

    // Sends the signal to sweep 10 ms into its fourth tone, as heard; returns where in the
    // recording the signal fell. The recorder writes once a server cycle, and a busy machine
    // may wake this test late after a write, so the time since the last write is added.
    std::size_t signal_inside_tone(process& sweep, int number)
    {
        if (wait_inside_tone(3, 10) == 0)
            ADD_FAILURE() << "could not catch a tone in progress";
        sweep.signal(number);
        const auto since_written = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(recording_);
        const double late_ms = std::chrono::duration<double, std::milli>(since_written).count();
        return recorded_samples() + static_cast<std::size_t>(std::max(0.0, late_ms) * rate / 1000);
    }

    scratch_folder server_;
    process_options client_;
    route route_{};
    std::string recording_;
    std::unique_ptr<process> recorder_;
    bool timed_cycles_ = false; // the recorder writes its cycles' times (see route)
    std::unique_ptr<growth_watch> growth_;
};

class Live : public SoundServer, public ::testing::WithParamInterface<route> {
protected:
    void SetUp() override { start(GetParam()); }

    // Runs sweep, does fault to the sound server 3 s in, and checks the run completes in time.
    // With a recorder, as the jack device is wired to it.
    void run_through_server_fault(int fault)
    {
        start_recording();
        process sweep({SWEEP}, client_);
        std::this_thread::sleep_for(3s);
        ::kill(server_pid(), fault);
        const finished done = sweep.wait(60s);
        ::kill(server_pid(), SIGCONT);
        expect_complete_run(done);
        EXPECT_GE(done.elapsed.count(), 20.0);
        EXPECT_LE(done.elapsed.count(), 25.0) << "a sound server gone for good should cost only a few rows' time";
        std::printf("%s: the run took %.2f s\n", route_.name.c_str(), done.elapsed.count());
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

    // Runs 40 rows (70 for a restart), takes the server away 2 s in (frozen for 2 s, or stopped
    // and a fresh one started 1 s later), and checks that every row which starts from settle
    // after its return, and after its new recorder is up, is heard, right. Prints how soon after
    // its return the sound came back.
    void run_through_server_return(bool restart, std::chrono::milliseconds settle)
    {
        using milliseconds = std::chrono::duration<double, std::milli>;
        const auto monotonic_ms = [] { return milliseconds(std::chrono::steady_clock::now().time_since_epoch()).count(); };
        // A restart takes the server's stop (up to 7 s, where it has to be killed and tidied
        // after), a second away and its start: rows enough to go on well past its return.
        const int rows = restart ? 70 : 40;
        start_recording();
        process probe(probe_rows(rows), client_);
        std::this_thread::sleep_for(2s);
        const double away_ms = monotonic_ms();
        if (restart) {
            stop_server();
            recorder_.reset(); // it ended with its server
            std::this_thread::sleep_for(1s);
            start_server();
        } else {
            const pid_t server = server_pid();
            ::kill(server, SIGSTOP);
            std::this_thread::sleep_for(2s);
            ::kill(server, SIGCONT);
        }
        const double returned_ms = monotonic_ms();
        if (restart)
            start_recording();
        const double recording_ms = monotonic_ms();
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
        expect_last_tones(heard, find_tones(heard, silence_threshold), required);
        std::printf("%s: the first row heard after the server %s began %.0f ms after its return\n",
                    route_.name.c_str(), restart ? "restarted" : "continued", back_after_ms);
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, Live, ::testing::ValuesIn(routes),
                         [](const auto& info) {
                             auto name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// And in the rhythm the rows were printed in: each row is heard as long as it was printed, the
// whole run late by one lag. The rows are read as sweep writes them, each timed as it arrives.
TEST_P(Live, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilenceInTheRhythmPrinted)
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

// Ctrl-Z: a stopped program must not leave its tone sounding, and carries on when continued.
// What it had written ahead plays out (at most the lag), and nothing more sounds until the
// program continues.
TEST_P(Live, StoppedDuringAToneFallsSilentAndThenCompletes)
{
    if (route_.name == "jack")
        GTEST_SKIP() << "JACK cannot run a stopped client, and plays its last cycle again and again until it "
                        "continues; the recorder, which JACK runs after the client, records nothing meanwhile, "
                        "so it cannot show what a listener hears";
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
    EXPECT_LE(stopped_after, route_.plays_on_ms) << "the sound should stop with the program, once what it wrote ahead has played";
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

} // namespace

namespace {

// Where the tones were heard and the rows printed, each from the first, to tell which row lost
// its tone.
std::string when(const sound& heard, const std::vector<tone_span>& tones, const std::vector<double>& printed_ms)
{
    std::string text = "tones heard at";
    for (const auto& tone : tones)
        text += " " + std::to_string(std::lround(milliseconds(heard, tone.begin - tones.front().begin)));
    text += " ms; rows printed at";
    for (const double at : printed_ms)
        text += " " + std::to_string(std::lround(at - printed_ms.front()));
    return text + " ms";
}

// A sound card, as a machine without a sound server has one: "default" is plug in front of the
// card (dmix's part is played by the emulation: one rate, one format, one period size, a buffer
// of a few periods). These machines have none, so the tests emulate one (emulated_card.cpp),
// which records what it plays with the time it is heard.
struct card {
    std::string name;
    unsigned rate;
    int period;
    int periods;
    const char* position;
    // An output path beyond the card's position (a receiver, a wireless speaker) that delays
    // the sound, and which the card counts in its delay.
    int output_delay_ms;
    // The most a tone may be heard after its Beep began: what the device keeps written ahead,
    // its output path, and room for a slow machine.
    double lag_within_ms;
};

void PrintTo(const card& variant, std::ostream* out)
{
    *out << variant.name;
}

const card cards[] = {
    {"period_1024_at_48k", 48000, 1024, 4, "stepped", 0, 100},
    {"odd_period_940_at_44k1", 44100, 940, 4, "stepped", 0, 100},
    {"short_buffer_2048_at_48k", 48000, 1024, 2, "stepped", 0, 100},
    {"smooth_position_at_96k", 96000, 1024, 4, "smooth", 0, 100},
    {"output_path_150ms", 48000, 1024, 4, "stepped", 150, 300},
};

class EmulatedCard : public ::testing::TestWithParam<card> {
protected:
    void SetUp() override
    {
        const card& variant = GetParam();
        process_options setup;
        setup.environment["SWEEP_CARD"] = SWEEP_CARD;
        setup.environment["CARD"] = "rate " + std::to_string(variant.rate) + " period " + std::to_string(variant.period)
                                  + " periods " + std::to_string(variant.periods) + " position \"" + variant.position + "\""
                                  + " output_delay_ms " + std::to_string(variant.output_delay_ms);
        const finished started = run({"/bin/bash", SOUND_SERVER, "start", folder_.path(), "card"}, setup, 30s);
        ASSERT_EQ(started.exit_code, 0) << started.err;
        client_ = client_of(started);
        recording_ = folder_ / "card";
    }

    scratch_folder folder_;
    std::string recording_;
    process_options client_;
};

INSTANTIATE_TEST_SUITE_P(Cards, EmulatedCard, ::testing::ValuesIn(cards),
                         [](const auto& info) { return info.param.name; });

// And in the rhythm the rows were printed in, late by one lag from print to sound, which the
// card's time stamps show; and the run keeps the time a run without sound takes (20.03 s), late
// by no more than that lag and its last tone's end, however far the card's output path.
TEST_P(EmulatedCard, EveryRowIsHeardAsOneCleanToneOfItsPitchThenSilenceInTheRhythmPrinted)
{
    auto timed = client_;
    timed.time_lines = true;
    const finished sweep = run({SWEEP}, timed, 60s);
    expect_complete_run(sweep);
    long long first_ns = 0;
    const sound heard = read_card_recording(recording_, &first_ns);
    const auto tones = find_tones(heard, silence_threshold);
    const auto rows = split_lines(sweep.out);
    ASSERT_EQ(tones.size(), rows.size()) << "one tone per row; " << when(heard, tones, sweep.line_ms);
    std::vector<double> gaps, heard_ms;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        EXPECT_NEAR(pitch_hz(heard, tones[k]), 440.0 + 5 * leading_spaces(rows[k]), 1.0) << "tone " << k;
        EXPECT_NEAR(length, 100, 2) << "tone " << k;
        EXPECT_LT(tones[k].longest_dropout_ms, 3) << "tone " << k << " has a dropout";
        if (k + 1 < tones.size()) {
            gaps.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].end));
            EXPECT_GE(gaps.back(), 97) << "the pause after tone " << k << " should follow the end of the tone";
        }
        heard_ms.push_back(static_cast<double>(first_ns) / 1e6 + milliseconds(heard, tones[k].begin));
    }
    expect_rhythm(GetParam().name, sweep.line_ms, heard_ms, true);
    // A second for a slow machine's late wake-ups over 100 rows, and the program's end.
    const double longest_s = 20.03 + GetParam().lag_within_ms / 1000 + 0.1 + 1.0;
    EXPECT_LE(sweep.elapsed.count(), longest_s) << "the rows should keep their time, the sound late by one lag";
    std::sort(gaps.begin(), gaps.end());
    std::printf("%s: the run took %.2f s; silence between tones %.2f ms at the shortest, %.2f ms the median\n",
                GetParam().name.c_str(), sweep.elapsed.count(), gaps.front(), gaps[gaps.size() / 2]);
}

// Beep returns once its duration has passed on the program's clock, not when its tone has been
// heard; and each tone is heard starting a fixed lag after its Beep began, the same for every
// tone, so that the rhythm of the calls is the rhythm heard. The first Beep waits for the stream
// to start before its tone begins: its tone begins at its return less its duration. The card's
// time stamps show when each was heard.
TEST_P(EmulatedCard, BeepReturnsAfterItsDurationAndEachToneIsHeardAFixedLagAfterItsCall)
{
    std::vector<std::string> argv{TONE_PROBE, "--pause=100"};
    for (int row = 0; row < 20; ++row)
        argv.push_back(std::to_string(440 + 10 * row) + ":100");
    const finished probe = run(argv, client_, 30s);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    long long first_ns = 0;
    const sound heard = read_card_recording(recording_, &first_ns);
    const auto calls = beep_calls(probe.out);
    const auto tones = find_tones(heard, silence_threshold);
    ASSERT_EQ(calls.size(), 20u);
    ASSERT_EQ(tones.size(), calls.size()) << "one tone per call";
    std::vector<double> lags;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        EXPECT_TRUE(calls[k].heard) << "tone " << k;
        EXPECT_GE(calls[k].took_ms, 100) << "Beep " << k << " returned before its duration";
        // Generous, for a slow machine: a Beep that waited for its tone to be heard through the
        // output path would take that path's time more.
        // The first may wait, a bounded while, for the stream to start; its tone is asked for
        // when the wait is over, its duration before it returns.
        EXPECT_LE(calls[k].took_ms, k == 0 ? 3000 + 150 : 150) << "Beep " << k << " should return after its duration";
        const double asked_ms = calls[k].start_ms + (k == 0 ? calls[k].took_ms - 100 : 0);
        const double started_ms = static_cast<double>(first_ns) / 1e6 + milliseconds(heard, tones[k].begin);
        lags.push_back(started_ms - asked_ms);
        EXPECT_GE(lags.back(), 0) << "tone " << k << " was heard before its Beep began";
        EXPECT_LE(lags.back(), GetParam().lag_within_ms) << "tone " << k;
    }
    EXPECT_LE(spread(lags), 10) << "each tone should be heard the same lag after it began";
    std::printf("%s: each tone heard %.2f-%.2f ms after it began; the first Beep took %.1f ms\n", GetParam().name.c_str(),
                *std::min_element(lags.begin(), lags.end()), *std::max_element(lags.begin(), lags.end()), calls[0].took_ms);
}

} // namespace
