/*
 * Hashes and checks passwords with PBKDF2, slows down guessing, and tracks logged-in sessions. A
 * login passes through Begin, which counts the attempt against the address and the account, and
 * then Finish, which does the slow hash without holding mu_ and on success clears both counts and
 * issues a token. Later requests bring that token back to Find, which looks it up by its digest.
 * Sessions live in the AccountStore when one is set and in byDigest_ otherwise, so the session
 * methods branch on settings_.store. The failure tables stay in memory in both modes, and mu_
 * guards them together with byDigest_.
 */
#include "console_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace console {

namespace {

constexpr const char *kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Bounds the time one check can take, and keeps the count within an int for the cast at the end of
// Parse.
constexpr int kMaxIterations = 10000000;

std::string ToHex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty and odd-length input is refused before *out is touched, but a bad digit midway leaves it
// partly filled, so use it only after true. "4a" becomes the byte 4 * 16 + 10 = 74.
bool FromHex(const std::string &hex, std::string *out)
{
    if (hex.empty() || hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

struct Parsed {
    int iterations = 0;
    std::string salt;
    std::string key;
};

// `why` may be null. On failure *p may already hold a salt or key; iterations is set only once
// every field has passed.
bool Parse(const std::string &stored, Parsed *p, std::string *why)
{
    auto fail = [why](const char *text) {
        if (why) *why = text;
        return false;
    };
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t d = stored.find('$', start);
        // Passing npos as the length takes the rest of the string. Empty fields are kept, so
        // "a$$b" gives three parts and the count of four below is exact.
        parts.push_back(stored.substr(start, d == std::string::npos ? d : d - start));
        if (d == std::string::npos) break;
        start = d + 1;
    }
    if (parts.size() != 4 || parts[0] != kScheme)
        return fail("not a pbkdf2-sha256$ITERATIONS$SALT$KEY hash (make one with qvparkd-passwd)");
    char *end = nullptr;
    long it = strtol(parts[1].c_str(), &end, 10);
    // *end catches trailing text such as "600000x". A number too large for long comes back from
    // strtol as LONG_MAX, which the upper bound refuses, and the range is tested before narrowing
    // to int.
    if (parts[1].empty() || *end != '\0' || it < kMinIterations || it > kMaxIterations)
        return fail("iteration count must be 1000 to 10000000");
    if (!FromHex(parts[2], &p->salt) || p->salt.size() < 8)
        return fail("salt must be at least 8 bytes in hex");
    // The exact length matters: VerifyPassword compares kKeyBytes bytes of this string without
    // looking at its size.
    if (!FromHex(parts[3], &p->key) || p->key.size() != kKeyBytes)
        return fail("key must be 32 bytes in hex");
    p->iterations = static_cast<int>(it);
    return true;
}

// Writes kKeyBytes bytes, so `key` must have that much room. Making and checking a hash both come
// through here and thus agree on digest and key length.
bool Derive(const std::string &password, const std::string &salt, int iterations,
            unsigned char *key)
{
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char *>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(kKeyBytes), key) == 1;
}

// Hashes the cookie text as it stands, not the bytes its hex digits encode. Saving and looking up
// must both use this form, or a session would not be found again.
std::string Digest(const std::string &token)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), md);
    return ToHex(md, sizeof md);
}

}  // namespace

std::string HashPassword(const std::string &password, int iterations)
{
    // Clamped rather than refused, so that Parse accepts what is made here: 500 becomes 1000.
    iterations = std::clamp(iterations, kMinIterations, kMaxIterations);
    unsigned char salt[kSaltBytes];
    unsigned char key[kKeyBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    // The length is given because a random salt may contain zero bytes, which would cut a C string
    // short.
    std::string saltText(reinterpret_cast<char *>(salt), sizeof salt);
    if (!Derive(password, saltText, iterations, key)) return {};
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
           ToHex(salt, sizeof salt) + "$" + ToHex(key, sizeof key);
}

bool ParsePasswordHash(const std::string &stored, std::string *why)
{
    Parsed p;
    return Parse(stored, &p, why);
}

// Salt and iteration count come from the stored hash, not from the settings, so hashes made with
// another count still verify.
bool VerifyPassword(const std::string &stored, const std::string &password)
{
    Parsed p;
    if (!Parse(stored, &p, nullptr)) return false;
    unsigned char key[kKeyBytes];
    if (!Derive(password, p.salt, p.iterations, key)) return false;
    return CRYPTO_memcmp(key, p.key.data(), kKeyBytes) == 0;
}

int PasswordIterations(const std::string &stored)
{
    Parsed p;
    return Parse(stored, &p, nullptr) ? p.iterations : 0;
}

// Asking for zero bytes gives the same empty result as a failing random source, so callers need to
// test only for empty.
std::string RandomHex(size_t bytes)
{
    std::vector<unsigned char> buf(bytes);
    if (bytes == 0 || RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return {};
    return ToHex(buf.data(), bytes);
}

bool SameSecret(const std::string &a, const std::string &b)
{
    // Two empty strings do not match, so a secret that was never set equals nothing.
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const char *LoginResultText(LoginResult r)
{
    switch (r) {
    case LoginResult::Ok: return "logged in";
    case LoginResult::WrongPassword: return "wrong password";
    case LoginResult::LockedOut: return "too many wrong passwords from this address; wait and try again";
    case LoginResult::AccountLocked: return "too many wrong passwords for this account; wait and try again";
    case LoginResult::NoPassword: return "no operator password is configured for the console";
    case LoginResult::Internal: return "the gateway could not start a session";
    }
    return "?";
}

// ---- sessions ------------------------------------------------------------------

Sessions::Sessions(AuthSettings settings) : settings_(std::move(settings)) {}

// Stored expiry times must still mean something after a restart, which steady_clock does not
// promise, hence the wall clock. Adding skew_ lets Advance move this clock along with Now().
std::int64_t Sessions::NowUnix() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + skew_).time_since_epoch()).count();
}

