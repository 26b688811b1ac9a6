#include "pipewire/pipewire_output.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "callback/cycle_stream.h"
#include "common/suspend_request.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr unsigned wanted_rate = 48000;
// The graph's default quantum: the stream asks for no shorter a cycle, and so forces none on it.
constexpr const char* wanted_latency = "1024/48000";
constexpr auto wanted_cycle = std::chrono::microseconds(21333);
constexpr auto reconnect_after = 500ms;
// How long the run's end waits beyond the last tone's end, at most.
constexpr auto end_waits = 500ms;

timespec in(clock_type::duration time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    return {static_cast<std::time_t>(seconds.count()), static_cast<long>(std::chrono::nanoseconds(time - seconds).count())};
}

class pipewire_output final : public sound_output {
public:
    pipewire_output()
    {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("sweep", nullptr);
        if (loop_ == nullptr)
            return;
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        context_ = pw_context_new(loop, pw_properties_new(PW_KEY_APP_NAME, "sweep", nullptr), 0);
        if (suspension_.usable())
            suspend_source_ = pw_loop_add_io(loop, suspension_.descriptor(), SPA_IO_IN, false, on_suspend_request, this);
        retry_ = pw_loop_add_timer(loop, on_retry, this);
    }

    ~pipewire_output() override { finish(); }

    // Its own calls never wait on the server: the loop's thread always ends.
    bool finish() override
    {
        if (loop_ == nullptr)
            return true;
        // The last tone heard to its end, if the server has played: one late with a few cycles
        // on a busy machine still plays it, within a bound should it not.
        if (cycles_.lag() != clock_type::duration{})
            sleep_until(std::min(cycles_.heard_by(), clock_type::now() + cycles_.lag() + end_waits));
        finished_.store(true); // a stop from here on has no sound to take off
        pw_thread_loop_stop(loop_); // from here on, this thread alone
        disconnect();
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        for (spa_source* source : {suspend_source_, retry_})
            if (source != nullptr)
                pw_loop_destroy_source(loop, source);
        if (context_ != nullptr)
            pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        pw_deinit();
        return true;
    }

    pipewire_output(const pipewire_output&) = delete;
    pipewire_output& operator=(const pipewire_output&) = delete;

    // Connects now, on this thread, before the loop runs: whether the daemon answered.
    bool connect_now() { return context_ != nullptr && retry_ != nullptr && connect(); }

    bool start()
    {
        return loop_ != nullptr && context_ != nullptr && retry_ != nullptr && pw_thread_loop_start(loop_) == 0;
    }

    void retry_soon()
    {
        pw_thread_loop_lock(loop_);
        arm_retry(0ms);
        pw_thread_loop_unlock(loop_);
    }

    bool wait_playing(clock_type::time_point until) override { return cycles_.wait_playing(until); }

    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override
    {
        return cycles_.play(frequency_hz, duration_ms);
    }

