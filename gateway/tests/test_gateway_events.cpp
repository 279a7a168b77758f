// Plates in, events out; commands in, replies out; a bad configuration
// stops the gateway with one line.
#include "gw_testkit.h"

#include "util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace gwtest;
using json = nlohmann::json;

namespace {

struct Site : ::testing::Test {
    std::string dir = TempDir("events");
    Broker broker{dir};
    int cameraPort = FreePort();
    int httpPort = FreePort();
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<Client> sub;

    void SetUp() override
    {
        broker.Start();
        sub = std::make_unique<Client>(broker.port(), "observer");
        ASSERT_TRUE(sub->WaitConnected());
        sub->Subscribe("qvpark/#");
        gw = std::make_unique<Gateway>(dir, TomlFor(dir, "north", cameraPort, broker.port(), httpPort,
                                                    "[commands]\nmax_bytes = 8192\n"));
        gw->Start();
        ASSERT_TRUE(gw->WaitLog("mqtt: connected")) << gw->Log();
    }
    void TearDown() override
    {
        if (gw) EXPECT_EQ(gw->Term(), 0) << gw->Log();
    }
    static json Body(const Message &m) { return json::parse(m.payload, nullptr, false); }
};

TEST_F(Site, PlatesBecomeEventsWithThePictureByteIdenticalOnTopicAndHttp)
{
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "online"; },
                             5000));
    Lane a("127.0.0.21"), b("127.0.0.22");
    ASSERT_TRUE(a.Connect(cameraPort));
    ASSERT_TRUE(b.Connect(cameraPort));

    Message st;
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.22/status"; }, 5000, &st));
    json s = Body(st);
    EXPECT_EQ(s["online"], true);
    EXPECT_EQ(s["address"], "127.0.0.22");
    EXPECT_EQ(s["version"], "HWE.CN.VE.A.1.0");
    EXPECT_TRUE(s["since"].is_string());

    struct Sent { Lane *lane; std::string plate; std::vector<uint8_t> picture; int color, confidence; };
    std::vector<Sent> sent;
    const char *plates[] = {u8"京A12345", u8"粤B0C123", u8"沪C54321"};
    for (int i = 0; i < 3; ++i) {
        for (Lane *l : {&a, &b}) {
            ASSERT_TRUE(l->SendPlate(plates[i], 3000 + 2500 * i, static_cast<uint8_t>(1 + i), static_cast<uint16_t>(80 + i)));
            sent.push_back({l, plates[i], l->lastPicture(), 1 + i, 80 + i});
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return sub->Count([](const Message &m) {
        return m.topic.find("/plate/picture") != std::string::npos; }) == sent.size(); }, 10000));

    std::set<std::string> ids;
    for (auto &x : sent) {
        std::string base = "qvpark/north/camera/" + x.lane->ip() + "/plate";
        Message ev;
        std::string want(x.picture.begin(), x.picture.end());
        std::string sha = Sha256(want);
        ASSERT_TRUE(sub->WaitFor([&](const Message &m) {
            return m.topic == base && Body(m)["picture"]["sha256"] == sha; }, 1000, &ev)) << x.plate;
        json e = Body(ev);
        EXPECT_FALSE(ev.retain);
        EXPECT_EQ(e["plate"], x.plate);
        EXPECT_EQ(e["camera"], x.lane->ip());
        EXPECT_EQ(e["site"], "north");
        EXPECT_EQ(e["picture"]["size"], want.size());
        EXPECT_EQ(e["box"], json({120, 410, 340, 480}));
        EXPECT_EQ(e["color_code"], x.color);
        EXPECT_EQ(e["color"], x.color == 1 ? "white" : x.color == 2 ? "black" : "blue");
        EXPECT_EQ(e["confidence"], x.confidence);
        EXPECT_TRUE(e["time"].is_string());
        std::string id = e["event_id"];
        EXPECT_TRUE(ids.insert(id).second) << "event id repeated: " << id;
        EXPECT_EQ(ev.eventId, id);

        Message pic;
        ASSERT_TRUE(sub->WaitFor([&](const Message &m) { return m.topic == base + "/picture" && m.eventId == id; }, 1000, &pic));
        EXPECT_EQ(pic.contentType, "image/jpeg");
        EXPECT_TRUE(pic.payload == want) << "picture on the topic differs from the camera's";

        int status = 0;
        std::string url = e["picture"]["url"];
        std::string path = url.substr(url.find("/api/"));
        std::string viaHttp = HttpGet(httpPort, path, &status, kTestToken);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(viaHttp == want) << "picture over HTTP differs from the camera's";
    }
    // Status topics are retained: a late subscriber gets them at once.
    Client late(broker.port(), "late");
    ASSERT_TRUE(late.WaitConnected());
    late.Subscribe("qvpark/north/#");
    Message retained;
    ASSERT_TRUE(late.WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.22/status"; }, 3000,
                             &retained));
    EXPECT_TRUE(retained.retain);
    EXPECT_TRUE(late.WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.retain &&
                                                           m.payload == "online"; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(late.Count([](const Message &m) { return m.topic.find("/plate") != std::string::npos; }), 0u)
        << "plate events must not be retained";

    int status = 0;
    HttpGet(httpPort, "/api/events/no-such-event/picture.jpg", &status, kTestToken);
    EXPECT_EQ(status, 404);
    HttpGet(httpPort, "/api/events/..%2F..%2Fetc%2Fpasswd/picture.jpg", &status, kTestToken);
    EXPECT_EQ(status, 404);

    json cams = json::parse(HttpGet(httpPort, "/api/cameras", nullptr, kTestToken));
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0]["plates"], 3);
    EXPECT_EQ(cams[0]["online"], true);
    std::string metrics = HttpGet(httpPort, "/metrics");
    EXPECT_NE(metrics.find("qvparkd_plates_total{camera=\"127.0.0.21\"} 3"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qvparkd_cameras_online 2"), std::string::npos);
    EXPECT_NE(metrics.find("qvparkd_broker_connected 1"), std::string::npos);
    EXPECT_NE(metrics.find("qvparkd_publish_latency_seconds_count"), std::string::npos);
    json health = json::parse(HttpGet(httpPort, "/healthz", &status));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health["broker_connected"], true);

    // Offline, retained, when the camera goes.
    a.camera().Close();
    ASSERT_TRUE(sub->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.21/status" && json::parse(m.payload)["online"] == false &&
               json::parse(m.payload)["reason"] == "closed"; }, 5000));
}

