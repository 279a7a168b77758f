// kill -9 of the gateway while plates stream in, again and again: the
// history file stays sound and holds every plate the broker delivered.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

using namespace gwtest;

namespace {

bool IsPlate(const Message &m) { return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0; }

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> Column(sqlite3 *db, const char *sql)
{
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        out.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
}

TEST(HistoryCrash, KillNineInALoopLosesNoDeliveredPlateAndNeverCorrupts)
{
    std::string dir = TempDir("history-crash");
    Broker broker(dir);
    broker.Start();
    Client rec(broker.port(), "recorder", true);
    ASSERT_TRUE(rec.WaitConnected());
    rec.Subscribe("qvpark/#");
    int cameraPort = FreePort(), httpPort = FreePort();
    // Commits as durable as a site's default (synchronous = FULL).
    Gateway gw(dir, TomlFor(dir, "crash", cameraPort, broker.port(), httpPort, "[history]\nsync = true\n"));
    std::mt19937 rng(20270104);
    const int kRounds = 6;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        gw.Start();
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(gw.Log(), "mqtt: connected") == static_cast<size_t>(round + 1); },
                              15000)) << gw.Log();
        size_t before = rec.Count(IsPlate);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int l = 0; l < 3; ++l) {
            senders.emplace_back([&, l] {
                Lane lane("127.0.0." + std::to_string(61 + l));
                if (!lane.Connect(cameraPort)) return;
                for (int i = 0; !stop && i < 400; ++i)
                    if (!lane.SendPlate(u8"京C" + std::to_string(10000 + round * 1000 + l * 400 + i), 2000 + 100 * l)) return;
            });
        }
        if (round < kRounds) {
            // Killed while plates are being received, spooled and published.
            size_t k = 5 + rng() % 20;
            ASSERT_TRUE(WaitUntil([&] { return rec.Count(IsPlate) >= before + k; }, 20000));
            gw.Kill9();
        } else {
            ASSERT_TRUE(WaitUntil([&] { return rec.Count(IsPlate) >= before + 30; }, 20000));
        }
        stop = true;
        for (auto &t : senders) t.join();
        if (round == kRounds) {
            // Everything spooled reaches the broker before the last stop.
            ASSERT_TRUE(WaitUntil([&] {
                int status = 0;
                std::string h = HttpGet(httpPort, "/healthz", &status);
                auto j = nlohmann::json::parse(h, nullptr, false);
                return status == 200 && j.is_object() && j["spool_messages"] == 0;
            }, 20000));
            ASSERT_EQ(gw.Term(), 0) << gw.Log();
        }
    }

    std::set<std::string> received;
    for (auto &m : rec.Messages())
        if (IsPlate(m)) received.insert(m.eventId);
    ASSERT_GT(received.size(), 30u * 2);

    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((dir + "/history.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    EXPECT_EQ(Column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO plate_fts(plate_fts) VALUES ('integrity-check')", nullptr,
                                      nullptr, nullptr)) << sqlite3_errmsg(db);
    std::vector<std::string> ids = Column(db, "SELECT event_id FROM plate_events");
    std::set<std::string> stored(ids.begin(), ids.end());
    EXPECT_EQ(stored.size(), ids.size());
    size_t missing = 0;
    for (auto &id : received)
        if (!stored.count(id) && ++missing <= 5) ADD_FAILURE() << "delivered but not in the history: " << id;
    EXPECT_EQ(missing, 0u);
    // A row marked delivered was delivered.
    for (auto &id : Column(db, "SELECT event_id FROM plate_events WHERE delivered = 1"))
        EXPECT_TRUE(received.count(id)) << id;
    sqlite3_close(db);
}

}  // namespace
