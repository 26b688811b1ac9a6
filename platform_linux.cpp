// Beep and Sleep on Linux.
//
// The tone goes to ALSA's "default" device, which reaches PipeWire, PulseAudio or the bare card.
// A sound server can freeze or die under us, and its ALSA plugin can then block inside any call,
// so every ALSA call runs on one sound thread of its own; Beep waits for that thread only up to a
// deadline and, past it, gives up on sound for the rest of the run. The rows keep their timing
// either way, because Beep never returns before the tone's duration has passed.
#include "platform.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC

// How long past a tone's end the sound thread may take before the sound is given up on.
constexpr auto grace = 500ms;
// How long the sound thread waits for a device that has stopped taking samples; less than
// grace, so that Beep hears of the failure rather than timing out.
constexpr auto patience = 300ms;

// --- Waiting -------------------------------------------------------------------------------

void sleep_until(clock_type::time_point deadline)
{
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const timespec until{
        .tv_sec = static_cast<std::time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count()),
    };
    // An absolute deadline: resuming after a signal handler sleeps only what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// --- Tone synthesis ------------------------------------------------------------------------

constexpr unsigned wanted_rate = 48000;
constexpr double level = 0.3;        // of full scale: clearly heard, never harsh
constexpr double fade_seconds = 0.005; // raised-cosine ramps at both ends, so no click

std::vector<std::int16_t> tone(double frequency_hz, unsigned rate, std::size_t frames)
{
    const auto fade = std::min<std::size_t>(static_cast<std::size_t>(fade_seconds * rate), frames / 2);
    std::vector<std::int16_t> samples(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        double gain = level;
        const std::size_t from_edge = std::min(n, frames - 1 - n);
        if (from_edge < fade)
            gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / fade);
        const double phase = 2 * std::numbers::pi * frequency_hz * static_cast<double>(n) / rate;
        samples[n] = static_cast<std::int16_t>(std::lround(gain * 32767 * std::sin(phase)));
    }
    return samples;
}

// --- The sound device: every ALSA call; used on the sound thread only -----------------------

void ignore_error(const char*, int, const char*, int, const char*, ...) {}

class sound_device {
public:
    sound_device() = default;
    sound_device(const sound_device&) = delete;
    sound_device& operator=(const sound_device&) = delete;
    ~sound_device() { close(); }

    // A device that failed is left open: with its sound server gone, closing it may block.
    void close()
    {
        if (pcm_ != nullptr && !failed_)
            snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

    // Plays the tone to its end at the sink. Opens the device on first use and keeps it;
    // false, with the device given up, when there is none or it fails.
    //
    // The stream is not stopped after a tone: through a sound server, stopping and restarting
    // it for every tone costs a server round trip and, stopped while the server still held the
    // tone's last samples, cut them off. Once the tone has run out the device reports an
    // underrun and plays silence until the next tone prepares it again.
    bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
    {
        if (failed_ || (pcm_ == nullptr && !open()))
            return give_up();
        const auto frames = static_cast<std::size_t>(std::uint64_t{rate_} * duration_ms / 1000);
        const auto samples = tone(frequency_hz, rate_, frames);
        if (snd_pcm_prepare(pcm_) < 0 || !write(samples) || snd_pcm_start(pcm_) < 0)
            return give_up();
        const auto earliest = clock_type::now() + std::chrono::milliseconds(duration_ms);
        return wait_until_played(earliest) || give_up();
    }

private:
    bool open()
    {
        // The library prints its errors itself unless told not to; this program prints nothing.
        snd_lib_error_set_handler(ignore_error);
        // Opened without blocking, so a busy card fails at once instead of waiting for its owner.
        if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            pcm_ = nullptr;
            return false;
        }
        return snd_pcm_nonblock(pcm_, 0) == 0 && configure();
    }

