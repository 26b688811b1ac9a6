/*
 * Turns each cut in the sound into one shift of the queued tones: stopped records the cut, and
 * play_again or give_up settles it and clears it for the next stop.
 */
#include "common/kept_across_stop.h"

#include <algorithm>

#include "common/trace.h"

namespace platform {

void kept_across_stop::stopped(std::optional<clock_type::time_point> heard_up_to)
{
    // Cut at 10 s and moved on 3 s, the sound resumes from 13 s; a second stop reading 12.8 s
    // counts as 13.
    if (heard_up_to)
        heard_up_to_ = played_again_from_ ? std::max(*heard_up_to, *played_again_from_) : *heard_up_to;
    pending_ = true;
}

void kept_across_stop::play_again(tone_queue& tones, clock_type::duration moved, suspend_request* suspension)
{
    moved = heard_up_to_ ? std::max(moved, clock_type::duration{}) : clock_type::duration{};
    if (suspension != nullptr && !suspension->played_again(moved))
        moved = {};
    TRACE("played again after a stop: tones moved on %.2f ms", std::chrono::duration<double, std::milli>(moved).count());
    if (moved > clock_type::duration{})
        tones.move_on(moved);
    // A refused move has become zero here, so the sound then resumes from the cut itself.
    if (heard_up_to_)
        played_again_from_ = *heard_up_to_ + moved;
    pending_ = false;
    heard_up_to_.reset();
}

void kept_across_stop::give_up(suspend_request* suspension)
{
    if (pending_ && suspension != nullptr)
        suspension->played_again({});
    pending_ = false;
    heard_up_to_.reset();
}

} // namespace platform
