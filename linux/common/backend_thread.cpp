#include "common/backend_thread.h"

#include <system_error>

namespace platform {

namespace {

constexpr std::uint32_t value(thread_stage stage)
{
    return static_cast<std::uint32_t>(stage);
}

std::atomic<bool> left_behind_here{false};

} // namespace

// The back end's own thread.

void thread_lifecycle::park_if_left_behind() const
{
    if (stage() == thread_stage::left_behind)
        park();
}

void thread_lifecycle::ended()
{
    auto seen = stage_.load();
    while (seen != value(thread_stage::left_behind) && !stage_.compare_exchange_weak(seen, value(thread_stage::closed))) {
    }
    park_if_left_behind();
    wake_waiting(stage_);
    suspension.answer(); // the sound is off: a stop that waits has what it asked for
}

// Beep's thread.

void thread_lifecycle::close()
{
    auto seen = value(thread_stage::running);
    stage_.compare_exchange_strong(seen, value(thread_stage::closing));
}

bool thread_lifecycle::wait_closed(clock_type::time_point until)
{
    for (;;) {
        const auto seen = stage_.load();
        if (seen == value(thread_stage::closed))
            return true;
        if (clock_type::now() >= until)
            return false;
        wait_change(stage_, seen, until);
    }
}

bool thread_lifecycle::leave_behind()
{
    auto seen = value(thread_stage::closing);
    return stage_.compare_exchange_strong(seen, value(thread_stage::left_behind));
}

bool backend_thread::start(std::shared_ptr<thread_lifecycle> life, std::function<void()> body)
{
    life_ = std::move(life);
    if (life_->suspension.usable()) {
        // The thread, and the sound libraries' threads it starts, inherit the stops held back:
        // their handler runs where Beep is called, and asks the thread to take the sound off.
        const suspend_held_back inherited_by_thread;
        try {
            thread_ = std::thread(std::move(body));
            return true;
        } catch (const std::system_error&) {
            // No thread to be had: every tone is silent.
        }
    }
    life_->close();
    life_->ended();
    return false;
}

bool backend_thread::finish(clock_type::duration within)
{
    if (!thread_.joinable())
        return life_ == nullptr || life_->stage() != thread_stage::left_behind;
    life_->close();
    life_->suspension.wake();
    if (life_->wait_closed(clock_type::now() + within) || !life_->leave_behind()) {
        thread_.join();
        return true;
    }
    thread_.detach(); // stuck in a frozen server's library: it keeps what it uses
    left_behind_here.store(true);
    return false;
}

bool backend_thread::any_left_behind()
{
    return left_behind_here.load();
}

// The suspend signal's handler.

bool backend_thread::suspend(clock_type::duration within)
{
    switch (life_->stage()) {
    case thread_stage::closed:
        return true;
    case thread_stage::left_behind:
        return false; // nobody answers
    default:
        return life_->suspension.suspend(within);
    }
}

void backend_thread::resume()
{
    life_->suspension.resume();
}

} // namespace platform
