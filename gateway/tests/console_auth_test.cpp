// The console's password hashes and sessions.
#include "console_auth.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <set>
#include <thread>

using namespace console;
using namespace std::chrono_literals;

namespace {

// PBKDF2-HMAC-SHA256 of "passwordPASSWORDpassword" with the salt
// "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096 rounds: the published test
// vector (first 32 bytes), in the stored form.
const char kVectorHash[] =
    "pbkdf2-sha256$4096$"
    "73616c7453414c5473616c7453414c5473616c7453414c5473616c7453414c5473616c74$"
    "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1";

// Settings small enough for a test to reach each limit: three wrong passwords lock an address, a
// fourth session pushes one out, and the hash uses the fewest rounds allowed. Tests that need the
// account-wide limit set it themselves.
AuthSettings Quick(const std::string &password)
{
    AuthSettings a;
    a.passwordHash = HashPassword(password, kMinIterations);
    a.failDelay = 50ms;
    a.lockoutAfter = 3;
    a.lockoutFor = 60s;
    a.idleLimit = 10min;
    a.maxSessions = 3;
    return a;
}

}  // namespace

// The fixed vector shows that the derivation agrees with the standard; hashes made and checked by
// the same code could be wrong together and still match.
TEST(ConsolePassword, KnownVectorAndFreshHashes)
{
    EXPECT_TRUE(VerifyPassword(kVectorHash, "passwordPASSWORDpassword"));
    // Differs from the right password only in the case of the last letter.
    EXPECT_FALSE(VerifyPassword(kVectorHash, "passwordPASSWORDpassworD"));
    EXPECT_FALSE(VerifyPassword(kVectorHash, ""));

    std::string a = HashPassword("门岗 secret", kMinIterations);
    std::string b = HashPassword("门岗 secret", kMinIterations);
    std::string why;
    ASSERT_TRUE(ParsePasswordHash(a, &why)) << why;
    EXPECT_NE(a, b) << "every hash has its own salt";
    // The stored form must not contain the password in the clear.
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_TRUE(VerifyPassword(a, "门岗 secret"));
    EXPECT_TRUE(VerifyPassword(b, "门岗 secret"));
    // A trailing space counts: passwords are compared as given, not trimmed.
    EXPECT_FALSE(VerifyPassword(a, "门岗 secret "));
    EXPECT_EQ(HashPassword("x").rfind("pbkdf2-sha256$600000$", 0), 0u) << "default rounds";
}

TEST(ConsolePassword, MalformedHashesAreRefused)
{
    const std::string key(64, 'a');
    const std::string salt = "00112233445566778899aabbccddeeff";
    // Entries ending in '$' lack only their key, which the loop adds. The others are complete as
    // written.
    const char *cases[] = {
        "",
        "secret",                                     // a password, not a hash
        "pbkdf2-sha1$200000$00112233445566778899aabbccddeeff$" "aa",
        "pbkdf2-sha256$200000$00112233445566778899aabbccddeeff",          // no key
        "pbkdf2-sha256$999$00112233445566778899aabbccddeeff$",            // too few rounds
        "pbkdf2-sha256$20x0$00112233445566778899aabbccddeeff$",
        "pbkdf2-sha256$200000$0011zz$",                                   // bad hex
        "pbkdf2-sha256$200000$0011$",                                     // short salt
        "pbkdf2-sha256$200000$00112233445566778899aabbccddeeff$abcd",     // short key
        "pbkdf2-sha256$200000$00112233445566778899aabbccddeeff$" "aa$x",  // extra field
    };
    for (std::string c : cases) {
        // Adding the valid 64-digit key leaves only the named defect. The entry with 999 rounds,
        // for example, has a good salt and key, so its refusal must come from the round count.
        if (c.size() && c.back() == '$') c += key;
        std::string why;
        EXPECT_FALSE(ParsePasswordHash(c, &why)) << c;
        EXPECT_FALSE(why.empty()) << c;
        // A hash that does not parse must also fail verification, not only the parser.
        EXPECT_FALSE(VerifyPassword(c, "secret")) << c;
    }
    // The counterpart to the table: the same salt and key with 200000 rounds are accepted, so the
    // refusals above are not caused by these two values.
    std::string why;
    EXPECT_TRUE(ParsePasswordHash("pbkdf2-sha256$200000$" + salt + "$" + key, &why)) << why;
}

