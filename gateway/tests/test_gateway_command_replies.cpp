// Every command gets a reply, and only where the site may write: response
// topics outside the site's own reply subtree are refused (nothing sent to
// the camera), a missing camera and a camera in an outage are answered, and
// the decommission command clears a camera's retained topics for good.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace gwtest;
using json = nlohmann::json;

namespace {

class Commands : public ::testing::Test {
protected:
    void Run(const std::string &extra = "", const std::string &mqttExtra = "")
    {
        dir = TempDir("cmdreply");
        broker = std::make_unique<Broker>(dir);
        broker->Start();
        cameraPort = FreePort();
        httpPort = FreePort();
        std::string toml = TomlFor(dir, "north", cameraPort, broker->port(), httpPort);
        toml.insert(toml.find("[mqtt]"), extra);
        toml.insert(toml.find("reconnect_min_ms"), mqttExtra);
        gw = std::make_unique<Gateway>(dir, toml);
        gw->Start();
        ASSERT_TRUE(gw->WaitLog("mqtt: connected")) << gw->Log();
        central = std::make_unique<Client>(broker->port(), "central-" + std::to_string(rand()));
        ASSERT_TRUE(central->WaitConnected());
        central->Subscribe("qvpark/north/#");
    }
    void SetUp() override { Run(); }

    // The first message on topic carrying this correlation (property or body).
    json ReplyOn(const std::string &topic, const std::string &corr)
    {
        Message r;
        bool got = central->WaitFor([&](const Message &m) {
            if (m.topic != topic || m.payload.empty()) return false;
            json j = json::parse(m.payload, nullptr, false);
            return m.correlation == corr || (j.is_object() && j.value("correlation", "") == corr); }, 5000, &r);
        return got ? json::parse(r.payload) : json();
    }

    // What a subscriber arriving now sees retained under camera/+/{leaf}.
    std::vector<Message> Retained()
    {
        Client late(broker->port(), "late-" + std::to_string(rand()));
        EXPECT_TRUE(late.WaitConnected());
        late.Subscribe("qvpark/north/camera/+/status");
        late.Subscribe("qvpark/north/camera/+/state");
        // Retained messages come first on a subscription: after the marker
        // nothing retained can follow.
        EXPECT_TRUE(WaitUntil([&] {
            central->Publish("qvpark/north/camera/marker/status", "marker");
            return late.Count([](const Message &m) { return m.payload == "marker"; }) > 0; }, 5000));
        std::vector<Message> out;
        for (auto &m : late.Messages())
            if (m.retain) out.push_back(m);
        return out;
    }

    json Decommission(const std::string &camera, const std::string &corr)
    {
        central->Publish("qvpark/north/command", json{{"action", "decommission"}, {"camera", camera}}.dump(),
                         "qvpark/north/reply/ops", corr);
        return ReplyOn("qvpark/north/reply/ops", corr);
    }

    std::string dir;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<Client> central;
    int cameraPort = 0, httpPort = 0;
};

TEST_F(Commands, RepliesGoOnlyUnderTheSitesOwnReplyTopics)
{
    Lane lane("127.0.0.161");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.161/status"; },
                                 5000));
    const std::string own = "qvpark/north/camera/127.0.0.161/reply";
    struct Case { std::string responseTopic; bool allowed; };
    const Case cases[] = {
        {"qvpark/north/reply/central-app", true},
        {"qvpark/north/reply", true},
        {own, true},
        {"central/central-app/replies", false},          // a space every site could write
        {"qvpark/south/reply/central-app", false},       // another site's
        {"qvpark/south/camera/127.0.0.161/reply", false},
        {"qvpark/north/replyx", false},
        {"qvpark/north/status", false},                  // the site's own retained status
        {"qvpark/north/camera/127.0.0.161/plate", false},
        {"qvpark/north/camera/127.0.0.161/reply/more", false},
        {"qvpark/north/reply/+", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string corr = "rt-" + std::to_string(n++);
        lane.camera().ClearReceived();
        central->Publish("qvpark/north/camera/127.0.0.161/command", R"({"action":"open"})", c.responseTopic, corr);
        json r = ReplyOn(c.allowed ? c.responseTopic : own, corr);
        ASSERT_FALSE(r.is_null()) << c.responseTopic << ": no reply" << gw->Log();
        if (c.allowed) {
            EXPECT_EQ(r["code"], 0) << c.responseTopic << ": " << r.dump();
            EXPECT_TRUE(lane.camera().WaitForCommand(camsim::kR, 3000).has_value()) << c.responseTopic;
        } else {
            EXPECT_EQ(r["ok"], false) << c.responseTopic << ": " << r.dump();
            EXPECT_TRUE(r["code"].is_null()) << r.dump();
            EXPECT_NE(r.value("error", "").find("response topic"), std::string::npos) << r.dump();
            EXPECT_TRUE(lane.camera().NothingFor([](const camsim::Frame &f) { return f.command == camsim::kR; }, 200))
                << c.responseTopic << ": the gate was opened for a reply nobody may read";
        }
    }
    EXPECT_TRUE(central->Count([](const Message &m) { return m.topic.rfind("central/", 0) == 0; }) == 0);
    // Logged, once per topic.
    central->Publish("qvpark/north/camera/127.0.0.161/command", R"({"action":"open"})", "central/central-app/replies",
                     "again");
    ASSERT_FALSE(ReplyOn(own, "again").is_null());
    std::string log = gw->Log();
    size_t first = log.find("response topic central/central-app/replies");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("response topic central/central-app/replies", first + 1), std::string::npos) << log;
}

