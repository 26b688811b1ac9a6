#include "sound_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tone.h"
#include "tone_end.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// What we ask of a device. Each is a wish: a device that cannot grant one plays as it can.
constexpr unsigned wanted_rate = 48000;
// The period sets a sound server's cycle. A row's tone starts on the server's next cycle, so a
// long cycle lengthens the rows; a short one must be answered sooner. 43 ms (2048 frames at
// 48 kHz) leaves a server's client threads time to answer when they wake late: with 10.7 ms,
// tones through PipeWire lost whole cycles on the two-core machines this is tested on, as an
// ordinary user without realtime scheduling, even with nothing else running.
#ifdef SWEEP_PERIOD_US // a benchmark build tries others
constexpr auto wanted_period = std::chrono::microseconds(SWEEP_PERIOD_US);
#else
constexpr auto wanted_period = 42667us;
#endif
// A buffer that holds a whole tone and its silence, so that it is queued in one go; a card may
// offer less, and a tone is then taken as it plays.
#ifdef SWEEP_BUFFER_US // a test build asks for a buffer shorter than a tone, as some cards offer
constexpr auto wanted_buffer = std::chrono::microseconds(SWEEP_BUFFER_US);
#else
constexpr auto wanted_buffer = 341334us;
#endif

// How long past its duration a tone may take to be played out before the device is taken to
// have stalled: longer than any sound server's latency.
constexpr auto patience_past_end = 300ms;
// The same for the first tone through a device just opened. A sound server may take a new
// client's first stream late: while its session manager links the stream to the sink (0.35 s
// seen), or while its sink wakes from idle (PulseAudio's null sink: 0.8-0.9 s).
constexpr auto first_patience = 2500ms;

// How long after a device failed to open before it is tried again: each attempt costs a
// sound server's client library some milliseconds of work, and a server that comes back is
// still found within a few rows.
constexpr auto reopen_after = 500ms;

// A device that has taken nothing for this long is closed and a new one opened, once, until a
// tone is heard again: ALSA's jack plugin never reports a server that has gone, its stream just
// stops moving, and a server restarted meanwhile is found only through a new device. Once, as
// a server that is frozen and not gone makes a new device wait out its first tone's patience.
constexpr auto replace_stalled_after = 1s;

void ignore_error(const char*, int, const char*, int, const char*, ...) {}
void ignore_message(const char*) {}

// ALSA's jack plugin reaches JACK through JACK's client library, which writes its errors (no
// server running, memory it may not lock) to our standard error. The plugin loads the same
// library, so where it is installed it is loaded first, and told to keep them to itself, as
// ALSA itself is told.
void quiet_jack()
{
    static const bool quieted = [] {
        void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL); // kept for the plugin: never closed
        if (jack == nullptr)
            return false;
        using set_handler = void (*)(void (*)(const char*));
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
            if (const auto set = reinterpret_cast<set_handler>(dlsym(jack, name)))
                set(ignore_message);
        return true;
    }();
    (void)quieted;
}

// Frames at the rate, for a time.
snd_pcm_uframes_t frames_at(unsigned rate, std::chrono::microseconds time)
{
    return static_cast<snd_pcm_uframes_t>(std::int64_t{rate} * time.count() / 1000000);
}

// Tries a wish on a copy of the parameters and keeps it only when the device grants it: a
// refused set_*_near call may leave the parameters narrowed, or empty.
template <typename Ask>
void wish(snd_pcm_hw_params_t* hw, Ask ask)
{
    snd_pcm_hw_params_t* trial = nullptr;
    snd_pcm_hw_params_alloca(&trial);
    snd_pcm_hw_params_copy(trial, hw);
    if (ask(trial) >= 0)
        snd_pcm_hw_params_copy(hw, trial);
}

} // namespace

// A period of silence follows the tone into the device. Devices move samples a period at a
// time, and one may hold back a last part-period until more samples come, or until the stream
// is drained: PipeWire's PulseAudio server does, and left the end of every tone unplayed.
// Draining is no cure, as it ends in stopping the stream, and stopping a stream that a server
// still plays can cut off its last samples. With the silence behind it, the tone's last period
// is whole. The wait ends with the tone, not with the silence.
bool sound_device::play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point row_end,
                        const std::function<bool()>& wanted)
{
    if (pcm_ != nullptr && stalled_ && !replaced_stalled_ && clock_type::now() - stalled_since_ >= replace_stalled_after) {
        close();
        replaced_stalled_ = true;
        if (!open())
            return false;
        // Where the old one stands still because its server is frozen, so does the new one: it
        // is held to the same rule. (The row that opens it may still wait out its bound, where
        // opening a device blocks on a frozen server.)
        fresh_ = false;
        mark_stalled();
    }
    if (pcm_ == nullptr && (clock_type::now() < next_open_ || !open()))
        return false;
    if (!prepared()) {
        close();
        return false;
    }
    may_recover_ = true;
    deadline give_up(row_end + patience()); // as its row counts it
    tone samples(frequency_hz, rate_, duration_ms);
    const std::uint64_t frames = samples.frames() + period_frames_;
    std::vector<std::int16_t> block(period_frames_);
    tone_end end(clock_type::now(), rate_, static_cast<std::int64_t>(samples.frames()),
                 static_cast<std::int64_t>(frames), habits_);
    // Writing a full buffer starts the stream (its start threshold); a tone the buffer holds
    // whole is started once it is all in, and a longer one is taken as it plays.
    for (std::uint64_t done = 0; done < frames;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), frames - done));
        samples.fill({block.data(), count});
        if (!write(block.data(), count, give_up, wanted))
            return false;
        done += count;
    }
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        if (const int error = snd_pcm_start(pcm_); error < 0) {
            if (recovered(error))
                snd_pcm_drop(pcm_); // what was written is not kept for a later tone
            return false;
        }
    }
    if (!wait_until_played(end, give_up, wanted))
        return false;
    habits_.tone_played(end.took_ahead());
    replaced_stalled_ = false;
    fresh_ = false;
    silence_ends_ = clock_type::now() + frames_to_time(static_cast<long>(period_frames_));
    return true;
}

