#include "jack/jack_output.h"

#include <algorithm>

#include "common/timeline.h"
#include "jack/jack_shared.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// How long the choice of a back end waits for the first client to open: a server that answers
// opens one within a few tens of milliseconds; a frozen one never answers JACK's library, which
// waits without a time-out.
constexpr auto first_open_within = 300ms;
// How long the run's end waits beyond the last tone's end, and then for the client to close.
constexpr auto end_waits = 500ms;

// What JACK's library would print on our standard error (no server running, from any of its
// threads): this program prints nothing.
void discard_message(const char*) {}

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
        const auto count = std::min<jack_nframes_t>(frames - done, jack_block_frames);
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

    // Whether the thread's first try opened a client by the moment given.
    bool opened_by(clock_type::time_point until) const
    {
        return wait_while(shared_->first_try, value(first_open::trying), until) == value(first_open::opened);
    }

    bool finish() override
    {
        // Once it has played, its last tone is heard to its end, beyond the port's latency.
        if (thread_.started() && shared_->cycles.lag() != clock_type::duration{}) {
            const unsigned rate = std::max(shared_->rate.load(), 1u);
            const auto latency = std::chrono::microseconds(std::int64_t{shared_->latency.load()} * 1000000 / rate);
            sleep_until(std::min(shared_->cycles.heard_by() + latency, clock_type::now() + shared_->cycles.lag() + latency + end_waits));
        }
        // A thread still in its first try to open a client has waited for its server since the
        // start (a server frozen, or passed over as the sound was chosen): it is not waited for.
        const bool opening_since_start = shared_->first_try.load() == value(first_open::trying);
        return thread_.finish(opening_since_start ? clock_type::duration{} : end_waits);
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

bool set_jack_callbacks(jack_shared& shared)
{
    if (jack_set_process_callback(shared.client, on_process, &shared) != 0
        || jack_set_latency_callback(shared.client, on_latency, &shared) != 0
        || jack_set_xrun_callback(shared.client, on_xrun, &shared) != 0)
        return false;
    jack_on_info_shutdown(shared.client, on_shutdown, &shared);
    return true;
}

// The client is opened on our thread, as JACK's library waits for its server's answer without a
// time-out; this waits a bounded while for it. Passed over, the output is ended at once, and a
// thread still waiting for a frozen server is left behind.
std::unique_ptr<sound_output> open_jack_output(bool must_answer)
{
    jack_set_error_function(discard_message);
    jack_set_info_function(discard_message);
    auto output = std::make_unique<jack_output>(std::make_shared<jack_shared>());
    if (!output->start_thread())
        return nullptr;
    if (!output->opened_by(clock_type::now() + first_open_within) && must_answer)
        return nullptr;
    return output;
}

} // namespace platform
