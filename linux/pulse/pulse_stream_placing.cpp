// Where the stream's frames are heard, from the server's timing replies, and what is written
// there: silence as the server asks for it, and each tone over it at its place. See
// docs/how-it-works.md, "The PulseAudio back end".
#include "pulse/pulse_stream.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include "common/timeline.h"
#include "common/trace.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// A tone whose place is at most this far into what the server may have read starts that late,
// whole (our thread woken a little late); one later still keeps its place, and what is left of
// it is heard (its Beep came just before the program or the machine was held up).
constexpr auto late_by = 10ms;
// A line that jumped by more than this (a server frozen, or our stream run dry) moves the tone
// sounding too, so that what is left of it keeps its time.
constexpr auto jumped_beyond = 50ms;
// A stream that has just begun to play may not yet be taken at the server's pace (PipeWire's
// PulseAudio server held one back for 30 ms as it began): its replies count from then on.
constexpr auto settled_after = 50ms;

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

} // namespace

// What the server asks for, once a request's worth has played, and a timing reply with it, which
// keeps the line fresh. (A write of tones at an absolute place is counted by the server as wanted
// again, and asked for at once; libpulse counts it as written, and so calls us for no more.)
void pulse_stream::top_up(std::size_t asked_bytes)
{
    ask_timing();
    const auto now = clock_type::now();
    if (!index_known_)
        return;
    if (fresh(now) && timing_.lag() != clock_type::duration{})
        tones_.written(timing_.unread_at(now));
    const auto frames = static_cast<std::int64_t>(asked_bytes / frame_bytes);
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
        return; // they wait for the stream to play, and are heard from where their time has come to
    const auto first = tones_.first_waiting();
    if (!first)
        return;
    const auto lag = timing_.lag();
    const std::int64_t unread = timing_.unread_at(now);
    const std::int64_t from = timing_.frame_heard_at(*first + lag);
    if (from < unread)
        TRACE("a tone placed %.2f ms into what the server may have read, %.2f ms after it was asked for",
              std::chrono::duration<double, std::milli>(duration_of(rate, unread - from)).count(),
              std::chrono::duration<double, std::milli>(now - *first).count());
    if (!tones_.place_keeping_time([&](clock_type::time_point asked) { return timing_.frame_heard_at(asked + lag); },
                                   unread, frames_in(rate, late_by)))
        TRACE("a tone was dropped: its time had passed");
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
