// The console's HTTP routes on the gateway's real HTTP server, with a recording
// backend in place of the gateway: what is refused never reaches it, what is
// allowed reaches it with the operator's name, and the password shows up in
// no reply and no log line.
#include "console_auth.h"
#include "console_backend.h"
#include "http_server.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Contains non-ASCII text, so the JSON and hashing paths are tried with UTF-8, and is unusual
// enough that finding it in a reply or log line can only mean a leak.
const char kPassword[] = "booth-Pa55-门";

// Stands in for the gateway: each call that would act is noted down and answered with a fixed
// success, so a test can tell from the records whether a request got past the console's checks.
struct RecordingBackend : qvgw::ConsoleBackend {
    // Guards the records, the listeners and the handle counter: the server's threads fill them
    // while the test thread reads. A test that looks at the vectors directly must hold it too.
    std::mutex mu;
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, json>> commands;
    std::vector<std::string> whos;
    std::vector<std::string> uploads;
    std::vector<std::pair<std::string, json>> counts;   // occupancy corrections
    // Open live streams by handle; a stream that ends must take its entry out again.
    std::map<std::uint64_t, qvgw::LiveListener> listeners;
    std::uint64_t next = 1;

    json cameras() override
    {
        return json::array({{{"camera", "lane1"}, {"online", true}},
                            {{"camera", "lane2"}, {"online", false}}});
    }
    // Returns at most n of three fixed events. Two are on lane1 and one on lane2, and the plates
    // differ, so that the camera and plate filters each have something to drop.
    json recentEvents(std::size_t n) override
    {
        json a = json::array();
        const char *plates[] = {"京A12345", "粤B12345", "京A99999"};
        for (int i = 0; i < 3 && a.size() < n; i++)
            a.push_back({{"event_id", "e" + std::to_string(i)},
                         {"camera", i == 1 ? "lane2" : "lane1"},
                         {"plate", plates[i]}});
        return a;
    }
    // Only e0 has a picture; any other id gives nullopt, which the route must turn into a 404. The
    // word "jpeg" between the markers is what a test searches for in refused replies.
    std::optional<std::string> picture(const std::string &id) override
    {
        if (id == "e0") return std::string("\xff\xd8jpeg\xff\xd9");
        return std::nullopt;
    }
    json command(const std::string &camera, const json &body, const std::string &who) override
    {
        std::lock_guard<std::mutex> lock(mu);
        commands.emplace_back(camera, body);
        whos.push_back(who);
        // Echoes camera and action, so the reply shows what reached the backend; a body without an
        // action gives an empty text.
        return {{"ok", true}, {"code", 0}, {"meaning", "sent"}, {"camera", camera},
                {"action", body.value("action", "")}};
    }
    // Keeps the raw content for comparison. The two rows in the answer are fixed and not counted
    // from the content.
    json whiteListUpload(const std::string &name, const std::string &content,
                         const std::string &who) override
    {
        std::lock_guard<std::mutex> lock(mu);
        uploads.push_back(content);
        whos.push_back(who);
        return {{"upload", "u1"}, {"rows", 2}, {"encoding", "utf-8"}, {"error", nullptr}};
    }
    json setOccupancy(const std::string &area, const json &count, const std::string &who) override
    {
        std::lock_guard<std::mutex> lock(mu);
        counts.emplace_back(area, count);
        whos.push_back(who);
        return {{"ok", true}, {"area", area}, {"count", count}, {"closed", 0}, {"added", 0}};
    }
    std::uint64_t subscribe(qvgw::LiveListener l) override
    {
        std::lock_guard<std::mutex> lock(mu);
        listeners[next] = std::move(l);
        // Handles start at 1 and are not reused, so a late unsubscribe cannot remove a newer
        // listener.
        return next++;
    }
    void unsubscribe(std::uint64_t h) override
    {
        std::lock_guard<std::mutex> lock(mu);
        listeners.erase(h);
    }
    void log(const std::string &line) override
    {
        std::lock_guard<std::mutex> lock(mu);
        logs.push_back(line);
    }
    // Plays the gateway's part of sending a live event to every open stream.
    void Publish(const std::string &type, const json &data)
    {
        std::map<std::uint64_t, qvgw::LiveListener> copy;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The listeners are called from a copy with the lock released. mu is not recursive, so
            // a listener that called back into log or unsubscribe while it was held would
            // deadlock.
            copy = listeners;
        }
        for (auto &l : copy) l.second(type, data);
    }
    // The number of calls that would have changed something. Zero after a series of refused
    // requests proves that none got through; reads and log lines do not count.
    size_t Acted()
    {
        std::lock_guard<std::mutex> lock(mu);
        return commands.size() + uploads.size() + counts.size();
    }
    size_t Listeners()
    {
        std::lock_guard<std::mutex> lock(mu);
        return listeners.size();
    }
};

