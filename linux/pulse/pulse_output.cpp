#include "pulse/pulse_output.h"

#include <pulse/context.h>
#include <pulse/proplist.h>
#include <pulse/thread-mainloop.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "common/suspend_request.h"
#include "common/tone_requests.h"
#include "common/trace.h"
#include "pulse/pulse_playing.h"
#include "pulse/pulse_stream.h"
#include "pulse/pulse_timer.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto reconnect_after = 500ms;
// How long a daemon has to answer before one that must is passed over, and before the program
// goes on where it need not (then it is waited for in the background).
constexpr auto answer_within = 400ms;
// How long the run's end waits beyond the last tone's end, at most.
constexpr auto end_waits = 500ms;

// Whether the loop's first try to connect has come to an end.
enum class outcome : std::uint32_t { waiting, answered, refused };

class pulse_output final : public sound_output, private pulse_stream::events {
public:
    pulse_output()
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr || tones_fd_ < 0 || !suspension_.usable())
            return;
        api_ = pa_threaded_mainloop_get_api(loop_);
        suspend_event_ = api_->io_new(api_, suspension_.descriptor(), PA_IO_EVENT_INPUT, on_suspend_request, this);
        tones_event_ = api_->io_new(api_, tones_fd_, PA_IO_EVENT_INPUT, on_tones, this);
    }

    ~pulse_output() override
    {
        finish();
        if (tones_fd_ >= 0)
            close(tones_fd_);
    }

    pulse_output(const pulse_output&) = delete;
    pulse_output& operator=(const pulse_output&) = delete;

    bool usable() const { return suspend_event_ != nullptr && tones_event_ != nullptr; }

    // Starts the loop, connecting, and waits a while for the daemon: whether it answered.
    bool start()
    {
        connect();
        if (pa_threaded_mainloop_start(loop_) < 0)
            return false;
        const auto until = clock_type::now() + answer_within;
        while (first_.load() == static_cast<std::uint32_t>(outcome::waiting) && clock_type::now() < until)
            wait_change(first_, static_cast<std::uint32_t>(outcome::waiting), until);
        return first_.load() == static_cast<std::uint32_t>(outcome::answered);
    }

    bool wait_playing(clock_type::time_point until) override { return playing_.wait_playing(until); }

    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override
    {
        const auto asked = clock_type::now();
        if (!requests_.hand_over({frequency_hz, duration_ms, asked}))
            return {false, asked};
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto woken = write(tones_fd_, &one, sizeof one);
        last_end_ = std::max(last_end_, asked + std::chrono::milliseconds(duration_ms));
        return {playing_.playing(), asked};
    }

    bool suspend(clock_type::duration within) override { return finished_.load() || suspension_.suspend(within); }
    void resume() override { suspension_.resume(); }

    // The loop's own calls never wait on the server: its thread always ends.
    bool finish() override
    {
        if (loop_ == nullptr)
            return true;
        if (const auto lag = playing_.lag(); lag != clock_type::duration{}) // it has played: the last tone heard
            sleep_until(std::min(last_end_ + lag + 5ms, clock_type::now() + lag + end_waits));
        finished_.store(true); // a stop from here on has no sound to take off
        pa_threaded_mainloop_stop(loop_); // from here on, this thread alone
        disconnect();
        pa_threaded_mainloop_free(loop_); // and the loop's events with it
        loop_ = nullptr;
        return true;
    }

private:
    // The loop's thread from here on (or this one, before it runs).
    void connect()
    {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "sweep");
        context_ = pa_context_new_with_proplist(api_, "sweep", properties);
        pa_proplist_free(properties);
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, on_context_state, this);
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
                return;
        }
        gone(); // no daemon where libpulse looks
    }

    void disconnect()
    {
        stream_.reset();
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }

    // The daemon refused, failed or went away: another try half a second on.
    void gone()
    {
        playing_.ended();
        playing_.answering(false);
        std::uint32_t waiting = static_cast<std::uint32_t>(outcome::waiting);
        if (first_.compare_exchange_strong(waiting, static_cast<std::uint32_t>(outcome::refused)))
            wake_waiting(first_);
        if (suspension_.suspended())
            suspension_.answer(); // a stop waiting for the stream: there is none any more
        arm_timer(api_, retry_, reconnect_after, on_retry, this);
    }

    static void on_retry(pa_mainloop_api*, pa_time_event*, const timeval*, void* data)
    {
        auto& self = *static_cast<pulse_output*>(data);
        self.disconnect();
        self.connect();
    }

    static void on_context_state(pa_context* context, void* data)
    {
        auto& self = *static_cast<pulse_output*>(data);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            TRACE("PulseAudio context ready");
            self.playing_.answering(true); // the first tone may wait for the stream
            self.first_.store(static_cast<std::uint32_t>(outcome::answered));
            wake_waiting(self.first_);
            self.stream_ = std::make_unique<pulse_stream>(context, self.api_, self.suspension_.suspended(), self.playing_,
                                                          static_cast<pulse_stream::events&>(self));
            if (self.stream_->failed())
                self.stream_failed();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            TRACE("PulseAudio context gone");
            self.gone();
            break;
        default:
            break;
        }
    }

    void stream_failed() override
    {
        TRACE("PulseAudio stream failed");
        gone(); // the stream and its context replaced, not from within the stream's own event
    }

    void stream_stopped() override { suspension_.answer(); }

    // The terminal's stop: the stream is corked and flushed, and the answer given once the server
    // has done both; on continue it is uncorked.
    static void on_suspend_request(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data)
    {
        auto& self = *static_cast<pulse_output*>(data);
        self.suspension_.take();
        if (self.stream_ == nullptr || self.stream_->failed()) {
            self.suspension_.answer(); // nothing to take off: answered at once
        } else if (self.suspension_.suspended()) {
            self.stream_->suspend();
        } else {
            self.stream_->resume();
        }
    }

    // Beep handed tones over.
    static void on_tones(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data)
    {
        auto& self = *static_cast<pulse_output*>(data);
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = read(fd, &count, sizeof count);
        self.requests_.take([&](const tone_request& request) {
            if (self.stream_ != nullptr && !self.stream_->failed())
                self.stream_->add(request);
        });
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<pulse_stream> stream_;
    pa_time_event* retry_ = nullptr;
    pa_io_event* suspend_event_ = nullptr;
    pa_io_event* tones_event_ = nullptr;
    const int tones_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // Beep wakes the loop's thread
    tone_requests requests_;
    pulse_playing playing_;
    suspend_request suspension_;
    std::atomic<std::uint32_t> first_{static_cast<std::uint32_t>(outcome::waiting)};
    std::atomic<bool> finished_{false}; // the run's end: nothing sounds any more
    clock_type::time_point last_end_{};  // Beep's side: when the last tone handed over ends, before the lag
};

} // namespace

std::unique_ptr<sound_output> open_pulse_output(bool must_answer)
{
    auto output = std::make_unique<pulse_output>();
    if (!output->usable())
        return nullptr;
    const bool answered = output->start();
    if (!answered && must_answer)
        return nullptr;
    return output;
}

} // namespace platform
