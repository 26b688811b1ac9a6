#include "callback/cycle_stream.h"

#include <algorithm>

#include "common/timeline.h"
#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// The lag is found over this many cycles: a server's first cycles for a new stream may come
// unevenly, before the graph has settled.
constexpr int cycles_to_find = 4;
// Room in the lag for the cycles' own unevenness: a timer-driven graph wakes a little late.
constexpr auto cycle_jitter = 2ms;
// A timeline that moved by more than this was followed: a device's clock drifts from ours by a
// millisecond in half a minute. The tone sounding plays on whole through a server's lost cycle or
// two (its hole is the server's, and a jump in its samples would be heard besides); one that
// jumped on by more than jumped_beyond (a server frozen, or gone and back) moves the tone
// sounding too, so that what is left of it keeps its time, and it is cut, not heard late.
constexpr auto moved_beyond = 1ms;
constexpr auto jumped_beyond = 50ms;
// A tone whose place is at most this far, or a cycle, into what was filled still starts, that
// much late: its place passed as the server's cycle or delay grew.
constexpr auto late_by = 10ms;
// Cycles that stop for this long have stopped (a server frozen or gone): tones are not heard.
constexpr auto stopped_after = 200ms;
// A lag comes down only as a tone is placed after a pause at least this long.
constexpr auto lowered_after_a_pause = 50ms;

} // namespace

sound_output::play_result cycle_stream::play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    const auto asked = clock_type::now();
    if (!requests_.hand_over({frequency_hz, duration_ms, asked}))
        return {false, asked}; // the server has taken none for seconds
    const bool heard = playing();
    last_tone_end_ = std::max(last_tone_end_, asked + std::chrono::milliseconds(duration_ms));
    return {heard, asked};
}

bool cycle_stream::playing() const
{
    // The time first: read late, it can only find a cycle that came meanwhile too old.
    const auto now = clock_type::now().time_since_epoch().count();
    return stage_.load() == stage::placing
        && now - last_filled_at_.load() < clock_type::duration(stopped_after).count();
}

bool cycle_stream::wait_playing(clock_type::time_point until) const
{
    for (;;) {
        const std::uint32_t seen = stage_changes_.load();
        if (playing() || stage_.load() == stage::unanswered || clock_type::now() >= until)
            return playing();
        wait_change(stage_changes_, seen, until);
    }
}

void cycle_stream::answering(bool answered)
{
    if (!answered) {
        stage_.store(stage::unanswered);
    } else {
        auto unanswered = stage::unanswered;
        stage_.compare_exchange_strong(unanswered, stage::awaiting_cycles);
    }
    note_stage_change();
}

void cycle_stream::ended()
{
    anew_.store(true);
    // A try that none answered has no cycles to end.
    auto seen = stage_.load();
    while (seen != stage::unanswered && !stage_.compare_exchange_weak(seen, stage::awaiting_cycles)) {
    }
}

void cycle_stream::note_stage_change()
{
    stage_changes_.fetch_add(1);
    wake_waiting(stage_changes_);
}

clock_type::time_point cycle_stream::heard_by() const
{
    return last_tone_end_ + lag() + 2 * clock_type::duration(cycle_length_.load());
}

// The server's realtime thread, from here on: nothing blocks or allocates.

void cycle_stream::fill(std::span<std::int16_t> block, unsigned rate, clock_type::time_point cycle_began,
                        clock_type::time_point first_heard, std::int64_t position)
{
    if (rate != rate_)
        start_at_rate(rate, position);
    if (anew_.exchange(false))
        start_anew(position);
    if (call_again(block, position))
        return;
    follow_server(first_heard, position, static_cast<std::int64_t>(block.size()));
    keep_lag(cycle_began, first_heard, block.size());
    take_requests(rate, cycle_began, first_heard);
    if (lag_.load() != 0) {
        lower_lag();
        tones_.place([&](clock_type::time_point asked) { return frame_heard(asked); }, frames_written_,
                     std::max(frames_in(rate, late_by), static_cast<std::int64_t>(block.size())));
    }
    write_block(block);
    tones_.written(last_block_from_); // kept through the next call, which may write this block again
    count_cycle();
}

