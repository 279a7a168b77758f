// When the receive loop polls before it sleeps: at once while waits are
// short, never while they are long, and never for long in vain.
#include "qvpark_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

const long long kShort = QV_SPIN_MAX_US;       // still caught by polling
const long long kLong = QV_SPIN_MAX_US + 1;    // would not have been

// Feeds the waits; returns the window in force before each one.
std::vector<int> Windows(const std::vector<long long> &waits)
{
    WaitSpin_Reset(true);
    std::vector<int> seen;
    for (long long w : waits) {
        seen.push_back(WaitSpin_WindowUs());
        WaitSpin_Note(w);
    }
    return seen;
}

}  // namespace

TEST(WaitSpin, PollsOnlyWhileRecentWaitsAreShort)
{
    WaitSpin_Reset(true);
    EXPECT_EQ(WaitSpin_WindowUs(), 0) << "a new run sleeps at once";

    struct Case { const char *what; std::vector<long long> waits; int last; };
    std::vector<Case> cases = {
        {"a burst of short waits", std::vector<long long>(6, kShort), QV_SPIN_MAX_US},
        {"short then long, as gate rounds go",
         {kShort, 300, kShort, 300, kShort, 300, kShort, 300, kShort, 300, kShort, 300},
         QV_SPIN_MAX_US},
        {"only long waits", std::vector<long long>(40, kLong), 0},
        {"one short wait among long ones", {kLong, kLong, kShort, kLong, kLong}, 0},
        {"a wait of no time", {0, 0, 0, 0}, QV_SPIN_MAX_US},
    };
    for (const Case &c : cases) {
        std::vector<int> w = Windows(c.waits);
        EXPECT_EQ(WaitSpin_WindowUs(), c.last) << c.what;
        for (int x : w)
            EXPECT_TRUE(x == 0 || x == QV_SPIN_MAX_US) << c.what;
    }

    // A burst learns to poll within three waits; idleness after it stops
    // polling within a dozen.
    std::vector<long long> burstThenIdle(3, kShort);
    burstThenIdle.resize(3 + 30, 1000000);
    std::vector<int> w = Windows(burstThenIdle);
    EXPECT_EQ(w[3], QV_SPIN_MAX_US);
    int polledIdle = 0;
    for (size_t i = 3; i < w.size(); ++i)
        polledIdle += w[i] != 0;
    EXPECT_GT(polledIdle, 0);
    EXPECT_LE(polledIdle, 12);
    EXPECT_EQ(w.back(), 0);
}

// With one processor the loop never polls, however short the waits.
TEST(WaitSpin, NeverPollsOnOneProcessor)
{
    WaitSpin_Reset(false);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(WaitSpin_WindowUs(), 0) << "wait " << i;
        WaitSpin_Note(i % 3);
    }
}

// Whatever the mix of waits, the polling that caught nothing stays within
// two windows per wait it could catch, plus the tail after the last burst.
TEST(WaitSpin, PollingInVainIsBoundedByTheShortWaits)
{
    std::mt19937 rng(7);
    for (double shareShort : {0.0, 0.02, 0.1, 0.2, 0.25, 0.3, 0.5, 0.9, 1.0}) {
        std::bernoulli_distribution isShort(shareShort);
        std::uniform_int_distribution<long long> shortUs(0, kShort), longUs(kLong, 5000000);
        WaitSpin_Reset(true);
        long long inVain = 0, shorts = 0;
        for (int i = 0; i < 20000; ++i) {
            int window = WaitSpin_WindowUs();
            ASSERT_GE(window, 0);
            ASSERT_LE(window, QV_SPIN_MAX_US);
            if (isShort(rng)) {
                ++shorts;
                WaitSpin_Note(shortUs(rng));
            } else {
                inVain += window;
                WaitSpin_Note(longUs(rng));
            }
        }
        EXPECT_LE(inVain, (2 * shorts + 12) * QV_SPIN_MAX_US) << shareShort;
        if (shareShort == 0.0)
            EXPECT_EQ(inVain, 0);
    }
}
