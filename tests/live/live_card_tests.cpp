// sweep through a sound card, as a machine without a sound server has one, as a listener hears
// it: "default" is plug in front of the card (dmix's part is played by the emulation: one rate,
// one format, one period size, a buffer of a few periods). These machines have none, so the
// tests emulate one (emulated_card.cpp), which records what it plays with the time it is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "support/live_checks.h"
#include "support/process.h"
#include "support/tone_analysis.h"
#include "writer/write_ahead.h"

namespace {

using namespace std::chrono_literals;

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

// An emulated card of its own for each test, whose recording is read once sweep is done with it.
class CardFixture {
protected:
    void start_card(const card& variant)
    {
        variant_ = variant;
        process_options setup;
        setup.environment["SWEEP_CARD"] = SWEEP_CARD;
        setup.environment["CARD"] = "rate " + std::to_string(variant.rate) + " period " + std::to_string(variant.period)
                                  + " periods " + std::to_string(variant.periods) + " position \"" + variant.position + "\""
                                  + " output_delay_ms " + std::to_string(variant.output_delay_ms);
        const finished started = run({"/bin/bash", SOUND_SERVER, "start", folder_.path(), "card"}, setup, 30s);
        ASSERT_EQ(started.exit_code, 0) << started.err;
        client_ = client_of(started);
        recording_ = folder_ / "card";
        stalls_ = std::make_unique<stall_probe>();
    }

    // How late the program's sound thread may wake on this card with the card still fed: what
    // it keeps written, less the period the card holds and the time until its next top-up
    // (write_ahead), at the priority it is granted, which the probe is granted too.
    double stall_room_ms() const
    {
        const platform::stream_format format{variant_.rate, variant_.period,
                                              static_cast<std::int64_t>(variant_.period) * variant_.periods};
        platform::write_ahead ahead(format, stalls_->realtime());
        clock_type_ms longest_top_up{0};
        for (int k = 0; k < 64; ++k)
            longest_top_up = std::max<clock_type_ms>(longest_top_up, ahead.next_top_up());
        const double kept_ms = 1000.0 * static_cast<double>(ahead.kept()) / variant_.rate;
        return std::max(0.0, kept_ms - 1000.0 * variant_.period / variant_.rate - longest_top_up.count());
    }

    // The longest stall the machine's record shows from before a tone's Beep (the most a tone
    // is heard after it) to the tone's end, heard at those times on the monotonic clock, where it
    // is longer than the room the program keeps; otherwise 0.
    double stalled_at(double begin_ms, double end_ms) const
    {
        const double longest = stalls_->longest_ms(begin_ms - variant_.lag_within_ms - 100, end_ms);
        return longest > stall_room_ms() ? longest : 0;
    }

    // The tones of a recording that began at first_ns, with a tone that a stall of the machine
    // broke in pieces (each piece less than 150 ms after the one before) joined up again, marked
    // with a dropout that no tone holds whole.
    std::vector<tone_span> tones_in(const sound& heard, long long first_ns) const
    {
        return joined_tones(find_tones(heard, silence_threshold), [&](const tone_span& tone, const tone_span& piece) {
            return milliseconds(heard, piece.begin - tone.begin) < 150
                && stalled_at(heard_ms(heard, first_ns, tone.begin), heard_ms(heard, first_ns, piece.end)) > 0;
        });
    }

    // Whether the machine's record excuses a tone from being whole, said where it does.
    bool excused(const sound& heard, long long first_ns, const tone_span& tone, std::size_t k) const
    {
        const double stall_ms = stalled_at(heard_ms(heard, first_ns, tone.begin), heard_ms(heard, first_ns, tone.end));
        if (stall_ms > 0)
            std::printf("%s: tone %zu is not held whole: the machine held threads up for %.1f ms around it, more than "
                        "the %.1f ms of room the program keeps on this card\n",
                        variant_.name.c_str(), k, stall_ms, stall_room_ms());
        return stall_ms > 0;
    }

