// A server stopped, and sweep stopped, through a real sound server: a server frozen before sweep
// starts holds up neither its rows nor its run; sweep stopped by the terminal at any moment of
// its run is out of the server's way, which answers its other clients, new and old, meanwhile;
// and a JACK user's own routing of sweep:out is there again after Ctrl-Z.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "live/live_server.h"

namespace {

using namespace std::chrono_literals;

// The rows sweep has written so far to the file its standard output goes to (each is flushed).
std::size_t rows_written(const std::string& path)
{
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool wait_for_rows(const std::string& path, std::size_t rows, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (rows_written(path) < rows) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- A server frozen before sweep starts

struct frozen_case {
    const char* route;
    const char* named; // SWEEP_SOUND, which waits for that server alone
};

void PrintTo(const frozen_case& c, std::ostream* out)
{
    *out << c.route;
}

class FrozenAtTheStart : public SoundServer, public ::testing::WithParamInterface<frozen_case> {
protected:
    void SetUp() override { start(route_named(GetParam().route)); }

    // A run that starts with the server frozen (SIGSTOP, as a hung server or a debugger holds
    // it), continued `frozen_for` in, or after the run where that is 0; SWEEP_SOUND set to
    // `named`, or unset.
    // Checks that neither the first row nor the run waited for it, and prints both.
    finished run_frozen(const char* named, std::chrono::seconds frozen_for)
    {
        auto options = client_;
        options.time_lines = true;
        if (named != nullptr)
            options.environment["SWEEP_SOUND"] = named;
        else
            options.unset.push_back("SWEEP_SOUND");
        const pid_t server = server_pid();
        EXPECT_EQ(::kill(server, SIGSTOP), 0);
        const double started_ms = monotonic_now_ms();
        process sweep({SWEEP}, options);
        if (frozen_for > 0s) {
            std::this_thread::sleep_for(frozen_for);
            ::kill(server, SIGCONT);
            continued_ms_ = monotonic_now_ms();
            // The server's record of its cycles from the first row that must be heard (below):
            // those it found the program late in as it woke are not counted.
            std::this_thread::sleep_for(1s);
            profile_anew();
        }
        const finished done = sweep.wait(60s);
        ::kill(server, SIGCONT);
        const char* name = named != nullptr ? named : "nothing named";
        SCOPED_TRACE(name);
        expect_complete_run(done);
        const double first_row_ms = done.line_ms.empty() ? -1 : done.line_ms.front() - started_ms;
        EXPECT_LE(first_row_ms, 1000) << "the first row waited for a frozen server";
        EXPECT_GE(done.elapsed.count(), 20.0) << "100 rows of a 100 ms tone and a 100 ms pause";
        EXPECT_LE(done.elapsed.count(), 21.5) << "the run waited for a frozen server";
        std::printf("%s, the server frozen, %s: the first row after %.0f ms, the run %.2f s\n", route_.name.c_str(), name,
                    first_row_ms, done.elapsed.count());
        return done;
    }

    double continued_ms_ = 0;
};

const frozen_case frozen_cases[] = {{"jack-native", "jack"}, {"pipewire-native", "pipewire"}};

INSTANTIATE_TEST_SUITE_P(Routes, FrozenAtTheStart, ::testing::ValuesIn(frozen_cases),
                         [](const auto& info) { return test_name(route_named(info.param.route)); });

// The server frozen before sweep starts: a sweep that chooses its sound passes it over, and one
// that names it waits for it in the background; neither holds its first row or its run for it,
// and the one that named it is heard once it is continued, 5 s in. One after the other, a second
// apart: a client that the first left waiting for the frozen server would otherwise take the
// name "sweep" as the server wakes, and the second's port be another's than the recorder's.
TEST_P(FrozenAtTheStart, TheFirstRowComesAtOnceAndTheRunTakesItsTime)
{
    run_frozen(nullptr, 0s);
    std::this_thread::sleep_for(1s);
    start_recording();
    const finished waited = run_frozen(GetParam().named, 5s);
    const sound heard = stop_recording();
    std::vector<expected_tone> required;
    const auto rows = split_lines(waited.out);
    for (std::size_t row = 0; row < rows.size() && row < waited.line_ms.size(); ++row)
        if (waited.line_ms[row] >= continued_ms_ + 1000)
            required.push_back({440.0 + 5 * leading_spaces(rows[row]), 100});
    ASSERT_GE(required.size(), 50u);
    expect_last_tones(heard, tones_in(heard), required);
}

// ---- sweep stopped by the terminal, at every moment of its run

// A client that is new to the server, answered at once by one that runs its clients on.
std::vector<std::string> a_new_client(const route& way)
{
    if (way.way.starts_with("jack"))
        return {"/usr/bin/jack_lsp"};
    return {"/usr/bin/pw-cli", "info", "0"};
}

// The nodes of a PipeWire server that are running, by name, from pw-dump: each object's type
// (indented 4), its info's state (6) and its properties' node.name (8).
std::vector<std::string> running_nodes(const process_options& client)
{
    const finished dump = run({"/usr/bin/pw-dump", "-N"}, client, 10s);
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    std::vector<std::string> running;
    bool node = false;
    std::string state;
    const auto value = [](const std::string& line, std::size_t from) {
        const auto end = line.find('"', from);
        return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
    };
    for (const auto& line : split_lines(dump.out)) {
        if (line.starts_with("    \"type\": \""))
            node = line == "    \"type\": \"PipeWire:Interface:Node\",";
        else if (line.starts_with("      \"state\": \""))
            state = value(line, 16);
        else if (node && line.starts_with("        \"node.name\": \"") && state == "running")
            running.push_back(value(line, 22));
    }
    return running;
}

struct stop_moment {
    const char* name;
    int signal;
    std::size_t rows;             // once sweep has written this many rows,
    std::chrono::milliseconds in; // and this long after
};

// The terminal's three stops, each at some moment: before the stream exists or while it
// connects, at the first row (a background job's write under "stty tostop"), while it plays, and
// in the run's last pause, just before it ends.
const stop_moment stop_moments[] = {
    {"as it starts", SIGTSTP, 0, 5ms},
    {"while its stream connects", SIGTTIN, 0, 30ms},
    {"at its first row", SIGTTOU, 1, 0ms},
    {"while it plays", SIGTTIN, 50, 0ms},
    {"in its last pause", SIGTSTP, 100, 150ms},
};

// By the route's name: the routes are made as the program starts, and looked up after.
class StoppedAsAJob : public SoundServer, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { start(route_named(GetParam())); }

    // Sweep stopped: the server's clients, new (answered within a second) and old (the
    // recorder's recording goes on), and on PipeWire no node of sweep's left running.
    void expect_server_runs_on(const stop_moment& moment)
    {
        SCOPED_TRACE(moment.name);
        const std::size_t before = recorded_samples();
        const finished asked = run(a_new_client(route_), client_, 10s);
        EXPECT_EQ(asked.exit_code, 0) << asked.err;
        EXPECT_LT(asked.elapsed.count(), 1.0) << "a new client of the server waited for the stopped sweep";
        if (route_.way.starts_with("pipewire")) {
            for (const auto& node : running_nodes(client_))
                EXPECT_TRUE(node == "sweep-sink" || node == "sweep-recorder") << "left running: " << node;
        }
        std::this_thread::sleep_for(500ms);
        const double recorded_ms = ms_between(before, recorded_samples());
        EXPECT_GE(recorded_ms, 250) << "the recorder was held up while sweep was stopped";
        std::printf("%s, stopped %s: a new client answered in %.0f ms; %.0f ms recorded meanwhile\n",
                    route_.name.c_str(), moment.name, asked.elapsed.count() * 1000, recorded_ms);
    }
};

const char* const stopped_routes[] = {"pipewire-native", "pipewire-alsa", "jack-native"};

INSTANTIATE_TEST_SUITE_P(Routes, StoppedAsAJob, ::testing::ValuesIn(stopped_routes),
                         [](const auto& info) { return test_name(route_named(info.param)); });

// One run, stopped at each moment in turn and continued: it runs its course to the end.
TEST_P(StoppedAsAJob, TheServerAnswersItsOtherClientsAndTheRunCompletes)
{
    start_recording();
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    as_a_job.stdout_path = server_ / "rows";
    process sweep({SWEEP}, as_a_job);
    for (const auto& moment : stop_moments) {
        ASSERT_TRUE(wait_for_rows(as_a_job.stdout_path, moment.rows, 30s)) << moment.name;
        std::this_thread::sleep_for(moment.in);
        sweep.signal(moment.signal);
        ASSERT_TRUE(wait_stopped(sweep, 2000ms)) << moment.name << ": sweep should stop; its state is " << sweep.state();
        expect_server_runs_on(moment);
        sweep.signal(SIGCONT);
    }
    finished done = sweep.wait(60s);
    stop_recording();
    done.out = read_file(as_a_job.stdout_path);
    expect_complete_run(done);
}

// ---- JACK: the user's routing of sweep:out

class JackRouting : public SoundServer {
protected:
    void SetUp() override { start(route_named("jack-native")); }

    // The ports sweep:out is connected to, as jack_lsp lists them.
    std::vector<std::string> connections() const
    {
        const finished listed = run({"/usr/bin/jack_lsp", "-c", "sweep:out"}, client_, 10s);
        std::vector<std::string> ports;
        for (const auto& line : split_lines(listed.out))
            if (line.starts_with("   "))
                ports.push_back(line.substr(line.find_first_not_of(' ')));
        std::sort(ports.begin(), ports.end());
        return ports;
    }

    // Waits for sweep:out to be connected (a new client, or one that joins again after a stop),
    // and for its connections to settle.
    std::vector<std::string> connections_made() const
    {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (connections().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        return connections();
    }

    void jack(const char* tool, const std::string& from, const std::string& to) const
    {
        const finished done = run({std::string("/usr/bin/") + tool, from, to}, client_, 10s);
        EXPECT_EQ(done.exit_code, 0) << tool << " " << from << " " << to << ": " << done.err;
    }
};

// jack_deactivate drops every connection of a client: the ones the user made are made again as
// sweep joins the graph after Ctrl-Z, and the physical ports only where it had none.
TEST_F(JackRouting, TheUsersConnectionsOfSweepOutAreMadeAgainAfterCtrlZ)
{
    // A client of the user's with a port to route sweep to: the recorder, not told to follow it.
    const std::string recorder_port = client_.environment.at("JACK_DEFAULT_SERVER") + "-recorder:in";
    process recorder({JACK_RECORDER, server_ / "recorded"}, client_);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(server_ / "recorded") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms); // made once its port takes connections
    auto as_a_job = client_;
    as_a_job.own_process_group = true;
    process sweep({SWEEP}, as_a_job);
    const std::vector<std::string> physical{"system:playback_1", "system:playback_2"};
    ASSERT_EQ(connections_made(), physical) << "a new client is heard at the first two physical ports";

    struct routing {
        const char* name;
        std::vector<std::string> connect, disconnect, expected;
    };
    const routing routings[] = {
        {"to the recorder alone", {recorder_port}, physical, {recorder_port}},
        {"to the recorder and one physical port", {physical[0]}, {}, {recorder_port, physical[0]}},
        {"to nothing", {}, {recorder_port, physical[0]}, physical},
    };
    for (const auto& routed : routings) {
        SCOPED_TRACE(routed.name);
        for (const auto& port : routed.connect)
            jack("jack_connect", "sweep:out", port);
        for (const auto& port : routed.disconnect)
            jack("jack_disconnect", "sweep:out", port);
        auto expected = routed.expected;
        std::sort(expected.begin(), expected.end());
        sweep.signal(SIGTSTP);
        ASSERT_TRUE(wait_stopped(sweep, 2000ms)) << "sweep should stop on Ctrl-Z";
        EXPECT_EQ(connections(), std::vector<std::string>{}) << "out of the graph while stopped";
        sweep.signal(SIGCONT);
        EXPECT_EQ(connections_made(), expected);
    }
    expect_complete_run(sweep.wait(60s));
    recorder.end(SIGINT, 10s);
}

} // namespace
