// Occupancy and stays: entry and exit lanes of real simulated cameras, the
// pairing fields on the published events, the retained count per area,
// the metrics, a restart, the expiry of old entries and the correction.
#include "gw_sqlkit.h"
#include "gw_testkit.h"

#include "event_store.h"
#include "util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// "2027-01-04T01:02:03.456Z" -> ms since 1970.
std::int64_t IsoMs(const std::string &iso)
{
    // Zeroed because timegm also reads fields that sscanf does not fill.
    std::tm tm{};
    int ms = 0;
    sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
           &tm.tm_sec, &ms);
    // sscanf gives the calendar year and a month from 1, while struct tm counts years from 1900
    // and months from 0: 2027-01 becomes 127 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
    // The cast comes before the multiplication to keep the product in 64 bits.
    // 1970-01-01T00:00:01.500Z gives 1500.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Entry and exit of P1, entry and exit of P2.
const char *const kLaneIps[] = {"127.0.0.121", "127.0.0.122", "127.0.0.123", "127.0.0.124"};
// Indexes into kLaneIps and into the fixture's lanes, so the order of all three must agree.
enum { kIn1, kOut1, kIn2, kOut2 };

// P2 deliberately has lanes but no [areas.P2] table: its cars are counted all the same, and its
// capacity is published as null.
const char kLanes[] =
    "[[lanes]]\ncamera = \"127.0.0.121\"\ndirection = \"entry\"\narea = \"P1\"\n"
    "[[lanes]]\ncamera = \"127.0.0.122\"\ndirection = \"exit\"\narea = \"P1\"\n"
    "[[lanes]]\ncamera = \"127.0.0.123\"\ndirection = \"entry\"\narea = \"P2\"\n"
    "[[lanes]]\ncamera = \"127.0.0.124\"\ndirection = \"exit\"\narea = \"P2\"\n"
    "[areas.P1]\ncapacity = 40\n";

// Runs one gateway against a real broker and four simulated cameras. The order of the members
// matters: db and broker are built from dir, and since members are destroyed in reverse, the lanes
// and the subscriber go before the gateway, and the gateway before its broker. The directory and
// the ports stay the same for the whole test, so a second Start() finds what the first run stored.
struct OccupancySite : ::testing::Test {
    std::string dir = TempDir("occupancy");
    // The gateway's history database, which the tests also open themselves through Sql() to plant
    // rows and to check what was stored.
    std::string db = dir + "/history.db";
    Broker broker{dir};
    int cameraPort = FreePort();
    int httpPort = FreePort();
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<Client> sub;
    std::vector<std::unique_ptr<Lane>> lanes;
    // Number of gateway starts so far. It decides whether the broker must be started, how many
    // connection lines the log must hold, and the subscriber's client ID.
    int starts = 0;