    // Each row printed, with its tone: the first row's is the first tone; each later row's is
    // the one heard within 50 ms of the lag of the rows before it. A row has none only where the
    // machine's record shows a stall, from its print to where its tone is due, longer than the
    // card holds: no program could have written its tone ahead of it; anything else fails, as
    // does a tone of no row.
    std::vector<std::pair<std::size_t, std::optional<tone_span>>> rows_with_tones(
        const sound& heard, long long first_ns, const std::vector<tone_span>& tones, const std::vector<double>& printed_ms) const
    {
        std::vector<std::pair<std::size_t, std::optional<tone_span>>> rows;
        if (tones.empty() || printed_ms.empty()) {
            ADD_FAILURE() << "no tone heard, or no row printed";
            return rows;
        }
        const auto at = [&](std::size_t k) { return heard_ms(heard, first_ns, tones[k].begin); };
        // The lag, from the first rows after the first, as most of them have it.
        std::vector<double> first_lags;
        for (std::size_t k = 1; k < std::min({tones.size(), printed_ms.size(), std::size_t{11}}); ++k)
            first_lags.push_back(at(k) - printed_ms[k]);
        double lag = first_lags.empty() ? 0 : median(first_lags);
        const double holds_ms = 1000.0 * variant_.period * variant_.periods / variant_.rate;
        rows.emplace_back(0, tones[0]);
        std::size_t next = 1;
        for (std::size_t row = 1; row < printed_ms.size(); ++row) {
            const double due = printed_ms[row] + lag;
            while (next < tones.size() && at(next) < due - 50) {
                ADD_FAILURE() << "a tone of no row, heard at " << at(next) - printed_ms[0] << " ms from the first row's print; "
                              << when(heard, tones, printed_ms);
                ++next;
            }
            if (next < tones.size() && at(next) <= due + 50) {
                lag = at(next) - printed_ms[row];
                rows.emplace_back(row, tones[next++]);
                continue;
            }
            const double stall_ms = stalls_->longest_ms(printed_ms[row] - 100, due + 100);
            if (stall_ms > holds_ms)
                std::printf("%s: row %zu has no tone: the machine held threads up for %.1f ms around it, longer than the "
                            "%.1f ms the card holds\n",
                            variant_.name.c_str(), row, stall_ms, holds_ms);
            else
                ADD_FAILURE() << "row " << row << " has no tone; " << stalls_->said(holds_ms) << "; " << when(heard, tones, printed_ms);
            rows.emplace_back(row, std::nullopt);
        }
        for (; next < tones.size(); ++next)
            ADD_FAILURE() << "a tone of no row, heard at " << at(next) - printed_ms[0] << " ms from the first row's print";
        return rows;
    }

    // Where a sample of the card's recording was heard, on the monotonic clock.
    static double heard_ms(const sound& heard, long long first_ns, std::size_t sample)
    {
        return static_cast<double>(first_ns) / 1e6 + milliseconds(heard, sample);
    }

    // Sends the signal to sweep 10 ms into its fourth tone, as the card plays it (it records each
    // period as the period ends); returns when, on the monotonic clock.
    double signal_inside_tone(process& sweep, int number)
    {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        std::uintmax_t size = 0;
        while (std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
            std::error_code not_yet;
            const auto now_size = std::filesystem::file_size(recording_, not_yet);
            if (not_yet || now_size == size)
                continue;
            size = now_size;
            long long first_ns = 0;
            const sound so_far = read_card_recording(recording_, &first_ns);
            const auto tones = find_tones(so_far, silence_threshold);
            if (tones.size() > 4)
                break;
            if (tones.size() == 4 && tones.back().end + 48 >= so_far.samples.size()
                && milliseconds(so_far, so_far.samples.size() - tones.back().begin) >= 10) {
                sweep.signal(number);
                return monotonic_now_ms();
            }
        }
        ADD_FAILURE() << "could not catch a tone in progress";
        sweep.signal(number);
        return monotonic_now_ms();
    }

    using clock_type_ms = std::chrono::duration<double, std::milli>;

