// The device our written stream drives: the ALSA device, or a test's double. What each call must
// do is told below; why the stream drives it so, in docs/how-it-works.md, "One stream, one lag".
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// What a device granted: frames a second, and its period and buffer in frames.
struct stream_format {
    unsigned rate = 0;
    std::int64_t period = 0;
    std::int64_t buffer = 0;
};

// Any call may block while a sound server is frozen; none blocks for room.
class stream_device {
public:
    virtual ~stream_device() = default;
    // Opens and configures the device, ready for a stream and empty; nothing when none can be.
    virtual std::optional<stream_format> open() = 0;
    virtual void close() = 0;
    // The frames it has room for, and its delay: frames written and not yet heard. 0, -EPIPE
    // after an underrun, or another negative errno when the device has failed.
    virtual int read(std::int64_t& room, std::int64_t& delay) = 0;
    // Frames taken from the block, as room allows, or a negative errno as read's.
    virtual long write(std::span<const std::int16_t> block) = 0;
    // Starts playing what was written, unless it has started of itself; 0 or a negative errno.
    virtual int start() = 0;
    // Empties the stream of what was written and not yet played, ready to start again.
    virtual int reset() = 0;
    // The descriptors to poll for it, with the events that mean it has room; none where it has
    // none (a test's double, which is turned by the clock alone).
    virtual void descriptors(std::vector<pollfd>&) {}
    // Takes what poll returned on those descriptors, as the device's own events: whether they
    // report it failed (an error, or a hang-up).
    virtual bool handle(std::span<pollfd>) { return false; }
};

} // namespace platform
