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
    // A second call in one cycle, given that cycle's time and count again (PipeWire's adapter
    // asking for more, or a late wake-up after a cycle it left us out of): its block follows the
    // first. Whether the server played it, the next cycle's time tells: where it shows the block
    // unheard, its frames are played again.
    const bool again = anchor_frame_ >= 0 && position == last_call_position_;
    last_call_position_ = position;
    if (again) {
        TRACE("called again in the cycle at %lld", static_cast<long long>(position));
        write_block(block);
        second_call_frames_ += static_cast<std::int64_t>(block.size());
        return;
    }
    follow_server(first_heard, position, static_cast<std::int64_t>(block.size()));
    keep_lag(cycle_began, first_heard, block.size());
    take_requests(rate, first_heard);
    if (lag_.load() != 0)
        tones_.place([&](clock_type::time_point asked) { return anchor_frame_ + frames_in(rate, asked + lag() - anchor_time_); },
                     frames_written_, std::max(frames_in(rate, late_by), static_cast<std::int64_t>(block.size())));
    write_block(block);
    tones_.written(frames_written_);
    count_cycle();
}

// A stream at another rate: tones are made anew for it.
void cycle_stream::start_at_rate(unsigned rate, std::int64_t position)
{
    rate_ = rate;
    frames_written_ = 0;
    anchor_frame_ = -1;
    second_call_frames_ = 0;
    tones_.clear();
    next_position_ = position;
}

void cycle_stream::write_block(std::span<std::int16_t> block)
{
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

// The lag is found over the first cycles, and raised at once where a cycle needs more; it is
// never lowered.
void cycle_stream::keep_lag(clock_type::time_point cycle_began, clock_type::time_point first_heard, std::size_t frames)
{
    const auto cycle = duration_of(rate_, static_cast<std::int64_t>(frames));
    cycle_length_.store(cycle.count());
    const auto needed = first_heard - cycle_began + std::max(cycle, cycle_asked_) + cycle_jitter;
    lag_needed_ = std::max(lag_needed_, needed);
    if (lag_.load() != 0 && lag_needed_ > lag()) {
        TRACE("lag raised: %.2f ms", std::chrono::duration<double, std::milli>(lag_needed_).count());
        lag_.store(lag_needed_.count());
    }
    if (lag_.load() == 0 && ++lag_cycles_seen_ >= cycles_to_find) {
        lag_.store(lag_needed_.count());
        TRACE("lag found: %.2f ms (heard %.2f ms after the cycle began, %zu frames a cycle)",
              std::chrono::duration<double, std::milli>(lag_needed_).count(),
              std::chrono::duration<double, std::milli>(first_heard - cycle_began).count(), frames);
    }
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
// are not kept: they would only take the room of those still on time.
void cycle_stream::take_requests(unsigned rate, clock_type::time_point first_heard)
{
    requests_.take([&](const tone_request& asked) {
        if (lag_.load() == 0 || asked.asked + lag() + std::chrono::milliseconds(asked.duration_ms) >= first_heard)
            tones_.add(asked.asked, tone(asked.frequency_hz, rate, asked.duration_ms));
    });
}

} // namespace platform
