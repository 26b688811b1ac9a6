// What a stream keeps of the terminal's stop until it plays again: where its sound was cut (the
// moment of Beep's heard last), and then how far the tones it kept move on. Each back end's stream
// keeps one. Why: "Ctrl-Z and fg" in docs/how-it-works.md.
#pragma once

#include <optional>

#include "common/suspend_request.h"
#include "common/tone_queue.h"
#include "common/waiting.h"

namespace platform {

class kept_across_stop {
public:
    // The stream is taken off for a stop, its sound heard up to that moment, where it is known
    // (kept from an earlier stop where it is not). A stop that comes before the stream has reached
    // where it played again from cuts nothing after it.
    void stopped(std::optional<clock_type::time_point> heard_up_to);
    // Whether the stream is to play again after a stop, its tones not yet moved on.
    bool pending() const { return pending_; }
    // The moment heard last before the stop, where known.
    const std::optional<clock_type::time_point>& heard_up_to() const { return heard_up_to_; }
    // The stream plays again: the tones move on by `moved` (none where the continue no longer
    // waits for the sound: suspend_request::played_again says), so that the moment heard last is
    // heard where `moved` puts it. Lock-free, allocating nothing: a server's realtime thread may.
    void play_again(tone_queue& tones, clock_type::duration moved, suspend_request* suspension);
    // The stream will not play again soon (its device failed): the continue waits no longer, and
    // the tones kept are dropped as their time passes.
    void give_up(suspend_request* suspension);

private:
    bool pending_ = false;
    std::optional<clock_type::time_point> heard_up_to_;
    std::optional<clock_type::time_point> played_again_from_; // after the last stop
};

} // namespace platform