// Readying the stream during the pause means the next tone starts without that work: through
// ALSA's pulse plugin it is a new stream on the server, which PipeWire's session manager then
// has to link to the sink, and at times took long enough to make a tone start a cycle late.
void sound_device::get_ready()
{
    if (pcm_ == nullptr)
        return;
    sleep_until(silence_ends_);
    if (!prepared())
        close();
}

clock_type::duration sound_device::patience() const
{
    return pcm_ == nullptr || fresh_ ? first_patience : patience_past_end;
}

bool sound_device::open()
{
    // The library prints its errors itself unless told not to; this program prints nothing.
    snd_lib_error_set_handler(ignore_error);
    quiet_jack();
    fresh_ = true;
    habits_ = {}; // a new device may reach another sound server
    stalled_ = false;
    // Opened without blocking, so a busy card fails at once instead of waiting for its owner.
    if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        pcm_ = nullptr;
        next_open_ = clock_type::now() + reopen_after;
        return false;
    }
    if (snd_pcm_nonblock(pcm_, 0) != 0 || !configure()) {
        close(); // not opened again for a while, as it is fresh
        return false;
    }
    return true;
}

// Our samples are 16-bit mono, interleaved: a device that cannot take them cannot play them
// (ALSA's "default" converts, through plug, on every usual route). The rest is asked for, and
// whatever a device grants instead is what we play at: the period and the buffer are counted
// in frames of the rate granted, since some devices (ALSA's jack plugin behind plug) refuse
// them asked for as times.
bool sound_device::configure()
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0
        || snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
        || snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0
        || snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0)
        return false;
    // A tone is made at any rate as easily, so the device's own rates are preferred to plug's
    // resampling, which holds back part of a period and moves the position unevenly.
    wish(hw, [&](snd_pcm_hw_params_t* trial) { return snd_pcm_hw_params_set_rate_resample(pcm_, trial, 0); });
    wish(hw, [&](snd_pcm_hw_params_t* trial) {
        unsigned rate = wanted_rate;
        return snd_pcm_hw_params_set_rate_near(pcm_, trial, &rate, nullptr);
    });
    unsigned rate = wanted_rate;
    if (snd_pcm_hw_params_get_rate(hw, &rate, nullptr) < 0) // still a range: as good a guess as any
        rate = wanted_rate;
    wish(hw, [&](snd_pcm_hw_params_t* trial) {
        snd_pcm_uframes_t period = frames_at(rate, wanted_period);
        return snd_pcm_hw_params_set_period_size_near(pcm_, trial, &period, nullptr);
    });
    wish(hw, [&](snd_pcm_hw_params_t* trial) {
        snd_pcm_uframes_t buffer = frames_at(rate, wanted_buffer);
        return snd_pcm_hw_params_set_buffer_size_near(pcm_, trial, &buffer);
    });
    if (snd_pcm_hw_params(pcm_, hw) < 0 || snd_pcm_hw_params_current(pcm_, hw) < 0
        || snd_pcm_hw_params_get_rate(hw, &rate_, nullptr) < 0
        || snd_pcm_get_params(pcm_, &buffer_frames_, &period_frames_) < 0 || rate_ == 0 || period_frames_ == 0)
        return false;

    // Started once the buffer has all of the tone it can take, not by the first samples
    // written. The threshold is the buffer's size and not "never" (the boundary): ALSA's pulse
    // plugin passes it on to the server as the amount to gather before playing, and there the
    // boundary overflows to zero, so the server starts the stream before the tone is in it and
    // plays the tone's first samples as silence. A device that refuses it starts at its own
    // threshold, which play() allows for.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) != 0)
        return false;
    if (snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer_frames_) == 0)
        snd_pcm_sw_params(pcm_, sw); // refused, the parameters in force stand
    return true;
}

