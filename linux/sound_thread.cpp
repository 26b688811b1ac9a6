#include "sound_thread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

using namespace std::chrono_literals;

namespace {

// The thread turns every few milliseconds while it plays; a thread that has not turned for
// this long is stuck in the sound library, and what it said last no longer holds.
constexpr auto stuck_after = 100ms;

struct request {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    clock_type::time_point asked;
};

} // namespace

// What Beep's side and the sound thread share, under the mutex. Owned by both, so that a sound
// thread left stuck in the sound library never touches freed memory, whatever the caller does.
struct exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<request> requests; // handed over and not yet placed
    // What the thread found at its last turn, and when that was.
    bool playing = false;
    bool starting = true; // a device is open, or about to be, and not yet playing
    bool all_heard = true;
    clock_type::duration lag{};
    clock_type::time_point turned;
    bool closing = false; // the run is over: end the thread
    bool closed = false;
};

namespace {

void run(exchange& shared, const sound_thread::make_device& make)
{
    stream sound(make());
    std::unique_lock lock(shared.mutex);
    while (!shared.closing) {
        auto requests = std::move(shared.requests);
        shared.requests.clear();
        lock.unlock();
        for (const auto& tone : requests)
            sound.place(tone.frequency_hz, tone.duration_ms, tone.asked);
        const auto next = sound.turn();
        lock.lock();
        shared.playing = sound.playing();
        shared.starting = sound.has_device() && !shared.playing;
        shared.all_heard = sound.all_heard() && shared.requests.empty();
        shared.lag = sound.lag();
        shared.turned = clock_type::now();
        shared.changed.notify_all();
        shared.changed.wait_until(lock, next, [&] { return !shared.requests.empty() || shared.closing; });
    }
    lock.unlock();
    // The stream, and with it the device, is closed here, on the thread that used it.
}

} // namespace

sound_thread::sound_thread(make_device make) : shared_(std::make_shared<exchange>())
{
    shared_->turned = clock_type::now();
    thread_ = std::thread([shared = shared_, make = std::move(make)] {
        run(*shared, make);
        const std::scoped_lock lock(shared->mutex);
        shared->closed = true;
        shared->changed.notify_all();
    });
}

sound_thread::~sound_thread()
{
    std::unique_lock lock(shared_->mutex);
    const auto heard_by = clock_type::now() + shared_->lag + 500ms;
    shared_->changed.wait_until(lock, heard_by, [&] {
        return (shared_->all_heard && shared_->requests.empty()) || clock_type::now() - shared_->turned > stuck_after;
    });
    shared_->closing = true;
    shared_->changed.notify_all();
    const bool closed = shared_->changed.wait_for(lock, 500ms, [&] { return shared_->closed; });
    lock.unlock();
    if (closed)
        thread_.join();
    else
        thread_.detach(); // the process ends anyway
}

bool sound_thread::wait_playing(clock_type::time_point until)
{
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_until(lock, until, [&] { return shared_->playing || !shared_->starting; });
    return shared_->playing;
}

bool sound_thread::play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked)
{
    const std::scoped_lock lock(shared_->mutex);
    shared_->requests.push_back({frequency_hz, duration_ms, asked});
    shared_->all_heard = false;
    shared_->changed.notify_all();
    return shared_->playing && clock_type::now() - shared_->turned < stuck_after;
}

} // namespace platform
