// A back end's own thread, which a frozen server's library may hold inside any call: its life as
// one named stage, which Beep's side, the thread and the suspend signal's handler read without a
// lock, and an end bounded in time. Why: docs/how-it-works.md, "A thread left behind".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/suspend_request.h"
#include "common/waiting.h"

namespace platform {

enum class thread_stage : std::uint32_t {
    running,     // started: it plays, or tries to
    closing,     // the run is over: it closes the sound and ends
    closed,      // it has ended, or none could be started
    left_behind, // it did not close in time: it touches nothing more, and parks should it come back
};

// What the thread and Beep's side share of the thread's life, kept in what they share, which
// both own: a thread left behind never touches freed memory.
class thread_lifecycle {
public:
    thread_stage stage() const { return static_cast<thread_stage>(stage_.load()); }

    // The back end's own thread. Whether to go on: false once the run is over.
    bool running() const { return stage() == thread_stage::running; }
    // Back from a frozen server's library after it was left behind, it waits for the process to
    // end, touching nothing, that library included: the process may be ending about it.
    void park_if_left_behind() const;
    // Its last act, once the sound is closed: closed, the wait for it and any stop answered; or
    // parked, where it was left behind.
    void ended();

    // Wakes the thread (for a stop, or the end of the run), and carries the stop's answer.
    suspend_request suspension;

private:
    friend class backend_thread;
    void close();                                   // running: closing
    bool wait_closed(clock_type::time_point until); // whether it closed by then
    bool leave_behind();                            // closing: left behind, unless it closed meanwhile

    std::atomic<std::uint32_t> stage_{static_cast<std::uint32_t>(thread_stage::running)};
};

// Beep's side of the thread: starts it, passes the terminal's stop on, and ends it.
class backend_thread {
public:
    // Beep's thread. Runs the body on a thread that never takes the terminal's stops; the
    // body's last act is life->ended(). False where no thread can be had: then closed.
    bool start(std::shared_ptr<thread_lifecycle> life, std::function<void()> body);
    // Asks the thread to close, and waits for it up to `within`: joined, true; or left behind,
    // false. Once it has been asked, again: what it answered then. Where none was started, true.
    bool finish(clock_type::duration within);
    // Whether finish is still to come for a thread that started.
    bool started() const { return thread_.joinable(); }
    // Whether any back end's thread of this process was left behind, the sound chosen or one passed
    // over as it was chosen: the process must then end without the libraries' own clean-up.
    static bool any_left_behind();

    // The suspend signal's handler: lock-free. A thread that has ended needs no stop.
    bool suspend(clock_type::duration within);
    void resume();

private:
    std::shared_ptr<thread_lifecycle> life_;
    std::thread thread_;
};

} // namespace platform
