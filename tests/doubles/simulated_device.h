// A device for the written stream's tests, on the real clock: it takes frames at its rate, a
// period at a time or one by one, and hears each `heard_later` (a server's queue, an output path).
// What it can be made to do is in its log; what the tests check of it, in docs/tests.md.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/timerfd.h>
#include <unistd.h>

#include "writer/written_stream.h"

// What the device heard, and what it is made to do: underrun (by being written too late), stall,
// fail to open, refuse its first writes, block as a frozen server's plugin does, run a clock of
// its own, take a new stream late, or have a descriptor that is ready as each period ends, as a
// card's is (without one, the stream is kept fed by the clock alone).
struct simulated_device_log {
    std::mutex mutex;
    std::vector<std::int16_t> heard;            // every frame written to the current stream
    std::chrono::steady_clock::time_point started; // when frame 0 was taken
    int starts = 0;
    int opens = 0;
    int resets = 0;
    int closes = 0;
    int refused_writes = 0;           // this many writes are refused (-EAGAIN), as by a device not yet ready
    std::atomic<bool> stalled{false}; // the position stops moving
    std::atomic<bool> blocks{false};  // every call blocks until this is cleared
    bool fails_to_open = false;
    double clock_ratio = 1.0;         // its clock against ours
    bool descriptor = false;          // it has a descriptor, ready each time a period ends
    // Once started, it takes nothing for this long (a server that takes a new stream at a later
    // cycle); `started` is then when it takes frame 0.
    std::chrono::milliseconds takes_after{0};
    int descriptor_wakes = 0;         // how often the descriptor woke the stream
};

class simulated_device final : public platform::stream_device {
public:
    simulated_device(std::shared_ptr<simulated_device_log> log, platform::stream_format format, bool stepped,
                     std::chrono::milliseconds heard_later = {})
        : log_(std::move(log)), format_(format), stepped_(stepped), heard_later_(heard_later)
    {
        if (log_->descriptor)
            timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    }
    simulated_device(const simulated_device&) = delete;
    simulated_device& operator=(const simulated_device&) = delete;
    ~simulated_device() override
    {
        if (timer_ >= 0)
            ::close(timer_);
    }

    void descriptors(std::vector<pollfd>& fds) override
    {
        if (timer_ >= 0)
            fds.push_back({timer_, POLLIN, 0});
    }

    bool handle(std::span<pollfd> fds) override
    {
        std::uint64_t expired = 0;
        if (!fds.empty() && fds[0].revents != 0 && ::read(timer_, &expired, sizeof expired) > 0) {
            const std::scoped_lock lock(log_->mutex);
            ++log_->descriptor_wakes;
        }
        return false;
    }

    std::optional<platform::stream_format> open() override
    {
        block();
        const std::scoped_lock lock(log_->mutex);
        ++log_->opens;
        if (log_->fails_to_open)
            return std::nullopt;
        written_ = 0;
        running_ = false;
        log_->heard.clear();
        return format_;
    }

    void close() override
    {
        const std::scoped_lock lock(log_->mutex);
        ++log_->closes;
    }

    int read(std::int64_t& room, std::int64_t& delay) override
    {
        block();
        const std::scoped_lock lock(log_->mutex);
        const std::int64_t taken = position();
        if (taken > written_)
            return -EPIPE;
        room = format_.buffer - (written_ - taken);
        delay = written_ - taken + heard_later_.count() * format_.rate / 1000;
        return 0;
    }

    long write(std::span<const std::int16_t> block_of) override
    {
        block();
        const std::scoped_lock lock(log_->mutex);
        const std::int64_t taken = position();
        if (taken > written_)
            return -EPIPE;
        const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(block_of.size()), format_.buffer - (written_ - taken));
        if (count <= 0 || log_->refused_writes > 0) {
            log_->refused_writes = std::max(log_->refused_writes - 1, 0);
            return -EAGAIN;
        }
        log_->heard.insert(log_->heard.end(), block_of.begin(), block_of.begin() + count);
        written_ += count;
        return static_cast<long>(count);
    }

    int start() override
    {
        const std::scoped_lock lock(log_->mutex);
        running_ = true;
        ++log_->starts;
        log_->started = std::chrono::steady_clock::now() + log_->takes_after;
        frozen_at_ = -1;
        if (timer_ >= 0) {
            const auto period = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * format_.period / format_.rate);
            const timespec every{0, static_cast<long>(period.count())};
            const itimerspec steps{every, every};
            ::timerfd_settime(timer_, 0, &steps, nullptr);
        }
        return 0;
    }

    int reset() override
    {
        block();
        const std::scoped_lock lock(log_->mutex);
        ++log_->resets;
        running_ = false;
        written_ = 0;
        log_->heard.clear();
        return 0;
    }

    // When frame `frame` of the current stream is heard.
    static std::chrono::steady_clock::time_point heard_at(const simulated_device_log& log, const platform::stream_format& format,
                                                          std::int64_t frame, std::chrono::milliseconds heard_later)
    {
        return log.started + heard_later
             + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(frame) / format.rate / log.clock_ratio));
    }

private:
    void block() const
    {
        while (log_->blocks)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::int64_t position()
    {
        if (!running_)
            return 0;
        if (log_->stalled) {
            if (frozen_at_ < 0)
                frozen_at_ = moving_position();
            return frozen_at_;
        }
        return moving_position();
    }

    std::int64_t moving_position() const
    {
        if (std::chrono::steady_clock::now() < log_->started)
            return 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - log_->started).count();
        const auto frames = static_cast<std::int64_t>(seconds * format_.rate * log_->clock_ratio);
        // Stepped: the period playing is taken as it begins.
        return stepped_ ? (frames / format_.period + 1) * format_.period : frames;
    }

    std::shared_ptr<simulated_device_log> log_;
    platform::stream_format format_;
    bool stepped_;
    std::chrono::milliseconds heard_later_;
    std::int64_t written_ = 0;
    bool running_ = false;
    std::int64_t frozen_at_ = -1;
    int timer_ = -1;
};
