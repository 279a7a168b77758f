// Any sequence of entries, exits, corrections and clock steps through the
// occupancy's pairing on a real history file: counts never below zero and
// always the open stays of the file, an exit paired at most once and never
// with a stay of another area, a stay never negative, a correction exact.
#include "fuzz_common.h"

#include "event_store.h"
#include "occupancy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

using json = nlohmann::json;

static std::unique_ptr<qvgw::EventStore> g_store;
static std::string g_dir;

// The file goes with the process.
static void RemoveStore()
{
    g_store.reset();
    for (const char *f : {"/history.db", "/history.db-wal", "/history.db-shm"}) unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-occupancy-XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_dir = dir;
    atexit(RemoveStore);
    g_store = std::make_unique<qvgw::EventStore>(std::string(dir) + "/history.db", false, qvgw::HistoryRetention{});
    g_store->Open();
    return 0;
}

static std::int64_t OpenInFile(const std::string &area)
{
    std::int64_t n = -1;
    g_store->Transact([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM stays WHERE state = 'open' AND area = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, area.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }, "fuzz count");
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_store) LLVMFuzzerInitialize(nullptr, nullptr);
    FUZZ_CHECK(g_store->Transact([](sqlite3 *db) { sqlite3_exec(db, "DELETE FROM stays", nullptr, nullptr, nullptr); },
                                 "fuzz reset"));
    qvgw::OccupancyConfig cfg;
    cfg.lanes = {{"in1", true, "P1"}, {"out1", false, "P1"}, {"in2", true, "P2"}, {"out2", false, "P2"}};
    cfg.capacity = {{"P1", 10}, {"P2", -1}};
    cfg.unpairedAfterHours = 1;
    cfg.duplicateWithinS = 60;
    qvgw::Occupancy occ(*g_store, cfg);
    std::int64_t now = 1798761600000;
    occ.Load(now);
    // Variants of a few plates (case, spaces, dots) so that pairs happen.
    static const char *const kPlates[] = {u8"京A12345", u8"京a 12345", u8"京A·12345", u8"沪B.55555",
                                          u8"沪b55555", "", " ", u8"·"};
    std::set<std::string> ids, pairedEntries;
    std::map<std::string, std::string> entryArea;
    unsigned seq = 0;
    size_t i = 0;
    while (i + 2 <= size && seq < 400) {
        uint8_t op = data[i], arg = data[i + 1];
        i += 2;
        now += static_cast<std::int64_t>(arg % 64) * ((op & 0x80) ? 60000 : 1000);
        if ((op & 0x7) == 7) {
            std::string area = arg & 1 ? "P2" : (arg & 2 ? "P9" : "P1");
            json want = (arg & 4) ? json(static_cast<int>(arg >> 3) - 2) : json(arg >> 3);
            json r = occ.Set(area, want, now);
            if (r["ok"] == true) {
                FUZZ_CHECK(r["count"] == want);
                FUZZ_CHECK(OpenInFile(area) == want.get<std::int64_t>());
            }
            continue;
        }
        if ((op & 0x7) == 6) {
            occ.Expire(now);
            continue;
        }
        qvgw::HistoryPlate p;
        p.eventId = "e" + std::to_string(++seq);
        const char *const lanes[] = {"in1", "out1", "in2", "out2", "other"};
        p.camera = lanes[(op & 0x7) % 5];
        p.timeMs = now;
        if (arg & 0x80) p.plate = std::string(reinterpret_cast<const char *>(data + i), std::min<size_t>(size - i, arg & 7));
        else p.plate = kPlates[arg % 8];
        std::map<std::string, json> f = occ.Apply({p});
        if (p.camera == "other") {
            FUZZ_CHECK(f.empty());
            continue;
        }
        FUZZ_CHECK(f.count(p.eventId));
        const json &e = f[p.eventId];
        std::string area = p.camera.back() == '1' ? "P1" : "P2";
        FUZZ_CHECK(e["area"] == area);
        FUZZ_CHECK(!(e.contains("stay") && e.contains("unpaired_exit")));
        if (e.contains("stay")) {
            FUZZ_CHECK(e["stay"].get<std::int64_t>() >= 0);
            if (e["entry_event_id"].is_string()) {
                std::string entry = e["entry_event_id"].get<std::string>();
                FUZZ_CHECK(entryArea[entry] == area);
                FUZZ_CHECK(pairedEntries.insert(entry).second);
            }
        }
        if (p.camera.rfind("in", 0) == 0 && !e.contains("duplicate_of") && !e.contains("unpaired"))
            entryArea[p.eventId] = area;
        json snap = occ.Snapshot();
        for (const char *a : {"P1", "P2"}) {
            std::int64_t n = snap["areas"][a]["count"].get<std::int64_t>();
            FUZZ_CHECK(n >= 0);
            FUZZ_CHECK(n == OpenInFile(a));
        }
    }
    return 0;
}
