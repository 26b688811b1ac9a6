#include "writer/write_ahead_room.h"

#include <algorithm>

namespace platform {

// --- On the writer thread, or a test's ---

clock_type::duration late_wake_room::room_at(clock_type::time_point asked) const
{
    auto room = room_;
    const std::size_t kept = std::min(changed_, changes_.size());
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
    const bool beyond = late > room_;
    if (beyond)
        change_to(std::min(late + margin, most), from);
    if (late + margin > room_ - step_down)
        needed_at_ = now;
    return beyond;
}

bool late_wake_room::lower(clock_type::time_point now, clock_type::time_point from)
{
    if (room_ <= margin || now - needed_at_ < quiet_spell)
        return false;
    change_to(std::max(room_ - step_down, margin), from);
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
