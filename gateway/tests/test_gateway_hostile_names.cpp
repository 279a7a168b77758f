// Camera names and plate texts are data: whatever bytes a camera announces
// or sends, every other camera's plates still arrive, the gateway stays up,
// and each camera keeps topics of its own.  In both naming modes.
#include "gw_testkit.h"

#include "util.h"

#include <qvpark.h>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

struct Hostile {
    const char *what;
    std::string deviceId;      // the bytes the camera announces
    std::string plate;         // the plate text's bytes
    std::string version = "HWE.CN.VE.A.1.0";
};

std::string Gb(const std::string &utf8)
{
    std::string gb;
    qvgw::Utf8ToGb(utf8, &gb);
    return gb;
}

const std::vector<Hostile> &Cases()
{
    static const std::vector<Hostile> cases = {
        {"plus", "A+B", Gb(u8"京A12345")},
        {"hash", "C#D", "\xFF\xFE\xFD"},
        {"slash", "E/F/G", Gb(u8"粤B0C123")},
        {"control bytes", std::string("H\x01\x1b[31m", 7), std::string("\x1b[2J\x07", 5), "HWE.\x01\n\x1b[31m"},
        {"invalid UTF-8", "\x41\xFF\x42", "\x81\x30\x81", "HWE.\xFF\xFE.A.1"},
        {"GB2312 bytes", Gb(u8"京A"), Gb(u8"沪C54321"), "HWE." + Gb(u8"京") + ".A.1"},
        {"300 bytes", std::string(300, 'Z'), std::string(300, 'Q')},
        {"the escape character", "%41", "A%20B"},
        {"what it escapes to", "A", "\xEF\xBF\xBD"},
        {"log injection", "\nqvparkd[e", "\r\nFORGED"},
        {"empty plate", "EMPTY", ""},
        {"dollar", "$SYS", "+#/"},
    };
    return cases;
}

// What the library makes of an announced ID: up to the first NUL, 11 bytes.
std::string AsNamed(const std::string &id) { return id.substr(0, std::min<size_t>(id.find('\0'), 11)); }

std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The camera's own bytes as the event carries them.
std::string RawText(const json &j, const std::string &key)
{
    if (j.contains(key + "_hex")) return Unhex(j[key + "_hex"]);
    return j.value(key, "");
}

struct Naming : ::testing::TestWithParam<const char *> {};