// Two users log in with the one shared password, and each gets a session of its own. The cookie
// token finds the session, while the CSRF token is a separate value stored inside it.
TEST(ConsoleSessions, LoginFindLogout)
{
    Sessions s(Quick("pw-1"));
    std::string token, token2;
    Session info;
    ASSERT_EQ(s.Login("alice", "pw-1", "127.0.0.1", &token, &info), LoginResult::Ok);
    ASSERT_EQ(s.Login("bob", "pw-1", "127.0.0.9", &token2, nullptr), LoginResult::Ok);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(info.csrf.size(), 64u);
    EXPECT_NE(token, info.csrf);
    EXPECT_NE(token, token2);
    EXPECT_EQ(info.user, "alice");

    Session found;
    ASSERT_TRUE(s.Find(token, &found));
    EXPECT_EQ(found.user, "alice");
    EXPECT_EQ(found.csrf, info.csrf);
    EXPECT_EQ(found.address, "127.0.0.1");
    EXPECT_FALSE(s.Find("", nullptr));
    // One character short: a partial token must not find the session.
    EXPECT_FALSE(s.Find(token.substr(1), nullptr));
    EXPECT_FALSE(s.Find(info.csrf, nullptr)) << "the CSRF token is no cookie";

    EXPECT_TRUE(s.Logout(token));
    EXPECT_FALSE(s.Find(token, nullptr));
    // Logging out twice is harmless, but the second call reports that there was nothing to end.
    EXPECT_FALSE(s.Logout(token));
    EXPECT_TRUE(s.Find(token2, nullptr)) << "other sessions stay";
}

TEST(ConsoleSessions, WrongPasswordIsSlowAndLocksOutOneAddress)
{
    Sessions s(Quick("pw-2"));
    std::string token;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Login("op", "PW-2", "10.0.0.1", &token, nullptr), LoginResult::WrongPassword);
    // The refusal must take at least the failDelay of 50 ms set in Quick.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_TRUE(token.empty());
    // An empty password counts as a wrong one: it is the second of the three that lead to the
    // lock.
    EXPECT_EQ(s.Login("op", "", "10.0.0.1", &token, nullptr), LoginResult::WrongPassword);
    EXPECT_EQ(s.Login("op", "x", "10.0.0.1", &token, nullptr), LoginResult::WrongPassword);

    // Third wrong one in a row: even the right password is refused now,
    // without being checked, and says when to try again.
    std::chrono::seconds retry{0};
    EXPECT_EQ(s.Login("op", "pw-2", "10.0.0.1", &token, nullptr, &retry), LoginResult::LockedOut);
    EXPECT_GT(retry.count(), 0);
    // The lock lasts 60 s; the extra second leaves room for rounding up.
    EXPECT_LE(retry.count(), 61);
    EXPECT_EQ(s.Count(), 0u);

    // Another address is not affected; a good login clears its count.
    EXPECT_EQ(s.Login("op", "bad", "10.0.0.2", &token, nullptr), LoginResult::WrongPassword);
    EXPECT_EQ(s.Login("op", "bad", "10.0.0.2", &token, nullptr), LoginResult::WrongPassword);
    // Two wrong ones stay below the limit of three, so this login is checked and succeeds, and it
    // sets the address's count back to zero.
    EXPECT_EQ(s.Login("op", "pw-2", "10.0.0.2", &token, nullptr), LoginResult::Ok);
    // Without that reset this would be the third wrong one, and the login on the next line would
    // be locked out.
    EXPECT_EQ(s.Login("op", "bad", "10.0.0.2", &token, nullptr), LoginResult::WrongPassword);
    EXPECT_EQ(s.Login("op", "pw-2", "10.0.0.2", &token, nullptr), LoginResult::Ok);

    // Moves the clock that Sessions goes by, so the test need not wait; 61 s is just past the lock
    // of 60 s.
    s.Advance(61s);
    EXPECT_EQ(s.Login("op", "pw-2", "10.0.0.1", &token, nullptr), LoginResult::Ok);
}

