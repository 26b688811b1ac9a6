/*
 * Turns the user's text into a table row, or none, and then into an open output that the caller
 * owns. A matched row settles the choice: its result is returned even when null, and no other is
 * tried. Without a match, rows are opened in turn until one gives an output.
 */
#include "sound_choice.h"

#include <algorithm>
#include <cctype>

#include "common/suspend_request.h"

namespace platform {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    // The sizes go first, as std::equal reads as many characters of b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for a negative char, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

const sound_backend* named_backend(std::span<const sound_backend> table, std::string_view named)
{
    if (named.empty())
        return nullptr;
    // "PW" fails against "jack", "jackd" and "pipewire", then matches the alias "pw".
    for (const auto& row : table) {
        if (same_name(row.name, named))
            return &row;
        for (const auto alias : row.aliases)
            if (!alias.empty() && same_name(alias, named))
                return &row;
    }
    return nullptr;
}

std::unique_ptr<sound_output> choose_sound(std::span<const sound_backend> table, const char* named,
                                           std::FILE* complaints)
{
    // A string_view cannot be built from null; an empty one names no row and draws no complaint.
    const std::string_view wanted = named != nullptr ? named : "";
    const sound_backend* chosen = named_backend(table, wanted);
    if (chosen == nullptr && !wanted.empty() && complaints != nullptr) {
        std::fprintf(complaints, "sweep: SWEEP_SOUND=%.*s names no sound back end; choosing as if it were unset (",
                     static_cast<int>(wanted.size()), wanted.data());
        for (std::size_t k = 0; k < table.size(); ++k)
            std::fprintf(complaints, "%s%.*s", k == 0 ? "" : ", ", static_cast<int>(table[k].name.size()),
                         table[k].name.data());
        std::fputs(")\n", complaints);
    }
    // The sound libraries' threads, and ours, never take the terminal's stops: their handler
    // runs where Beep is called, and asks the back end to take the sound off.
    const suspend_held_back threads_started_here;
    if (chosen != nullptr)
        return chosen->open != nullptr ? chosen->open(false) : nullptr;
    for (const auto& row : table)
        if (row.open != nullptr)
            if (auto output = row.open(true))
                return output;
    return nullptr;
}

} // namespace platform
