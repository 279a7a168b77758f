// End-to-end receipts and the site heartbeat: a plate event counts as
// undelivered until the centre's receipt names it, across restarts and
// kill -9, whatever else arrives on the receipt topic; the heartbeat says
// when the site last spoke, in both protocols.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <set>

using namespace gwtest;
using json = nlohmann::json;

namespace {

struct Site {
    Site(const std::string &tag, const std::string &extra, const std::string &mqttExtra = "")
    {
        dir = TempDir(tag);
        broker = std::make_unique<Broker>(dir);
        broker->Start();
        cameraPort = FreePort();
        httpPort = FreePort();
        std::string toml = TomlFor(dir, "north", cameraPort, broker->port(), httpPort, extra);
        toml.insert(toml.find("reconnect_min_ms"), mqttExtra);
        gw = std::make_unique<Gateway>(dir, toml);
        gw->Start();
    }
    json Health(int *status)
    {
        json j = json::parse(HttpGet(httpPort, "/healthz", status), nullptr, false);
        return j;
    }
    // One metric's value ("" when absent).
    std::string Metric(const std::string &name)
    {
        std::string text = HttpGet(httpPort, "/metrics", nullptr, kTestToken);
        size_t p = text.find("\n" + name + " ");
        if (p == std::string::npos) return "";
        p += name.size() + 2;
        return text.substr(p, text.find('\n', p) - p);
    }
    std::string dir;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Gateway> gw;
    int cameraPort = 0, httpPort = 0;
};

bool IsPlate(const Message &m)
{
    return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0;
}

std::vector<std::string> PlateIds(Client &c)
{
    std::vector<std::string> ids;
    for (auto &m : c.Messages())
        if (IsPlate(m)) ids.push_back(json::parse(m.payload)["event_id"]);
    return ids;
}

std::string ReceiptOf(const std::vector<std::string> &ids)
{
    return json{{"event_ids", ids}}.dump();
}

TEST(Receipts, EventsStayUndeliveredUntilReceiptedAcrossRestartsAndHostileReceipts)
{
    Site site("receipts", "[receipts]\nenabled = true\nalarm_after_s = 1\n");
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
    Client central(site.broker->port(), "central-receipts");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/camera/+/plate");
    Lane lane("127.0.0.181");
    ASSERT_TRUE(lane.Connect(site.cameraPort));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(lane.SendPlate(u8"粤B5000" + std::to_string(i), 3000));
    ASSERT_TRUE(WaitUntil([&] { return central.Count(IsPlate) == 4; }, 10000)) << site.gw->Log();
    std::vector<std::string> ids = PlateIds(central);

    // The broker acknowledged all four; none is receipted: past the alarm
    // bound health fails, with the count and the age.
    int status = 0;
    json h;
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return status == 503; }, 5000)) << h.dump();
    EXPECT_EQ(h["status"], "undelivered");
    EXPECT_EQ(h["undelivered_events"], 4);
    EXPECT_GE(h["undelivered_oldest_s"].get<double>(), 1.0);
    EXPECT_EQ(h["broker_connected"], true);
    EXPECT_EQ(site.Metric("qvparkd_undelivered_events"), "4");

    // Whatever else comes on the receipt topic changes nothing and is counted.
    std::string big((1u << 20) + 16, 'x');
    const std::vector<std::pair<const char *, std::string>> hostile = {
        {"empty", ""},
        {"not JSON", "event_ids: all"},
        {"invalid UTF-8", "{\"event_ids\":[\"\xff\xfe\"]}"},
        {"a number for the list", "{\"event_ids\":5}"},
        {"a bare list", json(ids).dump()},
        {"over a megabyte", "{\"event_ids\":[\"" + big + "\"]}"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"too many ids", ReceiptOf(std::vector<std::string>(10001, ids[0]))},
    };
    // Entries that are not ids, and ids nobody published: the message is
    // read, those entries are skipped or unknown.
    const std::string entries = R"({"event_ids":[{"id":")" + ids[0] + R"("},7,null,"../x","a b","a\u0000b",")" +
                                std::string(129, 'a') + R"(","1-ffff-000001"]})";
    for (auto &row : hostile) central.Publish("qvpark/north/receipt", row.second);
    central.Publish("qvpark/north/receipt", entries);
    // In order after them: the first two events receipted.
    central.Publish("qvpark/north/receipt", ReceiptOf({ids[0], ids[1]}));
    ASSERT_TRUE(WaitUntil([&] { return site.Metric("qvparkd_undelivered_events") == "2"; }, 5000))
        << site.gw->Log();
    std::string text = HttpGet(site.httpPort, "/metrics", nullptr, kTestToken);
    EXPECT_NE(text.find("qvparkd_receipts_total{result=\"matched\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("qvparkd_receipts_total{result=\"unknown\"} 1\n"), std::string::npos) << text;
    // Each refused message once, and the seven entries that are not ids.
    EXPECT_NE(text.find("qvparkd_receipts_total{result=\"invalid\"} " + std::to_string(hostile.size() + 7) + "\n"),
              std::string::npos) << text;

    // A clean restart and a kill -9: the two not receipted still count.
    EXPECT_EQ(site.gw->Term(), 0);
    site.gw->Start();
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return !h.is_discarded() && h.contains("undelivered_events"); },
                          10000)) << site.gw->Log();
    EXPECT_EQ(h["undelivered_events"], 2) << h.dump();
    EXPECT_EQ(status, 503);
    site.gw->Kill9();
    site.gw->Start();
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return !h.is_discarded() && h.contains("undelivered_events"); },
                          10000)) << site.gw->Log();
    EXPECT_EQ(h["undelivered_events"], 2) << h.dump();
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();

    // The rest receipted (once more for one: a duplicate is harmless).
    central.Publish("qvpark/north/receipt", ReceiptOf({ids[2], ids[3], ids[3]}));
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return status == 200; }, 5000)) << h.dump();
    EXPECT_EQ(h["status"], "ok");
    EXPECT_EQ(h["undelivered_events"], 0);
    EXPECT_EQ(h["undelivered_oldest_s"], 0.0);
}

