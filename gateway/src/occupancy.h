// occupancy.h -- cars inside each area of the site: stays from the plates
// of entry and exit lanes, kept in the history file so that a restart
// finds the same count.
//
// Pairing runs on the gateway's writer thread (the history's writes), one
// transaction a batch, before the batch is spooled: the exit's event
// carries its stay when it is first published.
#ifndef QVPARKD_OCCUPANCY_H
#define QVPARKD_OCCUPANCY_H

#include "event_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvgw {

struct OccupancyLane {
    std::string camera;           // the camera's name in the naming mode in force (UTF-8)
    bool entry = true;
    std::string area;
};

struct OccupancyConfig {
    std::vector<OccupancyLane> lanes;
    std::map<std::string, int> capacity;   // every area a lane names; -1: not given
    // An open entry older than this is closed as expired (reported, never
    // taken for an exit).
    int unpairedAfterHours = 72;
    // The same plate again on a lane of the same kind within this time is
    // one passage read twice.
    int duplicateWithinS = 300;
    bool enabled() const { return !lanes.empty(); }
};

class Occupancy {
public:
    static constexpr std::int64_t kMaxCount = 1000000;

    Occupancy(EventStore &store, OccupancyConfig cfg);
    // Counts from the file, old entries expired.  Throws std::runtime_error.
    void Load(std::int64_t nowMs);
    // Writer thread.  Fields to add to each event of a configured lane,
    // by event id ("area", "direction", and "stay" + "entry_event_id",
    // "unpaired_exit" or "duplicate_of").
    std::map<std::string, nlohmann::json> Apply(const std::vector<HistoryPlate> &plates);
    void Expire(std::int64_t nowMs);
    // An operator's count: the oldest open stays closed as corrected, or
    // placeholder stays added.  {"ok", "area", "count", "closed", "added"}
    // or {"ok": false, "error"}.
    nlohmann::json Set(const std::string &area, const nlohmann::json &count, std::int64_t nowMs);
    // True once after each change of a count.
    bool TakeChanged();
    // {"areas": {name: {"count", "capacity", "updated"}}}
    nlohmann::json Snapshot();
    std::string MetricsText();

private:
    struct Area {
        std::int64_t count = 0;
        int capacity = -1;
        std::int64_t updatedMs = 0;
    };
    const OccupancyLane *LaneOf(const std::string &camera) const;
    void RecountLocked(sqlite3 *db, std::int64_t nowMs);

    EventStore &store_;
    OccupancyConfig cfg_;
    std::mutex mu_;
    std::map<std::string, Area> areas_;
    std::map<std::string, std::uint64_t> unpaired_;   // kind -> since start
    bool changed_ = false;
};

}  // namespace qvgw

#endif
