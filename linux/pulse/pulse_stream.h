// One playback stream on a PulseAudio context, in the loop's thread: silence written as the server
// asks (110-210 ms ahead of its sink), each tone over it where the timing replies say it is heard
// (pulse_timing); corked and flushed for a stop. See docs/how-it-works.md, "The PulseAudio back end".
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/stream.h>

#include <cstdint>
#include <vector>

#include "common/tone_queue.h"
#include "common/tone_requests.h"
#include "pulse/pulse_playing.h"
#include "pulse/pulse_timing.h"

namespace platform {

class pulse_stream {
public:
    // What the stream tells its owner, from the loop's thread.
    struct events {
        virtual void stream_failed() = 0; // it is gone: another is needed
        virtual void stream_stopped() = 0; // corked and flushed, as suspend asked
    protected:
        ~events() = default;
    };

    // Connects a stream named "sweep", corked where the program is stopped; failed() when the
    // server refused it at once.
    pulse_stream(pa_context* context, pa_mainloop_api* api, bool corked, pulse_playing& playing, events& owner);
    ~pulse_stream();
    pulse_stream(const pulse_stream&) = delete;
    pulse_stream& operator=(const pulse_stream&) = delete;

    bool failed() const { return stream_ == nullptr; }
    // A tone Beep asked for: placed and written where it is heard, once the stream plays.
    void add(const tone_request& request);
    // The terminal's stop: corked, what is queued dropped (the tone sounding with it), and
    // stream_stopped told once the server has done both; resume plays again, on a line taken anew.
    void suspend();
    void resume();

private:
    static constexpr unsigned rate = 48000;
    static constexpr std::size_t frame_bytes = sizeof(std::int16_t);
    static constexpr std::size_t block_frames = rate / 4; // written at most a block at a time

    // Where the stream is: connecting; playing what the server asks for until a reply shows
    // where it is heard; written ahead of that line; stopped (corked, flushed) for a stop.
    enum class phase { connecting, filling, mapped, stopped };

    static void on_state(pa_stream* stream, void* self);
    static void on_write(pa_stream* stream, std::size_t bytes, void* self);
    static void on_underflow(pa_stream* stream, void* self);
    static void on_timing(pa_stream* stream, void* self);
    static void on_timing_done(pa_stream* stream, int success, void* self);
    static void on_flushed(pa_stream* stream, int success, void* self);
    static void on_ask_again(pa_mainloop_api* api, pa_time_event* event, const timeval* at, void* self);

    void top_up(std::size_t asked_bytes);
    void take_reply(const pa_timing_info& info);
    void place();
    void rewrite(std::int64_t from);
    void write(std::int64_t first, std::int64_t frames, pa_seek_mode_t seek);
    void ask_timing();
    bool finding() const;
    void keep_asking();
    bool fresh(clock_type::time_point now) const;

    pa_stream* stream_ = nullptr;
    pa_mainloop_api* api_;
    pa_time_event* asking_ = nullptr; // asks for replies while the line is found
    pulse_playing& playing_;
    events& owner_;
    phase phase_ = phase::connecting;
    pulse_timing timing_;
    tone_queue tones_;
    std::vector<std::int16_t> block_;
    std::int64_t written_ = 0;  // the stream's write index, in frames
    bool index_known_ = true;   // false from a flush until a reply tells the write index
    bool timing_asked_ = false; // a timing request of ours is on its way
    clock_type::time_point last_reply_{}; // when the last reply that mapped the stream was taken
};

} // namespace platform
