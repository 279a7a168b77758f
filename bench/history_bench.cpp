// history_bench -- the event history's plate search on a file of N events
// (default 1,000,000, generated straight into the database, not through
// cameras), and the cost of committing plate events.
//
//   search   p50 / p99 of each kind of query, against the baseline of the
//            same run: one scan of every row comparing its plate (what a
//            search would cost without the indexes).  Goal: p99 <= 50 ms.
//   commit   per event: one-event transactions and batches of 32, with
//            synchronous = NORMAL and FULL.
//
// Usage: history_bench [events] [dir]
#include "event_store.h"
#include "util.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using qvgw::EventStore;
using qvgw::HistoryPlate;
using qvgw::HistoryQuery;

namespace {

double Pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

const char *const kProvinces[] = {"京", "津", "沪", "渝", "冀", "豫", "云", "辽", "黑", "湘", "皖", "鲁", "新", "苏",
                                  "浙", "赣", "鄂", "桂", "甘", "晋", "蒙", "陕", "吉", "闽", "贵", "粤", "青", "藏",
                                  "川", "宁", "琼"};

std::string RandomPlate(std::mt19937 &rng)
{
    static const char kAlnum[] = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
    std::string p = kProvinces[rng() % 31];
    p += static_cast<char>('A' + rng() % 26);
    if (rng() % 2) p += "\xC2\xB7";   // the separator dot, as some cameras send it
    for (int i = 0; i < 5; ++i) p += kAlnum[rng() % 34];
    return p;
}

void Generate(const std::string &path, int events, std::int64_t now)
{
    EventStore s(path, false, {});
    s.Open();
    std::mt19937 rng(1);
    std::vector<HistoryPlate> batch;
    std::int64_t t0 = now - 365LL * 86400000;
    std::int64_t step = 365LL * 86400000 / events;
    for (int i = 0; i < events; ++i) {
        HistoryPlate p;
        p.eventId = std::to_string(t0 + i * step) + "-bench-" + std::to_string(i);
        p.camera = "192.168.1." + std::to_string(10 + i % 16);
        p.lane = p.camera;
        p.timeMs = t0 + i * step;
        p.plate = i % 9973 == 0 ? "京A12345" : RandomPlate(rng);
        p.color = "blue";
        p.colorCode = 3;
        p.confidence = 80 + static_cast<int>(rng() % 20);
        p.picture = p.eventId + ".jpg";
        p.pictureSize = 20000;
        p.pictureSha256 = std::string(64, 'c');
        p.delivered = true;
        batch.push_back(std::move(p));
        if (batch.size() == 10000) {
            s.Commit(batch, {});
            batch.clear();
        }
    }
    s.Commit(batch, {});
    s.Close();
}

double ScanMs(const std::string &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM plate_events WHERE instr(plate, 'A12345') > 0", -1, &st, nullptr);
    std::int64_t a = qvgw::MonoUs();
    sqlite3_step(st);
    double ms = static_cast<double>(qvgw::MonoUs() - a) / 1000.0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ms;
}

}  // namespace

