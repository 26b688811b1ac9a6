#include "support/live_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "writer/realtime.h"
#include "support/tone_analysis.h"

using namespace std::chrono_literals;

namespace {

// How far the lag from print to sound may wander over a run (see row_within_ms): 0.3-3 ms in the
// benchmark, 9.6 ms through PulseAudio.
constexpr double lag_spread_within_ms = 20;
// The first Beep waits for the stream to start, up to 3 s where a server is slow to take a new
// stream; its tone is placed from when the stream runs.
constexpr double first_wait_within_ms = 3000;

} // namespace

int leading_spaces(const std::string& row)
{
    return static_cast<int>(row.find_first_not_of(' '));
}

double ms_between(std::size_t from, std::size_t to)
{
    return (static_cast<double>(to) - static_cast<double>(from)) * 1000 / rate;
}

double monotonic_now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

bool wait_stopped(const process& program, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (program.state() != 'T') {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<double> stop_three_times(process& program, std::chrono::milliseconds each)
{
    std::vector<double> stops_ms;
    for (int k = 0; k < 3; ++k) {
        std::this_thread::sleep_for(std::chrono::seconds(k == 0 ? 4 : 5));
        stops_ms.push_back(monotonic_now_ms());
        program.signal(SIGSTOP);
        std::this_thread::sleep_for(each);
        program.signal(SIGCONT);
    }
    return stops_ms;
}

double lag_before(const std::vector<double>& lags, const std::vector<double>& line_ms, double at_ms)
{
    std::vector<double> before;
    for (std::size_t k = 1; k < std::min(lags.size(), line_ms.size()); ++k)
        if (line_ms[k] < at_ms - 300 && line_ms[k] > at_ms - 2000)
            before.push_back(lags[k]);
    if (before.empty())
        return std::nan("");
    std::sort(before.begin(), before.end());
    return before[before.size() / 2];
}

std::size_t first_row_after(const std::vector<double>& line_ms, double at_ms)
{
    return static_cast<std::size_t>(std::upper_bound(line_ms.begin(), line_ms.end(), at_ms) - line_ms.begin());
}

double cycle_budget::spend(double deviation_ms)
{
    if (deviation_ms <= 0 || unspent_ == 0 || cycle_ms_ <= 0)
        return 0;
    const int cycles = static_cast<int>(std::ceil(deviation_ms / cycle_ms_ - 0.01));
    if (cycles > unspent_)
        return 0;
    unspent_ -= cycles;
    return cycles * cycle_ms_;
}

growth_watch::growth_watch(std::function<std::size_t()> samples)
    : samples_(std::move(samples)), thread_([this] { watch(); })
{
}

void growth_watch::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

int cycles_lost_by_floor(const std::vector<std::pair<double, std::size_t>>& readings, double rate, int cycle_frames,
                         double until, std::size_t from, std::size_t to)
{
    std::vector<std::pair<double, double>> offsets; // when, and the time less the samples' (seconds)
    std::size_t after_last = 0; // the first of them from the sample `to` on
    for (const auto& [at, samples] : readings) {
        if (samples == 0 || samples == readings.back().second || samples < from || at > until)
            continue; // before the first write, or after the last one; before or after the run
        if (samples < to)
            after_last = offsets.size() + 1;
        offsets.emplace_back(at, at - static_cast<double>(samples) / rate);
    }
    if (offsets.empty() || offsets.back().first - offsets.front().first < 0.4)
        return 0;
    // The floor over the first 0.2 s, and after the last tone, over two cycles at least, so that
    // a recorder that writes once a cycle has written in it (the recorder's own lag, within three
    // quarters of a cycle, comes back to the floor each time it catches up).
    const double cycle = cycle_frames / rate;
    const auto lowest = [&](auto begin, auto end) {
        return std::min_element(begin, end, [](const auto& a, const auto& b) { return a.second < b.second; })->second;
    };
    const auto first_end = std::find_if(offsets.begin(), offsets.end(), [&](const auto& o) { return o.first - offsets.front().first >= 0.2; });
    auto last_begin = offsets.begin() + static_cast<std::ptrdiff_t>(after_last);
    const double window = last_begin == offsets.end() ? 0.2 : 2 * cycle;
    while (last_begin != offsets.begin() && offsets.back().first - std::prev(last_begin)->first <= window)
        --last_begin;
    return std::max(0, static_cast<int>((lowest(last_begin, offsets.end()) - lowest(offsets.begin(), first_end)) / cycle + 0.25));
}

int cycles_lost_by_times(const std::string& cycles_file, double rate, int cycle_frames, double until, std::size_t from,
                         std::size_t to)
{
    std::ifstream in(cycles_file);
    std::vector<std::pair<double, std::size_t>> readings;
    unsigned long long position = 0, at_us = 0;
    while (in >> position >> at_us)
        readings.emplace_back(static_cast<double>(at_us) / 1e6, static_cast<std::size_t>(position));
    // From the first of four cycles in a row of cycle_frames, each that long: the graph may start
    // on a longer cycle, until the client that asks for the short one joins, and the recorder's
    // last long cycle may bring it only a short one's samples.
    const double cycle = cycle_frames / rate;
    const auto steady = [&](std::size_t k) {
        return readings[k + 1].second - readings[k].second == static_cast<std::size_t>(cycle_frames)
            && std::abs(readings[k + 1].first - readings[k].first - cycle) < cycle / 2;
    };
    std::size_t first = 0;
    while (first + 4 < readings.size() && !(steady(first) && steady(first + 1) && steady(first + 2) && steady(first + 3)))
        ++first;
    readings.erase(readings.begin(), readings.begin() + static_cast<std::ptrdiff_t>(first));
    return cycles_lost_by_floor(readings, rate, cycle_frames, until, from, to);
}

int growth_watch::cycles_lost(double rate, int cycle_frames, double until, std::size_t from, std::size_t to) const
{
    return cycles_lost_by_floor(readings_, rate, cycle_frames, until, from, to);
}

void growth_watch::watch()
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

stall_probe::stall_probe() : thread_([this] { watch(); })
{
    while (!started_)
        std::this_thread::sleep_for(1ms);
}

void stall_probe::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void stall_probe::note(const stall& made)
{
    const std::lock_guard lock(mutex_);
    stalls_.push_back(made);
}

double stall_probe::longest_ms(double from_ms, double to_ms) const
{
    const std::lock_guard lock(mutex_);
    double longest = 0;
    for (const stall& held : stalls_)
        if (held.at_ms <= to_ms && held.at_ms + held.late_ms >= from_ms)
            longest = std::max(longest, held.late_ms);
    return longest;
}

std::string stall_probe::said(double least_ms) const
{
    const std::lock_guard lock(mutex_);
    std::string text = "the machine held a thread ";
    text += realtime_ ? "at realtime priority" : "of ordinary priority";
    text += " up for at least " + std::to_string(std::lround(least_ms)) + " ms";
    std::size_t count = 0;
    for (const stall& held : stalls_)
        if (held.late_ms >= least_ms) {
            char one[64];
            std::snprintf(one, sizeof one, "%s %.1f ms at %.0f", count == 0 ? ":" : ",", held.late_ms, held.at_ms);
            text += one;
            ++count;
        }
    return count == 0 ? text + " at no time" : text + " (monotonic ms)";
}

void stall_probe::watch()
{
    realtime_ = platform::ask_realtime();
    started_ = true;
    constexpr auto every = 2ms;
    constexpr double noted_ms = 2;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    const auto ms_of = [](const timespec& at) { return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6; };
    while (!stopping_) {
        due.tv_nsec += std::chrono::nanoseconds(every).count();
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        timespec woke{};
        clock_gettime(CLOCK_MONOTONIC, &woke);
        const double late = ms_of(woke) - ms_of(due);
        if (late > noted_ms) {
            const std::lock_guard lock(mutex_);
            stalls_.push_back({ms_of(due), late});
            due = woke; // on from now: a stall is one entry, not a burst of catching up
        }
    }
}

void expect_rhythm(const std::string& name, const std::vector<double>& printed_ms, const std::vector<double>& heard_ms,
                   bool absolute, const rhythm_allowance& allowed, std::size_t first_row)
{
    ASSERT_EQ(printed_ms.size(), heard_ms.size()) << "one tone per printed row";
    ASSERT_GE(printed_ms.size(), 3u);
    // A whole run's from the second row on: the first tone may wait for the stream to start.
    const std::size_t from = first_row == 0 ? 1 : 0;
    const auto skip = static_cast<std::ptrdiff_t>(from);
    const rhythm heard = measure_rhythm({printed_ms.begin() + skip, printed_ms.end()}, {heard_ms.begin() + skip, heard_ms.end()});
    int recorder_unspent = allowed.recorder_lost;
    int server_unspent = allowed.server_late;
    double server_late_ms = 0;
    double given_back_ms = 0; // of the server's late time spent on rows: a later row may be that much shorter
    const auto stalled = [&](std::size_t tone) { return tone < allowed.stalled.size() && allowed.stalled[tone]; };
    std::vector<double> off, lags;
    for (std::size_t k = 0; k < heard.lags_ms.size(); ++k)
        if (!stalled(from + k))
            lags.push_back(heard.lags_ms[k]);
    if (lags.empty())
        lags.push_back(heard.lags_ms.front());
    for (std::size_t k = 0; k < heard.heard_rows_ms.size(); ++k) {
        const std::size_t row = first_row + from + k + 1; // counting from 1
        if (stalled(from + k) || stalled(from + k + 1)) {
            std::printf("%s: row %zu is not held to its print: the machine stalled at its tone or the next\n", name.c_str(), row);
            continue;
        }
        double difference = heard.heard_rows_ms[k] - heard.printed_rows_ms[k];
        // The program never lengthens a row (it places each tone by its own clock), nor
        // shortens one: a row heard longer is allowed where the server's record shows it late,
        // one heard shorter where the recording lost cycles, each as far as they go.
        if (difference > row_within_ms && server_unspent > 0 && allowed.server_cycle_ms > 0) {
            const int cycles = std::min(server_unspent, static_cast<int>(std::lround(difference / allowed.server_cycle_ms)));
            if (std::abs(difference - cycles * allowed.server_cycle_ms) <= row_within_ms) {
                server_unspent -= cycles;
                server_late_ms += cycles * allowed.server_cycle_ms;
                std::printf("%s: row %zu heard %.1f ms longer than printed, where the server's record shows it %d "
                            "cycles late\n",
                            name.c_str(), row, difference, cycles);
                difference -= cycles * allowed.server_cycle_ms;
                given_back_ms += cycles * allowed.server_cycle_ms;
            }
        }
        // And the time a server lost is given back: the program finds the stream again at the
        // lag it had, so that a later row is heard shorter by as much as the late one was longer.
        if (difference < -row_within_ms && given_back_ms > 0) {
            const double back = std::min(given_back_ms, -difference);
            std::printf("%s: row %zu heard %.1f ms shorter than printed, as the server's late time comes back\n",
                        name.c_str(), row, -difference);
            given_back_ms -= back;
            difference += back;
        }
        if (difference < -row_within_ms && recorder_unspent > 0) {
            const int cycles = std::min(recorder_unspent, static_cast<int>(std::lround(-difference / allowed.recorder_cycle_ms)));
            if (std::abs(difference + cycles * allowed.recorder_cycle_ms) <= row_within_ms) {
                recorder_unspent -= cycles;
                difference += cycles * allowed.recorder_cycle_ms;
            }
        }
        off.push_back(std::abs(difference));
        EXPECT_LE(std::abs(difference), row_within_ms)
            << "row " << row << " was heard " << heard.heard_rows_ms[k] << " ms long, printed "
            << heard.printed_rows_ms[k] << " ms long";
    }
    const double recorder_lost_ms = allowed.recorder_lost * allowed.recorder_cycle_ms;
    const auto [least, most] = std::minmax_element(lags.begin(), lags.end());
    EXPECT_LE(*most - *least, lag_spread_within_ms + recorder_lost_ms + server_late_ms)
        << "the lag from print to sound wandered: " << *least - lags.front() << " to "
        << *most - lags.front() << " ms from row " << first_row + from + 1 << "'s";
    if (off.empty())
        off.push_back(0);
    const double row = median(heard.printed_rows_ms);
    std::printf("%s: rows printed %.2f ms (median), heard within %.2f ms of them (95%% within %.2f); "
                "lag %s %.1f ms, spread %.2f ms\n",
                name.c_str(), row, *std::max_element(off.begin(), off.end()), percentile(off, 0.95),
                absolute ? "from print to sound" : "(relative to the first tone checked)",
                absolute ? median(lags) : median(lags) - lags.front(), *most - *least);
    if (first_row != 0 || stalled(0) || stalled(1))
        return;
    const double first_heard = heard_ms[1] - heard_ms[0];
    EXPECT_NEAR(first_heard, row, row_within_ms + recorder_lost_ms)
        << "the first row should be heard as long as the others are printed";
    const double first_lag = heard_ms[0] - printed_ms[0];
    EXPECT_GE(first_lag, *least - row_within_ms - recorder_lost_ms) << "the first tone came sooner than the others";
    EXPECT_LE(first_lag, *most + first_wait_within_ms) << "the first tone came too late";
    std::printf("%s: the first row printed %.1f ms, heard %.1f ms\n", name.c_str(), printed_ms[1] - printed_ms[0],
                first_heard);
}