// A stream at another rate: tones are made anew for it.
void cycle_stream::start_at_rate(unsigned rate, std::int64_t position)
{
    rate_ = rate;
    frames_written_ = 0;
    last_block_from_ = 0;
    tones_.clear();
    start_anew(position);
}

// A new stream (the last one ended, or the rate changed): its timeline and its lag are found
// anew, the lag from its first cycle where tones are played meanwhile (a stream played before),
// and raised where the next need more. The tones waiting wait on, and one placed on the old
// stream is heard on the new one from where its time has come to.
void cycle_stream::start_anew(std::int64_t position)
{
    anchor_frame_ = -1;
    next_position_ = position;
    last_call_position_ = -1;
    second_call_frames_ = 0;
    lag_cycles_seen_ = lag_.load() != 0 ? cycles_to_find - 1 : 0;
    needed_.clear();
    lag_.store(0);
    tones_.start_again(frames_written_);
}

// A second call in one cycle, given that cycle's time and count again (PipeWire's adapter asking
// for more, or a late wake-up after a cycle it left us out of; JACK's callback run twice after a
// stop). Queued after the first, its block follows it: where the next cycle's time shows it
// unheard, its frames are played again. In place of the first, it is the cycle's own again.
bool cycle_stream::call_again(std::span<std::int16_t> block, std::int64_t position)
{
    const bool again = anchor_frame_ >= 0 && position == last_call_position_;
    last_call_position_ = position;
    if (!again)
        return false;
    TRACE("called again in the cycle at %lld", static_cast<long long>(position));
    if (again_ == second_call::replaces_first)
        frames_written_ = last_block_from_;
    else
        second_call_frames_ += static_cast<std::int64_t>(block.size());
    write_block(block);
    return true;
}

void cycle_stream::write_block(std::span<std::int16_t> block)
{
    last_block_from_ = frames_written_;
    std::fill(block.begin(), block.end(), 0);
    tones_.mix(block, frames_written_);
    frames_written_ += static_cast<std::int64_t>(block.size());
}

clock_type::duration cycle_stream::moved_by(clock_type::time_point first_heard) const
{
    return first_heard - (anchor_time_ + duration_of(rate_, frames_written_ - anchor_frame_));
}

// Where the server's count and time show it played other than what was written: a second call's
// block it did not play is played again, frames it took without us are skipped, and a timeline
// that moved is followed.
void cycle_stream::follow_server(clock_type::time_point first_heard, std::int64_t position, std::int64_t frames)
{
    if (const auto unheard = duration_of(rate_, second_call_frames_);
        second_call_frames_ > 0 && moved_by(first_heard) + unheard <= moved_beyond
        && moved_by(first_heard) + unheard >= -moved_beyond) {
        TRACE("%lld frames were not played: played again", static_cast<long long>(second_call_frames_));
        frames_written_ -= second_call_frames_;
    }
    second_call_frames_ = 0;
    const std::int64_t skipped = position - next_position_;
    next_position_ = position + frames;
    if (anchor_frame_ < 0) {
        anchor_frame_ = frames_written_;
        anchor_time_ = first_heard;
        return;
    }
    if (const auto lost = moved_by(first_heard); skipped > 0 && skipped < frames_in(rate_, jumped_beyond) && lost > moved_beyond)
        skip_lost(lost, skipped);
    if (const auto moved = moved_by(first_heard); moved > moved_beyond || moved < -moved_beyond) {
        TRACE("timeline moved %.2f ms", std::chrono::duration<double, std::milli>(moved).count());
        // A server never goes back in time: a timeline found earlier was our estimate's error,
        // and the tone sounding plays on.
        tones_.rebase(-frames_in(rate_, moved), frames_written_, moved > jumped_beyond);
        anchor_frame_ = frames_written_;
        anchor_time_ = first_heard;
    }
}