TEST(ConsoleSessions, GuessesFromManyAddressesLockTheAccountForEveryone)
{
    AuthSettings a = Quick("pw-5");
    // Three addresses with two guesses each make exactly six, while each address stays under its
    // own limit of three.
    a.accountLockoutAfter = 6;
    a.accountLockoutFor = 30s;
    Sessions s(a);
    std::string token;
    // Two guesses each from three addresses: none reaches its own limit.
    for (const char *addr : {"10.1.0.1", "10.1.0.2", "10.1.0.3"})
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(s.Login("op", "guess", addr, &token, nullptr), LoginResult::WrongPassword) << addr;
    // The account is locked: another guess and the right password alike,
    // from an address never seen and under any name, without a check.
    std::chrono::seconds retry{0};
    // Begin alone already reports the lock, before any password is given.
    EXPECT_EQ(s.Begin("eve", "10.1.0.9", &retry), LoginResult::AccountLocked);
    EXPECT_GT(retry.count(), 0);
    EXPECT_LE(retry.count(), 31);
    EXPECT_EQ(s.Login("op", "pw-5", "10.1.0.10", &token, nullptr), LoginResult::AccountLocked);
    EXPECT_EQ(s.Count(), 0u);
    s.Advance(31s);
    EXPECT_EQ(s.Login("op", "pw-5", "10.1.0.10", &token, nullptr), LoginResult::Ok);
    // A good login clears the account's count as well as the address's.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.Login("op", "guess", "10.1.0." + std::to_string(20 + i), &token, nullptr),
                  LoginResult::WrongPassword);
    // Five wrong ones stay one below the limit of six, so the right password still gets through.
    EXPECT_EQ(s.Login("op", "pw-5", "10.1.0.30", &token, nullptr), LoginResult::Ok);
    EXPECT_EQ(s.Login("op", "guess", "10.1.0.31", &token, nullptr), LoginResult::WrongPassword);
    // Had the count not been cleared, five and one would make six and this would be AccountLocked.
    EXPECT_EQ(s.Begin("op", "10.1.0.32"), LoginResult::Ok);
}

// Login in two steps: Begin decides quickly whether an attempt may go on and counts it; Finish
// checks the password. Counting at Begin means that attempts still waiting for their check already
// use up the limit.
TEST(ConsoleSessions, BeginRefusesWithoutTheSlowCheckAndFinishDoesIt)
{
    Sessions s(Quick("pw-6"));
    std::string token;
    Session info;
    ASSERT_EQ(s.Begin("op", "10.2.0.1"), LoginResult::Ok);
    // The failed check must not count a second time. With one Begin and one Finish both counted,
    // the third Begin below would already be refused.
    EXPECT_EQ(s.Finish("op", "nope", "10.2.0.1", &token, &info), LoginResult::WrongPassword);
    EXPECT_TRUE(token.empty());
    ASSERT_EQ(s.Begin("op", "10.2.0.1"), LoginResult::Ok);
    ASSERT_EQ(s.Begin("op", "10.2.0.1"), LoginResult::Ok);   // third: the limit is reached
    EXPECT_EQ(s.Begin("op", "10.2.0.1"), LoginResult::LockedOut);
    ASSERT_EQ(s.Begin("op", "10.2.0.2"), LoginResult::Ok);
    // The session carries the name given to Finish, not the one given to Begin.
    EXPECT_EQ(s.Finish("ann", "pw-6", "10.2.0.2", &token, &info), LoginResult::Ok);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(info.user, "ann");
    EXPECT_TRUE(s.Find(token, nullptr));
}

// Eight threads guess at once from one address. If attempts were counted only after the check,
// more than three could slip in before the first failure was recorded.
TEST(ConsoleSessions, ParallelGuessesStopAtTheLimit)
{
    AuthSettings a = Quick("pw-3");
    // A longer delay than in Quick, so that the attempts overlap.
    a.failDelay = 200ms;
    Sessions s(a);
    std::atomic<int> wrong{0}, locked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // Each thread has its own token string, since Login writes through the pointer.
            std::string t;
            LoginResult r = s.Login("op", "guess", "10.0.0.3", &t, nullptr);
            (r == LoginResult::WrongPassword ? wrong : locked)++;
        });
    for (auto &t : threads) t.join();
    // The split must be exact whatever order the threads run in: three checked, five turned away.
    EXPECT_EQ(wrong.load(), 3);
    EXPECT_EQ(locked.load(), 5);
}

