// The writer thread's hand-over with Beep, with a simulated device in place of ALSA's: a tone is
// handed over at once, whatever the device does; only the first waits, bounded, for the stream
// to play; the end of the run waits for the last tone to be heard, bounded too, even when the
// device is stuck in a call, as a sound library on a frozen server is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <thread>

#include "doubles/simulated_device.h"
#include "writer/writer_thread.h"

namespace {

using namespace std::chrono_literals;
using platform::clock_type;
using platform::writer_thread;

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::unique_ptr<writer_thread> start(const std::shared_ptr<simulated_device_log>& log, std::chrono::milliseconds hidden = {})
{
    return std::make_unique<writer_thread>([log, hidden] {
        return std::make_unique<simulated_device>(log, platform::stream_format{48000, 1024, 4096}, true, hidden);
    });
}

TEST(SoundThread, ToneIsHandedOverAtOnceAndHeardOnceTheStreamPlays)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    const auto before = clock_type::now();
    const auto played = sound->play(440, 100);
    EXPECT_TRUE(played.heard);
    EXPECT_GE(played.asked, before);
    EXPECT_LT(ms(clock_type::now() - before), 50) << "a row should not wait for the device";
    std::this_thread::sleep_for(300ms);
    sound.reset();
    const std::scoped_lock lock(log->mutex);
    EXPECT_GT(std::count_if(log->heard.begin(), log->heard.end(), [](auto s) { return s != 0; }), 4000);
}

// A frozen server blocks its plugin inside a call: rows go on at once, and say their tones are
// not heard; the end of the run does not wait for the thread longer than its bound.
TEST(SoundThread, ADeviceStuckInACallHoldsUpNoRowAndNotTheEnd)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    log->blocks = true;
    std::this_thread::sleep_for(200ms);
    for (int row = 0; row < 3; ++row) {
        const auto before = clock_type::now();
        EXPECT_FALSE(sound->play(440, 100).heard) << "row " << row;
        EXPECT_LT(ms(clock_type::now() - before), 50) << "row " << row;
    }
    const auto ending = clock_type::now();
    sound.reset();
    EXPECT_LT(ms(clock_type::now() - ending), 1500) << "a stuck thread should be left behind";
    log->blocks = false; // lets the thread left behind go
}

// A frozen server holds its plugin inside the device's open: the first tone waits a while, as
// for a server slow to take a new stream, then no longer, rather than its whole bound.
TEST(SoundThread, TheFirstToneWaitsNotItsWholeBoundForADeviceStuckOpening)
{
    auto log = std::make_shared<simulated_device_log>();
    log->blocks = true; // the open never returns until let go
    auto sound = start(log);
    const auto before = clock_type::now();
    EXPECT_FALSE(sound->wait_playing(before + 3s));
    EXPECT_GE(ms(clock_type::now() - before), 450) << "an open may take a while on a server that answers";
    EXPECT_LT(ms(clock_type::now() - before), 1500) << "the thread is stuck: the wait should end";
    EXPECT_FALSE(sound->play(440, 100).heard);
    log->blocks = false; // the server wakes
    std::this_thread::sleep_for(100ms); // the thread comes back from the open and names its next turn
    EXPECT_TRUE(sound->wait_playing(clock_type::now() + 3s)) << "the stream should play once the open returns";
}

// Left behind, the thread is told so once and for all: the end says so each time it is asked,
// a stop waits for no answer, and the thread, back from its call, parks without closing the
// device, as a library it came back into may be torn down.
TEST(SoundThread, AThreadLeftBehindParksWhenItComesBackAndClosesNothing)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    log->blocks = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sound->finish()) << "a thread stuck in a call should be left behind";
    EXPECT_FALSE(sound->finish()) << "and said to be, when asked again";
    const auto stopped = clock_type::now();
    sound->suspend(300ms);
    EXPECT_LT(ms(clock_type::now() - stopped), 50) << "nobody is left to answer a stop";
    sound->resume();
    log->blocks = false;
    std::this_thread::sleep_for(300ms);
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->closes, 0) << "back from its call, the thread should park, the device as it is";
}

