// The event history: its file and schema, the plate search, paging, the
// CSV export, retention, and what the running gateway writes into it.
#include "gw_sqlkit.h"
#include "gw_testkit.h"

#include "event_store.h"
#include "util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>

using namespace gwtest;
using json = nlohmann::json;
using qvgw::EventStore;
using qvgw::HistoryPlate;
using qvgw::HistoryQuery;

namespace {

// Fixed, so that expected texts such as the CSV times can be written out in full. The retention
// tests count back from qvgw::NowMs() instead, because age is measured against the real clock.
constexpr std::int64_t kBase = 1798761600000;   // 2027-01-01T00:00:00Z

// Builds a plate event with fixed colour and confidence; the CSV test spells these out as
// "blue,90". Direction, area, stay and entry event are left at their defaults, so a test that
// needs them sets them on the result.
HistoryPlate Row(const std::string &id, const std::string &plate, const std::string &camera, std::int64_t t,
                 const std::string &lane = "")
{
    HistoryPlate p;
    p.eventId = id;
    p.plate = plate;
    p.camera = camera;
    // The "=cam" row of the CSV test relies on this fallback: its text is expected in both the
    // camera and the lane column.
    p.lane = lane.empty() ? camera : lane;
    p.timeMs = t;
    p.color = "blue";
    p.colorCode = 3;
    p.confidence = 90;
    return p;
}

// Writes rows through a store of its own and closes it, so the file is free for the SQL helper or
// a gateway afterwards. The file may already hold events; the new ones are added. A failed ASSERT
// leaves only this function, not the calling test.
void Seed(const std::string &path, const std::vector<HistoryPlate> &rows)
{
    EventStore s(path, false, {});
    s.Open();
    // Commits at most 5000 rows at a time: 20,000 rows make four commits, 12 rows one. With no
    // rows nothing is committed, but Open has still been called on the file.
    for (size_t i = 0; i < rows.size(); i += 5000)
        ASSERT_TRUE(s.Commit(std::vector<HistoryPlate>(rows.begin() + static_cast<long>(i),
                                                       rows.begin() + static_cast<long>(std::min(rows.size(), i + 5000))),
                             {}));
    s.Close();
}

// Keeps the order of the page, so comparing the result with a list checks newest first as well as
// which rows matched.
std::vector<std::string> Ids(const qvgw::HistoryPage &p)
{
    std::vector<std::string> v;
    for (auto &r : p.rows) v.push_back(r.eventId);
    return v;
}

TEST(HistoryFile, CreatedEmptyMigratedFromTheFirstVersionRefusedWhenNotOurs)
{
    std::string dir = TempDir("history-schema");
    // From nothing: the current schema, in WAL mode.
    Seed(dir + "/new.db", {Row("n1", "京A12345", "c1", kBase)});
    EXPECT_EQ(Sql(dir + "/new.db", "PRAGMA user_version"), std::to_string(EventStore::kSchemaVersion));
    EXPECT_EQ(Sql(dir + "/new.db", "PRAGMA journal_mode"), "wal");

    // A file of the first version with rows written by it: after the
    // migration the substring search finds them too.
    std::string v1 = dir + "/v1.db";
    // The old row is added with plain SQL because opening the file with EventStore would migrate
    // it before the row was there.
    EventStore::CreateAtVersion(v1, 1);
    EXPECT_EQ(Sql(v1, "PRAGMA user_version"), "1");
    Sql(v1, "INSERT INTO plate_events(event_id, camera, lane, t, plate, norm, color, color_code, confidence,"
            " x1, y1, x2, y2) VALUES ('old1', 'c1', 'c1', 1, '粤B99887', 'B99887', 'blue', 3, 80, 0, 0, 0, 0)");
    Sql(v1, "UPDATE plate_events SET norm = '粤B99887'");
    {
        // The block ends the store's use of the file before the version is read again below.
        EventStore s(v1, false, {});
        s.Open();
        HistoryQuery q;
        // Three characters, a full trigram, so this is not the short search tested further down.
        // "998" is in both 粤B99887 and 粤B99888.
        q.plate = "998";
        EXPECT_EQ(Ids(s.Search(q)), std::vector<std::string>{"old1"});
        ASSERT_TRUE(s.Commit({Row("new1", "粤B99888", "c1", 2)}, {}));
        // The migrated row and one committed after the migration must come out of the same search;
        // new1 has t = 2 and old1 t = 1, hence the order.
        EXPECT_EQ(Ids(s.Search(q)), (std::vector<std::string>{"new1", "old1"}));
        s.Close();
    }
    EXPECT_EQ(Sql(v1, "PRAGMA user_version"), std::to_string(EventStore::kSchemaVersion));

    // Written by a later release, or not a history at all: refused, untouched.
    std::string newer = dir + "/newer.db", foreign = dir + "/foreign.db";
    // Setting the version is enough to make this file; it holds no tables, so the refusal has to
    // come from the number 99.
    Sql(newer, "PRAGMA user_version = 99");
    // This file has user_version 0, the SQLite default, just like an empty new one. The table in
    // it is what tells it apart.
    Sql(foreign, "CREATE TABLE notes(x)");
    for (const std::string &path : {newer, foreign}) {
        SCOPED_TRACE(path);
        EventStore s(path, false, {});
        EXPECT_THROW(s.Open(), std::runtime_error);
    }
    EXPECT_EQ(Sql(newer, "PRAGMA user_version"), "99");
    // Still the one table: Open must not create any of its own before it refuses.
    EXPECT_EQ(Sql(foreign, "SELECT count(*) FROM sqlite_master"), "1");
}

// A file of the previous version as its gateway left it, stays and all:
// after the migration every event the stays name carries its lane's
// direction and area, a paired exit its stay; what no stay names stays
// unknown; new rows keep what they are given.
TEST(HistoryFile, MigratedFromThePreviousVersionEventsCarryTheirStays)
{
    std::string path = TempDir("history-v3") + "/h.db";
    EventStore::CreateAtVersion(path, 3);
    ASSERT_EQ(Sql(path, "PRAGMA user_version"), "3");
    // Every event gets the same plate, so only the event ids in the stays can tell which event
    // belongs to which stay.
    auto event = [&](const std::string &id, std::int64_t t, const std::string &camera) {
        Sql(path, "INSERT INTO plate_events(event_id, camera, lane, t, plate, norm, color, color_code, confidence,"
                  " x1, y1, x2, y2) VALUES ('" + id + "', '" + camera + "', '" + camera + "', " + std::to_string(t) +
                  ", '京A1', '京A1', 'blue', 3, 80, 0, 0, 0, 0)");
    };
    // Writes a stay row with plain SQL. An empty event id and an end time of 0 become NULL. The
    // values are pasted into the statement, so they must not contain a quote.
    auto stay = [&](const std::string &area, const std::string &entry, std::int64_t entryT, const std::string &exit,
                    std::int64_t endT, const std::string &state) {
        auto text = [](const std::string &v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
        Sql(path, "INSERT INTO stays(area, norm, entry_event_id, entry_t, exit_event_id, end_t, state) VALUES ('" + area +
                  "', '京A1', " + text(entry) + ", " + std::to_string(entryT) + ", " + text(exit) + ", " +
                  (endT ? std::to_string(endT) : "NULL") + ", '" + state + "')");
    };
    // "lost" and "plain" are named by no stay below. out6 lies a second before in6, for the case
    // of the clock that stepped back.
    for (auto [id, t] : std::vector<std::pair<std::string, std::int64_t>>{
             {"in1", 1000}, {"out1", 3722500}, {"in2", 2000}, {"lost", 3000}, {"in3", 4000}, {"in4", 5000},
             {"in5", 6000}, {"in6", 9000}, {"out6", 8000}, {"plain", 10000}})
        event(id, kBase + t, "c1");
    // 3722500 - 1000 is 3721500 ms, and the expected stay is 3721: whole seconds, with the half
    // second dropped.
    stay("P1", "in1", kBase + 1000, "out1", kBase + 3722500, "closed");   // 1 h 2 min 1.5 s
    stay("P1", "in2", kBase + 2000, "", 0, "open");
    // The exit column holds in4 here although in4 is an entry. The migration has to look at the
    // state: in4 is expected as "entry", without a stay or an entry event.
    stay("P2", "in3", kBase + 4000, "in4", kBase + 5000, "reentered");   // in4 took its place
    stay("P2", "in4", kBase + 5000, "", 0, "open");
    stay("P1", "in5", kBase + 6000, "", kBase + 7000, "expired");
    // 8000 - 9000 gives -1000 ms, which has to end up as a stay of 0.
    stay("P1", "in6", kBase + 9000, "out6", kBase + 8000, "closed");     // the clock stepped back: no negative stay
    // With NULL for the entry this stay names no event, so it must change none and must not stop
    // the migration.
    stay("P1", "", kBase + 9500, "", 0, "open");                          // a correction's placeholder
    // A stay of -1 means that none is known, which differs from the 0 of out6. Only exits paired
    // with an entry carry a stay and the id of that entry.
    struct Want {
        const char *id, *direction, *area;
        std::int64_t stay;
        const char *entry;
    } wants[] = {
        {"in1", "entry", "P1", -1, ""},   {"out1", "exit", "P1", 3721, "in1"}, {"in2", "entry", "P1", -1, ""},
        {"lost", "", "", -1, ""},         {"in3", "entry", "P2", -1, ""},      {"in4", "entry", "P2", -1, ""},
        {"in5", "entry", "P1", -1, ""},   {"in6", "entry", "P1", -1, ""},      {"out6", "exit", "P1", 0, "in6"},
        {"plain", "", "", -1, ""},
    };
    EventStore s(path, false, {});
    s.Open();
    EXPECT_EQ(Sql(path, "PRAGMA user_version"), std::to_string(EventStore::kSchemaVersion));
    // A row committed after the migration, with all four fields set. No stay in the table names
    // out7 or in7, so the values can only come from the row itself.
    HistoryPlate fresh = Row("out7", "京A1", "c1", kBase + 20000);
    fresh.direction = "exit";
    fresh.area = "P9";
    fresh.stay = 42;
    fresh.entryEventId = "in7";
    ASSERT_TRUE(s.Commit({fresh}, {}));
    HistoryQuery q;
    // More than the eleven events, so one page holds them all.
    q.n = 100;
    std::map<std::string, HistoryPlate> got;
    for (const HistoryPlate &p : s.Search(q).rows) got[p.eventId] = p;
    s.Close();
    // The ten events plus out7. Checked before the loop because got[w.id] would quietly add an
    // empty row for an id that is missing.
    ASSERT_EQ(got.size(), sizeof wants / sizeof wants[0] + 1);
    for (const Want &w : wants) {
        SCOPED_TRACE(w.id);
        const HistoryPlate &p = got[w.id];
        EXPECT_EQ(p.direction, w.direction);
        EXPECT_EQ(p.area, w.area);
        EXPECT_EQ(p.stay, w.stay);
        EXPECT_EQ(p.entryEventId, w.entry);
    }
    EXPECT_EQ(got["out7"].direction, "exit");
    EXPECT_EQ(got["out7"].area, "P9");
    EXPECT_EQ(got["out7"].stay, 42);
    EXPECT_EQ(got["out7"].entryEventId, "in7");
    EXPECT_EQ(Sql(path, "SELECT count(*) FROM stays"), "7");   // the stays themselves are left as they were
    EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");
}

// Runs each kind of match and filter over seven rows, alone and combined. The rows are opened once
// and only read, so the cases do not affect each other.
TEST(HistorySearch, PlateQueries)
{
    std::string path = TempDir("history-search") + "/h.db";
    // Plates that look different but compare alike: a dot, a space, lower case and full-width
    // characters. For searching, r1 counts as 京A12345, r4 as AB123CD and r5 as AB123, which is why
    // "b123" finds r5, r4 and r3.
    Seed(path, {
        Row("r1", "京A·12345", "c1", kBase + 1000, "127.0.0.31"),
        Row("r2", "京A 12346", "c1", kBase + 2000, "127.0.0.31"),
        Row("r3", "粤B12345", "c2", kBase + 3000, "127.0.0.32"),
        Row("r4", "ab123cd", "c2", kBase + 4000, "127.0.0.32"),
        Row("r5", "ＡＢ１２３", "c3", kBase + 5000, "127.0.0.33"),
        Row("r6", "沪C5", "c3", kBase + 6000, "127.0.0.33"),
        Row("r7", "100%_X", "c3", kBase + 7000, "127.0.0.33"),
    });
    using V = std::vector<std::string>;
    // An empty text or a time of 0 leaves that filter out. The window includes its start and
    // excludes its end: from 2000 to 4000 gives r2 at 2000 and r3, but not r4 at 4000. "1_0" would
    // find r7, 100%_X, if the underscore were a wildcard.
    struct Case {
        const char *what;
        std::string plate;
        HistoryQuery::Match match;
        std::string camera, lane;
        std::int64_t from, to;
        V want;
    } cases[] = {
        {"substring", "12345", HistoryQuery::kContains, "", "", 0, 0, {"r3", "r1"}},
        {"substring, lower case", "a12", HistoryQuery::kContains, "", "", 0, 0, {"r2", "r1"}},
        {"separator dot and space ignored", "a·1 2", HistoryQuery::kContains, "", "", 0, 0, {"r2", "r1"}},
        {"full-width digits match", "b123", HistoryQuery::kContains, "", "", 0, 0, {"r5", "r4", "r3"}},
        {"shorter than a trigram", "C5", HistoryQuery::kContains, "", "", 0, 0, {"r6"}},
        {"one character", "5", HistoryQuery::kContains, "", "", 0, 0, {"r6", "r3", "r1"}},
        {"prefix", "京a", HistoryQuery::kPrefix, "", "", 0, 0, {"r2", "r1"}},
        {"prefix is not substring", "12", HistoryQuery::kPrefix, "", "", 0, 0, {}},
        {"exact, normalised", "京a 12345", HistoryQuery::kExact, "", "", 0, 0, {"r1"}},
        {"percent and underscore are text", "%_", HistoryQuery::kContains, "", "", 0, 0, {"r7"}},
        {"LIKE pattern matches nothing", "1_0", HistoryQuery::kContains, "", "", 0, 0, {}},
        {"a quote", "\"", HistoryQuery::kContains, "", "", 0, 0, {}},
        {"FTS syntax is text", "A1 OR B", HistoryQuery::kContains, "", "", 0, 0, {}},
        {"camera", "", HistoryQuery::kContains, "c2", "", 0, 0, {"r4", "r3"}},
        {"lane", "", HistoryQuery::kContains, "", "127.0.0.33", 0, 0, {"r7", "r6", "r5"}},
        {"time window [from, to)", "", HistoryQuery::kContains, "", "", kBase + 2000, kBase + 4000, {"r3", "r2"}},
        {"plate and camera", "123", HistoryQuery::kContains, "c1", "", 0, 0, {"r2", "r1"}},
        {"plate, camera and time", "123", HistoryQuery::kContains, "c2", "", kBase + 3500, 0, {"r4"}},
        {"nothing", "", HistoryQuery::kContains, "", "", 0, 0, {"r7", "r6", "r5", "r4", "r3", "r2", "r1"}},
    };
    EventStore s(path, false, {});
    s.Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HistoryQuery q;
        q.plate = c.plate;
        q.match = c.match;
        q.camera = c.camera;
        q.lane = c.lane;
        q.fromMs = c.from;
        q.toMs = c.to;
        q.n = 100;
        EXPECT_EQ(Ids(s.Search(q)), c.want);
    }
    HistoryQuery bad;
    // A cursor is "c", a number, "_" and a number, with nothing after it. Refused are missing
    // parts, a negative number, a second number of 0, trailing text and a number too large for 64
    // bits. A bad cursor must throw, not start again from the first page.
    for (const char *cursor : {"x", "c1", "c1_0", "c-1_5", "c1_2x", "c99999999999999999999_1"}) {
        bad.cursor = cursor;
        EXPECT_THROW(s.Search(bad), std::invalid_argument) << cursor;
    }
    s.Close();
}

// A one- or two-character substring is looked for in a bounded stretch a
// page: pages may be short or empty, but together they are every match,
// newest first, once.
TEST(HistorySearch, ShortSubstringPagesInBoundedStretches)
{
    std::string path = TempDir("history-short") + "/h.db";
    std::vector<HistoryPlate> rows;
    std::vector<std::string> want;   // newest first
    for (int i = 0; i < 200; ++i) {
        // Every fifth row matches, and so do 121 to 129. Together with 120 and 130 that makes
        // eleven matches in a row, more than one stretch of 7 rows, while elsewhere a stretch has
        // only one or two.
        bool z = i % 5 == 0 || (i > 120 && i < 130);
        // The digits after the letter never contain a Z, so only the prefix decides. Up to three
        // rows share a millisecond, so a page can end between rows of equal time.
        rows.push_back(Row("z" + std::to_string(i), std::string(z ? "京Z" : "京A") + std::to_string(1000 + i), "c1",
                           kBase + i / 3));
        if (z) want.insert(want.begin(), "z" + std::to_string(i));
    }
    Seed(path, rows);
    EventStore s(path, false, {});
    s.Open();
    // Small enough that the 200 rows take many stretches; one search then cannot reach the end of
    // the history.
    s.SetShortScanRows(7);
    for (size_t n : {1u, 3u, 50u}) {
        SCOPED_TRACE(n);
        HistoryQuery q;
        q.plate = "z";
        q.n = n;
        std::vector<std::string> got;
        int pages = 0, shortPages = 0;
        do {
            qvgw::HistoryPage p = s.Search(q);
            // Counts pages that are not full but still have a cursor. A caller must go on until
            // the cursor is empty and must not take a short page for the last one.
            shortPages += p.rows.size() < n && !p.nextCursor.empty();
            for (auto &r : p.rows) got.push_back(r.eventId);
            q.cursor = p.nextCursor;
            // Ends the test if the cursor stops moving forward; otherwise the loop would never
            // finish.
            ASSERT_LT(++pages, 500);
        } while (!q.cursor.empty());
        EXPECT_EQ(got, want);
        // With n = 1 a short page would have to be empty, but any 7 neighbouring rows include a
        // multiple of five and so a match. Short pages are therefore not demanded there.
        if (n > 1) EXPECT_GT(shortPages, 0);
    }
    s.Close();
}

// Each limit is tested alone, with the other set to 0, which turns it off. The age part also
// checks that the hook and the text index follow the deletion.
TEST(HistoryRetention, ByAgeAndBySizeNewestKept)
{
    std::string dir = TempDir("history-retention");
    std::int64_t now = qvgw::NowMs();
    std::vector<HistoryPlate> rows;
    // Forty days is well past the limit of 30, and the new rows are a second old, so the time the
    // test takes cannot change the outcome.
    for (int i = 0; i < 10; ++i) rows.push_back(Row("old" + std::to_string(i), "京A0000" + std::to_string(i), "c1", now - 40LL * 86400000 + i));
    for (int i = 0; i < 5; ++i) rows.push_back(Row("new" + std::to_string(i), "京B0000" + std::to_string(i), "c1", now - 1000 + i));
    Seed(dir + "/age.db", rows);
    std::vector<std::string> removed;
    {
        EventStore s(dir + "/age.db", false, {30, 0});
        s.Open();
        // Appends, so the total is right whether the ids arrive in one call or in several. The
        // list is declared outside the block because the hook keeps a reference to it.
        s.SetRemovedHook([&](const std::vector<std::string> &ids) { removed.insert(removed.end(), ids.begin(), ids.end()); });
        s.RunRetention();
        EXPECT_EQ(s.Stats().removedAge, 10u);
        EXPECT_EQ(s.Stats().events, 5u);
        s.Close();
    }
    EXPECT_EQ(removed.size(), 10u);
    EXPECT_EQ(Sql(dir + "/age.db", "SELECT count(*) FROM plate_events WHERE event_id LIKE 'old%'"), "0");
    // Asks the full-text table directly: A0000 is in all ten old plates and in none of the new
    // ones. Entries left behind here would not show in the count of plate_events.
    EXPECT_EQ(Sql(dir + "/age.db", "SELECT count(*) FROM plate_fts WHERE plate_fts MATCH '\"A0000\"'"), "0");

    // 20,000 rows of some 200 bytes, a bound of 1 MiB: the oldest go, the
    // newest stay, the file shrinks.
    rows.clear();
    for (int i = 0; i < 20000; ++i) {
        HistoryPlate p = Row("s" + std::to_string(i), "京C" + std::to_string(100000 + i), "c1", now - 20000 + i);
        // The picture name and the 64-character hash give the rows the size the test needs: about
        // 4 MB in all, some four times the bound.
        p.picture = p.eventId + ".jpg";
        p.pictureSha256 = std::string(64, 'a');
        rows.push_back(p);
    }
    Seed(dir + "/size.db", rows);
    long before = std::stol(Sql(dir + "/size.db", "PRAGMA page_count"));
    {
        EventStore s(dir + "/size.db", false, {0, 1 << 20});
        s.Open();
        s.RunRetention();
        EXPECT_GT(s.Stats().removedSize, 0u);
        EXPECT_LE(s.Stats().bytes, 1u << 20);
        HistoryQuery q;
        q.n = 1;
        EXPECT_EQ(Ids(s.Search(q)), std::vector<std::string>{"s19999"});
        q.plate = "C100000";
        q.match = HistoryQuery::kExact;
        EXPECT_TRUE(s.Search(q).rows.empty());
        s.Close();
    }
    // In SQLite, deleting rows only frees pages inside the file. A page count below half shows
    // that the space was really given back.
    EXPECT_LT(std::stol(Sql(dir + "/size.db", "PRAGMA page_count")), before / 2);
    EXPECT_EQ(Sql(dir + "/size.db", "PRAGMA integrity_check"), "ok");
}

// Writer, searches and retention at once, as in the gateway: the counts add
// up, every search sees whole rows, and the file is sound after.
TEST(HistoryStore, ConcurrentWritesSearchesAndRetentionStayConsistent)
{
    std::string path = TempDir("history-concurrent") + "/h.db";
    // One day and 300 KiB, so the age limit and the size limit may both remove rows while the
    // writer is still adding them.
    EventStore s(path, false, {1, 300 << 10});
    s.Open();
    std::atomic<bool> stop{false};
    // The threads count their failures here and the main thread checks the sum, since an ASSERT in
    // a thread would leave only its lambda.
    std::atomic<int> bad{0};
    const int kEvents = 3000;
    std::thread writer([&] {
        for (int i = 0; i < kEvents; ++i) {
            // Odd events are dated two days back, already past the limit of one day when written;
            // even ones are current. That gives the age limit 1500 rows to remove.
            HistoryPlate h = Row("w" + std::to_string(i), "京H" + std::to_string(10000 + i), "c1",
                                 qvgw::NowMs() - (i % 2) * 2 * 86400000LL);
            if (!s.Commit({h}, {qvgw::HistoryLink{h.timeMs, "c1", "a", true, ""}})) bad++;
            // The cleaner may already have removed the event, above all an odd one, so the call
            // has to cope with an id that is gone.
            s.MarkDelivered(h.eventId);
        }
        // The only place where stop is set; the reader and the cleaner loop until then, so the
        // writer has to reach this line.
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            HistoryQuery q;
            q.plate = "H1";
            // The plates run from 京H10000 to 京H12999, so each hit must start with 京H1. Anything
            // else would be a row that was read half written or mixed with another.
            for (auto &r : s.Search(q).rows)
                if (r.plate.rfind("京H1", 0) != 0 || r.camera != "c1") bad++;
        }
    });
    std::thread cleaner([&] {
        while (!stop) s.RunRetention();
    });
    writer.join();
    reader.join();
    cleaner.join();
    // Takes out expired rows written after the cleaner's last pass, before the counts are read.
    s.RunRetention();
    qvgw::HistoryStats st = s.Stats();
    s.Close();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(st.removedAge, 0u);
    // Each event is either still there or counted under exactly one reason, so the three numbers
    // add up to 3000. A row counted twice or lost breaks the sum.
    EXPECT_EQ(st.events + st.removedAge + st.removedSize, static_cast<std::uint64_t>(kEvents));
    EXPECT_EQ(Sql(path, "SELECT count(*) FROM plate_events"), std::to_string(st.events));
    EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");
}

