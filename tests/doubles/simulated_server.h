// A simulated sound server for the stream a server's callback fills: turned on the real clock,
// it calls the stream once a cycle, saying when the cycle's first frame is heard, and keeps what
// it heard; it can skip cycles, stop, change its cycle, call twice in one cycle, or end the
// stream and take it back with another delay.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "callback/cycle_stream.h"
#include "common/timeline.h"
#include "common/tone.h"
#include "common/waiting.h"

namespace sweep_test {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::cycle_stream;

struct server_case {
    const char* name;
    unsigned rate;
    std::size_t quantum;
    std::chrono::milliseconds delay; // from a cycle's start to its first frame heard
};

inline void PrintTo(const server_case& server, std::ostream* out)
{
    *out << server.name;
}

// What the simulated server heard: each cycle's samples and when its first was heard.
struct heard_cycle {
    clock_type::time_point first_heard;
    std::vector<std::int16_t> samples;
};

struct heard_tone {
    clock_type::time_point start;
    std::int64_t frames;
};

inline double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The moments of a run's tones, as its rows ask for them, from the first.
inline std::vector<clock_type::duration> rows(int count, clock_type::duration first = 150ms)
{
    std::vector<clock_type::duration> moments;
    for (int k = 0; k < count; ++k)
        moments.push_back(first + k * 200ms + k * 3ms); // at a new phase of the cycles each time
    return moments;
}

// A tone's first and last samples are faded to nothing: a whole tone sounds for all but those.
constexpr std::int64_t whole_within = 8;

// A simulated server, turned on the real clock: it asks for a cycle every quantum, and the
// tones are asked for at their moments (from the first cycle), at any phase of the cycles.
class simulated_server {
public:
    explicit simulated_server(server_case server) : server_(server) {}

    // What the server hears of the block a second call in one cycle fills.
    enum class second_block {
        unheard,           // the first block only, and its next cycle as usual (PipeWire, late)
        after_first,       // both, the second after the first, and every cycle after them a block
                           // later, as its delay then says (PipeWire's adapter asked for more)
        instead_of_first,  // the second in place of the first (JACK's port buffer, written again)
    };

    // From the cycle at `at` on, the server's cycles are `quantum` frames long; one change for
    // each call, in the order of their moments.
    void quantum_from(clock_type::duration at, std::size_t quantum) { quanta_.push_back({at, quantum}); }
    // From `at` on, for `for_how_long`, the server asks for no cycle; then it goes on where its
    // clock then is (a server that was frozen, or one that skipped cycles).
    void stop_at(clock_type::duration at, clock_type::duration for_how_long) { stop_ = {at, for_how_long}; }
    // At `at`, the server's count of frames goes on by `frames` more than its cycles, while its
    // cycles are heard as before: a buffer the stream had queued ahead played meanwhile.
    void count_on_at(clock_type::duration at, std::int64_t frames) { count_on_ = {at, frames}; }
    // At `at`, the server calls the stream twice in one cycle, with that cycle's time and count
    // both times, as PipeWire and JACK may, and hears what `heard` says of the second block.
    void call_twice_at(clock_type::duration at, second_block heard) { second_call_ = {at, heard}; }
    // At `at`, the stream ends (its back end says so), the server calls it for no cycle for
    // `for_how_long`, and then takes it back, its count of frames gone on with its clock, its
    // cycles heard `delay` after they begin (a stream connected again, to another sink).
    void end_at(clock_type::duration at, clock_type::duration for_how_long, std::chrono::milliseconds delay)
    {
        end_ = {at, for_how_long, delay};
    }

    std::vector<clock_type::time_point> run(cycle_stream& stream, const std::vector<clock_type::duration>& moments,
                                            clock_type::duration total)
    {
        const auto origin = clock_type::now() + 5ms;
        auto cycle_at = origin;
        std::size_t quantum = server_.quantum;
        std::int64_t position = 0; // the server's count of frames
        std::vector<clock_type::time_point> asked;
        std::size_t next = 0;
        while (cycle_at < origin + total) {
            // The tones asked for before this cycle begins, each at its moment.
            while (next < moments.size() && origin + moments[next] < cycle_at) {
                platform::sleep_until(origin + moments[next]);
                asked.push_back(stream.play(440 + 20 * static_cast<std::uint32_t>(next), 100).asked);
                ++next;
            }
            platform::sleep_until(cycle_at);
            const auto since_origin = cycle_at - origin;
            for (; next_quantum_ < quanta_.size() && since_origin >= quanta_[next_quantum_].at; ++next_quantum_)
                quantum = quanta_[next_quantum_].quantum;
            if (end_ && since_origin >= end_->at) {
                stream.ended();
                server_.delay = end_->delay;
                held_beyond_delay_ = {}; // a new stream holds nothing yet
                stop_ = {end_->at, end_->for_how_long};
                end_.reset();
            }
            if (stop_ && since_origin >= stop_->at) {
                cycle_at += stop_->for_how_long; // its count of frames goes on with its clock
                position += platform::frames_in(server_.rate, stop_->for_how_long);
                stop_.reset();
                continue;
            }
            if (count_on_ && since_origin >= count_on_->at) {
                position += count_on_->frames;
                count_on_.reset();
            }
            call(stream, cycle_at, position, quantum, second_call_ && since_origin >= second_call_->at);
            cycle_at += platform::duration_of(server_.rate, static_cast<std::int64_t>(quantum));
            position += static_cast<std::int64_t>(quantum);
        }
        return asked;
    }

