// The terminal's stop asks a back end's own thread to take the sound off the server, and waits
// for its answer, and the continue waits for the sound to play again: lock-free, so that a signal
// handler may ask. The thread polls the request's descriptor with its own, and answers once it
// has done as asked. Why the continue waits: "Ctrl-Z and fg" in docs/how-it-works.md.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/waiting.h"

namespace platform {

class suspend_request {
public:
    suspend_request();
    ~suspend_request();
    suspend_request(const suspend_request&) = delete;
    suspend_request& operator=(const suspend_request&) = delete;

    // Whether its descriptors could be made: without them no request reaches the thread.
    bool usable() const { return wake_fd_ >= 0 && answer_fd_ >= 0; }

    // A continue waits this long at most for the sound to play again: a server takes a stream
    // back within a few of its cycles, and ALSA's plugins open a device anew within 0.3 s.
    static constexpr clock_type::duration played_again_within = std::chrono::milliseconds(500);

    // The handler's side. suspend waits for the answer until the time given: whether it came.
    bool suspend(clock_type::duration within);
    // After a suspend, waits until the back end plays again, up to played_again_within, or until
    // another stop is pending: that one takes the sound off again, and its continue waits on.
    void resume();

    // The thread's side: the descriptor to poll for reading, and wake to have the thread look at
    // its work (for other reasons than a stop). take reads what woke it.
    int descriptor() const { return wake_fd_; }
    void wake() const;
    void take() const;
    // Whether the sound should be off. Once the thread has taken it off, it answers.
    bool suspended() const { return suspended_.load(); }
    void answer();
    // Once the sound plays again after a continue (from any thread, lock-free): the tones kept
    // across the stop are to move on by `moved`, the time the sound stood still (zero where none
    // was kept, or there is no stream to wait for), which sound_stood_still counts from then on.
    // false where the continue no longer waits for it: then none may move, as the rows did not
    // wait for them.
    bool played_again(clock_type::duration moved);
    // The thread has ended: no continue waits for it.
    void closed();

private:
    // Where the continue's wait for the sound stands.
    enum class replay : std::uint32_t { none, awaited, played, given_up };
    static constexpr std::uint32_t value(replay stage) { return static_cast<std::uint32_t>(stage); }

    int wake_fd_;
    int answer_fd_;
    std::atomic<bool> suspended_{false};
    std::atomic<unsigned> asked_{0};
    std::atomic<unsigned> answered_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> stuck_{false}; // the last suspend was not answered in time
    std::atomic<std::uint32_t> replay_{static_cast<std::uint32_t>(replay::none)};
};

// How long the sound has stood still for the terminal's stops over the run, as the back end
// moved its tones on: the rows wait as much longer (any thread, lock-free).
clock_type::duration sound_stood_still();

// Holds back the terminal's stop signals in the calling thread while it lives: threads started
// meanwhile inherit it, so that the handler runs where Beep is called, and Beep holds it back
// while it holds what the thread needs to answer.
class suspend_held_back {
public:
    suspend_held_back();
    ~suspend_held_back();
    suspend_held_back(const suspend_held_back&) = delete;
    suspend_held_back& operator=(const suspend_held_back&) = delete;

    // The stop signals: the terminal's stop (Ctrl-Z), and a background job's read or write.
    static sigset_t signals();
    // Whether one of them waits to be taken by the calling thread.
    static bool pending();

private:
    sigset_t before_;
};

} // namespace platform