TEST_F(Commands, TheReplyAddressMayComeInTheBody)
{
    // As a path without MQTT 5 delivers it: no properties, the body says.
    Lane lane("127.0.0.162");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.162/status"; },
                                 5000));
    central->Publish("qvpark/north/camera/127.0.0.162/command",
                     R"({"action":"open","reply_to":"qvpark/north/reply/body","correlation":"b-1"})");
    json r = ReplyOn("qvpark/north/reply/body", "b-1");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["code"], 0);
    EXPECT_EQ(r["correlation"], "b-1");
    // The same rule for an address in the body.
    central->Publish("qvpark/north/camera/127.0.0.162/command",
                     R"({"action":"open","reply_to":"central/x","correlation":"b-2"})");
    r = ReplyOn("qvpark/north/camera/127.0.0.162/reply", "b-2");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["ok"], false);
}

TEST_F(Commands, AMissingCameraAndACameraInAnOutageAreAnswered)
{
    Lane lane("127.0.0.163");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.163/status"; },
                                 5000));
    lane.camera().Close();
    ASSERT_TRUE(central->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.163/status" && m.payload.find("\"online\":false") != std::string::npos;
    }, 5000));
    struct Case { const char *camera; const char *expect; };
    const Case cases[] = {{"127.0.0.164", "unknown camera"}, {"127.0.0.163", "no online camera"}};
    for (const Case &c : cases) {
        std::string corr = std::string("m-") + c.camera;
        central->Publish(std::string("qvpark/north/camera/") + c.camera + "/command", R"({"action":"open"})",
                         "qvpark/north/reply/ops", corr);
        json r = ReplyOn("qvpark/north/reply/ops", corr);
        ASSERT_FALSE(r.is_null()) << c.camera << gw->Log();
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_NE(r.dump().find(c.expect), std::string::npos) << r.dump();
    }
}

TEST_F(Commands, DecommissionClearsTheRetainedTopicsOfACameraThatIsGone)
{
    Lane lane("127.0.0.165");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.165/status"; },
                                 5000));
    json r = Decommission("127.0.0.165", "d-online");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["ok"], false) << "an online camera is not decommissioned: " << r.dump();
    lane.camera().Close();
    ASSERT_TRUE(central->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.165/status" && m.payload.find("\"online\":false") != std::string::npos;
    }, 5000));
    bool retained = false;
    for (auto &m : Retained()) retained = retained || m.topic == "qvpark/north/camera/127.0.0.165/status";
    ASSERT_TRUE(retained) << "the offline status must be retained before the command";

    r = Decommission("127.0.0.165", "d-1");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_NE(r.dump().find("qvpark/north/camera/127.0.0.165/status"), std::string::npos) << r.dump();
    ASSERT_TRUE(central->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.165/status" && m.payload.empty(); }, 5000)) << gw->Log();
    for (auto &m : Retained()) EXPECT_NE(m.topic, "qvpark/north/camera/127.0.0.165/status") << m.payload;
    // The camera is no longer listed either.
    std::string cams = HttpGet(httpPort, "/api/cameras", nullptr, kTestToken);
    EXPECT_EQ(cams.find("127.0.0.165"), std::string::npos) << cams;
    // Without a name: refused, with a reply.
    r = Decommission("", "d-2");
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["ok"], false);
    // A name never seen here (an earlier installation's), hostile bytes and
    // all: its topics in the escaped form, nobody else's.
    r = Decommission("a/b+#\n", "d-3");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["cleared"], json::array({"qvpark/north/camera/a%2Fb%2B%23%0A/status",
                                         "qvpark/north/camera/a%2Fb%2B%23%0A/state"})) << r.dump();
    EXPECT_NE(gw->Log().find("camera a/b+#\\x0A decommissioned"), std::string::npos) << gw->Log();
}

