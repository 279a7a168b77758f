// Operator accounts and live sessions, kept in the gateway's history
// database (a table set of their own, with its own schema version), so that
// qvparkd-passwd can manage them and sessions outlive a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace console {

// What an account may do; each role has the rights of those before it.
enum class Role { Viewer = 0, Operator = 1, Admin = 2 };

const char *RoleName(Role r);
bool ParseRole(const std::string &text, Role *out);

struct Account {
    std::string name;
    Role role = Role::Viewer;
    std::string hash;       // pbkdf2-sha256$ITERATIONS$SALT$KEY
};

struct StoredSession {
    std::string digest;     // SHA-256 of the cookie token, hex
    std::string name;
    std::string csrf;
    std::string address;
    std::int64_t expires = 0;   // Unix seconds
};

class AccountStore {
public:
    static constexpr int kSchemaVersion = 1;

    explicit AccountStore(std::string path) : path_(std::move(path)) {}
    ~AccountStore();
    AccountStore(const AccountStore &) = delete;
    AccountStore &operator=(const AccountStore &) = delete;

    // Opens (and creates or migrates) the tables; `why` gets the problem.
    bool Open(std::string *why);

    bool Get(const std::string &name, Account *out);
    std::vector<Account> List();
    size_t Count();
    // false with `why` when the name is taken or the write fails.
    bool Add(const Account &a, std::string *why);
    // A new password ends the account's sessions; the same one hashed anew
    // (`endSessions` false) does not.
    bool SetHash(const std::string &name, const std::string &hash, bool endSessions = true);
    bool SetRole(const std::string &name, Role role);
    // Also ends the account's sessions.
    bool Remove(const std::string &name);

    bool SaveSession(const StoredSession &s);
    bool TouchSession(const std::string &digest, std::int64_t expires);
    bool DeleteSession(const std::string &digest);
    // The sessions not expired at `now`; expired ones are deleted.
    std::vector<StoredSession> LoadSessions(std::int64_t now);
    // A live session and its account's role now (a removed account has none).
    bool FindSession(const std::string &digest, std::int64_t now, StoredSession *s, Role *role);
    // Drops the sessions closest to expiry beyond `keep`.
    void TrimSessions(size_t keep);
    size_t SessionCount(std::int64_t now);

private:
    bool Exec(const char *sql, std::string *why);

    std::string path_;
    sqlite3 *db_ = nullptr;
};

}  // namespace console
