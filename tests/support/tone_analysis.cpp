/*
 * Turns sound files into mono samples scaled to full scale 1, then into tone spans, pitches and
 * timing figures. The readers load a whole file and throw when its layout is not the one they
 * expect. find_tones cuts the samples into spans of sample indexes, which joined_tones can merge
 * and the pitch functions take back together with the same recording. The timing helpers at the
 * end work on plain lists of numbers. Nothing is kept between calls, so each result depends on the
 * arguments and, for the readers, the file.
 */
#include "support/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

namespace {

// Starts at the highest byte and shifts down to the lowest, so 80 BB 00 00 gives 0xBB80, which is
// 48000. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// bytes already gathered. At most four bytes fit the result.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

double sample_s16(const std::string& bytes, std::size_t at)
{
    // The cast to int16_t brings the sign back: FF FF reads as 65535, becomes -1 and gives
    // -1/32768. Results run from -1 to 32767/32768.
    return static_cast<std::int16_t>(little_endian(bytes, at, 2)) / 32768.0;
}

} // namespace

sound read_wav(const std::string& path)
{
    const std::string bytes = read_file(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(path + " is not a WAV file");
    sound result;
    unsigned channels = 0;
    unsigned bits = 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::size_t size = little_endian(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            channels = little_endian(bytes, body + 2, 2);
            result.rate = little_endian(bytes, body + 4, 4);
            bits = little_endian(bytes, body + 14, 2);
        } else if (id == "data") {
            // Both values are still zero if no "fmt " chunk came first, so a data chunk ahead of
            // its format is refused here too.
            if (bits != 16 || channels == 0)
                throw std::runtime_error(path + ": only 16-bit PCM is read here");
            if (size == 0 || size == 0xffffffff || body + size > bytes.size())
                size = bytes.size() - body;
            const std::size_t frame = 2 * channels;
            // A frame cut off at the end is dropped. Channels are averaged, not added, so the mix
            // stays within full scale.
            for (std::size_t f = body; f + frame <= body + size; f += frame) {
                double sum = 0;
                for (unsigned c = 0; c < channels; ++c)
                    sum += sample_s16(bytes, f + 2 * c);
                result.samples.push_back(sum / channels);
            }
            return result;
        }
        // RIFF chunks are padded to an even length that their size leaves out: a chunk of 5 bytes
        // moves on by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    throw std::runtime_error(path + " has no data");
}

void write_wav(const std::string& path, const sound& recording)
{
    const auto field = [](std::uint32_t value, int size) {
        std::string bytes;
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>(value >> (8 * i) & 0xff);
        return bytes;
    };
    const auto data_bytes = static_cast<std::uint32_t>(recording.samples.size() * 2);
    // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of format chunk and 8 of
    // data header make 36, plus the samples. Ten samples take 20 bytes, so it says 56.
    std::string bytes = "RIFF" + field(36 + data_bytes, 4) + "WAVEfmt " + field(16, 4) + field(1, 2) + field(1, 2)
                      + field(recording.rate, 4) + field(recording.rate * 2, 4) + field(2, 2) + field(16, 2) + "data"
                      + field(data_bytes, 4);
    // The upper limit is one step below 1 because 1.0 * 32768 does not fit in 16 signed bits and
    // would wrap to -32768. Scaling by the same 32768 as sample_s16 lets samples that were read
    // from 16 bits be written back unchanged.
    for (const double sample : recording.samples)
        bytes += field(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0, 32767.0 / 32768) * 32768))), 2);
    write_file(path, bytes);
}

sound read_raw_s16(const std::string& path, unsigned rate)
{
    const std::string bytes = read_file(path);
    sound result;
    result.rate = rate;
    for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2)
        result.samples.push_back(sample_s16(bytes, at));
    return result;
}

