#include "pipewire/pipewire_output.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "callback/cycle_stream.h"
#include "common/suspend_request.h"
#include "pipewire/pipewire_handles.h"
#include "pipewire/pipewire_stream.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto reconnect_after = 500ms;
// How long the choice of a back end waits for the daemon's first answer (a round trip): one that
// runs answers within a few milliseconds; a frozen one takes the connection and answers nothing.
constexpr auto answer_within = 300ms;
// How long the run's end waits beyond the last tone's end, at most.
constexpr auto end_waits = 500ms;

class pipewire_output final : public sound_output {
public:
    // Main's thread, as the program starts: the loop is made and run, and the first connection
    // made on it, whose answer is waited for until the moment given: whether the daemon answered.
    pipewire_output();
    ~pipewire_output() override { finish(); }
    pipewire_output(const pipewire_output&) = delete;
    pipewire_output& operator=(const pipewire_output&) = delete;
    bool start();
    bool answered_by(clock_type::time_point until);

    // Beep's thread.
    bool wait_playing(clock_type::time_point until) override { return cycles_.wait_playing(until); }
    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override
    {
        return cycles_.play(frequency_hz, duration_ms);
    }
    bool finish() override;

    // The suspend signal's handler: lock-free only.
    bool suspend(clock_type::duration within) override
    {
        return stage_.load() == stage::finished || suspension_.suspend(within);
    }
    void resume() override { suspension_.resume(); }

private:
    // Where the stream is: moved by the loop's thread, and to finished by Beep's as the run ends;
    // the suspend signal's handler reads it.
    enum class stage : std::uint8_t {
        not_connected, // no daemon answered, or the stream is gone: a retry is due
        in_graph,      // a stream on the daemon, in its graph or joining it (or failed: a retry is due)
        out_of_graph,  // a stream on the daemon, taken out of its graph for the terminal's stop
        finished,      // the run is over: nothing sounds any more, and a stop has nothing to take off
    };
    bool has_stream() const { const stage now = stage_.load(); return now == stage::in_graph || now == stage::out_of_graph; }
    void move_to(stage next); // never out of finished
    // Whether the daemon answered the last connection's first round trip: the first connection
    // waits for it, and so does the first tone, through cycles_ (answering).
    enum class answer : std::uint32_t { awaited, given, refused };
    static constexpr std::uint32_t value(answer given) { return static_cast<std::uint32_t>(given); }
    void answered(answer given);

    // The loop's thread (main's, under the loop's lock for the first connection, and once the
    // loop has stopped).
    bool connect();
    void disconnect();
    void arm_retry(clock_type::duration after);
    void retry();
    void core_error(std::uint32_t id, int result);
    void stream_state(pw_stream_state state);
    void take_suspend_request();
    void core_done(std::uint32_t id, int seq);
    static pipewire_output& self(void* data) { return *static_cast<pipewire_output*>(data); }
    static void on_retry(void* data, std::uint64_t) { self(data).retry(); }
    static void on_error(void* data, std::uint32_t id, int, int result, const char*) { self(data).core_error(id, result); }
    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) { self(data).stream_state(state); }
    static void on_suspend_request(void* data, int, std::uint32_t) { self(data).take_suspend_request(); }
    static void on_done(void* data, std::uint32_t id, int seq) { self(data).core_done(id, seq); }

    // The graph's realtime thread: nothing here blocks or allocates.
    static void on_process(void* data) noexcept { fill_pipewire_buffer(self(data).stream_.get(), self(data).cycles_); }

    thread_loop_handle loop_;
    context_handle context_;
    source_handle suspend_watch_; // the suspend request's descriptor, watched by the loop
    source_handle retry_timer_;
    core_handle core_;
    stream_handle stream_;
    spa_hook core_listener_{};
    spa_hook stream_listener_{};
    int suspend_sync_ = 0; // the round trip whose end answers the terminal's stop
    int hello_sync_ = 0;   // the first round trip of a connection: the daemon answers
    std::atomic<std::uint32_t> answer_{value(answer::awaited)};
    std::atomic<stage> stage_{stage::not_connected};
    suspend_request suspension_;
    cycle_stream cycles_{pipewire_cycle};
};

// Main's thread, as the program starts.

pipewire_output::pipewire_output()
{
    pw_init(nullptr, nullptr);
    loop_.reset(pw_thread_loop_new("sweep", nullptr));
    if (!loop_)
        return;
    pw_loop* loop = pw_thread_loop_get_loop(loop_.get());
    context_.reset(pw_context_new(loop, pw_properties_new(PW_KEY_APP_NAME, "sweep", nullptr), 0));
    if (suspension_.usable())
        suspend_watch_ = {pw_loop_add_io(loop, suspension_.descriptor(), SPA_IO_IN, false, on_suspend_request, this), {loop}};
    retry_timer_ = {pw_loop_add_timer(loop, on_retry, this), {loop}};
}

bool pipewire_output::start()
{
    return loop_ && context_ && retry_timer_ && pw_thread_loop_start(loop_.get()) == 0;
}

bool pipewire_output::answered_by(clock_type::time_point until)
{
    pw_thread_loop_lock(loop_.get());
    retry();
    pw_thread_loop_unlock(loop_.get());
    return wait_while(answer_, value(answer::awaited), until) == value(answer::given);
}

