// event_store.cpp -- see event_store.h.
#include "event_store.h"
#include "plate_norm.h"
#include "text_safe.h"
#include "util.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace qvgw {
namespace {

// Keeps plate events, link events and commands in one SQLite database, with a single write
// connection and a small pool of read-only ones. Open migrates the file and starts a thread that
// commits queued marks and commands and applies the retention. CommitLocked writes a batch
// together with those queues in one transaction, while Search builds one SELECT and hands out
// pages linked by a cursor. wmu_ guards the write connection and its queues, rmu_ the idle readers
// and smu_ the counters; smu_ and rmu_ are taken after wmu_ where both are held, and new code must
// keep that order.
constexpr int kRetentionEveryMs = 60000;
constexpr std::size_t kReadersKept = 4;
constexpr int kDeleteChunk = 2000;

// Each step brings the file from version i to i + 1, in one transaction.
// A released step is never edited: a later change is a new step.
const char *const kMigrations[] = {
    // 1: the tables.
    "CREATE TABLE plate_events("
    " id INTEGER PRIMARY KEY,"
    " event_id TEXT NOT NULL UNIQUE,"
    " camera TEXT NOT NULL, lane TEXT NOT NULL,"
    " t INTEGER NOT NULL,"
    " plate TEXT NOT NULL, plate_hex TEXT, norm TEXT NOT NULL,"
    " color TEXT NOT NULL, color_code INTEGER NOT NULL, confidence INTEGER NOT NULL,"
    " x1 INTEGER NOT NULL, y1 INTEGER NOT NULL, x2 INTEGER NOT NULL, y2 INTEGER NOT NULL,"
    " picture TEXT, picture_size INTEGER, picture_sha256 TEXT,"
    " delivered INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX plate_events_t ON plate_events(t);"
    "CREATE INDEX plate_events_norm ON plate_events(norm, t);"
    "CREATE INDEX plate_events_camera ON plate_events(camera, t);"
    "CREATE INDEX plate_events_lane ON plate_events(lane, t);"
    "CREATE TABLE link_events("
    " id INTEGER PRIMARY KEY, t INTEGER NOT NULL, camera TEXT NOT NULL, address TEXT NOT NULL,"
    " online INTEGER NOT NULL, reason TEXT NOT NULL);"
    "CREATE INDEX link_events_t ON link_events(t);"
    "CREATE TABLE commands("
    " id INTEGER PRIMARY KEY, t INTEGER NOT NULL, who TEXT NOT NULL, source TEXT NOT NULL,"
    " camera TEXT NOT NULL, action TEXT NOT NULL, code INTEGER NOT NULL, ok INTEGER NOT NULL,"
    " result TEXT NOT NULL);"
    "CREATE INDEX commands_t ON commands(t);",
    // 2: substring search over the normalised plate (trigrams), filled
    // from the rows already there.
    "CREATE VIRTUAL TABLE plate_fts USING fts5(norm, content='plate_events', content_rowid='id',"
    " tokenize='trigram');"
    "CREATE TRIGGER plate_events_ai AFTER INSERT ON plate_events BEGIN"
    " INSERT INTO plate_fts(rowid, norm) VALUES (new.id, new.norm); END;"
    "CREATE TRIGGER plate_events_ad AFTER DELETE ON plate_events BEGIN"
    " INSERT INTO plate_fts(plate_fts, rowid, norm) VALUES ('delete', old.id, old.norm); END;"
    "INSERT INTO plate_fts(plate_fts) VALUES ('rebuild');",
    // 3: stays in the site's areas (entry to exit); an open one has no end.
    "CREATE TABLE stays("
    " id INTEGER PRIMARY KEY, area TEXT NOT NULL, norm TEXT NOT NULL,"
    " entry_event_id TEXT, entry_t INTEGER NOT NULL,"
    " exit_event_id TEXT, end_t INTEGER,"
    " state TEXT NOT NULL);"
    "CREATE INDEX stays_open ON stays(area, norm, entry_t) WHERE state = 'open';"
    "CREATE INDEX stays_area_open ON stays(area, entry_t) WHERE state = 'open';"
    "CREATE INDEX stays_exit ON stays(area, norm, end_t) WHERE state = 'closed';",
    // 4: the lane's direction and area and the exit's stay on the event
    // itself, so that a search shows them.  Events written before are
    // given what the stays know of them (unpaired exits stay unknown).
    "ALTER TABLE plate_events ADD COLUMN direction TEXT;"
    "ALTER TABLE plate_events ADD COLUMN area TEXT;"
    "ALTER TABLE plate_events ADD COLUMN stay INTEGER;"
    "ALTER TABLE plate_events ADD COLUMN entry_event_id TEXT;"
    "UPDATE plate_events SET direction = 'entry', area = s.area FROM stays s"
    " WHERE s.entry_event_id = plate_events.event_id;"
    "UPDATE plate_events SET direction = 'exit', area = s.area, stay = max(s.end_t - s.entry_t, 0) / 1000,"
    " entry_event_id = s.entry_event_id FROM stays s"
    " WHERE s.state = 'closed' AND s.exit_event_id = plate_events.event_id;",
};
// Migrate uses the file's version as the index into kMigrations, so raising the constant without
// adding a step would read past the array; this stops the build instead.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == EventStore::kSchemaVersion, "one step per version");

// Search reads these by position, 0 for id up to 21 for entry_event_id. A new column belongs at
// the end, with kNormColumn raised by one; inserting one in the middle shifts the reads after it.
const char kPlateColumns[] =
    "id, event_id, camera, lane, t, plate, plate_hex, color, color_code, confidence, x1, y1, x2, y2,"
    " picture, picture_size, picture_sha256, delivered, direction, area, stay, entry_event_id";

constexpr int kNormColumn = 22;   // after kPlateColumns

// The message is that of the latest call on the connection, so it has to be fetched before
// anything else is done with db. A null db is what SQLite leaves when it could not even allocate
// the handle.
std::string Err(sqlite3 *db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

void Exec(sqlite3 *db, const char *sql, const std::string &what)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string m = msg ? msg : Err(db);
        sqlite3_free(msg);
        throw std::runtime_error(what + ": " + m);
    }
}

