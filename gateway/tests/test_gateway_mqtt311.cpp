// mqtt.protocol = "3.1.1": no properties on the way, and still every
// picture is linked to its event and every command answered to its sender.
// Also the example central application, over both protocols.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// Site brings up a broker and a gateway that speaks the given MQTT protocol, and the tests play
// the cameras with Lane and the central side with Client or the example Python application. A
// plate goes from a lane through the gateway to the broker, and a command takes the way back to
// the camera. The broker starts before the TOML is built, since its port goes into it. Members are
// destroyed in reverse order, so the gateway goes before its broker.
struct Site {
    explicit Site(const std::string &protocol)
    {
        dir = TempDir("mqtt311");
        broker = std::make_unique<Broker>(dir);
        broker->Start();
        cameraPort = FreePort();
        httpPort = FreePort();
        std::string toml = TomlFor(dir, "north", cameraPort, broker->port(), httpPort);
        // The line goes in front of a key of the [mqtt] table, so it becomes mqtt.protocol.
        toml.insert(toml.find("reconnect_min_ms"), "protocol = \"" + protocol + "\"\n");
        gw = std::make_unique<Gateway>(dir, toml);
        gw->Start();
    }
    std::string dir;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Gateway> gw;
    int cameraPort = 0, httpPort = 0;
};

TEST(Mqtt311, PicturesAreLinkedToTheirEventsAndCommandsAnswered)
{
    Site site("3.1.1");
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
    ClientOptions o;
    o.v311 = true;
    Client central(site.broker->port(), "central-311", o);
    ASSERT_TRUE(central.WaitConnected());
    // One filter covers status, events, pictures and replies, since all their topics lie below
    // qvpark/north/.
    central.Subscribe("qvpark/north/#");
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "online"; },
                                5000)) << site.gw->Log();

    Lane lanes[] = {Lane("127.0.0.171"), Lane("127.0.0.172")};
    for (auto &l : lanes) ASSERT_TRUE(l.Connect(site.cameraPort));
    std::map<std::string, std::string> shaOfPlate;
    int n = 0;
    for (auto &l : lanes)
        for (int i = 0; i < 2; ++i) {
            std::string plate = u8"粤B1234" + std::to_string(n++);
            // n has already been raised here, so the second argument runs through 5700, 6400, 7100
            // and 7800. Each plate gets its own value and its own digest in the map, read before
            // the lane sends again.
            ASSERT_TRUE(l.SendPlate(plate, 5000 + 700 * n));
            shaOfPlate[plate] = Sha256(std::string(l.lastPicture().begin(), l.lastPicture().end()));
        }
    // Each event names its picture's topic, which ends in its id; the bytes
    // there are the camera's picture.
    for (auto &[plate, sha] : shaOfPlate) {
        Message ev;
        // The length is tested first so that size() - 6 cannot wrap around. The suffix test then
        // keeps json::parse away from picture payloads, which are not JSON and would make it
        // throw; their topics go on after /plate with /picture/ and the id.
        ASSERT_TRUE(central.WaitFor([&](const Message &m) {
            return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0 &&
                   json::parse(m.payload)["plate"] == plate; }, 10000, &ev)) << plate << site.gw->Log();
        json e = json::parse(ev.payload);
        std::string picTopic = e["picture"]["topic"];
        EXPECT_EQ(picTopic, ev.topic + "/picture/" + e["event_id"].get<std::string>());
        Message pic;
        ASSERT_TRUE(central.WaitFor([&](const Message &m) { return m.topic == picTopic; }, 10000, &pic)) << picTopic;
        // The digest of the received bytes and the one stated in the event are both held against
        // what the camera sent, so a picture linked to the wrong plate fails.
        EXPECT_EQ(Sha256(pic.payload), sha);
        EXPECT_EQ(e["picture"]["sha256"], sha);
    }

    // A command: the reply address and correlation in the body.
    central.Publish("qvpark/north/camera/127.0.0.171/command",
                    R"({"action":"open","reply_to":"qvpark/north/reply/central-311","correlation":"k-311"})");
    Message r;
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.topic == "qvpark/north/reply/central-311"; }, 5000, &r))
        << site.gw->Log();
    json reply = json::parse(r.payload);
    EXPECT_EQ(reply["code"], 0) << r.payload;
    EXPECT_EQ(reply["correlation"], "k-311");
    // Code 0 is only the gateway's word; this shows that the command reached the camera named in
    // the topic, which is lanes[0].
    EXPECT_TRUE(lanes[0].camera().WaitForCommand(camsim::kR, 3000).has_value());
    // The will and the clean stop's "offline" work without properties too.
    EXPECT_EQ(site.gw->Term(), 0);
    EXPECT_TRUE(central.WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "offline"; },
                                5000));
}

