#include "writer/writer_thread.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "writer/realtime.h"
#include "common/suspend_request.h"

namespace platform {

using namespace std::chrono_literals;

namespace {

// A thread that is this late for the turn it named is stuck in the sound library, and what it
// said last no longer holds.
constexpr auto stuck_after = 100ms;
// A stop that comes while the first tone waits for the stream is taken within this.
constexpr auto stop_taken_within = 10ms;

struct request {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    clock_type::time_point asked;
};

} // namespace

// What Beep's side and the sound thread share, under the mutex, but for the stop's part, which
// a signal handler uses. Owned by both, so that a sound thread left stuck in the sound library
// never touches freed memory, whatever the caller does.
struct exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<request> requests; // handed over and not yet placed
    // What the thread found at its last turn, and when it turns next.
    bool playing = false;
    bool starting = true; // a device is open, or about to be, and not yet playing
    bool all_heard = true;
    clock_type::duration lag{};
    clock_type::time_point next_turn;
    bool closing = false; // the run is over: end the thread
    bool closed = false;
    std::atomic<bool> left_behind{false}; // it did not close in time: it touches nothing more
    std::atomic<bool> ended{false}; // the thread has ended: nobody answers a stop

    // Wakes the thread, for the end of the run or a stop, and carries the stop's answer.
    suspend_request suspension;
};

namespace {

// Silences or sounds the stream as a stop signal asked, and answers once it is silent.
void follow_suspend(exchange& shared, written_stream& sound, bool& suspended)
{
    const bool wanted = shared.suspension.suspended();
    if (wanted != suspended) {
        if (wanted) {
            sound.pause();
        } else {
            sound.resume();
            // Tones asked for from now on are handed over, to wait for the device to open.
            const std::scoped_lock lock(shared.mutex);
            shared.starting = true;
        }
        suspended = wanted;
    }
    if (wanted)
        shared.suspension.answer();
}

void run(exchange& shared, const writer_thread::make_device& make)
{
    written_stream sound(make(), ask_realtime());
    std::vector<pollfd> fds;
    std::vector<request> requests;
    requests.reserve(16);
    bool suspended = false;
    // Left behind, stuck in the library, it parks as soon as it is back: the device and its
    // library as they are, as the process is ending.
    const auto unless_left_behind = [&] {
        if (shared.left_behind.load())
            park();
    };
    for (;;) {
        unless_left_behind();
        follow_suspend(shared, sound, suspended);
        std::unique_lock lock(shared.mutex);
        if (shared.closing)
            break;
        requests.swap(shared.requests); // both keep their room: Beep's side allocates nothing
        const auto collected = clock_type::now();
        lock.unlock();
        for (const auto& tone : requests)
            sound.place(tone.frequency_hz, tone.duration_ms, tone.asked);
        requests.clear();
        const auto next = sound.keep_fed(collected);
        unless_left_behind();

        lock.lock();
        const bool all_heard = sound.all_heard() && shared.requests.empty();
        const bool starting = sound.has_device() && !sound.playing();
        const bool news = shared.playing != sound.playing() || shared.starting != starting || shared.all_heard != all_heard;
        shared.playing = sound.playing();
        shared.starting = starting;
        shared.all_heard = all_heard;
        shared.lag = sound.lag();
        shared.next_turn = next;
        if (news)
            shared.changed.notify_all();
        lock.unlock();

        fds.assign(1, pollfd{shared.suspension.descriptor(), POLLIN, 0});
        sound.descriptors(fds);
        const auto left = std::max(next - clock_type::now(), clock_type::duration{});
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout{static_cast<std::time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) {
            if (fds[0].revents != 0)
                shared.suspension.take();
            unless_left_behind();
            sound.handle(std::span(fds).subspan(1));
        }
    }
    // The stream, and with it the device, is closed here, on the thread that used it.
}

} // namespace

writer_thread::writer_thread(make_device make) : shared_(std::make_shared<exchange>())
{
    shared_->next_turn = clock_type::now();
    shared_->requests.reserve(16);
    if (!shared_->suspension.usable()) {
        shared_->starting = false;
        return;
    }
    // The thread, and the sound libraries' threads it starts, never take the terminal's stop:
    // its handler runs where Beep is called, and asks this thread to silence the device.
    const suspend_held_back held;
    try {
        thread_ = std::thread([shared = shared_, make = std::move(make)] {
            try {
                run(*shared, make);
            } catch (...) {
                // Out of memory, or a sound library that threw: the rest of the run is silent.
            }
            shared->ended.store(true);
            const std::scoped_lock lock(shared->mutex);
            shared->playing = false;
            shared->starting = false;
            shared->all_heard = true;
            shared->closed = true;
            shared->changed.notify_all();
        });
    } catch (const std::system_error&) {
        shared_->starting = false; // no thread to be had: every tone is silent
    }
}

bool writer_thread::finish()
{
    if (!thread_.joinable())
        return !shared_->left_behind.load();
    const suspend_held_back held; // a stop waits for the end, rather than for the lock
    std::unique_lock lock(shared_->mutex);
    const auto heard_by = clock_type::now() + shared_->lag + 500ms;
    const auto done = [&] {
        return (shared_->all_heard && shared_->requests.empty()) || shared_->closed
            || clock_type::now() > shared_->next_turn + stuck_after;
    };
    while (!done() && clock_type::now() < heard_by)
        shared_->changed.wait_until(lock, std::min(heard_by, clock_type::now() + 10ms));
    shared_->closing = true;
    shared_->suspension.wake();
    const bool closed = shared_->changed.wait_for(lock, 500ms, [&] { return shared_->closed; });
    shared_->left_behind.store(!closed);
    lock.unlock();
    if (closed) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

bool writer_thread::wait_playing(clock_type::time_point until)
{
    // A stop taken while this thread holds the lock would wait for a thread that needs it: it is
    // held back while the lock is, and taken between short waits, not after the whole one.
    for (;;) {
        const suspend_held_back held;
        std::unique_lock lock(shared_->mutex);
        const auto slice = std::min(until, clock_type::now() + stop_taken_within);
        if (shared_->changed.wait_until(lock, slice, [&] { return shared_->playing || !shared_->starting; })
            || clock_type::now() >= until)
            return shared_->playing;
    }
}

writer_thread::play_result writer_thread::play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    const suspend_held_back held;
    const std::scoped_lock lock(shared_->mutex);
    const auto asked = clock_type::now();
    // Without a device, none opens in time for the tone to be heard at its lag.
    if (!thread_.joinable() || shared_->closed || (!shared_->playing && !shared_->starting))
        return {false, asked};
    shared_->requests.push_back({frequency_hz, duration_ms, asked});
    shared_->all_heard = false;
    return {shared_->playing && asked < shared_->next_turn + stuck_after, asked};
}

bool writer_thread::suspend(clock_type::duration within)
{
    if (!thread_.joinable() || shared_->ended.load())
        return true;
    return shared_->suspension.suspend(within);
}

void writer_thread::resume()
{
    if (thread_.joinable())
        shared_->suspension.resume();
}

} // namespace platform
