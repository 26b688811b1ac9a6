// The writer thread: a thread of ours that writes the stream (written_stream) to its device, so
// that a row never waits on the device, and its hand-over with Beep. Why, and how it sleeps and
// wakes: docs/how-it-works.md, "The writer thread (through ALSA)".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/backend_thread.h"
#include "sound_output.h"
#include "writer/stream_device.h"

namespace platform {

struct writer_shared;

class writer_thread final : public sound_output {
public:
    using make_device = std::function<std::unique_ptr<stream_device>()>;

    // The device is made on the writer thread, which alone uses it, and opened there at once.
    // The thread asks for realtime priority, and runs as before where it is refused. Where no
    // thread can be started, every tone is silent.
    explicit writer_thread(make_device make);
    writer_thread(const writer_thread&) = delete;
    writer_thread& operator=(const writer_thread&) = delete;
    ~writer_thread() override { finish(); }

    // Waits until the last tone has been heard to its end, for as long as the lag and half a
    // second more at most, then ends the thread, waiting half a second more at most for it to
    // close the device; one stuck in the sound library is left behind.
    bool finish() override;

    // Not at all while no device opens.
    bool wait_playing(clock_type::time_point until) override;

    // The moment is taken as the tone is handed over, so that the thread, which writes no
    // further ahead than a tone asked for when it last took the tones handed over would start,
    // never writes over its place, however late the caller comes to hand it over.
    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override;

    // The suspend signal's handler: the thread closes the device, and opens none until resume.
    bool suspend(clock_type::duration within) override { return thread_.suspend(within); }
    void resume() override { thread_.resume(); }

private:
    std::shared_ptr<writer_shared> shared_;
    backend_thread thread_;
};

} // namespace platform
