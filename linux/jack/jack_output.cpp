#include "jack/jack_output.h"

#include <jack/jack.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "callback/cycle_stream.h"
#include "common/backend_thread.h"
#include "common/timeline.h"
#include "common/trace.h"
#include "jack/jack_cycle_clock.h"
#include "jack/jack_server.h"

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
// The process callback mixes a cycle in one block (JACK's longest period), made before the first.
constexpr std::size_t block_frames = 8192;

// What JACK's library would print on our standard error (no server running, from any of its
// threads): this program prints nothing.
void discard_message(const char*) {}

// What our thread, JACK's threads and Beep's side share: owned by all, so that a thread left
// stuck in a frozen server's library never touches freed memory.
struct jack_shared {
    thread_lifecycle life;
    cycle_stream cycles{{}, second_call::replaces_first}; // the port's buffer is the cycle's
    // Our thread's, which opens and closes the client; JACK's threads use it while it is open.
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    bool active = false;
    clock_type::time_point activated;
    // Told by JACK's threads.
    std::atomic<bool> gone{false};              // the server shut the client down
    std::atomic<jack_nframes_t> latency{0};     // from our port to the listener, in frames
    std::atomic<unsigned> rate{0};
    std::atomic<clock_type::rep> last_cycle{0}; // when the process callback last ran
    // Asked by our thread before the client leaves the graph: cycles of silence, counted.
    std::atomic<bool> muted{false};
    std::atomic<unsigned> muted_cycles{0};
    // The process callback's own.
    std::array<std::int16_t, block_frames> block{};
    jack_cycle_clock cycle_start;
    std::int64_t position = 0; // JACK's count of frames, unwrapped
    jack_nframes_t last_frame = 0;
};

// JACK's realtime process thread: nothing here blocks, locks or allocates.

// The cycle that begins at JACK's last frame time, into the port's buffer.
void fill_cycle(jack_shared& shared, float* out, jack_nframes_t frames, unsigned rate)
{
    const jack_nframes_t frame = jack_last_frame_time(shared.client);
    const auto began = shared.cycle_start.at(frame, rate, clock_type::now(), jack_frames_since_cycle_start(shared.client));
    shared.position += static_cast<std::int32_t>(frame - shared.last_frame); // JACK's count wraps
    shared.last_frame = frame;
    const auto cycle = std::chrono::microseconds(std::int64_t{frames} * 1000000 / rate);
    // What is written now reaches the port's connections at the next cycle; the port's latency
    // beyond them is the same for every tone, and known only once it is connected: the tones are
    // placed at the port, and the run's end waits for it too.
    const auto heard = began + cycle;
    for (jack_nframes_t done = 0; done < frames;) {
        const auto count = std::min<jack_nframes_t>(frames - done, block_frames);
        const std::span block(shared.block.data(), count);
        shared.cycles.fill(block, rate, began, heard + std::chrono::microseconds(std::int64_t{done} * 1000000 / rate),
                           shared.position + done);
        std::transform(block.begin(), block.end(), out + done, [](std::int16_t sample) { return sample / 32768.0f; });
        done += count;
    }
}

int on_process(jack_nframes_t frames, void* data)
{
    auto& shared = *static_cast<jack_shared*>(data);
    shared.last_cycle.store(clock_type::now().time_since_epoch().count());
    auto* out = static_cast<float*>(jack_port_get_buffer(shared.port, frames));
    const unsigned rate = jack_get_sample_rate(shared.client);
    shared.rate.store(rate);
    if (rate == 0 || shared.muted.load()) {
        std::fill(out, out + frames, 0.0f);
        shared.muted_cycles.fetch_add(1);
        return 0;
    }
    fill_cycle(shared, out, frames, rate);
    return 0;
}

// JACK's notification thread (and its process thread too, for a server gone): nothing blocks.

void on_latency(jack_latency_callback_mode_t mode, void* data)
{
    auto& shared = *static_cast<jack_shared*>(data);
    if (mode != JackPlaybackLatency)
        return;
    jack_latency_range_t range{};
    jack_port_get_latency_range(shared.port, JackPlaybackLatency, &range);
    shared.latency.store(range.max);
}

int on_xrun(void* data)
{
    static_cast<jack_shared*>(data)->cycle_start.take_anew();
    return 0;
}

void on_shutdown(jack_status_t, const char*, void* data)
{
    auto& shared = *static_cast<jack_shared*>(data);
    shared.cycles.ended();
    shared.gone.store(true);
    shared.life.suspension.wake();
}

// The back end's own thread, and Beep's for the first open, before that thread starts.

