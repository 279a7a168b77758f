// A site broker bridged to a central broker with the shipped configuration
// (gateway/dist/broker/site-bridge.conf; the centre with the shipped ACL):
// under a plate load the central broker is stopped and started again, and
// every plate reaches the central consumer, pictures stay linked to their
// events, commands get their replies, and the gateway's health counts what
// the centre has not receipted.  The same with mosquitto's default bridge
// queue loses plates, and the gateway's count says how many.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

std::string Dist(const std::string &name)
{
    const char *src = getenv("QV_SOURCE_DIR");
    return ReadAll(std::string(src ? src : ".") + "/gateway/dist/broker/" + name);
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// The site's own mosquitto: a listener for the gateway, then the shipped
// bridge file with its placeholders filled in.
class SiteBroker {
public:
    // maxPacket > 0: the file's max_packet_size line in force with this value.
    SiteBroker(const std::string &dir, int centralPort, bool shippedQueue, int maxPacket = 0)
        : dir_(dir), port_(FreePort())
    {
        std::string bridge = Dist("site-bridge.conf");
        if (maxPacket > 0) {
            EXPECT_NE(bridge.find("\n#max_packet_size "), std::string::npos) << "site-bridge.conf without its max_packet_size note";
            size_t p = bridge.find("\n#max_packet_size ") + 1;
            bridge.replace(p, bridge.find('\n', p) - p, "max_packet_size " + std::to_string(maxPacket));
        }
        for (const char *key : {"max_queued_messages 0\n", "max_queued_bytes 0\n", "bridge_protocol_version mqttv50\n",
                                "cleansession false\n", "set_tcp_nodelay true\n", "persistence true\n"})
            EXPECT_NE(bridge.find(key), std::string::npos) << "site-bridge.conf without " << key;
        if (!shippedQueue) bridge = Replace(Replace(bridge, "max_queued_messages 0\n", ""), "max_queued_bytes 0\n", "");
        bridge = Replace(bridge, "qvpark/SITE/", "qvpark/north/");
        bridge = Replace(bridge, " SITE\n", " north\n");
        bridge = Replace(bridge, "CENTRAL_HOST:CENTRAL_PORT", "127.0.0.1:" + std::to_string(centralPort));
        bridge = Replace(bridge, "CENTRAL_PASSWORD", "pw-north");
        bridge = Replace(bridge, "/var/lib/mosquitto/", dir + "/");
        for (size_t p = bridge.find("SITE"); p != std::string::npos; p = bridge.find("SITE", p + 1))
            EXPECT_EQ(bridge[bridge.rfind('\n', p) + 1], '#') << "a placeholder left: " << bridge.substr(p, 40);
        const passwd *pw = getpwuid(geteuid());
        WriteAll(dir + "/mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\nuser " +
                                              (pw ? pw->pw_name : "root") + "\n" + bridge);
    }
    ~SiteBroker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (WaitExit(pid_, 5000) < 0) kill(pid_, SIGKILL), WaitExit(pid_, 2000);
        }
    }
    void Start()
    {
        pid_ = Spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
        if (!WaitUntil([&] { return PortOpen(port_); }, 5000))
            throw std::runtime_error("site mosquitto did not start: " + ReadAll(dir_ + "/mosquitto.log"));
    }
    int port() const { return port_; }
    std::string Log() const { return ReadAll(dir_ + "/mosquitto.log"); }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

struct Outcome {
    std::size_t sent = 0, received = 0, duplicates = 0, picturesLinked = 0;
    std::size_t undeliveredDuringOutage = 0, undeliveredAfterReceipts = 0;
    double ageFirst = 0, ageLater = 0;
    int statusDuringOutage = 0, statusAfterReceipts = 0;
    bool replyBefore = false, replyAfterRestart = false;
    double outageS = 0;
    std::string log;
};

bool IsPlate(const Message &m)
{
    return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0;
}

std::string PlateText(int i)
{
    char b[16];
    snprintf(b, sizeof b, "%05d", i);
    return u8"粤B" + std::string(b);
}

// Before, during and after the outage: kBefore, kDuring, kAfter plates;
// each plate is two messages (event and picture), so the outage's share
// is well above the 1,000 messages of mosquitto's default queue.
constexpr int kBefore = 40, kDuring = 700, kAfter = 40;