TEST_F(Commands, ADecommissionedCameraIsNotPublishedAgainAfterARestart)
{
    gw->Term();
    gw.reset();
    Run("rejoin_timeout_ms = 1500\n");
    Lane a("127.0.0.166"), b("127.0.0.167");
    ASSERT_TRUE(a.Connect(cameraPort));
    ASSERT_TRUE(b.Connect(cameraPort));
    for (const char *ip : {"127.0.0.166", "127.0.0.167"})
        ASSERT_TRUE(central->WaitFor([&](const Message &m) {
            return m.topic == std::string("qvpark/north/camera/") + ip + "/status"; }, 5000));
    gw->Kill9();
    a.camera().Close();
    b.camera().Close();
    gw->Start();
    ASSERT_TRUE(gw->WaitLog("were online before the restart")) << gw->Log();
    ASSERT_TRUE(gw->WaitLog("mqtt: connected")) << gw->Log();
    json r = Decommission("127.0.0.166", "d-restart");
    ASSERT_FALSE(r.is_null()) << gw->Log();
    EXPECT_EQ(r["ok"], true) << r.dump();
    // The other one is published offline when the bound passes; the
    // decommissioned one stays cleared.
    ASSERT_TRUE(gw->WaitLog("camera 127.0.0.167 not back")) << gw->Log();
    ASSERT_TRUE(central->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.167/status" &&
               m.payload.find("not_back_after_restart") != std::string::npos; }, 5000));
    bool bOffline = false;
    for (auto &m : Retained()) {
        EXPECT_NE(m.topic, "qvpark/north/camera/127.0.0.166/status") << m.payload;
        bOffline = bOffline || m.topic == "qvpark/north/camera/127.0.0.167/status";
    }
    EXPECT_TRUE(bOffline);
    EXPECT_EQ(gw->Log().find("camera 127.0.0.166 not back"), std::string::npos) << gw->Log();
}

// A command that would hang (a white list that is a pipe: opening it waits
// for a writer) must not hold every later command without a reply.
TEST_F(Commands, ACommandThatWouldHangIsRefusedAndTheNextAnswered)
{
    Lane lane("127.0.0.168");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.168/status"; },
                                 5000));
    ASSERT_EQ(mkfifo((dir + "/wl/pipe.csv").c_str(), 0600), 0);
    central->Publish("qvpark/north/camera/127.0.0.168/command", R"({"action":"whitelist","file":"pipe.csv"})",
                     "qvpark/north/reply/ops", "h-pipe");
    central->Publish("qvpark/north/camera/127.0.0.168/command", R"({"action":"open"})", "qvpark/north/reply/ops",
                     "h-next");
    json next = ReplyOn("qvpark/north/reply/ops", "h-next");
    ASSERT_FALSE(next.is_null()) << "the command after the stuck one got no reply" << gw->Log();
    EXPECT_EQ(next["code"], 0);
    json pipe = ReplyOn("qvpark/north/reply/ops", "h-pipe");
    ASSERT_FALSE(pipe.is_null());
    EXPECT_EQ(pipe["ok"], false);
    EXPECT_NE(pipe.value("error", "").find("not a regular file"), std::string::npos) << pipe.dump();
    EXPECT_TRUE(WaitUntil([&] {
        return HttpGet(httpPort, "/metrics").find("qvparkd_commands_waiting 0\n") != std::string::npos; }, 5000))
        << HttpGet(httpPort, "/metrics");
}

// With mqtt.session_expiry_s the broker keeps what is sent while the
// gateway is away; the message expiry bounds how late it may act.
TEST_F(Commands, CommandsSentWhileTheGatewayIsAwayWaitWithTheirExpiry)
{
    gw->Term();
    gw.reset();
    Run("", "session_expiry_s = 600\n");
    gw->Kill9();
    central->Publish("qvpark/north/camera/127.0.0.169/command", R"({"action":"open"})", "qvpark/north/reply/ops",
                     "q-expiry", 120);
    central->Publish("qvpark/north/camera/127.0.0.169/command", R"({"action":"open"})", "qvpark/north/reply/ops",
                     "q-none");
    gw->Start();
    json withExpiry = ReplyOn("qvpark/north/reply/ops", "q-expiry");
    ASSERT_FALSE(withExpiry.is_null()) << "the command sent while the gateway was away was lost" << gw->Log();
    EXPECT_EQ(withExpiry.value("error", ""), "unknown camera") << withExpiry.dump();
    json without = ReplyOn("qvpark/north/reply/ops", "q-none");
    ASSERT_FALSE(without.is_null()) << gw->Log();
    EXPECT_EQ(without["ok"], false);
    EXPECT_NE(without.value("error", "").find("no message expiry"), std::string::npos) << without.dump();
    // The same session goes on serving live commands.
    Lane lane("127.0.0.169");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.169/status"; },
                                 5000));
    central->Publish("qvpark/north/camera/127.0.0.169/command", R"({"action":"open"})", "qvpark/north/reply/ops",
                     "q-live", 10);
    json live = ReplyOn("qvpark/north/reply/ops", "q-live");
    ASSERT_FALSE(live.is_null()) << gw->Log();
    EXPECT_EQ(live["code"], 0) << live.dump();
}

}  // namespace