// ---- through the running gateway ---------------------------------------------

struct HistorySite : ::testing::Test {
    // Must stay first: members are initialised in the order they are declared, and db and broker
    // are built from it.
    std::string dir = TempDir("history-site");
    std::string db = dir + "/history.db";   // beside the spool, by default
    Broker broker{dir};
    // Both ports are chosen once per test, so a gateway started a second time listens where the
    // first one did.
    int cameraPort = FreePort();
    int httpPort = FreePort();
    // Empty until Start, so that a test can seed the file first, and replaceable, so that a test
    // can restart the gateway on the same directory.
    std::unique_ptr<Gateway> gw;

    // Starts the broker first, since its port goes into the configuration, and returns once the
    // gateway is connected to it. The extra text is handed on to the configuration, for example a
    // [history] section.
    void Start(const std::string &extra = "")
    {
        broker.Start();
        gw = std::make_unique<Gateway>(dir, TomlFor(dir, "hist", cameraPort, broker.port(), httpPort, extra));
        gw->Start();
        ASSERT_TRUE(gw->WaitLog("mqtt: connected")) << gw->Log();
    }
    void TearDown() override
    {
        // Checks for a clean exit with code 0. The pointer is empty if Start was never reached or
        // a test stopped the gateway without starting another.
        if (gw) EXPECT_EQ(gw->Term(), 0) << gw->Log();
    }
    // Sends the request with the test token on a connection of its own. The result is empty if no
    // answer came, so callers check it before they read the status.
    httplib::Result Get(const std::string &path)
    {
        httplib::Client c("127.0.0.1", httpPort);
        c.set_read_timeout(10, 0);
        return c.Get(path, httplib::Headers{{"Authorization", std::string("Bearer ") + kTestToken}});
    }
};

