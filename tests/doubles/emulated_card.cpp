// An emulated sound card for the tests, on machines without one: an ALSA PCM plugin that records
// what it plays, with the time, and imposes on its client what ALSA's dmix on a typical card does.
// Built as libasound_module_pcm_sweep_card.so and set up with
//
//   pcm_type.sweep_card { lib "/path/to/libasound_module_pcm_sweep_card.so" }
//   pcm.card { type sweep_card  file "/path/to/recording"
//              rate 48000  period 1024  periods 4  position "stepped"  output_delay_ms 0 }
//   pcm.!default { type plug  slave.pcm "card" }
//
// It offers one rate (48000 unless given), S32_LE, 2 channels, interleaved; one period size (1024
// frames unless given); a buffer of 2 up to `periods` periods (4). It takes snd_pcm_writei or mmap,
// as a card does: alsa-lib 1.2.8's plug cannot convert for a device with read/write access alone.
// Once started, by the start threshold or snd_pcm_start as ALSA does:
// - It takes each period as the period begins to play, with what has been written of it by then:
//   frames written into a period already playing are not heard. A period taken short ends in
//   silence.
// - With position "stepped" the hardware position moves on a whole period at the end of each, as a
//   period interrupt moves it; with "smooth", frame by frame with the clock, as most cards report
//   their DMA position. Writers and pollers are woken at the end of a period only, as by an
//   interrupt.
// - Once the position reaches the end of what was written, or of a period taken short, the stream
//   underruns (writes, avail, delay and snd_pcm_wait give -EPIPE) or, draining, the drain is done.
//   The stop threshold counts as the buffer's size. Started empty, it underruns at once. No pause.
// - The delay is what was written less the position, as ALSA's default for such a plugin, so with
//   "stepped" it moves a period at a time; as on a card, it is -EPIPE in an underrun and -EBADFD
//   when not prepared. With output_delay_ms, a path beyond the position (a card's FIFO and
//   converter, a receiver, a wireless speaker) delays every frame that much more: the delay
//   counts it, as a driver that knows its output path does, and the recording hears each frame
//   that much later. The position, and so an underrun or a drain's end, does not wait for it.
//
// The recording: records appended with O_APPEND, one write() each, so that a device opened again,
// by this process or another, adds to the same file. Little-endian:
//   at 0 "SWC1"; at 4 the rate, frames a second (uint32); at 8 the CLOCK_MONOTONIC (steady_clock)
//   time in ns at which the first frame is heard (int64); at 16 the frame count n (uint32); at 20
//   n frames, mono int16: the top 16 bits of the left channel.
// Each open writes a record of no frames, at its time. Frames are recorded as the position passes
// them: with "stepped", a period at the interrupt that ends it, as heard over that period. A stream
// stopped part-way through a period has what was heard until the stop. Between streams, no records.
//
// What it cannot show of real hardware: a DAC's clock drifts against the system's; a card's FIFO
// and output path delay the sound beyond its position by an amount that may vary, and that its
// driver may leave out of the delay (here it is fixed, and always counted); a card may fetch
// ahead by more or less than a period; dmix mixes other clients in and clears what has played; interrupts come with a
// kernel's jitter, not this thread's; drivers have quirks (positions that stall or jump, delays
// that count the FIFO or not, period sizes refused).

// Loaded with dlopen: ALSA's headers declare the entry point for that when PIC is defined.
#ifndef PIC
#define PIC
#endif
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock; // CLOCK_MONOTONIC
constexpr std::int64_t ns_per_s = 1000000000;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

void put_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

struct card {
    snd_pcm_ioplug_t io{};
    unsigned rate = 48000;
    std::uint64_t period = 1024;
    unsigned max_periods = 4;
    bool smooth = false;
    std::int64_t output_delay_ns = 0; // the path beyond the position
    int file = -1;
    int wake_fd = -1; // the poll descriptor
    std::thread clock_thread;

    // The recording is written by a thread of its own: a write that the file system holds up (a
    // busy disk's writeback) must not hold up the card, which no real card's sound waits on.
    std::mutex records_mutex;
    std::condition_variable records_waiting;
    std::vector<std::string> records; // made, not yet written
    bool records_end = false;
    std::thread writer_thread;