    // Returns once the gateway is connected to the broker, the recorder is subscribed and all four
    // cameras are online, so a plate sent right after it is neither lost nor unrecorded. Called
    // again after Stop() it makes a restart.
    void Start()
    {
        // The broker is started once and runs on through a restart of the gateway, so its retained
        // messages outlive the gateway process.
        if (!starts) broker.Start();
        gw = std::make_unique<Gateway>(dir, TomlFor(dir, "occ", cameraPort, broker.port(), httpPort, kLanes));
        gw->Start();
        ++starts;
        // The log is read as one text over all runs, so the second start needs two "mqtt:
        // connected" lines; the one left by the first run must not end the wait early.
        ASSERT_TRUE(WaitUntil([&] {
            std::string log = gw->Log();
            size_t n = 0;
            for (size_t at = log.find("mqtt: connected"); at != std::string::npos; at = log.find("mqtt: connected", at + 1)) ++n;
            return n >= static_cast<size_t>(starts);
        }, 10000)) << gw->Log();
        // A new client for each start (rec1, rec2) has an empty message list, so the counts and
        // the latest occupancy seen by the helpers begin afresh.
        sub = std::make_unique<Client>(broker.port(), "rec" + std::to_string(starts));
        ASSERT_TRUE(sub->WaitConnected());
        // Subscribed before any camera connects, so that no plate event can be published unseen.
        sub->Subscribe("qvpark/occ/#");
        lanes.clear();
        for (const char *ip : kLaneIps) {
            // Added in the order of kLaneIps, which is what lets Pass() use kIn1 to kOut2 as
            // indexes.
            lanes.push_back(std::make_unique<Lane>(ip));
            ASSERT_TRUE(lanes.back()->Connect(cameraPort));
        }
        for (const char *ip : kLaneIps) ASSERT_TRUE(gw->WaitLog(std::string("camera ") + ip + " online")) << gw->Log();
    }
    // Ends a run in good order: cameras and recorder first, then the gateway, which must exit with
    // status 0. The database can be read afterwards with everything the run wrote.
    void Stop()
    {
        lanes.clear();
        sub.reset();
        ASSERT_EQ(gw->Term(), 0) << gw->Log();
        // A null gw tells TearDown() that this run has already been ended and checked.
        gw.reset();
    }
    // Also runs after a failed ASSERT, so the gateway may be absent: before Start() has made it,
    // or after Stop().
    void TearDown() override
    {
        lanes.clear();
        if (gw) EXPECT_EQ(gw->Term(), 0) << gw->Log();
    }
    // Sends a plate and returns its event as published.
    json Pass(int lane, const std::string &plate)
    {
        // "/plate" is six characters long; the size check comes first so that the subtraction
        // cannot wrap round on a short topic.
        auto isPlate = [](const Message &m) { return m.topic.size() > 6 && m.topic.substr(m.topic.size() - 6) == "/plate"; };
        // Taken before sending: with three plate events already recorded, the new one is the
        // fourth, index 3. This holds because a test sends one plate at a time and waits for its
        // event.
        size_t before = sub->Count(isPlate);
        EXPECT_TRUE(lanes[static_cast<size_t>(lane)]->SendPlate(plate));
        json ev;
        // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
        // After a timeout the caller gets a null json.
        EXPECT_TRUE(WaitUntil([&] {
            std::vector<Message> all = sub->Messages();
            // Counted from zero at each poll, because the whole list is walked again each time.
            size_t n = 0;
            for (const Message &m : all)
                if (isPlate(m) && n++ == before) {
                    ev = json::parse(m.payload);
                    return true;
                }
            return false;
        }, 10000)) << plate;
        return ev;
    }
    // The retained count as a new subscriber gets it.
    json Retained()
    {
        // A fresh client ID for each look, so the broker sees a new subscriber and not an earlier
        // one coming back.
        Client c(broker.port(), "look" + std::to_string(++looks));
        EXPECT_TRUE(c.WaitConnected());
        c.Subscribe("qvpark/occ/occupancy");
        Message m;
        // The broker sets the retain flag on what it had stored when the subscription came; a
        // count published live meanwhile arrives without it and is passed over.
        EXPECT_TRUE(c.WaitFor([](const Message &x) { return x.retain && !x.payload.empty(); }, 5000, &m));
        return m.payload.empty() ? json() : json::parse(m.payload);
    }
    // The latest occupancy published so far.
    json LastPublished()
    {
        json last;
        // Each match overwrites the one before, so the last in order of arrival wins. The result
        // is null while nothing has been published.
        for (const Message &m : sub->Messages())
            if (m.topic == "qvpark/occ/occupancy") last = json::parse(m.payload);
        return last;
    }
    // The count travels in a message of its own, apart from the plate event, so it may come after
    // Pass() has returned and has to be polled for. Just the newest message is compared, not the
    // earlier ones.
    bool WaitCounts(std::int64_t p1, std::int64_t p2)
    {
        return WaitUntil([&] {
            json j = LastPublished();
            return j.is_object() && j["areas"]["P1"]["count"] == p1 && j["areas"]["P2"]["count"] == p2;
        }, 10000);
    }
    // Value of one series as text, or "absent", which keeps a series that is missing apart from
    // one that stands at 0.
    std::string Metric(const std::string &name)
    {
        std::string text = HttpGet(httpPort, "/metrics");
        // The newline before and the space after force a match on the whole series name, not on a
        // longer name or a comment line.
        size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) return "absent";
        size_t end = text.find('\n', at + 1);
        // at is the position of the newline, so the value starts after it, the name and one space.
        // With a five-letter name at 10 and the line's end at 19, the value is the two characters
        // from 17.
        return text.substr(at + name.size() + 2, end - at - name.size() - 2);
    }
    int looks = 0;
};