// Works in two passes: the first checks the records and notes where their frames lie, the second
// mixes them in. The timeline's start is known only after the first pass, as a later record in the
// file may have the earliest time.
sound read_card_recording(const std::string& path, long long* first_ns)
{
    struct record {
        long long at_ns;
        std::size_t frames_at; // offset of the frames in the file
        std::size_t count;
    };
    const std::string bytes = read_file(path);
    constexpr std::size_t header = 20;
    std::vector<record> records;
    sound result;
    long long opened_ns = 0;
    for (std::size_t at = 0; at + header <= bytes.size();) {
        if (bytes.compare(at, 4, "SWC1") != 0)
            throw std::runtime_error(path + ": not a card's record at byte " + std::to_string(at));
        const unsigned rate = little_endian(bytes, at + 4, 4);
        // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 is
        // undefined.
        const auto at_ns = static_cast<long long>(static_cast<std::uint64_t>(little_endian(bytes, at + 12, 4)) << 32
                                                  | little_endian(bytes, at + 8, 4));
        const std::size_t count = little_endian(bytes, at + 16, 4);
        if (at + header + 2 * count > bytes.size())
            break;
        if (result.rate != 0 && rate != result.rate)
            throw std::runtime_error(path + ": records at " + std::to_string(result.rate) + " and "
                                     + std::to_string(rate) + " Hz");
        // A rate of zero doubles as "no record seen yet", so only the first record in the file
        // sets the opening time.
        if (result.rate == 0)
            opened_ns = at_ns;
        result.rate = rate;
        // An empty record still counts as the card being opened and has its rate checked, but must
        // not pull the start of the timeline to a moment when nothing played.
        if (count > 0)
            records.push_back({at_ns, at + header, count});
        at += header + 2 * count;
    }
    if (result.rate == 0)
        throw std::runtime_error(path + " holds no record of the card");
    long long first = records.empty() ? opened_ns : records.front().at_ns;
    for (const record& r : records) // the records of several processes need not be in order
        first = std::min(first, r.at_ns);
    for (const record& r : records) {
        // The times are subtracted as integers first, which keeps every nanosecond. Rounding
        // matters next: 21333333 ns at 48000 Hz is 1023.999984 samples, and cutting that to 1023
        // would overlap a preceding 1024-frame record by one sample.
        const double offset = static_cast<double>(r.at_ns - first) * result.rate / 1e9;
        const auto start = static_cast<std::size_t>(std::llround(offset));
        // Only ever grows, since a record placed earlier may reach further than this one.
        // Overlapping sound is summed without clamping, so samples here can exceed full scale.
        if (result.samples.size() < start + r.count)
            result.samples.resize(start + r.count, 0.0);
        for (std::size_t i = 0; i < r.count; ++i)
            result.samples[start + i] += sample_s16(bytes, r.frames_at + 2 * i);
    }
    if (first_ns != nullptr)
        *first_ns = first;
    return result;
}

double milliseconds(const sound& recording, std::size_t samples)
{
    return 1000.0 * static_cast<double>(samples) / recording.rate;
}

std::vector<tone_span> find_tones(const sound& recording, double threshold, double min_gap_ms)
{
    // One millisecond in whole samples: 48 at 48000 Hz, 44 at 44100 Hz. A last block shorter than
    // this is not looked at.
    const std::size_t block = recording.rate / 1000;
    const auto& x = recording.samples;
    std::vector<tone_span> tones;
    std::size_t last_loud = 0; // one past the last loud sample so far
    bool in_tone = false;
    for (std::size_t start = 0; start + block <= x.size(); start += block) {
        // These starting values mean "nothing loud": first lies past the block, and last stays 0
        // unless a loud sample is found.
        std::size_t first = block;
        std::size_t last = 0;
        for (std::size_t i = 0; i < block; ++i)
            if (std::abs(x[start + i]) > threshold) {
                first = std::min(first, i);
                last = i + 1;
            }
        if (last == 0) { // a silent millisecond
            // The silence is counted from the last loud sample, not from the block's edge, and the
            // tone's end goes back to that sample so the gap is not part of it.
            if (in_tone && milliseconds(recording, start + block - last_loud) >= min_gap_ms) {
                tones.back().end = last_loud;
                in_tone = false;
            }
            continue;
        }
        if (!in_tone) {
            tones.push_back({start + first, start + last});
            in_tone = true;
        } else {
            // Must be measured before last_loud moves on below. It also covers short quiet
            // stretches across a block boundary, so even an unbroken tone can show a small
            // dropout.
            const double silence = milliseconds(recording, start + first - last_loud);
            if (silence > tones.back().longest_dropout_ms) {
                tones.back().longest_dropout_ms = silence;
                tones.back().dropout_begin = last_loud;
                tones.back().dropout_end = start + first;
            }
        }
        last_loud = start + last;
    }
    // A tone still open when the blocks run out never had its end brought up to date; the one
    // stored dates from its first block.
    if (in_tone)
        tones.back().end = last_loud;
    return tones;
}

std::vector<tone_span> joined_tones(const std::vector<tone_span>& pieces,
                                    const std::function<bool(const tone_span&, const tone_span&)>& part_of)
{
    std::vector<tone_span> tones;
    for (const tone_span& piece : pieces) {
        // part_of sees the tone with its end already extended by earlier joins. The dropout's
        // begin and end are left as the first piece had them, so they do not show where the join
        // is.
        if (!tones.empty() && part_of(tones.back(), piece))
            tones.back().end = piece.end, tones.back().longest_dropout_ms = 1e9;
        else
            tones.push_back(piece);
    }
    return tones;
}

