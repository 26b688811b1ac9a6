// The running stream: one stream through the whole run, fed with silence between the tones,
// each tone written where the stream's timeline says it will be heard a fixed lag after its
// Beep was called. The lag is what the device must be kept written ahead, two of its periods
// and a margin for our own late wake-ups, and whatever it holds beyond what it reports taken (a
// sound server's own queue, an output path), as its delay shows over the first readings.
//
// The stream is topped up about once a period, when the device has taken what was written
// beyond one period and a margin: the caller sleeps until the moment turn names, or until the
// device's descriptors say it has room or has failed.
//
// A stream that underruns, or strays from its timeline, is emptied and started again, its
// timeline taken anew; tones whose time has not yet come wait for it, and are placed on the new
// stream where they are heard at their lag. Underruns that repeat, while our thread woke on
// time, keep more ahead from then on, reached gradually. One that stops moving (a sound server frozen or gone) is emptied too,
// and the device replaced when it still does not move; one that fails is closed and opened
// again, half a second on. A tone is never heard late, but by a few milliseconds: one whose time
// has passed is dropped, or, placed on a stream that was started again, heard from where its
// time has come to (up to a period late where the device takes its new stream late).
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

    // realtime: whether the thread that turns it runs at realtime priority, and so wakes on time.
    explicit written_stream(std::unique_ptr<stream_device> device, bool realtime = false);
    written_stream(const written_stream&) = delete;
    written_stream& operator=(const written_stream&) = delete;
    ~written_stream();

    // Opens the device when due, keeps it fed, and follows where it is. Tones asked for up to
    // the moment placed_until have been placed, so none asked later may be written over.
    // Returns when it wants to be called again.
    clock_type::time_point turn(clock_type::time_point placed_until);
    clock_type::time_point turn() { return turn(clock_type::now()); }

    // The device's descriptors to wait on until then: for room only while the stream waits for
    // it, and otherwise for what poll() reports whatever is asked (errors and hang-ups, which a
    // card's own descriptor shows; a plugin's is found at the next turn).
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
    bool playing() const;
    // Whether a device is open, playing or about to.
    bool has_device() const { return format_.has_value(); }
    // Whether every tone placed has been heard to its end, or never will be.
    bool all_heard() const;
    // From a Beep call to its tone being heard, as the device reports its delay.
    clock_type::duration lag() const;

private:
    bool begin(clock_type::time_point now);
    enum class restart { ran_dry, strayed, stalled };
    clock_type::time_point start_again(clock_type::time_point now, restart why);
    clock_type::time_point fail(clock_type::time_point now, clock_type::duration reopen_in = reopen_after);
    void follow(clock_type::time_point asked, clock_type::time_point at, std::int64_t hidden);
    bool woke_late(clock_type::time_point now) const;
    std::int64_t line_at(clock_type::time_point t) const;
    bool place_waiting(std::int64_t before = std::numeric_limits<std::int64_t>::max());
    std::optional<std::int64_t> waiting_place() const;
    std::int64_t place_of(clock_type::time_point asked) const;
    int feed(std::int64_t frames);

    std::unique_ptr<stream_device> device_;
    bool realtime_;
    bool paused_ = false;
    std::optional<stream_format> format_; // while the device is open
    clock_type::time_point next_open_;
    std::optional<write_ahead> ahead_; // while the device is open
    std::vector<std::int16_t> block_;
    clock_type::time_point wake_at_;   // when the last turn asked to be called again (for the trace)

    bool running_ = false;         // started since it was last emptied
    bool waits_for_room_ = false;  // the last top-up left the device less than a period's room
    bool wakes_on_room_ = false;   // the device has descriptors that say when it has room
    bool error_reported_ = false;  // the device's descriptors reported an error
    std::int64_t written_ = 0;     // frames written since
    std::int64_t taken_ = 0;       // of those, taken by the device when last read
    int moves_ = 0;                // how often the device has taken some since, up to a few
    clock_type::time_point started_;
    clock_type::time_point last_move_;   // when the device last took frames, or was opened
    clock_type::time_point last_played_; // when the stream last played, or was opened or started again

    struct request {
        std::uint32_t frequency_hz;
        std::uint32_t duration_ms;
        clock_type::time_point asked;
    };
    std::vector<request> unopened_; // asked for while no device was open: added once one is

    std::optional<timeline> timeline_;
    std::int64_t hidden_ = 0;      // the most the delay showed beyond what is written ahead
    std::int64_t heard_ = 0;       // the frame heard at the last reading, as its delay says
    tone_queue tones_;
};

} // namespace platform