    bool configure()
    {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        // The period sets a sound server's cycle: 2048 frames (43 ms) leaves a sound server's
        // client threads time to answer even when they wake late; with 1024 a wake-up 20-30 ms
        // late, as seen on idle virtual machines, lost a cycle inside a tone. The buffer holds
        // a whole tone, so it is queued in one go.
        snd_pcm_uframes_t period = 2048;
        snd_pcm_uframes_t buffer = 16384;
        rate_ = wanted_rate;
        if (snd_pcm_hw_params_any(pcm_, hw) < 0
            || snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
            || snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0
            || snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0
            || snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate_, nullptr) < 0
            || snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr) < 0
            || snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0
            || snd_pcm_hw_params(pcm_, hw) < 0)
            return false;
        buffer_frames_ = buffer;

        // Started by hand once the whole tone is queued, not by the first samples written.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_uframes_t boundary = 0;
        return snd_pcm_sw_params_current(pcm_, sw) == 0
            && snd_pcm_sw_params_get_boundary(sw, &boundary) == 0
            && snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary) == 0
            && snd_pcm_sw_params(pcm_, sw) == 0;
    }

    bool write(const std::vector<std::int16_t>& samples)
    {
        std::size_t done = 0;
        while (done < samples.size()) {
            const auto written = snd_pcm_writei(pcm_, samples.data() + done, samples.size() - done);
            if (written < 0)
                return false;
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    // Returns once the last sample has been played at the sink, or false once the device has
    // taken nothing for a while (a sound server frozen or gone).
    //
    // While samples are queued here, the device's delay says when the last of them will be
    // heard; through a sound server it includes the server's own latency. The latest reading
    // stands: until the device has begun taking the tone, a server's figure can be stale by up
    // to a cycle, and later ones put that right. The tone cannot end before its duration.
    bool wait_until_played(clock_type::time_point earliest)
    {
        auto end = earliest;
        auto last_taken = clock_type::now();
        snd_pcm_sframes_t was_queued = -1;
        for (;;) {
            const snd_pcm_sframes_t free = snd_pcm_avail(pcm_);
            if (free == -EPIPE)
                break; // the underrun once the last sample has left
            if (free < 0)
                return false; // the device failed
            if (static_cast<snd_pcm_uframes_t>(free) >= buffer_frames_)
                break; // all taken without an underrun
            const auto queued = static_cast<snd_pcm_sframes_t>(buffer_frames_) - free;
            const auto now = clock_type::now();
            if (queued != was_queued) {
                was_queued = queued;
                last_taken = now;
            } else if (now - last_taken > patience) {
                return false;
            }
            snd_pcm_sframes_t ahead = 0;
            if (snd_pcm_delay(pcm_, &ahead) == 0 && ahead > 0)
                end = std::max(earliest, now + frames_to_time(ahead));
            std::this_thread::sleep_for(std::clamp<clock_type::duration>(frames_to_time(queued) / 2, 2ms, 20ms));
        }
        sleep_until(end);
        return true;
    }

    clock_type::duration frames_to_time(snd_pcm_sframes_t frames) const
    {
        return std::chrono::microseconds(std::int64_t{frames} * 1000000 / rate_);
    }

    bool give_up()
    {
        failed_ = true;
        return false;
    }

    snd_pcm_t* pcm_ = nullptr;
    unsigned rate_ = wanted_rate;
    snd_pcm_uframes_t buffer_frames_ = 0;
    bool failed_ = false;
};

// --- The sound thread ----------------------------------------------------------------------

// What Beep and the sound thread share. Owned by both, so that a sound thread left stuck in
// the sound library never touches freed memory, whatever happens to the caller.
struct exchange {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;     // a tone is waiting for the sound thread
    bool answered = false;  // the sound thread is done with it
    bool heard = false;
    bool closing = false;   // the run is over: close the device and end
    bool closed = false;
    std::uint32_t frequency_hz = 0;
    std::uint32_t duration_ms = 0;
};

void sound_thread(std::shared_ptr<exchange> shared)
{
    sound_device device;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->asked || shared->closing; });
        if (shared->closing)
            break;
        shared->asked = false;
        const auto frequency_hz = shared->frequency_hz;
        const auto duration_ms = shared->duration_ms;
        lock.unlock();
        const bool heard = device.play(frequency_hz, duration_ms);
        lock.lock();
        shared->heard = heard;
        shared->answered = true;
        shared->changed.notify_all();
    }
    lock.unlock();
    device.close();
    lock.lock();
    shared->closed = true;
    shared->changed.notify_all();
}

class sound {
public:
    // Sounds the tone and returns once it has ended, or false as soon as the sound thread has
    // failed or overrun its deadline; the sound is then given up for the rest of the run.
    bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point end)
    {
        if (given_up_)
            return false;
        if (!thread_.joinable())
            thread_ = std::thread(sound_thread, shared_);

        std::unique_lock lock(shared_->mutex);
        shared_->frequency_hz = frequency_hz;
        shared_->duration_ms = duration_ms;
        shared_->answered = false;
        shared_->asked = true;
        shared_->changed.notify_all();
        if (!wait(lock, end + grace)) {
            given_up_ = stuck_ = true;
            return false;
        }
        given_up_ = !shared_->heard;
        return shared_->heard;
    }

    ~sound()
    {
        if (!thread_.joinable())
            return;
        std::unique_lock lock(shared_->mutex);
        shared_->closing = true;
        shared_->changed.notify_all();
        const bool closed = !stuck_
            && shared_->changed.wait_for(lock, grace, [&] { return shared_->closed; });
        lock.unlock();
        // A sound thread stuck in the sound library is left behind; the process ends anyway.
        if (closed)
            thread_.join();
        else
            thread_.detach();
    }

private:
    // Waits for the sound thread's answer until the deadline. Time the whole process spent
    // stopped (Ctrl-Z) is not the sound thread's fault, so it moves the deadline on.
    bool wait(std::unique_lock<std::mutex>& lock, clock_type::time_point deadline)
    {
        constexpr auto slice = 50ms;
        while (!shared_->answered) {
            const auto wake = std::min(deadline, clock_type::now() + slice);
            if (shared_->changed.wait_until(lock, wake, [&] { return shared_->answered; }))
                break;
            const auto late = clock_type::now() - wake;
            if (late > 2 * slice)
                deadline += late;
            else if (wake >= deadline)
                return false;
        }
        return true;
    }

    std::shared_ptr<exchange> shared_ = std::make_shared<exchange>();
    std::thread thread_;
    bool given_up_ = false; // no more tones this run
    bool stuck_ = false;    // the sound thread overran a deadline and may never come back
};

} // namespace

bool Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms)
{
    static sound the_sound;
    const auto end = clock_type::now() + std::chrono::milliseconds(duration_ms);
    const bool heard = the_sound.play(frequency_hz, duration_ms, end);
    sleep_until(end); // a silent row takes as long as a heard one
    return heard;
}

void Sleep(std::uint32_t duration_ms)
{
    sleep_until(clock_type::now() + std::chrono::milliseconds(duration_ms));
}