// The steps form one story and depend on each other: each works on the stays the earlier ones left
// open, so inserting or moving one shifts the pairedWith indexes and the counts after it. An
// opening entry must carry none of the three pairing fields, each other kind exactly its own.
TEST_F(OccupancySite, EntriesAndExitsArePairedPerAreaAndCounted)
{
    Start();
    // What each plate event must carry, and the counts after it.
    enum Expect { kOpens, kStay, kUnpairedExit, kDuplicate };
    struct Step {
        int lane;
        const char *plate;
        Expect expect;
        int pairedWith;   // index of the step whose event it names (-1 none)
        // Counts once the step is done. Duplicates and unpaired exits leave them as they were;
        // step 6 gives 1 and 1 because the same plate is then inside both areas.
        int p1, p2;
    } steps[] = {
        {kIn1, u8"京A·12345", kOpens, -1, 1, 0},
        {kIn1, u8"京a12345", kDuplicate, 0, 1, 0},        // the same car read twice (case, dot)
        {kIn1, u8"沪B 55555", kOpens, -1, 2, 0},
        {kOut1, u8"京A 12345", kStay, 0, 1, 0},           // spaces: still the same plate
        {kOut1, u8"京A12345", kDuplicate, 3, 1, 0},       // the exit read twice
        {kOut1, u8"粤C99999", kUnpairedExit, -1, 1, 0},   // never seen entering
        {kIn2, u8"沪B55555", kOpens, -1, 1, 1},           // another area: its own stay
        {kOut2, u8"沪B55555", kStay, 6, 1, 0},            // paired in P2 only
        {kOut1, u8"沪B.55555", kStay, 2, 0, 0},
        {kIn1, u8"京A12345", kOpens, -1, 1, 0},           // back after its exit: a new stay
        {kOut1, u8"京A12345", kStay, 9, 0, 0},
        {kOut2, u8"京A12345", kUnpairedExit, -1, 0, 0},   // not inside P2
    };
    // Kept by step number, so that pairedWith can find the event an exit or a duplicate has to
    // name.
    std::vector<json> events;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " " + s.plate);
        json ev = Pass(s.lane, s.plate);
        events.push_back(ev);
        // Stops here when no event came, before the fields of a null value are looked up.
        ASSERT_TRUE(ev.is_object());
        EXPECT_EQ(ev["area"], s.lane == kIn1 || s.lane == kOut1 ? "P1" : "P2") << ev;
        EXPECT_EQ(ev["direction"], s.lane == kIn1 || s.lane == kIn2 ? "entry" : "exit") << ev;
        // Compares presence with expectation in both directions, so a field that turns up where it
        // does not belong fails as well.
        EXPECT_EQ(ev.contains("stay"), s.expect == kStay) << ev;
        EXPECT_EQ(ev.contains("unpaired_exit"), s.expect == kUnpairedExit) << ev;
        EXPECT_EQ(ev.contains("duplicate_of"), s.expect == kDuplicate) << ev;
        if (s.expect == kStay) {
            const json &entry = events[static_cast<size_t>(s.pairedWith)];
            EXPECT_EQ(ev["entry_event_id"], entry["event_id"]) << ev;
            // The stay is in whole seconds, cut off and not rounded: 1999 ms between the two
            // published times is a stay of 1.
            EXPECT_EQ(ev["stay"], (IsoMs(ev["time"]) - IsoMs(entry["time"])) / 1000) << ev;
        }
        // A duplicate names the first reading of the same passage, which can be an exit: step 4
        // names step 3, not the entry.
        if (s.expect == kDuplicate) EXPECT_EQ(ev["duplicate_of"], events[static_cast<size_t>(s.pairedWith)]["event_id"]);
        // Waiting for the counts here also keeps the steps apart: the next plate is sent when this
        // one has been counted.
        EXPECT_TRUE(WaitCounts(s.p1, s.p2)) << LastPublished();
    }
    json r = Retained();
    EXPECT_EQ(r["site"], "occ");
    EXPECT_EQ(r["areas"]["P1"]["count"], 0);
    EXPECT_EQ(r["areas"]["P1"]["capacity"], 40);
    // No capacity is configured for P2, and the field is then present as null, not 0.
    EXPECT_TRUE(r["areas"]["P2"]["capacity"].is_null());
    EXPECT_TRUE(r["areas"]["P1"]["updated"].is_string());
    EXPECT_EQ(Metric("qvparkd_occupancy{area=\"P1\"}"), "0");
    EXPECT_EQ(Metric("qvparkd_occupancy_capacity{area=\"P1\"}"), "40");
    // Steps 5 and 11. The exit read twice in step 4 is a duplicate and does not count as unpaired.
    EXPECT_EQ(Metric("qvparkd_unpaired_total{kind=\"exit\"}"), "2");
    // The series must exist with 0 before anything has expired; otherwise Metric() would return
    // "absent".
    EXPECT_EQ(Metric("qvparkd_unpaired_total{kind=\"expired\"}"), "0");
    // The console's and the API's view of the same.
    int status = 0;
    // This path is asked with the token, while Metric() reads /metrics without one.
    json api = json::parse(HttpGet(httpPort, "/api/occupancy", &status, kTestToken));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(api["areas"]["P1"]["count"], 0);
}

