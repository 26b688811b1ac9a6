#include "alsa/alsa_output.h"

#include "alsa/alsa_device.h"
#include "writer/writer_thread.h"

namespace platform {

// --- On the program's thread, as the back end is chosen ---

std::unique_ptr<sound_output> open_alsa_output(bool)
{
    return std::make_unique<writer_thread>([] { return std::make_unique<alsa_device>(); });
}

} // namespace platform
