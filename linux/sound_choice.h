// Which back end plays the tones: the first row of the table, in priority order, whose server
// answers; or the one SWEEP_SOUND names, alone, waiting for its server.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>

#include "sound_output.h"

namespace platform {

struct sound_backend {
    std::string_view name;
    std::array<std::string_view, 2> aliases; // other names users type for it; empty ones unused
    // must_answer: none unless its server answers now; otherwise one that plays whenever its
    // server answers. Null where this build has no such back end.
    std::unique_ptr<sound_output> (*open)(bool must_answer);
};

// Every back end this program knows, in priority order (sound_backends.cpp).
std::span<const sound_backend> sound_backends();

// The row that `named` names, its case aside; null for an empty or unknown name.
const sound_backend* named_backend(std::span<const sound_backend> table, std::string_view named);

// With nothing named, the first row whose server answers; with a row named, that one alone
// (null where this build lacks it: silent). A name that names no row is said once on
// `complaints`, and the choice goes on as if none was named.
std::unique_ptr<sound_output> choose_sound(std::span<const sound_backend> table, const char* named,
                                           std::FILE* complaints);

} // namespace platform
