// The stream our writer thread writes: one stream through the run, silence between the tones,
// each tone written where it is heard a fixed lag after its Beep, started again when it breaks.
// Why it works so: docs/how-it-works.md, "One stream, one lag" and the sections after it.
#pragma once

#include <poll.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/timeline.h"
#include "common/tone_queue.h"
#include "common/waiting.h"
#include "writer/stream_device.h"
#include "writer/write_ahead.h"

namespace platform {

class written_stream {
public:
    // How long after a device failed before it is opened again: each attempt costs a sound
    // server's client library some milliseconds of work, and a server that comes back is still
    // found within a few rows.
    static constexpr clock_type::duration reopen_after = std::chrono::milliseconds(500);
    // How often it is read while it waits for the device to take its first frames.
    static constexpr clock_type::duration first_take_every = std::chrono::milliseconds(10);
    // A device whose stream has not played for this long, since it last played, was opened or
    // was started again (but for a stall), is replaced: a server may take a new stream late, but
    // no later.
    static constexpr clock_type::duration first_take_within = std::chrono::milliseconds(2500);

    // realtime: whether the thread that keeps it fed runs at realtime priority, and so wakes on
    // time.
    explicit written_stream(std::unique_ptr<stream_device> device, bool realtime = false);
    written_stream(const written_stream&) = delete;
    written_stream& operator=(const written_stream&) = delete;
    ~written_stream();

    // Opens the device when due, starts the stream, reads where the device is and writes what is
    // due. Tones asked for up to the moment placed_until have been placed, so none asked later
    // may be written over. Returns when it wants to be called again.
    clock_type::time_point keep_fed(clock_type::time_point placed_until);
    clock_type::time_point keep_fed() { return keep_fed(clock_type::now()); }

    // The device's descriptors to wait on until then: for room only while the stream waits for
    // it, and otherwise for what poll() reports whatever is asked (errors and hang-ups, which a
    // card's own descriptor shows; a plugin's is found at the next keep_fed).
    void descriptors(std::vector<pollfd>& fds) const;
    void handle(std::span<pollfd> fds);

    // Takes the sound off the device (the program is being stopped): closes it, and opens none
    // until resumed.
    void pause();
    void resume();

    // Places a tone asked for at the moment asked: whether it will be heard at its lag. While a
    // stream is starting, or starting again, it waits until the device has moved, and is placed
    // on the timeline as far as it is found then, if its time has not passed. While a device is
    // to be opened (after a continue, or a failure), it waits for it; paused, it is not played.
    bool place(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point asked);

    // Whether tones can be placed: the device plays and its timeline is known.
    bool playing() const { return stage_ == stage::playing; }
    // Whether a device is open, playing or about to.
    bool has_device() const { return stage_ != stage::suspended && stage_ != stage::closed; }
    // Whether every tone placed has been heard to its end, or never will be.
    bool all_heard() const;
    // From a Beep call to its tone being heard, as the device reports its delay.
    clock_type::duration lag() const;

private:
    // Where the stream stands. Each stage leads to the next, but for a device that fails, which
    // is closed, and a stream that breaks, which is primed again.
    enum class stage {
        suspended,  // paused: no device, and none opened until resumed
        closed,     // no device: one is opened at next_open_
        priming,    // open: primed with silence and started, again while it refuses the first frames
        starting,   // started: the device has taken nothing yet
        moved_once, // the device took from it: a tone whose time came meanwhile is placed
        warming_up, // it moved again: its timeline is being found, from the first reading on
        playing,    // its timeline is found: tones are placed on it
    };
    enum class restart { ran_dry, strayed, stalled };
    // One reading of the device.
    struct reading {
        std::int64_t room = 0;  // frames it has room for
        std::int64_t delay = 0; // frames written and not yet heard
        std::int64_t ahead = 0; // frames written and not yet taken
        clock_type::time_point asked; // when the reading was asked for
        clock_type::time_point at;    // and when it came back
    };

    // The stream's starts (written_stream_restart.cpp).
    clock_type::time_point open_device();
    clock_type::time_point start_stream(clock_type::time_point now);
    bool prime_and_start(clock_type::time_point now);
    clock_type::time_point start_again(clock_type::time_point now, restart why);
    clock_type::time_point close_and_reopen(clock_type::time_point now, clock_type::duration reopen_in = reopen_after);
    bool woke_late(clock_type::time_point now) const;

    // Keeping it fed, once started.
    clock_type::time_point top_up(clock_type::time_point woke, clock_type::time_point placed_until);
    void follow_moves(const reading& found);
    bool on_timeline() const { return stage_ == stage::warming_up || stage_ == stage::playing; }
    bool follow_timeline(const reading& found);
    std::int64_t frames_due(const reading& found, clock_type::time_point placed_until) const;
    clock_type::time_point write_due(const reading& found, std::int64_t due);

    // Placing the tones, and writing them.
    std::int64_t frame_taken_at(clock_type::time_point t) const;
    bool place_waiting(std::int64_t before = std::numeric_limits<std::int64_t>::max());
    std::optional<std::int64_t> first_waiting_place() const;
    std::int64_t place_of(clock_type::time_point asked) const;
    int feed(std::int64_t frames);

    std::unique_ptr<stream_device> device_;
    bool realtime_;
    stage stage_ = stage::closed;
    stream_format format_;             // what the device granted, while it is open
    std::optional<write_ahead> ahead_; // while it is open
    clock_type::time_point next_open_;
    bool wakes_on_room_ = false;       // the device has descriptors that say when it has room
    bool device_reported_error_ = false; // its descriptors reported an error since it was last read
    std::vector<std::int16_t> block_;
    clock_type::time_point wake_at_;   // when the last keep_fed while playing asked to be called again

    bool waits_for_room_ = false;  // the last top-up left the device less than a period's room
    std::int64_t written_ = 0;     // frames written since the stream was last started
    std::int64_t taken_ = 0;       // of those, taken by the device when last read
    clock_type::time_point started_;
    clock_type::time_point last_move_;   // when the device last took frames, or was opened
    clock_type::time_point last_played_; // when the stream last played, or was opened or started again

    struct request {
        std::uint32_t frequency_hz;
        std::uint32_t duration_ms;
        clock_type::time_point asked;
    };
    std::vector<request> asked_while_closed_; // added once a device is open

    std::optional<timeline> timeline_;    // from the first reading while warming up
    std::int64_t delay_beyond_ahead_ = 0; // the most the delay showed beyond what is written ahead
    std::int64_t heard_ = 0;              // the frame heard at the last reading, as its delay says
    tone_queue tones_;
};

} // namespace platform