TEST_F(Site, CommandsReachTheCameraAndRepliesCarryTheCorrelationData)
{
    Lane a("127.0.0.23");
    ASSERT_TRUE(a.Connect(cameraPort));
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.23/status"; }, 5000));
    Client central(broker.port(), "central");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/reply/replies");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto ask = [&](const std::string &camera, const std::string &body, const std::string &corr) {
        central.Publish("qvpark/north/camera/" + camera + "/command", body, "qvpark/north/reply/replies", corr);
        Message r;
        bool got = central.WaitFor([&](const Message &m) { return m.correlation == corr; }, 5000, &r);
        return got ? json::parse(r.payload) : json();
    };

    json r = ask("127.0.0.23", R"({"action":"open"})", std::string("c-1\0\xff", 5));
    ASSERT_FALSE(r.is_null()) << "no reply with the correlation data";
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["code"], 0);
    EXPECT_TRUE(a.camera().WaitForCommand(camsim::kR, 3000).has_value()) << "gate-open frame not received";

    r = ask("127.0.0.23", R"({"action":"led","text":"欢迎光临"})", "c-2");
    EXPECT_EQ(r["code"], 0);
    auto led = a.camera().WaitFor([](const camsim::Frame &f) {
        std::string gb;
        qvgw::Utf8ToGb(u8"欢迎光临", &gb);
        return std::string(f.payload.begin(), f.payload.end()).find(gb) != std::string::npos; }, 3000);
    EXPECT_TRUE(led.has_value()) << "LED text not received in GB2312";

    // Refused requests: an error reply, nothing to the camera.
    a.camera().ClearReceived();
    struct Case { const char *camera; std::string body; const char *error; };
    const Case cases[] = {
        {"127.0.0.23", "{not json", "malformed JSON"},
        {"127.0.0.23", R"({"action":"fly"})", "unknown action"},
        {"127.0.0.99", R"({"action":"open"})", "unknown camera"},
        {"127.0.0.23", R"({"action":"open","pad":")" + std::string(10000, 'x') + "\"}", "limit"},
        {"ALL", R"({"action":"open"})", "ALL"},
        {"127.0.0.23", R"({"action":"led","text":"😀"})", "GB2312"},
        {"127.0.0.23", R"({"action":"whitelist","file":"../../etc/passwd"})", "plain file name"},
    };
    int n = 0;
    for (auto &c : cases) {
        r = ask(c.camera, c.body, "e-" + std::to_string(n++));
        ASSERT_FALSE(r.is_null()) << c.body.substr(0, 60);
        EXPECT_EQ(r["ok"], false) << c.body.substr(0, 60);
        EXPECT_TRUE(r["code"].is_null()) << c.body.substr(0, 60);
        EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r.dump();
    }
    EXPECT_TRUE(a.camera().NothingFor([](const camsim::Frame &f) { return f.command != camsim::kJ; }, 300));

    // Without a response topic the reply goes to the camera's reply topic.
    central.Subscribe("qvpark/north/camera/127.0.0.23/reply");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    central.Publish("qvpark/north/camera/127.0.0.23/command", R"({"action":"compel-close"})");
    Message plain;
    EXPECT_TRUE(central.WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.23/reply"; }, 5000,
                                &plain));
    EXPECT_EQ(json::parse(plain.payload)["code"], 0);
    EXPECT_TRUE(a.camera().WaitForCommand(camsim::kM, 3000).has_value()) << "forced-close frame not received";

    // HTTP commands need the token.
    httplib::Client h("127.0.0.1", httpPort);
    auto res = h.Post("/api/cameras/127.0.0.23/command", R"({"action":"open"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = h.Post("/api/cameras/127.0.0.23/command", {{"Authorization", "Bearer wrong-token-0123456789"}},
                 R"({"action":"open"})", "application/json");
    EXPECT_EQ(res->status, 401);
    a.camera().ClearReceived();
    res = h.Post("/api/cameras/127.0.0.23/command", {{"Authorization", "Bearer test-token-0123456789"}},
                 R"({"action":"open"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["code"], 0);
    EXPECT_TRUE(a.camera().WaitForCommand(camsim::kR, 3000).has_value());
    a.camera().ClearReceived();
    res = h.Post("/api/cameras/127.0.0.23/command", {{"Authorization", "Bearer test-token-0123456789"}},
                 R"({"action":"open","pad":")" + std::string(10000, 'x') + "\"}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_TRUE(a.camera().NothingFor([](const camsim::Frame &f) { return f.command == camsim::kR; }, 300));

    std::string metrics = HttpGet(httpPort, "/metrics");
    EXPECT_NE(metrics.find("qvparkd_commands_total{action=\"open\",code=\"0\"} 2"), std::string::npos) << metrics;
    int status = 0;
    HttpGet(httpPort, "/healthz", &status);
    EXPECT_EQ(status, 200) << "the gateway must keep running after refused commands";
}

