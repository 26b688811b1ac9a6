#include "writer/writer_thread.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "writer/realtime.h"
#include "writer/written_stream.h"

namespace platform {

using namespace std::chrono_literals;

namespace {

// A thread that is this late for the turn it named is stuck in the sound library, and what it
// said last no longer holds.
constexpr auto stuck_after = 100ms;
// A thread this late for its turn while the stream starts is held in the device's library (a
// frozen server behind it): the first tone waits no longer for it.
constexpr auto stuck_starting_after = 500ms;
// A stop that comes while the first tone waits for the stream is taken within this.
constexpr auto stop_taken_within = 10ms;
// How long the end of the run waits beyond the lag for the last tone, and then for the thread.
constexpr auto end_waits = 500ms;

struct tone_request {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    clock_type::time_point asked;
};

// What the writer thread found of its stream at its last turn.
enum class stream_stage {
    silent,   // no device: tones are not heard
    starting, // a device is open, or about to be, and not yet playing
    playing,
};

} // namespace

// What Beep's side and the writer thread share, under the mutex, but for the thread's life, which
// the suspend signal's handler reads too. Owned by both, so that a thread left stuck in the sound
// library never touches freed memory, whatever the caller does.
struct writer_shared {
    thread_lifecycle life;
    std::mutex mutex;
    std::condition_variable changed; // the stream's stage, or all_heard
    std::vector<tone_request> requests; // handed over and not yet placed
    // What the thread found at its last turn, and when it turns next.
    stream_stage stream = stream_stage::starting;
    bool all_heard = true;
    clock_type::duration lag{};
    clock_type::time_point next_turn = clock_type::now();