// Frames the server took without us (it left us out of a cycle or two) are lost from the stream,
// as many as this cycle is heard later than the timeline had it, and no more than its count went
// on by: the tone sounding skips them, and keeps its time. Where the count went on but the cycle
// is heard where the timeline had it, nothing of ours was lost.
void cycle_stream::skip_lost(clock_type::duration lost, std::int64_t skipped)
{
    const std::int64_t frames = lost + moved_beyond >= duration_of(rate_, skipped) ? skipped : frames_in(rate_, lost);
    TRACE("the server went on without us for %lld frames", static_cast<long long>(frames));
    frames_written_ += frames;
    tones_.written(frames_written_);
}

// The lag is found over the first cycles, and raised at once where a cycle needs more.
void cycle_stream::keep_lag(clock_type::time_point cycle_began, clock_type::time_point first_heard, std::size_t frames)
{
    const auto cycle = duration_of(rate_, static_cast<std::int64_t>(frames));
    cycle_length_.store(cycle.count());
    const auto needed = first_heard - cycle_began + std::max(cycle, cycle_asked_) + cycle_jitter;
    needed_.note(cycle_began, needed);
    if (lag_.load() != 0 && needed > lag()) {
        TRACE("lag raised: %.2f ms", std::chrono::duration<double, std::milli>(needed).count());
        lag_.store(needed.count());
    }
    if (lag_.load() == 0 && ++lag_cycles_seen_ >= cycles_to_find) {
        lag_.store(needed_.recent().count());
        TRACE("lag found: %.2f ms (heard %.2f ms after the cycle began, %zu frames a cycle)",
              std::chrono::duration<double, std::milli>(lag()).count(),
              std::chrono::duration<double, std::milli>(first_heard - cycle_began).count(), frames);
    }
}

// A lag above what the last second's cycles needed (a cycle or a delay that grew, and went back)
// comes down as the next tone is placed, where it follows a pause: by a step at most, so that
// the pause is that much shorter and no more. The tones placed keep their places, and the next
// is placed where it is still to come, whole.
void cycle_stream::lower_lag()
{
    const auto asked = tones_.first_waiting();
    const auto step = needed_.lowering(lag());
    if (!asked || step == clock_type::duration{})
        return;
    const std::int64_t start = frame_heard(*asked - step);
    const bool after_a_pause = tones_.last_end() < 0 || start - tones_.last_end() >= frames_in(rate_, lowered_after_a_pause);
    if (!after_a_pause || start < frames_written_)
        return;
    lag_.store((lag() - step).count());
    TRACE("lag lowered: %.2f ms", std::chrono::duration<double, std::milli>(lag()).count());
}

std::int64_t cycle_stream::frame_heard(clock_type::time_point asked) const
{
    return anchor_frame_ + frames_in(rate_, asked + lag() - anchor_time_);
}

void cycle_stream::count_cycle()
{
    // The time before the stage: a stage that says tones are placed is never read with an older time.
    const auto previous_fill = last_filled_at_.exchange(clock_type::now().time_since_epoch().count());
    const stage next = lag_.load() != 0 ? stage::placing : stage::finding_lag;
    const stage previous = stage_.exchange(next);
    // Tones are placed from here on, and may not have been as the first tone's wait last looked
    // (the lag found, cycles back after the stream ended or stopped): it is woken. The time is
    // read after the exchanges, so after any the wait read; this is rare, and only asks the
    // kernel to wake it: this thread never waits.
    const auto after = clock_type::now().time_since_epoch().count();
    if (next == stage::placing
        && (previous != stage::placing || after - previous_fill >= clock_type::duration(stopped_after).count()))
        note_stage_change();
}

// Tones that would have ended before this cycle is heard (handed over while the server was away)
// are not kept: they would only take the room of those still on time. A lag not yet found is no
// less than the cycle's own delay.
void cycle_stream::take_requests(unsigned rate, clock_type::time_point cycle_began, clock_type::time_point first_heard)
{
    const auto lag_at_least = std::max(lag(), first_heard - cycle_began);
    requests_.take([&](const tone_request& asked) {
        if (asked.asked + lag_at_least + std::chrono::milliseconds(asked.duration_ms) >= first_heard)
            tones_.add(asked.asked, tone(asked.frequency_hz, rate, asked.duration_ms));
    });
}

} // namespace platform
