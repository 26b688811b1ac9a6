// When a tone has been heard to its end, reckoned from simulated devices' readings: cards whose
// position moves a period at a time or smoothly, at several rates and odd periods, with a
// buffer shorter than a tone; JACK, which takes a cycle at its start and reports as delay only
// what it has not taken; a sound server that takes the whole tone at once. The reckoning must
// never end a tone before it has been heard, and not much after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "tone_end.h"

namespace {

using platform::clock_type;
using platform::device_habits;
using platform::tone_end;

enum class takes {
    as_it_plays,      // a card: its position is what it has played
    at_cycle_start,   // JACK: a whole cycle, at the cycle's start, to be played over the cycle
    all_at_once,      // a sound server that takes everything and reports its latency
};

struct device_model {
    std::string name;
    takes how;
    unsigned rate;
    std::int64_t step;      // frames the position moves by at a time; 1 moves smoothly
    double lag_ms;          // from the tone's start to the card starting, or to the first cycle
    std::int64_t buffer;    // frames it holds; a card with less than a tone starts as it is written
};

void PrintTo(const device_model& model, std::ostream* out)
{
    *out << model.name;
}

constexpr double server_latency_ms = 30;

// A device playing one 100 ms tone followed by a period of silence, read every millisecond as
// the sound device reads it.
class simulated_device {
public:
    explicit simulated_device(const device_model& model)
        : m_(model), tone_(model.rate / 10), written_(tone_ + std::max<std::int64_t>(model.step, 512))
    {
        if (m_.how == takes::at_cycle_start) {
            // The frame that ends the tone is taken in the cycle that begins at or after...
            double cycle = m_.lag_ms;
            std::int64_t taken = 0;
            while (taken + m_.step < tone_) {
                taken += m_.step;
                cycle += ms(m_.step);
            }
            true_end_ms_ = cycle + ms(tone_ - taken);
        } else {
            true_end_ms_ = start_ms() + ms(tone_);
        }
    }

    std::int64_t tone_frames() const { return tone_; }
    std::int64_t written_frames() const { return written_; }
    double true_end_ms() const { return true_end_ms_; }
    // A buffer shorter than what is written is first read once the last write has returned.
    double first_reading_ms() const { return written_ > m_.buffer ? start_ms() + ms(written_ - m_.buffer) : 0; }

    // What the device holds, and its delay, both in frames.
    std::pair<std::int64_t, std::int64_t> reading(double at_ms) const
    {
        const std::int64_t taken = taken_by(at_ms);
        if (m_.how == takes::all_at_once) {
            const double heard_until = start_ms() + ms(written_);
            const auto delay = static_cast<std::int64_t>(std::max(0.0, (heard_until - at_ms) * m_.rate / 1000));
            return {written_ - taken, delay};
        }
        return {written_ - taken, written_ - taken};
    }

private:
    double ms(std::int64_t frames) const { return static_cast<double>(frames) * 1000 / m_.rate; }
    double start_ms() const { return m_.how == takes::all_at_once ? m_.lag_ms + server_latency_ms : m_.lag_ms; }

    std::int64_t taken_by(double at_ms) const
    {
        if (at_ms < m_.lag_ms)
            return 0;
        switch (m_.how) {
        case takes::as_it_plays: {
            const auto played = static_cast<std::int64_t>(std::floor((at_ms - m_.lag_ms) * m_.rate / 1000));
            return std::min(written_, played / m_.step * m_.step);
        }
        case takes::at_cycle_start: {
            const auto cycles = static_cast<std::int64_t>(std::floor((at_ms - m_.lag_ms) * m_.rate / 1000 / m_.step)) + 1;
            return std::min(written_, cycles * m_.step);
        }
        case takes::all_at_once:
            return written_;
        }
        return 0;
    }

