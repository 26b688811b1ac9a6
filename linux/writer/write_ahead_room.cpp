/*
 * Sizes the room from how late wake-ups come: woke() raises it and restarts the quiet spell,
 * lower() brings it down in steps, and both record the old value through change_to(), so that
 * room_at() can answer for earlier moments.
 */
#include "writer/write_ahead_room.h"

#include <algorithm>

namespace platform {

// --- On the writer thread, or a test's ---

clock_type::duration late_wake_room::room_at(clock_type::time_point asked) const
{
    auto room = room_;
    const std::size_t kept = std::min(changed_, changes_.size());
    // Newest first, undoing each change that took effect after the asked moment.
    for (std::size_t k = 1; k <= kept; ++k) {
        const change& last = changes_[(changed_ - k) % changes_.size()];
        if (last.from <= asked)
            break;
        room = last.before;
    }
    return room;
}

bool late_wake_room::woke(clock_type::duration late, clock_type::time_point now, clock_type::time_point from)
{
    if (late > room_) {
        // From 3 ms, a wake-up 10 ms late gives 13 ms; one 44 ms late gives 45, the cap.
        change_to(std::min(late + margin, most), from);
        raised_at_ = now;
        spell_from_ = now;
        latest_now_ = latest_before_ = {};
        return true;
    }
    if (now - spell_from_ >= quiet_spell) {
        latest_before_ = latest_now_;
        latest_now_ = {};
        spell_from_ = now;
    }
    latest_now_ = std::max(latest_now_, late);
    return false;
}

bool late_wake_room::lower(clock_type::time_point now, clock_type::time_point from)
{
    // The spell before counts too: one just begun has seen little.
    const auto least = std::max(latest_now_, latest_before_) + margin;
    if (room_ <= least || now - raised_at_ < quiet_spell)
        return false;
    change_to(std::max(room_ - step_down, least), from);
    return true;
}

void late_wake_room::change_to(clock_type::duration room, clock_type::time_point from)
{
    if (room == room_)
        return;
    changes_[changed_ % changes_.size()] = {from, room_};
    ++changed_;
    room_ = room;
}

} // namespace platform
