// Which back end plays: the table's order when nothing is named, SWEEP_SOUND's names and aliases
// in any case, and a name that names none, said once.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sound_choice.h"

namespace {

using platform::choose_sound;
using platform::sound_backend;
using platform::sound_output;

// A back end that plays nothing; each probe says which it was and whether it had to answer.
class fake_output final : public sound_output {
public:
    bool wait_playing(platform::clock_type::time_point) override { return true; }
    play_result play(std::uint32_t, std::uint32_t) override { return {true, platform::clock_type::now()}; }
    bool suspend(platform::clock_type::duration) override { return true; }
    void resume() override {}
    bool finish() override { return true; }
};

std::vector<std::string> probes; // "name must_answer", in the order made
bool answers[3] = {};           // whether each fake's server answers

// K is a template argument so that each fake is a plain function of its own, with no captured
// state; it indexes both names and answers.
template <int K>
std::unique_ptr<sound_output> fake_open(bool must_answer)
{
    static const char* names[] = {"first", "second", "last"};
    probes.push_back(std::string(names[K]) + (must_answer ? " must answer" : " waits"));
    // Only a probe that must answer can fail. One that may wait gets its output even when its
    // server is down, which is why the named cases expect a back end with every answer false.
    if (must_answer && !answers[K])
        return nullptr;
    return std::make_unique<fake_output>();
}

// Row order is the priority under test. The unbuilt row has a null open and no fake, so last is
// the fourth row but K = 2.
constexpr sound_backend table[] = {
    {"first", {"1st", ""}, fake_open<0>},
    {"second", {"pulse", "pulseaudio"}, fake_open<1>},
    {"unbuilt", {"", ""}, nullptr},
    {"last", {"", ""}, fake_open<2>},
};

struct choice_case {
    const char* name;
    const char* named; // SWEEP_SOUND, or null
    // Indexed by K, not by table row: first, second, last.
    bool answer[3];
    std::vector<std::string> probed;
    bool chosen; // a back end came of it
    bool said;   // standard error had a line on it
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// struct's bytes.
void PrintTo(const choice_case& c, std::ostream* out)
{
    *out << c.name;
}

class SoundChoice : public ::testing::TestWithParam<choice_case> {};

// The probes list shows where the search stopped: with answers false, true, true, first is
// refused, second opens, and last is never tried. The names also become test names, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Names, SoundChoice,
    ::testing::Values(
        choice_case{"unset_first_answers", nullptr, {true, true, true}, {"first must answer"}, true, false},
        choice_case{"unset_in_priority_order", nullptr, {false, false, true},
                    {"first must answer", "second must answer", "last must answer"}, true, false},
        choice_case{"unset_none_answers", nullptr, {false, false, false},
                    {"first must answer", "second must answer", "last must answer"}, false, false},
        choice_case{"empty_is_unset", "", {false, true, true}, {"first must answer", "second must answer"}, true, false},
        choice_case{"named_alone_waits", "second", {false, false, false}, {"second waits"}, true, false},
        choice_case{"named_in_capitals", "SECOND", {false, false, false}, {"second waits"}, true, false},
        choice_case{"alias", "pulse", {false, false, false}, {"second waits"}, true, false},
        choice_case{"second_alias_mixed_case", "PulseAudio", {false, false, false}, {"second waits"}, true, false},
        choice_case{"first_alias", "1st", {false, false, false}, {"first waits"}, true, false},
        choice_case{"named_but_not_built_is_silent", "unbuilt", {true, true, true}, {}, false, false},
        choice_case{"unknown_is_said_then_unset", "pipwire", {false, true, true},
                    {"first must answer", "second must answer"}, true, true},
        choice_case{"a_prefix_is_unknown", "sec", {true, true, true}, {"first must answer"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SoundChoice, TakesTheNamedBackEndAloneOrTheFirstThatAnswers)
{
    const auto& c = GetParam();
    // The probes outlive a case, so those of the one before must go first.
    probes.clear();
    // The fakes are plain functions that cannot see the test's parameter; they read this copy,
    // which must be in place before choose_sound runs.
    std::copy(std::begin(c.answer), std::end(c.answer), std::begin(answers));
    // Stands in for standard error, so the complaint can be read back and compared whole.
    std::FILE* complaints = std::tmpfile();
    ASSERT_NE(complaints, nullptr);

    const auto chosen = choose_sound(table, c.named, complaints);

    EXPECT_EQ(probes, c.probed);
    EXPECT_EQ(chosen != nullptr, c.chosen);
    // A stream that was just written must be repositioned before it is read, and the reading has
    // to start at the beginning.
    std::rewind(complaints);
    std::string said;
    // ch is an int so that EOF stays distinct from every byte.
    for (int ch; (ch = std::fgetc(complaints)) != EOF;)
        said += static_cast<char>(ch);
    std::fclose(complaints);
    if (c.said) {
        // c.named is joined to a string here, so a case with said set must not have a null name.
        // The list in the message includes unbuilt, though it cannot be opened.
        EXPECT_EQ(said, std::string("sweep: SWEEP_SOUND=") + c.named
                            + " names no sound back end; choosing as if it were unset (first, second, unbuilt, last)\n");
    } else {
        EXPECT_EQ(said, "");
    }
}

TEST(SoundBackends, ServersOwnLibrariesComeBeforeAlsa)
{
    const auto rows = platform::sound_backends();
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.emplace_back(row.name);
    // From here on it is the program's own table, not the fakes; the whole order is compared, so
    // adding or moving a row means changing this list.
    EXPECT_EQ(names, (std::vector<std::string>{"jack", "pipewire", "pulse", "alsa"}));
    // An assertion rather than an expectation, since the next line dereferences the row found.
    ASSERT_NE(platform::named_backend(rows, "ALSA"), nullptr);
    EXPECT_EQ(platform::named_backend(rows, "ALSA")->name, "alsa");
    ASSERT_NE(platform::named_backend(rows, "PulseAudio"), nullptr);
    EXPECT_EQ(platform::named_backend(rows, "PulseAudio")->name, "pulse");
    // The last row is alsa by the order checked above; only its open function is looked at, so no
    // sound device is needed.
    EXPECT_NE(rows.back().open, nullptr) << "ALSA's default is always built";
}

} // namespace
