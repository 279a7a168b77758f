// When the broker connection ends, the log line says why, in words.
#include "gw_testkit.h"

#include <gtest/gtest.h>


using namespace gwtest;

namespace {

TEST(DisconnectTexts, NameTheCause)
{
    std::string dir = TempDir("disc");
    Broker broker(dir);
    broker.Start();
    Gateway gw(dir, TomlFor(dir, "north", FreePort(), broker.port(), FreePort()));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();

    // The connection simply goes.
    size_t before = gw.Log().size();
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return gw.Log().find("retrying", before) != std::string::npos; }, 5000)) << gw.Log();
    std::string after = gw.Log().substr(before);
    EXPECT_EQ(after.find("Unknown reason"), std::string::npos) << after;
    EXPECT_NE(after.find("connection lost: The connection was lost"), std::string::npos) << after;
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