// With its sound server frozen, closing may block; the sound thread's caller does not wait.
// A device closed before it ever played a tone is not opened again at once either.
void sound_device::close()
{
    if (pcm_ != nullptr)
        snd_pcm_close(pcm_);
    pcm_ = nullptr;
    if (fresh_)
        next_open_ = clock_type::now() + reopen_after;
}

// Makes sure the stream is ready for a tone, and empty, preparing it unless it is. One still
// running (playing the silence after the last tone, or a tone given up on) is stopped first,
// as a card cannot be prepared while it runs. Asking for the free space brings the state up
// to date, underrun included, before it is read.
bool sound_device::prepared()
{
    const snd_pcm_sframes_t free = snd_pcm_avail(pcm_);
    switch (snd_pcm_state(pcm_)) {
    case SND_PCM_STATE_DISCONNECTED:
        return false;
    case SND_PCM_STATE_PREPARED:
        if (free == static_cast<snd_pcm_sframes_t>(buffer_frames_))
            return true;
        [[fallthrough]]; // holding samples of a tone not played
    case SND_PCM_STATE_SUSPENDED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
        snd_pcm_drop(pcm_);
        break;
    default:
        break;
    }
    return snd_pcm_prepare(pcm_) == 0;
}

// An underrun, a suspended device or an interrupted call leave the stream ready to be written
// again, once in a tone. Any other error, or a second one, is the device failing (its sound
// server gone, say): it is closed. Once, because a device whose server has died may report
// an underrun at every write and recover from each, which would never end.
bool sound_device::recovered(long error)
{
    if (may_recover_ && snd_pcm_recover(pcm_, static_cast<int>(error), 1) == 0) {
        may_recover_ = false;
        return true;
    }
    close();
    return false;
}

// A write blocks until the device has room, which takes about as long as the samples last, and
// a server cycle more; one that returns much later was the process stopped (Ctrl-Z), and the
// deadline moves on by as much.
bool sound_device::write(const std::int16_t* samples, std::size_t frames, deadline& give_up,
                         const std::function<bool()>& wanted)
{
    while (frames > 0) {
        if (!wanted()) { // a write held up by a stalled server outlasted its row
            snd_pcm_drop(pcm_);
            mark_stalled();
            return false;
        }
        const auto room_by = clock_type::now() + frames_to_time(static_cast<long>(frames + period_frames_));
        const auto written = snd_pcm_writei(pcm_, samples, frames);
        give_up.woke(room_by);
        if (written <= 0) { // a blocking write that takes nothing has failed too
            if (!recovered(written < 0 ? written : -EIO))
                return false;
            continue;
        }
        samples += written;
        frames -= static_cast<std::size_t>(written);
    }
    return true;
}

// Returns once the tone's last sample has been played (tone_end tells when, from the device's
// readings); false, with the tone dropped, when its row has moved on or the device has not
// played it out well after its time. A device that did not take the last tone given to it (a
// frozen sound server that does not block us) has until the tone's end to begin taking this
// one, so that each row it misses costs no more than the row's own time; once it takes one, it
// has its full patience again.
bool sound_device::wait_until_played(tone_end& end, deadline& give_up, const std::function<bool()>& wanted)
{
    for (;;) {
        const snd_pcm_sframes_t free = snd_pcm_avail(pcm_);
        snd_pcm_sframes_t delay = 0;
        const int delayed = free < 0 ? static_cast<int>(free) : snd_pcm_delay(pcm_, &delay);
        const auto now = clock_type::now();
        if (delayed == -EPIPE) { // the underrun once the device has taken the last sample
            end.ran_dry(now);
            break;
        }
        if (delayed < 0) {
            recovered(delayed);
            return false;
        }
        end.read(now, static_cast<snd_pcm_sframes_t>(buffer_frames_) - free, delay);
        if (end.known() && now >= end.at())
            break;
        if (give_up.passed() || (stalled_ && !fresh_ && !end.taking() && now >= end.due()) || !wanted()) {
            snd_pcm_drop(pcm_); // never heard late
            mark_stalled();
            return false;
        }
        // The device is read every millisecond until it first takes some of the tone, as how
        // soon it does shows whether it takes ahead of playing, and again from shortly before
        // the tone is due until it has taken the last of it, as when it did tells when that
        // plays.
        const bool closely = !end.taking() || (!end.taken_all() && now >= end.due() - 50ms);
        const auto wake = closely ? now + 1ms : std::clamp(end.at(), now + 2ms, now + 20ms);
        sleep_until(wake);
        give_up.woke(wake);
    }
    sleep_until(std::min(end.at(), give_up.at())); // a delay that runs far ahead is not waited out
    stalled_ = false;
    return true;
}

void sound_device::mark_stalled()
{
    if (!stalled_)
        stalled_since_ = clock_type::now();
    stalled_ = true;
}

clock_type::duration sound_device::frames_to_time(long frames) const
{
    return std::chrono::microseconds(std::int64_t{frames} * 1000000 / rate_);
}

} // namespace platform