TEST_F(OccupancySite, OpenStaysSurviveARestartAndOldEntriesExpire)
{
    // A file from an earlier run: one car that entered 100 hours ago.
    qvgw::EventStore::CreateAtVersion(db, qvgw::EventStore::kSchemaVersion);
    // 100 hours back is 360,000,000 ms, well past the 72 hours after which the gateway gives an
    // entry up.
    std::int64_t old = qvgw::NowMs() - 100LL * 3600 * 1000;
    // Written before the gateway starts, so that it finds the row on opening the file. The plate
    // is stored without dot or space, the form in which readings are compared.
    Sql(db, "INSERT INTO stays(area, norm, entry_event_id, entry_t, state) VALUES ('P1', '京E77777', 'old-1', " +
                std::to_string(old) + ", 'open')");
    Start();
    ASSERT_TRUE(gw->WaitLog("occupancy: 1 entries without an exit for 72 hours closed as expired")) << gw->Log();
    EXPECT_EQ(Metric("qvparkd_unpaired_total{kind=\"expired\"}"), "1");
    // The same plate enters both areas, which leaves two open stays to carry over the restart, one
    // in each.
    json in = Pass(kIn1, u8"京F12121");
    Pass(kIn2, u8"京F12121");
    ASSERT_TRUE(WaitCounts(1, 1));
    // Its exit is not taken for the expired entry's.
    EXPECT_EQ(Pass(kOut1, u8"京E77777")["unpaired_exit"], true);
    Stop();
    // The late exit has not closed or removed the row: it is kept as expired.
    EXPECT_EQ(Sql(db, "SELECT state FROM stays WHERE entry_event_id = 'old-1'"), "expired");
    Start();
    json r = Retained();
    EXPECT_EQ(r["areas"]["P1"]["count"], 1);
    EXPECT_EQ(r["areas"]["P2"]["count"], 1);
    // Comes from the new process itself, whereas the retained message above is held by the broker,
    // which ran through the restart.
    EXPECT_EQ(Metric("qvparkd_occupancy{area=\"P2\"}"), "1");
    json out = Pass(kOut1, u8"京F12121");
    // The entry's event ID was published by the first run, so the match can only come from what
    // was stored on disk.
    EXPECT_EQ(out["entry_event_id"], in["event_id"]) << out;
    EXPECT_EQ(out["stay"], (IsoMs(out["time"]) - IsoMs(in["time"])) / 1000);
    // The exit from P1 leaves the stay of the same plate in P2 open.
    EXPECT_TRUE(WaitCounts(0, 1));
    EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
}

