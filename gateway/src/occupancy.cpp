// occupancy.cpp -- see occupancy.h.
#include "occupancy.h"
#include "plate_norm.h"
#include "text_safe.h"
#include "util.h"

#include <sqlite3.h>

#include <stdexcept>

namespace qvgw {
namespace {

using json = nlohmann::json;

// A prepared statement that finalises itself; a failed step throws, so
// that the batch's transaction rolls back whole.
struct Q {
    sqlite3 *db;
    sqlite3_stmt *st = nullptr;
    // Prepares one statement. If that fails SQLite leaves st null, so the throw leaks nothing
    // although the destructor does not run for a half-built object.
    Q(sqlite3 *d, const char *sql) : db(d)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Q() { sqlite3_finalize(st); }
    Q(const Q &) = delete;
    Q &operator=(const Q &) = delete;
    Q &T(int i, const std::string &s)
    {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Q &I(int i, std::int64_t v)
    {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    // True while there is a row to read, false at the end of the result. An INSERT or UPDATE does
    // its work in the first step and returns false.
    bool Row()
    {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        return false;
    }
    void Run()
    {
        // Steps to the end and then resets, because SQLite refuses new bindings on a statement
        // that is still being stepped. This is what lets one Q be bound and run again in a loop.
        while (Row()) {}
        sqlite3_reset(st);
    }
    std::int64_t Int(int i) { return sqlite3_column_int64(st, i); }
    std::string Text(int i)
    {
        // The text is fetched before its length, since sqlite3_column_bytes then reports the size
        // of that same UTF-8 form. SQL NULL gives a null pointer and becomes "".
        const unsigned char *p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
    }
};

}  // namespace

Occupancy::Occupancy(EventStore &store, OccupancyConfig cfg) : store_(store), cfg_(std::move(cfg))
{
    // Reads cfg_ and not cfg, which has been moved from. The keys set up here are the areas that
    // Load and the recount go through and that Set accepts; a negative capacity stands for none
    // configured.
    for (auto &a : cfg_.capacity) areas_[a.first].capacity = a.second;
}

// The first lane with this camera wins, and null means the camera counts for no area. The pointer
// goes into cfg_.lanes, so it lasts only as long as that list is left alone.
const OccupancyLane *Occupancy::LaneOf(const std::string &camera) const
{
    for (const OccupancyLane &l : cfg_.lanes)
        if (l.camera == camera) return &l;
    return nullptr;
}

// Counts as the file has them; an area whose count moved is updated now.
void Occupancy::RecountLocked(sqlite3 *db, std::int64_t nowMs)
{
    // GROUP BY yields no row for an area without open stays, so such an area is missing from this
    // map and is taken as 0 below. The caller holds mu_ and passes the database of its running
    // transaction, so the counts include the changes just made there.
    std::map<std::string, std::int64_t> open;
    Q q(db, "SELECT area, count(*) FROM stays WHERE state = 'open' GROUP BY area");
    while (q.Row()) open[q.Text(0)] = q.Int(1);
    for (auto &a : areas_) {
        auto it = open.find(a.first);
        std::int64_t n = it == open.end() ? 0 : it->second;
        if (n != a.second.count) {
            a.second.count = n;
            a.second.updatedMs = nowMs;
            changed_ = true;
        }
    }
}

void Occupancy::Load(std::int64_t nowMs)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool ok = store_.Transact([&](sqlite3 *db) {
            for (auto &a : areas_) {
                // An open stay has no end_t, hence the coalesce to 0. With no open stays
                // max(entry_t) is NULL, which makes the outer two-argument max NULL too; Int reads
                // that as 0, and Snapshot then shows "updated" as null.
                Q q(db, "SELECT count(*), max(max(entry_t), coalesce(max(end_t), 0)) FROM stays"
                        " WHERE area = ?1 AND state = 'open'");
                q.T(1, a.first);
                if (q.Row()) {
                    a.second.count = q.Int(0);
                    a.second.updatedMs = q.Int(1);
                }
            }
        }, "occupancy: reading the open stays");
        if (!ok) throw std::runtime_error("occupancy: the open stays in the history could not be read (see the log)");
        changed_ = true;   // the retained count again, for a broker that lost it
        for (auto &a : areas_)
            Log(kInfo, "occupancy: area %s: %lld open stays%s", a.first.c_str(), static_cast<long long>(a.second.count),
                a.second.capacity >= 0 ? (" of " + std::to_string(a.second.capacity)).c_str() : "");
    }
    // Called after the block above has released mu_, because Expire locks it again and std::mutex
    // is not recursive. It closes entries that grew too old while nothing was running.
    Expire(nowMs);
}

// Pairs a batch of plate events in one transaction and returns, by event id, the fields each event
// gains. Events from cameras without a lane are left out of the result. Plates are taken in the
// order given, so an entry and its exit may pair within the same batch.
std::map<std::string, json> Occupancy::Apply(const std::vector<HistoryPlate> &plates)
{
    std::map<std::string, json> fields;
    if (!cfg_.enabled()) return fields;
    std::vector<const HistoryPlate *> ours;
    for (const HistoryPlate &p : plates)
        if (LaneOf(p.camera)) ours.push_back(&p);
    if (ours.empty()) return fields;
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::uint64_t> unpaired;
    const std::int64_t dupMs = static_cast<std::int64_t>(cfg_.duplicateWithinS) * 1000;
    bool ok = store_.Transact([&](sqlite3 *db) {
        // Both results are cleared at the start, so a run of this body never adds to what an
        // earlier run left behind.
        fields.clear();
        unpaired.clear();
        Q latestOpen(db, "SELECT id, coalesce(entry_event_id, ''), entry_t FROM stays"
                         " WHERE area = ?1 AND norm = ?2 AND state = 'open' ORDER BY entry_t DESC, id DESC LIMIT 1");
        Q latestExit(db, "SELECT exit_event_id, end_t FROM stays WHERE area = ?1 AND norm = ?2 AND state = 'closed'"
                         " ORDER BY end_t DESC, id DESC LIMIT 1");
        Q open(db, "INSERT INTO stays(area, norm, entry_event_id, entry_t, state) VALUES (?1, ?2, ?3, ?4, 'open')");
        Q close(db, "UPDATE stays SET state = ?2, exit_event_id = ?3, end_t = ?4 WHERE id = ?1");
        for (const HistoryPlate *p : ours) {
            // Cannot be null here: ours holds only plates whose camera has a lane.
            const OccupancyLane &lane = *LaneOf(p->camera);
            json f{{"area", lane.area}, {"direction", lane.entry ? "entry" : "exit"}};
            // Bytes that were not text, or no plate read: nothing to pair on.
            std::string norm = p->plateHex.empty() ? NormalisePlate(p->plate) : "";
            if (norm.empty()) {
                f["unpaired"] = "no_plate";
                fields[p->eventId] = f;
                continue;
            }
            // A reset must come before the new bindings, and the one after the reads ends the
            // query before the same table is changed. The values are copied out in between, as the
            // columns are gone after a reset.
            sqlite3_reset(latestOpen.st);
            latestOpen.T(1, lane.area).T(2, norm);
            bool hasOpen = latestOpen.Row();
            std::int64_t openId = hasOpen ? latestOpen.Int(0) : 0;
            std::string openEvent = hasOpen ? latestOpen.Text(1) : "";
            std::int64_t openT = hasOpen ? latestOpen.Int(2) : 0;
            sqlite3_reset(latestOpen.st);
            if (lane.entry) {
                // With duplicateWithinS at 30, dupMs is 30000: a second entry 20 s after the open
                // one is a duplicate and changes no stay, while one exactly 30 s later goes on to
                // the other branch.
                if (hasOpen && p->timeMs - openT < dupMs) {
                    f["duplicate_of"] = openEvent;
                } else {
                    // Inside already, long enough ago: its exit was missed.
                    if (hasOpen) {
                        // The old stay ends and a new one opens, so the area's count stays the
                        // same. Its state is "reentered" and not "closed", which keeps latestExit
                        // from taking this entry for an exit.
                        close.I(1, openId).T(2, "reentered").T(3, p->eventId).I(4, p->timeMs).Run();
                        unpaired["entry"]++;
                        f["replaces_entry"] = openEvent;
                    }
                    open.T(1, lane.area).T(2, norm).T(3, p->eventId).I(4, p->timeMs).Run();
                }
            } else if (hasOpen) {
                close.I(1, openId).T(2, "closed").T(3, p->eventId).I(4, p->timeMs).Run();
                // Whole seconds, rounded down: 125900 ms gives 125. An exit stamped before its
                // entry gives 0 rather than a negative stay.
                f["stay"] = (p->timeMs > openT ? p->timeMs - openT : 0) / 1000;
                if (openEvent.empty()) f["entry_event_id"] = nullptr;   // a placeholder of a correction
                else f["entry_event_id"] = openEvent;
            } else {
                sqlite3_reset(latestExit.st);
                latestExit.T(1, lane.area).T(2, norm);
                // No open stay, but the same plate may have just left: a second read of one exit
                // finds the stay closed by the first. With a 30 s window, a read 5 s after that
                // exit is a duplicate, and one 60 s after it is an unpaired exit.
                bool seen = latestExit.Row() && p->timeMs - latestExit.Int(1) < dupMs;
                std::string exitEvent = seen ? latestExit.Text(0) : "";
                sqlite3_reset(latestExit.st);
                if (seen) {
                    f["duplicate_of"] = exitEvent;
                } else {
                    f["unpaired_exit"] = true;
                    unpaired["exit"]++;
                }
            }
            fields[p->eventId] = f;
        }
        RecountLocked(db, NowMs());
    }, "occupancy: pairing of " + std::to_string(ours.size()) + " plate events");
    if (!ok) {
        // The events go out without stays rather than with guessed ones.
        fields.clear();
        return fields;
    }
    // Added to the running totals only once the transaction has succeeded, so a batch that was
    // rolled back is not counted.
    for (auto &u : unpaired) unpaired_[u.first] += u.second;
    return fields;
}

void Occupancy::Expire(std::int64_t nowMs)
{
    if (!cfg_.enabled()) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Hours to milliseconds: 48 hours are 172800000 ms. An entry exactly that old stays open, as
    // the query asks for entry_t strictly below this limit.
    std::int64_t before = nowMs - static_cast<std::int64_t>(cfg_.unpairedAfterHours) * 3600000;
    std::int64_t n = 0;
    bool ok = store_.Transact([&](sqlite3 *db) {
        Q q(db, "UPDATE stays SET state = 'expired', end_t = ?1 WHERE state = 'open' AND entry_t < ?2");
        q.I(1, nowMs).I(2, before).Run();
        // Read right after the UPDATE, because sqlite3_changes reports on the latest completed
        // change of this connection.
        n = sqlite3_changes(db);
        if (n) RecountLocked(db, nowMs);
    }, "occupancy: expiry of old entries");
    if (ok && n) {
        unpaired_["expired"] += static_cast<std::uint64_t>(n);
        Log(kWarn, "occupancy: %lld entries without an exit for %d hours closed as expired", static_cast<long long>(n),
            cfg_.unpairedAfterHours);
    }
}

// Makes the number of open stays equal to a count given from outside, by closing or adding rows.
// The count is never stored by itself, so the next recount agrees with it.
json Occupancy::Set(const std::string &area, const json &count, std::int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!areas_.count(area))
        return json{{"ok", false}, {"error", "no lane counts for area \"" + JsonText(area) + "\""}};
    // The type is tested first, so get is not reached for a string or null; 3.0 is refused as
    // well, being a float.
    if (!count.is_number_integer() || count.get<std::int64_t>() < 0 || count.get<std::int64_t>() > kMaxCount)
        return json{{"ok", false}, {"error", "count must be an integer from 0 to " + std::to_string(kMaxCount)}};
    std::int64_t want = count.get<std::int64_t>();
    std::int64_t closed = 0, added = 0;
    bool ok = store_.Transact([&](sqlite3 *db) {
        closed = added = 0;
        Q n(db, "SELECT count(*) FROM stays WHERE area = ?1 AND state = 'open'");
        n.T(1, area);
        std::int64_t have = n.Row() ? n.Int(0) : 0;
        if (have > want) {
            // The oldest entries go first, as the likeliest to have left unseen. With 10 open and
            // 7 wanted, LIMIT is 3. If one of those cars does leave later, its exit finds no open
            // stay.
            Q q(db, "UPDATE stays SET state = 'corrected', end_t = ?3 WHERE id IN (SELECT id FROM stays"
                    " WHERE area = ?1 AND state = 'open' ORDER BY entry_t, id LIMIT ?2)");
            q.T(1, area).I(2, have - want).I(3, nowMs).Run();
            closed = sqlite3_changes(db);
        }
        if (want > have) {
            // Cars nobody saw enter: nothing an exit's plate can match.
            Q q(db, "INSERT INTO stays(area, norm, entry_t, state) VALUES (?1, '', ?2, 'open')");
            for (std::int64_t i = have; i < want; ++i) q.T(1, area).I(2, nowMs).Run();
            added = want - have;
        }
        RecountLocked(db, nowMs);
    }, "occupancy: correction of area " + area);
    if (!ok) return json{{"ok", false}, {"error", "the history refused the change (see the gateway's log)"}};
    return json{{"ok", true}, {"area", area}, {"count", areas_[area].count}, {"closed", closed}, {"added", added}};
}