std::string Sessions::AccountKey(const std::string &user)
{
    if (!settings_.store) return std::string();
    Account a;
    // The "=" keeps real accounts apart from the empty key shared by unknown names. Invented names
    // therefore cannot make accounts_ grow.
    return settings_.store->Get(user, &a) ? "=" + a.name : std::string();
}

LoginResult Sessions::Login(const std::string &user, const std::string &password,
                            const std::string &address, std::string *token,
                            Session *session, std::chrono::seconds *retryAfter)
{
    LoginResult r = Begin(user, address, retryAfter);
    if (r != LoginResult::Ok) return r;
    r = Finish(user, password, address, token, session);
    // Begin and Finish have released mu_ by now, so this delay holds up only the calling thread.
    if (r == LoginResult::WrongPassword) std::this_thread::sleep_for(settings_.failDelay);
    return r;
}

LoginResult Sessions::Begin(const std::string &user, const std::string &address,
                            std::chrono::seconds *retryAfter)
{
    if (settings_.store ? settings_.store->Count() == 0 : settings_.passwordHash.empty())
        return LoginResult::NoPassword;
    // Looked up before mu_ is taken, so that the database read does not make other logins wait.
    const std::string key = AccountKey(user);
    // Counted before the check, so that parallel attempts cannot go beyond
    // the limit either; a good password clears the count.
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Now();
    auto wait = [&](Clock::time_point until) {
        // The cast drops fractions, so a second is added to avoid sending the caller back too
        // early: 59.4 s left is reported as 60.
        if (retryAfter)
            *retryAfter = std::chrono::duration_cast<std::chrono::seconds>(until - now) +
                          std::chrono::seconds(1);
    };
    // A locked account returns before failures_ is touched, so that attempt does not count against
    // the address.
    Failures &account = accounts_[key];
    if (account.lockedUntil > now) {
        wait(account.lockedUntil);
        return LoginResult::AccountLocked;
    }
    Failures &f = failures_[address];
    if (f.lockedUntil > now) {
        wait(f.lockedUntil);
        return LoginResult::LockedOut;
    }
    // With a limit of 5, the fifth attempt sets the lock but still goes on to Finish; the sixth is
    // refused. If the fifth password is right, Finish erases the entry and the lock with it. The
    // count restarts at 0 for the time after the lock.
    if (++f.inRow >= settings_.lockoutAfter) {
        f.inRow = 0;
        f.lockedUntil = now + settings_.lockoutFor;
    }
    if (++account.inRow >= settings_.accountLockoutAfter) {
        account.inRow = 0;
        account.lockedUntil = now + settings_.accountLockoutFor;
    }
    // Keep the table bounded against many source addresses.
    if (failures_.size() > 4096) {
        // Addresses under a running lock stay, so a flood of new ones cannot lift it. The current
        // address stays too, or the attempt just counted would be lost.
        for (auto it = failures_.begin(); it != failures_.end();)
            it = it->second.lockedUntil <= now && it->first != address
                     ? failures_.erase(it) : std::next(it);
    }
    return LoginResult::Ok;
}

