// A writer slower than the cameras: the in-memory queue stays within its
// bound, the cameras are held back instead (no answer until there is room),
// a stop while plates wait for room returns, and every plate a camera had
// its answer for is published with its event id.
//
// The writer is made slow the way a site can make it slow: another process
// holds a write transaction on the event history (an operator's sqlite3
// shell, a backup tool), so each commit of the writer waits.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>

using namespace gwtest;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kBound = 64 * 1024;   // the smallest bound allowed
constexpr size_t kPicture = 20000;

json Health(int httpPort)
{
    return json::parse(HttpGet(httpPort, "/healthz"), nullptr, false);
}

std::uint64_t Field(const json &j, const char *key)
{
    return j.is_object() && j.contains(key) && j[key].is_number_unsigned() ? j[key].get<std::uint64_t>() : 0;
}

bool IsPlate(const Message &m) { return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0; }

TEST(Backpressure, StalledWriterHoldsCamerasBackAndLosesNoAnsweredPlate)
{
    std::string dir = TempDir("backpressure");
    Broker broker(dir);
    broker.Start();
    Client rec(broker.port(), "recorder", true);
    ASSERT_TRUE(rec.WaitConnected());
    rec.Subscribe("qvpark/bp/camera/+/plate");
    rec.Subscribe("qvpark/bp/camera/+/status");
    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "bp", cameraPort, broker.port(), httpPort);
    size_t at = toml.find("sync = false\n");
    ASSERT_NE(at, std::string::npos);
    toml.insert(at, "queue_max_bytes = \"64K\"\n");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    // A camera that leaves while plates wait: its "offline" comes late
    // (the receive thread is the one waiting) but it comes.
    Lane leaving("127.0.0.89");
    ASSERT_TRUE(leaving.Connect(cameraPort));
    ASSERT_TRUE(gw.WaitLog("camera 127.0.0.89 online")) << gw.Log();

    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((dir + "/history.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);

    // Cameras as fast as their answers let them; a plate without its
    // answer is sent again, as a camera does.
    std::mutex mu;
    std::set<std::string> answered;
    std::atomic<bool> stop{false};
    std::vector<std::thread> cams;
    for (int c = 0; c < 4; ++c)
        cams.emplace_back([&, c] {
            Lane lane("127.0.0." + std::to_string(81 + c));
            if (!lane.Connect(cameraPort)) return;
            for (int i = 0; !stop;) {
                std::string plate = u8"京D" + std::to_string(10000 + c * 10000 / 4 + i);
                bool ok = lane.SendPlate(plate, kPicture);
                lane.camera().ClearReceived();
                if (ok) {
                    std::lock_guard<std::mutex> lock(mu);
                    answered.insert(plate);
                    ++i;
                }
            }
        });
    auto answeredCount = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return answered.size();
    };

    // The library's receive thread waits in the plate callback for room.
    EXPECT_TRUE(WaitUntil([&] { return Field(Health(httpPort), "queue_waiting") >= 1; }, 10000));
    size_t before = answeredCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t after = answeredCount();
    json h = Health(httpPort);
    // Held back: no camera got an answer meanwhile (unbounded, each would
    // have sent hundreds); in memory only what the bound holds.
    EXPECT_EQ(after, before);
    EXPECT_LE(after, 8u) << "plates answered while nothing could be written";
    EXPECT_EQ(Field(h, "queue_max_bytes"), kBound) << h.dump();
    EXPECT_GE(Field(h, "queue_full_waits"), 1u) << h.dump();
    EXPECT_LE(Field(h, "queue_peak_bytes"), kBound + kPicture + 8192) << h.dump();
    EXPECT_GT(Field(h, "queue_bytes"), 0u) << h.dump();
    leaving.camera().Close();

    // A stop while the callback waits: the library's server stops at once
    // (the waiting plate is let in over the bound), and everything queued
    // goes to the spool once the history lets the writer go.
    stop = true;
    gw.Signal(SIGTERM);
    EXPECT_TRUE(gw.WaitLog("offline: server_stopped", 5000)) << gw.Log();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
    for (auto &t : cams) t.join();

    // The next start publishes what was spooled: every answered plate, with
    // its event id.
    gw.Start();
    ASSERT_TRUE(WaitUntil([&] {
        std::string log = gw.Log();
        return log.find("mqtt: connected") != log.rfind("mqtt: connected");
    }, 10000)) << gw.Log();
    std::set<std::string> want;
    {
        std::lock_guard<std::mutex> lock(mu);
        want = answered;
    }
    ASSERT_FALSE(want.empty());
    std::map<std::string, std::string> seen;   // plate -> event id
    auto collect = [&] {
        for (auto &m : rec.Messages()) {
            if (!IsPlate(m)) continue;
            json ev = json::parse(m.payload, nullptr, false);
            if (ev.is_object() && ev["plate"].is_string() && ev["event_id"].is_string() &&
                ev["event_id"] == m.eventId)
                seen[ev["plate"].get<std::string>()] = m.eventId;
        }
        for (auto &p : want)
            if (!seen.count(p)) return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(collect, 20000));
    size_t missing = 0;
    for (auto &p : want)
        if (!seen.count(p) && ++missing <= 5) ADD_FAILURE() << "answered but never published: " << p;
    EXPECT_EQ(missing, 0u) << "of " << want.size();
    // Each camera's last status says offline.
    std::map<std::string, bool> online;
    for (auto &m : rec.Messages()) {
        if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/status") != 0) continue;
        json st = json::parse(m.payload, nullptr, false);
        if (st.is_object() && st["camera"].is_string() && st["online"].is_boolean())
            online[st["camera"].get<std::string>()] = st["online"].get<bool>();
    }
    EXPECT_EQ(online.size(), 5u);
    for (auto &c : online) EXPECT_FALSE(c.second) << c.first;
    printf("%zu plates answered, all published\n", want.size());
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
