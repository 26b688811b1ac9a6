// sweep stopped by the terminal and continued as a shell's job control does it, through a real
// sound server: two stops in a row, the second soon after the first continue, and a stop the
// moment a row comes out. Every row's tone is heard, at its pitch and whole (a tone cut by a stop
// in two pieces, the rest of it after the continue), and nothing sounds while sweep is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "live/live_server.h"

namespace {

using namespace std::chrono_literals;

// How long each stop lasts, as a user's Ctrl-Z and fg would.
constexpr auto stopped_for = 500ms;

// When a stop comes: 10 ms into the fourth tone as heard; the moment a row comes out (the first
// stop at the tenth row, a later one at the first row after the continue); or a while after the
// continue before it.
struct stop_at {
    enum { inside_a_tone, on_a_row, after_the_continue } when;
    std::chrono::milliseconds after{};
};

struct stops_case {
    const char* name;
    std::vector<stop_at> stops;
};

void PrintTo(const stops_case& c, std::ostream* out)
{
    *out << c.name;
}

// After a continue the sound plays again within some tens of milliseconds through a server's own
// library, and up to a few hundred through ALSA, and the rest of the tone cut is heard first: 50 ms
// on, the second stop comes before the sound is back; 170 and 300 ms on, as it plays the rest of
// the tone cut, the pause after it or the next row's tone, as the route's lag has it.
const stops_case stops_cases[] = {
    {"twice_the_second_50ms_after_the_continue", {{stop_at::inside_a_tone}, {stop_at::after_the_continue, 50ms}}},
    {"twice_the_second_170ms_after_the_continue", {{stop_at::inside_a_tone}, {stop_at::after_the_continue, 170ms}}},
    {"twice_the_second_300ms_after_the_continue", {{stop_at::inside_a_tone}, {stop_at::after_the_continue, 300ms}}},
    {"twice_the_second_as_a_row_comes_out", {{stop_at::inside_a_tone}, {stop_at::on_a_row}}},
    {"as_a_row_comes_out", {{stop_at::on_a_row}}},
    {"as_a_row_comes_out_twice", {{stop_at::on_a_row}, {stop_at::on_a_row}}},
};

const std::string job_control_routes[] = {"pipewire-native", "jack-native", "pulse-native", "pipewire-alsa"};

// Where in the recording a stop fell, and where it was continued.
struct stop_heard {
    std::size_t signalled = 0;
    std::size_t continued = 0;
};

// A tone's pitch, on the longest of its pieces (a short one's ends fade less far in).
double pitch_of(const sound& heard, const std::vector<tone_span>& pieces)
{
    const auto longest = *std::max_element(pieces.begin(), pieces.end(), [](const tone_span& a, const tone_span& b) {
        return a.end - a.begin < b.end - b.begin;
    });
    return pitch_hz(heard, longest, std::min(10.0, ms_between(longest.begin, longest.end) / 4));
}

// Which tone is which row's: the most rows matched to tones of their pitch, in order (a row
// without its tone, or a tone of no row, leaves the others matched).
std::vector<std::pair<std::size_t, std::size_t>> rows_to_tones(const std::vector<double>& rows, const std::vector<double>& tones)
{
    const std::size_t n = rows.size(), m = tones.size();
    std::vector<std::vector<int>> most(n + 1, std::vector<int>(m + 1, 0)); // of rows i.., tones j..
    const auto match = [&](std::size_t i, std::size_t j) { return std::abs(rows[i] - tones[j]) <= 3; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            most[i][j] = std::max({most[i + 1][j], most[i][j + 1], match(i, j) ? most[i + 1][j + 1] + 1 : 0});
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (match(i, j) && most[i][j] == most[i + 1][j + 1] + 1)
            pairs.emplace_back(i++, j++);
        else if (most[i][j] == most[i + 1][j])
            ++i;
        else
            ++j;
    }
    return pairs;
}

class JobControl : public SoundServer, public ::testing::WithParamInterface<std::tuple<std::string, stops_case>> {
protected:
    void SetUp() override { start(route_named(std::get<0>(GetParam()))); }

    // The recording's length now: what the recorder wrote, and the time since its last write.
    std::size_t recorded_now() const
    {
        const auto since = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(recording_);
        const double late_ms = std::chrono::duration<double, std::milli>(since).count();
        return recorded_samples() + static_cast<std::size_t>(std::max(0.0, late_ms) * rate / 1000);
    }

