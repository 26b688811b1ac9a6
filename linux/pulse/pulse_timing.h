// Where a PulseAudio stream's frames are heard on our clock, read from the server's timing
// replies, and the lag the run keeps: how far ahead of the moment it is heard the server reads a
// frame, and room for the way there. See docs/how-it-works.md, "The PulseAudio back end".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/waiting.h"

namespace platform {

// One timing reply (pa_timing_info) of a stream that plays, on our clock and in frames.
struct pulse_reply {
    clock_type::time_point taken;   // when the server took it
    clock_type::duration sink;      // the frame at read_frame is heard this long after `taken`
    clock_type::duration transport; // how long our request took to reach the server
    std::int64_t read_frame;        // the first frame of the stream the server has not read
    clock_type::duration configured; // the latency the sink was set to for the stream
};

// A reply says where each frame is heard: its read_frame `sink` after it was taken, the frames
// after it one a frame's time apart. On PulseAudio's own sinks every reply agrees with the others
// to a few microseconds. PipeWire's PulseAudio server tells where its last cycle had the stream,
// and dates that as it replies, so that a reply taken later in the cycle puts the frames later
// than they are, by up to a cycle, never earlier. So the line follows the earliest of the recent
// replies, and moves where they have moved from it by more than a millisecond; at once where the
// stream was disrupted (an underrun, a server or our thread away), from the next reply.
class pulse_timing {
public:
    // For a stream at rate frames a second.
    explicit pulse_timing(unsigned rate) : rate_(rate) {}

    // Takes a reply of the stream playing: by how much it moved the line (later: positive).
    clock_type::duration take(const pulse_reply& reply);
    // An underrun, a flush, a server away: the line is taken anew from the next reply, and moves
    // there from where it was.
    void forget() { count_ = 0; }

    // Once a reply was taken: the frame heard at a moment, and the moment a frame is heard.
    std::int64_t frame_heard_at(clock_type::time_point t) const;
    clock_type::time_point heard_at(std::int64_t frame) const;
    // The first frame that the server may not have read at the moment t, as far as the replies
    // have shown how far ahead it reads: frames from there on may still be written over.
    std::int64_t unread_at(clock_type::time_point t) const;

    // The lag a tone is heard after it was asked for: found over the first replies, and raised at
    // once where the server reads further ahead (a sink whose latency grew); zero until found.
    clock_type::duration lag() const { return lag_; }
    // How far ahead of the moment it is heard the server has read a frame, at the most.
    clock_type::duration read_ahead() const { return read_ahead_; }

private:
    struct estimate {
        clock_type::time_point taken;
        clock_type::time_point first_heard; // when frame 0 is heard, by this reply
    };
    static constexpr std::size_t kept = 16;
    std::array<estimate, kept> recent_{};
    std::size_t count_ = 0; // estimates since the line was last taken anew
    bool taken_ = false;    // whether any was
    unsigned rate_;
    clock_type::time_point first_heard_; // the line: when frame 0 is heard
    clock_type::duration read_ahead_{}; // no less than the latency the sink was set to
    clock_type::duration transport_{};
    int replies_ = 0; // replies mapped since the stream began, up to those that find the lag
    clock_type::duration lag_{};
};

} // namespace platform
