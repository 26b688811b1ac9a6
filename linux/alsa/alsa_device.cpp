#include "alsa/alsa_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

using namespace std::chrono_literals;

// What we ask of a device. Each is a wish: a device that cannot grant one plays as it can.
constexpr unsigned wanted_rate = 48000;
// The period sets how often we top the stream up, and a sound server's cycle: 43 ms (2048 frames
// at 48 kHz), as often as a plain player's thread and client wake up through PipeWire. A card's
// dmix holds its own period (1024 frames by default), and JACK its cycle, whatever we ask.
#ifdef SWEEP_PERIOD_US // a benchmark build tries others
constexpr auto wanted_period = std::chrono::microseconds(SWEEP_PERIOD_US);
#else
constexpr auto wanted_period = 42667us;
#endif
// Room for eight periods: what is kept written ahead, and room to keep more where a device
// shows it needs it. A card may offer less.
#ifdef SWEEP_BUFFER_US // a test build asks for a buffer of no more than the stream keeps
constexpr auto wanted_buffer = std::chrono::microseconds(SWEEP_BUFFER_US);
#else
constexpr auto wanted_buffer = 8 * wanted_period;
#endif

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

// --- On the writer thread: opening and closing ---

std::optional<stream_format> alsa_device::open()
{
    // The library prints its errors itself unless told not to; this program prints nothing.
    snd_lib_error_set_handler(ignore_error);
    quiet_jack();
    // Without blocking: a busy card fails at once instead of waiting for its owner, and the
    // stream is written only as far as there is room.
    if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        pcm_ = nullptr;
        return std::nullopt;
    }
    auto format = configure_hardware();
    if (!format || !ask_start_threshold(*format)) {
        close();
        return std::nullopt;
    }
    return format;
}

// Our samples are 16-bit mono, interleaved: a device that cannot take them cannot play them
// (ALSA's "default" converts, through plug, on every usual route). The rest is asked for, and
// whatever a device grants instead is what we play at: the period and the buffer are counted
// in frames of the rate granted, since some devices (ALSA's jack plugin behind plug) refuse
// them asked for as times.
std::optional<stream_format> alsa_device::configure_hardware()
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0
        || snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
        || snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0
        || snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0)
        return std::nullopt;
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
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_hw_params(pcm_, hw) < 0 || snd_pcm_hw_params_current(pcm_, hw) < 0
        || snd_pcm_hw_params_get_rate(hw, &rate, nullptr) < 0 || snd_pcm_get_params(pcm_, &buffer, &period) < 0
        || rate == 0 || period == 0)
        return std::nullopt;
    return stream_format{rate, static_cast<std::int64_t>(period), static_cast<std::int64_t>(buffer)};
}

// Started once a period is in; the stream writes what it keeps ahead at once, and starts it.
// ALSA's pulse plugin passes the threshold on to the server as the amount to gather before
// playing, at the start and again after an underrun: no more than is ever written ahead, or the
// server would wait for ever. Where it is refused, the parameters in force stand, and the device
// starts when the stream starts it. false where they cannot even be read.
bool alsa_device::ask_start_threshold(const stream_format& format)
{
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) != 0)
        return false;
    if (snd_pcm_sw_params_set_start_threshold(pcm_, sw, static_cast<snd_pcm_uframes_t>(format.period)) == 0)
        snd_pcm_sw_params(pcm_, sw);
    return true;
}

// With its sound server frozen, closing may block; nobody waits for the writer thread then.
void alsa_device::close()
{
    if (pcm_ != nullptr)
        snd_pcm_close(pcm_);
    pcm_ = nullptr;
}

// --- On the writer thread: reading, writing, starting and polling ---

namespace {

// A suspended device is started again as after an underrun.
long suspend_as_underrun(long error)
{
    return error == -ESTRPIPE ? -EPIPE : error;
}

} // namespace

int alsa_device::read(std::int64_t& room, std::int64_t& delay)
{
    snd_pcm_sframes_t free = 0;
    snd_pcm_sframes_t behind = 0;
    if (const int error = snd_pcm_avail_delay(pcm_, &free, &behind); error < 0)
        return static_cast<int>(suspend_as_underrun(error));
    room = free;
    delay = behind;
    return 0;
}

long alsa_device::write(std::span<const std::int16_t> block)
{
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, block.data(), block.size());
    return written < 0 ? suspend_as_underrun(written) : written;
}

int alsa_device::start()
{
    return snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED ? snd_pcm_start(pcm_) : 0;
}

int alsa_device::reset()
{
    snd_pcm_drop(pcm_);
    return snd_pcm_prepare(pcm_);
}

void alsa_device::descriptors(std::vector<pollfd>& fds)
{
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count <= 0)
        return;
    const std::size_t first = fds.size();
    fds.resize(first + static_cast<std::size_t>(count));
    const int filled = snd_pcm_poll_descriptors(pcm_, &fds[first], static_cast<unsigned>(count));
    fds.resize(first + static_cast<std::size_t>(std::max(filled, 0)));
}

// A plugin's descriptor (an eventfd, a socket) may need its events read to be cleared. An error
// or a hang-up that poll reports again at once would wake the thread without end.
bool alsa_device::handle(std::span<pollfd> fds)
{
    unsigned short events = 0;
    if (snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(fds.size()), &events) < 0)
        return true;
    return (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

} // namespace platform
