// The terminal's stop asks a back end's own thread to take the sound off the server, and waits
// for its answer: lock-free, so that a signal handler may ask. The thread polls the request's
// descriptor with its own, and answers once it has done as asked.
#pragma once

#include <signal.h>

#include <atomic>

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

    // The handler's side. silence waits for the answer until the time given: whether it came.
    bool suspend(clock_type::duration within);
    void resume();

    // The thread's side: the descriptor to poll for reading, and wake to have the thread look at
    // its work (for other reasons than a stop). take reads what woke it.
    int descriptor() const { return wake_fd_; }
    void wake() const;
    void take() const;
    // Whether the sound should be off. Once the thread has taken it off, it answers.
    bool suspended() const { return suspended_.load(); }
    void answer();

private:
    int wake_fd_;
    int answer_fd_;
    std::atomic<bool> suspended_{false};
    std::atomic<unsigned> asked_{0};
    std::atomic<unsigned> answered_{0};
};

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

private:
    sigset_t before_;
};

} // namespace platform