TEST(Mqtt311, TheProtocolKeysAreChecked)
{
    // lines is put into the [mqtt] table, and error is text that must then appear in the log. No
    // broker is started, as the configuration is at fault before one matters.
    struct Case { const char *lines, *error; };
    const Case cases[] = {
        {"protocol = \"3\"\n", "must be \"5\" or \"3.1.1\""},
        {"protocol = \"3.1.1\"\nsession_expiry_s = 60\n", "mqtt.session_expiry_s: needs mqtt.protocol \"5\""},
        {"session_expiry_s = -1\n", "mqtt.session_expiry_s"},
    };
    for (const Case &c : cases) {
        std::string dir = TempDir("mqtt311-check");
        std::string toml = TomlFor(dir, "north", FreePort(), FreePort(), FreePort());
        toml.insert(toml.find("reconnect_min_ms"), c.lines);
        Gateway gw(dir, toml);
        gw.Start();
        ASSERT_TRUE(gw.WaitLog(c.error)) << c.lines << gw.Log();
    }
}

// The example central application opens the gate for a registered plate,
// in both protocols, with its reply under the site's subtree.
class CentralApp : public ::testing::TestWithParam<std::string> {};

TEST_P(CentralApp, OpensTheGateForARegisteredPlateAndGetsTheReply)
{
    Site site(GetParam());
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
    // Without QV_SOURCE_DIR the example's files are looked for from the current directory.
    const char *src = getenv("QV_SOURCE_DIR");
    std::string root = src ? src : ".";
    std::string log = site.dir + "/central.log";
    pid_t app = Spawn({"/usr/bin/python3", root + "/examples/central_app.py", "--port",
                       std::to_string(site.broker->port()), "--site", "north", "--whitelist",
                       root + "/examples/whitelist.csv", "--protocol", GetParam(), "--client-id",
                       "central-" + std::to_string(rand())}, log);
    // The plate is sent only once the application is connected, so that its event does not go out
    // before anyone listens.
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("central: connected") != std::string::npos; }, 10000))
        << ReadAll(log);
    Lane lane(GetParam() == "5" ? "127.0.0.173" : "127.0.0.174");
    ASSERT_TRUE(lane.Connect(site.cameraPort));
    ASSERT_TRUE(lane.SendPlate(u8"京A12345"));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find(u8"gate for 京A12345: sent") != std::string::npos; }, 10000))
        << ReadAll(log) << site.gw->Log();
    EXPECT_TRUE(lane.camera().WaitForCommand(camsim::kR, 3000).has_value());
    kill(app, SIGTERM);
    EXPECT_EQ(WaitExit(app, 10000), 0) << ReadAll(log);
    // Read after the process has ended, when its log is complete. Exactly one plate was sent,
    // hence one good reply.
    EXPECT_NE(ReadAll(log).find("gate_replies_ok=1"), std::string::npos) << ReadAll(log);
}

// Test names may hold only letters, digits and underscores, so the dots of "3.1.1" cannot be used
// and each protocol gets a name of its own.
INSTANTIATE_TEST_SUITE_P(Protocols, CentralApp, ::testing::Values("5", "3.1.1"),
                         [](const auto &info) { return info.param == "5" ? std::string("mqtt5") : std::string("mqtt311"); });

}  // namespace
