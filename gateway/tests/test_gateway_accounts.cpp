// Operator accounts on a real gateway: the single password becomes the
// admin account, qvparkd-passwd manages the others in the live database,
// every console route answers by the account's role, the account's name is
// in the audit trail, and sessions outlive a kill -9.
#include "console_auth.h"
#include "gw_sqlkit.h"
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <sys/wait.h>

using namespace gwtest;
using nlohmann::json;

namespace {

// The last character is outside ASCII, so each login with this password also checks that the hash
// and the JSON login body agree on its UTF-8 bytes.
const char kPassword[] = "booth-Pa55-门";

// The tool is expected beside the gateway binary: QVPARKD set to /b/qvparkd gives
// /b/qvparkd-passwd. Without a slash the bare name is used and the shell finds it through PATH.
std::string PasswdTool()
{
    const char *gw = getenv("QVPARKD");
    std::string bin = gw ? gw : "qvparkd";
    size_t slash = bin.rfind('/');
    return (slash == std::string::npos ? "" : bin.substr(0, slash + 1)) + "qvparkd-passwd";
}

// qvparkd-passwd with `args`, `input` on its standard input; its output.
std::string Tool(const std::string &args, const std::string &input, int *status)
{
    // popen in "r" mode only reads from the child, so the input travels through a file that the
    // shell redirects. args goes to the shell unquoted: it is split at spaces, and shell
    // characters in it would take effect.
    std::string dir = TempDir("passwd-in");
    WriteAll(dir + "/in", input);
    std::string cmd = PasswdTool() + " " + args + " < " + dir + "/in 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and returns its wait status, which has to be unpacked. If popen
    // failed or the command did not exit normally, *status becomes -1, which no exit code equals,
    // so a check for 0, 1 or 2 fails.
    int rc = p ? pclose(p) : -1;
    *status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class Accounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("accounts");
        broker_ = std::make_unique<Broker>(dir_);
        broker_->Start();
        // The port is written into the configuration, so it stays the same when a test stops the
        // gateway and starts it again.
        port_ = FreePort();
        // Hashing at the lowest count is quick, and it leaves room for the first good login to
        // raise the count, which the first test looks for.
        std::string hash = console::HashPassword(kPassword, console::kMinIterations);
        gw_ = std::make_unique<Gateway>(
            dir_, TomlFor(dir_, "north", FreePort(), broker_->port(), port_,
                          "[console]\nenabled = true\npassword_hash = \"" + hash + "\"\n"
                          // An area to count, for the operators' correction.
                          "[[lanes]]\ncamera = \"127.0.0.9\"\ndirection = \"entry\"\narea = \"P1\"\n"));
        Start();
    }
    void TearDown() override
    {
        // One test ends the gateway itself and resets gw_, hence the null check. The broker is
        // still running at this point.
        if (gw_) gw_->Term();
    }
    // Serves the first start and every restart. Returning only once /healthz answers 200 keeps the
    // next request from arriving before the HTTP port is open. A failed ASSERT leaves only this
    // function: after SetUp gtest skips the test body, but a test that calls Start itself carries
    // on.
    void Start()
    {
        gw_->Start();
        ASSERT_TRUE(WaitUntil([&] { return Get("/healthz").status == 200; }, 10000)) << gw_->Log();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    Answer Get(const std::string &path, const std::string &extra = "")
    {
        return Exchange("127.0.0.1", port_, Request("GET", path, Host(), extra));
    }
    // What a later request needs to act as this session. cookie holds the whole "qvconsole=..."
    // pair, ready to be sent back; after a refused login the strings stay empty and only status is
    // set.
    struct Login {
        int status = 0;
        std::string cookie, csrf, role;
    };
    Login LogIn(const std::string &name, const std::string &password = kPassword)
    {
        // The timeout is longer than the default because the gateway delays its answer after wrong
        // passwords.
        Answer a = Exchange("127.0.0.1", port_,
                            Request("POST", "/api/console/login", Host(), "",
                                    json{{"name", name}, {"password", password}}.dump()),
                            15000);
        Login l;
        l.status = a.status;
        if (a.status != 200) return l;
        size_t at = a.head.find("qvconsole=");
        // Keeps the text up to the first semicolon: "qvconsole=abc; Path=/" gives "qvconsole=abc",
        // without the attributes that follow.
        if (at != std::string::npos) l.cookie = a.head.substr(at, a.head.find(';', at) - at);
        // parse is told not to throw, but value() does throw on anything that is not an object, so
        // a 200 answer with a broken body still fails the test.
        json body = json::parse(a.body, nullptr, false);
        l.csrf = body.value("csrf", "");
        l.role = body.value("role", "");
        return l;
    }
    // Sends a request with the session's cookie, adding the CSRF token for POST only. An empty
    // l.csrf still sends the header, with an empty value; the occupancy test uses that.
    Answer As(const Login &l, const std::string &method, const std::string &path,
              const std::string &body = "")
    {
        std::string extra = "Cookie: " + l.cookie + "\r\n";
        if (method == "POST") extra += "X-CSRF-Token: " + l.csrf + "\r\n";
        return Exchange("127.0.0.1", port_, Request(method, path, Host(), extra, body), 15000);
    }
    std::string Db() const { return dir_ + "/history.db"; }

    std::string dir_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Gateway> gw_;
    int port_ = 0;
};

TEST_F(Accounts, TheSinglePasswordBecomesTheAdminAccountOnce)
{
    EXPECT_EQ(Count(gw_->Log(), "is now the admin account admin"), 1u) << gw_->Log();
    int status = 0;
    // This listing finds the database by --db, the later one through the gateway's configuration
    // file, so both ways are covered. It has to run before the first good login as admin, because
    // that login changes the iteration count shown in the last column.
    std::string listed = Tool("--db " + Db() + " list", "", &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_EQ(listed, "admin\tadmin\t1000\n");

    // Any name no longer logs in with the password: only the account's.
    EXPECT_EQ(LogIn("op").status, 401);
    Login admin = LogIn("admin");
    ASSERT_EQ(admin.status, 200);
    EXPECT_EQ(admin.role, "admin");
    // The good login redid the hash at the current count, stored with it.
    listed = Tool("--config " + gw_->config() + " list", "", &status);
    EXPECT_EQ(listed, "admin\tadmin\t" + std::to_string(console::kDefaultIterations) + "\n");
    EXPECT_EQ(LogIn("admin").status, 200) << "the redone hash checks the same password";

    // A restart with the password still configured does not bring it back
    // over a password changed since.
    std::string out = Tool("--db " + Db() + " passwd admin", "changed-1\n", &status);
    EXPECT_EQ(status, 0) << out;
    gw_->Term();
    Start();
    // The log file keeps the lines of both runs, so one match means the second start did not
    // create the account again. The next check is the reverse: the first run had no accounts and
    // did not write that line, the second did.
    EXPECT_EQ(Count(gw_->Log(), "is now the admin account admin"), 1u);
    EXPECT_EQ(Count(gw_->Log(), "password_hash is not read while accounts exist"), 1u);
    // The old password is still in the configuration file, so this refusal shows that the account
    // in the database decides.
    EXPECT_EQ(LogIn("admin").status, 401);
    EXPECT_EQ(LogIn("admin", "changed-1").status, 200);
}

TEST_F(Accounts, EveryRouteAnswersByTheAccountsRole)
{
    int status = 0;
    // 1000 iterations keep these hashes cheap. The tool reads the password from its input, and the
    // line end is not part of it: "pw-2\n" here, "pw-2" at login.
    for (const char *add : {"add watcher viewer", "add gatekeeper operator"}) {
        std::string out = Tool("--iterations 1000 --db " + Db() + " " + add, "pw-2\n", &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::string out = Tool("--db " + Db() + " add watcher admin", "pw-3\n", &status);
    EXPECT_NE(status, 0) << "a name is taken once: " << out;
    // An unknown role must give exactly 2; removing an account that does not exist, in the session
    // test, gives 1.
    out = Tool("--db " + Db() + " add x superuser", "pw-3\n", &status);
    EXPECT_EQ(status, 2) << out;

    // The keys are the role names, so the same string looks up the session, its rank and the role
    // that the login reported.
    std::map<std::string, Login> as;
    as["viewer"] = LogIn("watcher", "pw-2");
    as["operator"] = LogIn("gatekeeper", "pw-2");
    as["admin"] = LogIn("admin");
    for (auto &[role, l] : as) {
        ASSERT_EQ(l.status, 200) << role;
        EXPECT_EQ(l.role, role);
    }
    // Roles are ordered and a higher one may do whatever a lower one may, so a single number per
    // role is enough.
    const std::map<std::string, int> rank = {{"viewer", 0}, {"operator", 1}, {"admin", 2}};
    // need is the lowest role that the route admits. Some rows aim at an account that does not
    // exist, so they test the role check without changing an account.
    struct Row {
        const char *method, *path, *body, *need;
    } rows[] = {
        {"GET", "/api/console/session", "", "viewer"},
        {"GET", "/api/console/cameras", "", "viewer"},
        {"GET", "/api/console/events", "", "viewer"},
        {"GET", "/api/cameras", "", "viewer"},
        {"GET", "/api/events", "", "viewer"},
        {"POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"open"})", "operator"},
        {"POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"close"})", "operator"},
        {"POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"led","text":"x"})", "operator"},
        {"POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"voice","text":"x"})", "operator"},
        {"POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"whitelist","upload":"u"})", "admin"},
        {"POST", "/api/console/whitelist?name=a.csv", "京A12345\n", "admin"},
        {"GET", "/api/occupancy", "", "viewer"},
        {"POST", "/api/console/occupancy/P1", R"({"count":2})", "operator"},
        {"GET", "/api/console/accounts", "", "admin"},
        {"POST", "/api/console/accounts", R"({"name":"new","role":"viewer","password":"p"})", "admin"},
        {"POST", "/api/console/accounts/nobody/password", R"({"password":"p"})", "admin"},
        {"POST", "/api/console/accounts/nobody/remove", "", "admin"},
    };
    for (const Row &r : rows)
        for (auto &[role, l] : as) {
            Answer a = As(l, r.method, r.path, r.body);
            // An operator (1) passes where viewer (0) is needed and must get 403 where admin (2)
            // is needed.
            bool allowed = rank.at(role) >= rank.at(r.need);
            SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body + " as " + role);
            // A 401 would mean the session itself was not accepted, which would say nothing about
            // roles. For an allowed role anything except 403 will do, since the request can still
            // fail for its own reasons, such as the missing account "nobody".
            EXPECT_NE(a.status, 401) << a.body;
            if (allowed)
                EXPECT_NE(a.status, 403) << a.body;
            else
                EXPECT_EQ(a.status, 403) << a.body;
        }
    // The admin's account added from the console logs in with its role.
    EXPECT_EQ(LogIn("new", "p").role, "viewer");

    // The audit trail names the account, not the console.
    sqlite3 *db = nullptr;
    // A read-only connection of the test's own, opened while the gateway is still running on the
    // same file.
    ASSERT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Joins the names of all rows for one action, so an extra or a missing row shows as well as a
    // wrong name. Without rows group_concat yields NULL, which leaves the string empty and lets
    // the WaitUntil around it try again.
    auto whoOf = [&](const char *action) {
        std::string who;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "SELECT group_concat(who) FROM commands WHERE action = ?", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, action, -1, SQLITE_STATIC);
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
            who = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return who;
    };
    EXPECT_TRUE(WaitUntil([&] { return whoOf("whitelist_upload") == "admin"; }, 10000))
        << whoOf("whitelist_upload");
    // group_concat promises no order here, so both orders are accepted. The viewer's refused
    // attempt must not appear.
    EXPECT_TRUE(WaitUntil([&] { return whoOf("open") == "gatekeeper,admin" ||
                                       whoOf("open") == "admin,gatekeeper"; }, 10000))
        << whoOf("open");
    EXPECT_TRUE(WaitUntil([&] { return whoOf("set_occupancy P1") == "gatekeeper,admin" ||
                                       whoOf("set_occupancy P1") == "admin,gatekeeper"; }, 10000))
        << whoOf("set_occupancy P1");
    sqlite3_close(db);
}

TEST_F(Accounts, SessionsOutliveAKillAndEndAtLogoutRemovalOrANewPassword)
{
    Login kept = LogIn("admin");
    ASSERT_EQ(kept.status, 200);
    // A second session of the same account: logging it out must leave the first one working.
    Login loggedOut = LogIn("admin");
    ASSERT_EQ(As(loggedOut, "POST", "/api/console/logout").status, 200);
    int status = 0;
    std::string out = Tool("--iterations 1000 --db " + Db() + " add guard viewer", "pw-4\n", &status);
    ASSERT_EQ(status, 0) << out;
    Login guard = LogIn("guard", "pw-4");
    ASSERT_EQ(guard.status, 200);

    // SIGKILL gives the gateway no chance to save anything on its way out, so whatever the next
    // run knows was already in the database.
    gw_->Kill9();
    Start();
    Answer a = As(kept, "GET", "/api/console/session");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"admin\""), std::string::npos) << a.body;
    EXPECT_EQ(As(kept, "POST", "/api/console/cameras/127.0.0.9/command", R"({"action":"open"})").status, 200)
        << "the CSRF token survives with the session";
    // The logout must have been stored as well, or the killed gateway would bring this session
    // back.
    EXPECT_EQ(As(loggedOut, "GET", "/api/console/session").status, 401);
    EXPECT_EQ(As(guard, "GET", "/api/console/session").status, 200);

