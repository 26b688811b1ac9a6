// The real sweep where no JACK server runs, in a /dev/shm of its own (a private mount, in a
// namespace unshare makes): JACK's library keeps its files there, and a client it opens makes
// some even where no server answers, so a run that never found a server must leave it empty.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct choice {
    const char* name;
    const char* sweep_sound; // null: unset
};

void PrintTo(const choice& c, std::ostream* out)
{
    *out << c.name;
}

class WithoutAJackServer : public ::testing::TestWithParam<choice> {};

// Named, JACK is waited for the whole run; unset, it is looked for first.
const choice choices[] = {{"named_jack", "jack"}, {"nothing_named", nullptr}};

INSTANTIATE_TEST_SUITE_P(Sound, WithoutAJackServer, ::testing::ValuesIn(choices), [](const auto& info) { return info.param.name; });

TEST_P(WithoutAJackServer, ARunLeavesDevShmAsItWas)
{
    scratch_folder folder;
    process_options options;
    options.environment = {{"HOME", folder.path()}, {"XDG_RUNTIME_DIR", folder.path()}};
    options.unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS",
                     "JACK_DEFAULT_SERVER", "JACK_PROMISCUOUS_SERVER"};
    if (GetParam().sweep_sound != nullptr)
        options.environment["SWEEP_SOUND"] = GetParam().sweep_sound;
    else
        options.unset.push_back("SWEEP_SOUND");
    // Root in a user namespace of its own, which may mount a tmpfs there, for root and others.
    const std::string script = "mount -t tmpfs -o mode=1777 sweep-shm /dev/shm || exit 125\n"
                               "echo mounted\n"
                               "\"$0\" >/dev/null\n"
                               "status=$?\n"
                               "ls -A /dev/shm\n"
                               "exit $status\n";
    const finished ran = run({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script, SWEEP}, options, 60s);
    if (!ran.out.starts_with("mounted\n"))
        GTEST_SKIP() << "no /dev/shm of its own to be had here: " << ran.err;
    EXPECT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, "mounted\n") << "left in /dev/shm, after the line above";
    EXPECT_EQ(ran.err, "");
}

} // namespace
