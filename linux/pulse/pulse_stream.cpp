#include "pulse/pulse_stream.h"

#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include "common/timeline.h"
#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr unsigned rate = 48000;
constexpr std::size_t frame_bytes = sizeof(std::int16_t);
// The latency asked for: with ADJUST_LATENCY, PulseAudio sets the sink to read a quarter of it
// ahead (10 ms), which a sink at its defaults keeps without underruns.
constexpr auto wanted_latency = 40ms;
// Silence kept written beyond the lag, so that the stream does not run dry while our thread is
// woken late on a busy machine: tones are written over it, so it costs no lag.
constexpr auto kept_beyond_lag = 80ms;
// A tone whose place is at most this far into what the server may have read starts that late,
// whole: one asked for just before our thread was held up (the program stopped, the machine
// stalled) is heard once it runs again, rather than not at all. A tone and its pause take 200 ms.
constexpr auto late_by = 100ms;
// A line that jumped by more than this (a server frozen, or our stream run dry) moves the tone
// sounding too, so that what is left of it keeps its time.
constexpr auto jumped_beyond = 50ms;
// A stream that has just begun to play may not yet be taken at the server's pace (PipeWire's
// PulseAudio server held one back for 30 ms as it began): its replies count from then on.
constexpr auto settled_after = 50ms;
// Written at most a block at a time.
constexpr std::size_t block_frames = rate / 4;

// A moment of the server's (gettimeofday), on our monotonic clock.
clock_type::time_point on_our_clock(const timeval& moment)
{
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const auto now = clock_type::now();
    const auto since = std::chrono::seconds(real.tv_sec - moment.tv_sec) + std::chrono::nanoseconds(real.tv_nsec)
                     - std::chrono::microseconds(moment.tv_usec);
    return now - std::chrono::duration_cast<clock_type::duration>(since);
}

void unref(pa_operation* operation)
{
    if (operation != nullptr)
        pa_operation_unref(operation);
}

} // namespace

pulse_stream::pulse_stream(pa_context* context, bool corked, pulse_playing& playing, events& owner)
    : playing_(playing), owner_(owner), timing_(rate), block_(block_frames)
{
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "sweep");
    stream_ = pa_stream_new_with_proplist(context, "sweep", &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr)
        return;
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_stream_set_underflow_callback(stream_, on_underflow, this);
    pa_stream_set_latency_update_callback(stream_, on_timing, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(frames_in(rate, wanted_latency) * frame_bytes);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                                | PA_STREAM_AUTO_TIMING_UPDATE);
    if (corked) {
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
        phase_ = phase::stopped;
    }
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
}

pulse_stream::~pulse_stream()
{
    playing_.ended();
    if (stream_ == nullptr)
        return;
    for (auto set : {pa_stream_set_state_callback, pa_stream_set_underflow_callback, pa_stream_set_latency_update_callback})
        set(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

void pulse_stream::add(const tone_request& request)
{
    if (tones_.add(request.asked, tone(request.frequency_hz, rate, request.duration_ms)))
        place();
}

void pulse_stream::suspend()
{
    if (phase_ == phase::connecting) {
        phase_ = phase::stopped; // corked as it is connected
        owner_.stream_stopped();
        return;
    }
    phase_ = phase::stopped;
    tones_.clear();
    timing_.forget();
    playing_.ended();
    unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
    unref(pa_stream_flush(stream_, on_flushed, this));
}

void pulse_stream::resume()
{
    if (phase_ != phase::stopped)
        return;
    phase_ = phase::filling;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
        top_up(pa_stream_writable_size(stream_));
    }
}

void pulse_stream::on_state(pa_stream* stream, void* data)
{
    auto& self = *static_cast<pulse_stream*>(data);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && self.phase_ == phase::connecting)
        self.phase_ = phase::filling;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        self.owner_.stream_failed();
}

void pulse_stream::on_write(pa_stream*, std::size_t bytes, void* data)
{
    static_cast<pulse_stream*>(data)->top_up(bytes);
}

void pulse_stream::on_underflow(pa_stream*, void* data)
{
    auto& self = *static_cast<pulse_stream*>(data);
    TRACE("underflow");
    if (self.phase_ == phase::mapped)
        self.phase_ = phase::filling; // the server waits for what it asks for before it plays again
    self.timing_.forget();
}

void pulse_stream::on_flushed(pa_stream*, int, void* data)
{
    auto& self = *static_cast<pulse_stream*>(data);
    self.index_known_ = false; // the flush moved it back to where the server read
    self.ask_timing();
    self.owner_.stream_stopped();
}

void pulse_stream::on_timing(pa_stream* stream, void* data)
{
    if (const pa_timing_info* info = pa_stream_get_timing_info(stream))
        static_cast<pulse_stream*>(data)->take_reply(*info);
}

