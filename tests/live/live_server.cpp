#include "live/live_server.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>
#include <unistd.h>

#include "writer/write_ahead.h"

using namespace std::chrono_literals;

namespace {

// Each tone heard, to tell which row lost its tone or ran into the next: where it starts in the
// recording, how long it lasts and its pitch.
std::string tone_list(const sound& heard, const std::vector<tone_span>& tones)
{
    std::string text = "tones heard (start ms/length ms/Hz):";
    for (const auto& tone : tones)
        text += " " + std::to_string(std::lround(ms_between(0, tone.begin))) + "/"
              + std::to_string(std::lround(ms_between(tone.begin, tone.end))) + "/"
              + std::to_string(std::lround(pitch_hz(heard, tone)));
    return text;
}

// The clients of the sink that the tests start themselves (sound_server.sh names them): the
// program's stream is every other.
const std::vector<std::string> test_clients{"sweep-recorder", "sweep-neighbour"};

} // namespace

void PrintTo(const route& way, std::ostream* out)
{
    *out << way.name;
}

std::string test_name(const route& way)
{
    auto name = way.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void SoundServer::start(const route& way)
{
    route_ = way;
    stalls_ = std::make_unique<stall_probe>();
    start_server();
}

void SoundServer::start_server()
{
    process_options server;
    server.environment["PULSEAUDIO_ROOT"] = PULSEAUDIO_ROOT;
    if (route_.jack_period > 0)
        server.environment["JACK_PERIOD"] = std::to_string(route_.jack_period);
    const finished started = run({"/bin/bash", SOUND_SERVER, "start", server_.path(), route_.way}, server, 30s);
    ASSERT_EQ(started.exit_code, 0) << "the private sound server did not start:\n" << started.err;
    client_ = client_of(started);
    if (route_.neighbour_frames == 0)
        return;
    // The neighbour's recording grows once the server runs the sink for it, at its cycle.
    const std::string neighbour = server_ / "neighbour.wav";
    neighbour_ = std::make_unique<process>(
        std::vector<std::string>{"/bin/bash", SOUND_SERVER, "neighbour", server_.path(), std::to_string(route_.neighbour_frames)});
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::error_code not_yet;
    while (std::filesystem::file_size(neighbour, not_yet) < 4800 * 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(std::filesystem::file_size(neighbour, not_yet), 4800u * 2) << "the neighbour recorded nothing";
}

// A recorder still running is asked to end, as a client leaves a server; a JACK server that
// loses a client only as it ends itself keeps its entry in the registry all JACK servers share
// (see sound_server.sh).
void SoundServer::TearDown()
{
    for (auto* client : {&recorder_, &profiler_, &neighbour_}) {
        if (*client)
            (*client)->end(SIGINT, 10s);
        client->reset();
    }
    stop_server();
    if (const char* kept = std::getenv("SWEEP_LIVE_KEEP_FAILED"); kept != nullptr && *kept != '\0' && HasFailure())
        keep_records(kept);
}

// A failed test's records (the recording, the server's, the rows' times) copied into a folder
// of its own under `into`, named for the test, to be read once the test has gone.
void SoundServer::keep_records(const std::string& into) const
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::filesystem::path folder = std::filesystem::path(into) / (name + "." + std::to_string(::getpid()) + "."
                                                                          + std::to_string(std::lround(monotonic_now_ms())));
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server_.path(), failed))
        if (entry.is_regular_file(failed))
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename(), failed);
    std::printf("the records of the failed test are kept in %s\n", folder.c_str());
}

void SoundServer::stop_server()
{
    run({"/bin/bash", SOUND_SERVER, "stop", server_.path()}, {}, 30s);
}

pid_t SoundServer::server_pid() const
{
    return std::stoi(read_file(server_ / (route_.server + ".pid")));
}