TEST_P(Naming, HostileNamesAndPlatesNeverStopTheOtherCameras)
{
    const bool byId = std::string(GetParam()) == "id";
    std::string dir = TempDir(std::string("hostile-") + GetParam());
    Broker broker(dir);
    broker.Start();
    Client sub(broker.port(), "observer");
    ASSERT_TRUE(sub.WaitConnected());
    sub.Subscribe("qvpark/#");
    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "north", cameraPort, broker.port(), httpPort);
    toml.insert(toml.find("[mqtt]"), std::string("naming = \"") + GetParam() + "\"\n");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();

    Lane good("127.0.0.40", "GOOD1");
    ASSERT_TRUE(good.Connect(cameraPort));
    const std::string goodName = byId ? "GOOD1" : "127.0.0.40";
    std::vector<std::unique_ptr<Lane>> lanes;
    std::set<std::string> levels;
    int n = 0;
    for (auto &c : Cases()) {
        SCOPED_TRACE(c.what);
        ++n;
        std::string ip = "127.0.0." + std::to_string(50 + n);
        lanes.push_back(std::make_unique<Lane>(ip, c.deviceId, c.version));
        ASSERT_TRUE(lanes.back()->Connect(cameraPort));
        const std::string name = byId ? AsNamed(c.deviceId) : ip;
        ASSERT_TRUE(lanes.back()->SendPlateBytes(c.plate, 3000 + 100 * n));
        std::string sha = Sha256(std::string(lanes.back()->lastPicture().begin(), lanes.back()->lastPicture().end()));

        // The next plate of the good camera arrives behind it.
        std::string plate = u8"京A0000" + std::to_string(n % 10);
        ASSERT_TRUE(good.SendPlate(plate));
        EXPECT_TRUE(sub.WaitFor([&](const Message &m) {
            return m.topic == "qvpark/north/camera/" + goodName + "/plate" &&
                   json::parse(m.payload, nullptr, false).value("plate", "") == plate; }, 8000))
            << "the good camera's plate did not arrive after " << c.what << "\n" << gw.Log();

        // The hostile camera's own event: on a topic of five levels of its
        // own, its name and plate carried without loss.
        Message ev;
        ASSERT_TRUE(sub.WaitFor([&](const Message &m) {
            json j = json::parse(m.payload, nullptr, false);
            return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0 && j.is_object() &&
                   j.contains("picture") && j["picture"].is_object() && j["picture"].value("sha256", "") == sha; },
                                3000, &ev)) << gw.Log();
        json e = json::parse(ev.payload);
        EXPECT_EQ(RawText(e, "camera"), name);
        std::string gbPlate = c.plate.substr(0, std::min<size_t>(c.plate.find('\0'), 15));
        std::string utf8;
        if (qvgw::GbToUtf8(gbPlate, &utf8) && !e.contains("plate_hex")) EXPECT_EQ(e["plate"], utf8);
        else EXPECT_EQ(RawText(e, "plate"), gbPlate);
        EXPECT_EQ(std::count(ev.topic.begin(), ev.topic.end(), '/'), 4) << ev.topic;
        EXPECT_EQ(mosquitto_pub_topic_check2(ev.topic.c_str(), ev.topic.size()), MOSQ_ERR_SUCCESS);
        std::string level = ev.topic.substr(20, ev.topic.size() - 20 - 6);
        EXPECT_TRUE(levels.insert(level).second) << "two cameras share the topic level " << level;
        EXPECT_TRUE(sub.WaitFor([&](const Message &m) { return m.topic == "qvpark/north/camera/" + level + "/plate/picture"; },
                                3000));
        // Its status and the commands back to it use the same level.
        Message st;
        EXPECT_TRUE(sub.WaitFor([&](const Message &m) {
            return m.topic == "qvpark/north/camera/" + level + "/status" && RawText(json::parse(m.payload), "camera") == name; },
                                3000, &st));
        json sj = json::parse(st.payload, nullptr, false);
        std::string version;
        if (qvgw::GbToUtf8(c.version, &version) && !sj.contains("version_hex")) EXPECT_EQ(sj["version"], version);
        else EXPECT_EQ(RawText(sj, "version"), c.version);
    }
    // A command to a camera by its escaped level reaches that camera.
    Client central(broker.port(), "central");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/reply/replies");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> ordered(levels.begin(), levels.end());
    for (size_t i = 0; i < Cases().size(); ++i) {
        // Cases in order: level of case i is that of its plate event.
        std::string name = byId ? AsNamed(Cases()[i].deviceId) : lanes[i]->ip();
        std::string level;
        for (auto &m : sub.Messages()) {
            if (m.topic.size() < 27 || m.topic.compare(m.topic.size() - 7, 7, "/status") != 0) continue;
            json j = json::parse(m.payload, nullptr, false);
            if (j.is_object() && RawText(j, "camera") == name) level = m.topic.substr(20, m.topic.size() - 27);
        }
        ASSERT_FALSE(level.empty()) << Cases()[i].what;
        lanes[i]->camera().ClearReceived();
        std::string corr = "c" + std::to_string(i);
        central.Publish("qvpark/north/camera/" + level + "/command", R"({"action":"open"})", "qvpark/north/reply/replies", corr);
        Message r;
        ASSERT_TRUE(central.WaitFor([&](const Message &m) { return m.correlation == corr; }, 5000, &r)) << Cases()[i].what;
        json reply = json::parse(r.payload);
        EXPECT_EQ(RawText(reply, "camera"), name) << Cases()[i].what << ": " << r.payload;
        // The library itself takes commands only for IDs of letters and digits.
        std::string id = name;
        if (byId && CheckIDStr(&id[0]) < 0) {
            EXPECT_EQ(reply["code"], -1) << Cases()[i].what << ": " << r.payload;
            continue;
        }
        EXPECT_EQ(reply["code"], 0) << Cases()[i].what << ": " << r.payload;
        EXPECT_TRUE(lanes[i]->camera().WaitForCommand(camsim::kR, 3000).has_value()) << Cases()[i].what;
    }
    int status = 0;
    json health = json::parse(HttpGet(httpPort, "/healthz", &status), nullptr, false);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health.value("status", ""), "ok") << health.dump();
    std::string cams = HttpGet(httpPort, "/api/cameras", &status, kTestToken);
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(json::parse(cams, nullptr, false).is_discarded());
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

INSTANTIATE_TEST_SUITE_P(BothModes, Naming, ::testing::Values("ip", "id"));

}  // namespace
