// The tones written into a sound server's cycles from its realtime callback (PipeWire's stream,
// JACK's process callback), each heard a fixed lag after its Beep. Why it is so: "Through a
// server's own library" in docs/how-it-works.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sound_output.h"
#include "callback/needed_lag.h"
#include "common/tone_queue.h"
#include "common/tone_requests.h"
#include "common/waiting.h"

namespace platform {

// What the server does with the block of a second call in one cycle, given that cycle's time and
// count again: PipeWire queues it after the first; JACK's port buffer is the cycle's, and what
// the second call writes there replaces what the first wrote.
enum class second_call { follows_first, replaces_first };

class cycle_stream {
public:
    // cycle_asked: the cycle the stream asks the server for, where it asks for one.
    explicit cycle_stream(clock_type::duration cycle_asked = {}, second_call again = second_call::follows_first)
        : cycle_asked_(cycle_asked), again_(again)
    {
    }

    // Beep's thread.
    // Hands a tone over, and returns at once: whether it will be heard, as far as is known.
    sound_output::play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms);
    // Whether tones are placed: cycles come, and the lag is found.
    bool playing() const;
    // Waits until tones are placed, the moment has come, or the server did not answer; woken as
    // soon as cycles place tones (the lag found, or cycles back), or the back end says so.
    bool wait_playing(clock_type::time_point until) const;
    // When every tone handed over so far will have been heard to its end, at the latest: two
    // cycles after it should be, as a graph's driver may take what its clients wrote a cycle late.
    clock_type::time_point heard_by() const;
    clock_type::duration lag() const { return clock_type::duration(lag_.load()); }

    // The back end's side, from any of its threads: lock-free.
    // Whether a server answered its last try to connect, so that the first tone may wait for the
    // stream (none answers before the first try). A try that none answered has no stream.
    void answering(bool answered);
    // The stream is gone (the server died, or the program is being stopped): tones wait for the
    // next, and those whose time passes meanwhile are dropped as it starts. The next stream's
    // cycles find its timeline and its lag anew.
    void ended();

    // The server's realtime thread: nothing here blocks or allocates.
    // A cycle, frames at the rate, which began at cycle_began and whose first frame is heard at
    // first_heard, and which the server counts as its frame `position` (in frames of the rate):
    // fills the block with silence and the tones that fall in it.
    void fill(std::span<std::int16_t> block, unsigned rate, clock_type::time_point cycle_began,
              clock_type::time_point first_heard, std::int64_t position);

private:
    // Handed over by Beep, taken by the server's realtime thread.
    tone_requests requests_;

    // Where the stream is, moved by the back end (answering, ended) and by the cycles (fill).
    // Whether tones are heard follows from it and the time: cycles that stop for a while
    // (a server frozen, or gone without a word yet) have stopped, though nothing says so.
    enum class stage : std::uint8_t {
        unanswered,      // no server answered the back end's last try to connect, or none was tried yet
        awaiting_cycles, // a server answered; no cycle has come since, or since the stream ended
        finding_lag,     // cycles come: the lag is being found over the first of them
        placing,         // cycles come and the lag is found: tones are placed
    };
    // Shared between the threads.
    std::atomic<stage> stage_{stage::unanswered};
    std::atomic<clock_type::rep> lag_{0};            // 0 until found
    std::atomic<clock_type::rep> last_filled_at_{0}; // when the last cycle was filled
    std::atomic<clock_type::rep> cycle_length_{0};   // how long the last cycle lasted
    std::atomic<bool> anew_{false};                  // the stream ended: the next cycle starts anew
    // What wait_playing sleeps on: counts the changes it looks for (a stage entered, cycles back
    // after they had stopped). note_stage_change wakes it, and never waits itself.
    std::atomic<std::uint32_t> stage_changes_{0};
    void note_stage_change();
    // Beep's thread only.
    clock_type::time_point last_tone_end_{}; // when the last tone handed over ends, before the lag

    // The server's realtime thread only, each a step of fill.
    void start_at_rate(unsigned rate, std::int64_t position);
    void start_anew(std::int64_t position);
    bool call_again(std::span<std::int16_t> block, std::int64_t position);
    void write_block(std::span<std::int16_t> block); // the tones placed over it, or silence
    // Where this cycle's frames are heard, against where the timeline had them.
    clock_type::duration moved_by(clock_type::time_point first_heard) const;
    void follow_server(clock_type::time_point first_heard, std::int64_t position, std::int64_t frames);
    void skip_lost(clock_type::duration lost, std::int64_t skipped);
    void keep_lag(clock_type::time_point cycle_began, clock_type::time_point first_heard, std::size_t frames);
    void lower_lag();
    void take_requests(unsigned rate, clock_type::time_point cycle_began, clock_type::time_point first_heard);
    std::int64_t frame_heard(clock_type::time_point asked) const; // the lag after the moment asked
    void count_cycle();
    tone_queue tones_;
    clock_type::duration cycle_asked_;
    second_call again_;
    unsigned rate_ = 0;
    std::int64_t frames_written_ = 0;      // frames filled since the rate was set, or skipped, less any played again
    std::int64_t last_block_from_ = 0;     // where the last call's block began: tones are kept from there
    std::int64_t next_position_ = 0;       // where the server's count of frames should be next
    std::int64_t last_call_position_ = -1; // the server's count at the last call
    std::int64_t second_call_frames_ = 0;  // frames written by calls again in the last cycle
    clock_type::time_point anchor_time_;   // when frame anchor_frame_ is heard
    std::int64_t anchor_frame_ = -1;       // -1: no timeline yet
    int lag_cycles_seen_ = 0;              // cycles seen while the lag is found
    needed_lag needed_;                    // what the last second's cycles needed
};

} // namespace platform
