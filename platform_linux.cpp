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
// How long past a tone's duration the sound thread waits for a device to play it out: longer
// than any sound server's latency, and less than grace, so that Beep hears of the failure
// rather than timing out.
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

// A deadline for a wait made of short steps, which time spent stopped (Ctrl-Z) does not use
// up: a step that wakes much later than it asked was the whole process stopped, not whatever
// it waits for being slow, so the deadline moves on by as much.
class deadline {
public:
    explicit deadline(clock_type::time_point at) : at_(at) {}

    // To be called after each step, with the moment the step asked to wake at.
    void woke(clock_type::time_point asked)
    {
        const auto late = clock_type::now() - asked;
        if (late > stopped)
            at_ += late;
    }

    clock_type::time_point at() const { return at_; }
    bool passed() const { return clock_type::now() >= at_; }

private:
    static constexpr auto stopped = 100ms; // later than any wake-up of a running process
    clock_type::time_point at_;
};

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

// A test build asks for a buffer shorter than a tone, as some cards offer, to show that the
// tone still plays whole.
#ifdef SWEEP_BUFFER_FRAMES
constexpr snd_pcm_uframes_t buffer_frames = SWEEP_BUFFER_FRAMES;
#else
constexpr snd_pcm_uframes_t buffer_frames = 16384;
#endif

void ignore_error(const char*, int, const char*, int, const char*, ...) {}

// The one device a run may give up on and leave open (see sound_device::close).
snd_pcm_t* abandoned_device = nullptr;

class sound_device {
public:
    sound_device() = default;
    sound_device(const sound_device&) = delete;
    sound_device& operator=(const sound_device&) = delete;
    ~sound_device() { close(); }

    // A device that failed is left open, as with its sound server frozen or gone closing it
    // may block; it is kept where it can still be found until the process ends.
    void close()
    {
        if (pcm_ != nullptr && !failed_)
            snd_pcm_close(pcm_);
        else if (pcm_ != nullptr)
            abandoned_device = pcm_;
        pcm_ = nullptr;
    }

