// Records what a JACK server delivers to one input port, as the live tests' JACK route hears the
// program: every cycle, silence included, as raw signed 16-bit little-endian mono samples at
// the server's rate.
//
//   jack_recorder FILE [PORT]
//
// It records on the server JACK_DEFAULT_SERVER names (none is started), as the client
// SERVER-recorder, whose port SERVER-recorder:in is where sound_server.sh sends ALSA's jack
// device. The name is the server's own because JACK names a client's notification socket
// after the client and the user alone: recorders of one name on servers side by side would
// take each other's. FILE is created once the port exists and the client runs, so that a
// player can be connected to it from then on, and it grows by a cycle's samples each cycle.
//
// A cycle the recorder missed (the server went on without it, as when a client before it in
// the graph was late) is recorded as silence, so that the recording keeps the server's time; a
// cycle the server ran twice with one frame time (after a stall) is recorded once, as it was
// delivered last.
//
// The server's time is not the listener's where the server runs on its own clock, as the dummy
// backend does: when a cycle ends after the next one was due, it drops the time it is behind and
// counts its frames on from there. A card would have played that time as silence; the recording is short of it, with
// no trace in its samples. So the time each cycle reached the recorder (on JACK's clock, in
// microseconds) is written, once the recording ends, to FILE.cycles, a line per cycle: the
// position of its first sample in FILE, and the time.
// The server notifies its clients of each xrun: a client that had not finished its cycle when
// the next was due (it was left out of that cycle: its sound for it is heard a cycle late, or
// not at all), or the server itself late. The recorder writes, once the recording ends, to
// FILE.xruns, a line per notification: the position in FILE it had recorded up to when the
// notification reached it, and the time (JACK's clock, microseconds).
// With PORT (a player's output port, such as sweep:out), it also records what that port plays,
// connecting it to its own port whenever it appears (a player that connects itself to the
// physical playback ports, as JACK clients do, is heard there and recorded here alike).
// SIGINT or SIGTERM ends the recording, everything received written; so does the server going
// away.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Four seconds of samples at 48 kHz: the writer falls that far behind only on a stalled disk.
constexpr std::size_t ring_bytes = std::size_t{1} << 19;

jack_client_t* client = nullptr;
jack_port_t* port = nullptr;
jack_ringbuffer_t* ring = nullptr;
sem_t written;                            // posted each cycle, and to wake the writer to end
std::atomic<bool> overflowed{false};      // a cycle found no room in the ring
std::atomic<bool> finishing{false};       // the writer writes what is left, then ends
std::atomic<bool> server_gone{false};
bool started = false;                     // the process callback's own
jack_nframes_t next_cycle = 0;            // the frame time the next cycle should start at
std::atomic<std::uint64_t> missed{0};     // frames of cycles the recorder missed
std::uint64_t position = 0;               // samples handed to the writer so far
std::atomic<std::uint64_t> recorded{0};   // the same, for the other threads to read

// When each cycle reached the recorder: room for 23 minutes of 1024-frame cycles, made before the
// first cycle; cycles past the end go untimed.
struct cycle_time {
    std::uint64_t position;
    jack_time_t at_us;
};
std::vector<cycle_time> cycle_times;
std::atomic<std::size_t> cycles_timed{0};
std::vector<cycle_time> xruns; // the notification thread's own until the client is closed

std::int16_t to_sample(float value)
{
    // The inverse of ALSA's conversion from 16-bit samples (divided by 32768), so that a
    // sample played through the jack plugin is recorded as it was written.
    const float scaled = std::nearbyint(value * 32768.0f);
    return static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, scaled)));
}

// Silence in place of cycles that were missed; false if the ring has no room for it.
bool write_silence(jack_nframes_t frames)
{
    static const char zeros[512] = {};
    if (jack_ringbuffer_write_space(ring) < std::size_t{frames} * 2)
        return false;
    for (std::size_t left = std::size_t{frames} * 2; left > 0;)
        left -= jack_ringbuffer_write(ring, zeros, std::min(left, sizeof zeros));
    return true;
}