    device_model m_;
    std::int64_t tone_;
    std::int64_t written_;
    double true_end_ms_ = 0;
};

// Reads the device every millisecond until the reckoning says the tone is over; returns how long
// after the tone was truly heard to its end that was (negative: too soon).
double reckoned_past_true_end(const device_model& model, device_habits& habits)
{
    const simulated_device device(model);
    const auto started = clock_type::time_point{} + std::chrono::hours(1);
    const auto at = [&](double ms) {
        return started + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    tone_end end(started, model.rate, device.tone_frames(), device.written_frames(), habits);
    for (double now = device.first_reading_ms(); now < 1000; now += 1) {
        const auto [queued, delay] = device.reading(now);
        end.read(at(now), queued, delay);
        if (end.known() && at(now) >= end.at()) {
            habits.tone_played(end.took_ahead());
            const double ended = std::chrono::duration<double, std::milli>(std::max(at(now), end.at()) - started).count();
            return ended - device.true_end_ms();
        }
    }
    ADD_FAILURE() << model.name << ": the tone never ended";
    return 1e9;
}

class Cards : public ::testing::TestWithParam<device_model> {};

// A card is taken to take ahead until it has shown over several tones that it does not: until
// then, a tone may end up to two of its steps and two readings late, never early; after,
// within a reading.
TEST_P(Cards, TonesEndWhenHeardAndPromptlyOnceTheCardIsKnown)
{
    const device_model& card = GetParam();
    device_habits habits;
    const double step_ms = static_cast<double>(card.step) * 1000 / card.rate;
    for (int tone = 0; tone < 8; ++tone) {
        const bool known = habits.plays_as_it_takes();
        const double late = reckoned_past_true_end(card, habits);
        EXPECT_GE(late, -0.05) << "tone " << tone << " ended before it was heard";
        EXPECT_LE(late, known ? 1.1 : 2 * step_ms + 2.1) << "tone " << tone << (known ? ", card known" : "");
    }
    EXPECT_TRUE(habits.plays_as_it_takes()) << "a card should be known for one after a few tones";
}

INSTANTIATE_TEST_SUITE_P(
    Position, Cards,
    ::testing::Values(device_model{"period_1024_at_48k", takes::as_it_plays, 48000, 1024, 0.3, 16384},
                      device_model{"odd_period_940_at_44k1", takes::as_it_plays, 44100, 940, 0.7, 3760},
                      device_model{"period_1024_at_96k", takes::as_it_plays, 96000, 1024, 0.1, 8192},
                      device_model{"short_buffer_4096_at_48k", takes::as_it_plays, 48000, 1024, 0.2, 4096},
                      device_model{"smooth_at_48k", takes::as_it_plays, 48000, 1, 0.5, 16384},
                      device_model{"smooth_short_buffer_at_96k", takes::as_it_plays, 96000, 1, 0.5, 4096}),
    [](const auto& info) { return info.param.name; });

// JACK's first cycle after a tone starts may come at any moment of a cycle, and tone after
// tone: the reckoning must hold at every phase, including the one where JACK takes its first
// cycle just as a card would have played it, which alone cannot be told from a card.
TEST(Jack, TonesNeverEndBeforeTheLastCycleTakenHasPlayed)
{
    for (const std::int64_t cycle : {256, 1024, 2048}) {
        device_habits habits;
        const double cycle_ms = static_cast<double>(cycle) * 1000 / 48000;
        for (int phase = 0; phase <= 16; ++phase) {
            const double lag = std::min(phase / 16.0 * cycle_ms, cycle_ms - 0.05);
            const device_model jack{"jack", takes::at_cycle_start, 48000, cycle, lag, 65536};
            const double late = reckoned_past_true_end(jack, habits);
            EXPECT_GE(late, -0.05) << "cycle " << cycle << ", first after " << lag << " ms: ended too soon";
            EXPECT_LE(late, 1.1) << "cycle " << cycle << ", first after " << lag << " ms";
        }
        EXPECT_FALSE(habits.plays_as_it_takes());
    }
}

// Tones whose first cycle comes just as a card would have played it look like a card's. Four
// in a row still leave JACK untrusted, and a later tone at another phase shows it for what it
// is. (Five in a row would have it taken for a card: in the sweep's rhythm the phase is the
// same from row to row, about 13 ms into a 1024-frame cycle, far from that.)
TEST(Jack, TonesThatStartJustAsACardWouldStillNeverEndEarly)
{
    device_habits habits;
    const double cycle_ms = 1024 * 1000.0 / 48000;
    for (int tone = 0; tone < 8; ++tone) {
        const double lag = tone < 4 ? cycle_ms - 0.01 : 13;
        const device_model jack{"jack", takes::at_cycle_start, 48000, 1024, lag, 65536};
        EXPECT_GE(reckoned_past_true_end(jack, habits), -0.05) << "tone " << tone;
    }
    EXPECT_FALSE(habits.plays_as_it_takes());
}

// A device seen taking ahead once is never trusted to play as it takes, however many tones
// follow in which it looked as if it did.
TEST(DeviceHabits, OneToneTakenAheadIsRememberedForGood)
{
    device_habits habits;
    habits.tone_played(true);
    for (int tone = 0; tone < 20; ++tone)
        habits.tone_played(false);
    EXPECT_FALSE(habits.plays_as_it_takes());

    device_habits card;
    for (int tone = 0; tone < 4; ++tone)
        card.tone_played(false);
    EXPECT_FALSE(card.plays_as_it_takes()) << "four tones are not enough to know a card";
    card.tone_played(false);
    EXPECT_TRUE(card.plays_as_it_takes());
}

TEST(SoundServer, AToneTakenAllAtOnceEndsWhenItsDelayRunsOut)
{
    device_habits habits;
    for (const unsigned rate : {44100u, 48000u, 96000u}) {
        const device_model server{"server", takes::all_at_once, rate, 512, 2, 65536};
        const double late = reckoned_past_true_end(server, habits);
        EXPECT_GE(late, -0.05) << rate << " Hz";
        EXPECT_LE(late, 1.1) << rate << " Hz";
    }
    EXPECT_FALSE(habits.plays_as_it_takes());
}

// A sound server that reports an underrun once it has taken everything, its sink's latency
// still to come: the last reading of the delay stands.
TEST(SoundServer, AnUnderrunOnceAllIsTakenDoesNotEndTheToneBeforeItsDelay)
{
    const auto started = clock_type::time_point{} + std::chrono::hours(1);
    tone_end end(started, 48000, 4800, 4800 + 512, device_habits{});
    // All taken at once, heard from 40 ms on: the tone ends at 140 ms.
    end.read(started + std::chrono::milliseconds(1), 0, (140 - 1) * 48 + 512);
    end.ran_dry(started + std::chrono::milliseconds(60));
    ASSERT_TRUE(end.known());
    EXPECT_GE(end.at(), started + std::chrono::milliseconds(140));
}

// The longest tone a caller can ask for: its end is reckoned without overflowing.
TEST(ToneEnd, TheLongestToneIsDueWhenItsDurationHasPassed)
{
    const auto started = clock_type::time_point{} + std::chrono::hours(1);
    const std::int64_t frames = std::int64_t{48000} * 4294967295 / 1000;
    const tone_end end(started, 48000, frames, frames + 1024, device_habits{});
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(end.due() - started).count(), 4294967295);
}

} // namespace