    // As Beep's side takes them: once the thread has ended, silent, with every tone heard.
    stream_stage stream_now() const { return life.running() ? stream : stream_stage::silent; }
    bool all_heard_now() const { return !life.running() || (all_heard && requests.empty()); }
};

namespace {

// The writer thread's own.

// Silences or sounds the stream as a stop asked, and answers once it is silent.
void follow_suspension(writer_shared& shared, written_stream& sound, bool& suspended)
{
    const bool wanted = shared.life.suspension.suspended();
    if (wanted != suspended) {
        if (wanted) {
            sound.pause();
        } else {
            sound.resume();
            // Tones asked for from now on are handed over, to wait for the device to open.
            const std::scoped_lock lock(shared.mutex);
            shared.stream = stream_stage::starting;
        }
        suspended = wanted;
    }
    if (wanted)
        shared.life.suspension.answer();
}

// Places the tones handed over since the last turn: when they were taken.
clock_type::time_point place_requests(writer_shared& shared, written_stream& sound, std::vector<tone_request>& taken)
{
    std::unique_lock lock(shared.mutex);
    taken.swap(shared.requests); // both keep their room: Beep's side allocates nothing
    const auto taken_at = clock_type::now();
    lock.unlock();
    for (const auto& tone : taken)
        sound.place(tone.frequency_hz, tone.duration_ms, tone.asked);
    taken.clear();
    return taken_at;
}

// Tells Beep's side what the turn found, and wakes its waits where that changed.
void report_turn(writer_shared& shared, const written_stream& sound, clock_type::time_point next_turn)
{
    const std::scoped_lock lock(shared.mutex);
    const bool all_heard = sound.all_heard() && shared.requests.empty();
    const auto stream = sound.playing() ? stream_stage::playing
                        : sound.has_device() ? stream_stage::starting
                                             : stream_stage::silent;
    const bool changed = shared.stream != stream || shared.all_heard != all_heard;
    shared.stream = stream;
    shared.all_heard = all_heard;
    shared.lag = sound.lag();
    shared.next_turn = next_turn;
    if (changed)
        shared.changed.notify_all();
}

// Sleeps in one poll until the next turn, the device's news, a stop or the end of the run, and
// hands the device what its descriptors said.
void sleep_until_turn(writer_shared& shared, written_stream& sound, std::vector<pollfd>& fds, clock_type::time_point next_turn)
{
    fds.assign(1, pollfd{shared.life.suspension.descriptor(), POLLIN, 0});
    sound.descriptors(fds);
    const auto left = std::max(next_turn - clock_type::now(), clock_type::duration{});
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec timeout{static_cast<std::time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) {
        if (fds[0].revents != 0)
            shared.life.suspension.take();
        shared.life.park_if_left_behind();
        sound.handle(std::span(fds).subspan(1));
    }
}

// Turns the stream until the run is over. Each call into the sound library may be held up in a
// frozen server; a thread left behind meanwhile parks as soon as it is back.
void write_until_closed(writer_shared& shared, const writer_thread::make_device& make)
{
    written_stream sound(make(), ask_realtime());
    std::vector<pollfd> fds;
    std::vector<tone_request> taken;
    taken.reserve(16);
    bool suspended = false;
    for (;;) {
        shared.life.park_if_left_behind();
        follow_suspension(shared, sound, suspended);
        if (!shared.life.running())
            break;
        const auto next_turn = sound.keep_fed(place_requests(shared, sound, taken));
        shared.life.park_if_left_behind();
        report_turn(shared, sound, next_turn);
        sleep_until_turn(shared, sound, fds, next_turn);
    }
    // The stream, and with it the device, is closed here, on the thread that used it.
}

} // namespace

// Beep's thread.

writer_thread::writer_thread(make_device make) : shared_(std::make_shared<writer_shared>())
{
    shared_->requests.reserve(16);
    thread_.start(std::shared_ptr<thread_lifecycle>(shared_, &shared_->life), [shared = shared_, make = std::move(make)] {
        try {
            write_until_closed(*shared, make);
        } catch (...) {
            // Out of memory, or a sound library that threw: the rest of the run is silent.
        }
        shared->life.ended();
        const std::scoped_lock lock(shared->mutex);
        shared->changed.notify_all();
    });
}

bool writer_thread::finish()
{
    const suspend_held_back until_ended; // a stop waits for the end, rather than for the lock
    if (thread_.started()) {
        std::unique_lock lock(shared_->mutex);
        const auto heard_by = clock_type::now() + shared_->lag + end_waits;
        const auto done = [&] { return shared_->all_heard_now() || clock_type::now() > shared_->next_turn + stuck_after; };
        while (!done() && clock_type::now() < heard_by)
            shared_->changed.wait_until(lock, std::min(heard_by, clock_type::now() + 10ms));
    }
    return thread_.finish(end_waits);
}

bool writer_thread::wait_playing(clock_type::time_point until)
{
    // A stop taken while this thread holds the lock would wait for a thread that needs it: it is
    // held back while the lock is, and taken between short waits, not after the whole one.
    for (;;) {
        const suspend_held_back while_locked;
        std::unique_lock lock(shared_->mutex);
        const auto slice = std::min(until, clock_type::now() + stop_taken_within);
        const auto started_or_stuck = [&] {
            return shared_->stream_now() != stream_stage::starting || clock_type::now() > shared_->next_turn + stuck_starting_after;
        };
        if (shared_->changed.wait_until(lock, slice, started_or_stuck) || clock_type::now() >= until)
            return shared_->stream_now() == stream_stage::playing;
    }
}

writer_thread::play_result writer_thread::play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    const suspend_held_back while_locked;
    const std::scoped_lock lock(shared_->mutex);
    const auto asked = clock_type::now();
    const auto stream = shared_->stream_now();
    // Without a device, none opens in time for the tone to be heard at its lag.
    if (stream == stream_stage::silent)
        return {false, asked};
    shared_->requests.push_back({frequency_hz, duration_ms, asked});
    shared_->all_heard = false;
    return {stream == stream_stage::playing && asked < shared_->next_turn + stuck_after, asked};
}

} // namespace platform
