// How far ahead of where the device plays the written stream is kept, and so its lag; and how
// often it is topped up. Why: docs/how-it-works.md, "What is kept ahead" and "The sound thread".
#pragma once

#include <cstdint>
#include <optional>

#include "common/waiting.h"
#include "writer/stream_device.h"

namespace platform {

// What the device takes between two of our wake-ups (a period, or 10 ms where periods are
// shorter), a period more for the one it plays, and room for our wake-ups coming late (30 ms at
// realtime priority, 45 without); never more than the device holds.
std::int64_t frames_kept(const stream_format& format, bool realtime);

class write_ahead {
public:
    // realtime: whether the thread that tops the stream up runs at realtime priority, and so
    // wakes on time.
    write_ahead(const stream_format& format, bool realtime);

    // Frames kept written ahead.
    std::int64_t kept() const { return kept_; }
    // The device ran dry, or nearly, while our thread woke on time: in a second episode ten
    // seconds after the first at most, 20 ms more is kept from then on, reached gradually.
    void ran_short(clock_type::time_point now);
    // How late a wake-up of ours may come with the stream still fed: one later ran it dry itself.
    clock_type::duration late_room() const;
    // How long until the next top-up, spread over the last eighth of the time what is kept
    // allows. A device whose descriptors wake us once it has room for a period (woken_by_room)
    // is waited for as a plain player waits, where its buffer holds the room for a late wake-up
    // beyond two periods: the clock then stands in for descriptors that stay silent.
    clock_type::duration next_top_up(bool woken_by_room = false);

private:
    void time_top_ups();

    stream_format format_;
    bool realtime_;
    std::int64_t kept_;
    std::int64_t target_; // what kept_ is being brought up to
    std::optional<clock_type::time_point> ran_short_at_; // when the device last began to run short
    clock_type::duration top_up_every_{};
    unsigned spread_seed_ = 1; // spreads the top-ups over the last eighth of their time
};

} // namespace platform
