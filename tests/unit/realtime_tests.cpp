// Realtime priority for the sound thread: granted or refused, the answer is the truth, and a
// refusal leaves the thread as it was.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "writer/realtime.h"

namespace {

TEST(Realtime, WhatItSaysIsHowTheThreadIsScheduled)
{
    std::thread([] {
        const bool granted = platform::ask_realtime();
        int policy = -1;
        sched_param param{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
        if (granted) {
            EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
            EXPECT_NE(sched_getscheduler(0) & SCHED_RESET_ON_FORK, 0) << "not inherited by a program it starts";
            EXPECT_GE(param.sched_priority, 1);
            EXPECT_LE(param.sched_priority, 3) << "a low priority, below a sound server's";
        } else {
            EXPECT_EQ(policy, SCHED_OTHER) << "refused, the thread runs as before";
        }
        std::printf("realtime priority %s\n", granted ? "granted" : "refused");
    }).join();
}

} // namespace