// The history's search, the console's source and the CSV export give each
// event of a counted lane its direction and area and a paired exit its
// stay, for events stored before a restart and after it.
TEST_F(OccupancySite, StaysAreInTheHistorySearchAndItsCsvAcrossARestart)
{
    Start();
    json in = Pass(kIn1, u8"京H12345");
    json out = Pass(kOut1, u8"京H 12345");
    json lost = Pass(kOut1, u8"京J99999");   // never seen entering
    json in2 = Pass(kIn2, u8"京K55555");
    // Checked first, because this value is later compared with the search and the CSV, where two
    // missing fields would also be equal.
    ASSERT_TRUE(out["stay"].is_number_integer()) << out;
    // One stay is closed and one still open when the gateway stops, so both kinds go through the
    // restart.
    ASSERT_TRUE(WaitCounts(0, 1));
    Stop();
    Start();
    json out2 = Pass(kOut2, u8"京K55555");   // its entry was stored before the restart
    ASSERT_TRUE(out2["stay"].is_number_integer()) << out2;
    // Keyed by event ID, so the checks do not depend on the order in which the search returns its
    // events.
    auto search = [&](const std::string &query) {
        int status = 0;
        std::string body = HttpGet(httpPort, "/api/events?" + query, &status, kTestToken);
        EXPECT_EQ(status, 200) << body;
        std::map<std::string, json> byId;
        // Parsed without exceptions: a body that is not JSON leaves the map empty, and the checks
        // on its content then fail with a readable message.
        json arr = json::parse(body, nullptr, false);
        if (arr.is_array())
            for (const json &e : arr) byId[e["event_id"].get<std::string>()] = e;
        return byId;
    };
    std::map<std::string, json> got = search("n=50");
    // Holds references and pointers to the events above, which live until the end of the test.
    struct Want {
        const json &published;
        const char *direction, *area;
        const json *entry;   // a paired exit's entry, else none
    } wants[] = {
        {in, "entry", "P1", nullptr}, {out, "exit", "P1", &in}, {lost, "exit", "P1", nullptr},
        {in2, "entry", "P2", nullptr}, {out2, "exit", "P2", &in2},
    };
    for (const Want &w : wants) {
        std::string id = w.published["event_id"];
        SCOPED_TRACE(id);
        // Must come before got[id], which would otherwise insert an empty entry for a missing
        // event.
        ASSERT_TRUE(got.count(id));
        const json &e = got[id];
        EXPECT_EQ(e["direction"], w.direction) << e;
        EXPECT_EQ(e["area"], w.area) << e;
        // Covers the unpaired exit too: it has a direction and an area, but no stay.
        EXPECT_EQ(e.contains("stay"), w.entry != nullptr) << e;
        if (w.entry) {
            EXPECT_EQ(e["stay"], w.published["stay"]) << e;
            EXPECT_EQ(e["entry_event_id"], (*w.entry)["event_id"]) << e;
        }
    }
    // The plate filter finds them with the same fields.
    std::map<std::string, json> h = search("plate=h12345");
    // Lower case and without the space, the filter still finds both the entry and the exit that
    // was read as "京H 12345".
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[out["event_id"].get<std::string>()]["stay"], out["stay"]);
    // The CSV: the last four columns.
    int status = 0;
    std::string csv = HttpGet(httpPort, "/api/events.csv?n=50", &status, kTestToken);
    ASSERT_EQ(status, 200) << csv;
    // Event ID to the last four columns, joined again with commas.
    std::map<std::string, std::string> tail;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    // getline takes away the newline but leaves the carriage return, so finding "\r" right after
    // entry_event_id shows that these are the last columns.
    EXPECT_NE(line.find("delivered,direction,area,stay,entry_event_id\r"), std::string::npos) << line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream cs(line.substr(0, line.size() - 1));   // without the CR
        for (std::string c; std::getline(cs, c, ',');) cells.push_back(c);
        // getline yields no cell after a final comma: "exit,P1,," gives three cells, and the empty
        // fourth is added here. The character before the CR tells whether the line ends that way.
        if (line.size() > 1 && line[line.size() - 2] == ',') cells.push_back("");
        // Fourteen columns, so the last four are cells 10 to 13.
        ASSERT_EQ(cells.size(), 14u) << line;
        tail[cells[0]] = cells[10] + "," + cells[11] + "," + cells[12] + "," + cells[13];
    }
    auto str = [](const json &j) { return std::to_string(j.get<std::int64_t>()); };
    // An entry has neither stay nor entry ID, and both columns stay empty, as they do for the
    // unpaired exit below.
    EXPECT_EQ(tail[in["event_id"]], "entry,P1,,");
    EXPECT_EQ(tail[out["event_id"]], "exit,P1," + str(out["stay"]) + "," + in["event_id"].get<std::string>());
    EXPECT_EQ(tail[lost["event_id"]], "exit,P1,,");
    EXPECT_EQ(tail[out2["event_id"]], "exit,P2," + str(out2["stay"]) + "," + in2["event_id"].get<std::string>());
}