int main(int argc, char **argv)
{
    int events = argc > 1 ? atoi(argv[1]) : 1000000;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    std::string path = dir + "/history-bench-" + std::to_string(events) + ".db";
    std::int64_t now = qvgw::NowMs();
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        fclose(f);
    } else {
        std::int64_t a = qvgw::MonoUs();
        Generate(path, events, now);
        printf("generated   %d events in %.1f s into %s\n", events, static_cast<double>(qvgw::MonoUs() - a) / 1e6,
               path.c_str());
    }
    EventStore s(path, false, {});
    s.Open();
    printf("file        %d events, %.0f MiB in use\n", events, static_cast<double>(s.Stats().bytes) / 1048576.0);

    std::vector<double> scans;
    for (int i = 0; i < 5; ++i) scans.push_back(ScanMs(path));
    double scan = Pct(scans, 0.5);
    printf("baseline    one scan of every row comparing its plate: p50 %.1f ms\n", scan);

    // The cursor 100 pages deep, for the last query.
    HistoryQuery deep;
    for (int i = 0; i < 100; ++i) deep.cursor = s.Search(deep).nextCursor;
    struct Q { const char *what; HistoryQuery q; };
    auto make = [](std::string plate, HistoryQuery::Match m, std::string camera = "", std::int64_t from = 0,
                   std::int64_t to = 0) {
        HistoryQuery q;
        q.plate = plate;
        q.match = m;
        q.camera = camera;
        q.fromMs = from;
        q.toMs = to;
        return q;
    };
    std::vector<Q> qs = {
        {"newest 50, no filter", make("", HistoryQuery::kContains)},
        {"exact plate (京A12345, 1 in 9973)", make("京a 12345", HistoryQuery::kExact)},
        {"prefix 京A", make("京A", HistoryQuery::kPrefix)},
        {"prefix 京A1", make("京A1", HistoryQuery::kPrefix)},
        {"substring A12345 (trigrams)", make("A12345", HistoryQuery::kContains)},
        {"substring 2345 (trigrams)", make("2345", HistoryQuery::kContains)},
        {"substring XYZ (trigrams, rare)", make("XYZ", HistoryQuery::kContains)},
        {"substring 7 (one character, scan)", make("7", HistoryQuery::kContains)},
        {"substring Q9 (two characters, rare)", make("Q9", HistoryQuery::kContains)},
        {"substring IO (two characters, none)", make("IO", HistoryQuery::kContains)},
        {"substring A1I (trigrams, none)", make("A1I", HistoryQuery::kContains)},
        {"camera, one day", make("", HistoryQuery::kContains, "192.168.1.12", now - 200LL * 86400000, now - 199LL * 86400000)},
        {"substring 123, camera, 30 days", make("123", HistoryQuery::kContains, "192.168.1.12", now - 60LL * 86400000, now - 30LL * 86400000)},
        {"page 101, no filter", deep},
    };
    bool all = true;
    printf("%-40s %10s %10s %8s %12s\n", "query (50 a page)", "p50 ms", "p99 ms", "rows", "p99 / scan");
    for (auto &q : qs) {
        std::vector<double> ms;
        size_t rows = 0;
        for (int i = 0; i < 41; ++i) {
            std::int64_t a = qvgw::MonoUs();
            rows = s.Search(q.q).rows.size();
            if (i) ms.push_back(static_cast<double>(qvgw::MonoUs() - a) / 1000.0);   // the first warms the cache
        }
        double p99 = Pct(ms, 0.99);
        all = all && p99 <= 50.0;
        printf("%-40s %10.3f %10.3f %8zu %12.4f\n", q.what, Pct(ms, 0.5), p99, rows, p99 / scan);
    }
    printf("search      goal p99 <= 50 ms for every query: %s\n", all ? "PASS" : "MISS");
    s.Close();

    // Commit cost per event.
    for (bool full : {false, true}) {
        for (int batch : {1, 32}) {
            std::string p = dir + "/history-bench-commit.db";
            for (const char *suffix : {"", "-wal", "-shm"}) remove((p + suffix).c_str());
            EventStore w(p, full, {});
            w.Open();
            std::mt19937 rng(2);
            const int n = full ? 640 : 6400;
            std::int64_t a = qvgw::MonoUs();
            for (int i = 0; i < n; i += batch) {
                std::vector<HistoryPlate> rows;
                for (int k = 0; k < batch; ++k) {
                    HistoryPlate h;
                    h.eventId = "c-" + std::to_string(i + k);
                    h.camera = h.lane = "192.168.1.10";
                    h.timeMs = now + i + k;
                    h.plate = RandomPlate(rng);
                    h.color = "blue";
                    h.picture = h.eventId + ".jpg";
                    h.pictureSha256 = std::string(64, 'c');
                    rows.push_back(std::move(h));
                }
                w.Commit(rows, {});
            }
            double us = static_cast<double>(qvgw::MonoUs() - a) / n;
            printf("commit      synchronous = %-6s batches of %2d: %8.1f us per event\n", full ? "FULL" : "NORMAL", batch, us);
            w.Close();
            for (const char *suffix : {"", "-wal", "-shm"}) remove((p + suffix).c_str());
        }
    }
    return 0;
}