// The first column of the first row. -1 covers both a statement that failed and one that gave no
// row, so it suits values that cannot be negative themselves.
std::int64_t PragmaInt(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// A prepared statement that finalises itself.
struct Stmt {
    sqlite3_stmt *st = nullptr;
    Stmt(sqlite3 *db, const std::string &sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error("history: " + Err(db));
    }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    // An empty string still has a non-null data pointer and is stored as '' rather than NULL,
    // which the NOT NULL columns depend on. SQLITE_TRANSIENT makes SQLite take its own copy, so s
    // may be a temporary.
    void Text(int i, const std::string &s) { sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    // Bindings outlive the reset in Done. When a statement is reused for a batch, an absent value
    // must be bound as NULL explicitly, or the previous row's value would be written again.
    void NullOr(int i, const std::string &s) { if (s.empty()) sqlite3_bind_null(st, i); else Text(i, s); }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(st, i, v); }
    // For statements that return no rows. The reset comes straight after the step so that the
    // statement can be bound and run for the next row; it leaves a failed step's error on the
    // connection, so Err still gives the right message.
    bool Done(sqlite3 *db)
    {
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(Err(db));
        return true;
    }
    // NULL and '' both come back as "". The text is fetched before its length because
    // sqlite3_column_bytes counts the bytes of the converted form.
    std::string Col(int i)
    {
        const unsigned char *p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
    }
};

// Runs the steps from the file's own version up to target, which must not exceed kSchemaVersion.
// Each step commits by itself, so a failure at step 4 leaves a usable version 3 file and the next
// start resumes there.
void Migrate(sqlite3 *db, int target, const std::string &path)
{
    int version = static_cast<int>(PragmaInt(db, "PRAGMA user_version"));
    if (version > EventStore::kSchemaVersion)
        throw std::runtime_error("history.path: " + path + " has schema version " + std::to_string(version) +
                                 ", newer than this gateway's " + std::to_string(EventStore::kSchemaVersion) +
                                 " (written by a later release)");
    if (version == 0) {
        // Only an empty file may be taken over.
        if (PragmaInt(db, "SELECT count(*) FROM sqlite_master") != 0)
            throw std::runtime_error("history.path: " + path + " holds tables but no schema version: not a history file");
    }
    for (int v = version; v < target; ++v) {
        std::string what = "history.path: " + path + ": migration to schema version " + std::to_string(v + 1);
        // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, instead of
        // finding out halfway through that another connection holds it.
        Exec(db, "BEGIN IMMEDIATE", what);
        try {
            Exec(db, kMigrations[v], what);
            // user_version lives in the database header and is covered by the transaction, so the
            // tables and the number that describes them change together. Set outside it, a crash
            // in between would make the next start repeat a step or skip one.
            Exec(db, ("PRAGMA user_version = " + std::to_string(v + 1)).c_str(), what);
            Exec(db, "COMMIT", what);
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // version is what the file had at the start, so a file created just now passes through the
        // steps without a line in the log.
        if (version) Log(kInfo, "history: %s migrated to schema version %d", path.c_str(), v + 1);
    }
}

// "c<time>_<id>": digits only, no sign, no overflow.
bool ParseCursor(const std::string &c, std::int64_t *t, std::int64_t *id)
{
    size_t sep = c.find('_');
    if (c.size() < 4 || c.size() > 40 || c[0] != 'c' || sep == std::string::npos) return false;
    auto number = [](const std::string &d, std::int64_t *v) {
        // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow
        // here, and the digit check leaves it nothing to reject.
        if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string::npos) return false;
        *v = std::stoll(d);
        return true;
    };
    return number(c.substr(1, sep - 1), t) && number(c.substr(sep + 1), id) && *id > 0;
}

}  // namespace

