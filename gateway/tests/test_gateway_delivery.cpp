// Nothing lost: 200 plates from four lanes while the broker is away for 5 s
// and the gateway is killed with SIGKILL holding spooled events.  Every
// plate arrives, in order per camera, and a plate seen twice keeps its id.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

std::string PlateText(int lane, int n)
{
    char t[32];
    snprintf(t, sizeof t, u8"京%c%05d", 'A' + lane, n);
    return t;
}

long Metric(int httpPort, const std::string &name)
{
    std::string m = HttpGet(httpPort, "/metrics");
    size_t p = m.find("\n" + name + " ");
    return p == std::string::npos ? -1 : atol(m.c_str() + p + name.size() + 2);
}

TEST(Delivery, BrokerAwayAndGatewayKilledLosesNoPlate)
{
    const int kLanes = 4, kPerLane = 50;
    std::string dir = TempDir("delivery");
    Broker broker(dir);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    // The central application keeps its session on the broker, so messages
    // wait for it while it reconnects after the broker's restart.
    Client central(broker.port(), "central-delivery", true);
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/south/camera/+/plate");
    Gateway gw(dir, TomlFor(dir, "south", cameraPort, broker.port(), httpPort));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();

    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kLanes; ++i) lanes.push_back(std::make_unique<Lane>("127.0.0." + std::to_string(41 + i)));
    auto connectAll = [&] {
        for (auto &l : lanes) ASSERT_TRUE(l->Connect(cameraPort));
    };
    auto sendRange = [&](int from, int to) {
        std::vector<std::thread> ts;
        for (int i = 0; i < kLanes; ++i)
            ts.emplace_back([&, i] {
                for (int n = from; n < to; ++n) EXPECT_TRUE(lanes[i]->SendPlate(PlateText(i, n), 3000));
            });
        for (auto &t : ts) t.join();
    };
    connectAll();
    sendRange(0, 15);

    auto brokerDown = std::chrono::steady_clock::now();
    broker.Stop();
    sendRange(15, 30);                      // into the spool
    // The 60 plates of this phase wait on disk when the gateway dies.
    ASSERT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_plates_spooled_total") == 120; }, 5000))
        << HttpGet(httpPort, "/metrics");
    gw.Kill9();
    gw.Start();
    connectAll();
    sendRange(30, 40);
    std::this_thread::sleep_until(brokerDown + std::chrono::seconds(5));
    broker.Start();
    sendRange(40, kPerLane);

    auto plateMsgs = [&] { return central.Count([](const Message &m) { return m.topic.find("/plate") != std::string::npos; }); };
    ASSERT_TRUE(WaitUntil([&] {
        std::set<std::string> seen;
        for (auto &m : central.Messages()) seen.insert(json::parse(m.payload)["plate"].get<std::string>());
        return seen.size() == static_cast<size_t>(kLanes * kPerLane);
    }, 30000)) << plateMsgs() << " plate messages, missing:" << [&] {
        std::set<std::string> seen;
        for (auto &m : central.Messages()) seen.insert(json::parse(m.payload)["plate"].get<std::string>());
        std::string out;
        for (int i = 0; i < kLanes; ++i)
            for (int n = 0; n < kPerLane; ++n)
                if (!seen.count(PlateText(i, n))) out += " " + PlateText(i, n);
        return out;
    }() << "\n" << gw.Log();

    std::map<std::string, std::string> idOf;        // plate -> event id
    std::map<std::string, int> lastOf;              // camera -> last plate number seen first
    std::set<std::string> ids;
    for (auto &m : central.Messages()) {
        json e = json::parse(m.payload);
        std::string plate = e["plate"], id = e["event_id"], camera = e["camera"];
        auto known = idOf.find(plate);
        if (known != idOf.end()) {
            EXPECT_EQ(known->second, id) << "a repeated plate must keep its event id";
            continue;                                // a duplicate (at least once)
        }
        EXPECT_TRUE(ids.insert(id).second) << "event id given twice: " << id;
        idOf[plate] = id;
        int n = atoi(plate.c_str() + std::string(u8"京A").size());
        auto last = lastOf.find(camera);
        if (last != lastOf.end()) EXPECT_EQ(n, last->second + 1) << "out of order on " << camera;
        lastOf[camera] = n;
    }
    EXPECT_EQ(idOf.size(), static_cast<size_t>(kLanes * kPerLane));
    EXPECT_NE(gw.Log().find("messages of an earlier run to publish"), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Term(), 0);
}

TEST(Delivery, TheNextBrokerOfTheListWhenTheFirstIsDown)
{
    std::string dir = TempDir("failover");
    Broker broker(dir);
    broker.Start();
    Client central(broker.port(), "central-failover");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/east/#");
    int cameraPort = FreePort(), httpPort = FreePort(), dead = FreePort();
    std::string toml = TomlFor(dir, "east", cameraPort, broker.port(), httpPort);
    toml.replace(toml.find("url = "), toml.find('\n', toml.find("url = ")) - toml.find("url = "),
                 "urls = [\"mqtt://127.0.0.1:" + std::to_string(dead) + "\", \"mqtt://127.0.0.1:" +
                     std::to_string(broker.port()) + "\"]");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected to mqtt://127.0.0.1:" + std::to_string(broker.port()))) << gw.Log();
    EXPECT_NE(gw.Log().find("mqtt://127.0.0.1:" + std::to_string(dead) + ": cannot connect"), std::string::npos);
    EXPECT_TRUE(central.WaitFor([](const Message &m) { return m.topic == "qvpark/east/status" && m.payload == "online"; },
                                5000));
    EXPECT_EQ(gw.Term(), 0);
}

}  // namespace
