// random(lo, hi): the window, one draw per call, repeatable from the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

// Pins down random(lo, hi) by comparing it with the C library generator: a test seeds std::srand,
// draws, and checks either the window or the exact std::rand values that went in. That generator's
// state is shared by the whole process, so each test seeds before drawing, and one extra or
// missing draw shifts everything after it.
int random(int lo, int hi);

namespace {

std::vector<int> draws(unsigned seed, int count, int lo, int hi)
{
    std::srand(seed);
    std::vector<int> result;
    for (int i = 0; i < count; ++i)
        result.push_back(random(lo, hi));
    return result;
}

TEST(Random, WindowAroundZeroYieldsEveryValueAndNothingElse)
{
    std::set<int> seen;
    for (const int value : draws(7, 20000, -10, 10)) {
        ASSERT_GE(value, -10);
        ASSERT_LE(value, 10);
        seen.insert(value);
    }
    // Both ends count, so the window holds 10 - (-10) + 1 = 21 values; with the bounds asserted
    // above, 21 distinct ones means none is missing.
    EXPECT_EQ(seen.size(), 21u) << "every value from -10 to 10 should come up in 20000 draws";
}

TEST(Random, StaysInsideEveryWindowTheSweepUses)
{
    std::srand(11);
    for (int row = 0; row < 100; ++row)
        for (int draw = 0; draw < 200; ++draw) {
            const int value = random(row - 10, row + 10);
            ASSERT_GE(value, row - 10) << "row " << row;
            ASSERT_LE(value, row + 10) << "row " << row;
        }
}

TEST(Random, EqualBoundsGiveThatValueAndStillTakeOneDraw)
{
    for (const int bound : {-5, 0, 42}) {
        std::srand(3);
        std::rand(); // the draw random() should take
        const int expected_next = std::rand();

        std::srand(3);
        EXPECT_EQ(random(bound, bound), bound);
        // After the replayed seed this is the second value only if random() took the first, even
        // with one possible answer.
        EXPECT_EQ(std::rand(), expected_next) << "random(" << bound << ", " << bound
                                              << ") should consume exactly one draw";
    }
}

TEST(Random, EachCallTakesExactlyOneDraw)
{
    std::srand(5);
    for (int i = 0; i < 10; ++i)
        random(-10, 10);
    const int after_ten = std::rand();

    std::srand(5);
    for (int i = 0; i < 10; ++i)
        std::rand();
    EXPECT_EQ(std::rand(), after_ten);
}

TEST(Random, IsTheRemainderOfTheDrawOverTheWidth)
{
    std::srand(9);
    std::vector<int> raw;
    for (int i = 0; i < 50; ++i)
        raw.push_back(std::rand());
    // draws() seeds with 9 again, so its values come from the same draws as raw: a raw 50 would
    // give 3 + 50 % 21 = 11.
    const auto values = draws(9, 50, 3, 23);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(values[i], 3 + raw[i] % 21) << "draw " << i;
}

TEST(Random, EqualSeedsGiveEqualSequences)
{
    EXPECT_EQ(draws(1234, 500, -10, 10), draws(1234, 500, -10, 10));
    EXPECT_NE(draws(1234, 500, -10, 10), draws(1235, 500, -10, 10));
}

} // namespace