// The cycle last delivered, held back until the next one comes: after a stall the server may
// run a cycle twice, with one frame time, and only its last delivery stands for that cycle.
// Appended, a second delivery would make the recording a cycle longer than the server's time.
struct held_cycle {
    bool held = false;
    jack_nframes_t frame_time = 0;
    jack_time_t at_us = 0; // when its first delivery reached the recorder
    std::vector<char> bytes; // its samples, as the file takes them; room made before the first cycle
    std::size_t size = 0;
};
held_cycle last;
std::atomic<std::uint64_t> redelivered{0}; // cycles delivered more than once

// Converts a port's samples into the held cycle's bytes; false where they do not fit.
bool hold(const float* in, jack_nframes_t frames)
{
    if (std::size_t{frames} * 2 > last.bytes.size())
        return false;
    for (jack_nframes_t k = 0; k < frames; ++k) {
        const auto sample = static_cast<std::uint16_t>(to_sample(in[k]));
        last.bytes[2 * k] = static_cast<char>(sample & 0xff);
        last.bytes[2 * k + 1] = static_cast<char>(sample >> 8);
    }
    last.size = std::size_t{frames} * 2;
    return true;
}

// Hands the held cycle to the writer, timed where it begins in the file.
void commit_held()
{
    if (!last.held)
        return;
    last.held = false;
    const std::size_t timed = cycles_timed.load(std::memory_order_relaxed);
    if (timed < cycle_times.size()) {
        cycle_times[timed] = {position, last.at_us};
        cycles_timed.store(timed + 1, std::memory_order_relaxed);
    }
    if (jack_ringbuffer_write_space(ring) < last.size) {
        overflowed.store(true, std::memory_order_relaxed);
        return;
    }
    jack_ringbuffer_write(ring, last.bytes.data(), last.size);
    position += last.size / 2;
}

// The server's realtime thread: no locks, no allocation, no system calls but sem_post.
int process(jack_nframes_t frames, void*)
{
    const jack_time_t now = jack_get_time();
    const jack_nframes_t cycle = jack_last_frame_time(client);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(port, frames));
    if (last.held && cycle == last.frame_time) { // the same cycle again: its last delivery stands
        redelivered.fetch_add(1, std::memory_order_relaxed);
        if (!hold(in, frames))
            overflowed.store(true, std::memory_order_relaxed);
        return 0;
    }
    commit_held();
    // Frame times wrap around; a cycle from the past, or a jump of more than a minute, is not a
    // gap to fill.
    const jack_nframes_t gap = cycle - next_cycle;
    if (started && gap > 0 && gap < 60 * jack_get_sample_rate(client)) {
        missed.fetch_add(gap, std::memory_order_relaxed);
        if (write_silence(gap))
            position += gap;
        else
            overflowed.store(true, std::memory_order_relaxed);
    }
    started = true;
    next_cycle = cycle + frames;
    if (hold(in, frames)) {
        last.held = true;
        last.frame_time = cycle;
        last.at_us = now;
    } else {
        overflowed.store(true, std::memory_order_relaxed);
    }
    recorded.store(position + frames, std::memory_order_relaxed);
    sem_post(&written);
    return 0;
}

// The client's notification thread, which may allocate.
int xrun(void*)
{
    xruns.push_back({recorded.load(std::memory_order_relaxed), jack_get_time()});
    return 0;
}