    // Removing an account or giving it a new password ends its sessions at
    // once, in the running gateway.
    out = Tool("--db " + Db() + " remove guard", "", &status);
    EXPECT_EQ(status, 0) << out;
    // The tool is a separate process and the gateway was not restarted, so the gateway has to
    // notice the change in the database by the next request.
    EXPECT_EQ(As(guard, "GET", "/api/console/session").status, 401);
    out = Tool("--db " + Db() + " passwd admin", "pw-5\n", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(As(kept, "GET", "/api/console/session").status, 401);
    out = Tool("--db " + Db() + " remove nobody", "", &status);
    EXPECT_EQ(status, 1) << out;
}

// The correction from the console: an operator's session with its CSRF
// token; the count and the area as the gateway checks them over MQTT,
// each refusal leaving the count as it was; the account in the audit trail.
TEST_F(Accounts, AnOperatorSetsTheCountFromTheConsole)
{
    int status = 0;
    std::string out = Tool("--iterations 1000 --db " + Db() + " add gatekeeper operator", "pw-8\n", &status);
    ASSERT_EQ(status, 0) << out;
    Login op = LogIn("gatekeeper", "pw-8");
    ASSERT_EQ(op.status, 200);
    // An answer that is not a JSON object gives null, which differs from 7, so the check fails
    // instead of throwing.
    auto count = [&] {
        json j = json::parse(As(op, "GET", "/api/occupancy").body, nullptr, false);
        return j.is_object() ? j["areas"]["P1"]["count"] : json();
    };
    Answer a = As(op, "POST", "/api/console/occupancy/P1", R"({"count":7})");
    ASSERT_EQ(a.status, 200) << a.body;
    json reply = json::parse(a.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["count"], 7);
    EXPECT_EQ(reply["added"], 7);
    EXPECT_EQ(count(), 7);
    // The first nine rows, three areas and six counts, get as far as the gateway's own check and
    // leave a refusal in the audit trail; the last five fail in the console because of their body.
    // The 9 expected at the end of the test comes from this split, so a new row may change it.
    struct Bad {
        std::string path, body;
        int status;
    } bad[] = {
        {"/api/console/occupancy/P9", R"({"count":1})", 400},
        {"/api/console/occupancy/%22%3Cb%3E", R"({"count":1})", 400},
        {"/api/console/occupancy/P1%0Aforged", R"({"count":1})", 400},
        {"/api/console/occupancy/P1", R"({"count":-1})", 400},
        {"/api/console/occupancy/P1", R"({"count":2.5})", 400},
        {"/api/console/occupancy/P1", R"({"count":"3"})", 400},
        {"/api/console/occupancy/P1", R"({"count":null})", 400},
        {"/api/console/occupancy/P1", R"({"count":1e300})", 400},
        {"/api/console/occupancy/P1", R"({"count":99999999999})", 400},
        {"/api/console/occupancy/P1", R"({"n":1})", 400},
        {"/api/console/occupancy/P1", R"([1])", 400},
        {"/api/console/occupancy/P1", "{\"count\":", 400},
        {"/api/console/occupancy/P1", "", 400},
        {"/api/console/occupancy/P1", "{\"count\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}", 413},
    };
    // The oversized body is valid JSON with an acceptable count, so its size alone can refuse it.
    // None of the rows carries the count 7, so one that slipped through would show in the later
    // reading.
    for (const Bad &b : bad) {
        Answer r = As(op, "POST", b.path, b.body);
        EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.substr(0, 40) << ": " << r.body;
    }
    // Without the CSRF token, or with another session's: refused, nothing changed.
    Login admin = LogIn("admin");
    ASSERT_EQ(admin.status, 200);
    // Both copies keep the operator's valid cookie and differ only in the token, so the 403 can
    // come only from the CSRF check.
    Login noCsrf = op;
    noCsrf.csrf = "";
    Login otherCsrf = op;
    otherCsrf.csrf = admin.csrf;
    for (const Login &l : {noCsrf, otherCsrf})
        EXPECT_EQ(As(l, "POST", "/api/console/occupancy/P1", R"({"count":0})").status, 403);
    EXPECT_EQ(count(), 7);
    EXPECT_EQ(Count(gw_->Log(), "occupancy of area P1 set by gatekeeper@127.0.0.1: count 7"), 1u) << gw_->Log();
    // Ending the gateway first means the queries below read a database that nobody is still
    // writing to.
    gw_->Term();
    gw_.reset();
    EXPECT_EQ(Sql(Db(), "SELECT who || ' ' || source || ' ' || result FROM commands"
                        " WHERE action = 'set_occupancy P1' AND ok = 1"),
              "gatekeeper 127.0.0.1 count 7, 0 stays closed, 7 added");
    // The gateway's refusals (area, count) are in the trail too, under the
    // same account; the console's own (body, CSRF) never reached it.
    EXPECT_EQ(Sql(Db(), "SELECT count(*) FROM commands WHERE action LIKE 'set_occupancy %' AND ok = 0"
                        " AND who = 'gatekeeper'"),
              "9");
}

// Account names are outside text: stored and given back byte for byte,
// never markup or SQL, refused when they could break a log line.
TEST_F(Accounts, HostileAccountNames)
{
    Login admin = LogIn("admin");
    ASSERT_EQ(admin.status, 200);
    // name is a std::string because one case contains a NUL byte: its length of 8 (3 + 1 + 4) is
    // given, as the literal would otherwise end after "nul".
    struct Case {
        std::string name;
        int status;
    } cases[] = {
        {"o'brien\"; DROP TABLE accounts;--", 200},
        {"<script>alert(1)</script>", 200},
        {"门岗 2", 200},
        {"%s%n\\x", 200},
        {"line\nbreak", 400},
        {std::string("nul\0byte", 8), 400},
        {"\x7f", 400},
        {"", 400},
        {std::string(33, 'a'), 400},
    };
    // dump() escapes the line break and the NUL, so those bodies are valid JSON and the refusal
    // has to come from the check of the name itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = As(admin, "POST", "/api/console/accounts",
                      json{{"name", c.name}, {"role", "viewer"}, {"password", "pw-7"}}.dump());
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status != 200) continue;
        Login l = LogIn(c.name, "pw-7");
        EXPECT_EQ(l.status, 200);
        Answer session = As(l, "GET", "/api/console/session");
        // Reading the name back from the session shows that neither storing it nor the JSON answer
        // altered a byte.
        EXPECT_EQ(json::parse(session.body, nullptr, false).value("name", ""), c.name);
    }
    // Not UTF-8: the body is not JSON, refused before anything is stored.
    Answer a = As(admin, "POST", "/api/console/accounts",
                  "{\"name\":\"\xc3\x28\",\"role\":\"viewer\",\"password\":\"p\"}");
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The body is written by
    // hand because dump() throws on such a string.
    EXPECT_EQ(a.status, 400) << a.body;
    Answer list = As(admin, "GET", "/api/console/accounts");
    json all = json::parse(list.body, nullptr, false);
    ASSERT_TRUE(all.is_array()) << list.body;
    // The admin and the four accepted names; a refused one that was stored anyway would make it
    // more.
    EXPECT_EQ(all.size(), 5u) << list.body;
}

TEST_F(Accounts, LockOutIsPerAccount)
{
    int status = 0;
    std::string out = Tool("--iterations 1000 --db " + Db() + " add second operator", "pw-6\n", &status);
    ASSERT_EQ(status, 0) << out;
    // Wrong passwords for admin from many addresses at once lock admin
    // only (each answer waits out its slow-down, so they go in parallel).
    std::atomic<int> locked{0};
    std::vector<std::thread> guesses;
    for (int i = 0; i < 30; i++)
        guesses.emplace_back([&, i] {
            std::string from = "127.0.0." + std::to_string(10 + i);
            Answer a = Exchange(from, port_, Request("POST", "/api/console/login", Host(), "",
                                                     json{{"name", "admin"}, {"password", "guess"}}.dump()),
                                15000);
            if (a.status == 429) locked++;
        });
    // The threads use locals by reference, and locked is final only once they have all ended.
    for (auto &t : guesses) t.join();
    EXPECT_GT(locked, 0) << "the account locks after a run of wrong passwords";
    EXPECT_EQ(LogIn("admin").status, 429);
    EXPECT_EQ(LogIn("second", "pw-6").status, 200);
}

}  // namespace
