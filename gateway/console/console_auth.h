// Operator access to the lane console: password hashes, sessions with their
// CSRF tokens, and the slow-down of wrong passwords.
//
// Passwords live in the config only as PBKDF2-HMAC-SHA256 hashes in the form
//   pbkdf2-sha256$ITERATIONS$SALT_HEX$KEY_HEX
// made by `qvparkd-passwd`.  Session tokens are random and kept only
// as their SHA-256, so neither a memory dump nor a timing of the lookup gives
// a usable cookie.
#pragma once

#include "account_store.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace console {

// ---- password hashes ---------------------------------------------------------

// New hashes get this many; older ones are redone at the next good login.
constexpr int kDefaultIterations = 600000;
constexpr int kMinIterations = 1000;

// A new hash of `password` with a fresh random salt; empty when the random
// source fails.
std::string HashPassword(const std::string &password, int iterations = kDefaultIterations);

// Whether `stored` is a well-formed hash; `why` gets the problem otherwise.
bool ParsePasswordHash(const std::string &stored, std::string *why);

// Constant-time check of `password` against a stored hash; false for a
// malformed hash.
bool VerifyPassword(const std::string &stored, const std::string &password);

// The iteration count of a well-formed hash, 0 otherwise.
int PasswordIterations(const std::string &stored);

// ---- random tokens -------------------------------------------------------------

// `bytes` random bytes from the system's source as lower-case hex; empty on
// failure.
std::string RandomHex(size_t bytes);

// Equal-length comparison that takes the same time wherever they differ.
bool SameSecret(const std::string &a, const std::string &b);

// ---- sessions --------------------------------------------------------------------

struct AuthSettings {
    // The operators' password as ParsePasswordHash accepts it; empty: nobody
    // can log in.  The name an operator gives at login is not secret: it says
    // who did what in the log.
    std::string passwordHash;
    // Accounts with roles in the database; when set, passwordHash is unused
    // and sessions are kept there (hashed), so they outlive a restart.
    std::shared_ptr<AccountStore> store;
    int iterations = kDefaultIterations;                 // for hashes redone at login
    std::chrono::milliseconds failDelay{1000};          // after every wrong password
    int lockoutAfter = 5;                                // wrong passwords in a row...
    std::chrono::seconds lockoutFor{60};                 // ...from one address
    // Guesses spread over many addresses (or one proxy's): the account
    // itself is locked after this many wrong passwords in a row, whoever
    // sent them.
    int accountLockoutAfter = 20;
    std::chrono::seconds accountLockoutFor{60};
    std::chrono::seconds idleLimit{8 * 3600};            // session unused this long ends
    size_t maxSessions = 64;                             // oldest dropped beyond it
};

enum class LoginResult { Ok, WrongPassword, LockedOut, AccountLocked, NoPassword, Internal };

struct Session {
    std::string user;
    Role role = Role::Admin;     // the single password's sessions may do everything
    std::string csrf;
    std::string address;
};

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    explicit Sessions(AuthSettings settings);

    // Checks the password.  On success `token` receives the new session's
    // cookie value and `session` its record.  A wrong password sleeps
    // failDelay before returning; `retryAfter` is set for LockedOut and
    // AccountLocked.  Begin and Finish, then the caller's own delay.
    LoginResult Login(const std::string &user, const std::string &password,
                      const std::string &address, std::string *token, Session *session,
                      std::chrono::seconds *retryAfter = nullptr);

    // The quick half of a login: refuses a locked-out address or account and
    // counts the attempt as wrong until Finish says otherwise (before the
    // check, so that parallel attempts cannot go beyond the limit).  Ok
    // means: go on to Finish.
    LoginResult Begin(const std::string &user, const std::string &address,
                      std::chrono::seconds *retryAfter = nullptr);
    // The slow half (the password hash), after an Ok from Begin.  A wrong
    // password returns at once: the caller holds its answer back
    // FailDelay() without holding a thread.
    LoginResult Finish(const std::string &user, const std::string &password,
                       const std::string &address, std::string *token, Session *session);
    std::chrono::milliseconds FailDelay() const { return settings_.failDelay; }

    // The live session of a cookie value; false when there is none or it
    // timed out.  `touch`: counts as use (an open live view does not, so that
    // an unattended page still times out).
    bool Find(const std::string &token, Session *session, bool touch = true);

    // Ends a session; false when there was none.
    bool Logout(const std::string &token);

    size_t Count();

    // For tests: pretend this much time has passed.
    void Advance(Clock::duration by);

private:
    struct Entry {
        Session session;
        Clock::time_point lastUse;
        Clock::time_point created;
    };
    struct Failures {
        int inRow = 0;
        Clock::time_point lockedUntil{};
    };

    Clock::time_point Now() const { return Clock::now() + skew_; }
    std::int64_t NowUnix() const;
    // The lock-out bucket of a name: its account, or one for all unknown names.
    std::string AccountKey(const std::string &user);
    void ExpireLocked(Clock::time_point now);

    AuthSettings settings_;
    std::mutex mu_;
    std::map<std::string, Entry> byDigest_;      // SHA-256 of the token -> session
    std::map<std::string, Failures> failures_;   // per client address
    std::map<std::string, Failures> accounts_;   // per account (one without a store)
    Clock::duration skew_{};
};

const char *LoginResultText(LoginResult r);

}  // namespace console