void SoundServer::start_recording(int latency_ms)
{
    growth_.reset(); // it reads the file named by recording_
    played_until_ = played_until_raw_ = std::numeric_limits<double>::infinity();
    first_tone_ = 0;
    last_tone_end_ = std::numeric_limits<std::size_t>::max();
    recording_ = server_ / "monitor";
    // A recording made before a restart would be watched until the new recorder truncates
    // it, and its samples taken for the new one's.
    std::filesystem::remove(recording_);
    std::filesystem::remove(recording_ + ".cycles");
    std::filesystem::remove(recording_ + ".xruns");
    start_profiler(); // before the recorder, so that it logs every cycle the recording holds
    std::vector<std::string> argv{"/bin/bash", SOUND_SERVER, "record", server_.path(), recording_};
    if (latency_ms > 0)
        argv.push_back(std::to_string(latency_ms));
    process_options recorder;
    recorder.environment["JACK_RECORDER"] = JACK_RECORDER;
    if (route_.timed_recorder)
        recorder.environment["PIPEWIRE_RECORDER"] = PIPEWIRE_RECORDER;
    recorder_ = std::make_unique<process>(argv, recorder);
    growth_ = std::make_unique<growth_watch>([this] { return recorded_samples(); });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (recorded_samples() < 4800 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(recorded_samples(), 4800u) << "the recorder recorded nothing";
    samples_at_start_ = recorded_samples();
    recording_started_ms_ = monotonic_now_ms();
}

void SoundServer::start_profiler()
{
    if (route_.record != server_record::profiler)
        return;
    process_options profiling;
    profiling.stdout_path = server_ / "cycles.clients";
    profiler_ = std::make_unique<process>(
        std::vector<std::string>{"/bin/bash", SOUND_SERVER, "profile", server_.path(), server_ / "cycles.log"}, profiling);
}

void SoundServer::profile_anew()
{
    if (profiler_)
        profiler_->end(SIGINT, 10s);
    start_profiler();
}

std::size_t SoundServer::recorded_samples() const
{
    std::error_code not_yet;
    const auto bytes = std::filesystem::file_size(recording_, not_yet);
    return !not_yet && bytes > route_.header_bytes ? (bytes - route_.header_bytes) / 2 : 0;
}

sound SoundServer::recorded() const
{
    return route_.header_bytes > 0 ? read_wav(recording_) : read_raw_s16(recording_, 48000);
}

sound SoundServer::stop_recording()
{
    // The program has ended: what the recording lost from here on holds no tone.
    timespec raw{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    played_until_ = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    played_until_raw_ = static_cast<double>(raw.tv_sec) + static_cast<double>(raw.tv_nsec) / 1e9;
    std::this_thread::sleep_for(500ms);
    const finished ended = recorder_->end(SIGINT, 10s);
    EXPECT_FALSE(ended.timed_out) << "the recorder did not end when asked";
    if (route_.record == server_record::cycle_times) {
        EXPECT_EQ(ended.exit_code, 0) << ended.err;
        if (!ended.err.empty())
            std::printf("the recorder: %s", ended.err.c_str()); // the cycles it missed, or had twice
    }
    recorder_.reset();
    growth_->stop();
    if (profiler_) {
        // It ends with its server, when a test stopped it.
        const finished profiled = profiler_->end(SIGINT, 10s);
        EXPECT_FALSE(profiled.timed_out) << "the profiler did not end when asked";
        profiler_.reset();
        late_ = late_cycles::read(server_ / "cycles.log", server_ / "cycles.clients");
    }
    return recorded();
}

void SoundServer::program_stopped(const std::vector<double>& at_ms, double for_ms)
{
    for (const double at : at_ms)
        stalls_->note({at, for_ms});
}

void SoundServer::recording_ended_with_server()
{
    recorder_.reset();
    profiler_.reset();
}

int SoundServer::cycles_lost() const
{
    const auto by = cycles_lost_by();
    return *std::max_element(by.begin(), by.end());
}

std::array<int, 3> SoundServer::cycles_lost_by() const
{
    const auto frames = static_cast<int>(std::lround(recorder_cycle_ms() * rate / 1000));
    // (A timed recorder's file grows in the steps its writes are buffered in, which say nothing
    // of its cycles: its times do.)
    const int grown = frames > 0 && growth_ && !route_.timed_recorder ? growth_->cycles_lost(rate, frames, played_until_, first_tone_, last_tone_end_) : 0;
    // The server's own record of the recorder left out of a cycle: what the sink played in it
    // was never recorded; and the recorder's own, where it timed the cycles it took. The
    // records may show the same cycles, so the largest counts.
    const int timed = route_.timed_recorder && frames > 0 ? cycles_lost_by_times(recording_ + ".cycles", rate, frames, played_until_raw_, first_tone_, last_tone_end_) : 0;
    const int profiled = route_.recorder_loses_cycles ? late_.of("sweep-recorder") : 0;
    return {grown, timed, profiled};
}

// The server's cycle, as its profiler logged it over the recording: the shortest any of its
// clients asks for (sweep's period, the recorder's, a neighbour's).
double SoundServer::recorder_cycle_ms() const
{
    return route_.recorder_loses_cycles ? late_.cycle_ms() : 0;
}

lost_time SoundServer::server_lost() const
{
    const std::string cycles = recording_ + ".cycles";
    if (route_.record != server_record::cycle_times)
        return {};
    EXPECT_TRUE(std::filesystem::exists(cycles)) << "the recorder should time its cycles";
    return lost_time::read(cycles, rate);
}

std::vector<std::size_t> SoundServer::xruns() const
{
    return route_.record == server_record::cycle_times ? read_xruns(recording_ + ".xruns") : std::vector<std::size_t>{};
}

std::string SoundServer::records() const
{
    const lost_time server_lost = this->server_lost();
    char text[200];
    std::snprintf(text, sizeof text,
                  "the recording lost %d cycles; the server's clock lost %.1f ms; it notified %zu xruns; its profiler "
                  "found the program's stream late in %d cycles",
                  cycles_lost(), server_lost.total(), xruns().size(), player_late());
    return text;
}

double SoundServer::stall_room_ms() const
{
    using milliseconds = std::chrono::duration<double, std::milli>;
    // The least that PulseAudio's library keeps queued behind the sink for the program's stream:
    // the sink's 10 ms read ahead and a request's 100 ms (linux/pulse/pulse_stream.cpp).
    if (route_.way == "pulse-native" || route_.way == "pipewire-pulse-native")
        return 10 + 100;
    if (route_.way.ends_with("-native"))
        return (route_.jack_period > 0 ? route_.jack_period : 1024) * 1000 / rate;
    const platform::stream_format any{static_cast<unsigned>(rate), 2048, 48000};
    return milliseconds(platform::write_ahead(any, stalls_ && stalls_->realtime()).late_room()).count();
}

double SoundServer::stalled_at(const tone_span& tone) const
{
    if (!stalls_)
        return 0;
    // Through a server, a tone is heard up to 250 ms after its Beep; the recorder takes it up
    // to a cycle later, and its start is known to within its latency: 400 ms before it.
    const double begin_ms = recording_started_ms_ + ms_between(samples_at_start_, tone.begin);
    const double end_ms = recording_started_ms_ + ms_between(samples_at_start_, tone.end);
    const double longest = stalls_->longest_ms(begin_ms - 400, end_ms + 50);
    return longest > stall_room_ms() ? longest : 0;
}

int SoundServer::player_late() const
{
    return route_.record == server_record::profiler ? late_.of_all_but(test_clients) : 0;
}

double SoundServer::late_cycle_ms() const
{
    return late_.cycle_ms();
}

std::vector<tone_span> SoundServer::tones_in(const sound& heard) const
{
    return joined_tones(find_tones(heard, silence_threshold), [&](const tone_span& tone, const tone_span& piece) {
        return ms_between(tone.begin, piece.begin) < 150 && stalled_at({tone.begin, piece.end, 0}) > 0;
    });
}

void SoundServer::expect_tones(const sound& heard, const std::vector<expected_tone>& expected)
{
    const auto tones = tones_in(heard);
    ASSERT_EQ(tones.size(), expected.size()) << "one tone per row; " << tone_list(heard, tones) << "; " << records();
    expect_last_tones(heard, tones, expected, true);
}

void SoundServer::expect_last_tones(const sound& heard, const std::vector<tone_span>& all,
                                    const std::vector<expected_tone>& expected, bool first_wakes_the_sink)
{
    ASSERT_GE(all.size(), expected.size()) << "every row from the first one required should be heard";
    const std::vector<tone_span> tones(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end());
    first_tone_ = tones.empty() ? 0 : tones.front().begin;
    last_tone_end_ = tones.empty() ? std::numeric_limits<std::size_t>::max() : tones.back().end;
    if (std::abs(pitch_hz(heard, tones.back()) - expected.back().pitch_hz) > 3) {
        // The last tones heard are not the rows required (one lost, or one more): which are, by pitch.
        std::string pitches = "the last tone heard is not the last row's; heard, from the first:";
        for (const auto& tone : all)
            pitches += " " + std::to_string(std::lround(pitch_hz(heard, tone))) + "@" + std::to_string(std::lround(milliseconds(heard, tone.begin)));
        pitches += "; required:";
        for (const auto& tone : expected)
            pitches += " " + std::to_string(std::lround(tone.pitch_hz));
        std::printf("%s: %s\n", route_.name.c_str(), pitches.c_str());
    }
    double shortest = 1e9, longest = 0, worst_pitch = 0, worst_dropout = 0, shortest_pause = 1e9;
    // A tone or pause the recording shows short by whole cycles that it lost is not held
    // against the program, as far as the cycles lost go.
    const int lost = cycles_lost();
    const double recorder_cycle_ms = this->recorder_cycle_ms();
    cycle_budget recorder(lost, recorder_cycle_ms);
    // A server on its own clock that was late dropped the time it lost (see jack_recorder); a
    // tone or a pause is as long as the recording shows it and the time lost in it.
    const lost_time server_lost = this->server_lost();
    // Where a server is late, or a client for its cycle, the clients that had not finished
    // their cycle are left out of the next: a tone has a cycle of silence in it, and is that much
    // longer, or its samples for that cycle are not heard, a hole in it or a cycle off its start
    // or end. A card behind the server would play the same; no client can prevent it. So a tone
    // may have a hole (a millisecond of silence or more, where a tone's own samples never stay
    // silent) only where the server's own record shows it late at that tone (JACK's clock, a
    // cycle for each time it lost, see lost_time, and a cycle for each xrun it notified); or be
    // broken, longer or shorter, and a pause shorter, by as many cycles as the server's record
    // shows it late for the program's stream, spent as they are met (PipeWire's profiler, which
    // does not say when). A tone with a hole has its pitch measured on its longer part; one that
    // lost cycles jumps in phase at each, and its pitch, counted in zero crossings over the part
    // measured, may be off by a crossing for each. PulseAudio keeps no such record: no hole, no
    // tone broken, is allowed there.
    constexpr double hole_ms = 1;
    const auto notified = xruns();
    const double late_ms = late_cycle_ms();
    cycle_budget late(player_late(), late_ms);
    double lost_in_pauses = 0;
    // Where PipeWire left the program's stream out of cycles inside a tone, the tone is longer by
    // its hole, and the program, finding its stream again at the lag it had, gives that time back
    // in the first pause whose tone it places afterwards (tones are placed a lag ahead, so not
    // always the next): a later pause may be as much shorter, once.
    double given_back_ms = 0;
    const std::size_t near = static_cast<std::size_t>(rate * 50 / 1000); // a loss at a tone
    // Where the records show cycles lost or late, a tone may hold a splice that no cycle of
    // theirs was spent on (one lost and one inserted leave its length as it was): its pitch is
    // measured between splices. JACK's record says where, at the tone; PipeWire's profiler only
    // how many, in the run.
    const bool spliced_run = route_.record == server_record::profiler && (lost > 0 || player_late() > 0);
    std::size_t stalled = 0;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const auto& tone = tones[k];
        // A tone that the machine held every thread up around, for longer than the room the
        // route keeps, may be broken (and the pause after it): as a listener on that machine
        // would hear it, whatever program played it.
        if (const double stall_ms = stalled_at(tone); stall_ms > 0) {
            std::printf("%s: tone %zu, at %.1f ms (%.1f ms, its longest dropout %.1f ms), is not held whole: the "
                        "machine, or the test, held threads up for %.1f ms around it, more than the %.1f ms of room "
                        "the route keeps\n",
                        route_.name.c_str(), k, ms_between(0, tone.begin), ms_between(tone.begin, tone.end),
                        tone.longest_dropout_ms, stall_ms, stall_room_ms());
            ++stalled;
            continue;
        }
        const double duration = ms_between(tone.begin, tone.end) + server_lost.between(tone.begin, tone.end - 1);
        const bool hole = tone.longest_dropout_ms >= hole_ms;
        double broken_ms = 0;
        if (route_.record == server_record::cycle_times) {
            const std::size_t from = tone.begin > near ? tone.begin - near : 0;
            const auto breaks = server_lost.losses(from, tone.end + near, 1.0).size()
                              + static_cast<std::size_t>(std::count_if(notified.begin(), notified.end(), [&](std::size_t at) {
                                    return at >= from && at < tone.end + near;
                                }));
            // And the time it lost inside the tone, which the tone's length counts in: a card
            // behind the server would have played silence through it.
            broken_ms = static_cast<double>(breaks) * server_lost.cycle_ms() + server_lost.between(tone.begin, tone.end - 1);
        } else if (hole) {
            broken_ms = late.spend(tone.longest_dropout_ms);
        }
        tone_span measured = tone;
        if (broken_ms > 0 && hole) {
            if (tone.dropout_begin - tone.begin >= tone.end - tone.dropout_end)
                measured.end = tone.dropout_begin;
            else
                measured.begin = tone.dropout_end;
            std::printf("%s: tone %zu, at %.1f ms, has a %.1f ms dropout where the server's record shows it late\n",
                        route_.name.c_str(), k, ms_between(0, tone.begin), tone.longest_dropout_ms);
        }
        // A recording may miss the start of a tone (see route), never more, and never its end.
        const double may_lose = k == 0 && first_wakes_the_sink ? route_.waking_start_lost_ms : route_.start_lost_ms;
        const double least = expected[k].duration_ms - 2 - may_lose;
        const double recorder_lost = recorder.spend(least - duration);
        const double late_lost = late.spend(least - duration - recorder_lost);
        EXPECT_GE(duration + recorder_lost + late_lost, least) << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
        const double most = expected[k].duration_ms + 2 + broken_ms;
        const double late_longer = late.spend(duration - most);
        EXPECT_LE(duration, most + late_longer) << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
        EXPECT_LT(tone.longest_dropout_ms, hole_ms + broken_ms)
            << "tone " << k << " at " << ms_between(0, tone.begin) << " ms has a dropout, and the server's record "
            << "shows it late for no more of it";
        const bool spliced = spliced_run || broken_ms > 0;
        const double pitch = spliced ? pitch_between_splices_hz(heard, measured) : pitch_hz(heard, measured);
        // Over the whole of a tone, each splice spent on it may put the count of its crossings
        // off by one; between splices, none does.
        const double measured_s = (ms_between(measured.begin, measured.end) - 2 * 10) / 1000;
        const double jumps = (recorder_lost > 0 ? std::round(recorder_lost / recorder_cycle_ms) : 0)
                           + (late_lost + late_longer > 0 ? std::round((late_lost + late_longer) / late_ms) : 0);
        const double pitch_within = 1.0 + (!spliced && measured_s > 0 ? jumps / measured_s : 0);
        EXPECT_NEAR(pitch, expected[k].pitch_hz, pitch_within) << "tone " << k << " at " << ms_between(0, tone.begin) << " ms";
        const double longer_ms = std::min(broken_ms, std::max(0.0, duration - expected[k].duration_ms));
        if (route_.record == server_record::profiler && hole)
            given_back_ms += longer_ms;
        if (k + 1 < tones.size() && stalled_at(tones[k + 1]) == 0) {
            const double away = server_lost.between(tone.end - 1, tones[k + 1].begin);
            lost_in_pauses += away;
            const double pause = ms_between(tone.end, tones[k + 1].begin) + away;
            const double recorder_short = recorder.spend(97 - pause);
            // A pause is short by as much as a late cycle made the tone before it longer (the
            // next keeps its time), where JACK's record shows it late there, and no more.
            const double jack_short = route_.record == server_record::cycle_times ? longer_ms : 0;
            const double given_back = std::min(given_back_ms, std::max(0.0, 97 - pause - recorder_short));
            given_back_ms -= given_back;
            if (given_back > 0)
                std::printf("%s: the pause after tone %zu is %.1f ms short, giving back what the server's late cycles added to a tone before\n",
                            route_.name.c_str(), k, given_back);
            EXPECT_GE(pause + recorder_short + jack_short + given_back + late.spend(97 - pause - recorder_short - given_back), 97)
                << "the pause after tone " << k << " should follow the end of the tone";
            shortest_pause = std::min(shortest_pause, pause);
        }
        shortest = std::min(shortest, duration);
        longest = std::max(longest, duration);
        worst_pitch = std::max(worst_pitch, std::abs(pitch - expected[k].pitch_hz));
        worst_dropout = std::max(worst_dropout, tone.longest_dropout_ms);
    }
    if (const auto by = cycles_lost_by(); lost > 0)
        std::printf("%s: the recording lost %d server cycles (%d by its growth, %d by its cycles' times, %d by the "
                    "profiler); %d of them shortened a tone or a pause\n",
                    route_.name.c_str(), lost, by[0], by[1], by[2], lost - recorder.unspent());
    if (server_lost.total() >= 1)
        std::printf("%s: the server's clock lost %.1f ms, %.1f ms of it in pauses\n", route_.name.c_str(),
                    server_lost.total(), lost_in_pauses);
    if (!notified.empty())
        std::printf("%s: the server notified %zu xruns\n", route_.name.c_str(), notified.size());
    if (route_.record == server_record::profiler)
        std::printf("%s: the server's profiler found the program's stream late in %d cycles of %.2f ms, %d of them "
                    "at the tones checked; the recorder in %d\n",
                    route_.name.c_str(), player_late(), late_ms, player_late() - late.unspent(),
                    late_.of("sweep-recorder"));
    if (stalled > 0)
        std::printf("%s: %s\n", route_.name.c_str(), stalls_->said(stall_room_ms()).c_str());
    std::printf("%s: %zu tones %.2f-%.2f ms, pitch off by at most %.3f Hz, longest dropout %.2f ms, "
                "shortest pause %.2f ms\n",
                route_.name.c_str(), tones.size() - stalled, shortest, longest, worst_pitch, worst_dropout, shortest_pause);
}

// A tone starts where the recording shows it, on the listener's timeline: with a JACK server's
// time lost counted in, and on the monotonic clock, from the JACK server's own clock when its
// recorder took the cycle that holds it, which is absolute; where the recorder may miss a
// tone's start (see route), its end less its length, as the recorder never misses the end
// (expect_last_tones holds how much it misses to what the recorder loses).
std::vector<double> SoundServer::heard_starts(const std::vector<tone_span>& tones,
                                              const std::vector<expected_tone>& expected) const
{
    const lost_time server_lost = this->server_lost();
    std::vector<double> heard_ms;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        std::size_t start = tones[k].begin;
        const auto length = static_cast<std::size_t>(expected[k].duration_ms * rate / 1000);
        if (route_.start_lost_ms > 0 && tones[k].end > length)
            start = std::min(start, tones[k].end - length);
        heard_ms.push_back(route_.record == server_record::cycle_times ? monotonic_ms_of_raw(server_lost.time_ms(start))
                                                                       : ms_between(0, start));
    }
    return heard_ms;
}

