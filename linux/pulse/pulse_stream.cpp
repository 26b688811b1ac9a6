#include "pulse/pulse_stream.h"

#include <pulse/operation.h>
#include <pulse/proplist.h>

#include "common/timeline.h"
#include "common/trace.h"
#include "pulse/pulse_timer.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// How far ahead the sink is asked to read, which a sink at its defaults keeps without underruns.
constexpr auto sink_reads_ahead = 10ms;
// The server asks for more once this much of what is queued has been played (minreq), and keeps
// up to twice this and the sink's reading ahead queued: an 80 ms stall of the program (or a thread
// of ours woken that late) leaves what is queued playing. Each request wakes our thread, and
// is taken to ask for a timing reply too, so that the line is kept fresh.
constexpr auto request_every = 100ms;
// With ADJUST_LATENCY the server sets the sink to (tlength - 2 minreq) / 2 (PulseAudio's and
// PipeWire's PulseAudio server alike).
constexpr auto wanted_latency = 2 * sink_reads_ahead + 2 * request_every;
// While the line from frame to time is being found (the stream starts, or plays again), a timing
// reply is asked for this often.
constexpr auto finding_every = 10ms;

void unref(pa_operation* operation)
{
    if (operation != nullptr)
        pa_operation_unref(operation);
}

} // namespace

pulse_stream::pulse_stream(pa_context* context, pa_mainloop_api* api, bool corked, pulse_playing& playing, events& owner)
    : api_(api), playing_(playing), owner_(owner), timing_(rate), block_(block_frames)
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, rate, 1};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "sweep");
    stream_ = pa_stream_new_with_proplist(context, "sweep", &format, nullptr, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr)
        return;
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_stream_set_underflow_callback(stream_, on_underflow, this);
    pa_stream_set_latency_update_callback(stream_, on_timing, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(frames_in(rate, wanted_latency) * frame_bytes);
    attr.minreq = static_cast<std::uint32_t>(frames_in(rate, request_every) * frame_bytes);
    // Timing replies are asked for by us alone, as the line needs them: libpulse's own would
    // wake our thread for nothing.
    auto flags = PA_STREAM_ADJUST_LATENCY;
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
    if (asking_ != nullptr)
        api_->time_free(asking_);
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
        keep_asking();
    }
}

void pulse_stream::on_state(pa_stream* stream, void* data)
{
    auto& self = *static_cast<pulse_stream*>(data);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && self.phase_ == phase::connecting) {
        self.phase_ = phase::filling;
        self.keep_asking();
    }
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
    self.keep_asking();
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

// Whether the line from frame to time is being found: the stream plays, or is about to, and has
// no line yet, or no lag.
bool pulse_stream::finding() const
{
    return phase_ == phase::filling || (phase_ == phase::mapped && timing_.lag() == clock_type::duration{});
}

// While the line is being found, a reply every finding_every; then the server's requests ask.
void pulse_stream::keep_asking()
{
    if (finding())
        arm_timer(api_, asking_, finding_every, on_ask_again, this);
}

void pulse_stream::on_ask_again(pa_mainloop_api*, pa_time_event*, const timeval*, void* data)
{
    auto& self = *static_cast<pulse_stream*>(data);
    if (self.finding()) {
        self.ask_timing();
        self.keep_asking();
    }
}

bool pulse_stream::fresh(clock_type::time_point now) const
{
    return phase_ == phase::mapped && now - last_reply_ < pulse_playing::stopped_after;
}

} // namespace platform
