// How far ahead of where the device plays the stream is kept written, and so the lag; and how
// often it is topped up.
#pragma once

#include <cstdint>
#include <optional>

#include "common/waiting.h"
#include "writer/stream_device.h"

namespace platform {

// What the device takes between two of our wake-ups (a period, or 10 ms where periods are
// shorter), a period more for the one it plays, and room for our wake-ups coming late: 30 ms for
// a thread at realtime priority, as long as a machine that stalls takes every core away, and 45
// for one without, which a busy machine wakes 30 ms late and more. Never more than the device
// holds.
std::int64_t frames_kept(const stream_format& format, bool realtime);

class write_ahead {
public:
    // realtime: whether the thread that tops the stream up runs at realtime priority, and so
    // wakes on time.
    write_ahead(const stream_format& format, bool realtime);

    // Frames kept written ahead.
    std::int64_t kept() const { return kept_; }
    // The device ran dry, or nearly, while our thread woke on time. Once says little (a server
    // busy or frozen for a moment, a suspend): the lag stays as it was. Again, ten seconds after
    // at most, in a second episode, 20 ms more is kept from then on, up to 250 ms or what the
    // device holds, reached by 0.8 % of the time between top-ups at each, so that no pause (a row
    // lasts 200 ms) is heard longer by more than 2 ms; while it is being reached, no more is added.
    void ran_short(clock_type::time_point now);
    // How late a wake-up of ours may come with the stream still fed: one later ran it dry itself.
    clock_type::duration late_room() const;
    // How long until the next top-up: as long as what is kept, less a period and the room for a
    // late wake-up, allows (5 ms at least), and no longer than a period (or 10 ms); within its
    // last eighth, so that over a second the stream's readings fall at every phase of the
    // device's steps. A device filled to within a period of its room (what is kept reaches its
    // buffer, or its position moves a period at a time, as a card's mixer's does) whose
    // descriptors wake us once it has room for a period (woken_by_room) is waited for as a plain
    // player waits, where its buffer holds the room for a late wake-up beyond two periods (the
    // one it plays as it wakes us, and the one it has room for): woken by the clock as well, we
    // would come twice a period, once to find little room and once as its period ends. The
    // clock then stands in only for descriptors that stay silent: a period and the room for a
    // late wake-up. A smaller buffer is topped up by the clock, as often as it needs.
    clock_type::duration next_top_up(bool woken_by_room = false);

private:
    void set_top_up();

    stream_format format_;
    bool realtime_;
    std::int64_t kept_;
    std::int64_t target_;
    std::optional<clock_type::time_point> episode_; // when the device last began to run short
    clock_type::duration every_{};
    unsigned jitter_ = 1;
};

} // namespace platform
