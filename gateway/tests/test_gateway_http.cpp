// The gateway's HTTP from the outside, over real TCP from several 127.0.0.N
// addresses: clients that hold connections open, send their headers a line
// at a time or guess passwords do not keep /healthz from answering; plates
// and pictures only for the token or a console session; a strange Host gets
// nothing anywhere; guesses spread over many addresses lock the account.
#include "console_auth.h"
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace gwtest;
using nlohmann::json;

namespace {

const char kPassword[] = "lane-Pa55-入口";

std::string LoginBody(const std::string &name, const std::string &password)
{
    return json{{"name", name}, {"password", password}}.dump();
}

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("http");
        broker_ = std::make_unique<Broker>(dir_);
        broker_->Start();
        port_ = FreePort();
        std::string hash = console::HashPassword(kPassword, console::kMinIterations);
        gw_ = std::make_unique<Gateway>(
            dir_, TomlFor(dir_, "north", FreePort(), broker_->port(), port_,
                          "[console]\nenabled = true\nuser = \"op\"\npassword_hash = \"" + hash + "\"\n"));
        gw_->Start();
        ASSERT_TRUE(WaitUntil([&] { return Get("/healthz").status == 200; }, 10000)) << gw_->Log();
    }
    void TearDown() override
    {
        if (gw_) gw_->Term();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    Answer Get(const std::string &path, const std::string &extra = "", const std::string &from = "127.0.0.1")
    {
        return Exchange(from, port_, Request("GET", path, Host(), extra));
    }
    // The console cookie ("qvconsole=...") of a fresh login.
    std::string LogIn()
    {
        Answer a = Exchange("127.0.0.1", port_,
                            Request("POST", "/api/console/login", Host(), "", LoginBody("op", kPassword)));
        EXPECT_EQ(a.status, 200) << a.head << a.body;
        size_t at = a.head.find("qvconsole=");
        return at == std::string::npos ? "" : a.head.substr(at, a.head.find(';', at) - at);
    }

    std::string dir_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Gateway> gw_;
    int port_ = 0;
};