// The first tone waits for a stream that is starting, up to its bound (a server may take a new
// stream late); without a device it does not wait, and the thread tries again meanwhile.
TEST(SoundThread, TheFirstToneWaitsForAStartingStreamOnlyUpToItsBound)
{
    {
        auto log = std::make_shared<simulated_device_log>();
        log->stalled = true; // opens, and never plays
        auto sound = start(log);
        const auto before = clock_type::now();
        EXPECT_FALSE(sound->wait_playing(before + 700ms));
        EXPECT_GE(ms(clock_type::now() - before), 690);
        EXPECT_LT(ms(clock_type::now() - before), 1200);
    }
    auto log = std::make_shared<simulated_device_log>();
    log->fails_to_open = true;
    auto sound = start(log);
    const auto before = clock_type::now();
    EXPECT_FALSE(sound->wait_playing(before + 3s));
    EXPECT_LT(ms(clock_type::now() - before), 200) << "without a device, nothing to wait for";
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(sound->play(440, 100).heard);
    const auto ending = clock_type::now();
    sound.reset();
    EXPECT_LT(ms(clock_type::now() - ending), 200) << "nothing to wait for without a device";
    const std::scoped_lock lock(log->mutex);
    EXPECT_GE(log->opens, 2) << "the device should be tried again";
}

// The terminal's stop is held back while Beep holds the thread's lock, never for the whole of
// the first tone's wait for a stream that is slow to start (up to seconds): it is taken at once.
std::atomic<clock_type::rep> stop_taken{0};

TEST(SoundThread, AStopComingWhileTheFirstToneWaitsIsTakenAtOnce)
{
    auto log = std::make_shared<simulated_device_log>();
    log->stalled = true; // opens, and never plays
    auto sound = start(log);
    struct sigaction taken {}, before {};
    taken.sa_handler = [](int) { stop_taken.store(clock_type::now().time_since_epoch().count()); };
    sigemptyset(&taken.sa_mask);
    ASSERT_EQ(sigaction(SIGTSTP, &taken, &before), 0);
    stop_taken.store(0);
    const pthread_t waiting = pthread_self();
    clock_type::time_point sent;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        sent = clock_type::now();
        pthread_kill(waiting, SIGTSTP);
    });
    EXPECT_FALSE(sound->wait_playing(clock_type::now() + 1s));
    stopper.join();
    sigaction(SIGTSTP, &before, nullptr);
    ASSERT_NE(stop_taken.load(), 0) << "the stop should have been taken";
    EXPECT_LT(ms(clock_type::time_point(clock_type::duration(stop_taken.load())) - sent), 100)
        << "the stop should be taken while the first tone waits, not after";
}

// The run ends only once its last tone has been heard to its end, behind a 150 ms output path
// too: the lag after the tone's duration.
TEST(SoundThread, TheEndWaitsUntilTheLastToneHasBeenHeard)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log, 150ms);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    const auto [heard, asked] = sound->play(440, 100);
    ASSERT_TRUE(heard);
    platform::sleep_until(asked + 100ms); // as Beep does
    sound.reset();
    const double ended = ms(clock_type::now() - asked);
    EXPECT_GE(ended, 100 + 150 + 42) << "the end should wait for the tone to be heard, behind what is kept ahead";
    EXPECT_LT(ended, 100 + 150 + 42 + 10 + 500);
}

// The terminal's stop: the thread closes the device at once, as asked without a lock, and
// opens none until the sound is asked for again; then it plays again.
TEST(SoundThread, SilencedItClosesTheDeviceUntilAskedForSoundAgain)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    const auto before = clock_type::now();
    EXPECT_TRUE(sound->suspend(300ms));
    EXPECT_LT(ms(clock_type::now() - before), 150) << "the device should be closed at once";
    {
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->closes, 1);
    }
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(sound->play(440, 100).heard) << "no tone while silenced";
    {
        const std::scoped_lock lock(log->mutex);
        EXPECT_EQ(log->opens, 1) << "no device opened while silenced";
    }
    sound->resume();
    const auto again = clock_type::now();
    while (!sound->wait_playing(clock_type::now() + 100ms) && clock_type::now() < again + 3s)
        std::this_thread::sleep_for(10ms); // until the thread has taken the call and opened a device
    EXPECT_TRUE(sound->play(440, 100).heard);
    const std::scoped_lock lock(log->mutex);
    EXPECT_EQ(log->opens, 2);
}

// A thread stuck in the sound library cannot answer: the stop waits no longer than its bound.
TEST(SoundThread, SilencingAStuckThreadWaitsOnlyItsBound)
{
    auto log = std::make_shared<simulated_device_log>();
    auto sound = start(log);
    ASSERT_TRUE(sound->wait_playing(clock_type::now() + 3s));
    log->blocks = true;
    std::this_thread::sleep_for(100ms);
    const auto before = clock_type::now();
    EXPECT_FALSE(sound->suspend(200ms));
    EXPECT_GE(ms(clock_type::now() - before), 195);
    EXPECT_LT(ms(clock_type::now() - before), 400);
    log->blocks = false;
    sound->resume();
}

} // namespace