    // Plays the tone to its end at the sink. Opens the device on first use and keeps it;
    // false, with the device given up, when there is none or it fails.
    //
    // A period of silence follows the tone into the device. Devices move samples a period at
    // a time, and one may hold back a last part-period until more samples come, or until
    // the stream is drained: PipeWire's PulseAudio server does, and left the end of every
    // tone unplayed. Draining is no cure, as it ends in stopping the stream, and stopping a
    // stream that a server still plays can cut off its last samples. With the silence behind
    // it, the tone's last period is whole. The wait ends with the tone, not with the silence.
    bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms)
    {
        if (failed_ || (pcm_ == nullptr && !open()))
            return give_up();
        const auto frames = static_cast<std::size_t>(std::uint64_t{rate_} * duration_ms / 1000);
        auto samples = tone(frequency_hz, rate_, frames);
        samples.resize(frames + period_frames_);
        // As much as the buffer holds goes in before the start, so that the tone plays without
        // a gap; a card whose buffer is shorter than that takes the rest as it plays.
        const auto first = std::min<std::size_t>(samples.size(), buffer_frames_);
        if (!prepared() || !write(samples.data(), first) || !start())
            return give_up();
        const auto earliest = clock_type::now() + std::chrono::milliseconds(duration_ms);
        if (!write(samples.data() + first, samples.size() - first) || !wait_until_played(earliest))
            return give_up();
        silence_ends_ = clock_type::now() + frames_to_time(static_cast<snd_pcm_sframes_t>(period_frames_));
        return true;
    }

    // Readies the device for the next tone, once the silence after the last one has played
    // out, so that the next tone starts without the work: through ALSA's pulse plugin that is
    // a new stream on the server, which PipeWire's session manager then has to link to the
    // sink, and at times took long enough to make the tone start a server cycle late.
    void get_ready()
    {
        if (failed_ || pcm_ == nullptr)
            return;
        sleep_until(silence_ends_);
        if (!prepared())
            give_up();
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
        // late, as seen on idle virtual machines, lost a cycle inside a tone. The buffer
        // asked for holds a whole tone, so that it is queued in one go; a card may offer less.
        snd_pcm_uframes_t period = 2048;
        snd_pcm_uframes_t buffer = buffer_frames;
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
        period_frames_ = period;

        // Started by hand once the buffer has all of the tone it can take, not by the first
        // samples written: a full buffer would start it, and a tone never fills it unless it
        // is longer than the buffer. The threshold is the buffer's size and not "never" (the
        // boundary): ALSA's pulse plugin passes it on to the server as the amount to gather
        // before playing, and there the boundary overflows to zero, so the server starts the
        // stream before the tone is in it and plays the tone's first samples as silence.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        return snd_pcm_sw_params_current(pcm_, sw) == 0
            && snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer_frames_) == 0
            && snd_pcm_sw_params(pcm_, sw) == 0;
    }

    // Makes sure the stream is ready for a tone, preparing it unless it is. One still running
    // (playing the silence after the last tone) is stopped first, as a card cannot be prepared
    // while it runs. Asking for the free space brings the state up to date, underrun
    // included, before it is read.
    bool prepared()
    {
        snd_pcm_avail(pcm_);
        const auto state = snd_pcm_state(pcm_);
        if (state == SND_PCM_STATE_PREPARED)
            return true;
        if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING || state == SND_PCM_STATE_PAUSED)
            snd_pcm_drop(pcm_);
        return snd_pcm_prepare(pcm_) == 0;
    }

    // Starts the stream, unless writing a full buffer already has.
    bool start()
    {
        return snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED || snd_pcm_start(pcm_) == 0;
    }

    bool write(const std::int16_t* samples, std::size_t frames)
    {
        while (frames > 0) {
            const auto written = snd_pcm_writei(pcm_, samples, frames);
            if (written < 0)
                return false;
            samples += written;
            frames -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Returns once the tone's last sample has been played at the sink, or false when the
    // device fails or has not played the tone out well after its time (a sound server frozen).
    //
    // Every device reports two things. Its delay is the time until a sample written now would
    // be heard: while samples are queued, when the last of them will be; less the silence
    // behind the tone, when the tone ends. Its free space shows what it has taken. Neither
    // holds everywhere alone: PipeWire's PulseAudio server counts samples as played once it
    // takes them, a server cycle before they are heard, so through ALSA's pulse plugin its
    // delay runs out early; and a sound server takes samples ahead of playing them. So the
    // tone is over once the delay's end has come and the device has taken all of the tone, or
    // once it has taken everything, silence too (an underrun, or a buffer all free); never
    // before its duration. The latest reading of the delay stands: until the device has begun
    // taking the tone, a server's figure can be stale by up to a cycle, and later ones put
    // that right.
    bool wait_until_played(clock_type::time_point earliest)
    {
        const auto silence = frames_to_time(static_cast<snd_pcm_sframes_t>(period_frames_));
        auto end = earliest;
        deadline give_up(earliest + patience);
        for (;;) {
            const snd_pcm_sframes_t free = snd_pcm_avail(pcm_);
            snd_pcm_sframes_t ahead = 0;
            const int delayed = free < 0 ? static_cast<int>(free) : snd_pcm_delay(pcm_, &ahead);
            const auto now = clock_type::now();
            if (delayed == -EPIPE)
                break; // the underrun once the last sample has left
            if (delayed < 0)
                return false; // the device failed
            const auto queued = static_cast<snd_pcm_sframes_t>(buffer_frames_) - free;
            end = std::max(earliest, now + frames_to_time(ahead) - silence);
            if (queued <= 0 || (queued <= static_cast<snd_pcm_sframes_t>(period_frames_) && now >= end))
                break;
            if (give_up.passed())
                return false;
            const auto wake = std::clamp(end, now + 2ms, now + 20ms);
            sleep_until(wake);
            give_up.woke(wake);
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
    snd_pcm_uframes_t period_frames_ = 0;
    clock_type::time_point silence_ends_;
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
        lock.unlock();
        device.get_ready(); // while Beep's caller pauses
        lock.lock();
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
    // Waits for the sound thread's answer until the deadline, which time the whole process
    // spent stopped (Ctrl-Z) does not use up: that is not the sound thread's fault.
    bool wait(std::unique_lock<std::mutex>& lock, clock_type::time_point until)
    {
        deadline give_up(until);
        while (!shared_->answered) {
            if (give_up.passed())
                return false;
            const auto wake = std::min(give_up.at(), clock_type::now() + 50ms);
            shared_->changed.wait_until(lock, wake, [&] { return shared_->answered; });
            give_up.woke(wake);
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