// Covers both ways a session ends without logout: being pushed out at the limit of three, and ten
// minutes without use. The steps of one second give each session a distinct time of last use.
TEST(ConsoleSessions, IdleSessionsEndAndTheOldestMakeRoom)
{
    Sessions s(Quick("pw-4"));
    std::string a, b, c, d;
    ASSERT_EQ(s.Login("a", "pw-4", "h", &a, nullptr), LoginResult::Ok);
    s.Advance(1s);
    ASSERT_EQ(s.Login("b", "pw-4", "h", &b, nullptr), LoginResult::Ok);
    s.Advance(1s);
    ASSERT_EQ(s.Login("c", "pw-4", "h", &c, nullptr), LoginResult::Ok);
    s.Advance(1s);
    EXPECT_TRUE(s.Find(a, nullptr));        // a is now the most recently used
    // The fourth login must remove one session. By last use the order is b (1 s), c (2 s), a (3
    // s), so b goes although a is older.
    ASSERT_EQ(s.Login("d", "pw-4", "h", &d, nullptr), LoginResult::Ok);
    EXPECT_EQ(s.Count(), 3u);
    EXPECT_FALSE(s.Find(b, nullptr)) << "least recently used goes first";
    EXPECT_TRUE(s.Find(a, nullptr));

    // A look without touching (the live stream) does not keep it alive.
    s.Advance(9min);
    EXPECT_TRUE(s.Find(c, nullptr, false));
    EXPECT_TRUE(s.Find(d, nullptr));
    // Now 11 minutes have passed since a and c were last used, beyond the limit of ten; d was
    // touched two minutes ago and stays.
    s.Advance(2min);
    EXPECT_FALSE(s.Find(c, nullptr, false));
    EXPECT_FALSE(s.Find(a, nullptr));
    EXPECT_TRUE(s.Find(d, nullptr));
}

TEST(ConsoleSessions, NoPasswordNoLogin)
{
    // Default settings hold no password hash. Login must then refuse everyone, the empty password
    // included, rather than treat "nothing set" as a match.
    Sessions s(AuthSettings{});
    std::string t;
    EXPECT_EQ(s.Login("op", "", "h", &t, nullptr), LoginResult::NoPassword);
    EXPECT_EQ(s.Login("op", "anything", "h", &t, nullptr), LoginResult::NoPassword);
    EXPECT_TRUE(t.empty());
}

TEST(ConsoleTokens, RandomAndCompared)
{
    std::set<std::string> seen;
    // 16 bytes give 32 hex digits. A repeat among 100 draws of 128 bits would mean a broken
    // generator, not bad luck.
    for (int i = 0; i < 100; i++) {
        std::string t = RandomHex(16);
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(t).second);
    }
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    // A common prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(SameSecret("abc", "abcd"));
    EXPECT_FALSE(SameSecret("", "")) << "no token is never a match";
}

// Accounts in a database file: sessions are rows there, so a second reader
// (the gateway after a restart) finds them, a role change counts at once,
// and the expiry is the stored one.
TEST(ConsoleAccounts, StoredSessionsRolesAndRehash)
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/qvconsole-accounts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto store = std::make_shared<AccountStore>(std::string(dir) + "/history.db");
    std::string why;
    ASSERT_TRUE(store->Open(&why)) << why;
    ASSERT_TRUE(store->Add({"ana", Role::Operator, HashPassword("pw-a", kMinIterations)}, &why)) << why;
    // A name already present is refused even with another role and password, so adding cannot
    // overwrite an account.
    EXPECT_FALSE(store->Add({"ana", Role::Admin, HashPassword("x", kMinIterations)}, &why));

    AuthSettings a;
    a.store = store;
    // Differs from the rounds ana's hash was made with, which lets the test see the hash being
    // renewed at login, when the plain password is at hand.
    a.iterations = 2000;
    a.failDelay = 0ms;
    a.idleLimit = 10min;
    Sessions first(a);
    std::string token;
    Session s;
    ASSERT_EQ(first.Login("ana", "pw-a", "h", &token, &s), LoginResult::Ok);
    EXPECT_EQ(s.role, Role::Operator);
    Account stored;
    ASSERT_TRUE(store->Get("ana", &stored));
    EXPECT_EQ(PasswordIterations(stored.hash), 2000) << "redone at the current count";
    EXPECT_TRUE(VerifyPassword(stored.hash, "pw-a"));

    // Shares only the store with the first object, so whatever it finds must have come from the
    // database.
    Sessions second(a);
    Session found;
    ASSERT_TRUE(second.Find(token, &found));
    EXPECT_EQ(found.csrf, s.csrf);
    EXPECT_EQ(found.user, "ana");
    // The session was opened as Operator; the next Find must give the new role without another
    // login.
    ASSERT_TRUE(store->SetRole("ana", Role::Viewer));
    ASSERT_TRUE(second.Find(token, &found));
    EXPECT_EQ(found.role, Role::Viewer);

    std::string none;
    // The same result as for a wrong password, so the answer does not tell which account names
    // exist.
    EXPECT_EQ(first.Login("nobody", "pw-a", "h", &none, nullptr), LoginResult::WrongPassword);
    EXPECT_TRUE(none.empty());
    // One minute past the idle limit of ten.
    first.Advance(11min);
    EXPECT_FALSE(first.Find(token, nullptr)) << "expired in the database";
    EXPECT_EQ(first.Count(), 0u);
}
