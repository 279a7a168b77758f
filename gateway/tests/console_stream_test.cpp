// The live view's queue: a slow page never holds up the gateway, and one that
// fell too far behind is told to reload rather than miss changes silently.
#include "console_stream.h"

#include <gtest/gtest.h>

#include <thread>

using namespace console;
using namespace std::chrono_literals;

// Exercises LiveClient and StreamSlots directly, with no server or network. Events go in through
// Push and come back through Pull, whose result says whether the stream is still alive and whose
// string holds the text to send. The limits are tiny, so a few calls reach them.
TEST(ConsoleStream, EventsComeOutInOrderAsServerSentEvents)
{
    LiveClient c(10);
    c.Push("camera", {{"camera", "lane1"}, {"online", true}});
    c.Push("plate", {{"plate", "京A12345"}});
    std::string out;
    ASSERT_TRUE(c.Pull(&out, 0ms));
    EXPECT_EQ(out, "event: camera\ndata: {\"camera\":\"lane1\",\"online\":true}\n\n"
                   "event: plate\ndata: {\"plate\":\"京A12345\"}\n\n");
    out.clear();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Pull(&out, 50ms));
    EXPECT_EQ(out, "");
    // An empty queue makes Pull wait out its 50 ms and still return true; 45 leaves slack for
    // timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

    // A push from another thread wakes the waiting reader at once.
    std::thread pusher([&] {
        std::this_thread::sleep_for(20ms);
        c.Push("hello", nlohmann::json::object());
    });
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Pull(&out, 5000ms));
    pusher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    EXPECT_EQ(out, "event: hello\ndata: {}\n\n");
}

TEST(ConsoleStream, InvalidTextFromACameraDoesNotThrow)
{
    LiveClient c(10);
    // The literal is split because a hex escape would swallow the hex digits A1. Its first two
    // bytes are not valid UTF-8.
    EXPECT_NO_THROW(c.Push("plate", {{"plate", std::string("\xBE\xA9" "A1")}}));
    std::string out;
    ASSERT_TRUE(c.Pull(&out, 0ms));
    EXPECT_NE(out.find("A1"), std::string::npos);
}

TEST(ConsoleStream, AnOverrunEndsTheStream)
{
    LiveClient c(3);
    for (int i = 0; i < 3; i++) c.Push("plate", {{"n", i}});
    std::string out;
    ASSERT_TRUE(c.Pull(&out, 0ms)) << "at the limit, not beyond";
    // The first three events were already pulled, so four fresh ones go one past the limit of 3.
    for (int i = 0; i < 4; i++) c.Push("plate", {{"n", i}});
    out.clear();
    EXPECT_FALSE(c.Pull(&out, 0ms));
    EXPECT_EQ(out, "") << "nothing half-delivered";
    c.Push("plate", {{"n", 9}});
    EXPECT_FALSE(c.Pull(&out, 0ms)) << "stays ended";
}

TEST(ConsoleStream, SlotsAreCapped)
{
    StreamSlots s(2);
    EXPECT_TRUE(s.Take());
    EXPECT_TRUE(s.Take());
    EXPECT_FALSE(s.Take());
    // The refused Take must not count, or this would be 3.
    EXPECT_EQ(s.InUse(), 2);
    s.Give();
    EXPECT_TRUE(s.Take());
    EXPECT_FALSE(s.Take());
}