// One pooled read connection. It is opened without SQLite's own mutex, so it belongs to a single
// search between TakeReader and GiveReader.
struct EventStore::Reader {
    sqlite3 *db = nullptr;
};

EventStore::EventStore(std::string path, bool sync, HistoryRetention retention)
    : path_(std::move(path)), sync_(sync), retention_(retention)
{
}

EventStore::~EventStore() { Close(); }

// NOMUTEX leaves the locking to this class: the write connection is used under wmu_ once the
// thread runs, and a reader by one search at a time. The read-only form does not create a file, so
// Open has to have run before the first search.
sqlite3 *EventStore::OpenConnection(bool write)
{
    sqlite3 *db = nullptr;
    int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle, which carries the message and has to be
        // closed; hence the text is copied first.
        std::string why = Err(db);
        sqlite3_close(db);
        throw std::runtime_error("history.path: cannot open " + path_ + ": " + why);
    }
    // Wait up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    return db;
}

void EventStore::CreateAtVersion(const std::string &path, int version)
{
    // No background thread is started here; the destructor of s closes the connection, also when a
    // step throws. The auto_vacuum setting precedes WAL for the same reason as in Open.
    EventStore s(path, false, {});
    s.db_ = s.OpenConnection(true);
    Exec(s.db_, "PRAGMA auto_vacuum = INCREMENTAL", path);
    Exec(s.db_, "PRAGMA journal_mode = WAL", path);
    Migrate(s.db_, version, path);
}

void EventStore::Open()
{
    db_ = OpenConnection(true);
    try {
        // WAL: readers never wait for the writer, and a commit is one append.
        // A kill at any point leaves either the whole transaction or none.
        // Pages freed by the retention go back to the file system; takes
        // effect only on a new file, so before its first page is written.
        Exec(db_, "PRAGMA auto_vacuum = INCREMENTAL", "history.path: " + path_);
        sqlite3_stmt *st = nullptr;
        std::string mode;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            mode = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (mode != "wal") throw std::runtime_error("history.path: " + path_ + ": cannot use a write-ahead log (" + Err(db_) + ")");
        Exec(db_, sync_ ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", "history.path: " + path_);
        // After a checkpoint resets the log, its file is cut back to 16 MiB at most, so that one
        // large transaction does not leave a large file behind.
        Exec(db_, "PRAGMA journal_size_limit = 16777216", "history.path: " + path_);
        Exec(db_, "PRAGMA foreign_keys = OFF", "history.path: " + path_);
        Migrate(db_, kSchemaVersion, path_);
        std::lock_guard<std::mutex> lock(smu_);
        // The table is counted in full once, here. From then on the figure is kept by adding
        // committed inserts and subtracting what the retention removes.
        stats_.events = static_cast<std::uint64_t>(std::max<std::int64_t>(0, PragmaInt(db_, "SELECT count(*) FROM plate_events")));
        stats_.bytes = UsedBytesLocked();
    } catch (...) {
        // The thread has not started yet, so closing the connection and clearing db_ is all there
        // is to undo; the commit methods then return false.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    // Has to be reset before the thread exists, as a store that was closed and opened again would
    // otherwise end its loop on the first wait.
    stop_ = false;
    bg_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qvparkd-history");
        BackgroundLoop();
    });
}

// Stops the thread, writes what is still queued, then closes the connections. A second call finds
// no thread and no db_, so the destructor may follow an explicit Close. It must not be called from
// the removed hook when that runs on the background thread, which would then join itself.
void EventStore::Close()
{
    {
        std::lock_guard<std::mutex> lock(bgMu_);
        stop_ = true;
        bgCv_.notify_all();
    }
    // Joined before wmu_ is taken: the loop takes wmu_ in its rounds, so waiting for it with the
    // lock held would never end. Once it is joined, the loop cannot touch db_ after the close.
    if (bg_.joinable()) bg_.join();
    std::lock_guard<std::mutex> lock(wmu_);
    if (db_) {
        // Marks and commands queued since the last flush go out with this empty batch.
        CommitLocked({}, {});
        sqlite3_close(db_);
        db_ = nullptr;
    }
    std::lock_guard<std::mutex> rl(rmu_);
    // This reaches the idle readers in the pool, so searches have to be finished before the store
    // is closed.
    for (Reader *r : readers_) {
        sqlite3_close(r->db);
        delete r;
    }
    readers_.clear();
}

std::uint64_t EventStore::UsedBytesLocked()
{
    std::int64_t pages = PragmaInt(db_, "PRAGMA page_count"), freePages = PragmaInt(db_, "PRAGMA freelist_count"),
                 size = PragmaInt(db_, "PRAGMA page_size");
    if (pages < 0 || freePages < 0 || size < 0) return 0;
    return static_cast<std::uint64_t>((pages - freePages) * size);
}