TEST_F(Site, WhiteListsFromTheGatewayAndFromTheCommandReachEveryCamera)
{
    // Two simulated cameras that verify what they receive.
    pid_t sim = Spawn({getenv("QVCAMSIM"), "--port", std::to_string(cameraPort), "--cameras", "2", "--first-ip",
                       "127.0.0.81", "--rate", "0", "--duration", "60", "--state-every", "1", "--time-every", "0",
                       "--progress-every", "0", "--quiet"},
                      dir + "/qvcamsim.log");
    for (const char *ip : {"127.0.0.81", "127.0.0.82"}) {
        std::string topic = std::string("qvpark/north/camera/") + ip + "/status";
        ASSERT_TRUE(sub->WaitFor([&](const Message &m) { return m.topic == topic; }, 10000)) << ip;
    }
    Client central(broker.port(), "central-wl");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/north/reply/wl");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The CSV the installation ships, as UTF-8 text inside the command.
    std::string gb = ReadAll(std::string(getenv("QV_SOURCE_DIR")) + "/examples/whitelist.csv"), csv;
    ASSERT_TRUE(qvgw::GbToUtf8(gb, &csv));
    json body{{"action", "whitelist"}, {"csv", csv}};
    central.Publish("qvpark/north/camera/ALL/command", body.dump(), "qvpark/north/reply/wl", "wl-all");
    Message r;
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.correlation == "wl-all"; }, 5000, &r));
    EXPECT_EQ(json::parse(r.payload)["code"], 0) << r.payload;
    for (const char *ip : {"127.0.0.81", "127.0.0.82"}) {
        std::string topic = std::string("qvpark/north/camera/") + ip + "/whitelist";
        EXPECT_TRUE(sub->WaitFor([&](const Message &m) {
            return m.topic == topic && json::parse(m.payload)["state_text"] == "done"; }, 10000)) << ip;
    }
    // A file the gateway holds, to one camera.
    WriteAll(dir + "/wl/site.csv", gb);
    central.Publish("qvpark/north/camera/127.0.0.82/command", R"({"action":"whitelist","file":"site.csv"})", "qvpark/north/reply/wl",
                    "wl-file");
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.correlation == "wl-file"; }, 5000, &r));
    EXPECT_EQ(json::parse(r.payload)["code"], 0) << r.payload;
    EXPECT_TRUE(WaitUntil([&] { return sub->Count([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.82/whitelist" && json::parse(m.payload)["state_text"] == "done"; }) == 2; },
                          10000));
    // A CSV that does not convert: refused with the conversion's reason.
    central.Publish("qvpark/north/camera/ALL/command", json{{"action", "whitelist"}, {"csv", "a,b\n\"open"}}.dump(),
                    "qvpark/north/reply/wl", "wl-bad");
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.correlation == "wl-bad"; }, 5000, &r));
    EXPECT_EQ(json::parse(r.payload)["ok"], false) << r.payload;

    // Device state reports, retained, with the flags as the camera sent them.
    Message state;
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.81/state"; }, 5000, &state));
    json st = json::parse(state.payload);
    EXPECT_EQ(st["signals"].size(), 4u);
    EXPECT_EQ(st["states"].size(), 2u);
    EXPECT_EQ(st["signals"][0], 1) << state.payload;   // lane 1: its first signal flag is set

    kill(sim, SIGTERM);   // the simulator's summary comes at its end
    EXPECT_EQ(WaitExit(sim, 10000), 0);
    std::string out = ReadAll(dir + "/qvcamsim.log");
    EXPECT_NE(out.find("whitelists_verified=3"), std::string::npos) << out.substr(out.find("[qvcamsim summary]"));
    EXPECT_NE(out.find("whitelists_bad=0"), std::string::npos);
}

