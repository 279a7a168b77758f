// Retained camera status never outlives the truth: after a crash and a
// restart, the cameras the last run had published online and that do not
// come back are published offline within cameras.rejoin_timeout_ms; a
// camera taken off cameras.allow loses its retained topics.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// The retained status of each camera, as a subscriber arriving now sees it.
std::map<std::string, json> RetainedStatus(int port, const std::vector<std::string> &ips)
{
    Client late(port, "late-" + std::to_string(rand()));
    std::map<std::string, json> out;
    if (!late.WaitConnected()) return out;
    late.Subscribe("qvpark/north/camera/+/status");
    WaitUntil([&] { return late.Messages().size() >= ips.size(); }, 3000);
    for (auto &m : late.Messages())
        if (m.retain) out[m.topic.substr(20, m.topic.size() - 27)] = json::parse(m.payload, nullptr, false);
    return out;
}

TEST(RetainedState, CamerasNotBackAfterARestartArePublishedOffline)
{
    std::string dir = TempDir("retained");
    Broker broker(dir);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "north", cameraPort, broker.port(), httpPort);
    toml.insert(toml.find("[mqtt]"), "rejoin_timeout_ms = 1500\n");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    const std::vector<std::string> ips = {"127.0.0.71", "127.0.0.72", "127.0.0.73", "127.0.0.74"};
    std::vector<std::unique_ptr<Lane>> lanes;
    for (auto &ip : ips) {
        lanes.push_back(std::make_unique<Lane>(ip));
        ASSERT_TRUE(lanes.back()->Connect(cameraPort));
    }
    ASSERT_TRUE(WaitUntil([&] {
        auto st = RetainedStatus(broker.port(), ips);
        for (auto &ip : ips)
            if (!st.count(ip) || st[ip].value("online", false) != true) return false;
        return true; }, 5000));

    gw.Kill9();
    lanes.clear();
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    Lane back1(ips[0]), back2(ips[1]);
    ASSERT_TRUE(back1.Connect(cameraPort));
    ASSERT_TRUE(back2.Connect(cameraPort));

    // Within the bound (and its margin) the two that stayed away say offline.
    bool settled = WaitUntil([&] {
        auto st = RetainedStatus(broker.port(), ips);
        return st[ips[0]].value("online", false) == true && st[ips[1]].value("online", false) == true &&
               st[ips[2]].value("online", true) == false && st[ips[3]].value("online", true) == false; }, 8000);
    auto st = RetainedStatus(broker.port(), ips);
    ASSERT_TRUE(settled) << st[ips[2]].dump() << "\n" << st[ips[3]].dump() << "\n" << gw.Log();
    EXPECT_EQ(st[ips[2]].value("reason", ""), "not_back_after_restart");
    json cams = json::parse(HttpGet(httpPort, "/api/cameras", nullptr, kTestToken), nullptr, false);
    int offline = 0;
    for (auto &c : cams) offline += c.value("online", true) == false;
    EXPECT_EQ(offline, 2) << cams.dump();

    // A clean stop publishes the rest offline; the next start has nothing
    // left to correct.
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
    std::string before = gw.Log();
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gw.Log().find("were online before the restart", before.size()), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

// The retained statuses once `expected` of them came (or 3 s passed),
// and whatever else arrives soon after.
std::map<std::string, json> RetainedNow(int port, size_t expected)
{
    Client late(port, "late-" + std::to_string(rand()));
    std::map<std::string, json> out;
    if (!late.WaitConnected()) return out;
    late.Subscribe("qvpark/north/camera/+/status");
    WaitUntil([&] { return late.Messages().size() >= expected; }, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto &m : late.Messages())
        if (m.retain) out[m.topic.substr(20, m.topic.size() - 27)] = json::parse(m.payload, nullptr, false);
    return out;
}

std::string Names(const std::map<std::string, json> &st)
{
    std::string s;
    for (auto &e : st) s += e.first + (e.second.value("online", false) ? "(on) " : "(off) ");
    return s;
}

// Taken off the list at a reload (offline or, once it goes, online), or
// before a restart: the broker keeps nothing of the camera.
TEST(RetainedState, CamerasTakenOffTheListLoseTheirRetainedStatus)
{
    std::string dir = TempDir("retained-allow");
    Broker broker(dir);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    auto config = [&](const std::string &allow) {
        std::string toml = TomlFor(dir, "north", cameraPort, broker.port(), httpPort);
        toml.insert(toml.find("[mqtt]"), "allow = [" + allow + "]\nrejoin_timeout_ms = 60000\n");
        return toml;
    };
    Gateway gw(dir, config(R"("127.0.0.81", "127.0.0.82", "127.0.0.83")"));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    auto a = std::make_unique<Lane>("127.0.0.81"), b = std::make_unique<Lane>("127.0.0.82"),
         c = std::make_unique<Lane>("127.0.0.83");
    ASSERT_TRUE(a->Connect(cameraPort) && b->Connect(cameraPort) && c->Connect(cameraPort));
    ASSERT_TRUE(WaitUntil([&] {
        auto st = RetainedNow(broker.port(), 3);
        return st.size() == 3 && st["127.0.0.82"].value("online", false); }, 8000));
    b.reset();
    ASSERT_TRUE(WaitUntil([&] { return RetainedNow(broker.port(), 3)["127.0.0.82"].value("online", true) == false; },
                          8000));

    // .82 (offline) and .83 (still connected) leave the list.
    {
        std::ofstream f(gw.config());
        f << config(R"("127.0.0.81")");
    }
    gw.Signal(SIGHUP);
    ASSERT_TRUE(gw.WaitLog("reloaded")) << gw.Log();
    auto st = RetainedNow(broker.port(), 2);
    EXPECT_EQ(Names(st), "127.0.0.81(on) 127.0.0.83(on) ") << gw.Log();
    c.reset();
    ASSERT_TRUE(WaitUntil([&] { return RetainedNow(broker.port(), 1).size() == 1; }, 8000))
        << Names(RetainedNow(broker.port(), 1)) << gw.Log();
    EXPECT_NE(gw.Log().find("camera 127.0.0.83 is no longer in cameras.allow"), std::string::npos) << gw.Log();

    // Online before a crash, off the list at the next start: cleared, not
    // left online until the rejoin bound.
    gw.Kill9();
    a.reset();
    {
        std::ofstream f(gw.config());
        f << config(R"("127.0.0.84")");
    }
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    EXPECT_TRUE(WaitUntil([&] { return RetainedNow(broker.port(), 0).empty(); }, 8000))
        << Names(RetainedNow(broker.port(), 0)) << gw.Log();
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