    bool suspend(clock_type::duration within) override { return finished_.load() || suspension_.suspend(within); }
    void resume() override { suspension_.resume(); }

private:
    bool connect()
    {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr)
            return false;
        cycles_.answering(true); // a daemon answered: the first tone may wait for it
        static const pw_core_events core_events = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = on_done;
            events.error = on_error;
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        stream_ = pw_stream_new(core_, "sweep",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                  PW_KEY_MEDIA_ROLE, "Notification", PW_KEY_NODE_NAME, "sweep",
                                                  PW_KEY_MEDIA_NAME, "sweep", PW_KEY_NODE_LATENCY, wanted_latency, nullptr));
        if (stream_ == nullptr)
            return false;
        static const pw_stream_events stream_events = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = on_state;
            events.process = on_process;
            return events;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = wanted_rate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        std::uint8_t room[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                                        | PW_STREAM_FLAG_RT_PROCESS
                                                        | (suspension_.suspended() ? PW_STREAM_FLAG_INACTIVE : 0));
        return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    }

    void disconnect()
    {
        cycles_.ended();
        // A stop waiting for the server to see the stream leave: there is no stream any more.
        if (suspension_.suspended())
            suspension_.answer();
        if (stream_ != nullptr) {
            spa_hook_remove(&stream_listener_); // its end is ours, not news
            pw_stream_destroy(stream_);
        }
        stream_ = nullptr;
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
        }
        core_ = nullptr;
    }

    void arm_retry(clock_type::duration after)
    {
        timespec value = in(std::max<clock_type::duration>(after, 1ns));
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
    }

    // The server is gone, or the stream failed: connect again, now and then every half second.
    static void on_retry(void* data, std::uint64_t)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        self.disconnect();
        if (!self.connect()) {
            self.disconnect();
            self.cycles_.answering(false);
            self.arm_retry(reconnect_after);
        }
    }

    static void on_error(void* data, std::uint32_t id, int, int result, const char*)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        if (id == PW_ID_CORE && result == -EPIPE) {
            self.cycles_.ended();
            self.arm_retry(reconnect_after); // not from within the core's own event
        }
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            self.cycles_.ended();
            self.arm_retry(reconnect_after);
        }
    }

    // The terminal's stop: the stream is taken out of the graph, and the answer given once the
    // server has seen it (a round trip).
    static void on_suspend_request(void* data, int, std::uint32_t)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        self.suspension_.take();
        const bool suspended = self.suspension_.suspended();
        if (self.stream_ != nullptr && self.core_ != nullptr) {
            pw_stream_set_active(self.stream_, !suspended);
            if (suspended) {
                // What is queued of the tone that was playing is dropped, not heard on continue.
                pw_stream_flush(self.stream_, false);
                self.cycles_.ended();
                self.stop_seq_ = pw_core_sync(self.core_, PW_ID_CORE, self.stop_seq_);
                return;
            }
        }
        self.suspension_.answer(); // nothing to take out: answered at once
    }

    static void on_done(void* data, std::uint32_t id, int seq)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        if (id == PW_ID_CORE && seq == self.stop_seq_)
            self.suspension_.answer();
    }

    // The graph's realtime thread: nothing here waits, locks or allocates.
    static void on_process(void* data)
    {
        auto& self = *static_cast<pipewire_output*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream_);
        if (buffer == nullptr)
            return;
        spa_data& out = buffer->buffer->datas[0];
        if (out.data != nullptr) {
            constexpr std::uint32_t stride = sizeof(std::int16_t);
            std::uint32_t frames = out.maxsize / stride;
            if (buffer->requested != 0)
                frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
            const std::span block(static_cast<std::int16_t*>(out.data), frames);
            pw_time time{};
            if (pw_stream_get_time_n(self.stream_, &time, sizeof time) == 0 && time.now != 0 && time.rate.denom != 0) {
                // The first frame of this cycle is heard after the graph's delay to the device, and
                // after what is queued ahead of it in the stream (buffers left from before a
                // pause) and its resampler; `queued` counts the frames of the buffers we queued.
                const clock_type::time_point began{std::chrono::nanoseconds(time.now)};
                const auto delay = std::chrono::duration<double>(static_cast<double>(time.delay) * time.rate.num / time.rate.denom)
                                 + std::chrono::duration<double>(static_cast<double>(time.queued + time.buffered) / wanted_rate);
                // The graph's count of frames, at our rate where the graph runs at another.
                const auto position = static_cast<std::int64_t>(time.ticks * wanted_rate * time.rate.num / time.rate.denom);
                self.cycles_.fill(block, wanted_rate, began, began + std::chrono::duration_cast<clock_type::duration>(delay), position);
            } else {
                std::fill(block.begin(), block.end(), 0);
            }
            out.chunk->offset = 0;
            out.chunk->stride = stride;
            out.chunk->size = frames * stride;
            buffer->size = frames;
        }
        pw_stream_queue_buffer(self.stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_listener_{};
    spa_hook stream_listener_{};
    spa_source* suspend_source_ = nullptr;
    spa_source* retry_ = nullptr;
    int stop_seq_ = 0;
    std::atomic<bool> finished_{false};   // the run's end: nothing sounds any more
    suspend_request suspension_;
    cycle_stream cycles_{wanted_cycle};
};

} // namespace

std::unique_ptr<sound_output> open_pipewire_output(bool must_answer)
{
    auto stream = std::make_unique<pipewire_output>();
    const bool answered = stream->connect_now();
    if (!answered && must_answer)
        return nullptr;
    if (!stream->start())
        return nullptr;
    if (!answered)
        stream->retry_soon();
    return stream;
}

} // namespace platform