TEST_F(HistorySite, PagesOverManyEventsWithoutDuplicatesOrGaps)
{
    // Many rows share a millisecond: the cursor must still order them.
    std::vector<HistoryPlate> rows;
    // Seven rows share each millisecond. Camera c2 gets every third row, 782 of 2345. The plates
    // repeat after 500, so each of the ten from D10010 to D10019 occurs five times, which gives
    // the 50 for "d1001".
    for (int i = 0; i < 2345; ++i)
        rows.push_back(Row("p" + std::to_string(i), "京D" + std::to_string(10000 + i % 500), i % 3 ? "c1" : "c2",
                           kBase + i / 7));
    Seed(db, rows);
    Start();
    struct Case { std::string query; size_t want; } cases[] = {
        {"n=100", 2345}, {"n=37&camera=c2", 782}, {"n=7&plate=d1001", 50}, {"n=500&plate=%E4%BA%ACd1&match=prefix", 2345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        std::set<std::string> seen;
        std::vector<std::string> order;
        std::string cursor;
        int pages = 0;
        // Sorts after any digit, so the first event always passes the comparison.
        std::string lastTime = "~";
        do {
            auto r = Get("/api/events?" + c.query + (cursor.empty() ? "" : "&cursor=" + cursor));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            json page = json::parse(r->body);
            ASSERT_TRUE(page.is_array());
            for (auto &e : page) {
                EXPECT_TRUE(seen.insert(e["event_id"].get<std::string>()).second) << e["event_id"];
                // The times are ISO texts of one format, so comparing them as strings compares
                // them in time. Equal is allowed because rows share a millisecond.
                EXPECT_LE(e["time"].get<std::string>(), lastTime);   // newest first, across pages too
                lastTime = e["time"].get<std::string>();
            }
            // The body is a plain array, so the cursor travels in a header. A missing header reads
            // as an empty string and ends the loop.
            cursor = r->get_header_value("X-Next-Cursor");
            ++pages;
            ASSERT_LT(pages, 200);
        } while (!cursor.empty());
        EXPECT_EQ(seen.size(), c.want);
    }
    auto bad = Get("/api/events?cursor=c1_0");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // In turn: not a date, a day that does not exist, an unknown kind of match, and a start after
    // the end. Each has to be refused and not ignored, which would return the wrong events.
    for (const char *q : {"from=yesterday", "to=2027-02-30", "match=regex", "from=2027-01-02&to=2027-01-01"}) {
        auto r = Get(std::string("/api/events?") + q);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << q;
    }
    // The same kind of request without the token.
    auto open = httplib::Client("127.0.0.1", httpPort).Get("/api/events?plate=d1");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 401);
}