double pitch_hz(const sound& recording, const tone_span& tone, double margin_ms)
{
    const auto margin = static_cast<std::size_t>(margin_ms * recording.rate / 1000);
    // Also keeps the loop's unsigned bounds from wrapping below zero. At 48000 Hz with a 10 ms
    // margin, a tone needs more than 962 samples.
    if (tone.end - tone.begin <= 2 * margin + 2)
        return 0;
    const auto& x = recording.samples;
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = tone.begin + margin; i + 1 < tone.end - margin; ++i) {
        // Taking zero as positive on one side only means a sample of exactly 0 is counted once.
        // The crossing is then placed on the straight line between the two samples: -0.25 followed
        // by 0.75 crosses at i + 0.25.
        if (x[i] < 0 && x[i + 1] >= 0) {
            const double at = static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
            if (crossings == 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // N crossings enclose N - 1 periods: 11 crossings over 480 samples at 48000 Hz give 10 * 48000
    // / 480 = 1000 Hz.
    return (crossings - 1) * recording.rate / (last - first);
}

double pitch_between_splices_hz(const sound& recording, const tone_span& tone, double margin_ms)
{
    const auto margin = static_cast<std::size_t>(margin_ms * recording.rate / 1000);
    if (tone.end - tone.begin <= 2 * margin + 2)
        return 0;
    const auto& x = recording.samples;
    std::vector<double> crossings;
    for (std::size_t i = tone.begin + margin; i + 1 < tone.end - margin; ++i)
        if (x[i] < 0 && x[i + 1] >= 0)
            crossings.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    if (crossings.size() < 4)
        return pitch_hz(recording, tone, margin_ms);
    std::vector<double> periods;
    for (std::size_t k = 1; k < crossings.size(); ++k)
        periods.push_back(crossings[k] - crossings[k - 1]);
    // nth_element reorders what it is given, while the search for the longest run needs the
    // periods in time order, hence the copy.
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::size_t best_from = 0, best_count = 0;
    for (std::size_t from = 0; from < periods.size();) {
        std::size_t to = from;
        while (to < periods.size() && std::abs(periods[to] - median) <= 0.01 * median)
            ++to;
        if (to - from > best_count) {
            best_from = from;
            best_count = to - from;
        }
        // When the period at from is itself off, to has not moved, and the step of one keeps the
        // loop going.
        from = std::max(to, from + 1);
    }
    // A splice puts a period or two off; a tone whose periods are off more often than one in ten
    // is not one pitch with a few splices in it, and is measured over the whole.
    const auto off = std::count_if(periods.begin(), periods.end(), [&](double period) { return std::abs(period - median) > 0.01 * median; });
    // With 20 periods, two may be off (2 * 10 is not above 20); a third sends the tone to
    // pitch_hz.
    if (best_count < 3 || static_cast<std::size_t>(off) * 10 > periods.size())
        return pitch_hz(recording, tone, margin_ms);
    // Period k lies between crossings k and k + 1, so a run of best_count periods ends at crossing
    // best_from + best_count.
    return static_cast<double>(best_count) * recording.rate / (crossings[best_from + best_count] - crossings[best_from]);
}

double peak(const sound& recording, std::size_t begin, std::size_t end)
{
    double result = 0;
    // An end past the recording is cut to its length; an empty range gives 0.
    for (std::size_t i = begin; i < end && i < recording.samples.size(); ++i)
        result = std::max(result, std::abs(recording.samples[i]));
    return result;
}

rhythm measure_rhythm(const std::vector<double>& printed_ms, const std::vector<double>& heard_ms)
{
    rhythm result;
    // Rows without a partner in the other list are ignored. Printed at 0, 100, 200 and heard at
    // 15, 115, 230 gives lags 15, 15, 30 and heard rows 100, 115.
    const std::size_t rows = std::min(printed_ms.size(), heard_ms.size());
    for (std::size_t k = 0; k < rows; ++k) {
        result.lags_ms.push_back(heard_ms[k] - printed_ms[k]);
        if (k + 1 < rows) {
            result.printed_rows_ms.push_back(printed_ms[k + 1] - printed_ms[k]);
            result.heard_rows_ms.push_back(heard_ms[k + 1] - heard_ms[k]);
        }
    }
    return result;
}

double spread(const std::vector<double>& values)
{
    if (values.empty())
        return 0;
    const auto [least, most] = std::minmax_element(values.begin(), values.end());
    return *most - *least;
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: for four values, 0.5 gives rank 2, index 1, the lower middle one. A
    // fraction of 0 gives the smallest value and one above 1 the largest; it must not be negative.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}