    void stop_and_continue(process& sweep, const stop_at& at);
    std::vector<std::vector<tone_span>> tones_through_stops(const sound& heard) const;
    std::string around_stops(const sound& heard) const;
    std::string sound_back(const sound& heard) const;
    void expect_every_row_heard_whole(const sound& heard, const finished& done);

    std::atomic<std::size_t> rows_seen_{0};
    std::atomic<std::size_t> stop_on_row_{0};    // the row to stop sweep at as it comes out
    std::atomic<std::size_t> stopped_on_row_{0}; // the row it was stopped at
    std::atomic<std::size_t> signalled_at_{0};   // where in the recording
    std::chrono::steady_clock::time_point continued_at_{};
    std::vector<stop_heard> stops_;
};

// Stops sweep as the case says, and continues it stopped_for later; checks that it stopped, and
// that nothing sounded from stop_within_ms after the signal to the continue.
void JobControl::stop_and_continue(process& sweep, const stop_at& at)
{
    stop_heard stop;
    if (at.when == stop_at::inside_a_tone) {
        stop.signalled = signal_inside_tone(sweep, SIGTSTP);
    } else if (at.when == stop_at::on_a_row) {
        const std::size_t row = rows_seen_.load() == 0 ? 10 : rows_seen_.load() + 1;
        stop_on_row_.store(row);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (stopped_on_row_.load() != row && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(stopped_on_row_.load(), row) << "row " << row << " never came out";
        stop.signalled = signalled_at_.load();
    } else {
        std::this_thread::sleep_until(continued_at_ + at.after);
        sweep.signal(SIGTSTP);
        stop.signalled = recorded_now();
    }
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_stopped(sweep, 2000ms)) << "sweep should stop; its state is " << sweep.state();
    std::this_thread::sleep_until(signalled + stopped_for);
    const sound while_stopped = recorded();
    stop.continued = while_stopped.samples.size();
    const auto from = std::min(stop.continued, stop.signalled + static_cast<std::size_t>(stop_within_ms * rate / 1000));
    EXPECT_LT(peak(while_stopped, from, stop.continued), silence_threshold)
        << "sound while sweep was stopped, from " << ms_between(0, from) << " ms in the recording";
    continued_at_ = std::chrono::steady_clock::now();
    sweep.signal(SIGCONT);
    stops_.push_back(stop);
}

// The rows' tones: a tone cut by a stop, heard in pieces on either side of it, is one. The
// recorder of a PulseAudio sink's monitor has been handed what the sink read ahead of the tone
// cut (see route), which a card's sink takes back as the stream is corked: as much more of it may
// be recorded before the stop.
std::vector<std::vector<tone_span>> JobControl::tones_through_stops(const sound& heard) const
{
    std::vector<std::vector<tone_span>> tones;
    for (const tone_span& piece : tones_in(heard)) {
        const bool across = !tones.empty() && std::any_of(stops_.begin(), stops_.end(), [&](const stop_heard& stop) {
            const tone_span& before = tones.back().back();
            return before.end <= stop.signalled + static_cast<std::size_t>(stop_within_ms * rate / 1000)
                && before.end + static_cast<std::size_t>(30 * rate / 1000) >= stop.signalled && piece.begin >= stop.continued
                && ms_between(before.begin, before.end) + ms_between(piece.begin, piece.end) <= 100 + 5 + route_.start_lost_ms;
        });
        if (across)
            tones.back().push_back(piece);
        else
            tones.push_back({piece});
    }
    return tones;
}

// The tones heard around each stop, said for a failure: where each begins, its length, its pitch.
std::string JobControl::around_stops(const sound& heard) const
{
    std::string text;
    for (const auto& stop : stops_) {
        char line[120];
        std::snprintf(line, sizeof line, "; stopped at %.0f ms, continued at %.0f ms:", ms_between(0, stop.signalled),
                      ms_between(0, stop.continued));
        text += line;
        for (const auto& piece : find_tones(heard, silence_threshold))
            if (piece.end + static_cast<std::size_t>(rate) > stop.signalled && piece.begin < stop.continued + static_cast<std::size_t>(rate)) {
                std::snprintf(line, sizeof line, " %.0f/%.1f/%.0f", ms_between(0, piece.begin), ms_between(piece.begin, piece.end),
                              pitch_of(heard, {piece}));
                text += line;
            }
    }
    return text;
}

// Each row's tone, by its pitch in order: whole, at its pitch. Rows without one, and tones of no
// row, are said.
void JobControl::expect_every_row_heard_whole(const sound& heard, const finished& done)
{
    const auto rows = split_lines(done.out);
    const auto tones = tones_through_stops(heard);
    std::vector<double> row_pitches, tone_pitches;
    for (const auto& row : rows)
        row_pitches.push_back(440.0 + 5 * leading_spaces(row));
    for (const auto& pieces : tones)
        tone_pitches.push_back(pitch_of(heard, pieces));
    const auto pairs = rows_to_tones(row_pitches, tone_pitches);
    std::size_t whole = 0;
    std::string unheard = " rows without a tone:", unmatched = "; tones of no row:";
    for (std::size_t row = 0, k = 0; row < rows.size(); ++row) {
        if (k >= pairs.size() || pairs[k].first != row) {
            unheard += " " + std::to_string(row);
            continue;
        }
        const auto& pieces = tones[pairs[k++].second];
        double length = 0;
        for (const tone_span& piece : pieces)
            length += ms_between(piece.begin, piece.end);
        // The recorder of a PulseAudio sink's monitor misses the start of a tone (see route), more
        // where the sink was idle: the first, and one heard on after a stop; before a stop, it may
        // have been handed more of the tone cut than was heard (tones_through_stops).
        const double cuts = static_cast<double>(pieces.size() - 1);
        const double may_lose = row == 0 || cuts > 0 ? route_.waking_start_lost_ms * std::max(cuts, 1.0) : route_.start_lost_ms;
        const bool is_whole = length >= 100 - 2 - may_lose && length <= 100 + 2 + cuts * route_.start_lost_ms;
        whole += is_whole ? 1 : 0;
        EXPECT_TRUE(is_whole) << "row " << row << " is heard " << length << " ms long, in " << pieces.size() << " pieces"
                              << around_stops(heard);
        EXPECT_NEAR(pitch_of(heard, pieces), row_pitches[row], 1.0) << "row " << row;
    }
    for (std::size_t j = 0, k = 0; j < tones.size(); ++j) {
        if (k < pairs.size() && pairs[k].second == j)
            ++k;
        else
            unmatched += " " + std::to_string(std::lround(ms_between(0, tones[j].front().begin))) + " ms/"
                       + std::to_string(std::lround(tone_pitches[j])) + " Hz";
    }
    EXPECT_EQ(pairs.size(), rows.size()) << unheard << unmatched << around_stops(heard);
    EXPECT_EQ(pairs.size(), tones.size()) << unheard << unmatched << around_stops(heard);
    std::printf("%s, stopped %s: %zu of %zu rows heard, %zu whole; the first sound after each continue came%s ms on\n",
                route_.name.c_str(), std::get<1>(GetParam()).name, pairs.size(), rows.size(), whole, sound_back(heard).c_str());
}

// How long after each continue the first sound came, said.
std::string JobControl::sound_back(const sound& heard) const
{
    std::string back;
    const auto pieces = find_tones(heard, silence_threshold);
    for (const auto& stop : stops_) {
        const auto first = std::find_if(pieces.begin(), pieces.end(), [&](const tone_span& piece) { return piece.begin >= stop.continued; });
        if (first != pieces.end())
            back += " " + std::to_string(std::lround(ms_between(stop.continued, first->begin)));
    }
    return back;
}

INSTANTIATE_TEST_SUITE_P(Routes, JobControl,
                         ::testing::Combine(::testing::ValuesIn(job_control_routes), ::testing::ValuesIn(stops_cases)),
                         [](const auto& info) {
                             return test_name(route_named(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(JobControl, EveryRowsToneIsHeardWholeAndNothingWhileStopped)
{
    start_recording();
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    as_a_job.time_lines = true;
    std::atomic<pid_t> sweep_pid{0};
    as_a_job.on_line = [&](std::size_t rows) {
        rows_seen_.store(rows);
        if (rows != stop_on_row_.load() || sweep_pid.load() <= 0)
            return;
        ::kill(sweep_pid.load(), SIGTSTP);
        signalled_at_.store(recorded_now());
        stopped_on_row_.store(rows);
    };
    process sweep({SWEEP}, as_a_job);
    sweep_pid.store(sweep.pid());
    for (const stop_at& at : std::get<1>(GetParam()).stops) {
        stop_and_continue(sweep, at);
        if (HasFatalFailure())
            return;
    }
    const finished done = sweep.wait(60s);
    const sound heard = stop_recording();
    expect_complete_run(done);
    expect_every_row_heard_whole(heard, done);
}

} // namespace
