// When a tone has been heard to its end, reckoned from what a device reports while it plays.
//
// A device reports two things: how much of what was written it has taken (its position), and
// its delay, the time until a sample written now would be heard. Devices differ in what their
// position means:
//  - A card's position is what it has played: on many cards it moves a period at a time, when
//    the period has been played. Its delay is then right just after each move and stale until
//    the next one.
//  - A sound server (and JACK) takes samples ahead of playing them: JACK a cycle at a time, at
//    the cycle's start, to be played over the cycle. ALSA's jack plugin reports as delay only
//    what it has not yet taken, so the delay runs out up to a cycle before the last sample
//    taken has played; PipeWire's PulseAudio server reports its delay up to a cycle early.
// A device that has taken more than it can have played in the time since the tone started
// shows that it takes ahead. Then the tone is over once the device has taken all of it and the
// delay has run out, and, unless its delay keeps time of its own, once the samples taken with
// its last one have had time to play. A device
// that has never taken ahead over several tones plays as it takes, and its delay alone says
// when the tone is over. Until that is known, a device is taken to take ahead: that costs a
// card at most two periods on its first few tones, where the other way round would end a tone
// early on a sound server.
#pragma once

#include <cstdint>

#include "waiting.h"

namespace platform {

// What is known of a device from the tones it has played so far.
class device_habits {
public:
    // Whether a device is known to play as it takes: never seen taking ahead over enough tones.
    bool plays_as_it_takes() const { return !takes_ahead_ && tones_in_step_ >= tones_to_trust; }

    // After each tone played to its end: whether the device took ahead in it.
    void tone_played(bool took_ahead);

private:
    static constexpr int tones_to_trust = 5;
    bool takes_ahead_ = false;
    int tones_in_step_ = 0;
};

class tone_end {
public:
    // started: a moment no later than the device may have begun to play the tone. The device
    // was given tone_frames of the tone, then silence, written_frames in all.
    tone_end(clock_type::time_point started, unsigned rate, std::int64_t tone_frames, std::int64_t written_frames,
             const device_habits& habits);

    // A reading taken at a moment: how much of what was written the device still holds, and its
    // delay, both in frames.
    void read(clock_type::time_point at, std::int64_t queued, std::int64_t delay);

    // The device ran dry (an underrun) at a moment: it has taken everything, and its delay
    // can no longer be read; the last reading of it stands.
    void ran_dry(clock_type::time_point at);

    // Whether the device has taken any of the tone yet; all of it.
    bool taking() const { return taken_ > 0; }
    bool taken_all() const { return last_taken_; }
    // Whether it took more than it can have played.
    bool took_ahead() const { return took_ahead_; }

    // When the tone would end, had the device begun to play it at once.
    clock_type::time_point due() const;

    // When the tone will have been heard to its end, as far as the readings tell; a moment in
    // the future when that is not known yet.
    bool known() const;
    clock_type::time_point at() const;

private:
    clock_type::duration frames_to_time(std::int64_t frames) const;

    clock_type::time_point started_;
    unsigned rate_;
    std::int64_t tone_frames_;
    std::int64_t written_frames_;
    bool trust_delay_;
    bool took_ahead_ = false;
    std::int64_t taken_ = 0;
    std::int64_t delay_ = -1;
    bool read_ = false;
    // The delay's reckoning, from the last reading; and from the last reading that showed
    // something new. On a device that plays as it takes, one that shows the same position and
    // delay again was taken since the device last moved, and is stale. A sound server's
    // figure, on the other hand, may be stale until its next reading puts it right.
    clock_type::time_point delay_ends_;
    clock_type::time_point fresh_delay_ends_;
    // Once the device has taken the last of the tone: until when the samples it took with it
    // may still be playing, had it just begun to play them.
    clock_type::time_point last_taken_plays_until_;
    bool last_taken_ = false;
    // The delay was longer than what the device holds: it counts the time to the listener
    // beyond that (a sound server's latency), and is to be believed; a delay that is just what
    // the device holds leaves out what it has taken and still plays (JACK's cycle).
    bool delay_keeps_time_ = false;
};

} // namespace platform
