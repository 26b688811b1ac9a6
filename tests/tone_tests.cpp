// The Linux Beep itself: what it hands the sound device, and how long it takes.
//
// ALSA reads ~/.asoundrc, so a home of the test's own can route the "default" device to the
// file plugin, which writes every sample it is given to a file for us to measure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "process.h"
#include "tone_analysis.h"

namespace {

using namespace std::chrono_literals;

// Runs the probe with "default" defined by asoundrc; returns how long each Beep took (ms).
std::vector<double> beep(const scratch_folder& home, const std::string& asoundrc, const std::vector<std::string>& tones)
{
    write_file(home / ".asoundrc", asoundrc);
    process_options options;
    options.environment = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"},
                           {"XDG_RUNTIME_DIR", home.path()}};
    options.unset = {"PIPEWIRE_REMOTE", "PULSE_SERVER", "ALSA_CONFIG_PATH"};
    std::vector<std::string> argv{TONE_PROBE};
    argv.insert(argv.end(), tones.begin(), tones.end());
    const finished probe = run(argv, options, 30s);
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.err, "") << "the sound library's own messages should be silenced";
    std::vector<double> took;
    for (const auto& call : beep_calls(probe.out))
        took.push_back(call.took_ms);
    EXPECT_EQ(took.size(), tones.size());
    return took;
}

TEST(Tone, HandsTheDeviceTheAskedPitchFadedInAndOut)
{
    scratch_folder home;
    const std::string file = home / "tones.raw";
    const std::vector<int> pitches{440, 697, 985};
    const auto took = beep(home,
                           "pcm.!default {\n"
                           "  type file\n"
                           "  slave.pcm \"null\"\n"
                           "  file \"" + file + "\"\n"
                           "  format \"raw\"\n"
                           "}\n",
                           {"440:100", "697:100", "985:100"});
    for (std::size_t k = 0; k < took.size(); ++k)
        EXPECT_GE(took[k], 100.0) << "tone " << k << " returned before its 100 ms had passed";

    // The device is opened at 48 kHz, mono, 16 bits, so each tone is 4800 samples; a stretch
    // of silence follows each, all tones alike.
    const sound written = read_raw_s16(file, 48000);
    ASSERT_EQ(written.samples.size() % pitches.size(), 0u);
    const std::size_t each = written.samples.size() / pitches.size();
    ASSERT_GE(each, 4800u + 480) << "each tone should be followed by silence";
    for (std::size_t k = 0; k < pitches.size(); ++k) {
        const tone_span tone{each * k, each * k + 4800, 0};
        EXPECT_EQ(peak(written, tone.end, each * (k + 1)), 0.0) << "the tail of tone " << k << " should be silent";
        EXPECT_GT(peak(written, tone.end - 48, tone.end), 0.0) << "tone " << k << " should last all of its 100 ms";
        const double full = peak(written, tone.begin + 480, tone.end - 480);
        EXPECT_NEAR(pitch_hz(written, tone, 5), pitches[k], 1.0) << "tone " << k;
        EXPECT_GT(full, 0.1) << "tone " << k << " should be clearly heard";
        EXPECT_LT(full, 0.6) << "tone " << k << " should not be harsh";
        // No click: the first and last half millisecond stay near silence, then the level
        // rises over a few milliseconds.
        EXPECT_LT(peak(written, tone.begin, tone.begin + 24), 0.05 * full) << "tone " << k << " should fade in";
        EXPECT_LT(peak(written, tone.end - 24, tone.end), 0.05 * full) << "tone " << k << " should fade out";
        EXPECT_LT(peak(written, tone.begin, tone.begin + 96), 0.6 * full) << "the fade-in of tone " << k << " is too short";
        EXPECT_GT(peak(written, tone.begin + 240, tone.begin + 480), 0.95 * full) << "the fade-in of tone " << k << " is too long";
    }
}

TEST(Tone, WithoutAUsableDeviceWaitsOutTheDurationInSilence)
{
    const std::vector<std::string> missing_devices{
        "pcm.!default { type hw card 31 }\n",                   // no such card
        "pcm.!default { type pipewire }\n",                     // no sound server
    };
    for (const auto& asoundrc : missing_devices) {
        scratch_folder home;
        const auto took = beep(home, asoundrc, {"440:100", "500:100", "500:250"});
        ASSERT_EQ(took.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const double asked = k == 2 ? 250 : 100;
            EXPECT_GE(took[k], asked) << asoundrc << "tone " << k;
            EXPECT_LT(took[k], asked + 600) << asoundrc << "tone " << k;
        }
    }
}

} // namespace