rhythm_allowance SoundServer::rhythm_allowed() const
{
    rhythm_allowance allowed;
    allowed.recorder_lost = cycles_lost();
    allowed.recorder_cycle_ms = recorder_cycle_ms();
    if (route_.record == server_record::cycle_times) {
        const lost_time server_lost = this->server_lost();
        allowed.server_late = static_cast<int>(server_lost.losses(0, recorded_samples(), 1.0).size() + xruns().size());
        allowed.server_cycle_ms = server_lost.cycle_ms();
    } else {
        allowed.server_late = player_late();
        allowed.server_cycle_ms = late_cycle_ms();
    }
    return allowed;
}

void SoundServer::expect_heard_rhythm(const sound& heard, const std::vector<double>& printed_ms,
                                      const std::vector<expected_tone>& expected, std::size_t first_row)
{
    const auto all = tones_in(heard);
    ASSERT_GE(all.size(), expected.size());
    ASSERT_EQ(printed_ms.size(), first_row + expected.size());
    const std::vector<tone_span> tones(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end());
    const std::vector<double> rows(printed_ms.begin() + static_cast<std::ptrdiff_t>(first_row), printed_ms.end());
    const std::string name = first_row == 0 ? route_.name : route_.name + " from row " + std::to_string(first_row + 1);
    rhythm_allowance allowed = rhythm_allowed();
    for (const tone_span& tone : tones)
        allowed.stalled.push_back(stalled_at(tone) > 0);
    expect_rhythm(name, rows, heard_starts(tones, expected), route_.record == server_record::cycle_times, allowed,
                  first_row);
}