    card variant_;
    std::unique_ptr<stall_probe> stalls_;
    scratch_folder folder_;
    std::string recording_;
    process_options client_;
};

class EmulatedCard : public CardFixture, public ::testing::TestWithParam<card> {
protected:
    void SetUp() override { start_card(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Cards, EmulatedCard, ::testing::ValuesIn(cards), [](const auto& info) { return info.param.name; });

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
    const auto all = tones_in(heard, first_ns);
    const auto rows = split_lines(sweep.out);
    ASSERT_EQ(sweep.line_ms.size(), rows.size());
    // Each row with its tone, and without one only where the machine's record shows it lost.
    std::vector<tone_span> tones;
    std::vector<std::string> kept_rows;
    std::vector<double> printed;
    std::vector<bool> stalled;
    rhythm_allowance allowed; // the rows a stall broke, and the one before a row without its tone
    for (const auto& [row, tone] : rows_with_tones(heard, first_ns, all, sweep.line_ms)) {
        if (!tone) {
            allowed.stalled.back() = true;
            continue;
        }
        tones.push_back(*tone);
        kept_rows.push_back(rows[row]);
        printed.push_back(sweep.line_ms[row]);
        stalled.push_back(excused(heard, first_ns, *tone, row));
        allowed.stalled.push_back(stalled.back());
    }
    ASSERT_GE(tones.size(), 3u);
    std::vector<double> gaps, heard_starts;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        heard_starts.push_back(heard_ms(heard, first_ns, tones[k].begin));
        if (stalled[k])
            continue;
        const double length = milliseconds(heard, tones[k].end - tones[k].begin);
        EXPECT_NEAR(pitch_hz(heard, tones[k]), 440.0 + 5 * leading_spaces(kept_rows[k]), 1.0) << "tone " << k;
        EXPECT_NEAR(length, 100, 2) << "tone " << k;
        EXPECT_LT(tones[k].longest_dropout_ms, 3) << "tone " << k << " has a dropout";
        if (k + 1 < tones.size() && !stalled[k + 1]) {
            gaps.push_back(milliseconds(heard, tones[k + 1].begin - tones[k].end));
            EXPECT_GE(gaps.back(), 97) << "the pause after tone " << k << " should follow the end of the tone";
        }
    }
    expect_rhythm(GetParam().name, printed, heard_starts, true, allowed);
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
        lags.push_back(heard_ms(heard, first_ns, tones[k].begin) - asked_ms);
        EXPECT_GE(lags.back(), 0) << "tone " << k << " was heard before its Beep began";
        EXPECT_LE(lags.back(), GetParam().lag_within_ms) << "tone " << k;
    }
    EXPECT_LE(spread(lags), 10) << "each tone should be heard the same lag after it began";
    std::printf("%s: each tone heard %.2f-%.2f ms after it began; the first Beep took %.1f ms\n", GetParam().name.c_str(),
                *std::min_element(lags.begin(), lags.end()), *std::max_element(lags.begin(), lags.end()), calls[0].took_ms);
}

// Ctrl-Z on a card: sweep takes its sound off the card before it stops, so that its tone stops
// within what the card had been given (the lag), and nothing sounds until it is continued; then
// the rows are heard in rhythm again within two rows. On one card: the program has no branch
// for any.
class StoppedOnACard : public CardFixture, public ::testing::Test {
protected:
    void SetUp() override { start_card(cards[0]); }
};

