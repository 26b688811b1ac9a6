#include "sound_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include "realtime.h"

namespace platform {

using namespace std::chrono_literals;

namespace {

// A thread that is this late for the turn it named is stuck in the sound library, and what it
// said last no longer holds.
constexpr auto stuck_after = 100ms;

struct request {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    clock_type::time_point asked;
};

void wake(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd, &one, sizeof one);
}

void drain(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(fd, &count, sizeof count);
}

// Holds back the terminal's stop (Ctrl-Z) in this thread while it lives: its handler must not
// run while the thread holds the lock that the sound thread needs to answer it.
class stop_held_back {
public:
    stop_held_back()
    {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        pthread_sigmask(SIG_BLOCK, &stop, &before_);
    }
    ~stop_held_back() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    stop_held_back(const stop_held_back&) = delete;
    stop_held_back& operator=(const stop_held_back&) = delete;

private:
    sigset_t before_;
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
    std::atomic<bool> ended{false}; // the thread has ended: nobody answers a stop

    // Wakes the thread; and the thread's answer once it has silenced its device.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int answer_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> silenced{false};
    std::atomic<unsigned> silence_asked{0};
    std::atomic<unsigned> silence_done{0};

    exchange() = default;
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;
    ~exchange()
    {
        for (const int fd : {wake_fd, answer_fd})
            if (fd >= 0)
                close(fd);
    }
};

namespace {

// Silences or sounds the stream as a stop signal asked, and answers once it is silent.
void follow_stop(exchange& shared, stream& sound, bool& silenced)
{
    const unsigned asked = shared.silence_asked.load();
    const bool wanted = shared.silenced.load();
    if (wanted != silenced) {
        if (wanted) {
            sound.pause();
        } else {
            sound.resume();
            // Tones asked for from now on are handed over, to wait for the device to open.
            const std::scoped_lock lock(shared.mutex);
            shared.starting = true;
        }
        silenced = wanted;
    }
    if (wanted && shared.silence_done.load() != asked) {
        shared.silence_done.store(asked);
        wake(shared.answer_fd);
    }
}

void run(exchange& shared, const sound_thread::make_device& make)
{
    stream sound(make(), ask_realtime());
    std::vector<pollfd> fds;
    std::vector<request> requests;
    requests.reserve(16);
    bool silenced = false;
    for (;;) {
        follow_stop(shared, sound, silenced);
        std::unique_lock lock(shared.mutex);
        if (shared.closing)
            break;
        requests.swap(shared.requests); // both keep their room: Beep's side allocates nothing
        const auto collected = clock_type::now();
        lock.unlock();
        for (const auto& tone : requests)
            sound.place(tone.frequency_hz, tone.duration_ms, tone.asked);
        requests.clear();
        const auto next = sound.turn(collected);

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

        fds.assign(1, pollfd{shared.wake_fd, POLLIN, 0});
        sound.descriptors(fds);
        const auto left = std::max(next - clock_type::now(), clock_type::duration{});
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout{static_cast<std::time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) {
            if (fds[0].revents != 0)
                drain(shared.wake_fd);
            sound.handle(std::span(fds).subspan(1));
        }
    }
    // The stream, and with it the device, is closed here, on the thread that used it.
}

} // namespace

sound_thread::sound_thread(make_device make) : shared_(std::make_shared<exchange>())
{
    shared_->next_turn = clock_type::now();
    shared_->requests.reserve(16);
    if (shared_->wake_fd < 0 || shared_->answer_fd < 0) {
        shared_->starting = false;
        return;
    }
    // The thread, and the sound libraries' threads it starts, never take the terminal's stop:
    // its handler runs where Beep is called, and asks this thread to silence the device.
    const stop_held_back held;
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

sound_thread::~sound_thread()
{
    if (!thread_.joinable())
        return;
    std::unique_lock lock(shared_->mutex);
    const auto heard_by = clock_type::now() + shared_->lag + 500ms;
    const auto done = [&] {
        return (shared_->all_heard && shared_->requests.empty()) || shared_->closed
            || clock_type::now() > shared_->next_turn + stuck_after;
    };
    while (!done() && clock_type::now() < heard_by)
        shared_->changed.wait_until(lock, std::min(heard_by, clock_type::now() + 10ms));
    shared_->closing = true;
    wake(shared_->wake_fd);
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

sound_thread::handed sound_thread::play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    const stop_held_back held;
    const std::scoped_lock lock(shared_->mutex);
    const auto asked = clock_type::now();
    // Without a device, none opens in time for the tone to be heard at its lag.
    if (!thread_.joinable() || shared_->closed || (!shared_->playing && !shared_->starting))
        return {false, asked};
    shared_->requests.push_back({frequency_hz, duration_ms, asked});
    shared_->all_heard = false;
    return {shared_->playing && asked < shared_->next_turn + stuck_after, asked};
}

bool sound_thread::silence(clock_type::duration within)
{
    if (!thread_.joinable() || shared_->ended.load())
        return true;
    const auto until = clock_type::now() + within;
    shared_->silenced.store(true);
    const unsigned asked = shared_->silence_asked.fetch_add(1) + 1;
    wake(shared_->wake_fd);
    while (shared_->silence_done.load() != asked) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd answer{shared_->answer_fd, POLLIN, 0};
        if (poll(&answer, 1, static_cast<int>(left.count())) > 0)
            drain(shared_->answer_fd);
    }
    return true;
}

void sound_thread::sound_again()
{
    if (!thread_.joinable())
        return;
    shared_->silenced.store(false);
    wake(shared_->wake_fd);
}

} // namespace platform