// Starts with two real cars, raises the count to 5 over MQTT and lowers it to 4 over HTTP. The
// exits that follow show which stays each correction touched; the refused requests after them must
// leave the resulting 3 alone.
TEST_F(OccupancySite, AnOperatorSetsTheCountOverMqttAndHttp)
{
    Start();
    json a = Pass(kIn1, u8"京G00001");
    Pass(kIn1, u8"京G00002");
    ASSERT_TRUE(WaitCounts(2, 0));
    Client ops(broker.port(), "ops");
    ASSERT_TRUE(ops.WaitConnected());
    // Subscribed before the command goes out, so the reply cannot be missed.
    ops.Subscribe("qvpark/occ/reply/#");
    // Up: placeholders nobody's exit can match.
    ops.Publish("qvpark/occ/command", R"({"action":"set_occupancy","area":"P1","count":5,"who":"night"})",
                "qvpark/occ/reply/o", "c1");
    Message m;
    ASSERT_TRUE(ops.WaitFor([](const Message &x) { return x.topic == "qvpark/occ/reply/o"; }, 10000, &m));
    json reply = json::parse(m.payload);
    EXPECT_EQ(reply["ok"], true) << m.payload;
    // Two cars are inside and five are asked for, so three stays are added.
    EXPECT_EQ(reply["added"], 3);
    EXPECT_TRUE(WaitCounts(5, 0));
    // Down: the oldest stays closed, so the first car's exit is unpaired.
    httplib::Client h("127.0.0.1", httpPort);
    httplib::Headers auth{{"Authorization", std::string("Bearer ") + kTestToken}};
    auto res = h.Post("/api/occupancy/P1", auth, R"({"count":4})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // From five to four: one stay is closed.
    EXPECT_EQ(json::parse(res->body)["closed"], 1);
    EXPECT_TRUE(WaitCounts(4, 0));
    // 京G00001 entered first, so its stay was the one closed. Its exit finds nothing open and does
    // not lower the count.
    EXPECT_EQ(Pass(kOut1, u8"京G00001")["unpaired_exit"], true);
    // The second car's own stay was left open by both corrections and is paired as usual, which
    // takes the count from 4 to 3.
    EXPECT_EQ(Pass(kOut1, u8"京G00002")["entry_event_id"].is_string(), true);
    EXPECT_TRUE(WaitCounts(3, 0));
    // Refused: no such area, a bad count, no token.
    struct Bad { std::string path, body; int status; } bad[] = {
        {"/api/occupancy/P9", R"({"count":1})", 400},
        {"/api/occupancy/P1", R"({"count":-1})", 400},
        {"/api/occupancy/P1", R"({"count":1.5})", 400},
        {"/api/occupancy/P1", R"({"count":"7"})", 400},
        {"/api/occupancy/P1", R"({"count":99999999999})", 400},
        {"/api/occupancy/P1", R"([1])", 400},
        {"/api/occupancy/%22%3Cb%3E", R"({"count":1})", 400},
    };
    for (const Bad &b : bad) {
        // Sent with the valid token, so that a 400 is due to the path or the body and not to the
        // login.
        auto r = h.Post(b.path, auth, b.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, b.status) << b.path << " " << b.body << " " << r->body;
    }
    // The same over MQTT: each refused with its reason, nothing changed.
    const char *badBodies[] = {
        R"({"action":"set_occupancy","count":1})",
        R"({"action":"set_occupancy","area":7,"count":1})",
        R"({"action":"set_occupancy","area":"P1"})",
        R"({"action":"set_occupancy","area":"P1","count":null})",
        R"({"action":"set_occupancy","area":"P1","count":[2]})",
        R"({"action":"set_occupancy","area":"P1","count":-3})",
        R"({"action":"set_occupancy","area":"P1/#","count":1})",
        "{\"action\":\"set_occupancy\",\"area\":\"P1\\u0000\",\"count\":1}",
    };
    for (size_t i = 0; i < sizeof badBodies / sizeof badBodies[0]; ++i) {
        // All replies share one topic, and the reply to the first command is already in the list,
        // so the correlation tells them apart.
        std::string corr = "bad" + std::to_string(i);
        ops.Publish("qvpark/occ/command", badBodies[i], "qvpark/occ/reply/o", corr);
        Message br;
        ASSERT_TRUE(ops.WaitFor([&](const Message &x) { return x.topic == "qvpark/occ/reply/o" && x.correlation == corr; },
                                10000, &br)) << badBodies[i];
        json j = json::parse(br.payload);
        // A refused command is still answered, with the reason as text.
        EXPECT_EQ(j["ok"], false) << badBodies[i] << " " << br.payload;
        EXPECT_TRUE(j["error"].is_string()) << br.payload;
    }
    // A valid body without the Authorization header: if it were accepted, the area would be
    // emptied.
    auto anon = httplib::Client("127.0.0.1", httpPort).Post("/api/occupancy/P1", R"({"count":0})", "application/json");
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);
    // Still the 3 from before the refused requests, over HTTP and MQTT alike.
    EXPECT_EQ(Metric("qvparkd_occupancy{area=\"P1\"}"), "3");
    Stop();
    // The accepted commands in order: the MQTT sender appears under the name it gave, the HTTP one
    // as "token". Refused ones are left out by ok = 1.
    EXPECT_EQ(Sql(db, "SELECT who || ' ' || action || ' ' || ok FROM commands WHERE action LIKE 'set_occupancy%' AND ok = 1 ORDER BY id"),
              "night set_occupancy P1 1\ntoken set_occupancy P1 1");
    // The stay closed when the count went from 5 to 4. Raising the count adds none in this state.
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM stays WHERE state = 'corrected'"), "1");
    (void)a;
}

}  // namespace

