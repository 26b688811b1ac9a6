// What Beep's side knows of the PulseAudio stream that plays, written by the loop's thread: the
// run's lag, and when a timing reply last showed where the stream is heard. No lock on either side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/waiting.h"

namespace platform {

class pulse_playing {
public:
    // A stream whose replies stop this long has stopped (a server frozen or gone).
    static constexpr auto stopped_after = std::chrono::milliseconds(200);

    // The loop's side.
    void lag_found(clock_type::duration lag)
    {
        const bool first = lag_.exchange(lag.count()) == 0;
        if (first)
            tell_waiting();
    }
    void replied()
    {
        const auto previous = last_reply_.exchange(std::max<clock_type::rep>(clock_type::now().time_since_epoch().count(), 1));
        if (previous == 0)
            tell_waiting(); // tones are placed again: the first tone's wait may end
    }
    void ended() { last_reply_.store(0); }
    void answering(bool answered)
    {
        answering_.store(answered);
        tell_waiting();
    }

    // Beep's side.
    clock_type::duration lag() const { return clock_type::duration(lag_.load()); }
    bool playing() const
    {
        // The time first: read late, it can only find a reply that came meanwhile too old.
        const auto now = clock_type::now().time_since_epoch().count();
        const auto last = last_reply_.load();
        return lag_.load() != 0 && last != 0 && now - last < clock_type::duration(stopped_after).count();
    }
    // Waits until tones are placed, the moment has come, or the server did not answer.
    bool wait_playing(clock_type::time_point until) const
    {
        for (;;) {
            const std::uint32_t seen = changes_.load();
            if (playing() || !answering_.load() || clock_type::now() >= until)
                return playing();
            wait_change(changes_, seen, until);
        }
    }

private:
    void tell_waiting()
    {
        changes_.fetch_add(1);
        wake_waiting(changes_);
    }

    std::atomic<clock_type::rep> lag_{0};        // 0 until found
    std::atomic<clock_type::rep> last_reply_{0}; // 0: none since the stream ended
    std::atomic<bool> answering_{false};
    std::atomic<std::uint32_t> changes_{0};
};

} // namespace platform