void SoundServer::expect_heard_after_continue(const sound& heard, const finished& run, double continued_ms,
                                              std::size_t continued_at)
{
    const auto rows = split_lines(run.out);
    ASSERT_EQ(run.line_ms.size(), rows.size());
    const std::size_t printed_after = first_row_after(run.line_ms, continued_ms);
    const std::size_t first = printed_after + 2;
    ASSERT_LE(first + 10, rows.size()) << "the run should go on well past the continue";
    std::vector<expected_tone> expected;
    for (std::size_t k = first; k < rows.size(); ++k)
        expected.push_back({440.0 + 5 * leading_spaces(rows[k]), 100});
    const auto tones = tones_in(heard);
    const auto after = static_cast<std::size_t>(
        tones.end() - std::find_if(tones.begin(), tones.end(), [&](const tone_span& tone) { return tone.begin >= continued_at; }));
    std::string pitches = "pitches heard after the continue:";
    for (std::size_t k = tones.size() - after; k < tones.size(); ++k)
        pitches += " " + std::to_string(std::lround(pitch_hz(heard, tones[k])));
    pitches += "; of the rows printed after it:";
    for (std::size_t k = printed_after; k < rows.size(); ++k)
        pitches += " " + std::to_string(440 + 5 * leading_spaces(rows[k]));
    EXPECT_GE(after, expected.size()) << "every row from two after the continue should be heard; " << pitches;
    EXPECT_LE(after, rows.size() - printed_after) << "a tone for each row printed after the continue, no more; " << pitches;
    expect_last_tones(heard, tones, expected);
    expect_heard_rhythm(heard, run.line_ms, expected, first);
}

std::size_t SoundServer::wait_inside_tone(std::size_t tone, double into_ms)
{
    // The file grows once per server cycle; the length is taken just as it grows, when it is up
    // to date.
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
        if (tones.size() == tone + 1 && tones.back().end + 48 >= length && ms_between(tones.back().begin, length) >= into_ms)
            return length;
    }
    return 0;
}

// The recorder writes once a server cycle, and a busy machine may wake this test late after a
// write, so the time since the last write is added.
std::size_t SoundServer::signal_inside_tone(process& sweep, int number)
{
    if (wait_inside_tone(3, 10) == 0)
        ADD_FAILURE() << "could not catch a tone in progress";
    sweep.signal(number);
    const auto since_written = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(recording_);
    const double late_ms = std::chrono::duration<double, std::milli>(since_written).count();
    return recorded_samples() + static_cast<std::size_t>(std::max(0.0, late_ms) * rate / 1000);
}
