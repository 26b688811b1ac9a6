#include "jack/jack_output.h"

#include <jack/jack.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "jack/jack_cycle_clock.h"
#include "callback/cycle_stream.h"
#include "common/timeline.h"
#include "common/trace.h"
#include "common/suspend_request.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto reopen_after = 500ms;
// A client that has had no cycle for this long has a server that is gone without a word (killed
// outright) or frozen: it is closed and opened anew. Longer than a server's pause that it rides
// out, as the ALSA stream replaces a device that takes nothing for as long.
constexpr auto no_cycle_within = 2500ms;
// How long the run's end waits beyond the last tone's end, and then for the client to close.
constexpr auto end_waits = 500ms;
// How long a cycle of silence is waited for before the client leaves the graph.
constexpr auto mute_within = 100ms;
// The process callback mixes in blocks of this many frames, made before the first cycle.
constexpr std::size_t block_frames = 4096;

void ignore_message(const char*) {}

// What the client's own thread, JACK's threads and Beep's side share: owned by all, so that a
// thread left stuck in a frozen server's library never touches freed memory.
struct jack_state {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    bool active = false;
    std::atomic<bool> gone{false};      // the server shut the client down
    std::atomic<bool> closing{false};   // the run is over
    std::atomic<bool> closed{false};    // the thread has ended
    std::atomic<bool> left_behind{false}; // it did not end in time: it touches nothing more
    std::atomic<jack_nframes_t> latency{0}; // from our port to the listener, in frames
    std::atomic<unsigned> rate{0};
    std::atomic<clock_type::rep> last_cycle{0}; // when the process callback last ran
    std::atomic<bool> muted{false};             // cycles are silence, before the client leaves the graph
    std::atomic<unsigned> muted_cycles{0};      // cycles made silent since
    clock_type::time_point activated;          // the client's thread's own
    std::array<std::int16_t, block_frames> block{};
    cycle_clock cycle_start; // the process callback's own, as are the two below
    std::int64_t position = 0; // JACK's count of frames, unwrapped
    jack_nframes_t last_frame = 0;
    suspend_request suspension;
    cycle_stream cycles;
};

// The server's realtime thread: nothing here waits, locks or allocates.
int on_process(jack_nframes_t frames, void* data)
{
    auto& state = *static_cast<jack_state*>(data);
    state.last_cycle.store(clock_type::now().time_since_epoch().count());
    auto* out = static_cast<float*>(jack_port_get_buffer(state.port, frames));
    const unsigned rate = jack_get_sample_rate(state.client);
    state.rate.store(rate);
    if (rate == 0 || state.muted.load()) {
        std::fill(out, out + frames, 0.0f);
        state.muted_cycles.fetch_add(1);
        return 0;
    }
    const jack_nframes_t frame = jack_last_frame_time(state.client);
    const auto began = state.cycle_start.at(frame, rate, clock_type::now());
    state.position += static_cast<std::int32_t>(frame - state.last_frame); // JACK's count wraps
    state.last_frame = frame;
    const auto cycle = std::chrono::microseconds(std::int64_t{frames} * 1000000 / rate);
    // What is written now reaches the port's connections at the next cycle; the port's latency
    // beyond them is the same for every tone, and known only once it is connected: the tones are
    // placed at the port, and the run's end waits for it too.
    const auto heard = began + cycle;
    for (jack_nframes_t done = 0; done < frames;) {
        const auto count = std::min<jack_nframes_t>(frames - done, block_frames);
        const std::span block(state.block.data(), count);
        state.cycles.fill(block, rate, began, heard + std::chrono::microseconds(std::int64_t{done} * 1000000 / rate),
                          state.position + done);
        std::transform(block.begin(), block.end(), out + done, [](std::int16_t sample) { return sample / 32768.0f; });
        done += count;
    }
    return 0;
}

void on_latency(jack_latency_callback_mode_t mode, void* data)
{
    auto& state = *static_cast<jack_state*>(data);
    if (mode != JackPlaybackLatency)
        return;
    jack_latency_range_t range{};
    jack_port_get_latency_range(state.port, JackPlaybackLatency, &range);
    state.latency.store(range.max);
}

int on_xrun(void* data)
{
    static_cast<jack_state*>(data)->cycle_start.lost();
    return 0;
}

void on_shutdown(jack_status_t, const char*, void* data)
{
    auto& state = *static_cast<jack_state*>(data);
    state.cycles.ended();
    state.gone.store(true);
    state.suspension.wake();
}

