// The ALSA "default" device, which reaches PipeWire, PulseAudio, JACK or the bare card. Every
// ALSA call of the program is made here, on the writer thread only. What it asks of a device,
// and why: docs/how-it-works.md, "What sweep asks of a device, and how it places a tone".
#pragma once

#include <alsa/asoundlib.h>

#include "writer/stream_device.h"

namespace platform {

class alsa_device final : public stream_device {
public:
    alsa_device() = default;
    alsa_device(const alsa_device&) = delete;
    alsa_device& operator=(const alsa_device&) = delete;
    ~alsa_device() override { close(); }

    std::optional<stream_format> open() override;
    void close() override;
    int read(std::int64_t& room, std::int64_t& delay) override;
    long write(std::span<const std::int16_t> block) override;
    int start() override;
    int reset() override;
    void descriptors(std::vector<pollfd>& fds) override;
    bool handle(std::span<pollfd> fds) override;

private:
    std::optional<stream_format> configure_hardware();
    bool ask_start_threshold(const stream_format& format);

    snd_pcm_t* pcm_ = nullptr;
};

} // namespace platform
