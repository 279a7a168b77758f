/*
 * Keeps console accounts and their login sessions in one SQLite file through a single connection,
 * which Open makes and brings to the current schema before anything else may be called. Each
 * operation prepares its own statement, binds values, steps it and lets the destructor finalise
 * it, so no statement outlives its method. Sessions refer to accounts by name alone, with no
 * foreign key in the tables. Remove and SetHash therefore delete an account's sessions themselves,
 * and FindSession joins the two tables to get the role.
 */
#include "account_store.h"

#include <sqlite3.h>

namespace console {

namespace {

// A prepared statement that finalises itself.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    Stmt(sqlite3 *db, const char *sql)
    {
        // A failed prepare leaves s null. Binding to a null statement only returns an error and
        // Step then gives SQLITE_ERROR, so callers may bind first and check just the step.
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Stmt() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
    // Parameters count from 1, the columns in Col from 0. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so a temporary such as the string built from RoleName may be passed.
    void Text(int i, const std::string &v)
    {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
    std::string Col(int i)
    {
        // The text is fetched before its byte count, since fetching may convert the value and
        // change its size. NULL reads as an empty string.
        const unsigned char *p = sqlite3_column_text(s, i);
        return p ? std::string(reinterpret_cast<const char *>(p),
                               static_cast<size_t>(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
    int Step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
};

}  // namespace

// These words are what the role column stores and ParseRole reads back. Changing one makes
// existing rows with the old word read as Viewer.
const char *RoleName(Role r)
{
    switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
    }
    return "viewer";
}

// Matches exactly, case included, and leaves *out alone on failure; the readers below then fall
// back to Viewer.
bool ParseRole(const std::string &text, Role *out)
{
    for (Role r : {Role::Viewer, Role::Operator, Role::Admin})
        if (text == RoleName(r)) {
            *out = r;
            return true;
        }
    return false;
}

AccountStore::~AccountStore()
{
    // A failed open can still leave a handle that must be closed.
    if (db_) sqlite3_close(db_);
}

bool AccountStore::Exec(const char *sql, std::string *why)
{
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    // The message is copied before sqlite3_free releases it.
    if (why) *why = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return false;
}

bool AccountStore::Open(std::string *why)
{
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                 SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        // The handle is null only if SQLite could not allocate it; otherwise it carries the error
        // text.
        if (why) *why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // The gateway's writer may hold the file for a moment.
    sqlite3_busy_timeout(db_, 5000);
    if (!Exec("PRAGMA journal_mode=WAL", why)) return false;
    if (!Exec("CREATE TABLE IF NOT EXISTS console_schema (version INTEGER NOT NULL)", why))
        return false;
    int version = 0;
    {
        Stmt q(db_, "SELECT MAX(version) FROM console_schema");
        // MAX over an empty table yields one row holding NULL, which reads as 0, so a new file
        // counts as version 0. The block finalises the query before the tables are created.
        if (q.Step() == SQLITE_ROW) version = sqlite3_column_int(q.s, 0);
    }
    if (version > kSchemaVersion) {
        if (why) *why = "the accounts were written by a newer qvparkd (version " +
                        std::to_string(version) + ")";
        return false;
    }
    // The version row is committed together with the tables, so a file has both or neither.
    if (version < 1 &&
        !Exec("BEGIN IMMEDIATE;"
              "CREATE TABLE accounts (name TEXT PRIMARY KEY, role TEXT NOT NULL,"
              " hash TEXT NOT NULL, created INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
              "CREATE TABLE console_sessions (digest TEXT PRIMARY KEY, name TEXT NOT NULL,"
              " csrf TEXT NOT NULL, address TEXT NOT NULL, expires INTEGER NOT NULL);"
              "INSERT INTO console_schema (version) VALUES (1);"
              "COMMIT", why)) {
        // sqlite3_exec stops at the first failing statement, which can leave the transaction open.
        // The null argument keeps the first error's text in *why.
        Exec("ROLLBACK", nullptr);
        return false;
    }
    return true;
}

// False means no such account or a failed query; *out is then unchanged.
bool AccountStore::Get(const std::string &name, Account *out)
{
    Stmt q(db_, "SELECT name, role, hash FROM accounts WHERE name = ?");
    if (!q) return false;
    q.Text(1, name);
    if (q.Step() != SQLITE_ROW) return false;
    out->name = q.Col(0);
    if (!ParseRole(q.Col(1), &out->role)) out->role = Role::Viewer;
    out->hash = q.Col(2);
    return true;
}

std::vector<Account> AccountStore::List()
{
    std::vector<Account> all;
    Stmt q(db_, "SELECT name, role, hash FROM accounts ORDER BY name");
    while (q.Step() == SQLITE_ROW) {
        Account a;
        a.name = q.Col(0);
        if (!ParseRole(q.Col(1), &a.role)) a.role = Role::Viewer;
        a.hash = q.Col(2);
        all.push_back(a);
    }
    return all;
}

size_t AccountStore::Count()
{
    Stmt q(db_, "SELECT COUNT(*) FROM accounts");
    // An empty table and a failed query both give 0.
    return q.Step() == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(q.s, 0)) : 0;
}

bool AccountStore::Add(const Account &a, std::string *why)
{
    Stmt q(db_, "INSERT INTO accounts (name, role, hash) VALUES (?, ?, ?)");
    q.Text(1, a.name);
    q.Text(2, RoleName(a.role));
    q.Text(3, a.hash);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return true;
    if (why)
        *why = rc == SQLITE_CONSTRAINT ? "an account of that name exists" : sqlite3_errmsg(db_);
    return false;
}

bool AccountStore::SetHash(const std::string &name, const std::string &hash, bool endSessions)
{
    Stmt q(db_, "UPDATE accounts SET hash = ? WHERE name = ?");
    q.Text(1, hash);
    q.Text(2, name);
    // An UPDATE that matches no row still ends in SQLITE_DONE; the change count tells an unknown
    // name apart. Writing the same value again counts as a change.
    if (q.Step() != SQLITE_DONE || sqlite3_changes(db_) != 1) return false;
    if (!endSessions) return true;
    Stmt d(db_, "DELETE FROM console_sessions WHERE name = ?");
    d.Text(1, name);
    d.Step();
    return true;
}

bool AccountStore::SetRole(const std::string &name, Role role)
{
    Stmt q(db_, "UPDATE accounts SET role = ? WHERE name = ?");
    q.Text(1, RoleName(role));
    q.Text(2, name);
    return q.Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

bool AccountStore::Remove(const std::string &name)
{
    Stmt q(db_, "DELETE FROM accounts WHERE name = ?");
    q.Text(1, name);
    if (q.Step() != SQLITE_DONE || sqlite3_changes(db_) != 1) return false;
    Stmt d(db_, "DELETE FROM console_sessions WHERE name = ?");
    d.Text(1, name);
    d.Step();
    return true;
}

bool AccountStore::SaveSession(const StoredSession &s)
{
    Stmt q(db_, "INSERT OR REPLACE INTO console_sessions (digest, name, csrf, address, expires)"
                " VALUES (?, ?, ?, ?, ?)");
    q.Text(1, s.digest);
    q.Text(2, s.name);
    q.Text(3, s.csrf);
    q.Text(4, s.address);
    q.Int(5, s.expires);
    return q.Step() == SQLITE_DONE;
}

// True means the statement ran, even if no session has this digest; DeleteSession, by contrast,
// needs a deleted row.
bool AccountStore::TouchSession(const std::string &digest, std::int64_t expires)
{
    Stmt q(db_, "UPDATE console_sessions SET expires = ? WHERE digest = ?");
    q.Int(1, expires);
    q.Text(2, digest);
    return q.Step() == SQLITE_DONE;
}

bool AccountStore::DeleteSession(const std::string &digest)
{
    Stmt q(db_, "DELETE FROM console_sessions WHERE digest = ?");
    q.Text(1, digest);
    return q.Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

std::vector<StoredSession> AccountStore::LoadSessions(std::int64_t now)
{
    {
        // A session ends at its expiry second: with now = 1000, one expiring at 1000 is deleted
        // and one at 1001 stays. FindSession and SessionCount draw the same line.
        Stmt d(db_, "DELETE FROM console_sessions WHERE expires <= ?");
        d.Int(1, now);
        d.Step();
    }
    std::vector<StoredSession> all;
    Stmt q(db_, "SELECT digest, name, csrf, address, expires FROM console_sessions");
    while (q.Step() == SQLITE_ROW) {
        StoredSession s;
        s.digest = q.Col(0);
        s.name = q.Col(1);
        s.csrf = q.Col(2);
        s.address = q.Col(3);
        s.expires = sqlite3_column_int64(q.s, 4);
        all.push_back(s);
    }
    return all;
}

bool AccountStore::FindSession(const std::string &digest, std::int64_t now, StoredSession *s,
                               Role *role)
{
    // The role comes from the account at each lookup, so a SetRole shows at the next call, and a
    // session whose account is gone is not found.
    Stmt q(db_, "SELECT s.name, s.csrf, s.address, s.expires, a.role FROM console_sessions s"
                " JOIN accounts a ON a.name = s.name WHERE s.digest = ? AND s.expires > ?");
    q.Text(1, digest);
    q.Int(2, now);
    if (q.Step() != SQLITE_ROW) return false;
    s->digest = digest;
    s->name = q.Col(0);
    s->csrf = q.Col(1);
    s->address = q.Col(2);
    s->expires = sqlite3_column_int64(q.s, 3);
    if (!ParseRole(q.Col(4), role)) *role = Role::Viewer;
    return true;
}

void AccountStore::TrimSessions(size_t keep)
{
    // Keeps the sessions that expire last: with keep = 2 and expiries 100, 200 and 300, the one at
    // 100 goes. Zero deletes them all.
    Stmt q(db_, "DELETE FROM console_sessions WHERE digest NOT IN"
                " (SELECT digest FROM console_sessions ORDER BY expires DESC LIMIT ?)");
    q.Int(1, static_cast<std::int64_t>(keep));
    q.Step();
}

size_t AccountStore::SessionCount(std::int64_t now)
{
    Stmt q(db_, "SELECT COUNT(*) FROM console_sessions WHERE expires > ?");
    q.Int(1, now);
    return q.Step() == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(q.s, 0)) : 0;
}

}  // namespace console