    // Runs of sound parted by more than a few samples of silence, timed where they were heard.
    std::vector<heard_tone> tones() const
    {
        std::vector<heard_tone> found;
        clock_type::time_point last_sound{};
        for (const auto& cycle : cycles_) {
            for (std::size_t k = 0; k < cycle.samples.size(); ++k) {
                if (cycle.samples[k] == 0)
                    continue;
                const auto at = cycle.first_heard + platform::duration_of(server_.rate, static_cast<std::int64_t>(k));
                if (found.empty() || at - last_sound > 1ms)
                    found.push_back({at, 0});
                found.back().frames = platform::frames_in(server_.rate, at - found.back().start) + 1;
                last_sound = at;
            }
        }
        return found;
    }

    // Whether a tone heard sounds as the k-th tone asked for was made, sample for sample: no
    // stretch of it left out, heard twice or out of its order.
    bool heard_as_made(const heard_tone& heard, std::size_t k) const
    {
        const platform::tone made(440 + 20 * static_cast<std::uint32_t>(k), server_.rate, 100);
        std::vector<std::int16_t> samples(made.frames());
        made.add_to(samples, 0);
        // Its first samples are faded to nothing: what is heard of it starts at its first sound.
        const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) - samples.begin();
        for (const auto& cycle : cycles_) {
            for (std::size_t j = 0; j < cycle.samples.size(); ++j) {
                const auto at = cycle.first_heard + platform::duration_of(server_.rate, static_cast<std::int64_t>(j));
                const std::int64_t into = platform::frames_in(server_.rate, at - heard.start);
                if (into >= 0 && into < heard.frames && cycle.samples[j] != samples[static_cast<std::size_t>(first + into)])
                    return false;
            }
        }
        return true;
    }

private:
    // One cycle's call, and a second in the same cycle where asked for.
    void call(cycle_stream& stream, clock_type::time_point cycle_at, std::int64_t position, std::size_t quantum,
              bool twice)
    {
        heard_cycle cycle{cycle_at + server_.delay + held_beyond_delay_, std::vector<std::int16_t>(quantum)};
        stream.fill(cycle.samples, server_.rate, cycle_at, cycle.first_heard, position);
        const auto first_heard = cycle.first_heard;
        cycles_.push_back(std::move(cycle));
        if (!twice)
            return;
        heard_cycle second{first_heard + platform::duration_of(server_.rate, static_cast<std::int64_t>(quantum)),
                           std::vector<std::int16_t>(quantum)};
        stream.fill(second.samples, server_.rate, cycle_at, first_heard, position);
        if (second_call_->heard == second_block::after_first) {
            held_beyond_delay_ += second.first_heard - first_heard;
            cycles_.push_back(std::move(second));
        } else if (second_call_->heard == second_block::instead_of_first) {
            cycles_.back().samples = std::move(second.samples);
        }
        second_call_.reset();
    }

    struct quantum_change {
        clock_type::duration at;
        std::size_t quantum;
    };
    struct stop {
        clock_type::duration at;
        clock_type::duration for_how_long;
    };
    struct count_on {
        clock_type::duration at;
        std::int64_t frames;
    };
    struct second_call {
        clock_type::duration at;
        second_block heard;
    };
    struct ending {
        clock_type::duration at;
        clock_type::duration for_how_long;
        std::chrono::milliseconds delay;
    };
    server_case server_;
    std::vector<quantum_change> quanta_;
    std::size_t next_quantum_ = 0;
    std::optional<stop> stop_;
    std::optional<count_on> count_on_;
    std::optional<second_call> second_call_;
    std::optional<ending> end_;
    clock_type::duration held_beyond_delay_{}; // what the server holds of ours beyond its delay
    std::vector<heard_cycle> cycles_;
};

} // namespace sweep_test
