// The sound thread and its hand-over with Beep.
//
// The stream is driven from a thread of its own, started with the program, so that a row never
// waits on the device: a sound server that freezes or dies can block its ALSA plugin inside any
// call, and only this thread is held up. It sleeps in one poll() until the stream wants topping
// up, the device reports an error, or it is woken (the end of the run, a stop). Beep hands the
// thread its tone and goes on at once; the thread places it on the stream at its next turn,
// before it writes where the tone belongs. Only the run's first tone waits, a bounded while, for
// the stream to be playing, and the end of the run waits, bounded too, for the last tone to be
// heard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "sound_output.h"
#include "writer/written_stream.h"
#include "common/waiting.h"

namespace platform {

struct exchange;

class writer_thread final : public sound_output {
public:
    using make_device = std::function<std::unique_ptr<stream_device>()>;

    // The device is made on the sound thread, which alone uses it, and opened there at once.
    // The thread asks for realtime priority, and runs as before where it is refused. Where no
    // thread can be started, every tone is silent.
    explicit writer_thread(make_device make);
    writer_thread(const writer_thread&) = delete;
    writer_thread& operator=(const writer_thread&) = delete;
    ~writer_thread() override { finish(); }

    // Waits until the last tone has been heard to its end, for as long as the lag and half a
    // second more at most, then ends the thread, waiting half a second more at most for it to
    // close the device; one stuck in the sound library is left behind, and parks should it
    // come back.
    bool finish() override;

    // Not at all while no device opens.
    bool wait_playing(clock_type::time_point until) override;

    // The moment is taken as the tone is handed over, so that the thread, which writes no
    // further ahead than a tone asked for when it last took the tones handed over would start,
    // never writes over its place, however late the caller comes to hand it over.
    play_result play(std::uint32_t frequency_hz, std::uint32_t duration_ms) override;

    // The thread closes the device, and opens none until resume.
    bool suspend(clock_type::duration within) override;
    void resume() override;

private:
    std::shared_ptr<exchange> shared_;
    std::thread thread_;
};

} // namespace platform