TEST(Receipts, BeyondTheBoundTheOldestAreGivenUpAndHealthSaysSo)
{
    Site site("receipts-bound", "[receipts]\nenabled = true\nalarm_after_s = 3600\nmax_tracked = 10\n");
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
    Client central(site.broker->port(), "central-bound");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/camera/+/plate");
    Lane lane("127.0.0.182");
    ASSERT_TRUE(lane.Connect(site.cameraPort));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(lane.SendPlate(u8"粤B6000" + std::to_string(i), 1000));
    ASSERT_TRUE(WaitUntil([&] { return central.Count(IsPlate) == 12; }, 10000)) << site.gw->Log();
    int status = 0;
    json h;
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return h.value("receipts_untracked", 0) == 2; }, 5000))
        << h.dump();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(h["undelivered_events"], 10);
    EXPECT_NE(h.value("receipts_error", "").find("max_tracked"), std::string::npos) << h.dump();
    EXPECT_EQ(site.Metric("qvparkd_receipts_untracked_total"), "2");
    // The ten tracked receipted: healthy again; the two given up stay counted.
    std::vector<std::string> ids = PlateIds(central);
    central.Publish("qvpark/north/receipt", ReceiptOf(std::vector<std::string>(ids.begin() + 2, ids.end())));
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return status == 200; }, 5000)) << h.dump();
    EXPECT_EQ(h["undelivered_events"], 0);
    EXPECT_EQ(h["receipts_untracked"], 2);
}