TEST_F(StoppedOnACard, StoppedDuringAToneFallsSilentWithinTheLagAndThenCompletes)
{
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    as_a_job.time_lines = true;
    process sweep({SWEEP}, as_a_job);
    const double signalled_ms = signal_inside_tone(sweep, SIGTSTP);
    EXPECT_TRUE(wait_stopped(sweep, 1s)) << "sweep should stop itself on Ctrl-Z; its state is " << sweep.state();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sweep.state(), 'T') << "sweep should stay stopped until it is continued";
    const double continued_ms = monotonic_now_ms();
    sweep.signal(SIGCONT);
    const finished done = sweep.wait(60s);
    expect_complete_run(done);

    long long first_ns = 0;
    const sound heard = read_card_recording(recording_, &first_ns);
    const auto tones = tones_in(heard, first_ns);
    const auto at = [&](std::size_t sample) { return heard_ms(heard, first_ns, sample); };
    const auto after_stop = std::find_if(tones.begin(), tones.end(), [&](const tone_span& tone) { return at(tone.begin) > signalled_ms; });
    ASSERT_GE(after_stop - tones.begin(), 4) << "the fourth tone was playing when sweep was stopped";
    const double stopped_after = at((after_stop - 1)->end) - signalled_ms;
    EXPECT_LE(stopped_after, variant_.lag_within_ms) << "the sound should stop within the lag";
    if (after_stop != tones.end()) {
        EXPECT_GE(at(after_stop->begin), continued_ms) << "nothing should sound while the program is stopped";
    }

    const auto rows = split_lines(done.out);
    ASSERT_EQ(done.line_ms.size(), rows.size());
    const std::size_t printed_after = first_row_after(done.line_ms, continued_ms);
    const std::size_t first = printed_after + 2;
    ASSERT_LE(first + 10, rows.size()) << "the run should go on well past the continue";
    const std::size_t required = rows.size() - first;
    const auto heard_after = static_cast<std::size_t>(tones.end() - after_stop);
    EXPECT_GE(heard_after, required) << "every row from two after the continue should be heard; "
                                     << when(heard, tones, done.line_ms);
    EXPECT_LE(heard_after, rows.size() - printed_after) << "a tone for each row printed after the continue, no more; "
                                                        << when(heard, tones, done.line_ms);
    ASSERT_GE(tones.size(), required);
    std::vector<double> heard_starts;
    std::vector<bool> stalled;
    for (std::size_t k = tones.size() - required; k < tones.size(); ++k) {
        const std::size_t row = first + k - (tones.size() - required);
        heard_starts.push_back(at(tones[k].begin));
        stalled.push_back(excused(heard, first_ns, tones[k], k));
        if (stalled.back())
            continue;
        EXPECT_NEAR(pitch_hz(heard, tones[k]), 440.0 + 5 * leading_spaces(rows[row]), 1.0) << "row " << row;
        EXPECT_NEAR(milliseconds(heard, tones[k].end - tones[k].begin), 100, 2) << "row " << row;
        EXPECT_LT(tones[k].longest_dropout_ms, 3) << "row " << row << " has a dropout";
    }
    rhythm_allowance allowed;
    allowed.stalled = stalled;
    expect_rhythm(variant_.name + " from row " + std::to_string(first + 1),
                  {done.line_ms.begin() + static_cast<std::ptrdiff_t>(first), done.line_ms.end()}, heard_starts, true,
                  allowed, first);
    std::printf("%s: sound stopped %.1f ms after the stop signal\n", variant_.name.c_str(), stopped_after);
}

// In an orphaned process group (a program started by one that has since gone, or outside any
// shell's session), the kernel discards a stop: Ctrl-Z there must cost no sound either. Every
// tone is heard whole.
TEST_F(StoppedOnACard, AStopInAnOrphanedGroupIsDiscardedWithoutCostingSound)
{
    constexpr int rows = 12;
    std::vector<std::string> argv{TONE_PROBE, "--pause=100"};
    for (int row = 0; row < rows; ++row)
        argv.push_back(std::to_string(440 + 10 * row) + ":100");
    auto orphaned = client_;
    orphaned.own_session = true;
    process probe(argv, orphaned);
    signal_inside_tone(probe, SIGTSTP);
    const finished done = probe.wait(30s);
    ASSERT_EQ(done.exit_code, 0) << done.err;

    long long first_ns = 0;
    const sound heard = read_card_recording(recording_, &first_ns);
    const auto tones = tones_in(heard, first_ns);
    ASSERT_EQ(tones.size(), static_cast<std::size_t>(rows)) << "no tone lost to the stop";
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (excused(heard, first_ns, tones[k], k))
            continue;
        EXPECT_NEAR(pitch_hz(heard, tones[k]), 440.0 + 10 * static_cast<double>(k), 1.0) << "tone " << k;
        EXPECT_NEAR(milliseconds(heard, tones[k].end - tones[k].begin), 100, 2) << "tone " << k;
        EXPECT_LT(tones[k].longest_dropout_ms, 3) << "tone " << k << " has a dropout";
    }
}

