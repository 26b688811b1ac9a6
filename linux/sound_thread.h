// The sound thread and its hand-over with Beep.
//
// A sound server can freeze or die under us, and its ALSA plugin may then block inside any
// call. So the device is driven from one thread of its own, and Beep waits for that thread only
// up to a bound. A row whose tone the thread cannot take up in time is silent; it does not queue
// a tone to be played later. The thread takes the next row's tone as soon as it is free again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "waiting.h"

namespace platform {

// What the sound thread drives: the ALSA device, or a test's double.
class tone_player {
public:
    virtual ~tone_player() = default;

    // Plays the tone and returns once it has ended; false when it could not be heard. row_end
    // is when the tone would end had it begun as its row asked; the player's patience counts
    // from there, as the row's does. Asks wanted() between its steps and gives up as soon as
    // it answers false: the row the tone belongs to has moved on.
    virtual bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point row_end,
                      const std::function<bool()>& wanted) = 0;

    // Readies for the next tone after each one it was asked to play, while the caller pauses.
    virtual void get_ready() = 0;

    // How long past its end the next tone may take on its own, as things stand: longer while
    // a device is new, as a sound server may take a new client's first tone late.
    virtual clock_type::duration patience() const = 0;
};

struct exchange;

class sound_thread {
public:
    using make_player = std::function<std::unique_ptr<tone_player>()>;

    // The player is made on the sound thread, which alone uses it. A row waits for the thread
    // past its tone's end as long as the player's patience, and the margin on top of that.
    sound_thread(make_player make, clock_type::duration margin);
    sound_thread(const sound_thread&) = delete;
    sound_thread& operator=(const sound_thread&) = delete;
    // Ends the thread once it is free; one still stuck in the sound library is left behind.
    ~sound_thread();

    // Has the tone played, and returns when it has ended, or by its end plus the player's
    // patience and the margin at the latest (time spent stopped aside); whether it was heard.
    // end is when the tone, begun now, would end. When the thread is still busy with an
    // earlier row, the tone is not played and this returns at once.
    bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point end);

private:
    std::shared_ptr<exchange> shared_;
    clock_type::duration margin_;
    std::thread thread_;
};

} // namespace platform
