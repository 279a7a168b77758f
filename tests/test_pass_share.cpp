// What a camera may read in one pass of the receive loop: the share, the
// credit of a read that came back short, and the bounds that keep a pass
// short and every read inside the receive buffer.
#include "qvpark_internal.h"

#include <gtest/gtest.h>

#include <random>

TEST(PassShare, ShareByConnectedCameras)
{
    struct { int cameras, share; } cases[] = {
        {0, QV_PASS_BUDGET}, {1, QV_PASS_BUDGET}, {2, QV_PASS_BUDGET / 2},
        {7, QV_PASS_BUDGET / 7}, {8, QV_PASS_SHARE}, {50, QV_PASS_SHARE},
        {QV_MAX_CAMERAS, QV_PASS_SHARE}, {-1, QV_PASS_BUDGET},
    };
    for (auto c : cases)
        EXPECT_EQ(Pass_Share(c.cameras), c.share) << c.cameras << " cameras";
}

TEST(PassShare, ShortReadMayBeMadeUpOnceAndNoFurther)
{
    const int s = QV_PASS_SHARE;
    struct { int allowed; long long got; int credit; } cases[] = {
        {s, s, 0},              // full: nothing owed
        {s, s - 100, 100},      // short by 100
        {s, 1, s - 1},
        {2 * s, 10, s},         // owed more than a share: one share
        {s, 0, 0},              // end of stream or nothing there
        {s, -1, 0},             // a wake-up without bytes
        {s, s + 5, 0},          // never negative
    };
    for (auto c : cases)
        EXPECT_EQ(Pass_CreditAfter(c.allowed, c.got, s), c.credit)
            << c.allowed << " allowed, " << c.got << " got";
}

// Whatever the reads return, no read is allowed more than two shares nor
// more than the receive buffer holds, for any number of cameras.
TEST(PassShare, AllowanceStaysInsideTheBufferAndTwoShares)
{
    std::mt19937 rng(13);
    for (int cameras : {1, 2, 3, 7, 8, 50, QV_MAX_CAMERAS}) {
        int share = Pass_Share(cameras);
        int credit = 0;
        for (int turn = 0; turn < 2000; ++turn) {
            int allowed = Pass_Allowance(share, credit);
            ASSERT_LE(allowed, QV_PASS_BUDGET) << cameras;
            ASSERT_LE(allowed, 2 * share) << cameras;
            ASSERT_GE(allowed, share) << cameras;
            long long got = static_cast<long long>(rng() % (allowed + 2)) - 1;
            credit = Pass_CreditAfter(allowed, got, share);
            ASSERT_GE(credit, 0);
            ASSERT_LE(credit, share);
        }
    }
    EXPECT_EQ(Pass_Allowance(QV_PASS_SHARE, -5), QV_PASS_SHARE);
    EXPECT_EQ(Pass_Allowance(QV_PASS_BUDGET, QV_PASS_BUDGET), QV_PASS_BUDGET);
}

// A short read's credit is for the camera's turn in the very next pass: a
// camera that sent a little and then waited (its next turn passes later)
// reads one share like everybody else.
TEST(PassShare, CreditOnlyForTheNextPass)
{
    const int s = QV_PASS_SHARE;
    struct { int passesBetween; int allowed; } cases[] = {
        {0, s + (s - 100)},   // read again in the next pass
        {1, s},               // a pass without its turn in between
        {5, s},
    };
    for (auto c : cases) {
        Pass_Reset();
        SlotExtra extra{};
        Pass_NoteTurn(&extra, Pass_AllowanceFor(&extra, s), 100, s);
        Pass_Served(0, 2);
        for (int k = 0; k < c.passesBetween; ++k)
            Pass_Served(1, 2);   // only the other camera
        EXPECT_EQ(c.allowed, Pass_AllowanceFor(&extra, s)) << c.passesBetween;
    }
    Pass_Reset();
}

// The pass after one that served slot k starts at k + 1, wrapping, and a
// pass that served nobody moves nothing.
TEST(PassShare, NextPassStartsAfterTheFirstServed)
{
    Pass_Reset();
    EXPECT_EQ(0, Pass_FirstSlot(3));
    struct { int served, cameras, first; } steps[] = {
        {0, 3, 1}, {2, 3, 0}, {-1, 3, 0}, {1, 3, 2}, {1, 2, 0}, {4, 5, 0}, {2, 5, 3},
    };
    for (auto st : steps) {
        Pass_Served(st.served, st.cameras);
        EXPECT_EQ(st.first, Pass_FirstSlot(st.cameras)) << st.served << "/" << st.cameras;
    }
    // Fewer cameras than the slot it would start at: from the first.
    EXPECT_EQ(0, Pass_FirstSlot(2));
    Pass_Reset();
}