// A machine that stalls (a shared virtual machine takes every core away for a while), or the
// program held up (SIGSTOP, which it cannot catch), 80 ms at a time, three times in a run: no row
// is without its tone; only the tones due during a stall may break; and from the second row
// after each stall, the lag is the one from before it, within 2 ms. A row printed late by the
// stall is heard late with it.
class StalledOnACard : public CardFixture, public ::testing::Test {
protected:
    void SetUp() override { start_card(cards[0]); }
};

TEST_F(StalledOnACard, EveryRowKeepsItsToneAndTheLagAfterEachStall)
{
    auto timed = client_;
    timed.time_lines = true;
    process sweep({SWEEP}, timed);
    const std::vector<double> stalls_ms = stop_three_times(sweep, 80ms);
    const finished done = sweep.wait(60s);
    expect_complete_run(done);
    long long first_ns = 0;
    const sound heard = read_card_recording(recording_, &first_ns);
    // A tone broken by a stall is one tone in pieces, the last of them ending in its place (the
    // end of a tone cut at its start, and the next row's tone after it, are two).
    const auto tones = joined_tones(find_tones(heard, silence_threshold), [&](const tone_span& tone, const tone_span& piece) {
        return milliseconds(heard, piece.end - tone.begin) < 150;
    });
    ASSERT_EQ(tones.size(), done.line_ms.size()) << "no row without its tone; " << when(heard, tones, done.line_ms);
    const auto near_a_stall = [&](double printed_ms) {
        return std::any_of(stalls_ms.begin(), stalls_ms.end(),
                           [&](double stall) { return printed_ms > stall - 300 && printed_ms < stall + 80 + 250; });
    };
    std::vector<double> lags;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        lags.push_back(heard_ms(heard, first_ns, tones[k].begin) - done.line_ms[k]);
        if (k == 0 || near_a_stall(done.line_ms[k]) || excused(heard, first_ns, tones[k], k))
            continue;
        EXPECT_NEAR(milliseconds(heard, tones[k].end - tones[k].begin), 100, 2) << "tone " << k << " whole";
        EXPECT_LT(tones[k].longest_dropout_ms, 3) << "tone " << k << " has a dropout";
    }
    for (const double stall : stalls_ms) {
        const double lag_before = ::lag_before(lags, done.line_ms, stall);
        ASSERT_FALSE(std::isnan(lag_before)) << "no row printed in the two seconds before the stall";
        // From the second row printed after the stall, the lag is the one before (the median of
        // five rows, as the lag before is): a timeline that the stall moved would move them all.
        // Each row on its own is within a row's bound (expect_rhythm's): a busy machine may hold
        // sweep up for a few milliseconds between a row's print and its Beep, at any row.
        const std::size_t first_after = first_row_after(done.line_ms, stall + 80) + 1;
        ASSERT_LT(first_after + 5, lags.size());
        std::vector<double> after(lags.begin() + static_cast<std::ptrdiff_t>(first_after),
                                  lags.begin() + static_cast<std::ptrdiff_t>(first_after + 5));
        for (std::size_t k = 0; k < after.size(); ++k)
            EXPECT_NEAR(after[k], lag_before, row_within_ms) << "row " << first_after + k << ", after the stall at "
                                                             << stall - done.line_ms[0] << " ms";
        std::sort(after.begin(), after.end());
        const double lag_after = after[after.size() / 2];
        EXPECT_NEAR(lag_after, lag_before, 2) << "after the stall at " << stall - done.line_ms[0] << " ms";
        std::printf("stalled 80 ms at %.0f ms: lag %.2f ms before, %.2f ms from the second row after\n",
                    stall - done.line_ms[0], lag_before, lag_after);
    }
}

} // namespace
