// event_store.h -- the site's event history: plate events, link events and
// the command audit trail in one SQLite file (WAL).
//
// Plate and link rows are written by the gateway's writer thread, in the
// same batch as the spool append and committed before it: a message the
// broker can acknowledge is always in the history already.  Delivery marks
// and commands are queued by any thread and go with the next commit (or
// the background thread's, at most kFlushMs later).  Searches read on
// connections of their own, so they never wait for a write.
#ifndef QVPARKD_EVENT_STORE_H
#define QVPARKD_EVENT_STORE_H

#include "plate_norm.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace qvgw {

struct HistoryPlate {
    std::string eventId;
    std::string camera;           // UTF-8 (as in the event's JSON)
    std::string lane;             // the address the camera came from
    std::int64_t timeMs = 0;
    std::string plate;            // UTF-8; plateHex holds the bytes when they were not text
    std::string plateHex;
    std::string color;
    int colorCode = 0;
    int confidence = 0;
    int box[4] = {0, 0, 0, 0};
    std::string picture;          // file name in the spool's pictures/, "" none
    std::int64_t pictureSize = 0;
    std::string pictureSha256;
    bool delivered = false;
    // On a counted lane: "entry" or "exit" and its area ("" elsewhere); an
    // exit paired with an entry has its stay in seconds and that entry's
    // event id ("" for a placeholder of a correction), else stay is -1.
    std::string direction, area;
    std::int64_t stay = -1;
    std::string entryEventId;
};

struct HistoryLink {
    std::int64_t timeMs = 0;
    std::string camera, address;
    bool online = false;
    std::string reason;
};

struct HistoryCommand {
    std::int64_t timeMs = 0;
    std::string who, from, camera, action;
    int code = 0;                 // the library's code; result says the rest
    bool ok = false;
    std::string result;
};

struct HistoryQuery {
    enum Match { kContains, kPrefix, kExact };
    std::string plate;            // normalised before use; "" any
    Match match = kContains;
    std::string camera, lane;     // exact; "" any
    std::int64_t fromMs = 0;      // inclusive; 0 no bound
    std::int64_t toMs = 0;        // exclusive; 0 no bound
    std::string cursor;           // from an earlier page; "" the newest
    std::size_t n = 50;
};

struct HistoryPage {
    std::vector<HistoryPlate> rows;
    std::string nextCursor;       // "" when this is the last page
};

struct HistoryRetention {
    int maxAgeDays = 0;           // 0: no bound
    std::uint64_t maxBytes = 0;   // 0: no bound
};

struct HistoryStats {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;      // pages in use
    std::uint64_t removedAge = 0, removedSize = 0;
    std::uint64_t writeErrors = 0;
};

class EventStore {
public:
    static constexpr int kSchemaVersion = 4;
    static constexpr int kFlushMs = 200;

    // sync: FULL (commits survive power loss), else NORMAL (they survive a
    // crash of the process).
    EventStore(std::string path, bool sync, HistoryRetention retention);
    ~EventStore();
    // Creates or migrates the file; starts the background thread.  Throws
    // std::runtime_error with one line.
    void Open();
    void Close();

    // One transaction with everything queued; false (counted, logged) when
    // the database refused it.
    bool Commit(const std::vector<HistoryPlate> &plates, const std::vector<HistoryLink> &links);
    void MarkDelivered(const std::string &eventId);
    // The spool could not keep the picture the row names.
    void MarkPictureMissing(const std::string &eventId);
    void AddCommand(HistoryCommand c);
    // fn in one transaction on the write connection; it throws to roll
    // back.  false (counted, logged) when it did not commit.
    bool Transact(const std::function<void(sqlite3 *)> &fn, const std::string &what);

    // Throws std::invalid_argument for a cursor it did not give out.
    HistoryPage Search(const HistoryQuery &q);
    HistoryStats Stats();
    void SetRetention(HistoryRetention r);
    // Removed event ids are passed to this (the pictures they name).
    void SetRemovedHook(std::function<void(const std::vector<std::string> &)> fn);
    // Applies the retention now (the background thread does it regularly).
    void RunRetention();

    // A substring of one or two characters (no trigram) is looked for in at
    // most this many events a page, newest first; the page may then be
    // short, with a cursor to go on.
    static constexpr std::size_t kShortScanRows = 50000;
    void SetShortScanRows(std::size_t rows) { shortScanRows_ = rows ? rows : 1; }

    // Tests: a file brought to schema version `version` exactly.
    static void CreateAtVersion(const std::string &path, int version);

private:
    struct Reader;
    sqlite3 *OpenConnection(bool write);
    Reader *TakeReader();
    void GiveReader(Reader *r);
    bool CommitLocked(const std::vector<HistoryPlate> &plates, const std::vector<HistoryLink> &links);
    void BackgroundLoop();
    std::uint64_t UsedBytesLocked();

    std::string path_;
    bool sync_;
    std::size_t shortScanRows_ = kShortScanRows;
    std::mutex wmu_;              // the write connection and what waits for it
    sqlite3 *db_ = nullptr;
    std::vector<std::string> delivered_;
    std::vector<std::string> missing_;
    std::vector<HistoryCommand> commands_;
    HistoryRetention retention_;
    std::function<void(const std::vector<std::string> &)> removedHook_;
    std::mutex rmu_;
    std::vector<Reader *> readers_;
    std::mutex smu_;
    HistoryStats stats_;
    std::int64_t lastErrorLogUs_ = 0;
    std::mutex bgMu_;
    std::condition_variable bgCv_;
    bool stop_ = false;
    std::thread bg_;
};

}  // namespace qvgw

#endif
