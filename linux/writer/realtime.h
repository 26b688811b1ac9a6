// Realtime priority for the sound thread, where the system grants it.
#pragma once

namespace platform {

// Asks for the calling thread to be scheduled first-in first-out at a low realtime priority (3),
// above every ordinary thread and below a sound server's own: granted to root, to a program
// with CAP_SYS_NICE, and to a user whose rtprio limit allows it (as JACK setups give their audio
// group). Where it is refused, the thread runs as before. Whether it was granted.
bool ask_realtime();

} // namespace platform