TEST_F(HistorySite, CameraPlatesAreSearchableDeliveredAndAuditedAndSurviveARestart)
{
    Start();
    Client sub(broker.port(), "recorder");
    ASSERT_TRUE(sub.WaitConnected());
    // Subscribed before any plate is sent, so that all three messages can be counted.
    sub.Subscribe("qvpark/#");
    Lane a("127.0.0.41"), b("127.0.0.42");
    ASSERT_TRUE(a.Connect(cameraPort));
    ASSERT_TRUE(b.Connect(cameraPort));
    ASSERT_TRUE(gw->WaitLog("camera 127.0.0.42 online"));
    ASSERT_TRUE(a.SendPlate(u8"京A·88123"));
    ASSERT_TRUE(b.SendPlate(u8"粤B 77123"));
    ASSERT_TRUE(a.SendPlate(u8"京A99999"));
    ASSERT_TRUE(WaitUntil([&] {
        return sub.Count([](const Message &m) { return m.topic.size() > 6 && m.topic.substr(m.topic.size() - 6) == "/plate"; }) == 3;
    }, 10000));
    // Delivered once the broker acknowledged it.
    ASSERT_TRUE(WaitUntil([&] {
        // "123" is in 88123 and 77123 but not in 99999, hence two events. Polled, because the
        // delivered mark comes only after the message itself.
        auto r = Get("/api/events?plate=123");
        if (!r || r->status != 200) return false;
        json j = json::parse(r->body);
        return j.size() == 2 && j[0]["delivered"] == true && j[1]["delivered"] == true;
    }, 10000));
    auto r = Get("/api/events?plate=a88&lane=127.0.0.41");
    ASSERT_TRUE(r);
    json j = json::parse(r->body);
    ASSERT_EQ(j.size(), 1u) << r->body;
    // The search ignored the dot and the case, but the answer has the plate as the camera sent it.
    EXPECT_EQ(j[0]["plate"], u8"京A·88123");
    EXPECT_EQ(j[0]["camera"], "127.0.0.41");
    EXPECT_EQ(j[0]["picture"]["sha256"], Sha256(std::string(a.lastPicture().begin(), a.lastPicture().end())) );
    // A command, in the audit trail with who and from where.
    httplib::Client c("127.0.0.1", httpPort);
    auto cmd = c.Post("/api/cameras/127.0.0.41/command", httplib::Headers{{"Authorization", std::string("Bearer ") + kTestToken}},
                      R"({"action":"open"})", "application/json");
    ASSERT_TRUE(cmd);
    // The gateway is stopped before its file is read. The lane is still connected at this point,
    // so the stop also accounts for the closing 0 in the link events below.
    ASSERT_EQ(gw->Term(), 0) << gw->Log();
    gw.reset();
    EXPECT_EQ(Sql(db, "SELECT who || ' ' || source || ' ' || camera || ' ' || action FROM commands"),
              "token 127.0.0.1 127.0.0.41 open");
    EXPECT_EQ(Sql(db, "SELECT camera || ' ' || online FROM link_events WHERE camera = '127.0.0.41' ORDER BY id"),
              "127.0.0.41 1\n127.0.0.41 0");
    // After a restart the history still answers (the memory of recent events is empty).
    gw = std::make_unique<Gateway>(dir, TomlFor(dir, "hist", cameraPort, broker.port(), httpPort));
    gw->Start();
    // The log still holds the lines of the first run, so waiting for one "connected" would succeed
    // at once. The second one belongs to the new process.
    ASSERT_TRUE(WaitUntil([&] {
        std::string log = gw->Log();
        size_t first = log.find("mqtt: connected");
        return first != std::string::npos && log.find("mqtt: connected", first + 1) != std::string::npos;
    }, 10000)) << gw->Log();
    auto again = Get("/api/events?n=10");
    ASSERT_TRUE(again);
    json all = json::parse(again->body);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["plate"], u8"京A99999");
    EXPECT_EQ(all[0]["site"], "hist");
}

