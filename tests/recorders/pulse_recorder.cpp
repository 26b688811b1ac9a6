// Records what a PulseAudio sink plays, from its monitor, with the time each block arrived, so
// that a tone heard is set against the row printed on the monotonic clock: as raw signed 16-bit
// little-endian mono samples at 48 kHz into FILE, and, once the recording ends, a line per block
// into FILE.cycles, as jack_recorder writes them: the position of the block's first sample in
// FILE, and when the sink handed it over, on CLOCK_MONOTONIC_RAW in microseconds.
//
//   pulse_recorder FILE [LATENCY_MS]
//
// It records the monitor of sweep-sink, of the daemon its environment names, asking for blocks of
// LATENCY_MS (10 unless given), as parec --latency-msec does. The sink's monitor hands over what
// the sink renders, as it renders it (a null sink renders as far ahead as its latency); a block
// is read when it arrives, or later where the one before came late and the next was already
// there. So the blocks are dated on a steady line at the sink's rate (a null sink keeps the
// monotonic clock's), placed by the block read soonest after its hand-over: the one whose
// arrival, less its length and what came before, is the earliest. SIGINT or SIGTERM ends it.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

std::uint64_t raw_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

struct block_time {
    std::uint64_t position;
    std::uint64_t at_us;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: pulse_recorder FILE [LATENCY_MS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const unsigned latency_ms = argc == 3 ? static_cast<unsigned>(std::stoul(argv[2])) : 10;
    constexpr unsigned rate = 48000;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    const std::uint32_t block_bytes = rate * latency_ms / 1000 * sizeof(std::int16_t);
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = block_bytes;
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "sweep-recorder", PA_STREAM_RECORD, "sweep-sink.monitor", "sweep-recorder",
                                      &spec, nullptr, &attr, &error);
    if (stream == nullptr) {
        std::fprintf(stderr, "pulse_recorder: %s\n", pa_strerror(error));
        return 1;
    }
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        std::perror("pulse_recorder");
        return 1;
    }
    std::vector<block_time> blocks;
    blocks.reserve(std::size_t{1} << 18);
    std::vector<char> block(block_bytes);
    std::uint64_t position = 0;
    bool failed = false;
    while (!stopping) {
        if (pa_simple_read(stream, block.data(), block.size(), &error) < 0) {
            failed = !stopping;
            break;
        }
        const std::uint64_t frames = block.size() / sizeof(std::int16_t);
        if (blocks.size() < blocks.capacity())
            blocks.push_back({position, raw_us() - frames * 1000000 / rate}); // its first sample's hand-over, at the latest
        failed = std::fwrite(block.data(), 1, block.size(), out) != block.size() || failed;
        std::fflush(out); // the tests watch the file grow
        position += frames;
    }
    pa_simple_free(stream);
    failed = std::fclose(out) != 0 || failed;
    std::uint64_t first_us = std::numeric_limits<std::uint64_t>::max(); // when sample 0 was handed over
    for (const auto& at : blocks)
        first_us = std::min(first_us, at.at_us - at.position * 1000000 / rate);
    std::FILE* times = std::fopen((file + ".cycles").c_str(), "w");
    for (const auto& at : blocks)
        if (times != nullptr)
            std::fprintf(times, "%llu %llu\n", static_cast<unsigned long long>(at.position),
                         static_cast<unsigned long long>(first_us + at.position * 1000000 / rate));
    failed = times == nullptr || std::fclose(times) != 0 || failed;
    if (failed)
        std::fprintf(stderr, "pulse_recorder: cannot record into %s\n", file.c_str());
    return failed ? 1 : 0;
}
