// Ctrl-Z: the terminal's stop (SIGTSTP), and a background job's stop at its terminal (SIGTTIN,
// SIGTTOU), take the sound off the server before the program stops, so that nothing plays on
// while it is stopped and a sound server that would wait for a stopped client (JACK) runs its
// other clients on; it continues (SIGCONT) with the sound back.
#pragma once

#include "sound_output.h"

namespace platform {

// From now on, for the rest of the run, for each stop that is not ignored (a shell without job
// control ignores them): the handler has the back end take the sound off, waiting a bounded
// while, then stops the program as the default action would, so that the shell sees an ordinary
// stop. A stop that comes again while one is taken is the same stop: one continue is enough. In
// an orphaned process group, where the kernel discards a stop, a stop does nothing.
void suspend_on_terminal_stop(sound_output& sound);

} // namespace platform