// Plate bytes a camera may send, through a real camera into the history:
// each one kept, found by its own text, safe in the CSV, and the gateway
// and the other camera go on.
TEST_F(HistorySite, HostilePlateTextsAreDataInTheHistory)
{
    Start();
    Lane bad("127.0.0.47"), good("127.0.0.48");
    ASSERT_TRUE(bad.Connect(cameraPort));
    ASSERT_TRUE(good.Connect(cameraPort));
    ASSERT_TRUE(gw->WaitLog("camera 127.0.0.48 online"));
    // The text sent and a part to search for, partly in the other case; an empty search skips the
    // lookup. The \xfe literal is split because the B after it would be read as another hex digit,
    // and the NUL case gives its length because a plain C string would end at the zero.
    struct Case { std::string bytes, search; } cases[] = {
        {"X'); DROP TABLE plate_events;--", "drop table"},
        {"\"OR\" NEAR(a b)", "or\" near"},
        {"=1+2", "=1+2"},
        {"100%_\\", "0%_\\"},
        {"A\xff\xfe" "B77", ""},              // not text: kept as hex
        {std::string("Z9\0NUL", 6), ""},
        {std::string(300, 'W'), "WWWWWWWW"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(bad.SendPlateBytes(c.bytes));
        // A normal plate from the other camera after each odd one shows that the gateway still
        // takes events.
        ASSERT_TRUE(good.SendPlate(u8"京G00001"));
    }
    // Seven cases with two events each make 14.
    const size_t total = 2 * (sizeof cases / sizeof cases[0]);
    ASSERT_TRUE(WaitUntil([&] {
        auto r = Get("/api/events?n=500");
        return r && r->status == 200 && json::parse(r->body).size() == total;
    }, 15000)) << gw->Log();
    for (const Case &c : cases) {
        if (c.search.empty()) continue;
        SCOPED_TRACE(c.search);
        // The texts contain %, + and quotes, which would change the query if they were not
        // encoded.
        auto r = Get("/api/events?camera=127.0.0.47&plate=" + httplib::detail::encode_query_param(c.search));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        json j = json::parse(r->body);
        ASSERT_GE(j.size(), 1u);
    }
    auto good7 = Get("/api/events?plate=g00001&lane=127.0.0.48");
    ASSERT_TRUE(good7);
    EXPECT_EQ(json::parse(good7->body).size(), sizeof cases / sizeof cases[0]);
    auto csv = Get("/api/events.csv?camera=127.0.0.47");
    ASSERT_TRUE(csv);
    // The apostrophe in front makes a spreadsheet show the text and not calculate it.
    EXPECT_NE(csv->body.find(",'=1+2,"), std::string::npos) << csv->body;
    EXPECT_NE(csv->body.find(",hex:41ff"), std::string::npos) << csv->body;   // as the library passed it on
    // Also shows that the plate with DROP TABLE in it was stored as text: the table is there with
    // all 14 rows.
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM plate_events"), std::to_string(total));
}

TEST_F(HistorySite, WithoutHistoryTheRecentEventsAsBeforeAndFiltersRefused)
{
    // An empty path turns the history off.
    Start("[history]\npath = \"\"\n");
    Lane lane("127.0.0.45");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(gw->WaitLog("camera 127.0.0.45 online"));
    ASSERT_TRUE(lane.SendPlate(u8"京F12345"));
    ASSERT_TRUE(WaitUntil([&] {
        auto r = Get("/api/events?n=5");
        // Without filters the request still works, answered from the recent events in memory.
        return r && r->status == 200 && json::parse(r->body).size() == 1;
    }, 10000));
    // All three are well formed, so the 503 means that there is no history to ask, unlike the 400
    // for a bad value.
    for (const char *q : {"plate=123", "cursor=c1_1", "from=2027-01-01"}) {
        auto r = Get(std::string("/api/events?") + q);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << q;
    }
    auto csv = Get("/api/events.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 503);
    EXPECT_EQ(gw->Log().find("history"), std::string::npos);
    // The default file must not be created either.
    EXPECT_FALSE(std::ifstream(db).good());
}

TEST_F(HistorySite, CsvExportIsSafeInASpreadsheet)
{
    // Four plates start with one of the characters that begin a formula, = + - @. x5 needs quoting
    // for its comma and line break, and x6 has the formula in the camera name.
    Seed(db, {Row("x1", "=HYPERLINK(\"http://evil\")", "c1", kBase + 1), Row("x2", "+1", "c1", kBase + 2),
              Row("x3", "-2+3", "c1", kBase + 3), Row("x4", "@SUM(A1)", "c1", kBase + 4),
              Row("x5", "a,b\r\nc", "c1", kBase + 5), Row("x6", u8"京A12345", "=cam", kBase + 6)});
    Start();
    // Four of the six rows, so the export has to go on with a cursor: x6 to x3 here, x2 and x1 in
    // the second request.
    auto r = Get("/api/events.csv?n=4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
    EXPECT_FALSE(r->get_header_value("X-Next-Cursor").empty());
    std::string all = r->body;
    auto rest = Get("/api/events.csv?cursor=" + r->get_header_value("X-Next-Cursor"));
    ASSERT_TRUE(rest);
    // Drops the header line of the second part, so the two parts join into one file.
    all += rest->body.substr(rest->body.find("\r\n") + 2);
    // Starts with the UTF-8 byte order mark. The literal is split after \xBF because the e of
    // event_id would be read as another hex digit.
    const std::string head = "\xEF\xBB\xBF" "event_id,time,camera,lane,plate,color,confidence,box,picture_sha256,delivered,direction,area,stay,entry_event_id\r\n";
    ASSERT_EQ(all.substr(0, head.size()), head);
    // Newest first. In x1 the apostrophe goes in front of the text, then the field is quoted and
    // its own quotes are doubled. Unknown values, the stay among them, are empty fields, while
    // delivered is 0.
    std::string want = head +
        "x6,2027-01-01T00:00:00.006Z,'=cam,'=cam,京A12345,blue,90,0 0 0 0,,0,,,,\r\n"
        "x5,2027-01-01T00:00:00.005Z,c1,c1,\"a,b\r\nc\",blue,90,0 0 0 0,,0,,,,\r\n"
        "x4,2027-01-01T00:00:00.004Z,c1,c1,'@SUM(A1),blue,90,0 0 0 0,,0,,,,\r\n"
        "x3,2027-01-01T00:00:00.003Z,c1,c1,'-2+3,blue,90,0 0 0 0,,0,,,,\r\n"
        "x2,2027-01-01T00:00:00.002Z,c1,c1,'+1,blue,90,0 0 0 0,,0,,,,\r\n"
        "x1,2027-01-01T00:00:00.001Z,c1,c1,\"'=HYPERLINK(\"\"http://evil\"\")\",blue,90,0 0 0 0,,0,,,,\r\n";
    EXPECT_EQ(all, want);
}

TEST_F(HistorySite, RetentionRunsInTheBackgroundIsCountedAndTakesThePictures)
{
    // A plate from a camera, delivered, with its picture in the spool...
    Start();
    Lane lane("127.0.0.51");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(gw->WaitLog("camera 127.0.0.51 online"));
    ASSERT_TRUE(lane.SendPlate(u8"京E3", 4000));
    std::string id;
    ASSERT_TRUE(WaitUntil([&] {
        auto r = Get("/api/events?plate=%E4%BA%ACe3&match=exact");
        // Any failed answer counts as an empty list, so the wait goes on and nothing is parsed
        // from an error.
        json j = r && r->status == 200 ? json::parse(r->body) : json::array();
        if (j.size() != 1 || j[0]["delivered"] != true) return false;
        // Kept because the picture's file name and its URL are both built from the id.
        id = j[0]["event_id"].get<std::string>();
        return true;
    }, 10000)) << Get("/api/events")->body << gw->Log();
    std::string picture = dir + "/spool/pictures/" + id + ".jpg";
    ASSERT_EQ(ReadAll(picture).size(), lane.lastPicture().size());
    // Stopped first, because the rows are now changed directly in the file.
    ASSERT_EQ(gw->Term(), 0) << gw->Log();
    gw.reset();
    // ...then three days old, with 30 more such events and one of today.
    std::int64_t now = qvgw::NowMs();
    // Moves the camera's event past the limit of two days without waiting. Its id stays the same,
    // so it still leads to the picture.
    Sql(db, "UPDATE plate_events SET t = t - 3 * 86400000");
    std::vector<HistoryPlate> rows;
    // These rows have no picture, so the log speaks of 31 events removed but only 1 picture.
    for (int i = 0; i < 30; ++i) rows.push_back(Row("o" + std::to_string(i), "京E1", "c1", now - 3LL * 86400000 + i));
    rows.push_back(Row("keep", "京E2", "c1", now));
    Seed(db, rows);
    gw = std::make_unique<Gateway>(dir, TomlFor(dir, "hist", cameraPort, broker.port(), httpPort, "[history]\nmax_age_days = 2\n"));
    gw->Start();
    ASSERT_TRUE(gw->WaitLog("history: removed 31 events older than 2 days")) << gw->Log();
    ASSERT_TRUE(gw->WaitLog("history: 1 pictures of removed events removed from the spool")) << gw->Log();
    // Checked only after the log line about pictures, since the files are removed in the
    // background after the start.
    EXPECT_TRUE(ReadAll(picture).empty());
    std::string metrics = HttpGet(httpPort, "/metrics");
    EXPECT_NE(metrics.find("qvparkd_history_removed_total{reason=\"age\"} 31\n"), std::string::npos) << metrics;
    // Only "keep" is left, the one event dated today.
    EXPECT_NE(metrics.find("qvparkd_history_events 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qvparkd_history_bytes "), std::string::npos) << metrics;
    int status = 0;
    // With the event and its file gone, the picture's URL has to answer 404.
    HttpGet(httpPort, "/api/events/" + id + "/picture.jpg", &status, kTestToken);
    EXPECT_EQ(status, 404);
}

}  // namespace