TEST_F(Http, HealthAndMetricsAnswerWhileIdleSlowAndGuessingClientsHoldConnections)
{
    std::vector<int> held;
    // 200 connections that never send a byte, from four addresses.
    for (int a = 0; a < 4; a++)
        for (int i = 0; i < 50; i++) {
            int fd = Dial("127.0.0." + std::to_string(10 + a), port_);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
    // 20 that stop in the middle of their headers.
    for (int i = 0; i < 20; i++) {
        int fd = Dial("127.0.0.20", port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: 1\r\n"));
        held.push_back(fd);
    }
    // 20 wrong passwords in flight, one per address: each is held back a
    // second before its answer.
    std::vector<int> guesses;
    for (int i = 0; i < 20; i++) {
        int fd = Dial("127.0.0." + std::to_string(30 + i), port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Request("POST", "/api/console/login", Host(), "", LoginBody("op", "guess"))));
        guesses.push_back(fd);
    }

    Answer health = Get("/healthz");
    EXPECT_EQ(health.status, 200) << "no answer to /healthz while others hold connections";
    EXPECT_EQ(json::parse(health.body, nullptr, false).value("status", ""), "ok") << health.body;
    Answer metrics = Get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("qvparkd_"), std::string::npos);

    // The held-back answers all come, and none says anything but "wrong".
    for (int fd : guesses) {
        Answer a = ParseAnswer(ReadToEnd(fd, 10000));
        EXPECT_TRUE(a.status == 401 || a.status == 429) << a.head;
        close(fd);
    }
    for (int fd : held) close(fd);
    EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(Http, PlatesCamerasAndPicturesOnlyWithTheTokenOrASession)
{
    std::string cookie = LogIn();
    ASSERT_FALSE(cookie.empty());
    const std::string bearer = std::string("Authorization: Bearer ") + kTestToken + "\r\n";
    struct Case {
        const char *path;
        int withAuth;
    } paths[] = {{"/api/events", 200}, {"/api/events?n=5", 200}, {"/api/cameras", 200},
                 {"/api/events/e-1/picture.jpg", 404}};
    const struct {
        const char *what;
        std::string extra;
        bool allowed;
    } creds[] = {
        {"nothing", "", false},
        {"a wrong token", "Authorization: Bearer wrong-token-0123456789\r\n", false},
        {"the token without Bearer", std::string("Authorization: ") + kTestToken + "\r\n", false},
        {"a made-up session", "Cookie: qvconsole=00112233445566778899aabbccddeeff\r\n", false},
        {"the token", bearer, true},
        {"a console session", "Cookie: " + cookie + "\r\n", true},
    };
    for (const auto &c : creds)
        for (const Case &p : paths) {
            Answer a = Get(p.path, c.extra);
            EXPECT_EQ(a.status, c.allowed ? p.withAuth : 401) << p.path << " with " << c.what;
            if (!c.allowed) EXPECT_EQ(a.body.find("plate"), std::string::npos) << p.path;
        }
    // Health stays open and says nothing about plates.
    Answer h = Get("/healthz");
    EXPECT_EQ(h.status, 200);
    json j = json::parse(h.body);
    for (auto it = j.begin(); it != j.end(); ++it) EXPECT_EQ(it.key().find("plate"), std::string::npos) << it.key();
}

TEST_F(Http, AStrangeHostGetsNothingOnAnyRoute)
{
    const std::string token = std::string("Authorization: Bearer ") + kTestToken + "\r\n";
    const struct {
        const char *method, *path, *body;
    } routes[] = {
        {"GET", "/healthz", ""},
        {"GET", "/metrics", ""},
        {"GET", "/api/cameras", ""},
        {"GET", "/api/events", ""},
        {"GET", "/api/events/e-1/picture.jpg", ""},
        {"POST", "/api/cameras/127.0.0.2/command", R"({"action":"open"})"},
        {"GET", "/", ""},
        {"GET", "/console/", ""},
        {"GET", "/console/console.js", ""},
        {"GET", "/api/console/session", ""},
        {"POST", "/api/console/login", R"({"name":"op","password":"x"})"},
        {"GET", "/no/such/route", ""},
    };
    const std::string strange[] = {"evil.example:" + std::to_string(port_), "evil.example", "127.0.0.1.evil.example",
                                   ""};
    for (const auto &r : routes)
        for (const std::string &host : strange) {
            Answer a = Exchange("127.0.0.1", port_, Request(r.method, r.path, host, token, r.body));
            EXPECT_EQ(a.status, 403) << r.method << " " << r.path << " Host: " << host;
            EXPECT_EQ(a.body.find("\"status\""), std::string::npos) << r.path;
        }
    for (const std::string host : {Host(), std::string("localhost:") + std::to_string(port_)})
        EXPECT_EQ(Exchange("127.0.0.1", port_, Request("GET", "/healthz", host)).status, 200) << host;
}

// Whatever the bytes of a request, the answer is a plain refusal or the
// normal one, nothing is echoed into a header, and the next client is served.
TEST_F(Http, HostileRequestsGetPlainAnswersAndTheGatewayStaysUp)
{
    const std::string h = "Host: " + Host() + "\r\n";
    const std::string token = std::string("Authorization: Bearer ") + kTestToken + "\r\n";
    const std::string post = "POST /api/cameras/127.0.0.2/command HTTP/1.1\r\n" + h + token;
    const struct {
        const char *what;
        std::string raw;
        int lo, hi;   // accepted status range; -1: the server may just close
    } cases[] = {
        {"headers over 32 KiB", "GET /healthz HTTP/1.1\r\n" + h + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", -1, 499},
        {"a 2000-byte path", "GET /api/events/" + std::string(2000, 'a') + "/picture.jpg HTTP/1.1\r\n" + h + token +
                                 "Connection: close\r\n\r\n", 404, 414},
        {"NUL in the path", std::string("GET /heal\0thz HTTP/1.1\r\n", 24) + h + "Connection: close\r\n\r\n", -1, 499},
        {"invalid UTF-8 in the query", "GET /api/events?n=%FF%FE HTTP/1.1\r\n" + h + token + "Connection: close\r\n\r\n",
         200, 200},
        {"a negative count", "GET /api/events?n=-99999999999 HTTP/1.1\r\n" + h + token + "Connection: close\r\n\r\n",
         200, 200},
        {"a picture id with dots", "GET /api/events/..%2F..%2Fetc%2Fpasswd/picture.jpg HTTP/1.1\r\n" + h + token +
                                       "Connection: close\r\n\r\n", 404, 404},
        {"two Host headers", "GET /api/events HTTP/1.1\r\nHost: evil.example\r\n" + h + token +
                                 "Connection: close\r\n\r\n", 400, 403},
        {"CR LF in a login name", "POST /api/console/login HTTP/1.1\r\n" + h +
                                      "Content-Type: application/json\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
                                      "{\"name\":\"eve\\r\\nSet-Cookie: x=1\",\"password\":\"\"}", 400, 400},
        {"a body over the limit", post + "Content-Length: 20000000\r\nConnection: close\r\n\r\n{", 413, 413},
        {"a chunked command", post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                     "11\r\n{\"action\":\"open\"}\r\n0\r\n\r\n", 200, 400},
        {"a body shorter than announced", post + "Content-Length: 50\r\nConnection: close\r\n\r\n{}", -1, 499},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", -1, 505},
        {"an unknown method", "BREW /healthz HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", 400, 405},
    };
    for (const auto &c : cases) {
        int fd = Dial("127.0.0.5", port_);
        ASSERT_GE(fd, 0);
        SendAll(fd, c.raw);
        shutdown(fd, SHUT_WR);
        Answer a = ParseAnswer(ReadToEnd(fd, 15000));
        close(fd);
        if (c.lo >= 0 || a.status >= 0) {
            EXPECT_GE(a.status, c.lo < 0 ? 400 : c.lo) << c.what << "\n" << a.head;
            EXPECT_LE(a.status, c.hi) << c.what << "\n" << a.head;
        }
        EXPECT_EQ(a.head.find("x=1"), std::string::npos) << c.what;
        EXPECT_EQ(Get("/healthz").status, 200) << "after " << c.what;
    }
}

// Any bytes as a white-list CSV through the console's upload: a row count
// and either an upload to send or the first error, never a crash.
TEST_F(Http, HostileWhiteListUploadsAreCheckedNotTrusted)
{
    std::string cookie = LogIn();
    ASSERT_FALSE(cookie.empty());
    Answer s = Get("/api/console/session", "Cookie: " + cookie + "\r\n");
    std::string csrf = json::parse(s.body, nullptr, false).value("csrf", "");
    ASSERT_FALSE(csrf.empty()) << s.body;
    const std::string gb = ReadAll(std::string(getenv("QV_SOURCE_DIR")) + "/examples/whitelist.csv");
    const std::string title = gb.substr(0, gb.find('\n') + 1);
    auto row = [](const std::string &plate) {
        return "1001,op," + plate + ",13800000000,A101,m,2024-01-01 00:00:00,2030-12-31 23:59:59,2024-01-01 08:00,C1\r\n";
    };
    enum { Refused, Kept, Either };   // Either: only consistent
    const struct {
        const char *what;
        std::string csv;
        int kept;
    } cases[] = {
        {"the example list", gb, Kept},
        {"a GB2312 plate", title + row("\xbe\xa9" "A12345"), Kept},
        {"a path as the file name", title + row("A12345"), Kept},
        {"invalid UTF-8 and not GB2312", title + row("A\xff\xfe" "B"), Either},
        {"a NUL in a row", title + row(std::string("A\0B", 3)), Either},
        {"a 300-byte plate", title + row(std::string(300, 'Z')), Either},
        {"an emoji", u8"用户ID,用户名,车牌号码\r\n1001,op,\U0001F600\r\n", Refused},
        {"bytes GB2312 lacks after a GB2312 title", title + row("\xf0\x9f\x98\x80"), Either},
        {"a quote never closed", title + "\"1001,op\r\n", Refused},
        {"a title line only", title, Either},
        {"no line end at all", std::string(5000, ','), Either},
    };
    for (const auto &c : cases) {
        std::string path = std::string("/api/console/whitelist?name=") +
                           (std::string(c.what) == "a path as the file name" ? "..%2F..%2Fetc%2Fpasswd" : "list.csv");
        Answer a = Exchange("127.0.0.1", port_,
                            Request("POST", path, Host(), "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n",
                                    c.csv));
        ASSERT_EQ(a.status, 200) << c.what << "\n" << a.head << a.body;
        json r = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(r.is_object()) << c.what << ": " << a.body;
        EXPECT_TRUE(r["rows"].is_number()) << c.what;
        EXPECT_NE(r["upload"].is_string(), r["error"].is_string()) << c.what << ": " << a.body;
        if (c.kept != Either) EXPECT_EQ(r["upload"].is_string(), c.kept == Kept) << c.what << ": " << a.body;
    }
    EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(Http, GuessesFromManyAddressesLockTheAccount)
{
    // Each address stays under its own limit; together they pass the
    // account's.
    std::vector<std::future<Answer>> guesses;
    for (int i = 0; i < 24; i++)
        guesses.push_back(std::async(std::launch::async, [this, i] {
            std::string body = LoginBody("op", "guess-" + std::to_string(i));
            return Exchange("127.0.0." + std::to_string(60 + i), port_,
                            Request("POST", "/api/console/login", Host(), "", body), 15000);
        }));
    int refused = 0;
    for (auto &g : guesses) {
        Answer a = g.get();
        ASSERT_TRUE(a.status == 401 || a.status == 429) << a.head;
        refused += a.status == 429;
    }
    EXPECT_GE(refused, 1) << "every guess was checked";
    // Now even the right password from an address never seen is refused.
    Answer a = Exchange("127.0.0.99", port_,
                        Request("POST", "/api/console/login", Host(), "", LoginBody("op", kPassword)));
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_NE(a.head.find("Retry-After:"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("qvconsole="), std::string::npos) << "no session for a locked account";
    EXPECT_TRUE(gw_->WaitLog("refused: too many wrong passwords for the account", 3000)) << gw_->Log();
}

}  // namespace
