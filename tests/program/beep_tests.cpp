// The Linux Beep itself: what it hands the sound device, and how long it takes.
//
// ALSA reads ~/.asoundrc, so a home of the test's own can route the "default" device to a card
// that records what it plays, for us to measure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tone_analysis.h"

namespace {

using namespace std::chrono_literals;

double ms_of(const sound& recording, std::size_t samples)
{
    return milliseconds(recording, samples);
}

// Runs the probe with "default" defined by asoundrc; returns each Beep's call: when it began and
// how long it took (ms).
std::vector<beep_call> beep(const scratch_folder& home, const std::string& asoundrc, const std::vector<std::string>& tones)
{
    write_file(home / ".asoundrc", asoundrc);
    process_options options;
    options.environment = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"},
                           {"XDG_RUNTIME_DIR", home.path()}, {"SWEEP_SOUND", "alsa"}};
    options.unset = {"PIPEWIRE_REMOTE", "PULSE_SERVER", "ALSA_CONFIG_PATH"};
    std::vector<std::string> argv{TONE_PROBE};
    argv.insert(argv.end(), tones.begin(), tones.end());
    const finished probe = run(argv, options, 30s);
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.err, "") << "the sound library's own messages should be silenced";
    const auto calls = beep_calls(probe.out);
    EXPECT_EQ(calls.size(), tones.size() - (tones.front().starts_with("--") ? 1 : 0));
    return calls;
}

// The device is one stream, fed with silence between the tones: through a card at 48 kHz (the
// tests' emulated one, which records what it plays), each tone is 4800 samples, at its pitch,
// faded in and out, and the silence after it lasts the pause.
TEST(Tone, HandsTheDeviceTheAskedPitchFadedInAndOut)
{
    scratch_folder home;
    const std::string file = home / "card";
    const std::vector<int> pitches{440, 697, 985};
    const auto calls = beep(home,
                            "pcm_type.sweep_card { lib \"" SWEEP_CARD "\" }\n"
                            "pcm.card { type sweep_card file \"" + file + "\" }\n"
                            "pcm.!default { type plug slave.pcm \"card\" }\n",
                            {"--pause=100", "440:100", "697:100", "985:100"});
    for (std::size_t k = 0; k < calls.size(); ++k) {
        EXPECT_GE(calls[k].took_ms, 100.0) << "tone " << k << " returned before its 100 ms had passed";
        EXPECT_LT(calls[k].took_ms, 100.0 + (k == 0 ? 3000 : 50)) << "tone " << k << " should not wait for the device";
    }
    ASSERT_EQ(calls.size(), pitches.size());

    const sound written = read_card_recording(file);
    const auto tones = find_tones(written, 1e-9, 30);
    ASSERT_EQ(tones.size(), pitches.size()) << "one tone per call, parted by silence";
    for (std::size_t k = 0; k < pitches.size(); ++k) {
        // The first and last few samples of the fades round to zero.
        const tone_span& found = tones[k];
        EXPECT_NEAR(static_cast<double>(found.end - found.begin), 4800, 8) << "tone " << k << " should last its 100 ms";
        if (k + 1 < pitches.size()) {
            // As long as the probe paused between its calls, late as a busy machine may wake it:
            // the first tone is asked for as its call returns, less its 100 ms.
            const double asked_ms = calls[k].start_ms + (k == 0 ? calls[k].took_ms - 100 : 0);
            const double paused_ms = calls[k + 1].start_ms - asked_ms - 100;
            EXPECT_GE(paused_ms, 100.0) << "the probe pauses 100 ms at least";
            const double pause_ms = ms_of(written, tones[k + 1].begin - found.end);
            if (k > 0) {
                EXPECT_NEAR(pause_ms, paused_ms, 3) << "the pause after tone " << k;
            } else {
                // The first tone's moment is known only from its call's return, which comes as
                // late as the probe's thread wakes (5.7 ms under the sanitizers, once): the pause
                // after it is at least the probe's, and longer by no more than such a wake-up.
                constexpr double first_return_late_within_ms = 20;
                EXPECT_GE(pause_ms, paused_ms - 3) << "the pause after tone 0";
                EXPECT_LE(pause_ms, paused_ms + 3 + first_return_late_within_ms) << "the pause after tone 0";
            }
        }
        const std::size_t begin = found.begin - (4800 - (found.end - found.begin)) / 2;
        const tone_span tone{begin, begin + 4800, 0};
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
        std::vector<double> took;
        for (const auto& call : beep(home, asoundrc, {"440:100", "500:100", "500:250"}))
            took.push_back(call.took_ms);
        ASSERT_EQ(took.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const double asked = k == 2 ? 250 : 100;
            EXPECT_GE(took[k], asked) << asoundrc << "tone " << k;
            EXPECT_LT(took[k], asked + 600) << asoundrc << "tone " << k;
        }
    }
}

} // namespace