    void write_records()
    {
        std::unique_lock lock(records_mutex);
        for (;;) {
            records_waiting.wait(lock, [&] { return records_end || !records.empty(); });
            if (records.empty())
                return; // and records_end: everything made has been written
            std::vector<std::string> now;
            now.swap(records);
            lock.unlock();
            for (const auto& out : now)
                if (::write(file, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                    SNDERR("sweep_card: cannot write the recording");
            lock.lock();
        }
    }

    // The rest is shared with the clock thread, under the mutex. Frames count from prepare.
    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
    std::uint64_t buffer = 0;
    std::uint64_t avail_min = 1;
    std::uint64_t boundary = 0;
    std::vector<std::int16_t> ring; // what was written, as it is recorded
    bool running = false, draining = false, signalled = false;
    bool taken_short = false; // the last period was taken short
    bool ended = false;       // underrun, or drained
    std::int64_t start_ns = 0;
    std::uint64_t written = 0;  // the application's pointer
    std::uint64_t taken = 0;    // what the card has fetched to play
    std::uint64_t position = 0; // what it reports played
    std::uint64_t heard = 0;    // what has been recorded

    ~card()
    {
        if (clock_thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                quit = true;
            }
            changed.notify_all();
            clock_thread.join();
        }
        if (writer_thread.joinable()) {
            {
                std::lock_guard lock(records_mutex);
                records_end = true;
            }
            records_waiting.notify_all();
            writer_thread.join();
        }
        if (file >= 0)
            ::close(file);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    std::uint64_t frames_in(std::int64_t ns) const
    {
        const auto whole = static_cast<std::uint64_t>(ns / ns_per_s);
        return whole * rate + static_cast<std::uint64_t>(ns % ns_per_s) * rate / ns_per_s;
    }
    std::int64_t ns_of(std::uint64_t frames) const
    {
        return static_cast<std::int64_t>(frames / rate * ns_per_s + frames % rate * ns_per_s / rate);
    }

    void write_record(std::int64_t at_ns, std::uint64_t from, std::uint64_t to)
    {
        std::string out = "SWC1";
        put_le(out, rate, 4);
        put_le(out, static_cast<std::uint64_t>(at_ns), 8);
        put_le(out, to - from, 4);
        for (std::uint64_t f = from; f < to; ++f)
            put_le(out, static_cast<std::uint16_t>(ring[f % buffer]), 2);
        {
            std::lock_guard lock(records_mutex);
            records.push_back(std::move(out));
        }
        records_waiting.notify_one();
    }

    void record_to(std::uint64_t to)
    {
        if (to > heard)
            write_record(start_ns + ns_of(heard) + output_delay_ns, heard, to);
        heard = std::max(heard, to);
    }

    // Brings the card up to now. Every query of the application does, and a write queries
    // before it adds frames, so a period is taken with what had been written when it began.
    // Frames are recorded at each period's end, before a write, and at the stream's end: not at
    // every query, which would make records of a few frames.
    void advance(std::int64_t now)
    {
        if (running && !ended) {
            const std::uint64_t elapsed = frames_in(now - start_ns);
            while (!taken_short && taken < written && taken <= elapsed) {
                const std::uint64_t count = std::min(period, written - taken);
                taken_short = count < period;
                taken += count;
            }
            const std::uint64_t end = taken_short ? taken : written; // where its sound runs out
            position = std::min(smooth ? elapsed : elapsed / period * period, end);
            ended = position >= end;
            if (ended)
                record_to(position);
        }
        update_poll();
    }

    // The descriptor is kept level: readable while a writer may go on, or has an underrun to
    // hear of; while draining, only once the drain is done, as ALSA's drain for these plugins
    // waits on it in a loop, and would spin.
    void update_poll()
    {
        const bool ready = ended || (!draining && buffer - (written - position) >= avail_min);
        std::uint64_t count = 1;
        if (ready && !signalled)
            signalled = ::write(wake_fd, &count, sizeof count) == sizeof count;
        else if (!ready && signalled)
            signalled = ::read(wake_fd, &count, sizeof count) != sizeof count;
    }

    // The period interrupt.
    void run_clock()
    {
        std::unique_lock lock(mutex);
        while (!quit) {
            if (!running || ended) {
                changed.wait(lock);
                continue;
            }
            const std::int64_t now = now_ns();
            advance(now);
            record_to(position);
            const std::uint64_t next = (frames_in(now - start_ns) / period + 1) * period;
            changed.wait_until(lock, clock_type::time_point(std::chrono::nanoseconds(start_ns + ns_of(next))));
        }
    }

    // An underrun that ALSA has not heard of yet is made its state now, as a card's would be.
    bool underran()
    {
        if (!running || !ended || io.state != SND_PCM_STATE_RUNNING)
            return false;
        snd_pcm_ioplug_set_state(&io, SND_PCM_STATE_XRUN);
        return true;
    }

    // What ALSA calls, each under the mutex.

    int start()
    {
        start_ns = now_ns();
        running = true;
        advance(start_ns); // takes the first period
        changed.notify_all();
        return 0;
    }

    // Drop, and the end of a drain: what was heard of a period stopped part-way is recorded.
    int stop()
    {
        const std::int64_t now = now_ns();
        advance(now);
        if (running && !ended)
            record_to(std::min(taken, frames_in(now - start_ns)));
        running = draining = false;
        update_poll();
        return 0;
    }

    // Counted up to ALSA's boundary rather than the buffer's size (BOUNDARY_WA), so that a
    // position a whole buffer on is not taken for no move at all.
    snd_pcm_sframes_t pointer()
    {
        draining = io.state == SND_PCM_STATE_DRAINING;
        advance(now_ns());
        if (running && ended)
            return -EPIPE; // ALSA makes it an XRUN, or while draining, the drain's end
        return static_cast<snd_pcm_sframes_t>(boundary > 0 ? position % boundary : position);
    }

    snd_pcm_sframes_t transfer(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
    {
        record_to(position); // before the slots of frames played are written over
        const std::uint64_t first = io.appl_ptr; // ALSA's own count, which rewinds move too
        const snd_pcm_channel_area_t& left = areas[0];
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            std::int32_t sample = 0;
            const auto bit = left.first + (offset + i) * left.step;
            std::memcpy(&sample, static_cast<const char*>(left.addr) + bit / 8, sizeof sample);
            ring[(first + i) % buffer] = static_cast<std::int16_t>(sample >> 16);
        }
        written = first + size;
        update_poll();
        return static_cast<snd_pcm_sframes_t>(size);
    }

    int delay(snd_pcm_sframes_t* frames)
    {
        if (io.state == SND_PCM_STATE_OPEN || io.state == SND_PCM_STATE_SETUP)
            return -EBADFD;
        advance(now_ns());
        if (io.state == SND_PCM_STATE_XRUN || underran())
            return -EPIPE;
        *frames = static_cast<snd_pcm_sframes_t>(written - position + frames_in(output_delay_ns));
        return 0;
    }

    // An underrun is reported as a card's is, with POLLERR, so that snd_pcm_wait gives -EPIPE.
    int revents(pollfd* pfd, unsigned int nfds, unsigned short* events)
    {
        if (nfds != 1 || (pfd[0].revents & (POLLERR | POLLNVAL)) != 0)
            *events = POLLERR;
        else if ((pfd[0].revents & POLLIN) != 0)
            *events = underran() ? POLLOUT | POLLERR : POLLOUT;
        else
            *events = 0;
        return 0;
    }

    // Unlike a card, and like dmix, it may be prepared while running: the stream stops first.
    int prepare()
    {
        stop();
        running = draining = ended = taken_short = false;
        written = taken = position = heard = 0;
        update_poll();
        changed.notify_all();
        return 0;
    }

    int hw_params(snd_pcm_hw_params_t*)
    {
        stop(); // while the ring still holds what a running stream played
        buffer = io.buffer_size;
        ring.assign(buffer, 0);
        return prepare();
    }

    int sw_params(snd_pcm_sw_params_t* params)
    {
        snd_pcm_uframes_t least = 1, wrap = 0;
        snd_pcm_sw_params_get_avail_min(params, &least);
        snd_pcm_sw_params_get_boundary(params, &wrap);
        avail_min = std::max<std::uint64_t>(least, 1);
        boundary = wrap;
        update_poll();
        return 0;
    }
};

// Calls a card's operation from ALSA, under the card's mutex.
template <auto operation, typename... Args>
auto call(snd_pcm_ioplug_t* io, Args... args) -> decltype((std::declval<card&>().*operation)(args...))
{
    card& c = *static_cast<card*>(io->private_data);
    std::lock_guard lock(c.mutex);
    return (c.*operation)(args...);
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t table{};
    table.start = call<&card::start>;
    table.stop = call<&card::stop>;
    table.pointer = call<&card::pointer>;
    table.transfer = call<&card::transfer>;
    table.close = [](snd_pcm_ioplug_t* io) {
        delete static_cast<card*>(io->private_data);
        return 0;
    };
    table.hw_params = call<&card::hw_params>;
    table.sw_params = call<&card::sw_params>;
    table.prepare = call<&card::prepare>;
    table.poll_revents = call<&card::revents>;
    table.delay = call<&card::delay>;
    return table;
}();

// Reads the device's settings; unknown ones are left to ALSA, which passes "type" and "comment".
int read_config(card& c, snd_config_t* conf, std::string& file)
{
    const char* text = nullptr;
    snd_config_t* node = nullptr;
    const auto number = [&](const char* key, auto& value) {
        long read = 0;
        if (snd_config_search(conf, key, &node) < 0)
            return true; // the default
        if (snd_config_get_integer(node, &read) < 0 || read < 2 || read > 1000000)
            return false;
        value = static_cast<std::remove_reference_t<decltype(value)>>(read);
        return true;
    };
    if (snd_config_search(conf, "file", &node) < 0 || snd_config_get_string(node, &text) < 0)
        return -EINVAL;
    file = text;
    if (snd_config_search(conf, "position", &node) == 0) {
        if (snd_config_get_string(node, &text) < 0)
            return -EINVAL;
        c.smooth = std::strcmp(text, "smooth") == 0;
        if (!c.smooth && std::strcmp(text, "stepped") != 0)
            return -EINVAL;
    }
    if (snd_config_search(conf, "output_delay_ms", &node) == 0) {
        long ms = 0;
        if (snd_config_get_integer(node, &ms) < 0 || ms < 0 || ms > 10000)
            return -EINVAL;
        c.output_delay_ns = ms * 1000000;
    }
    return number("rate", c.rate) && number("period", c.period) && number("periods", c.max_periods) ? 0 : -EINVAL;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(sweep_card)
{
    (void)root;
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    auto* c = new card;
    std::string path;
    int error = read_config(*c, conf, path);
    if (error == 0) {
        c->file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        error = c->file < 0 || c->wake_fd < 0 ? -errno : 0;
    }
    if (error == 0) {
        c->io.version = SND_PCM_IOPLUG_VERSION;
        c->io.name = "sweep emulated card";
        c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
        c->io.poll_fd = c->wake_fd;
        c->io.poll_events = POLLIN;
        c->io.callback = &callbacks;
        c->io.private_data = c;
        error = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    }
    if (error < 0) {
        delete c;
        return error;
    }
    const unsigned access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned format[] = {SND_PCM_FORMAT_S32_LE};
    const auto bytes = static_cast<unsigned>(c->period * 8); // a period of 2 channels of 4 bytes
    if ((error = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0
        || (error = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0
        || (error = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0
        || (error = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_RATE, c->rate, c->rate)) < 0
        || (error = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, bytes, bytes)) < 0
        || (error = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, c->max_periods)) < 0
        || (error = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * bytes,
                                                    c->max_periods * bytes)) < 0) {
        snd_pcm_ioplug_delete(&c->io); // which frees the card
        return error;
    }
    // ALSA sets this on snd_pcm_nonblock only: opened nonblocking, a drain would block.
    c->io.nonblock = (mode & SND_PCM_NONBLOCK) != 0;
    c->write_record(now_ns(), 0, 0); // the open, and the rate, even if nothing is played
    c->writer_thread = std::thread([c] { c->write_records(); });
    c->clock_thread = std::thread([c] { c->run_clock(); });
    *pcmp = c->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(sweep_card);

} // extern "C"