namespace {

// Lane and area settings a site may get wrong: one line naming the key,
// exit status 2, nothing started.
TEST(OccupancyConfig, FaultsAreRefusedOnOneLine)
{
    std::string dir = TempDir("occupancy-config");
    // A correct lane, put in front of the cases whose fault lies elsewhere, so that it is the only
    // fault in the file.
    const std::string lane = "[[lanes]]\ncamera = \"127.0.0.2\"\ndirection = \"entry\"\narea = \"P1\"\n";
    struct Case { std::string toml, key; } cases[] = {
        {"lanes = 3\n", "lanes: must be tables"},
        {"[[lanes]]\ncamera = \"127.0.0.2\"\narea = \"P1\"\n", "direction: must be"},
        {"[[lanes]]\ncamera = \"127.0.0.2\"\ndirection = \"in\"\narea = \"P1\"\n", "direction: must be"},
        {"[[lanes]]\ndirection = \"entry\"\narea = \"P1\"\n", "camera: missing"},
        {"[[lanes]]\ncamera = 7\ndirection = \"entry\"\narea = \"P1\"\n", "camera must be a string"},
        {"[[lanes]]\ncamera = \"c\"\ndirection = \"entry\"\narea = \"P1/#\"\n", "area: must be"},
        {"[[lanes]]\ncamera = \"c\"\ndirection = \"entry\"\narea = \"\\\"}<b>\\n\"\n", "area: must be"},
        {"[[lanes]]\ncamera = \"c\"\ndirection = \"entry\"\narea = \"P1\"\ngate = 1\n", "unknown key gate"},
        {"[[lanes]]\ncamera = \"c\"\ndirection = \"entry\"\narea = \"P1\"\n\"a\\nFORGED\" = \"x\"\n", "unknown key a\\x0aFORGED"},
        {lane + lane, "given a lane twice"},
        {lane + "[areas.P2]\ncapacity = 5\n", "areas.P2: no [[lanes]]"},
        {lane + "[areas.P1]\ncapacity = -5\n", "areas.P1.capacity"},
        {lane + "[areas.P1]\nspaces = 5\n", "areas.P1.spaces: unknown key"},
        {lane + "[occupancy]\nunpaired_after_hours = 0\n", "occupancy.unpaired_after_hours"},
        {lane + "[history]\npath = \"\"\n", "history.path must not be"},
    };
    for (const Case &c : cases) {
        // The case comes before the [spool] table because "lanes = 3" is a top-level key; after a
        // table header TOML would take it as part of that table.
        WriteAll(dir + "/bad.toml", "site = \"s\"\n" + c.toml + "[spool]\ndir = \"" + dir + "/spool\"\n[whitelist]\ndir = \"" +
                                        dir + "/wl\"\n");
        std::string log = dir + "/out.log";
        // Removed before each run, so the line count below covers this case alone.
        unlink(log.c_str());
        pid_t pid = Spawn({getenv("QVPARKD"), "--config", dir + "/bad.toml", "--check"}, log);
        EXPECT_EQ(WaitExit(pid, 5000), 2) << c.toml;
        std::string out = ReadAll(log);
        // Exactly one line, even where the faulty name itself holds a newline: that one must
        // appear escaped, as \x0a.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.key), std::string::npos) << "expected " << c.key << " in: " << out;
    }
    // The accepted neighbours of two refused values: a capacity of 0 is allowed where -5 is not,
    // and 24 hours where 0 is not.
    WriteAll(dir + "/good.toml", "site = \"s\"\n" + lane + "[areas.P1]\ncapacity = 0\n[occupancy]\nunpaired_after_hours = 24\n"
                                 "[spool]\ndir = \"" + dir + "/spool\"\n[whitelist]\ndir = \"" + dir + "/wl\"\n");
    pid_t pid = Spawn({getenv("QVPARKD"), "--config", dir + "/good.toml", "--check"}, dir + "/good.log");
    EXPECT_EQ(WaitExit(pid, 5000), 0) << ReadAll(dir + "/good.log");
}

}  // namespace
