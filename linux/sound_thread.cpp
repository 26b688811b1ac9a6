#include "sound_thread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace platform {

using namespace std::chrono_literals;

// What Beep's side and the sound thread share, under the mutex. Owned by both, so that a sound
// thread left stuck in the sound library never touches freed memory, whatever the caller does.
//
// Each tone asked for has a ticket, counting up. The thread answers every ticket it takes up,
// in order; a ticket whose row has moved on (no longer wanted) is answered unplayed. So a
// thread that comes back late answers the row it was working for, which nobody waits for any
// more, and can never be taken for the answer to a later row.
struct exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t asked = 0;    // the last ticket handed to the thread
    std::uint64_t answered = 0; // the last ticket the thread is done with
    std::uint64_t wanted = 0;   // the ticket a row waits for now, 0 when none
    bool heard = false;         // the answer to the ticket `answered`
    // The player's patience as it last said: a thread stuck in the sound library cannot be
    // asked.
    clock_type::duration patience{};
    bool closing = false;       // the run is over: end the thread
    bool closed = false;
    std::uint32_t frequency_hz = 0;
    std::uint32_t duration_ms = 0;
    clock_type::time_point end;
};

namespace {

void run(const std::shared_ptr<exchange>& shared, const sound_thread::make_player& make)
{
    const auto player = make();
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->asked != shared->answered || shared->closing; });
        if (shared->closing)
            break;
        const std::uint64_t ticket = shared->asked;
        shared->patience = player->patience();
        const bool to_play = shared->wanted == ticket;
        bool heard = false;
        if (to_play) {
            const auto frequency_hz = shared->frequency_hz;
            const auto duration_ms = shared->duration_ms;
            const auto end = shared->end;
            lock.unlock();
            heard = player->play(frequency_hz, duration_ms, end, [&] {
                const std::scoped_lock still(shared->mutex);
                return shared->wanted == ticket;
            });
            lock.lock();
        }
        shared->answered = ticket;
        shared->heard = heard;
        shared->patience = player->patience();
        shared->changed.notify_all();
        if (to_play) {
            lock.unlock();
            player->get_ready(); // while the row pauses
            lock.lock();
            shared->patience = player->patience();
        }
    }
    lock.unlock();
    // The player, and with it the device, is closed here, on the thread that used it.
}

} // namespace

sound_thread::sound_thread(make_player make, clock_type::duration margin)
    : shared_(std::make_shared<exchange>()), margin_(margin)
{
    thread_ = std::thread([shared = shared_, make = std::move(make)] {
        run(shared, make);
        const std::scoped_lock lock(shared->mutex);
        shared->closed = true;
        shared->changed.notify_all();
    });
}

sound_thread::~sound_thread()
{
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
    // A thread still busy with a row is stuck in the sound library: do not wait for it.
    const bool free = shared_->asked == shared_->answered;
    const bool closed = free && shared_->changed.wait_for(lock, 500ms, [&] { return shared_->closed; });
    lock.unlock();
    if (closed)
        thread_.join();
    else
        thread_.detach(); // the process ends anyway
}

bool sound_thread::play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point end)
{
    std::unique_lock lock(shared_->mutex);
    if (shared_->asked != shared_->answered)
        return false; // still busy with an earlier row: this row is silent
    const std::uint64_t ticket = ++shared_->asked;
    shared_->wanted = ticket;
    shared_->frequency_hz = frequency_hz;
    shared_->duration_ms = duration_ms;
    shared_->end = end;
    shared_->changed.notify_all();

    // Waits in short steps, so that time the whole process spent stopped (Ctrl-Z) does not
    // count against the thread: that is not the thread's fault. The thread sets the player's
    // patience as it takes the ticket up, so the bound is read afresh at each step.
    deadline give_up(end + margin_);
    const auto bound = [&] { return give_up.at() + shared_->patience; };
    while (shared_->answered != ticket && clock_type::now() < bound()) {
        const auto wake = std::min(bound(), clock_type::now() + 50ms);
        shared_->changed.wait_until(lock, wake, [&] { return shared_->answered == ticket; });
        give_up.woke(wake);
    }
    shared_->wanted = 0;
    return shared_->answered == ticket && shared_->heard;
}

} // namespace platform
