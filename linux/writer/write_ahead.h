// How far ahead of where the device plays the written stream is kept, and so its lag; and how
// often it is topped up. Why: docs/how-it-works.md, "What is kept ahead" and "The sound thread".
#pragma once

#include <cstdint>
#include <optional>

#include "common/waiting.h"
#include "writer/stream_device.h"

namespace platform {

// What the device takes between two of our wake-ups (a period, or 10 ms where periods are
// shorter), a period more for the one it plays, and the room for our wake-ups coming late
// (late_wake_room); never more than the device holds.
std::int64_t frames_kept(const stream_format& format, clock_type::duration late_room);

class write_ahead {
public:
    // late_room: how late our wake-ups may come with the stream still fed (late_wake_room).
    write_ahead(const stream_format& format, clock_type::duration late_room);

    // Frames kept written ahead.
    std::int64_t kept() const { return kept_; }
    // As many, had the room for late wake-ups been that: the lag of a tone asked with that room.
    std::int64_t kept_with(clock_type::duration late_room) const;
    // The room for our late wake-ups changed: what is kept follows it at once.
    void set_late_room(clock_type::duration late_room);
    clock_type::duration late_room() const { return late_room_; }
    // The device ran dry, or nearly, while our thread woke on time: in a second episode ten
    // seconds after the first at most, 20 ms more is kept from then on, reached gradually.
    void ran_short(clock_type::time_point now);
    // How long until the next top-up, spread over the last eighth of the time what is kept
    // allows. A device whose descriptors wake us once it has room for a period (woken_by_room)
    // is waited for as a plain player waits, where its buffer holds the room for a late wake-up
    // beyond two periods: the clock then stands in for descriptors that stay silent.
    clock_type::duration next_top_up(bool woken_by_room = false);

private:
    void follow();

    stream_format format_;
    clock_type::duration late_room_;
    std::int64_t more_ = 0;        // frames kept beyond, for a device that ran short
    std::int64_t more_target_ = 0; // what more_ is being brought up to
    std::int64_t kept_ = 0;
    std::optional<clock_type::time_point> ran_short_at_; // when the device last began to run short
    clock_type::duration top_up_every_{};
    unsigned spread_seed_ = 1; // spreads the top-ups over the last eighth of their time
};

} // namespace platform