// A journal that cannot be written (here: a directory in its place):
// logged once, and the count is still told, from memory.
TEST(Receipts, AnUnwritableJournalLeavesTheCountInMemory)
{
    std::string dir = TempDir("receipts-unwritable");
    ASSERT_EQ(system(("mkdir -p " + dir + "/spool/receipts.journal/x").c_str()), 0);
    Broker broker(dir);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, TomlFor(dir, "north", cameraPort, broker.port(), httpPort, "[receipts]\nenabled = true\n"));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    EXPECT_TRUE(gw.WaitLog("receipts: cannot write")) << gw.Log();
    Lane lane("127.0.0.185");
    ASSERT_TRUE(lane.Connect(cameraPort));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lane.SendPlate(u8"粤B8000" + std::to_string(i), 1000));
    int status = 0;
    json h;
    EXPECT_TRUE(WaitUntil([&] {
        h = json::parse(HttpGet(httpPort, "/healthz", &status), nullptr, false);
        return h.is_object() && h["undelivered_events"] == 3; }, 5000)) << h.dump();
    std::string log = gw.Log();
    size_t first = log.find("receipts: cannot write");
    EXPECT_EQ(log.find("receipts: cannot write", first + 1), std::string::npos) << log;
}

// Off by default: a site without a receipting centre never alarms, and
// its heartbeat says so; the heartbeat comes every interval, retained.
TEST(Heartbeat, EveryIntervalRetainedInBothProtocolsAndNoReceiptAlarmByDefault)
{
    for (const char *protocol : {"5", "3.1.1"}) {
        SCOPED_TRACE(protocol);
        Site site("heartbeat", "", std::string("heartbeat_s = 1\nprotocol = \"") + protocol + "\"\n");
        ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
        Lane lane("127.0.0.183");
        ASSERT_TRUE(lane.Connect(site.cameraPort));
        ASSERT_TRUE(lane.SendPlate(u8"粤B70000", 1000));
        ClientOptions o;
        o.v311 = std::string(protocol) == "3.1.1";
        Client central(site.broker->port(), "central-heartbeat", o);
        ASSERT_TRUE(central.WaitConnected());
        central.Subscribe("qvpark/north/heartbeat");
        auto beat = [](const Message &m) { return m.topic == "qvpark/north/heartbeat"; };
        // The retained one first, then live ones a second apart.
        Message first;
        ASSERT_TRUE(central.WaitFor(beat, 5000, &first)) << site.gw->Log();
        EXPECT_TRUE(first.retain);
        ASSERT_TRUE(WaitUntil([&] {
            for (auto &m : central.Messages())
                if (beat(m) && !m.retain && json::parse(m.payload)["cameras_online"] == 1) return true;
            return false; }, 5000)) << site.gw->Log();
        std::vector<json> beats;
        for (auto &m : central.Messages())
            if (beat(m)) beats.push_back(json::parse(m.payload));
        ASSERT_GE(beats.size(), 2u);
        json a = beats[beats.size() - 2], b = beats.back();
        EXPECT_EQ(b["seq"].get<std::uint64_t>(), a["seq"].get<std::uint64_t>() + 1);
        EXPECT_GE(b["time_ms"].get<std::int64_t>(), a["time_ms"].get<std::int64_t>() + 500);
        EXPECT_EQ(b["interval_s"], 1);
        EXPECT_EQ(b["site"], "north");
        EXPECT_EQ(b["time"].get<std::string>().size(), 24u) << b.dump();
        EXPECT_TRUE(b["undelivered_events"].is_null()) << b.dump();
        int status = 0;
        json h = site.Health(&status);
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(h.contains("undelivered_events")) << h.dump();
    }
}

