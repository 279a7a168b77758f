// A message the broker refuses, or that cannot be published at all, is set
// aside in the spool's dead/: the queue goes on, nothing is deleted, health
// says degraded, and a command or SIGUSR1 puts the messages back.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// Anonymous clients (all of them here) may do what the lines allow.
const char kAclWithoutPlates[] =
    "topic read qvpark/#\n"
    "topic readwrite central/#\n"
    "topic write qvpark/north/status\n"
    "topic write qvpark/north/camera/+/status\n"
    "topic write qvpark/north/camera/+/state\n"
    "topic write qvpark/north/camera/+/reply\n"
    "topic write qvpark/north/camera/+/command\n"
    "topic write qvpark/north/command\n"
    "topic write qvpark/north/reply\n"
    "topic write qvpark/north/reply/#\n";
const char kPlateLines[] =
    "topic write qvpark/north/camera/+/plate\n"
    "topic write qvpark/north/camera/+/plate/picture\n";

size_t DeadFiles(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.' && !strchr(e->d_name, '.');
        closedir(d);
    }
    return n;
}

std::string MetricLine(int httpPort, const std::string &prefix)
{
    std::string m = HttpGet(httpPort, "/metrics");
    size_t p = m.find("\n" + prefix);
    return p == std::string::npos ? "" : m.substr(p + 1, m.find('\n', p + 1) - p - 1);
}

