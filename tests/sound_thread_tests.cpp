// The sound thread's hand-over with Beep, with a test double in place of the sound device: a
// player that takes as long as each test tells it, as a sound library stuck on a frozen server
// would, and records what it was asked to play.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sound_thread.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::sound_thread;

// What the double did; shared with the test, and outliving a sound thread left behind.
struct player_log {
    std::mutex mutex;
    std::vector<std::uint32_t> played;           // the frequencies it was given, in order
    std::vector<bool> wanted_at_end;             // what wanted() said as each play ended
    std::vector<clock_type::duration> takes;     // how long each play takes; later ones as the last
    clock_type::duration patience{};             // what the player says it may take past a tone's end
    std::atomic<int> finished{0};                // plays answered, and readied after
};

class slow_player final : public platform::tone_player {
public:
    explicit slow_player(std::shared_ptr<player_log> log) : log_(std::move(log)) {}

    bool play(std::uint32_t frequency_hz, std::uint32_t, clock_type::time_point, const std::function<bool()>& wanted) override
    {
        clock_type::duration take{};
        {
            const std::scoped_lock lock(log_->mutex);
            const std::size_t n = log_->played.size();
            take = log_->takes.at(std::min(n, log_->takes.size() - 1));
            log_->played.push_back(frequency_hz);
        }
        std::this_thread::sleep_for(take);
        const bool still = wanted();
        {
            const std::scoped_lock lock(log_->mutex);
            log_->wanted_at_end.push_back(still);
        }
        return true; // the double always claims its tone was heard, late or not
    }

    // Called once the play's answer is in the hand-over, so a test that waits for it knows
    // the thread is free again.
    void get_ready() override { ++log_->finished; }

    clock_type::duration patience() const override { return log_->patience; }

private:
    std::shared_ptr<player_log> log_;
};

class SoundThread : public ::testing::Test {
protected:
    // A sound thread whose player takes the given times; a row waits for it past its tone's
    // end as long as the player's patience and the margin. The time limits below leave a
    // machine running other tests beside these some 100 ms of slack, and still fail the
    // faults they look for by as much.
    std::unique_ptr<sound_thread> start(std::vector<clock_type::duration> takes, clock_type::duration patience = {},
                                        clock_type::duration margin = 100ms)
    {
        log_->takes = std::move(takes);
        log_->patience = patience;
        return std::make_unique<sound_thread>([log = log_] { return std::make_unique<slow_player>(log); }, margin);
    }

    // A 100 ms tone through the thread; how long the call took, and whether it was heard.
    std::pair<clock_type::duration, bool> beep(sound_thread& sound, std::uint32_t frequency_hz)
    {
        const auto begin = clock_type::now();
        const bool heard = sound.play(frequency_hz, 100, begin + 100ms);
        return {clock_type::now() - begin, heard};
    }

    std::size_t plays()
    {
        const std::scoped_lock lock(log_->mutex);
        return log_->played.size();
    }

    void wait_until_finished(int plays)
    {
        const auto give_up = clock_type::now() + 5s;
        while (log_->finished < plays && clock_type::now() < give_up)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(log_->finished, plays);
    }

    std::shared_ptr<player_log> log_ = std::make_shared<player_log>();
};

TEST_F(SoundThread, AnswersEachToneOnceItHasPlayed)
{
    auto sound = start({100ms}, {}, 1s);
    for (const std::uint32_t pitch : {440u, 445u, 450u}) {
        const auto [took, heard] = beep(*sound, pitch);
        EXPECT_TRUE(heard) << pitch << " Hz";
        EXPECT_GE(took, 100ms) << pitch << " Hz: answered before its tone had played";
        EXPECT_LT(took, 600ms) << pitch << " Hz: the row waited for its bound, not for the answer";
    }
    EXPECT_EQ(log_->played, (std::vector<std::uint32_t>{440, 445, 450}));
    EXPECT_EQ(log_->wanted_at_end, (std::vector<bool>{true, true, true}));
}

// The thread is stuck for 600 ms on the first tone (a frozen server). Its row gives up at the
// tone's end plus the patience; the rows while it is still stuck are silent at once, and their
// tones are never played later; its late answer is not taken for theirs; and once it is back,
// the next row plays again.
TEST_F(SoundThread, AThreadAnsweringLateAnswersOnlyTheRowItWasWorkingFor)
{
    auto sound = start({600ms, 100ms});

    const auto [first_took, first_heard] = beep(*sound, 440);
    EXPECT_FALSE(first_heard) << "the row gave up on its tone";
    EXPECT_GE(first_took, 200ms) << "the row should wait out its tone and the patience";
    EXPECT_LT(first_took, 500ms) << "the row should not wait for a stuck thread past its bound";

    // Asked while the thread is still stuck: silent at once, and not queued.
    std::this_thread::sleep_for(100ms);
    const auto [second_took, second_heard] = beep(*sound, 445);
    EXPECT_FALSE(second_heard) << "a tone that was never played was reported heard";
    EXPECT_LT(second_took, 100ms) << "a row should not wait for a thread that is still busy";

    // The thread comes back at 600 ms, claiming the first tone was heard; the row that asks
    // meanwhile must not take that answer for its own.
    wait_until_finished(1);
    const auto [third_took, third_heard] = beep(*sound, 450);
    EXPECT_TRUE(third_heard);
    EXPECT_GE(third_took, 100ms);

    EXPECT_EQ(log_->played, (std::vector<std::uint32_t>{440, 450})) << "the silent row's tone was played late";
    EXPECT_EQ(log_->wanted_at_end, (std::vector<bool>{false, true}))
        << "the stuck tone should learn that its row has moved on";
}

// Rows that race a thread answering right at their bound: every call keeps within its bound
// and no answer is counted twice, whatever the interleaving.
TEST_F(SoundThread, RowsRacingLateAnswersStayWithinTheirBound)
{
    auto sound = start({195ms, 205ms, 200ms});
    int heard = 0;
    for (int row = 0; row < 20; ++row) {
        const auto [took, was_heard] = beep(*sound, 440 + row);
        heard += was_heard;
        EXPECT_LT(took, 350ms) << "row " << row;
        std::this_thread::sleep_for(10ms);
    }
    wait_until_finished(static_cast<int>(plays()));
    int wanted = 0;
    const std::scoped_lock lock(log_->mutex);
    for (const bool w : log_->wanted_at_end)
        wanted += w;
    EXPECT_LE(heard, wanted) << "a row counted a tone as heard whose row had moved on";
}

// A player that may take long with its tone (a new device, say) says so, and the row waits for
// it that much longer.
TEST_F(SoundThread, ARowWaitsAsLongAsThePlayerMayTake)
{
    auto sound = start({400ms}, 300ms);
    const auto [took, heard] = beep(*sound, 440);
    EXPECT_TRUE(heard) << "the row gave up before the player's patience was up";
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 700ms);
}

TEST_F(SoundThread, EndsPromptlyEvenWhileTheThreadIsStuck)
{
    auto sound = start({3s});
    beep(*sound, 440);
    const auto begin = clock_type::now();
    sound.reset();
    EXPECT_LT(clock_type::now() - begin, 400ms) << "the end of the run should not wait for a stuck thread";
}

TEST_F(SoundThread, EndsByJoiningAFreeThread)
{
    auto sound = start({100ms});
    beep(*sound, 440);
    const auto begin = clock_type::now();
    sound.reset();
    EXPECT_LT(clock_type::now() - begin, 1s);
    EXPECT_EQ(log_->finished, 1);
}

} // namespace