// Beep's thread, as the run ends. Its own calls never wait on the server: the loop's thread always ends.
bool pipewire_output::finish()
{
    if (!loop_)
        return true;
    // The last tone heard to its end, if the server has played: one late with a few cycles on a
    // busy machine still plays it, within a bound should it not.
    if (cycles_.lag() != clock_type::duration{})
        sleep_until(std::min(cycles_.heard_by(), clock_type::now() + cycles_.lag() + end_waits));
    // A stop from here on is taken once the stream is gone, with nothing to take off: the
    // program is not stopped with it in the server's graph.
    const suspend_held_back until_disconnected;
    stage_.store(stage::finished);
    pw_thread_loop_stop(loop_.get()); // from here on, this thread alone
    disconnect();
    suspend_watch_.reset();
    retry_timer_.reset();
    context_.reset();
    loop_.reset();
    pw_deinit();
    return true;
}

// The loop's thread (main's, under the loop's lock for the first connection, and once the loop
// has stopped).

void pipewire_output::move_to(stage next)
{
    stage seen = stage_.load();
    while (seen != stage::finished && !stage_.compare_exchange_weak(seen, next)) {
    }
}

void pipewire_output::answered(answer given)
{
    answer_.store(value(given));
    wake_waiting(answer_);
}

bool pipewire_output::connect()
{
    answered(answer::awaited);
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_)
        return false;
    static const pw_core_events core_events = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = on_done;
        events.error = on_error;
        return events;
    }();
    pw_core_add_listener(core_.get(), &core_listener_, &core_events, this);
    // A daemon that takes the connection may not answer (frozen): the first round trip tells.
    hello_sync_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
    stream_ = make_pipewire_stream(core_.get());
    if (!stream_)
        return false;
    static const pw_stream_events stream_events = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = on_state;
        events.process = on_process;
        return events;
    }();
    pw_stream_add_listener(stream_.get(), &stream_listener_, &stream_events, this);
    // Out of the graph from the start while the terminal has us stopped.
    const bool suspended = suspension_.suspended();
    move_to(suspended ? stage::out_of_graph : stage::in_graph);
    return connect_pipewire_stream(stream_.get(), suspended);
}

void pipewire_output::disconnect()
{
    cycles_.ended();
    // A stop waiting for the server to see the stream leave: there is no stream any more.
    if (suspension_.suspended())
        suspension_.answer();
    if (stream_)
        spa_hook_remove(&stream_listener_); // its end is ours, not news
    stream_.reset();
    if (core_)
        spa_hook_remove(&core_listener_);
    core_.reset();
    move_to(stage::not_connected);
}

void pipewire_output::arm_retry(clock_type::duration after)
{
    const auto in = std::chrono::nanoseconds(std::max<clock_type::duration>(after, 1ns)).count();
    timespec value{static_cast<std::time_t>(in / 1000000000), static_cast<long>(in % 1000000000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), retry_timer_.get(), &value, nullptr, false);
}

// The server is gone, or the stream failed: connect again, now and then every half second.
void pipewire_output::retry()
{
    disconnect();
    if (!connect()) {
        disconnect();
        cycles_.answering(false);
        answered(answer::refused);
        arm_retry(reconnect_after);
    }
}

void pipewire_output::core_error(std::uint32_t id, int result)
{
    if (id == PW_ID_CORE && result == -EPIPE) {
        cycles_.ended();
        arm_retry(reconnect_after); // not from within the core's own event
    }
}

void pipewire_output::stream_state(pw_stream_state state)
{
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        cycles_.ended();
        arm_retry(reconnect_after);
    }
}

// The terminal's stop: the stream is taken out of the graph, and the answer given once the
// server has seen it (a round trip).
void pipewire_output::take_suspend_request()
{
    suspension_.take();
    const bool suspended = suspension_.suspended();
    if (has_stream()) {
        pw_stream_set_active(stream_.get(), !suspended);
        move_to(suspended ? stage::out_of_graph : stage::in_graph);
        if (suspended) {
            // What is queued of the tone that was playing is dropped, not heard on continue.
            pw_stream_flush(stream_.get(), false);
            cycles_.ended();
            suspend_sync_ = pw_core_sync(core_.get(), PW_ID_CORE, suspend_sync_);
            return;
        }
    }
    suspension_.answer(); // nothing to take out: answered at once
}

void pipewire_output::core_done(std::uint32_t id, int seq)
{
    if (id == PW_ID_CORE && seq == hello_sync_ && answer_.load() == value(answer::awaited)) {
        cycles_.answering(true); // the first tone may wait for the stream
        answered(answer::given);
    }
    if (id == PW_ID_CORE && seq == suspend_sync_)
        suspension_.answer();
}

} // namespace

// A daemon that does not answer within a bounded while is passed over; named, it is waited for
// in the background, and the first tone does not wait for it.
std::unique_ptr<sound_output> open_pipewire_output(bool must_answer)
{
    auto stream = std::make_unique<pipewire_output>();
    if (!stream->start())
        return nullptr;
    if (!stream->answered_by(clock_type::now() + answer_within) && must_answer)
        return nullptr;
    return stream;
}

} // namespace platform
