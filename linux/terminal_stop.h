// Ctrl-Z: the terminal's stop (SIGTSTP) takes the sound off the device before the program stops,
// so that nothing plays on while it is stopped and a sound server that would wait for a stopped
// client (JACK) runs its other clients on; it continues (SIGCONT) with the sound back.
#pragma once

#include "sound_thread.h"

namespace platform {

// From now on, for the rest of the run, unless the stop is ignored (a shell without job
// control): the handler has the sound thread close its device, waiting a bounded while, then
// stops the program as the default action would, so that the shell sees an ordinary stop.
void silence_on_terminal_stop(sound_thread& sound);

} // namespace platform