void shutdown(void*)
{
    server_gone.store(true);
    ::kill(::getpid(), SIGTERM); // taken by the main thread's sigwait
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Moves each cycle's samples to the file as they come, so that the file's length follows the
// server's cycles.
void write_recording(int fd, bool& failed)
{
    std::vector<char> block(ring_bytes);
    for (;;) {
        while (sem_wait(&written) != 0 && errno == EINTR) {
        }
        const bool last = finishing.load();
        const std::size_t count = jack_ringbuffer_read(ring, block.data(), block.size());
        if (count > 0 && !failed && !write_all(fd, block.data(), count))
            failed = true;
        if (last && jack_ringbuffer_read_space(ring) == 0)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: jack_recorder FILE [PORT]\n");
        return 2;
    }
    const char* file = argv[1];
    const char* tapped = argc == 3 ? argv[2] : nullptr;
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = std::string(server != nullptr && *server != '\0' ? server : "default") + "-recorder";

    // Taken by sigwait below, in the main thread alone: every thread started from here on,
    // libjack's included, inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    sem_init(&written, 0, 0);
    ring = jack_ringbuffer_create(ring_bytes);
    cycle_times.resize(std::size_t{1} << 16);
    last.bytes.resize(std::size_t{1} << 16); // 32768 frames, more than any cycle JACK runs
    jack_status_t status{};
    client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (client == nullptr) {
        std::fprintf(stderr, "jack_recorder: cannot open a client named %s (status 0x%x)\n", name.c_str(),
                     static_cast<unsigned>(status));
        return 1;
    }
    port = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
    if (port == nullptr || jack_set_process_callback(client, process, nullptr) != 0) {
        std::fprintf(stderr, "jack_recorder: cannot register the port %s:in\n", name.c_str());
        jack_client_close(client);
        return 1;
    }
    jack_on_shutdown(client, shutdown, nullptr);
    jack_set_xrun_callback(client, xrun, nullptr);
    if (jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_recorder: cannot activate the client\n");
        jack_client_close(client);
        return 1;
    }
    // Ready: the port takes connections. Samples of the cycles before the file exists wait in
    // the ring.
    const std::string times_file = std::string(file) + ".cycles";
    const std::string xruns_file = std::string(file) + ".xruns";
    ::unlink(times_file.c_str()); // an earlier recording's, which would not fit this one
    ::unlink(xruns_file.c_str());
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "jack_recorder: cannot create %s: %s\n", file, std::strerror(errno));
        jack_client_close(client);
        return 1;
    }
    bool failed = false;
    std::thread writer(write_recording, fd, std::ref(failed));

    // The player's port is looked for every few milliseconds, and connected as soon as it is
    // there: long before its first tone, which waits for a few cycles of its stream.
    const std::string own_port = name + ":in";
    const timespec look_every{0, 3000000};
    while (tapped != nullptr ? sigtimedwait(&ending, nullptr, &look_every) < 0 : sigwaitinfo(&ending, nullptr) < 0) {
        if (tapped == nullptr)
            continue;
        jack_port_t* player = jack_port_by_name(client, tapped);
        if (player != nullptr && !jack_port_connected_to(player, own_port.c_str()))
            jack_connect(client, tapped, own_port.c_str());
    }
    // No cycle runs after this, so the writer's last pass takes everything, the cycle held too.
    if (!server_gone.load())
        jack_deactivate(client);
    commit_held();
    finishing.store(true);
    sem_post(&written);
    writer.join();
    jack_client_close(client);
    jack_ringbuffer_free(ring);
    failed = ::close(fd) != 0 || failed;
    if (failed)
        std::fprintf(stderr, "jack_recorder: cannot write %s\n", file);
    std::FILE* times = std::fopen(times_file.c_str(), "w");
    for (std::size_t k = 0; times != nullptr && k < cycles_timed.load(); ++k)
        std::fprintf(times, "%llu %llu\n", static_cast<unsigned long long>(cycle_times[k].position),
                     static_cast<unsigned long long>(cycle_times[k].at_us));
    if (times == nullptr || std::fclose(times) != 0) {
        std::fprintf(stderr, "jack_recorder: cannot write %s\n", times_file.c_str());
        failed = true;
    }
    std::FILE* notified = std::fopen(xruns_file.c_str(), "w");
    for (std::size_t k = 0; notified != nullptr && k < xruns.size(); ++k)
        std::fprintf(notified, "%llu %llu\n", static_cast<unsigned long long>(xruns[k].position),
                     static_cast<unsigned long long>(xruns[k].at_us));
    if (notified == nullptr || std::fclose(notified) != 0) {
        std::fprintf(stderr, "jack_recorder: cannot write %s\n", xruns_file.c_str());
        failed = true;
    }
    if (overflowed.load())
        std::fprintf(stderr, "jack_recorder: the file was written too slowly; samples were lost\n");
    if (redelivered.load() > 0)
        std::fprintf(stderr, "jack_recorder: %llu cycles were delivered twice; each is recorded once, as last delivered\n",
                     static_cast<unsigned long long>(redelivered.load()));
    if (missed.load() > 0)
        std::fprintf(stderr, "jack_recorder: %llu frames of cycles it missed were recorded as silence\n",
                     static_cast<unsigned long long>(missed.load()));
    return failed || overflowed.load() ? 1 : 0;
}
