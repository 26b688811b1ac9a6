// Records what a PipeWire sink plays, from its monitor, with the time of each graph cycle, so that
// a tone heard is set against the row printed on the monotonic clock: as raw signed 16-bit
// little-endian mono samples at 48 kHz into FILE, and, once the recording ends, a line per cycle
// into FILE.cycles, as jack_recorder writes them: the position of the cycle's first sample in
// FILE, and the cycle's time (the graph's, pw_time.now) on CLOCK_MONOTONIC_RAW in microseconds,
// as JACK's clock is.
//
//   pipewire_recorder FILE [SINK]
//
// It records the sink SINK (sweep-sink unless given) of the daemon its environment names, as a
// client named sweep-recorder that asks for no shorter a cycle than the graph's default. A cycle
// it missed is not in FILE; its time is, by the cycles around it. SIGINT or SIGTERM ends it.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

pw_main_loop* loop = nullptr;
pw_stream* stream = nullptr;
std::FILE* out = nullptr;
std::uint64_t position = 0;
std::int64_t raw_less_monotonic_ns = 0;
struct cycle_time {
    std::uint64_t position;
    std::uint64_t at_us;
};
std::vector<cycle_time> cycles; // room made before the first cycle
bool failed = false;

std::int64_t ns_of(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The stream's thread is the main loop's: writing the file here is fine for a recorder.
void on_process(void*)
{
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr)
        return;
    const spa_data& data = buffer->buffer->datas[0];
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.now != 0 && cycles.size() < cycles.capacity())
        cycles.push_back({position, static_cast<std::uint64_t>((time.now + raw_less_monotonic_ns) / 1000)});
    if (data.data != nullptr && data.chunk != nullptr) {
        const std::uint32_t size = std::min(data.chunk->size, data.maxsize - data.chunk->offset % data.maxsize);
        const auto* bytes = static_cast<const char*>(data.data) + data.chunk->offset % data.maxsize;
        if (std::fwrite(bytes, 1, size, out) != size)
            failed = true;
        position += size / sizeof(std::int16_t);
    }
    pw_stream_queue_buffer(stream, buffer);
}

void on_signal(void*, int)
{
    pw_main_loop_quit(loop);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: pipewire_recorder FILE [SINK]\n");
        return 2;
    }
    const std::string file = argv[1];
    const char* sink = argc == 3 ? argv[2] : "sweep-sink";
    out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        std::perror("pipewire_recorder");
        return 1;
    }
    raw_less_monotonic_ns = ns_of(CLOCK_MONOTONIC_RAW) - ns_of(CLOCK_MONOTONIC);
    cycles.reserve(std::size_t{1} << 18);
    pw_init(&argc, &argv);
    loop = pw_main_loop_new(nullptr);
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGINT, on_signal, nullptr);
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGTERM, on_signal, nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = on_process;
    stream = pw_stream_new_simple(pw_main_loop_get_loop(loop), "sweep-recorder",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_NODE_NAME, "sweep-recorder", PW_KEY_TARGET_OBJECT, sink,
                                                    PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_LATENCY,
                                                    "2048/48000", nullptr),
                                  &events, nullptr);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = 48000;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    std::uint8_t room[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1)
        < 0) {
        std::fprintf(stderr, "pipewire_recorder: cannot connect to %s\n", sink);
        return 1;
    }
    pw_main_loop_run(loop);
    pw_stream_destroy(stream);
    pw_main_loop_destroy(loop);
    failed = std::fclose(out) != 0 || failed;
    std::FILE* times = std::fopen((file + ".cycles").c_str(), "w");
    for (const auto& cycle : cycles)
        if (times != nullptr)
            std::fprintf(times, "%llu %llu\n", static_cast<unsigned long long>(cycle.position),
                         static_cast<unsigned long long>(cycle.at_us));
    failed = times == nullptr || std::fclose(times) != 0 || failed;
    if (failed)
        std::fprintf(stderr, "pipewire_recorder: cannot write %s\n", file.c_str());
    pw_deinit();
    return failed ? 1 : 0;
}