// The central broker with the shipped configuration and ACL, the accounts
// north (the bridge) and central (the consumer).
std::unique_ptr<Broker> CentralBroker(const std::string &cdir, const std::string &extra = "")
{
    EXPECT_EQ(system(("mkdir -p " + cdir).c_str()), 0);
    WriteAll(cdir + "/qvpark.acl", Dist("qvpark.acl"));
    bool first = true;
    for (const char *account : {"north", "central"}) {
        std::string cmd = std::string("mosquitto_passwd ") + (first ? "-c " : "") + "-b " + cdir + "/qvpark.passwd " +
                          account + " pw-" + account + " >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        first = false;
    }
    auto b = std::make_unique<Broker>(cdir, Replace(Dist("mosquitto-qvpark.conf"), "/etc/mosquitto/", cdir + "/") + extra);
    b->Start();
    return b;
}

ClientOptions Consumer()
{
    ClientOptions co;
    co.persistent = true;
    co.username = "central";
    co.password = "pw-central";
    return co;
}

Outcome RunOutage(bool shippedQueue)
{
    Outcome o;
    std::string dir = TempDir(shippedQueue ? "bridge" : "bridge-default");
    std::string cdir = dir + "/central", sdir = dir + "/site";
    EXPECT_EQ(system(("mkdir -p " + sdir).c_str()), 0);
    std::unique_ptr<Broker> centralBroker = CentralBroker(cdir);
    Broker &central = *centralBroker;
    SiteBroker site(sdir, central.port(), shippedQueue);
    site.Start();

    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "north", cameraPort, site.port(), httpPort,
                               "[receipts]\nenabled = true\nalarm_after_s = 2\n");
    toml.insert(toml.find("reconnect_min_ms"), "heartbeat_s = 1\n");
    Gateway gw(dir, toml);
    gw.Start();
    auto health = [&](int *status) { return json::parse(HttpGet(httpPort, "/healthz", status), nullptr, false); };

    // The central consumer: a kept session, so the centre holds what comes
    // while it reconnects after the restart.
    Client consumer(central.port(), "central", Consumer());
    EXPECT_TRUE(consumer.WaitConnected());
    consumer.Subscribe("qvpark/north/#");
    // The heartbeat has crossed the bridge: the path is up.
    if (!consumer.WaitFor([](const Message &m) { return m.topic == "qvpark/north/heartbeat"; }, 15000)) {
        ADD_FAILURE() << "no heartbeat across the bridge\n" << site.Log() << gw.Log();
        return o;
    }

    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < 4; ++i) {
        lanes.push_back(std::make_unique<Lane>("127.0.0." + std::to_string(191 + i)));
        EXPECT_TRUE(lanes.back()->Connect(cameraPort));
    }
    auto send = [&](int from, int count) {
        std::vector<std::thread> ts;
        std::atomic<int> failed{0};
        for (size_t l = 0; l < lanes.size(); ++l)
            ts.emplace_back([&, l] {
                for (int i = from + static_cast<int>(l); i < from + count; i += static_cast<int>(lanes.size()))
                    if (!lanes[l]->SendPlate(PlateText(i), 1200)) failed++;
            });
        for (auto &t : ts) t.join();
        EXPECT_EQ(failed.load(), 0);
        o.sent += static_cast<std::size_t>(count);
    };
    auto command = [&](const std::string &corr) {
        consumer.Publish("qvpark/north/camera/127.0.0.191/command", R"({"action":"open"})",
                         "qvpark/north/reply/central", corr, 20);
    };
    auto replied = [&](const std::string &corr, int timeoutMs) {
        Message r;
        if (!consumer.WaitFor([&](const Message &m) { return m.topic == "qvpark/north/reply/central" && m.correlation == corr; },
                              timeoutMs, &r))
            return false;
        json j = json::parse(r.payload, nullptr, false);
        // A reply, or a time-out reply: never nothing.
        return j.is_object() && (j.value("code", -1) == 0 || j.value("timeout", false));
    };

    command("before");
    o.replyBefore = replied("before", 10000);
    send(0, kBefore);

    auto stopped = std::chrono::steady_clock::now();
    central.Stop();
    send(kBefore, kDuring);
    // QV_BRIDGE_OUTAGE_S=30: a longer outage, plates coming all along (a
    // measurement by hand; CI keeps the short one, which shows the same).
    int next = kBefore + kDuring;
    if (const char *e = getenv("QV_BRIDGE_OUTAGE_S"))
        while (std::chrono::steady_clock::now() - stopped < std::chrono::duration<double>(atof(e))) {
            send(next, 100);
            next += 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    // Everything is with the site broker (the gateway's spool is empty):
    // the hop the broker acknowledges is done, the centre has none of it.
    WaitUntil([&] {
        std::string m = HttpGet(httpPort, "/metrics", nullptr, kTestToken);
        return m.find("\nqvparkd_spool_messages 0\n") != std::string::npos;
    }, 20000);
    json h;
    WaitUntil([&] { h = health(&o.statusDuringOutage); return o.statusDuringOutage == 503; }, 5000);
    o.undeliveredDuringOutage = h.value("undelivered_events", 0u);
    o.ageFirst = h.value("undelivered_oldest_s", 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    o.ageLater = health(&o.statusDuringOutage).value("undelivered_oldest_s", 0.0);

    size_t mark = consumer.Messages().size();
    central.Start();
    o.outageS = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    // The centre holds no session for a bridge that is away (mosquitto's
    // bridge keeps none there): a command for the site waits for a live
    // heartbeat, the proof that the path is back, as the central
    // application does.
    bool live = WaitUntil([&] {
        std::vector<Message> ms = consumer.Messages();
        for (size_t i = mark; i < ms.size(); ++i)
            if (ms[i].topic == "qvpark/north/heartbeat" && !ms[i].retain) return true;
        return false;
    }, 15000);
    EXPECT_TRUE(live) << "no live heartbeat after the central restart";
    command("after-restart");
    send(next, kAfter);
    o.replyAfterRestart = replied("after-restart", 10000);
    // Until every plate is in, or (with losses) nothing more comes for 2 s.
    size_t seen = 0;
    std::int64_t quietSince = 0;
    WaitUntil([&] {
        size_t n = consumer.Count(IsPlate);
        std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count();
        if (n != seen || !quietSince) seen = n, quietSince = now;
        return n >= o.sent || now - quietSince > 2000;
    }, 30000);

    // What arrived: one id per plate, pictures linked to their events.
    std::map<std::string, std::string> idOfPlate;
    std::map<std::string, std::string> shaOfEvent;
    std::vector<Message> msgs = consumer.Messages();
    for (auto &m : msgs) {
        if (!IsPlate(m)) continue;
        json e = json::parse(m.payload);
        std::string plate = e["plate"], id = e["event_id"];
        auto it = idOfPlate.find(plate);
        if (it != idOfPlate.end()) {
            o.duplicates++;
            EXPECT_EQ(it->second, id) << "a plate arrived twice under two ids";
            continue;
        }
        idOfPlate[plate] = id;
        shaOfEvent[id] = e["picture"]["sha256"];
    }
    o.received = idOfPlate.size();
    std::set<std::string> linked;
    for (auto &m : msgs)
        if (m.topic.size() > 8 && m.topic.compare(m.topic.size() - 8, 8, "/picture") == 0 && shaOfEvent.count(m.eventId) &&
            shaOfEvent[m.eventId] == Sha256(m.payload))
            linked.insert(m.eventId);
    o.picturesLinked = linked.size();

    // The receipts, in batches as the central application sends them.
    std::vector<std::string> ids;
    for (auto &p : idOfPlate) ids.push_back(p.second);
    for (size_t i = 0; i < ids.size(); i += 500)
        consumer.Publish("qvpark/north/receipt",
                         json{{"event_ids", std::vector<std::string>(ids.begin() + static_cast<long>(i),
                                                                     ids.begin() + static_cast<long>(std::min(ids.size(), i + 500)))}}
                             .dump());
    std::size_t expectLeft = o.sent - o.received;
    WaitUntil([&] { h = health(&o.statusAfterReceipts); return h.value("undelivered_events", 0u) == expectLeft; }, 10000);
    o.undeliveredAfterReceipts = h.value("undelivered_events", 0u);
    o.log = gw.Log() + site.Log();
    return o;
}

TEST(SiteBridge, TheShippedConfigurationLosesNothingAcrossACentralOutage)
{
    Outcome o = RunOutage(true);
    EXPECT_GE(o.sent, static_cast<std::size_t>(kBefore + kDuring + kAfter));
    EXPECT_EQ(o.received, o.sent) << "plates lost on the way to the centre\n" << o.log;
    EXPECT_EQ(o.picturesLinked, o.received) << "pictures without their event's id or bytes";
    EXPECT_TRUE(o.replyBefore) << "no reply across the bridge (response topic or correlation lost?)";
    EXPECT_TRUE(o.replyAfterRestart) << "a command sent as the centre came back got no reply";
    // During the outage the gateway knew: undelivered events, an age that
    // grows, unhealthy past alarm_after_s.
    EXPECT_GE(o.undeliveredDuringOutage, static_cast<std::size_t>(kDuring));
    EXPECT_EQ(o.statusDuringOutage, 503);
    EXPECT_GT(o.ageLater, o.ageFirst);
    EXPECT_EQ(o.undeliveredAfterReceipts, 0u);
    EXPECT_EQ(o.statusAfterReceipts, 200);
    printf("shipped bridge configuration: %zu of %zu plates arrived over a %.1f s central outage (%zu undelivered "
           "during it, oldest %.1f s)\n", o.received, o.sent, o.outageS, o.undeliveredDuringOutage, o.ageLater);
}

// Why the setting is there: with mosquitto's default queue of 1,000
// messages the bridge drops plates, while the site broker acknowledged
// them all; only the receipts show it, and exactly.
TEST(SiteBridge, TheDefaultBridgeQueueLosesPlatesAndTheReceiptsShowHowMany)
{
    Outcome o = RunOutage(false);
    EXPECT_LT(o.received, o.sent) << "the default queue lost nothing: the load no longer exceeds it";
    EXPECT_GE(o.received, static_cast<std::size_t>(kBefore + kAfter)) << o.log;
    EXPECT_EQ(o.undeliveredAfterReceipts, o.sent - o.received);
    EXPECT_EQ(o.statusAfterReceipts, 503);
    printf("default bridge queue: %zu of %zu plates arrived over a %.1f s central outage, %zu lost; the gateway "
           "counted %zu undelivered\n", o.received, o.sent, o.outageS, o.sent - o.received, o.undeliveredAfterReceipts);
}

// A picture too large for the centre: with the site broker's limit at the
// central one (the file's max_packet_size note) the gateway sets it aside,
// counted, and the feed goes on.  Without it the bridge drops the picture
// and only the site broker's log says so.
TEST(SiteBridge, APictureTooLargeForTheCentreIsSetAsideAtTheSite)
{
    for (int siteLimit : {4096, 0}) {
        SCOPED_TRACE(siteLimit);
        std::string dir = TempDir("bridge-packet");
        std::string sdir = dir + "/site";
        ASSERT_EQ(system(("mkdir -p " + sdir).c_str()), 0);
        std::unique_ptr<Broker> central = CentralBroker(dir + "/central", "\nmax_packet_size 4096\n");
        SiteBroker site(sdir, central->port(), true, siteLimit);
        site.Start();
        int cameraPort = FreePort(), httpPort = FreePort();
        Gateway gw(dir, TomlFor(dir, "north", cameraPort, site.port(), httpPort));
        gw.Start();
        ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
        Client consumer(central->port(), "central", Consumer());
        ASSERT_TRUE(consumer.WaitConnected());
        consumer.Subscribe("qvpark/north/camera/#");
        ASSERT_TRUE(WaitUntil([&] {
            consumer.Publish("qvpark/north/camera/x/command", "{}");   // the bridge is up once one comes back as a reply
            return consumer.Count([](const Message &m) { return m.topic == "qvpark/north/camera/x/reply"; }) > 0; },
            15000)) << site.Log() << gw.Log();
        Lane lane("127.0.0.196");
        ASSERT_TRUE(lane.Connect(cameraPort));
        ASSERT_TRUE(lane.SendPlate(PlateText(1), 6000));
        ASSERT_TRUE(lane.SendPlate(PlateText(2), 1200));
        auto pictures = [](const Message &m) { return m.topic.size() > 8 && m.topic.compare(m.topic.size() - 8, 8, "/picture") == 0; };
        // Both events and the small picture arrive: the feed did not stop.
        EXPECT_TRUE(WaitUntil([&] { return consumer.Count(IsPlate) == 2 && consumer.Count(pictures) == 1; }, 10000))
            << site.Log() << gw.Log();
        int status = 0;
        json h = json::parse(HttpGet(httpPort, "/healthz", &status), nullptr, false);
        if (siteLimit) {
            EXPECT_EQ(h.value("dead_letter_messages", -1), 1) << h.dump() << gw.Log();
            std::string m = HttpGet(httpPort, "/metrics", nullptr, kTestToken);
            EXPECT_NE(m.find("qvparkd_dead_letter_total{reason=\"too_large\"} 1\n"), std::string::npos) << m;
        } else {
            EXPECT_EQ(h.value("dead_letter_messages", -1), 0) << h.dump();
            EXPECT_NE(site.Log().find("Dropping too large outgoing PUBLISH"), std::string::npos) << site.Log();
        }
        EXPECT_EQ(consumer.Disconnects(), 0);
    }
}

}  // namespace