bool EventStore::Commit(const std::vector<HistoryPlate> &plates, const std::vector<HistoryLink> &links)
{
    std::lock_guard<std::mutex> lock(wmu_);
    return CommitLocked(plates, links);
}

// The caller holds wmu_. On false nothing of the batch was stored: plates and links remain the
// caller's to offer again, while the queued marks and commands stay here for the next call.
bool EventStore::CommitLocked(const std::vector<HistoryPlate> &plates, const std::vector<HistoryLink> &links)
{
    if (!db_) return false;
    // Nothing to write counts as success and starts no transaction, so the flush every 200 ms
    // costs no disk write on an idle site.
    if (plates.empty() && links.empty() && delivered_.empty() && commands_.empty() && missing_.empty()) return true;
    std::uint64_t added = 0;
    try {
        Exec(db_, "BEGIN IMMEDIATE", "begin");
        try {
            if (!plates.empty()) {
                // event_id is unique, so an event offered a second time is ignored instead of
                // failing the whole batch; the row already stored stays as it is.
                Stmt ins(db_, "INSERT OR IGNORE INTO plate_events(event_id, camera, lane, t, plate, plate_hex, norm, color,"
                              " color_code, confidence, x1, y1, x2, y2, picture, picture_size, picture_sha256, delivered,"
                              " direction, area, stay, entry_event_id)"
                              " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");
                for (const HistoryPlate &p : plates) {
                    ins.Text(1, p.eventId);
                    ins.Text(2, p.camera);
                    ins.Text(3, p.lane);
                    ins.Int(4, p.timeMs);
                    ins.Text(5, p.plate);
                    ins.NullOr(6, p.plateHex);
                    // The insert trigger passes norm on to the trigram index, and there is no
                    // trigger for updates, so changing norm in place would leave the index out of
                    // step. Search normalises its input with the same function; if its rules
                    // change, stored rows no longer match until they are normalised again.
                    ins.Text(7, NormalisePlate(p.plate));
                    ins.Text(8, p.color);
                    ins.Int(9, p.colorCode);
                    ins.Int(10, p.confidence);
                    // Corners go in as x1, y1, x2, y2 to parameters 11 to 14, the order in which
                    // Search reads them back.
                    for (int k = 0; k < 4; ++k) ins.Int(11 + k, p.box[k]);
                    ins.NullOr(15, p.picture);
                    // The size is NULL along with the name when there is no picture, so that 0 is
                    // not mistaken for the size of a real file.
                    if (p.picture.empty()) sqlite3_bind_null(ins.st, 16);
                    else ins.Int(16, p.pictureSize);
                    ins.NullOr(17, p.pictureSha256);
                    ins.Int(18, p.delivered);
                    ins.NullOr(19, p.direction);
                    ins.NullOr(20, p.area);
                    // 0 is a genuine stay of under a second, so "no stay" is -1 in memory and NULL
                    // in the table; Search turns it back.
                    if (p.stay < 0) sqlite3_bind_null(ins.st, 21);
                    else ins.Int(21, p.stay);
                    ins.NullOr(22, p.entryEventId);
                    ins.Done(db_);
                    // 1 for a stored row and 0 for an ignored duplicate; the rows the trigger
                    // writes to the index are not counted. The sum reaches the statistics only
                    // after the commit.
                    added += static_cast<std::uint64_t>(sqlite3_changes(db_));
                }
            }
            if (!links.empty()) {
                Stmt ins(db_, "INSERT INTO link_events(t, camera, address, online, reason) VALUES (?1,?2,?3,?4,?5)");
                for (const HistoryLink &l : links) {
                    ins.Int(1, l.timeMs);
                    ins.Text(2, l.camera);
                    ins.Text(3, l.address);
                    ins.Int(4, l.online);
                    ins.Text(5, l.reason);
                    ins.Done(db_);
                }
            }
            if (!commands_.empty()) {
                Stmt ins(db_, "INSERT INTO commands(t, who, source, camera, action, code, ok, result)"
                              " VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
                for (const HistoryCommand &c : commands_) {
                    ins.Int(1, c.timeMs);
                    ins.Text(2, c.who);
                    ins.Text(3, c.from);
                    ins.Text(4, c.camera);
                    ins.Text(5, c.action);
                    ins.Int(6, c.code);
                    ins.Int(7, c.ok);
                    ins.Text(8, c.result);
                    ins.Done(db_);
                }
            }
            if (!delivered_.empty()) {
                // Runs after the inserts, so a mark whose event is in this very batch finds its
                // row. A mark for an event that is not in the table changes nothing and is still
                // done with.
                Stmt up(db_, "UPDATE plate_events SET delivered = 1 WHERE event_id = ?1");
                for (const std::string &id : delivered_) {
                    up.Text(1, id);
                    up.Done(db_);
                }
            }
            if (!missing_.empty()) {
                Stmt up(db_, "UPDATE plate_events SET picture = NULL, picture_size = NULL, picture_sha256 = NULL"
                             " WHERE event_id = ?1");
                for (const std::string &id : missing_) {
                    up.Text(1, id);
                    up.Done(db_);
                }
            }
            Exec(db_, "COMMIT", "commit");
        } catch (...) {
            // The result is not looked at: on some errors, such as a full disk, SQLite may have
            // rolled back already, and the first error is the one worth reporting.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> lock(smu_);
        stats_.writeErrors++;
        // A failing disk fails every batch: one line a minute.
        if (MonoUs() - lastErrorLogUs_ > 60000000 || lastErrorLogUs_ == 0) {
            lastErrorLogUs_ = MonoUs();
            Log(kError, "history: %s: write of %zu plate, %zu link events failed (%" PRIu64 " so far): %s",
                path_.c_str(), plates.size(), links.size(), stats_.writeErrors, LogText(e.what()).c_str());
        }
        // Marks and commands are kept for the next try; bounded.
        if (delivered_.size() > 100000) delivered_.erase(delivered_.begin(), delivered_.begin() + 50000);
        // The oldest half goes: with 10001 commands waiting, 5000 are dropped and 5001 stay.
        if (commands_.size() > 10000) commands_.erase(commands_.begin(), commands_.begin() + 5000);
        if (missing_.size() > 100000) missing_.erase(missing_.begin(), missing_.begin() + 50000);
        return false;
    }
    // Cleared only once COMMIT has succeeded. wmu_ has been held since the queues were read, so
    // nothing added meanwhile can be thrown away unwritten.
    delivered_.clear();
    commands_.clear();
    missing_.clear();
    std::lock_guard<std::mutex> lock(smu_);
    stats_.events += added;
    return true;
}

// fn runs with wmu_ held and a transaction open. It must use the connection it is given, must not
// begin or commit by itself, and must not call Commit, MarkDelivered or other methods that take
// wmu_, since the mutex is not recursive. An exception not derived from std::exception is rolled
// back too, but goes on to the caller.
bool EventStore::Transact(const std::function<void(sqlite3 *)> &fn, const std::string &what)
{
    std::lock_guard<std::mutex> lock(wmu_);
    if (!db_) return false;
    try {
        Exec(db_, "BEGIN IMMEDIATE", what);
        try {
            fn(db_);
            Exec(db_, "COMMIT", what);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> slock(smu_);
        stats_.writeErrors++;
        Log(kError, "history: %s: %s failed: %s", path_.c_str(), what.c_str(), LogText(e.what()).c_str());
        return false;
    }
    return true;
}

// Only queues the id. It shares wmu_ with the commits, so a caller can wait for a running batch or
// one retention chunk.
void EventStore::MarkDelivered(const std::string &eventId)
{
    std::lock_guard<std::mutex> lock(wmu_);
    delivered_.push_back(eventId);
}

void EventStore::MarkPictureMissing(const std::string &eventId)
{
    std::lock_guard<std::mutex> lock(wmu_);
    missing_.push_back(eventId);
}

void EventStore::AddCommand(HistoryCommand c)
{
    std::lock_guard<std::mutex> lock(wmu_);
    commands_.push_back(std::move(c));
}

// An idle connection if there is one, else a new one. Nothing limits how many are out at once;
// kReadersKept bounds just those kept afterwards. The caller must hand it back with GiveReader,
// also on an error.
EventStore::Reader *EventStore::TakeReader()
{
    {
        std::lock_guard<std::mutex> lock(rmu_);
        if (!readers_.empty()) {
            Reader *r = readers_.back();
            readers_.pop_back();
            return r;
        }
    }
    auto *r = new Reader;
    r->db = OpenConnection(false);
    return r;
}

// The statement on the connection must be finalised by now, as sqlite3_close refuses a connection
// with open statements. In Search, Stmt lives inside the try block and is gone on both paths.
void EventStore::GiveReader(Reader *r)
{
    std::lock_guard<std::mutex> lock(rmu_);
    if (readers_.size() < kReadersKept) {
        readers_.push_back(r);
        return;
    }
    sqlite3_close(r->db);
    delete r;
}

// Builds the SELECT from the conditions that are set, runs it on a pooled reader and fills one
// page, newest first. Values from the query are bound, not written into the SQL text.
HistoryPage EventStore::Search(const HistoryQuery &q)
{
    std::int64_t ct = 0, cid = 0;
    if (!q.cursor.empty() && !ParseCursor(q.cursor, &ct, &cid)) throw std::invalid_argument("cursor: not one this gateway gave out");
    std::string norm = NormalisePlate(q.plate);
    std::string sql = std::string("SELECT ") + kPlateColumns + ", norm FROM plate_events WHERE 1";
    std::string shortNeedle;   // one or two characters: compared here, in a bounded stretch
    std::vector<std::pair<int, std::string>> texts;   // bind index, value
    std::vector<std::pair<int, std::int64_t>> ints;
    int next = 1;
    // Records the value with its parameter number and returns the numbered placeholder. As the
    // number travels with the value, it makes no difference in which order the calls within one
    // expression are evaluated.
    auto text = [&](const std::string &v) {
        texts.emplace_back(next, v);
        return "?" + std::to_string(next++);
    };
    auto num = [&](std::int64_t v) {
        ints.emplace_back(next, v);
        return "?" + std::to_string(next++);
    };
    // A plate that normalises to nothing sets no condition, so it matches all events.
    if (!norm.empty()) {
        if (q.match == HistoryQuery::kExact) {
            sql += " AND norm = " + text(norm);
        } else if (q.match == HistoryQuery::kPrefix) {
            // 0xFF never occurs in UTF-8: every text with the prefix sorts below.
            sql += " AND norm >= " + text(norm) + " AND norm < " + text(norm + "\xFF");
        } else {
            size_t chars = 0;
            // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é12" is four
            // bytes but three characters, which is enough for one trigram.
            for (unsigned char b : norm) chars += (b & 0xC0) != 0x80;
            if (chars >= 3) {
                std::string phrase = "\"";
                // The quotes make the text one FTS5 phrase instead of query syntax, and a quote
                // inside is doubled: AB"1 becomes "AB""1".
                for (char c : norm) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
                phrase += "\"";
                sql += " AND id IN (SELECT rowid FROM plate_fts WHERE plate_fts MATCH " + text(phrase) + ")";
            } else {
                // Shorter than a trigram, no index helps: a scan, newest first,
                // of at most shortScanRows_ events a page.
                shortNeedle = norm;
            }
        }
    }
    if (!q.camera.empty()) sql += " AND camera = " + text(q.camera);
    if (!q.lane.empty()) sql += " AND lane = " + text(q.lane);
    if (q.fromMs) sql += " AND t >= " + num(q.fromMs);
    if (q.toMs) sql += " AND t < " + num(q.toMs);
    // Compares the pair in the order of the sort, so events with the same time are neither
    // repeated nor skipped. After c1000_7 come (1000, 6) and then (999, 9). Newer events arriving
    // between two requests do not shift the pages.
    if (!q.cursor.empty()) sql += " AND (t, id) < (" + num(ct) + ", " + num(cid) + ")";
    // With n = 0 the page would count as full before its first row, and the cursor would be taken
    // from an empty list.
    std::size_t n = std::max<std::size_t>(1, q.n);
    // One row more than asked for tells whether another page exists: for n = 50, a 51st row means
    // yes and is not returned. A short search reads a stretch of the table instead and filters it
    // in the loop.
    std::size_t limit = shortNeedle.empty() ? n + 1 : shortScanRows_;
    sql += " ORDER BY t DESC, id DESC LIMIT " + std::to_string(limit);

    HistoryPage page;
    Reader *r = TakeReader();
    try {
        Stmt st(r->db, sql);
        for (auto &[i, v] : texts) st.Text(i, v);
        for (auto &[i, v] : ints) st.Int(i, v);
        std::vector<std::int64_t> ids;
        int rc;
        std::size_t examined = 0;
        std::int64_t lastT = 0, lastId = 0;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            if (!shortNeedle.empty()) {
                ++examined;
                // Noted before the comparison, so that a stretch without a match still moves the
                // cursor on to its last event.
                lastT = sqlite3_column_int64(st.st, 4);
                lastId = sqlite3_column_int64(st.st, 0);
                if (st.Col(kNormColumn).find(shortNeedle) == std::string::npos) continue;
            }
            // This row is the extra one. The cursor names the last row returned, so the next page
            // begins with the row at hand.
            if (page.rows.size() == n) {
                const HistoryPlate &last = page.rows.back();
                page.nextCursor = "c" + std::to_string(last.timeMs) + "_" + std::to_string(ids.back());
                break;
            }
            HistoryPlate p;
            ids.push_back(sqlite3_column_int64(st.st, 0));
            p.eventId = st.Col(1);
            p.camera = st.Col(2);
            p.lane = st.Col(3);
            p.timeMs = sqlite3_column_int64(st.st, 4);
            p.plate = st.Col(5);
            p.plateHex = st.Col(6);
            p.color = st.Col(7);
            p.colorCode = sqlite3_column_int(st.st, 8);
            p.confidence = sqlite3_column_int(st.st, 9);
            for (int k = 0; k < 4; ++k) p.box[k] = sqlite3_column_int(st.st, 10 + k);
            p.picture = st.Col(14);
            p.pictureSize = sqlite3_column_int64(st.st, 15);
            p.pictureSha256 = st.Col(16);
            p.delivered = sqlite3_column_int(st.st, 17) != 0;
            p.direction = st.Col(18);
            p.area = st.Col(19);
            p.stay = sqlite3_column_type(st.st, 20) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.st, 20);
            p.entryEventId = st.Col(21);
            page.rows.push_back(std::move(p));
        }
        // The loop ends with ROW when it broke off at a full page and with DONE when the rows ran
        // out; other codes are errors, and a partial page must not pass for a complete one.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("history search: " + Err(r->db));
        // The stretch ended before the page was full: the next page goes on
        // from its last event (a short, even empty, page with a cursor).
        if (rc == SQLITE_DONE && !shortNeedle.empty() && examined == limit)
            page.nextCursor = "c" + std::to_string(lastT) + "_" + std::to_string(lastId);
    } catch (...) {
        GiveReader(r);
        throw;
    }
    GiveReader(r);
    return page;
}

HistoryStats EventStore::Stats()
{
    std::lock_guard<std::mutex> lock(smu_);
    return stats_;
}

// Takes effect at the next pass, because a pass under way works on its own copy.
void EventStore::SetRetention(HistoryRetention r)
{
    std::lock_guard<std::mutex> lock(wmu_);
    retention_ = r;
}

void EventStore::SetRemovedHook(std::function<void(const std::vector<std::string> &)> fn)
{
    std::lock_guard<std::mutex> lock(wmu_);
    removedHook_ = std::move(fn);
}

// Deletes by age first, then by size if still above the bound, oldest events first. The settings
// and the hook are copied at the start, and wmu_ is released between chunks, so the database may
// change between steps, or be closed, in which case the remaining steps do nothing.
void EventStore::RunRetention()
{
    HistoryRetention r;
    std::function<void(const std::vector<std::string> &)> hook;
    {
        std::lock_guard<std::mutex> lock(wmu_);
        if (!db_) return;
        r = retention_;
        hook = removedHook_;
    }
    std::vector<std::string> removedIds;
    std::uint64_t byAge = 0, bySize = 0, used = 0;
    // The write lock is taken for one chunk at a time: the writer thread's
    // batches (the plate path) get in between.
    auto locked = [this](const std::function<void()> &fn) {
        std::lock_guard<std::mutex> lock(wmu_);
        if (db_) fn();
    };
    // Deletes up to kDeleteChunk of the oldest matching events in one transaction and returns how
    // many. With 4500 matches the calls give 2000, 2000, 500 and 0, and the 0 ends the caller's
    // loop; a closed database gives 0 as well.
    auto removeChunk = [&](const std::string &where) -> std::uint64_t {
        std::uint64_t n = 0;
        locked([&] {
            Stmt pick(db_, "SELECT id, event_id FROM plate_events WHERE " + where + " ORDER BY t, id LIMIT " +
                               std::to_string(kDeleteChunk));
            std::vector<std::int64_t> ids;
            std::vector<std::string> names;
            while (sqlite3_step(pick.st) == SQLITE_ROW) {
                ids.push_back(sqlite3_column_int64(pick.st, 0));
                names.push_back(pick.Col(1));
            }
            if (ids.empty()) return;
            Exec(db_, "BEGIN IMMEDIATE", "retention");
            try {
                Stmt del(db_, "DELETE FROM plate_events WHERE id = ?1");
                for (std::int64_t id : ids) {
                    del.Int(1, id);
                    del.Done(db_);
                }
                Exec(db_, "COMMIT", "retention");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            // Added only after the commit, so the hook is not told of events whose deletion was
            // rolled back.
            removedIds.insert(removedIds.end(), names.begin(), names.end());
            n = ids.size();
        });
        return n;
    };
    try {
        if (r.maxAgeDays > 0) {
            // Worked out in 64 bits: 30 days are 2592000000 ms, more than a 32-bit int holds.
            std::int64_t cut = NowMs() - static_cast<std::int64_t>(r.maxAgeDays) * 86400000LL;
            std::string where = "t < " + std::to_string(cut);
            while (std::uint64_t k = removeChunk(where)) byAge += k;
            locked([&] {
                std::string old = "DELETE FROM link_events WHERE " + where + "; DELETE FROM commands WHERE " + where;
                Exec(db_, old.c_str(), "retention");
                // Bounded work on the trigram index's deletion marks; it
                // merges the rest as it goes.
                if (byAge) Exec(db_, "INSERT INTO plate_fts(plate_fts, rank) VALUES ('merge', 500)", "retention");
            });
        }
        locked([&] { used = UsedBytesLocked(); });
        if (r.maxBytes > 0 && used > r.maxBytes) {
            // Down to 90 % of the bound, so that the next check is not at
            // once due again.  Pages come free only once the trigram index
            // is rewritten, so the number of rows is estimated from the
            // bytes a row takes, and measured again after each round.
            std::uint64_t goal = r.maxBytes / 10 * 9;
            // Usually few rounds are needed, but the estimate may fall short; four is the limit,
            // and what is then still above the goal waits for a later pass.
            for (int round = 0; round < 4; ++round) {
                std::int64_t rows = 0, lastT = 0, lastId = 0;
                locked([&] {
                    used = UsedBytesLocked();
                    rows = PragmaInt(db_, "SELECT count(*) FROM plate_events");
                    if (used <= goal || rows <= 1) {
                        rows = 0;
                        return;
                    }
                    // The share of rows to drop equals the share of bytes to free. With 1000 rows,
                    // 1200000 bytes used and a goal of 900000, that is 1000 * 300000 / 1200000 + 1
                    // = 251; the 1 makes sure at least one row goes.
                    std::uint64_t excess = static_cast<std::uint64_t>(rows) * (used - goal) / used + 1;
                    excess = std::min<std::uint64_t>(excess, static_cast<std::uint64_t>(rows - 1));   // the newest stays
                    // Finds the last row to remove: for 251 rows, OFFSET 250 is the 251st oldest.
                    // The condition below includes it, and using id as well as t keeps newer
                    // events of the same millisecond.
                    lastId = PragmaInt(db_, ("SELECT id FROM plate_events ORDER BY t, id LIMIT 1 OFFSET " +
                                             std::to_string(excess - 1)).c_str());
                    lastT = PragmaInt(db_, ("SELECT t FROM plate_events WHERE id = " + std::to_string(lastId)).c_str());
                });
                // Also the way out when the database was closed meanwhile, as rows then keeps its
                // initial 0.
                if (rows == 0) break;
                std::string where = "(t, id) <= (" + std::to_string(lastT) + ", " + std::to_string(lastId) + ")";
                while (std::uint64_t k = removeChunk(where)) bySize += k;
                locked([&] {
                    Exec(db_, "INSERT INTO plate_fts(plate_fts) VALUES ('optimize')", "retention");
                    Exec(db_, "PRAGMA incremental_vacuum", "retention");
                });
            }
            // The audit trail and link events older than every kept plate event go with them.
            locked([&] {
                // If no plate event is left, min(t) is NULL and coalesce makes the limit 0, so
                // rows dated after 1970 stay.
                Exec(db_, "DELETE FROM link_events WHERE t < (SELECT coalesce(min(t), 0) FROM plate_events);"
                          "DELETE FROM commands WHERE t < (SELECT coalesce(min(t), 0) FROM plate_events)",
                     "retention");
            });
        }
        if (byAge || bySize) {
            locked([&] {
                // Returns the free pages to the file system; the checkpoint then moves the log
                // into the database and truncates it. A search still reading an older state can
                // hold the checkpoint back, and its result is not looked at.
                Exec(db_, "PRAGMA incremental_vacuum", "retention");
                sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            });
        }
    } catch (const std::exception &e) {
        // Chunks committed before the error stay deleted, so the counters and the hook below are
        // still served.
        Log(kError, "history: retention on %s failed: %s", path_.c_str(), LogText(e.what()).c_str());
    }
    locked([&] { used = UsedBytesLocked(); });
    {
        std::lock_guard<std::mutex> sl(smu_);
        stats_.removedAge += byAge;
        stats_.removedSize += bySize;
        // The counter is unsigned; without the min, a difference below zero would wrap to a huge
        // number.
        stats_.events -= std::min(stats_.events, byAge + bySize);
        stats_.bytes = used;
    }
    if (byAge) Log(kInfo, "history: removed %" PRIu64 " events older than %d days", byAge, r.maxAgeDays);
    if (bySize)
        Log(kInfo, "history: removed %" PRIu64 " oldest events for the size bound (%" PRIu64 " of %" PRIu64
            " bytes in use now)", bySize, used, r.maxBytes);
    // Called without a lock held, so the hook may use the store, and after the rows are gone. It
    // runs on whichever thread called RunRetention.
    if (hook && !removedIds.empty()) hook(removedIds);
}

void EventStore::BackgroundLoop()
{
    std::int64_t nextRetentionUs = 0;   // at once after the start
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(bgMu_);
            // Wakes after kFlushMs, or at once when Close sets stop_. bgMu_ is released before the
            // work begins, so Close can set the flag during a long pass.
            bgCv_.wait_for(lock, std::chrono::milliseconds(kFlushMs), [this] { return stop_; });
            if (stop_) return;
        }
        {
            std::lock_guard<std::mutex> lock(wmu_);
            CommitLocked({}, {});
            std::uint64_t used = UsedBytesLocked();
            std::lock_guard<std::mutex> sl(smu_);
            stats_.bytes = used;
        }
        if (MonoUs() >= nextRetentionUs) {
            RunRetention();
            // Counted from the end of the pass, so one that takes longer than a minute is not
            // followed immediately by another.
            nextRetentionUs = MonoUs() + kRetentionEveryMs * 1000LL;
        }
    }
}

}  // namespace qvgw
