// How a JACK server is looked for before a client is opened: the socket a server of that name
// serves, in the folder given, answers a connection; one it left as it was killed does not.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "jack/jack_server.h"

namespace {

struct lookup_case {
    const char* name;
    const char* server; // $JACK_DEFAULT_SERVER; null: unset
    bool promiscuous;   // $JACK_PROMISCUOUS_SERVER set
    const char* socket; // the socket made, "{uid}" standing for this user's id; null: none
    bool listening;     // or left behind by a server killed outright
    bool answers;
};

void PrintTo(const lookup_case& c, std::ostream* out)
{
    *out << c.name;
}

// A folder of its own under the temporary directory, and the environment the lookup reads, put
// back as it was.
class JackServerLookup : public ::testing::TestWithParam<lookup_case> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sweep-jack-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (auto& [name, value] : saved_)
            if (const char* set = std::getenv(name))
                value = set;
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        if (socket_ >= 0)
            ::close(socket_);
        std::filesystem::remove_all(folder_);
    }

    // A server's socket in the folder: listening, or its file left alone.
    void serve(std::string name, bool listening)
    {
        if (const auto at = name.find("{uid}"); at != std::string::npos)
            name.replace(at, 5, std::to_string(::geteuid()));
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", folder_.c_str(), name.c_str());
        ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << address.sun_path;
        ASSERT_EQ(::listen(socket_, 8), 0);
        if (!listening) {
            ::close(socket_);
            socket_ = -1;
        }
    }

    std::string folder_;
    int socket_ = -1;
    std::pair<const char*, std::optional<std::string>> saved_[2] = {{"JACK_DEFAULT_SERVER", {}},
                                                                    {"JACK_PROMISCUOUS_SERVER", {}}};
};

const lookup_case cases[] = {
    {"no_server", nullptr, false, nullptr, false, false},
    {"the_default_server", nullptr, false, "jack_default_{uid}_0", true, true},
    {"a_server_killed_outright", nullptr, false, "jack_default_{uid}_0", false, false},
    {"the_server_named", "sweep-x", false, "jack_sweep-x_{uid}_0", true, true},
    {"another_server_than_the_one_named", "sweep-x", false, "jack_default_{uid}_0", true, false},
    {"a_slash_in_the_name", "a/b", false, "jack_a_b_{uid}_0", true, true},
    {"a_server_shared_among_users", nullptr, true, "jack_default_0", true, true},
    {"a_shared_server_looked_for_as_this_users", nullptr, false, "jack_default_0", true, false},
    {"this_users_server_looked_for_as_a_shared_one", nullptr, true, "jack_default_{uid}_0", true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JackServerLookup, ::testing::ValuesIn(cases), [](const auto& info) { return info.param.name; });

TEST_P(JackServerLookup, AnswersWhereTheNamedServersSocketListens)
{
    const auto& c = GetParam();
    c.server != nullptr ? ::setenv("JACK_DEFAULT_SERVER", c.server, 1) : ::unsetenv("JACK_DEFAULT_SERVER");
    c.promiscuous ? ::setenv("JACK_PROMISCUOUS_SERVER", "", 1) : ::unsetenv("JACK_PROMISCUOUS_SERVER");
    if (c.socket != nullptr)
        serve(c.socket, c.listening);
    EXPECT_EQ(platform::jack_server_answers(folder_.c_str()), c.answers);
}

} // namespace
