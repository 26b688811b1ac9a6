// Driving the written stream in its tests as the writer thread does, and finding the tones in
// what a simulated device heard.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "doubles/simulated_device.h"
#include "writer/written_stream.h"

namespace stream_driving {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::stream_format;
using platform::written_stream;

inline double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Where each tone starts in what the device heard: runs of sound parted by silence.
inline std::vector<std::pair<std::int64_t, std::int64_t>> tones_in(const std::vector<std::int16_t>& heard)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> tones;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] == 0)
            continue;
        if (tones.empty() || static_cast<std::int64_t>(i) - tones.back().second > 100)
            tones.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1);
        else
            tones.back().second = static_cast<std::int64_t>(i) + 1;
    }
    return tones;
}

// Whether the sound found is the tone, whole, to the sample, with silence around it.
inline bool whole(const std::vector<std::int16_t>& heard, std::pair<std::int64_t, std::int64_t> found, std::uint32_t frequency_hz,
           unsigned rate)
{
    const platform::tone tone(frequency_hz, rate, 100);
    std::vector<std::int16_t> samples(tone.frames() + 200, 0);
    tone.add_to({samples.data() + 100, tone.frames()}, 0);
    const auto first = std::find_if(samples.begin(), samples.end(), [](auto s) { return s != 0; }) - samples.begin();
    const std::int64_t begin = found.first - first;
    if (begin < 0 || begin + static_cast<std::int64_t>(samples.size()) > static_cast<std::int64_t>(heard.size()))
        return false;
    return std::equal(samples.begin(), samples.end(), heard.begin() + begin);
}

// Keeps the stream fed as the writer thread does, asking for a tone at each of the moments given
// (counted from the first), and for a while after the last.
inline std::vector<clock_type::time_point> drive(written_stream& sound, const std::vector<clock_type::duration>& moments,
                                          clock_type::duration after = 300ms, std::vector<bool>* placed = nullptr)
{
    const auto begin = clock_type::now();
    // The first tone waits for the stream to play, as the run's first Beep does.
    while (!sound.playing() && clock_type::now() < begin + 3s)
        platform::sleep_until(std::min(sound.keep_fed(), clock_type::now() + 5ms));
    const auto origin = clock_type::now();
    std::vector<clock_type::time_point> asked;
    std::size_t next = 0;
    while (next < moments.size() || clock_type::now() < origin + moments.back() + after) {
        if (next < moments.size() && clock_type::now() >= origin + moments[next]) {
            asked.push_back(clock_type::now());
            const bool ok = sound.place(440 + 10 * static_cast<std::uint32_t>(next), 100, asked.back());
            if (placed != nullptr)
                placed->push_back(ok);
            ++next;
        }
        auto wake = sound.keep_fed();
        if (next < moments.size())
            wake = std::min(wake, origin + moments[next]);
        platform::sleep_until(std::min(wake, clock_type::now() + 20ms));
    }
    return asked;
}

inline std::vector<clock_type::duration> rows(int count)
{
    std::vector<clock_type::duration> moments;
    for (int k = 0; k < count; ++k)
        moments.push_back(k * 200ms);
    return moments;
}

inline std::string in_milliseconds(const ::testing::TestParamInfo<std::chrono::milliseconds>& info)
{
    return std::to_string(info.param.count()) + "ms";
}

} // namespace stream_driving