bool open(jack_state& state)
{
    jack_status_t status{};
    state.client = jack_client_open("sweep", JackNoStartServer, &status);
    TRACE("JACK client %s (status 0x%x)", state.client != nullptr ? "opened" : "not opened", static_cast<unsigned>(status));
    state.cycles.answering(state.client != nullptr); // the first tone may wait for it
    if (state.client == nullptr)
        return false;
    state.gone.store(false);
    state.port = jack_port_register(state.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (state.port == nullptr || jack_set_process_callback(state.client, on_process, &state) != 0
        || jack_set_latency_callback(state.client, on_latency, &state) != 0
        || jack_set_xrun_callback(state.client, on_xrun, &state) != 0) {
        jack_client_close(state.client);
        state.client = nullptr;
        return false;
    }
    jack_on_info_shutdown(state.client, on_shutdown, &state);
    return true;
}

// Joins the graph, heard through the first two physical playback ports (both sides of a pair);
// false when the server refuses.
bool activate(jack_state& state)
{
    if (state.active)
        return true;
    state.muted.store(false);
    if (jack_activate(state.client) != 0)
        return false;
    state.active = true;
    state.activated = clock_type::now();
    if (const char** ports = jack_get_ports(state.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
        for (int k = 0; k < 2 && ports[k] != nullptr; ++k)
            jack_connect(state.client, jack_port_name(state.port), ports[k]);
        jack_free(ports);
    }
    return true;
}

// Leaves the graph once a cycle of silence is in the port's buffer (waiting a few cycles at most),
// so that nothing of the tone it was playing is left there to be heard as it joins once more.
void deactivate(jack_state& state)
{
    if (state.active) {
        state.muted_cycles.store(0);
        state.muted.store(true);
        const auto until = clock_type::now() + mute_within;
        while (state.muted_cycles.load() == 0 && clock_type::now() < until)
            sleep_until(clock_type::now() + 1ms);
        jack_deactivate(state.client);
    }
    state.active = false;
    state.cycles.ended();
}

void close(jack_state& state)
{
    if (state.client != nullptr)
        jack_client_close(state.client);
    TRACE("JACK client closed");
    state.client = nullptr;
    state.active = false;
    state.cycles.ended();
}

// The client's own thread: opens it, follows the terminal's stop, and opens it again after the
// server has gone.
void run(jack_state& state)
{
    auto next_open = clock_type::now();
    while (!state.closing.load()) {
        if (state.left_behind.load())
            park();
        const auto now = clock_type::now();
        const auto last_cycle = std::max(state.activated, clock_type::time_point(clock_type::duration(state.last_cycle.load())));
        if (state.gone.load() || (state.active && now - last_cycle > no_cycle_within))
            close(state);
        const bool suspended = state.suspension.suspended();
        if (state.client == nullptr && !suspended && clock_type::now() >= next_open && !open(state))
            next_open = clock_type::now() + reopen_after;
        if (state.client != nullptr && suspended)
            deactivate(state);
        if (state.client != nullptr && !suspended && !activate(state)) {
            close(state); // opened anew a while on
            next_open = clock_type::now() + reopen_after;
        }
        if (suspended)
            state.suspension.answer();
        // Woken to open a client, or to watch the one that plays for its cycles.
        const bool watches = state.client == nullptr ? !suspended : state.active;
        pollfd wake{state.suspension.descriptor(), POLLIN, 0};
        if (poll(&wake, 1, watches ? static_cast<int>(reopen_after / 1ms) : -1) > 0)
            state.suspension.take();
    }
    if (state.left_behind.load())
        park(); // back from a frozen server as the process ends: the client as it is
    close(state);
}

class jack_output final : public sound_output {
public:
    explicit jack_output(std::shared_ptr<jack_state> state) : state_(std::move(state))
    {
        thread_ = std::thread([state = state_] {
            run(*state);
            state->closed.store(true);
            state->suspension.answer();
        });
    }

    ~jack_output() override { finish(); }

    bool finish() override
    {
        if (!thread_.joinable())
            return !state_->left_behind.load();
        if (state_->cycles.lag() != clock_type::duration{}) { // it has played: its last tone heard to its end
            const unsigned rate = std::max(state_->rate.load(), 1u);
            const auto latency = std::chrono::microseconds(std::int64_t{state_->latency.load()} * 1000000 / rate);
            sleep_until(std::min(state_->cycles.heard_by() + latency, clock_type::now() + state_->cycles.lag() + latency + end_waits));
        }
        state_->closing.store(true);
        state_->suspension.wake();
        const auto until = clock_type::now() + end_waits;
        while (!state_->closed.load() && clock_type::now() < until)
            sleep_until(clock_type::now() + 2ms);
        if (state_->closed.load()) {
            thread_.join();
            return true;
        }
        state_->left_behind.store(true);
        thread_.detach(); // stuck in a frozen server's library; it keeps what it uses
        return false;
    }

    jack_output(const jack_output&) = delete;
    jack_output& operator=(const jack_output&) = delete;

    bool wait_playing(clock_type::time_point until) override { return state_->cycles.wait_playing(until); }

    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override
    {
        return state_->cycles.play(frequency_hz, duration_ms);
    }

    bool suspend(clock_type::duration within) override { return state_->closed.load() || state_->suspension.suspend(within); }
    void resume() override { state_->suspension.resume(); }

private:
    std::shared_ptr<jack_state> state_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<sound_output> open_jack_output(bool must_answer)
{
    // JACK's library writes its errors (no server running) to our standard error; this program
    // prints nothing.
    jack_set_error_function(ignore_message);
    jack_set_info_function(ignore_message);
    auto state = std::make_shared<jack_state>();
    if (!state->suspension.usable() || (!open(*state) && must_answer))
        return nullptr;
    try {
        return std::make_unique<jack_output>(state);
    } catch (const std::system_error&) {
        close(*state); // no thread to be had
        return nullptr;
    }
}

} // namespace platform