// Each test gets its own backend, router and running server, so sessions, failed logins and
// records do not carry over from one test to the next.
class ConsoleRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvgw::ConsoleConfig cfg;
        cfg.enabled = true;
        // The fewest rounds allowed, since this runs for each test and every login repeats the
        // work.
        cfg.passwordHash = console::HashPassword(kPassword, console::kMinIterations);
        cfg.siteName = "north";
        // Upper-case letters and a port on purpose: the host test checks that the name is matched
        // without regard to case, and with or without the port.
        cfg.urlBase = "http://Gate.North.example:8080";
        qvgw::console_register(router_, backend_, cfg);
        server_ = std::make_unique<qvgw::web::Server>(router_);
        std::string why;
        // Port 0 lets the system choose a free one, so test runs side by side do not collide; the
        // port really used is returned.
        port_ = server_->Start("127.0.0.1", 0, &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override { server_->Stop(); }

    // A new client for each request keeps no cookies, so a request carries exactly the headers its
    // test gives. The read timeout leaves room for the deliberately slow answer to a wrong
    // password.
    httplib::Client Client()
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    struct Login {
        std::string cookie;   // "qvconsole=..."
        std::string csrf;
        std::string setCookie;
    };
    // Logs in with the right password and returns what a browser would keep: the cookie for the
    // Cookie header and the CSRF token for its own header.
    Login LogIn(const std::string &name = "alice")
    {
        auto c = Client();
        auto r = c.Post("/api/console/login",
                        json{{"name", name}, {"password", kPassword}}.dump(), "application/json");
        Login l;
        // EXPECT and an early return, because the ASSERT macros work only in functions returning
        // void. After a failed request the caller gets empty fields.
        EXPECT_TRUE(r);
        if (!r) return l;
        Remember(*r);
        EXPECT_EQ(r->status, 200) << r->body;
        l.setCookie = r->get_header_value("Set-Cookie");
        // Keeps the part before the first ';': "qvconsole=abc; Path=/" becomes "qvconsole=abc",
        // the form a browser sends back.
        l.cookie = l.setCookie.substr(0, l.setCookie.find(';'));
        l.csrf = json::parse(r->body).value("csrf", "");
        return l;
    }
    // Collects the body and all headers of a reply, so that the password test can search
    // everything the server sent. Requests made through Client directly must call it themselves.
    void Remember(const httplib::Response &r)
    {
        std::string all = r.body;
        for (const auto &h : r.headers) all += "\n" + h.first + ": " + h.second;
        seen_.push_back(all);
    }
    httplib::Result Post(const std::string &path, const std::string &body,
                         const httplib::Headers &h)
    {
        auto c = Client();
        auto r = c.Post(path.c_str(), h, body, "application/json");
        if (r) Remember(*r);
        return r;
    }
    httplib::Result Get(const std::string &path, const httplib::Headers &h)
    {
        auto c = Client();
        auto r = c.Get(path.c_str(), h);
        if (r) Remember(*r);
        return r;
    }

    // Members are destroyed in reverse order, so the server goes before the router and the backend
    // it uses.
    RecordingBackend backend_;
    qvgw::web::Router router_;
    std::unique_ptr<qvgw::web::Server> server_;
    int port_ = 0;
    std::vector<std::string> seen_;
};

struct Action {
    const char *path;
    const char *body;
};
// Requests that change something, each valid by itself, so that a refusal can only come from the
// session and token checks. Tests use the first one as the example of an allowed action.
const Action kActions[] = {
    {"/api/console/cameras/lane1/command", R"({"action":"open"})"},
    {"/api/console/cameras/ALL/command", R"({"action":"whitelist","upload":"u1"})"},
    {"/api/console/cameras/lane1/command", R"({"action":"led","text":"hello"})"},
    {"/api/console/whitelist?name=a.csv", "plate\n京A12345\n"},
    {"/api/console/occupancy/P1", R"({"count":3})"},
    {"/api/console/logout", "{}"},
};