void pulse_stream::on_timing_done(pa_stream*, int, void* data)
{
    static_cast<pulse_stream*>(data)->timing_asked_ = false;
}

void pulse_stream::ask_timing()
{
    if (timing_asked_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    if (pa_operation* operation = pa_stream_update_timing_info(stream_, on_timing_done, this)) {
        timing_asked_ = true;
        pa_operation_unref(operation);
    }
}

bool pulse_stream::fresh(clock_type::time_point now) const
{
    return phase_ == phase::mapped && now - last_reply_ < pulse_playing::stopped_after;
}

// Until a reply maps the stream, what the server asks for; then far enough ahead of the line.
void pulse_stream::top_up(std::size_t asked_bytes)
{
    ask_timing();
    if (!index_known_)
        return;
    const auto now = clock_type::now();
    std::int64_t frames = static_cast<std::int64_t>(asked_bytes / frame_bytes);
    if (fresh(now) && timing_.lag() != clock_type::duration{}) {
        tones_.written(timing_.unread_at(now));
        frames = std::clamp<std::int64_t>(timing_.frame_heard_at(now + timing_.lag() + kept_beyond_lag) - written_, 0,
                                          frames_in(rate, timing_.lag() + kept_beyond_lag));
    }
    if (frames > 0) {
        write(written_, frames, PA_SEEK_RELATIVE);
        written_ += frames;
    }
}

void pulse_stream::take_reply(const pa_timing_info& info)
{
    if (!index_known_ && !info.write_index_corrupt) {
        written_ = info.write_index / static_cast<std::int64_t>(frame_bytes);
        index_known_ = true;
        top_up(pa_stream_writable_size(stream_)); // what the server asked for meanwhile
    }
    if (!info.playing || info.read_index_corrupt || phase_ == phase::stopped || phase_ == phase::connecting
        || info.since_underrun < frames_in(rate, settled_after) * static_cast<std::int64_t>(frame_bytes))
        return;
    const auto taken = on_our_clock(info.timestamp);
    if (phase_ == phase::mapped && taken - last_reply_ >= pulse_playing::stopped_after)
        timing_.forget(); // the server, or we, were away: where the stream is heard is found anew
    const pulse_reply reply{taken, std::chrono::microseconds(info.sink_usec), std::chrono::microseconds(info.transport_usec),
                            info.read_index / static_cast<std::int64_t>(frame_bytes),
                            std::chrono::microseconds(info.configured_sink_usec)};
    const auto moved = timing_.take(reply);
    phase_ = phase::mapped;
    last_reply_ = taken;
    if (timing_.lag() == clock_type::duration{})
        return;
    playing_.lag_found(timing_.lag());
    playing_.replied();
    const std::int64_t unread = timing_.unread_at(clock_type::now());
    if (moved != clock_type::duration{}) {
        tones_.rebase(-frames_in(rate, moved), unread, moved > jumped_beyond || moved < -jumped_beyond);
        place();
        rewrite(unread);
    } else {
        place();
    }
}

// The tones waiting are placed where they are heard, and written over what is written there.
void pulse_stream::place()
{
    const auto now = clock_type::now();
    if (!fresh(now) || timing_.lag() == clock_type::duration{})
        return; // they wait for the stream to play, and those whose time passes meanwhile are dropped
    const auto first = tones_.first_waiting();
    if (!first)
        return;
    const auto lag = timing_.lag();
    const std::int64_t unread = timing_.unread_at(now);
    const std::int64_t from = timing_.frame_heard_at(*first + lag);
    if (!tones_.place([&](clock_type::time_point asked) { return timing_.frame_heard_at(asked + lag); }, unread,
                      frames_in(rate, late_by)))
        TRACE("a tone was dropped: its place had passed");
    rewrite(std::max(from, unread));
}

void pulse_stream::rewrite(std::int64_t from)
{
    if (from < written_ && index_known_)
        write(from, written_ - from, PA_SEEK_ABSOLUTE);
}

void pulse_stream::write(std::int64_t first, std::int64_t frames, pa_seek_mode_t seek)
{
    for (std::int64_t done = 0; done < frames;) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(frames - done, block_frames));
        const std::span block(block_.data(), count);
        std::fill(block.begin(), block.end(), 0);
        tones_.mix(block, first + done);
        const std::int64_t offset = seek == PA_SEEK_ABSOLUTE ? (first + done) * static_cast<std::int64_t>(frame_bytes) : 0;
        if (pa_stream_write(stream_, block.data(), count * frame_bytes, nullptr, offset, seek) < 0)
            return;
        done += static_cast<std::int64_t>(count);
    }
}

} // namespace platform