// The example central application: its receipts empty the gateway's
// undelivered count; a site whose heartbeat stops is offline for it while
// the site's retained status still says online, and a command for it is
// not sent; back when the heartbeat is.
TEST(CentralApp, ReceiptsAndAnOfflineSiteByItsHeartbeat)
{
    Site site("receipts-app", "[receipts]\nenabled = true\nalarm_after_s = 60\n", "heartbeat_s = 1\n");
    ASSERT_TRUE(site.gw->WaitLog("mqtt: connected")) << site.gw->Log();
    const char *src = getenv("QV_SOURCE_DIR");
    std::string root = src ? src : ".";
    std::string log = site.dir + "/central.log";
    pid_t app = Spawn({"/usr/bin/python3", root + "/examples/central_app.py", "--port",
                       std::to_string(site.broker->port()), "--site", "north", "--whitelist",
                       root + "/examples/whitelist.csv", "--client-id", "central-receipts-app"}, log);
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("central: connected") != std::string::npos; }, 10000))
        << ReadAll(log);
    Lane lane("127.0.0.184");
    ASSERT_TRUE(lane.Connect(site.cameraPort));
    ASSERT_TRUE(lane.SendPlate(u8"京A12345"));
    ASSERT_TRUE(lane.SendPlate(u8"粤B99999"));
    int status = 0;
    json h;
    EXPECT_TRUE(WaitUntil([&] {
        h = site.Health(&status);
        return site.Metric("qvparkd_receipts_total{result=\"matched\"}") == "2" && h["undelivered_events"] == 0; },
        10000)) << h.dump() << ReadAll(log);
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find(u8"gate for 京A12345: sent") != std::string::npos; }, 10000))
        << ReadAll(log);

    // A receipt lost on the way (as one sent while the gateway is away from
    // its broker is): the journal without it, the gateway restarted.  Its
    // heartbeat names the event, and the application, which has it,
    // receipts it again.
    site.gw->Kill9();
    std::string journal = ReadAll(site.dir + "/spool/receipts.journal");
    size_t minus = journal.find("\n- ");
    ASSERT_NE(minus, std::string::npos) << journal;
    journal.erase(minus + 1, journal.find('\n', minus + 1) - minus);
    WriteAll(site.dir + "/spool/receipts.journal", journal);
    site.gw->Start();
    ASSERT_TRUE(WaitUntil([&] { h = site.Health(&status); return h.is_object() && h.contains("undelivered_events"); },
                          10000)) << site.gw->Log();
    EXPECT_EQ(h["undelivered_events"], 1) << journal;
    EXPECT_TRUE(WaitUntil([&] { h = site.Health(&status); return h["undelivered_events"] == 0; }, 10000))
        << h.dump() << ReadAll(log);

    Client watcher(site.broker->port(), "command-watcher");
    ASSERT_TRUE(watcher.WaitConnected());
    watcher.Subscribe("qvpark/north/camera/+/command");
    watcher.Subscribe("qvpark/north/status");
    // Frozen: its connection stays open, so its status stays "online".
    site.gw->Signal(SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("site north offline: no heartbeat") != std::string::npos; },
                          8000)) << ReadAll(log);
    Message st;
    ASSERT_TRUE(watcher.WaitFor([](const Message &m) { return m.topic == "qvpark/north/status"; }, 5000, &st));
    EXPECT_EQ(st.payload, "online");
    // A late event for a registered plate: no command into the dead path.
    watcher.Publish("qvpark/north/camera/127.0.0.184/plate",
                    json{{"event_id", "1-feed-000001"}, {"site", "north"}, {"camera", "127.0.0.184"},
                         {"plate", u8"京A12345"}}.dump());
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("is offline (no heartbeat") != std::string::npos; }, 5000))
        << ReadAll(log);
    size_t commandsWhileDown = watcher.Count([](const Message &m) { return m.topic.find("/command") != std::string::npos; });
    site.gw->Signal(SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("site north online (heartbeat)") != std::string::npos; }, 8000))
        << ReadAll(log);
    EXPECT_EQ(commandsWhileDown, 0u) << ReadAll(log);
    kill(app, SIGTERM);
    EXPECT_EQ(WaitExit(app, 10000), 0) << ReadAll(log);
    EXPECT_NE(ReadAll(log).find("gate_commands_not_sent=1"), std::string::npos) << ReadAll(log);
}

}  // namespace
