// The tones Beep asks for, handed to a back end's own thread: a ring of one writer (Beep) and one
// reader that takes no lock and never waits, so that a sound server's thread may read it. See
// "Through a server's own library" and "The PulseAudio back end" in docs/how-it-works.md.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/waiting.h"

namespace platform {

struct tone_request {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    clock_type::time_point asked;
};

class tone_requests {
public:
    // More than are ever waiting: a tone and a pause take 200 ms, so this is seconds of them.
    static constexpr std::uint32_t size = 64;

    // Beep's side: false when the ring is full (its reader has taken none for seconds).
    bool hand_over(const tone_request& request)
    {
        const std::uint32_t written = written_.load(std::memory_order_relaxed);
        if (written - read_.load(std::memory_order_acquire) == size)
            return false;
        ring_[written % size] = request;
        written_.store(written + 1, std::memory_order_release);
        return true;
    }

    // The reader's side: each request handed over since it last took them, in order.
    template <typename Take>
    void take(Take take)
    {
        const std::uint32_t written = written_.load(std::memory_order_acquire);
        std::uint32_t read = read_.load(std::memory_order_relaxed);
        for (; read != written; ++read)
            take(ring_[read % size]);
        read_.store(read, std::memory_order_release);
    }

private:
    std::array<tone_request, size> ring_{};
    std::atomic<std::uint32_t> written_{0};
    std::atomic<std::uint32_t> read_{0};
};

} // namespace platform