TEST_F(ConsoleRoutes, EveryActionIsRefusedWithoutAGoodSessionAndToken)
{
    Login l = LogIn();
    ASSERT_FALSE(l.csrf.empty());
    // A second live session supplies a token that is genuine but belongs to someone else.
    Login other = LogIn("bob");
    // The order matters: the first three have no valid session, the rest have one but fail on the
    // token or the origin. The altered token ends in 'x', which is no hex digit, so it differs
    // from the real one whatever that is.
    const httplib::Headers cases[] = {
        {},                                                             // no session
        {{"X-CSRF-Token", l.csrf}},                                     // token, no cookie
        {{"Cookie", "qvconsole=" + std::string(64, '0')}, {"X-CSRF-Token", l.csrf}},
        {{"Cookie", l.cookie}},                                         // no token
        {{"Cookie", l.cookie}, {"X-CSRF-Token", ""}},
        {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf.substr(0, 63) + "x"}},
        {{"Cookie", l.cookie}, {"X-CSRF-Token", other.csrf}},           // someone else's
        {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf},                // forged from elsewhere
         {"Origin", "http://evil.example"}},
    };
    for (const Action &a : kActions) {
        for (size_t i = 0; i < std::size(cases); i++) {
            auto r = Post(a.path, a.body, cases[i]);
            ASSERT_TRUE(r);
            // 401 tells the page to log in again; 403 means that the session is known but this
            // request is not accepted.
            EXPECT_EQ(r->status, i < 3 ? 401 : 403) << a.path << " case " << i;
            EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << a.path << " case " << i;
        }
    }
    // Checked at the backend and not only by status: a route that acted first and refused
    // afterwards would show up here.
    EXPECT_EQ(backend_.Acted(), 0u);
    // Refusals did not end the session: the right token still works.
    auto r = Post(kActions[0].path, kActions[0].body,
                  {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf},
                   {"Origin", "http://" + Host()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(backend_.Acted(), 1u);
}

TEST_F(ConsoleRoutes, NothingIsReadWithoutASession)
{
    const char *paths[] = {"/api/console/session", "/api/console/cameras",
                           "/api/console/events", "/api/console/events/e0/picture.jpg",
                           "/api/console/stream"};
    for (const char *p : paths) {
        auto r = Get(p, {});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << p;
        // The character begins plates in the recorded events, and "jpeg" is part of the picture,
        // so either one in a 401 body would mean that data came along with the refusal.
        EXPECT_EQ(r->body.find("京"), std::string::npos) << p;
        EXPECT_EQ(r->body.find("jpeg"), std::string::npos) << p;
    }
    // The refused stream request must not have left a listener behind.
    EXPECT_EQ(backend_.Listeners(), 0u);
    // The page itself loads (it shows the login form).
    auto page = Get("/console/", {});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("login-form"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    auto js = Get("/console/console.js", {});
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
    // An unknown name under /console/ gives 404, not the login page.
    EXPECT_EQ(Get("/console/nothing.js", {})->status, 404);
}

// The old cookie and token are sent again on purpose, as a client that kept them could do. The
// session must be gone on the server, whatever the browser does with its cookie.
TEST_F(ConsoleRoutes, AfterLogoutTheOldCookieAndTokenAreDead)
{
    Login l = LogIn();
    httplib::Headers h{{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}};
    // Shows that the headers work before the logout; otherwise the 401s below would prove nothing.
    ASSERT_EQ(Get("/api/console/cameras", h)->status, 200);
    auto out = Post("/api/console/logout", "{}", h);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    // Max-Age=0 makes the browser drop the cookie at once.
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // The list includes logout itself, which must also answer 401 the second time.
    for (const Action &a : kActions) {
        auto r = Post(a.path, a.body, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << a.path;
    }
    EXPECT_EQ(Get("/api/console/cameras", h)->status, 401);
    EXPECT_EQ(backend_.Acted(), 0u);
}

// One operator's whole visit: the cookie's attributes, an allowed command and upload, refused
// commands, then reads. The records at the backend show who did what.
TEST_F(ConsoleRoutes, LoginCookieActionsAndTheLog)
{
    Login l = LogIn("alice");
    // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the browser from sending it
    // with requests started by other sites.
    EXPECT_NE(l.setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(l.setCookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(l.setCookie.find("Path=/"), std::string::npos);
    EXPECT_EQ(l.setCookie.find("Secure"), std::string::npos) << "plain HTTP on loopback";
    httplib::Headers h{{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}};

    auto r = Post("/api/console/cameras/lane1/command", R"({"action":"open"})", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body).value("meaning", ""), "sent");
    r = Post("/api/console/whitelist?name=list.csv", "plate\n京A12345\n", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).value("rows", 0), 2);
    // Actions the console does not offer stay with the central application.
    r = Post("/api/console/cameras/lane1/command", R"({"action":"config","port":1})", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    r = Post("/api/console/cameras/lane1/command", "open", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    {
        // The block ends before the reads below: holding mu across a request would block a server
        // thread that needs the backend, and the test would wait for itself.
        std::lock_guard<std::mutex> lock(backend_.mu);
        // Four requests went out, two of them answered 400: exactly one command and one upload may
        // have arrived.
        ASSERT_EQ(backend_.commands.size(), 1u);
        EXPECT_EQ(backend_.commands[0].first, "lane1");
        EXPECT_EQ(backend_.commands[0].second.value("action", ""), "open");
        ASSERT_EQ(backend_.uploads.size(), 1u);
        EXPECT_EQ(backend_.uploads[0], "plate\n京A12345\n");
        // The backend is told the login name and the client's address joined by '@', for commands
        // and uploads alike.
        for (const std::string &w : backend_.whos) EXPECT_EQ(w, "alice@127.0.0.1");
        auto has = [&](const std::string &part) {
            for (const std::string &line : backend_.logs)
                if (line.find(part) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(has("alice@127.0.0.1 logged in"));
    }

    // Reads with the session: events filtered by camera and plate text.
    auto ev = Get("/api/console/events?camera=lane1&plate=a9", h);
    ASSERT_TRUE(ev);
    json list = json::parse(ev->body);
    // Camera lane1 leaves e0 and e2; "a9" then matches only 京A99999, and only because letter case
    // is ignored.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value("event_id", ""), "e2");
    auto pic = Get("/api/console/events/e0/picture.jpg", h);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->status, 200);
    EXPECT_EQ(pic->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(Get("/api/console/events/e9/picture.jpg", h)->status, 404);
}

// Bad input must give a definite 4xx status, never reach the backend and never put a line break
// into the log.
TEST_F(ConsoleRoutes, MalformedBodiesAreRefusedPlainly)
{
    struct Case {
        const char *path;
        std::string body;
        int status;
    };
    // The numeric name passes the body check and fails on the password, hence 401. The name with a
    // line break is refused before it could be logged, and the long password is stopped by size,
    // with 413.
    const Case logins[] = {
        {"/api/console/login", "not json", 400},
        {"/api/console/login", "[1,2]", 400},
        {"/api/console/login", R"({"name":7,"password":"x"})", 401},        // name ignored
        {"/api/console/login", R"({"name":"op"})", 400},
        {"/api/console/login", R"({"name":"op","password":5})", 400},
        {"/api/console/login", R"({"name":"a\nb","password":"x"})", 400},   // no log injection
        {"/api/console/login", std::string(R"({"password":")") + std::string(5000, 'p') + "\"}", 413},
    };
    for (const Case &c : logins) {
        auto r = Post(c.path, c.body, {});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 60);
    }
    Login l = LogIn();
    httplib::Headers h{{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}};
    // Sent with a good session and token, so only the body can be the reason for the refusal. The
    // last upload is one byte over 8 MiB (8388609 bytes) and must give 413, while an empty one is
    // 400.
    const Case actions[] = {
        {"/api/console/cameras/lane1/command", "{", 400},
        {"/api/console/cameras/lane1/command", "[]", 400},
        {"/api/console/cameras/lane1/command", R"({"action":1})", 400},
        {"/api/console/cameras/lane1/command", R"({})", 400},
        {"/api/console/cameras/lane1/command", R"({"action":"reboot"})", 400},
        {"/api/console/whitelist", "", 400},
        {"/api/console/whitelist", std::string((8u << 20) + 1, 'x'), 413},
    };
    for (const Case &c : actions) {
        auto r = Post(c.path, c.body, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 60);
    }
    EXPECT_EQ(backend_.Acted(), 0u);
    std::lock_guard<std::mutex> lock(backend_.mu);
    for (const std::string &line : backend_.logs) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(ConsoleRoutes, OtherHostNamesAreRefused)
{
    // A page of another site whose name was made to point here (DNS
    // rebinding) sends its own name as Host; addresses, localhost and the
    // public URL's host are what the gateway answers to.
    Login l = LogIn();
    const std::string port = ":" + std::to_string(port_);
    // Host header and the status expected for it. The second name starts with the configured host,
    // so a mere prefix comparison would wrongly let it in; the last two differ from the configured
    // form in letter case and port.
    const std::pair<std::string, int> hosts[] = {
        {"attacker.example" + port, 403},
        {"gate.north.example.attacker.example" + port, 403},
        {"", 403},
        {"127.0.0.1" + port, 200},
        {"localhost" + port, 200},
        {"[::1]" + port, 200},
        {"gate.north.example:8080", 200},
        {"GATE.north.example", 200},
    };
    for (const auto &h : hosts) {
        auto r = Get("/api/console/cameras", {{"Host", h.first}, {"Cookie", l.cookie}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, h.second) << h.first;
        // The Origin matches the Host here, as it would for a rebound page, so the origin check
        // alone would pass and the refusal has to come from the host name.
        auto in = Post("/api/console/login", json{{"name", "x"}, {"password", kPassword}}.dump(),
                       {{"Host", h.first}, {"Origin", "http://" + h.first}});
        ASSERT_TRUE(in);
        EXPECT_EQ(in->status, h.second) << h.first;
    }
    // Even with a valid cookie and token and a matching Origin, the foreign host name alone is
    // enough for a refusal.
    auto r = Post("/api/console/cameras/lane1/command", R"({"action":"open"})",
                  {{"Host", "attacker.example" + port}, {"Origin", "http://attacker.example" + port},
                   {"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(backend_.Acted(), 0u);
}

TEST_F(ConsoleRoutes, WrongPasswordIsClearSlowAndNeverEchoed)
{
    auto c = Client();
    auto t0 = std::chrono::steady_clock::now();
    // The wrong password is the right one plus "x", so the search for kPassword below would also
    // find an echo of the wrong one. This request does not use the fixture's Post, hence the
    // Remember.
    auto r = c.Post("/api/console/login",
                    json{{"name", "mallory"}, {"password", std::string(kPassword) + "x"}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    Remember(*r);
    // The fixture sets no delay of its own, so this measures the console's default.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(json::parse(r->body).value("error", ""), "wrong password");
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "");

    // Good logins and actions too: nothing anywhere carries the password.
    Login l = LogIn();
    Post("/api/console/cameras/lane1/command", R"({"action":"open"})",
         {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}});
    Get("/api/console/session", {{"Cookie", l.cookie}});
    std::lock_guard<std::mutex> lock(backend_.mu);
    bool logged = false;
    for (const std::string &line : backend_.logs) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(l.csrf), std::string::npos) << line;
        // The first ten characters are "qvconsole="; what remains is the session token, which must
        // not be logged either.
        EXPECT_EQ(line.find(l.cookie.substr(10)), std::string::npos) << line;
        logged |= line.find("wrong password for mallory@127.0.0.1") != std::string::npos;
    }
    // The failed attempt itself has to be on record, with name and address.
    EXPECT_TRUE(logged);
    // Wrong login, good login, command and session query make four. The check keeps the search
    // below from passing merely because nothing was collected.
    ASSERT_GE(seen_.size(), 4u);
    for (const std::string &s : seen_) EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
}

// Follows one live stream from its greeting through an event to its end. The logout comes over
// another connection, so the server must close a stream that is still open and sends nothing by
// itself.
TEST_F(ConsoleRoutes, LiveStreamCarriesEventsAndEndsAtLogout)
{
    Login l = LogIn();
    std::string got;
    std::mutex mu;
    std::atomic<bool> ended{false};
    // The request returns only when the stream ends, so it runs in its own thread. It shares got
    // with the test under mu; ended tells that the server closed the stream.
    std::thread reader([&] {
        auto c = Client();
        c.Get("/api/console/stream", {{"Cookie", l.cookie}},
              [&](const char *data, size_t n) {
                  std::lock_guard<std::mutex> lock(mu);
                  got.append(data, n);
                  return true;
              });
        ended = true;
    });
    // Polls for up to 5 s (500 times 10 ms) and returns as soon as the text is there. The lock is
    // released before each sleep, or the reader could not append.
    auto waitFor = [&](const std::string &part) {
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (got.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(waitFor("event: hello\n"));
    // Publish reaches only listeners already registered, so the subscription has to be in place
    // once the greeting has arrived.
    ASSERT_EQ(backend_.Listeners(), 1u);
    backend_.Publish("camera", {{"camera", "lane2"}, {"online", false}});
    // The exact bytes of one server-sent event: type line, data line and the empty line that ends
    // it. nlohmann::json sorts keys by name, so the order is fixed.
    EXPECT_TRUE(waitFor("event: camera\ndata: {\"camera\":\"lane2\",\"online\":false}\n\n"));

    auto out = Post("/api/console/logout", "{}", {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}});
    ASSERT_TRUE(out);
    // Allows 3 s, so the server has to notice the end of the session by itself within that time.
    for (int i = 0; i < 300 && !ended; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << "the stream outlived its session";
    reader.join();
    // The client may see the end slightly before the server has unsubscribed, so the count gets up
    // to a second to reach zero.
    for (int i = 0; i < 100 && backend_.Listeners(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend_.Listeners(), 0u);
}

}  // namespace