TEST(DeadLetter, RefusedMessagesAreSetAsideCountedAndRequeuedOnceTheBrokerTakesThem)
{
    std::string dir = TempDir("dead");
    std::string acl = dir + "/acl";
    WriteAll(acl, kAclWithoutPlates);
    Broker broker(dir, "acl_file " + acl);
    broker.Start();
    Client sub(broker.port(), "observer");
    ASSERT_TRUE(sub.WaitConnected());
    sub.Subscribe("qvpark/#");
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, TomlFor(dir, "north", cameraPort, broker.port(), httpPort));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();

    Lane a("127.0.0.61");
    ASSERT_TRUE(a.Connect(cameraPort));
    std::vector<std::string> shas;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.SendPlate(u8"京A1234" + std::to_string(i), 4000 + 500 * i));
        shas.push_back(Sha256(std::string(a.lastPicture().begin(), a.lastPicture().end())));
    }
    // Three events and their pictures refused; what follows still goes.
    ASSERT_TRUE(WaitUntil([&] { return DeadFiles(dir + "/spool/dead") == 6; }, 8000)) << gw.Log();
    Lane b("127.0.0.62");
    ASSERT_TRUE(b.Connect(cameraPort));
    EXPECT_TRUE(sub.WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.62/status"; }, 5000))
        << "the queue stopped behind the refused messages";
    EXPECT_EQ(sub.Count([](const Message &m) { return m.topic.find("/plate") != std::string::npos; }), 0u);

    int status = 0;
    json h = json::parse(HttpGet(httpPort, "/healthz", &status), nullptr, false);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(h.value("status", ""), "degraded") << h.dump();
    EXPECT_EQ(h.value("dead_letter_messages", 0), 6) << h.dump();
    EXPECT_EQ(MetricLine(httpPort, "qvparkd_dead_letter_messages"), "qvparkd_dead_letter_messages 6");
    EXPECT_EQ(MetricLine(httpPort, "qvparkd_dead_letter_total{"), "qvparkd_dead_letter_total{reason=\"not_authorized\"} 6");
    // Logged once per topic, the topic named.
    std::string log = gw.Log();
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("qvpark/north/camera/127.0.0.61/plate broker refused it: Not authorized"), 1u) << log;
    EXPECT_EQ(count("qvpark/north/camera/127.0.0.61/plate/picture broker refused it"), 1u) << log;

    // They survive a restart of the gateway.
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
    gw.Start();
    ASSERT_TRUE(WaitUntil([&] { return gw.Log().find("dead (re-queue") != std::string::npos; }, 5000)) << gw.Log();
    ASSERT_TRUE(WaitUntil([&] { return MetricLine(httpPort, "qvparkd_dead_letter_messages") ==
                                       "qvparkd_dead_letter_messages 6"; }, 5000));

    // The ACL mended: the requeue command brings every one of them.
    WriteAll(acl, std::string(kAclWithoutPlates) + kPlateLines);
    broker.Signal(SIGHUP);
    Client central(broker.port(), "central");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/reply/r");
    // The broker has read the new ACL once a plate topic goes through.
    ASSERT_TRUE(WaitUntil([&] {
        central.Publish("qvpark/north/camera/PROBE/plate", "{}");
        return sub.WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/PROBE/plate"; }, 100); },
                          5000));
    central.Publish("qvpark/north/command", R"({"action":"requeue","who":"ops"})", "qvpark/north/reply/r", "rq");
    Message r;
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.correlation == "rq"; }, 5000, &r)) << gw.Log();
    EXPECT_EQ(json::parse(r.payload)["requeued"], 6) << r.payload;
    for (auto &sha : shas) {
        Message ev;
        ASSERT_TRUE(sub.WaitFor([&](const Message &m) {
            return m.topic == "qvpark/north/camera/127.0.0.61/plate" &&
                   json::parse(m.payload)["picture"]["sha256"] == sha; }, 5000, &ev)) << gw.Log();
        std::string id = json::parse(ev.payload)["event_id"];
        EXPECT_TRUE(sub.WaitFor([&](const Message &m) {
            return m.topic == "qvpark/north/camera/127.0.0.61/plate/picture" && m.eventId == id && Sha256(m.payload) == sha; },
                                5000));
    }
    EXPECT_TRUE(WaitUntil([&] { return json::parse(HttpGet(httpPort, "/healthz"), nullptr, false).value("status", "") == "ok"; },
                          3000));
    EXPECT_EQ(DeadFiles(dir + "/spool/dead"), 0u);
    EXPECT_NE(gw.Log().find("re-queued by mqtt:ops: 6"), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

// Messages an earlier version spooled under a topic no broker takes (a
// device ID with '+' or '#') must not stop the queue after the upgrade.
TEST(DeadLetter, UnpublishableMessagesLeftInTheSpoolDoNotBlockAfterARestart)
{
    std::string dir = TempDir("dead-old");
    Broker broker(dir);
    broker.Start();
    Client sub(broker.port(), "observer");
    ASSERT_TRUE(sub.WaitConnected());
    sub.Subscribe("qvpark/#");
    mkdir((dir + "/spool").c_str(), 0750);
    mkdir((dir + "/spool/msgs").c_str(), 0750);
    const char *topics[] = {"qvpark/north/camera/A+B/status", "qvpark/north/camera/C#/plate"};
    for (int i = 0; i < 2; ++i) {
        json h{{"topic", topics[i]}, {"retain", i == 0}, {"event", ""}, {"picture", false}, {"ct", "application/json"}};
        WriteAll(dir + "/spool/msgs/0000000000000000000" + std::to_string(i + 1), h.dump() + "\n{\"online\":true}");
    }
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, TomlFor(dir, "north", cameraPort, broker.port(), httpPort));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    Lane a("127.0.0.63");
    ASSERT_TRUE(a.Connect(cameraPort));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.SendPlate(u8"粤B0000" + std::to_string(i)));
    EXPECT_TRUE(WaitUntil([&] { return sub.Count([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.63/plate"; }) == 5; }, 8000)) << gw.Log();
    EXPECT_EQ(MetricLine(httpPort, "qvparkd_dead_letter_total{"), "qvparkd_dead_letter_total{reason=\"invalid\"} 2");
    // SIGUSR1 re-queues them; still unpublishable, they are set aside again
    // and nothing else waits for them.
    gw.Signal(SIGUSR1);
    ASSERT_TRUE(gw.WaitLog("re-queued by SIGUSR1: 2")) << gw.Log();
    ASSERT_TRUE(a.SendPlate(u8"粤B00009"));
    EXPECT_TRUE(WaitUntil([&] { return sub.Count([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.63/plate"; }) == 6; }, 5000)) << gw.Log();
    EXPECT_TRUE(WaitUntil([&] { return DeadFiles(dir + "/spool/dead") == 2; }, 3000));
    EXPECT_EQ(MetricLine(httpPort, "qvparkd_dead_letter_total{"), "qvparkd_dead_letter_total{reason=\"invalid\"} 4");
    // Over HTTP: with the token only.
    httplib::Client h("127.0.0.1", httpPort);
    auto res = h.Post("/api/dead-letter/requeue", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(DeadFiles(dir + "/spool/dead"), 2u);
    res = h.Post("/api/dead-letter/requeue", {{"Authorization", "Bearer test-token-0123456789"}}, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("requeued", 0), 2) << res->body;
    EXPECT_TRUE(WaitUntil([&] { return MetricLine(httpPort, "qvparkd_dead_letter_total{") ==
                                       "qvparkd_dead_letter_total{reason=\"invalid\"} 6"; }, 3000));
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