TEST_F(Site, ReloadTakesANewTokenAndStopPublishesOfflineForAll)
{
    Lane a("127.0.0.24");
    ASSERT_TRUE(a.Connect(cameraPort));
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/camera/127.0.0.24/status"; }, 5000));
    httplib::Client h("127.0.0.1", httpPort);
    auto post = [&](const std::string &token) {
        auto r = h.Post("/api/cameras/127.0.0.24/command", {{"Authorization", "Bearer " + token}}, R"({"action":"open"})",
                        "application/json");
        return r ? r->status : -1;
    };
    EXPECT_EQ(post("test-token-0123456789"), 200);
    std::string toml = ReadAll(gw->config());
    toml.replace(toml.find("test-token-0123456789"), 21, "fresh-token-abcdefghij");
    toml.replace(toml.find("max_bytes = 8192"), 16, "max_bytes = 9000");
    toml += "[cameras]\n";   // a second [cameras] table: the reload must be refused
    WriteAll(gw->config(), toml);
    gw->Signal(SIGHUP);
    ASSERT_TRUE(gw->WaitLog("reload refused")) << gw->Log();
    EXPECT_EQ(post("test-token-0123456789"), 200) << "a refused reload keeps the running configuration";
    toml.resize(toml.size() - std::string("[cameras]\n").size());
    WriteAll(gw->config(), toml);
    gw->Signal(SIGHUP);
    ASSERT_TRUE(gw->WaitLog("reloaded")) << gw->Log();
    EXPECT_EQ(post("test-token-0123456789"), 401);
    EXPECT_EQ(post("fresh-token-abcdefghij"), 200);

    // SIGTERM: the camera's link closed by the library, "offline" retained.
    EXPECT_EQ(gw->Term(), 0) << gw->Log();
    gw.reset();
    EXPECT_TRUE(sub->WaitFor([](const Message &m) {
        return m.topic == "qvpark/north/camera/127.0.0.24/status" && json::parse(m.payload)["reason"] == "server_stopped"; },
                             3000));
    EXPECT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "offline"; }, 3000));
    EXPECT_TRUE(a.camera().WaitClosed(3000));
}

