/*
 * Reckons when a tone, written with silence after it, has been heard to its end. Each reading
 * renews an estimate from the delay, and the one that takes the tone's last frame adds a second
 * from the frames taken. The latest that applies is the end, never sooner than the tone's own
 * length. The habits are consulted only at construction, so a tone's outcome counts for those
 * constructed after it is recorded.
 */
#include "tone_end.h"

#include <algorithm>

namespace platform {

void device_habits::tone_played(bool took_ahead)
{
    // Taking ahead once settles it: the flag is never cleared, whatever later tones show.
    if (took_ahead)
        takes_ahead_ = true;
    else
        ++tones_in_step_;
}

tone_end::tone_end(clock_type::time_point started, unsigned rate, std::int64_t tone_frames,
                   std::int64_t written_frames, const device_habits& habits)
    : started_(started),
      rate_(rate),
      tone_frames_(tone_frames),
      written_frames_(written_frames),
      trust_delay_(habits.plays_as_it_takes())
{
}

void tone_end::read(clock_type::time_point at, std::int64_t queued, std::int64_t delay)
{
    const std::int64_t taken = written_frames_ - queued;
    // What the device can have played since the tone started, with a quarter of a millisecond
    // to spare for the clocks' own steps.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - started_).count();
    // At 48000 frames a second, 10 ms allow 480 + 12 = 492 frames.
    const std::int64_t playable = since / 1000000000 * rate_ + since % 1000000000 * rate_ / 1000000000 + rate_ / 4000;
    if (taken > playable) {
        took_ahead_ = true;
        trust_delay_ = false;
    }
    if (delay > queued + rate_ / 1000)
        delay_keeps_time_ = true;
    // The silence behind the tone is left out: with 4800 written, 3840 of them tone, a delay of
    // 1440 leaves 480 frames.
    const auto delay_ends = at + frames_to_time(delay - (written_frames_ - tone_frames_));
    if (!read_ || taken != taken_ || delay != delay_)
        fresh_delay_ends_ = delay_ends;
    delay_ends_ = delay_ends;
    if (!last_taken_ && taken >= tone_frames_) {
        last_taken_ = true;
        // Counts from the previous reading's taken_, so it must come before the update below.
        last_taken_plays_until_ = at + frames_to_time(tone_frames_ - taken_);
    }
    taken_ = taken;
    delay_ = delay;
    read_ = true;
}

void tone_end::ran_dry(clock_type::time_point at)
{
    if (!last_taken_) {
        last_taken_ = true;
        last_taken_plays_until_ = at + frames_to_time(tone_frames_ - taken_);
    }
    // With no reading to stand on, the delay is reckoned to end now.
    if (!read_)
        delay_ends_ = fresh_delay_ends_ = at;
    taken_ = written_frames_;
    read_ = true;
}

bool tone_end::known() const
{
    return read_ && (trust_delay_ || last_taken_);
}

clock_type::time_point tone_end::due() const
{
    return started_ + frames_to_time(tone_frames_);
}

clock_type::time_point tone_end::at() const
{
    auto end = due();
    if (read_)
        end = std::max(end, trust_delay_ ? fresh_delay_ends_ : delay_ends_);
    if (!trust_delay_ && !delay_keeps_time_ && last_taken_)
        end = std::max(end, last_taken_plays_until_);
    return end;
}

clock_type::duration tone_end::frames_to_time(std::int64_t frames) const
{
    // In whole seconds and the rest, so that the longest tone does not overflow.
    const std::chrono::nanoseconds time(frames / rate_ * 1000000000 + frames % rate_ * 1000000000 / rate_);
    return std::chrono::duration_cast<clock_type::duration>(time);
}

} // namespace platform
