// The cycle stream across the terminal's stop: its tones kept while it is out of the graph, and
// moved on by the time the sound stood still once it plays again. Why: "Ctrl-Z and fg" in
// docs/how-it-works.md.
#include <optional>

#include "callback/cycle_stream.h"
#include "common/timeline.h"

namespace platform {

void cycle_stream::stopped()
{
    stopped_.store(true); // before the end, which the next cycle looks at first
    ended();
}

// The server's realtime thread: nothing blocks or allocates.

// The stream ended for the terminal's stop, as the next cycle finds: it was heard to the end of
// what was written on it, the moment of Beep's heard last the lag before that end.
void cycle_stream::keep_tones_across_stop()
{
    std::optional<clock_type::time_point> heard_up_to;
    if (anchor_frame_ >= 0 && lag_.load() != 0)
        heard_up_to = anchor_time_ + duration_of(rate_, frames_written_ - anchor_frame_) - lag();
    kept_.stopped(heard_up_to);
}

// The stream plays again after the terminal's stop, its lag found: the tones kept across the
// stop, and those handed over before it, move on so that the moment heard last before it is
// heard at this cycle's first frame, the tone that was cut heard on from where it was cut; as
// far as the continue still waits for the sound (then the rows wait as long).
void cycle_stream::play_again_after_stop()
{
    requests_.take([&](const tone_request& asked) {
        tones_.add(asked.asked, tone(asked.frequency_hz, rate_, asked.duration_ms));
    });
    const auto& heard_up_to = kept_.heard_up_to();
    kept_.play_again(tones_, heard_up_to ? duration_of(rate_, frames_written_ - frame_heard(*heard_up_to)) : clock_type::duration{},
                     suspension_);
}

} // namespace platform
