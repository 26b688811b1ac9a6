// Records what a PulseAudio sink plays, from its monitor, with the time each sample is heard, so
// that a tone heard is set against the row printed on the monotonic clock: as raw signed 16-bit
// little-endian mono samples at 48 kHz into FILE, and, once the recording ends, a line per block
// into FILE.cycles, as jack_recorder writes them: the position of the block's first sample in
// FILE, and when the sink plays it, on CLOCK_MONOTONIC_RAW in microseconds.
//
//   pulse_recorder FILE [LATENCY_MS]
//
// It records the monitor of sweep-sink, of the daemon its environment names, asking for blocks of
// LATENCY_MS (10 unless given), as parec --latency-msec does (the same stream flags as
// pa_simple's). The monitor hands over what the sink renders as it renders it, and a sink renders
// ahead of what it plays by up to its latency (a null sink, as far as its most impatient client
// asks): a block's arrival tells when it was rendered, not when it is heard. When it is heard, the
// server's timing replies for the monitor's stream tell: the sink's latency then (sink_usec) is
// how long until the frame it has just rendered plays, and that frame is the one the server has
// queued for us up to, with what is still on its way to the queue (source_usec: a monitor's own
// latency counts as none). So the blocks are dated on a line at the sink's rate, placed by the
// median of the replies, asked for every 100 ms (through a null sink at 10 ms, nine in ten of them
// within 0.9 ms of each other). SIGINT or SIGTERM ends it.
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr unsigned rate = 48000;
constexpr std::uint64_t reply_every_us = 100000;

volatile std::sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

std::int64_t clock_us(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

struct recording {
    std::uint32_t block_bytes = 0; // asked for in each block
    std::FILE* out = nullptr;
    pa_stream* stream = nullptr;
    std::uint64_t position = 0; // frames written into FILE
    std::vector<std::uint64_t> blocks; // each block's first frame
    std::vector<std::int64_t> first_heard_us; // when frame 0 is heard, by each reply
    std::int64_t last_asked_us = 0;
    bool failed = false;
};

void on_timing(pa_stream* stream, int success, void* data)
{
    auto& rec = *static_cast<recording*>(data);
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (info == nullptr || info->write_index_corrupt || !info->playing)
        return;
    // The reply's moment, on the server's clock (gettimeofday), set on ours.
    const std::int64_t taken_us = clock_us(CLOCK_MONOTONIC_RAW) - clock_us(CLOCK_REALTIME)
                                + static_cast<std::int64_t>(info->timestamp.tv_sec) * 1000000 + info->timestamp.tv_usec;
    const std::int64_t rendered = info->write_index / static_cast<std::int64_t>(sizeof(std::int16_t));
    rec.first_heard_us.push_back(taken_us + static_cast<std::int64_t>(info->sink_usec) - static_cast<std::int64_t>(info->source_usec)
                                 - rendered * 1000000 / rate);
}

void on_read(pa_stream* stream, std::size_t, void* data)
{
    auto& rec = *static_cast<recording*>(data);
    const void* samples = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &samples, &bytes) == 0 && bytes > 0) {
        std::vector<char> hole;
        if (samples == nullptr) { // a hole in the monitor's stream: silence in its place
            hole.assign(bytes, 0);
            samples = hole.data();
        }
        rec.blocks.push_back(rec.position);
        rec.failed = std::fwrite(samples, 1, bytes, rec.out) != bytes || rec.failed;
        std::fflush(rec.out); // the tests watch the file grow
        rec.position += bytes / sizeof(std::int16_t);
        pa_stream_drop(stream);
    }
    if (const std::int64_t now = clock_us(CLOCK_MONOTONIC_RAW); now - rec.last_asked_us >= static_cast<std::int64_t>(reply_every_us)) {
        rec.last_asked_us = now;
        if (pa_operation* asked = pa_stream_update_timing_info(stream, on_timing, &rec))
            pa_operation_unref(asked);
    }
}

void on_stream_state(pa_stream* stream, void* data)
{
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        static_cast<recording*>(data)->failed = !stopping;
        stopping = 1;
    }
}

void on_context_state(pa_context* context, void* data)
{
    auto& rec = *static_cast<recording*>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        const pa_sample_spec format{PA_SAMPLE_S16LE, rate, 1};
        rec.stream = pa_stream_new(context, "sweep-recorder", &format, nullptr);
        if (rec.stream == nullptr)
            break;
        pa_stream_set_state_callback(rec.stream, on_stream_state, &rec);
        pa_stream_set_read_callback(rec.stream, on_read, &rec);
        pa_buffer_attr attr{};
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = rec.block_bytes;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY
                                                          | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(rec.stream, "sweep-sink.monitor", &attr, flags) < 0)
            std::fprintf(stderr, "pulse_recorder: %s\n", pa_strerror(pa_context_errno(context)));
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        std::fprintf(stderr, "pulse_recorder: %s\n", pa_strerror(pa_context_errno(context)));
        rec.failed = !stopping;
        stopping = 1;
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: pulse_recorder FILE [LATENCY_MS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const unsigned latency_ms = argc == 3 ? static_cast<unsigned>(std::stoul(argv[2])) : 10;
    struct sigaction action{};
    action.sa_handler = on_signal; // no SA_RESTART: the loop's poll returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    recording rec;
    rec.block_bytes = static_cast<std::uint32_t>(rate * latency_ms / 1000 * sizeof(std::int16_t));
    rec.out = std::fopen(file.c_str(), "wb");
    if (rec.out == nullptr) {
        std::perror("pulse_recorder");
        return 1;
    }
    rec.blocks.reserve(std::size_t{1} << 18);
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "sweep-recorder");
    pa_context_set_state_callback(context, on_context_state, &rec);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "pulse_recorder: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    while (!stopping && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
    }
    if (rec.stream != nullptr) {
        pa_stream_disconnect(rec.stream);
        pa_stream_unref(rec.stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    bool failed = std::fclose(rec.out) != 0 || rec.failed;
    std::sort(rec.first_heard_us.begin(), rec.first_heard_us.end());
    const std::int64_t first_us = rec.first_heard_us.empty() ? 0 : rec.first_heard_us[rec.first_heard_us.size() / 2];
    std::FILE* times = rec.first_heard_us.empty() ? nullptr : std::fopen((file + ".cycles").c_str(), "w");
    for (const auto block : rec.blocks)
        if (times != nullptr)
            std::fprintf(times, "%llu %lld\n", static_cast<unsigned long long>(block),
                         static_cast<long long>(first_us + static_cast<std::int64_t>(block * 1000000 / rate)));
    failed = times == nullptr || std::fclose(times) != 0 || failed;
    if (failed)
        std::fprintf(stderr, "pulse_recorder: cannot record into %s\n", file.c_str());
    return failed ? 1 : 0;
}