bool Occupancy::TakeChanged()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Reading clears the flag, so one change is reported to one caller only.
    bool c = changed_;
    changed_ = false;
    return c;
}

json Occupancy::Snapshot()
{
    std::lock_guard<std::mutex> lock(mu_);
    json areas = json::object();
    for (auto &a : areas_)
        areas[a.first] = json{{"count", a.second.count},
                              {"capacity", a.second.capacity >= 0 ? json(a.second.capacity) : json(nullptr)},
                              {"updated", a.second.updatedMs ? json(IsoTime(a.second.updatedMs)) : json(nullptr)}};
    return json{{"areas", areas}};
}

std::string Occupancy::MetricsText()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string o = "# HELP qvparkd_occupancy Open stays (cars inside) of an area.\n# TYPE qvparkd_occupancy gauge\n";
    for (auto &a : areas_) o += "qvparkd_occupancy{area=\"" + MetricLabel(a.first) + "\"} " + std::to_string(a.second.count) + "\n";
    o += "# HELP qvparkd_occupancy_capacity Places of an area, where configured.\n# TYPE qvparkd_occupancy_capacity gauge\n";
    for (auto &a : areas_)
        if (a.second.capacity >= 0)
            o += "qvparkd_occupancy_capacity{area=\"" + MetricLabel(a.first) + "\"} " + std::to_string(a.second.capacity) + "\n";
    o += "# HELP qvparkd_unpaired_total Plate events not paired: exits without an entry, entries replaced by a later "
         "entry, entries expired.\n# TYPE qvparkd_unpaired_total counter\n";
    // A fixed list, so all three series are present from the start: operator[] creates a kind not
    // yet counted with 0.
    for (const char *k : {"exit", "entry", "expired"})
        o += std::string("qvparkd_unpaired_total{kind=\"") + k + "\"} " + std::to_string(unpaired_[k]) + "\n";
    return o;
}

}  // namespace qvgw
