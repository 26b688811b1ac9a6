// The ALSA "default" device, which reaches PipeWire, PulseAudio or the bare card. Every ALSA
// call of the program is made here, on the sound thread only.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>

#include "sound_thread.h"
#include "tone_end.h"
#include "waiting.h"

namespace platform {

class sound_device final : public tone_player {
public:
    sound_device() = default;
    sound_device(const sound_device&) = delete;
    sound_device& operator=(const sound_device&) = delete;
    ~sound_device() override { close(); }

    // Plays the tone to its end at the sink; false when it was not heard. Opens the device
    // when none is open, once per tone and half a second at most. A device that fails is
    // closed, so that a later tone opens a new one and finds a sound server that has
    // restarted; a tone the device does not take in time is dropped, so that it is never
    // heard late.
    bool play(std::uint32_t frequency_hz, std::uint32_t duration_ms, clock_type::time_point row_end,
              const std::function<bool()>& wanted) override;

    // Once the silence after the last tone has played, readies the stream for the next tone.
    void get_ready() override;

    clock_type::duration patience() const override;

private:
    bool open();
    bool configure();
    void close();
    bool prepared();
    bool recovered(long error);
    bool write(const std::int16_t* samples, std::size_t frames, deadline& give_up, const std::function<bool()>& wanted);
    bool wait_until_played(tone_end& end, deadline& give_up, const std::function<bool()>& wanted);
    void mark_stalled();
    clock_type::duration frames_to_time(long frames) const;

    snd_pcm_t* pcm_ = nullptr;
    unsigned rate_ = 0;
    snd_pcm_uframes_t buffer_frames_ = 0;
    snd_pcm_uframes_t period_frames_ = 0;
    bool fresh_ = false;      // opened, and no tone heard through it yet
    bool stalled_ = false;    // it did not take the last tone given to it
    clock_type::time_point stalled_since_;
    bool replaced_stalled_ = false; // since a tone was last heard
    bool may_recover_ = true; // from an error, once in a tone
    device_habits habits_;
    clock_type::time_point silence_ends_;
    clock_type::time_point next_open_; // after a failed open, not before
};

} // namespace platform