bool open(jack_shared& shared)
{
    jack_status_t status{};
    shared.client = jack_server_may_answer() ? jack_client_open("sweep", JackNoStartServer, &status) : nullptr;
    TRACE("JACK client %s (status 0x%x)", shared.client != nullptr ? "opened" : "not opened", static_cast<unsigned>(status));
    shared.cycles.answering(shared.client != nullptr); // the first tone may wait for it
    if (shared.client == nullptr)
        return false;
    shared.gone.store(false);
    shared.port = jack_port_register(shared.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (shared.port == nullptr || jack_set_process_callback(shared.client, on_process, &shared) != 0
        || jack_set_latency_callback(shared.client, on_latency, &shared) != 0
        || jack_set_xrun_callback(shared.client, on_xrun, &shared) != 0) {
        jack_client_close(shared.client);
        shared.client = nullptr;
        return false;
    }
    jack_on_info_shutdown(shared.client, on_shutdown, &shared);
    return true;
}

// Joins the graph, heard through the first two physical playback ports (both sides of a pair);
// false when the server refuses.
bool activate(jack_shared& shared)
{
    if (shared.active)
        return true;
    shared.muted.store(false);
    shared.cycle_start.take_anew(); // a graph joined anew, or another server's
    if (jack_activate(shared.client) != 0)
        return false;
    shared.active = true;
    shared.activated = clock_type::now();
    if (const char** ports = jack_get_ports(shared.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
        for (int k = 0; k < 2 && ports[k] != nullptr; ++k)
            jack_connect(shared.client, jack_port_name(shared.port), ports[k]);
        jack_free(ports);
    }
    return true;
}

// Leaves the graph once a cycle of silence is in the port's buffer (waiting a few cycles at most),
// so that nothing of the tone it was playing is left there to be heard as it joins once more.
void deactivate(jack_shared& shared)
{
    if (shared.active) {
        shared.muted_cycles.store(0);
        shared.muted.store(true);
        const auto until = clock_type::now() + mute_within;
        while (shared.muted_cycles.load() == 0 && clock_type::now() < until)
            sleep_until(clock_type::now() + 1ms);
        jack_deactivate(shared.client);
    }
    shared.active = false;
    shared.cycles.ended();
}

void close(jack_shared& shared)
{
    if (shared.client != nullptr)
        jack_client_close(shared.client);
    TRACE("JACK client closed");
    shared.client = nullptr;
    shared.active = false;
    shared.cycles.ended();
}

// One look at the client: closed where its server is gone or silent, opened where none is and
// it is time to try, in or out of the graph as the terminal's stop asks. When to open next.
clock_type::time_point look_after_client(jack_shared& shared, clock_type::time_point next_open)
{
    const auto last_cycle = std::max(shared.activated, clock_type::time_point(clock_type::duration(shared.last_cycle.load())));
    if (shared.gone.load() || (shared.active && clock_type::now() - last_cycle > no_cycle_within))
        close(shared);
    const bool suspended = shared.life.suspension.suspended();
    if (shared.client == nullptr && !suspended && clock_type::now() >= next_open && !open(shared))
        next_open = clock_type::now() + reopen_after;
    if (shared.client != nullptr && suspended)
        deactivate(shared);
    if (shared.client != nullptr && !suspended && !activate(shared)) {
        close(shared); // opened anew a while on
        next_open = clock_type::now() + reopen_after;
    }
    if (suspended)
        shared.life.suspension.answer();
    return next_open;
}

// Keeps a client in the graph until the run is over: opens it, follows the terminal's stop, and
// opens it again after the server has gone.
void keep_client_until_closed(jack_shared& shared)
{
    auto next_open = clock_type::now();
    while (shared.life.running()) {
        shared.life.park_if_left_behind();
        next_open = look_after_client(shared, next_open);
        // Woken by the clock to open a client, or to watch the one that plays for its cycles.
        const bool suspended = shared.life.suspension.suspended();
        const bool on_the_clock = shared.client == nullptr ? !suspended : shared.active;
        pollfd wake{shared.life.suspension.descriptor(), POLLIN, 0};
        if (poll(&wake, 1, on_the_clock ? static_cast<int>(reopen_after / 1ms) : -1) > 0)
            shared.life.suspension.take();
    }
    shared.life.park_if_left_behind(); // back from a frozen server as the process ends
    close(shared);
}

// Beep's thread, and the suspend signal's handler for suspend and resume.

class jack_output final : public sound_output {
public:
    explicit jack_output(std::shared_ptr<jack_shared> shared) : shared_(std::move(shared)) {}
    jack_output(const jack_output&) = delete;
    jack_output& operator=(const jack_output&) = delete;
    ~jack_output() override { finish(); }

    bool start_thread()
    {
        return thread_.start(std::shared_ptr<thread_lifecycle>(shared_, &shared_->life), [shared = shared_] {
            keep_client_until_closed(*shared);
            shared->life.ended();
        });
    }

    bool finish() override
    {
        // Once it has played, its last tone is heard to its end, beyond the port's latency.
        if (thread_.started() && shared_->cycles.lag() != clock_type::duration{}) {
            const unsigned rate = std::max(shared_->rate.load(), 1u);
            const auto latency = std::chrono::microseconds(std::int64_t{shared_->latency.load()} * 1000000 / rate);
            sleep_until(std::min(shared_->cycles.heard_by() + latency, clock_type::now() + shared_->cycles.lag() + latency + end_waits));
        }
        return thread_.finish(end_waits);
    }

    bool wait_playing(clock_type::time_point until) override { return shared_->cycles.wait_playing(until); }

    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override
    {
        return shared_->cycles.play(frequency_hz, duration_ms);
    }

    bool suspend(clock_type::duration within) override { return thread_.suspend(within); }
    void resume() override { thread_.resume(); }

private:
    std::shared_ptr<jack_shared> shared_;
    backend_thread thread_;
};

} // namespace

std::unique_ptr<sound_output> open_jack_output(bool must_answer)
{
    jack_set_error_function(discard_message);
    jack_set_info_function(discard_message);
    auto shared = std::make_shared<jack_shared>();
    if (!shared->life.suspension.usable() || (!open(*shared) && must_answer))
        return nullptr;
    auto output = std::make_unique<jack_output>(shared);
    if (!output->start_thread()) {
        close(*shared); // no thread to be had
        return nullptr;
    }
    return output;
}

} // namespace platform