LoginResult Sessions::Finish(const std::string &user, const std::string &password,
                             const std::string &address, std::string *token, Session *session)
{
    // These two values stand when there is no store: full rights, and the name as it was typed.
    // With a store the account's own role and name replace them.
    Role role = Role::Admin;
    std::string name = user;
    if (settings_.store) {
        Account a;
        if (!settings_.store->Get(user, &a)) {
            // The same work as for a known name: the answer's time tells
            // nothing about which names exist.
            static const std::string dummy = HashPassword("-", settings_.iterations);
            // The result is dropped on purpose: an unknown name is refused even if the password
            // matches the dummy.
            VerifyPassword(dummy, password);
            return LoginResult::WrongPassword;
        }
        if (!VerifyPassword(a.hash, password)) return LoginResult::WrongPassword;
        // Only here is the plain password at hand to make a stronger hash. A stored 100000 is
        // redone at 600000, while a higher count is left alone. If hashing fails, the old hash
        // stays and the login goes on.
        if (PasswordIterations(a.hash) < settings_.iterations) {
            std::string better = HashPassword(password, settings_.iterations);
            if (!better.empty()) settings_.store->SetHash(a.name, better, false);
        }
        role = a.role;
        name = a.name;
    } else {
        if (settings_.passwordHash.empty()) return LoginResult::NoPassword;
        if (!VerifyPassword(settings_.passwordHash, password)) return LoginResult::WrongPassword;
    }

    std::string t = RandomHex(32), csrf = RandomHex(32);
    if (t.empty() || csrf.empty()) return LoginResult::Internal;
    const std::string key = AccountKey(name);
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing the entries also lifts a lock that Begin set for this very attempt.
    failures_.erase(address);
    accounts_.erase(key);
    Session fresh{name, role, csrf, address};
    if (settings_.store) {
        StoredSession stored{Digest(t), name, csrf, address,
                             NowUnix() + std::chrono::duration_cast<std::chrono::seconds>(
                                             settings_.idleLimit).count()};
        if (!settings_.store->SaveSession(stored)) return LoginResult::Internal;
        // Trimmed after saving, so the new session is counted too. It carries the full idle limit,
        // while the store drops those closest to expiry.
        settings_.store->TrimSessions(settings_.maxSessions);
        *token = t;
        if (session) *session = fresh;
        return LoginResult::Ok;
    }
    Clock::time_point now = Now();
    ExpireLocked(now);
    // Makes room for the one about to be added: at 64 of 64 one goes, leaving 63 + 1. The empty()
    // test ends the loop when maxSessions is 0, where there would be no element to erase.
    while (byDigest_.size() >= settings_.maxSessions && !byDigest_.empty()) {
        auto oldest = std::min_element(byDigest_.begin(), byDigest_.end(),
            [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
        byDigest_.erase(oldest);
    }
    Entry e;
    e.session = fresh;
    e.lastUse = e.created = now;
    byDigest_[Digest(t)] = e;
    *token = t;
    if (session) *session = e.session;
    return LoginResult::Ok;
}

bool Sessions::Find(const std::string &token, Session *session, bool touch)
{
    if (token.empty()) return false;
    if (settings_.store) {
        // The database is the truth: a session of an account removed or
        // given a new password meanwhile (qvparkd-passwd) is gone.
        StoredSession st;
        Role role;
        std::int64_t now = NowUnix();
        std::string digest = Digest(token);
        if (!settings_.store->FindSession(digest, now, &st, &role)) return false;
        // The gap to the stored expiry is the time since the last write. With a limit of 28800, a
        // session saved at 1000 expires at 29800; use at 1059 gives a gap of 59 and no write, use
        // at 1060 writes. A session may thus end up to a minute early.
        std::int64_t expires =
            now + std::chrono::duration_cast<std::chrono::seconds>(settings_.idleLimit).count();
        // Not a write per request: once a minute is as good for an idle limit.
        if (touch && expires - st.expires >= 60) settings_.store->TouchSession(digest, expires);
        if (session) *session = Session{st.name, role, st.csrf, st.address};
        return true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Now();
    // Swept before the lookup, so that a touch cannot revive a session that has already timed out.
    ExpireLocked(now);
    auto it = byDigest_.find(Digest(token));
    if (it == byDigest_.end()) return false;
    if (touch) it->second.lastUse = now;
    if (session) *session = it->second.session;
    return true;
}

bool Sessions::Logout(const std::string &token)
{
    if (token.empty()) return false;
    if (settings_.store) return settings_.store->DeleteSession(Digest(token));
    std::lock_guard<std::mutex> lock(mu_);
    return byDigest_.erase(Digest(token)) > 0;
}

size_t Sessions::Count()
{
    if (settings_.store) return settings_.store->SessionCount(NowUnix());
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(Now());
    return byDigest_.size();
}

// Moves both clocks, so idle limits, lock-outs and stored expiry times all see the jump. Nothing
// is swept here; the next call that checks the time does it.
void Sessions::Advance(Clock::duration by)
{
    std::lock_guard<std::mutex> lock(mu_);
    skew_ += by;
}

// The caller must hold mu_. A session unused for exactly idleLimit still lives, and erase returns
// the next iterator, which keeps the loop valid. Sessions in the store are not touched.
void Sessions::ExpireLocked(Clock::time_point now)
{
    for (auto it = byDigest_.begin(); it != byDigest_.end();)
        it = now - it->second.lastUse > settings_.idleLimit ? byDigest_.erase(it) : std::next(it);
}

}  // namespace console
