#include "pipewire/pipewire_stream.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

namespace {

constexpr const char* wanted_latency = "1024/48000"; // pipewire_cycle, as the graph is told it

// A cycle as the graph tells it: when it began, when its first frame is heard, and the graph's
// count of frames at its start.
struct cycle_time {
    clock_type::time_point began;
    clock_type::time_point first_heard;
    std::int64_t position;
};

// None until the graph has given the stream a time.
std::optional<cycle_time> time_of_cycle(pw_stream* stream) noexcept
{
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) != 0 || time.now == 0 || time.rate.denom == 0)
        return std::nullopt;
    // The first frame of this cycle is heard after the graph's delay to the device, and after
    // what is queued ahead of it in the stream (buffers left from before a pause) and its
    // resampler; `queued` counts the frames of the buffers we queued.
    const clock_type::time_point began{std::chrono::nanoseconds(time.now)};
    const auto delay = std::chrono::duration<double>(static_cast<double>(time.delay) * time.rate.num / time.rate.denom)
                     + std::chrono::duration<double>(static_cast<double>(time.queued + time.buffered) / pipewire_rate);
    // The graph's count of frames, at our rate where the graph runs at another.
    const auto position = static_cast<std::int64_t>(time.ticks * pipewire_rate * time.rate.num / time.rate.denom);
    return cycle_time{began, began + std::chrono::duration_cast<clock_type::duration>(delay), position};
}

} // namespace

stream_handle make_pipewire_stream(pw_core* core)
{
    return stream_handle(pw_stream_new(core, "sweep",
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                         PW_KEY_MEDIA_ROLE, "Notification", PW_KEY_NODE_NAME, "sweep",
                                                         PW_KEY_MEDIA_NAME, "sweep", PW_KEY_NODE_LATENCY, wanted_latency,
                                                         nullptr)));
}

bool connect_pipewire_stream(pw_stream* stream, bool inactive)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = pipewire_rate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    std::uint8_t room[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                                    | PW_STREAM_FLAG_RT_PROCESS | (inactive ? PW_STREAM_FLAG_INACTIVE : 0));
    return pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
}

void fill_pipewire_buffer(pw_stream* stream, cycle_stream& cycles) noexcept
{
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr)
        return;
    spa_data& out = buffer->buffer->datas[0];
    if (out.data != nullptr) {
        constexpr std::uint32_t stride = sizeof(std::int16_t);
        std::uint32_t frames = out.maxsize / stride;
        if (buffer->requested != 0)
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        const std::span block(static_cast<std::int16_t*>(out.data), frames);
        if (const auto time = time_of_cycle(stream))
            cycles.fill(block, pipewire_rate, time->began, time->first_heard, time->position);
        else
            std::fill(block.begin(), block.end(), 0);
        out.chunk->offset = 0;
        out.chunk->stride = stride;
        out.chunk->size = frames * stride;
        buffer->size = frames;
    }
    pw_stream_queue_buffer(stream, buffer);
}

} // namespace platform