TEST_F(Site, LastWillSaysOfflineWhenTheGatewayDies)
{
    ASSERT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "online"; }, 5000));
    gw->Kill9();
    gw.reset();
    EXPECT_TRUE(sub->WaitFor([](const Message &m) { return m.topic == "qvpark/north/status" && m.payload == "offline"; }, 5000));
    Client late(broker.port(), "late2");
    ASSERT_TRUE(late.WaitConnected());
    late.Subscribe("qvpark/north/status");
    EXPECT_TRUE(late.WaitFor([](const Message &m) { return m.payload == "offline" && m.retain; }, 3000));
}

// Type=notify: READY once serving, RELOADING/READY around SIGHUP, STOPPING.
TEST(Service, TellsTheServiceManagerWhatItDoes)
{
    std::string dir = TempDir("notify");
    std::string path = dir + "/notify.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next = [&] {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    // No broker: the gateway serves its cameras and spools meanwhile.
    Gateway gw(dir, TomlFor(dir, "svc", FreePort(), FreePort(), FreePort()));
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    gw.Start();
    unsetenv("NOTIFY_SOCKET");
    EXPECT_NE(next().find("READY=1"), std::string::npos) << gw.Log();
    gw.Signal(SIGHUP);
    EXPECT_NE(next().find("RELOADING=1"), std::string::npos);
    EXPECT_NE(next().find("READY=1"), std::string::npos);
    gw.Signal(SIGTERM);
    EXPECT_NE(next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(gw.Term(), 0);
    close(fd);
}

// cameras.allow: a listed camera comes online, any other address is closed
// at once and logged as refused; an entry the library refuses stops the
// start with the key's name.
TEST(AllowedCameras, OnlyListedAddressesConnect)
{
    std::string dir = TempDir("allow");
    Broker broker{dir};
    broker.Start();
    int cameraPort = FreePort();
    std::string toml = TomlFor(dir, "east", cameraPort, broker.port(), FreePort());
    std::string allowed = toml;
    allowed.insert(allowed.find("[mqtt]"), "allow = [\"127.0.0.51\", \"127.0.1.0/24\"]\n");
    Gateway gw(dir, allowed);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    Lane good("127.0.1.9");
    EXPECT_TRUE(good.Connect(cameraPort));
    camsim::Camera stray("127.0.0.52");
    ASSERT_TRUE(stray.Connect(static_cast<uint16_t>(cameraPort)));
    EXPECT_TRUE(stray.WaitClosed());
    EXPECT_TRUE(gw.WaitLog("camera 127.0.0.52 (127.0.0.52) refused: not_allowed")) << gw.Log();
    EXPECT_EQ(gw.Term(), 0) << gw.Log();

    std::string bad = toml;
    bad.insert(bad.find("[mqtt]"), "allow = [\"cam-1\"]\n");
    Gateway refused(TempDir("allowbad"), bad);
    refused.Start();
    EXPECT_TRUE(refused.WaitLog("cameras.allow")) << refused.Log();
    EXPECT_NE(refused.Term(), 0);
}

TEST(Config, EveryFaultIsOneLineNamingTheKeyAndExitCode2)
{
    std::string dir = TempDir("config");
    struct Case { std::string toml; std::string key; };
    const Case cases[] = {
        {"[cameras]\nport = 9000\n", "site"},
        {"site = \"a b\"\n", "site"},
        {"site = \"s\"\n[cameras]\nport = 70000\n", "cameras.port"},
        {"site = \"s\"\n[cameras]\nport = \"x\"\n", "cameras.port"},
        {"site = \"s\"\n[cameras]\nretention_days = -1\n", "cameras.retention_days"},
        {"site = \"s\"\n[cameras]\nretention_pictures_mb = \"20G\"\n", "cameras.retention_pictures_mb"},
        {"site = \"s\"\n[cameras]\nretention_logs_mb = 2147483648\n", "cameras.retention_logs_mb"},
        {"site = \"s\"\n[mqtt]\nurl = \"http://broker\"\n", "mqtt.url"},
        {"site = \"s\"\n[mqtt]\nurl = \"mqtts://broker:8883\"\n", "mqtt.tls.ca_file"},
        {"site = \"s\"\n[mqtt]\npassword = \"x\"\n", "mqtt.password"},
        {"site = \"s\"\n[mqtt]\npassword_file = \"/nonexistent/pw\"\nusername = \"u\"\n", "mqtt.password_file"},
        {"site = \"s\"\n[mqtt]\ntopic_prefix = \"a/#\"\n", "mqtt.topic_prefix"},
        {"site = \"s\"\n[spool]\nmax_bytes = \"12Q\"\n", "spool.max_bytes"},
        {"site = \"s\"\n[http]\nlisten = \"8080\"\n", "http.listen"},
        {"site = \"s\"\n[http]\ntoken = \"short\"\n", "http.token"},
        {"site = \"s\"\n[pictures]\npublish = \"sometimes\"\n", "pictures.publish"},
        {"site = \"s\"\n[history]\npath = \"\"\n[console]\nenabled = true\n", "console.password_hash"},
        {"site = \"s\"\n[mqtt]\nurll = \"mqtt://x\"\n", "mqtt.urll"},
        {"site = \"s\"\n[mqtt\n", "line 2"},
        {"site = \"s\"\n[cameras]\nallow = \"10.0.0.1\"\n", "cameras.allow"},
        {"site = \"s\"\n[cameras]\nallow = [\"10.0.0.1\", 7]\n", "cameras.allow[1]"},
        {"site = \"s\"\n[cameras]\nallow = [\"10.0.0.1 10.0.0.2\"]\n", "cameras.allow[0]"},
        {"site = \"s\"\n[cameras]\nallow = [\"\"]\n", "cameras.allow[0]"},
        // What passed the check and then failed or misbehaved at start.
        {"site = \"s\"\n[spool]\nmax_bytes = \"-1\"\n", "line 3: spool.max_bytes"},
        {"site = \"s\"\n[spool]\nmax_bytes = \"99999999999G\"\n", "spool.max_bytes: \"99999999999G\" is too large"},
        {"site = \"s\"\n[spool]\nmax_bytes = \"18446744073709551617\"\n", "spool.max_bytes"},
        {"site = \"s\"\n[spool]\nmax_bytes = -1\n", "spool.max_bytes"},
        {"site = \"s\"\n[spool]\nmax_bytes = \" 1M\"\n", "spool.max_bytes"},
        {"site = \"s\"\n[spool]\nreserve = \"-5M\"\n", "spool.reserve"},
        {"site = \"s\"\n[spool]\nqueue_max_bytes = \"60K\"\n", "spool.queue_max_bytes: must be at least 64K"},
        {"site = \"s\"\n[spool]\nqueue_max_bytes = 0\n", "spool.queue_max_bytes"},
        {"site = \"s\"\n[spool]\nqueue_max_bytes = \"64MiB\"\n", "spool.queue_max_bytes"},
        {"site = \"s\"\n[http]\nlisten = \"127.0.0.1:\"\n", "line 3: http.listen"},
        {"site = \"s\"\n[http]\nlisten = \"127.0.0.1:+80\"\n", "http.listen"},
        {"site = \"s\"\n[http]\nlisten = \"not a host:8081\"\n", "http.listen"},
        {"site = \"s\"\n[http]\nlisten = \"host..example:8081\"\n", "http.listen"},
        {"site = \"s\"\n[mqtt]\ntopic_prefix = \"$SYS\"\n", "line 3: mqtt.topic_prefix"},
        {"site = \"s\"\n[mqtt]\ntopic_prefix = \"$share/g\"\n", "mqtt.topic_prefix"},
        {"site = \"s\"\n[mqtt]\ntopic_prefix = \"a\\u0001b\"\n", "mqtt.topic_prefix"},
        {"site = \"s\"\n[whitelist]\ndir = \"" + dir + "/afile/wl\"\n", "whitelist.dir"},
        {"site = \"s\"\n[whitelist]\ndir = \"" + dir + "/afile\"\n", "whitelist.dir"},
        {"site = \"s\"\n[cameras]\nlog_dir = \"" + dir + "/afile/log\"\n", "cameras.log_dir"},
        {"site = \"s\"\n[cameras]\nimage_dir = \"" + dir + "/afile/img\"\n", "cameras.image_dir"},
        {"site = \"s\"\n[cameras]\nlog_dir = \"/" + std::string(200, 'l') + "\"\n", "cameras.log_dir"},
        {"site = \"s\"\n[spool]\ndir = \"" + dir + "/afile/spool\"\n", "spool.dir"},
        // Bytes of the file stay on the fault's one line.
        {"site = \"s\"\n\"a\\nqvparkd: FORGED\" = 1\n", "a\\x0aqvparkd: FORGED: unknown key"},
    };
    WriteAll(dir + "/afile", "a file where a directory is needed\n");
    for (auto &c : cases) {
        WriteAll(dir + "/bad.toml", c.toml);
        std::string log = dir + "/out.log";
        unlink(log.c_str());
        pid_t pid = Spawn({getenv("QVPARKD"), "--config", dir + "/bad.toml", "--check"}, log);
        EXPECT_EQ(WaitExit(pid, 5000), 2) << c.toml;
        std::string out = ReadAll(log);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.key), std::string::npos) << "expected " << c.key << " in: " << out;
    }
    // Sound values next to those: the check passes them.
    WriteAll(dir + "/good.toml", "site = \"s\"\n[cameras]\nlog_dir = \"" + dir + "/new/log\"\n"
             "[spool]\nmax_bytes = \"1024G\"\nreserve = 0\n[http]\nlisten = \"localhost:0\"\n"
             "[mqtt]\ntopic_prefix = \"a$b/c\"\n[whitelist]\ndir = \"" + dir + "/new/deeper/wl\"\n");
    pid_t pid = Spawn({getenv("QVPARKD"), "--config", dir + "/good.toml", "--check"}, dir + "/good.log");
    EXPECT_EQ(WaitExit(pid, 5000), 0) << ReadAll(dir + "/good.log");
}

}  // namespace

namespace {

// Directories named in the file are made with their parents at start: the
// check passed them, so the start must not find them missing.
TEST(Config, DirectoriesAreMadeWithTheirParentsAtStart)
{
    std::string dir = TempDir("configdirs");
    int httpPort = FreePort();
    std::string toml = TomlFor(dir, "dirs", FreePort(), FreePort(), httpPort);
    toml.replace(toml.find(dir + "/wl"), dir.size() + 3, dir + "/state/lists/wl");
    toml.insert(toml.find("[mqtt]"), "log_dir = \"" + dir + "/logs/camera\"\nimage_dir = \"" + dir + "/pics/all\"\n");
    Gateway gw(dir, toml);
    gw.Start();
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { HttpGet(httpPort, "/healthz", &status); return status == 200; }, 10000)) << gw.Log();
    struct stat st {};
    for (const char *d : {"/state/lists/wl", "/logs/camera", "/pics/all"}) {
        EXPECT_EQ(stat((dir + d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
