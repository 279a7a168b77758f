// The console and API over HTTPS: the certificate made at first start (its
// fingerprint in the log is the one served, kept and reused, its key private),
// a certificate the site gives (signed by a CA made here), session cookies
// marked Secure, and the rules for plain HTTP in the configuration check.
#include "gw_testkit.h"
#include "http_tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

using namespace gwtest;

namespace {

// The tests start gateways through the kit's Gateway, with a TOML text that HttpsToml or TomlFor
// builds, and wait for a line in the log before they send a request. The fingerprint read from the
// log is then compared with the one TlsExchange reports for the served certificate. State passes
// between runs through the test's directory: the tls files are meant to carry over, while
// qvparkd.log is removed before another start, so that no wait is met by an older run's line. The
// openssl command line makes the site's certificates and inspects those the gateway made. The
// configuration check runs the program with --check instead and judges its exit code and output.
void Shell(const std::string &cmd)
{
    // A failed ASSERT_EQ returns from Shell only: the test is marked as failed, but the caller
    // goes on with its next line.
    ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// TomlFor's configuration with TLS on: httpKeys go into [http], tlsTable
// into [http.tls].
std::string HttpsToml(const std::string &dir, int cameraPort, int httpPort, const std::string &tlsTable,
                      const std::string &httpKeys = "")
{
    std::string t = TomlFor(dir, "https", cameraPort, FreePort(), httpPort);
    // The replaced text is 12 characters, the newline included, and it stands inside [http], so
    // httpKeys land in that table. The line has to go even when httpKeys is empty, because TOML
    // does not allow tls to be both a value and the table [http.tls]. If TomlFor stopped writing
    // exactly this line, find would give npos and replace would throw.
    size_t at = t.find("tls = false\n");
    t.replace(at, 12, httpKeys);
    // The table goes at the very end because in TOML each key belongs to the last header above it;
    // anything appended later would become a key of [http.tls].
    return t + "[http.tls]\n" + tlsTable;
}

// The fingerprint of the last certificate line of the log.
std::string LoggedFingerprint(const std::string &log)
{
    // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make the 95 characters, and
    // base64 turns 32 bytes into 44 characters with padding. The key digest has to be there for a
    // match, but only the first group is returned.
    static const std::regex rx("certificate SHA-256 fingerprint ([0-9A-F:]{95}), public key sha256//([A-Za-z0-9+/=]{44})");
    std::string last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), rx); it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    // Empty when no line matched, so a caller must check that before it takes two equal results
    // for the same certificate.
    return last;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// path that cannot be read gives 0, which equals neither 0600 nor 0700, so a missing key fails the
// check.
mode_t Mode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Get(int port, const std::string &path)
{
    return Request("GET", path, "127.0.0.1:" + std::to_string(port));
}

// What the made certificate names, from the configuration's texts: host
// names and addresses only, never the configuration's syntax or OpenSSL's.
TEST(Https, NamesOfTheMadeCertificate)
{
    const std::vector<std::string> loop = {"localhost", "127.0.0.1", "::1"};
    // Appends the loopback names after the given ones. The order counts, since whole vectors are
    // compared: host of the URL, listen address, then loopback names.
    auto with = [&](std::vector<std::string> v) {
        v.insert(v.end(), loop.begin(), loop.end());
        return v;
    };
    struct Case {
        std::string listen, url;
        std::vector<std::string> names;
    } cases[] = {
        {"127.0.0.1", "https://127.0.0.1:8080", {"127.0.0.1", "localhost", "::1"}},
        {"10.20.0.5", "https://Gate-1.Example:8443/", with({"gate-1.example", "10.20.0.5"})},
        {"10.20.0.5", "https://[fd00::5]:8443", with({"fd00::5", "10.20.0.5"})},
        {"::1", "https://[::1]:8443", {"::1", "localhost", "127.0.0.1"}},
        // Text that OpenSSL's configuration syntax would read as more names.
        {"10.20.0.5", "https://a.example,DNS:evil.example:8443", with({"10.20.0.5"})},
        {"10.20.0.5", "https://a.example\nDNS:evil:8443", with({"10.20.0.5"})},
        {"10.20.0.5", "https://user@host.example:8443", with({"10.20.0.5"})},
        {"10.20.0.5", "https://" + std::string(300, 'a') + ":8443", with({"10.20.0.5"})},
        {"10.20.0.5", "https://-.example..x:1", with({"10.20.0.5"})},
        {"10.20.0.5", "not a url", with({"10.20.0.5"})},
    };
    for (const Case &c : cases) EXPECT_EQ(qvgw::CertificateNames(c.listen, c.url), c.names) << c.listen << " " << c.url;
    // Every address: the machine's own name, never 0.0.0.0 or ::.
    for (const char *any : {"0.0.0.0", "::"}) {
        // The machine's own name differs from host to host, so the full list is not compared here,
        // only the wildcard's absence and that localhost stands in it exactly once.
        std::vector<std::string> names = qvgw::CertificateNames(any, std::string("https://") + any + ":8443");
        EXPECT_EQ(std::count(names.begin(), names.end(), any), 0) << any;
        EXPECT_EQ(std::count(names.begin(), names.end(), "localhost"), 1) << any;
    }
}

// Three runs share one tls directory, and each starts from what the last one left: the first makes
// the certificate, the second must keep it, and the third must replace it because public_url asks
// for another name.
TEST(Https, MadeAtFirstStartServedAsLoggedKeptPrivateAndReused)
{
    std::string dir = TempDir("https-made");
    std::string tls = dir + "/state/tls";
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, HttpsToml(dir, cameraPort, httpPort, "dir = \"" + tls + "\"\n"));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("with TLS")) << gw.Log();
    std::string first = LoggedFingerprint(gw.Log());
    ASSERT_FALSE(first.empty()) << gw.Log();
    EXPECT_NE(gw.Log().find("made now in " + tls + "/https.crt"), std::string::npos) << gw.Log();

    // Trusting the generated certificate itself is enough: it names 127.0.0.1.
    std::string served, why;
    // The generated file serves as the client's only trust anchor, and served receives the
    // fingerprint seen on the connection, so the log, the file and the wire are tied together.
    Answer a = TlsExchange(httpPort, Get(httpPort, "/healthz"), tls + "/https.crt", &served, &why);
    EXPECT_EQ(a.status, 200) << why;
    EXPECT_EQ(served, first);
    EXPECT_EQ(Mode(tls + "/https.key"), 0600u);
    EXPECT_EQ(Mode(tls), 0700u);
    // An EC P-256 key; valid 825 days, not a day more.
    std::string crt = " -in " + tls + "/https.crt >/dev/null 2>&1";
    // The first command shows that the file parses as a certificate; the second ends in grep,
    // whose exit status is the result of the whole line.
    EXPECT_EQ(system(("openssl x509 -noout -text" + crt + " && openssl x509 -noout -text -in " + tls +
                      "/https.crt | grep -q 'NIST CURVE: P-256'").c_str()), 0);
    // With -checkend N openssl exits with 0 if the certificate is still valid N seconds from now.
    // Passing at 824 days and failing at 826 puts the end at about 825 days, with a day on each
    // side for the time that has passed since it was made.
    EXPECT_EQ(system(("openssl x509 -noout -checkend " + std::to_string(824 * 86400) + crt).c_str()), 0);
    EXPECT_NE(system(("openssl x509 -noout -checkend " + std::to_string(826 * 86400) + crt).c_str()), 0);
    // Plain HTTP on the TLS port gets no answer.
    EXPECT_EQ(Exchange("127.0.0.1", httpPort, Get(httpPort, "/healthz"), 3000).status, -1);
    // The read API still wants its token over TLS.
    EXPECT_EQ(TlsExchange(httpPort, Get(httpPort, "/api/events"), tls + "/https.crt").status, 401);
    EXPECT_EQ(gw.Term(), 0);

    // Restarted (the key opened up meanwhile): the same certificate, the key
    // private again.
    chmod((tls + "/https.key").c_str(), 0644);
    // WaitLog looks for text that the first run has written as well, and the "made now" check
    // below must see nothing but the second run.
    unlink((dir + "/qvparkd.log").c_str());
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("with TLS")) << gw.Log();
    EXPECT_EQ(LoggedFingerprint(gw.Log()), first) << gw.Log();
    EXPECT_EQ(gw.Log().find("made now"), std::string::npos) << gw.Log();
    a = TlsExchange(httpPort, Get(httpPort, "/healthz"), tls + "/https.crt", &served, &why);
    EXPECT_EQ(a.status, 200) << why;
    EXPECT_EQ(served, first);
    // The mode was set to 0644 before this start, so 0600 here shows that the gateway tightens a
    // key it finds, not just one it creates.
    EXPECT_EQ(Mode(tls + "/https.key"), 0600u);
    EXPECT_EQ(gw.Term(), 0);

    // A public name the certificate does not hold: a new one that holds it.
    Gateway renamed(dir, HttpsToml(dir, cameraPort, httpPort, "dir = \"" + tls + "\"\n",
                                   "public_url = \"https://gate-7.example:" + std::to_string(httpPort) + "\"\n"));
    unlink((dir + "/qvparkd.log").c_str());
    renamed.Start();
    ASSERT_TRUE(renamed.WaitLog("with TLS")) << renamed.Log();
    // The same path now holds another certificate, which is why the exchange below, trusting that
    // file again, has to succeed with the second fingerprint and not the first.
    std::string second = LoggedFingerprint(renamed.Log());
    EXPECT_NE(second, first);
    EXPECT_NE(renamed.Log().find("it does not name gate-7.example"), std::string::npos) << renamed.Log();
    a = TlsExchange(httpPort, Request("GET", "/healthz", "gate-7.example"), tls + "/https.crt", &served, &why);
    EXPECT_EQ(a.status, 200) << why;
    EXPECT_EQ(served, second);
    FILE *p = popen(("openssl x509 -noout -ext subjectAltName -in " + tls + "/https.crt").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = "";
    // The output spreads over several lines, a heading and then the names, so they are all joined
    // before the search. The loopback address must still be there beside the new name.
    std::string san;
    while (fgets(buf, sizeof buf, p)) san += buf;
    pclose(p);
    EXPECT_NE(san.find("DNS:gate-7.example"), std::string::npos) << san;
    EXPECT_NE(san.find("IP Address:127.0.0.1"), std::string::npos) << san;
    EXPECT_EQ(renamed.Term(), 0);
}

// Two unrelated CAs are made: siteca signs the gateway's certificate, and otherca exists only to
// be the wrong trust anchor.
TEST(Https, GivenCertificateFromTheSitesCa)
{
    std::string dir = TempDir("https-given");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=siteca "
          "-keyout " + dir + "/ca.key -out " + dir + "/ca.crt");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=otherca "
          "-keyout " + dir + "/other.key -out " + dir + "/other.crt");
    WriteAll(dir + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
    Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=gate -keyout " + dir +
          "/gate.key -out " + dir + "/gate.csr");
    Shell("openssl x509 -req -in " + dir + "/gate.csr -CA " + dir + "/ca.crt -CAkey " + dir +
          "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/san.ext -out " + dir + "/gate.crt");
    FILE *p = popen(("openssl x509 -noout -fingerprint -sha256 -in " + dir + "/gate.crt").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = "";
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    std::string expected = buf;
    // openssl prints a label, '=', the fingerprint and a newline. The 95 characters after '=' have
    // the same form as LoggedFingerprint's result, so the two compare as plain strings.
    expected = expected.substr(expected.find('=') + 1, 95);

    int httpPort = FreePort();
    // dir is set along with the certificate files on purpose: the access check further down shows
    // that this directory is not even created when a certificate is given.
    Gateway gw(dir, HttpsToml(dir, FreePort(), httpPort,
                              "cert_file = \"" + dir + "/gate.crt\"\nkey_file = \"" + dir + "/gate.key\"\n"
                              "dir = \"" + dir + "/tls\"\n"));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("with TLS")) << gw.Log();
    EXPECT_EQ(LoggedFingerprint(gw.Log()), expected) << gw.Log();
    std::string served, why;
    Answer a = TlsExchange(httpPort, Get(httpPort, "/healthz"), dir + "/ca.crt", &served, &why);
    EXPECT_EQ(a.status, 200) << why;
    EXPECT_EQ(served, expected);
    // A client that trusts another CA refuses it: the check above can fail.
    a = TlsExchange(httpPort, Get(httpPort, "/healthz"), dir + "/other.crt", nullptr, &why);
    // Status -1 means no HTTP answer came back; the text in why then shows that the cause was the
    // unknown issuer and not, say, a refused connection.
    EXPECT_EQ(a.status, -1);
    EXPECT_NE(why.find("unable to get local issuer certificate"), std::string::npos) << why;
    // Nothing was made while a certificate was given.
    EXPECT_NE(access((dir + "/tls").c_str(), F_OK), 0);
    EXPECT_EQ(gw.Log().find("does not name"), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Term(), 0);

    // A public name the certificate does not hold: said at start.
    Gateway other(dir, HttpsToml(dir, FreePort(), httpPort,
                                 "cert_file = \"" + dir + "/gate.crt\"\nkey_file = \"" + dir + "/gate.key\"\n",
                                 "public_url = \"https://gate.example:8443\"\n"));
    unlink((dir + "/qvparkd.log").c_str());
    other.Start();
    ASSERT_TRUE(other.WaitLog("with TLS")) << other.Log();
    EXPECT_NE(other.Log().find("does not name gate.example (the host of http.public_url)"), std::string::npos)
        << other.Log();
    EXPECT_EQ(other.Term(), 0);
}

TEST(Https, SessionCookieIsSecureOverTlsOnly)
{
    std::string dir = TempDir("https-cookie");
    std::string bin = getenv("QVPARKD");
    // The password tool is taken from the directory of the gateway's program: build/qvparkd gives
    // build/qvparkd-passwd. Without a slash, rfind gives npos, adding 1 wraps to 0, and the bare
    // name is left for the shell to find in PATH.
    std::string passwd = bin.substr(0, bin.rfind('/') + 1) + "qvparkd-passwd";
    FILE *p = popen(("echo booth-pass-1 | " + passwd + " --iterations 1000").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = "";
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    std::string hash = buf;
    // The hash goes between quotes on one TOML line, so the line end that fgets keeps must be cut
    // off first.
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    ASSERT_EQ(hash.rfind("pbkdf2-sha256$", 0), 0u) << hash;
    std::string console = "[console]\nenabled = true\nuser = \"alice\"\npassword_hash = \"" + hash + "\"\n";
    std::string login = "{\"name\":\"alice\",\"password\":\"booth-pass-1\"}";

    struct Case {
        bool tls;
        bool secure;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tls ? "TLS" : "plain");
        int httpPort = FreePort();
        std::string toml = c.tls ? HttpsToml(dir, FreePort(), httpPort, "dir = \"" + dir + "/tls\"\n")
                                 : TomlFor(dir, "https", FreePort(), FreePort(), httpPort);
        // The text is a whole table, so it goes in front of another header. In the middle of a
        // table it would take over the keys that follow it.
        toml.insert(toml.find("[whitelist]"), console);
        Gateway gw(dir, toml);
        unlink((dir + "/qvparkd.log").c_str());
        gw.Start();
        ASSERT_TRUE(gw.WaitLog(c.tls ? "with TLS" : " plain")) << gw.Log();
        std::string req = Request("POST", "/api/console/login", "127.0.0.1:" + std::to_string(httpPort), "", login);
        Answer a = c.tls ? TlsExchange(httpPort, req, dir + "/tls/https.crt") : Exchange("127.0.0.1", httpPort, req);
        ASSERT_EQ(a.status, 200) << a.head << a.body;
        std::smatch m;
        // The header name is matched in any letter case, and the group stops at the line end, so
        // the flags tested below belong to this cookie and not to a later header.
        ASSERT_TRUE(std::regex_search(a.head, m, std::regex("Set-Cookie: (qvconsole=[^\r\n]*)", std::regex::icase)))
            << a.head;
        std::string cookie = m[1];
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
        // Compares two truth values, so a Secure flag over plain HTTP fails just as a missing one
        // over TLS does.
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
        EXPECT_EQ(gw.Term(), 0);
    }
}

// What the check must refuse, and what it must pass, about HTTPS and plain
// HTTP: each fault one line naming the key.
TEST(Https, ConfigurationCheck)
{
    std::string dir = TempDir("https-check");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=a "
          "-keyout " + dir + "/a.key -out " + dir + "/a.crt");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=b "
          "-keyout " + dir + "/b.key -out " + dir + "/b.crt");
    // This key belongs to a.crt but is locked with a passphrase, so the case that uses it fails
    // for the encryption and not for a mismatch, which b.key covers.
    Shell("openssl pkey -in " + dir + "/a.key -aes256 -passout pass:secret -out " + dir + "/enc.key");
    WriteAll(dir + "/junk.crt", "not a certificate\n");
    WriteAll(dir + "/afile", "a file where a directory is needed\n");
    // The tables every case needs. http() puts [http] last, so that a case's keys may go on to
    // open [http.tls] themselves.
    const std::string base = "site = \"s\"\n[spool]\ndir = \"" + dir + "/spool\"\n[whitelist]\ndir = \"" + dir +
                             "/wl\"\n";
    auto http = [&](const std::string &keys) { return base + "[http]\n" + keys; };
    auto given = [&](const std::string &cert, const std::string &key) {
        return http("listen = \"127.0.0.1:0\"\n[http.tls]\ncert_file = \"" + dir + "/" + cert +
                    "\"\nkey_file = \"" + dir + "/" + key + "\"\n");
    };
    // key is text that the output must contain, often just the key's name. For tls given both as a
    // value and as a table it is "line", since that is a TOML error and is reported by its place
    // in the file.
    struct Case {
        std::string toml, key;   // key "": valid
    } cases[] = {
        // Plain HTTP leaves loopback only when forced.
        {http("listen = \"0.0.0.0:8080\"\ntls = false\n"), "http.listen"},
        {http("listen = \"[::]:8080\"\ntls = false\n"), "http.listen"},
        {http("listen = \"0.0.0.0:8080\"\n[http.tls]\nenabled = false\n"), "http.listen"},
        {http("listen = \"0.0.0.0:8080\"\ntls = false\nallow_plain_remote = true\n"), ""},
        {http("listen = \"127.0.0.2:8080\"\ntls = false\n"), ""},
        {http("listen = \"localhost:8080\"\ntls = false\n"), ""},
        {http("listen = \"[::1]:8080\"\ntls = false\n"), ""},
        {http("listen = \"0.0.0.0:8080\"\n[http.tls]\ndir = \"" + dir + "/tls\"\n"), ""},
        // The certificate and key files.
        {given("a.crt", "a.key"), ""},
        {given("missing.crt", "a.key"), "http.tls.cert_file: cannot read " + dir + "/missing.crt"},
        {given("a.crt", "missing.key"), "http.tls.key_file: cannot read " + dir + "/missing.key"},
        {given("junk.crt", "a.key"), "http.tls.cert_file"},
        {given("a.crt", "junk.crt"), "http.tls.key_file"},
        {given("a.crt", "b.key"), "http.tls.key_file"},
        {given("a.crt", "enc.key"), "http.tls.key_file"},
        {http("[http.tls]\ncert_file = \"" + dir + "/a.crt\"\n"), "http.tls.key_file"},
        {http("tls = false\n[http.tls]\n"), "line"},
        {http("[http.tls]\nenabled = false\ncert_file = \"" + dir + "/a.crt\"\nkey_file = \"" + dir + "/a.key\"\n"),
         "http.tls.cert_file"},
        {http("tls = \"yes\"\n"), "http.tls"},
        {http("[http.tls]\ndir = \"" + dir + "/afile/tls\"\n"), "http.tls.dir"},
        {http("[http.tls]\ndir = \"\"\n"), "http.tls.dir"},
        {http("[http.tls]\nfile = \"x\"\n"), "http.tls.file: unknown key"},
        // Links given out must work: http:// while serving HTTPS is a fault.
        {http("public_url = \"http://gate:8080\"\n"), "http.public_url"},
        {http("public_url = \"https://gate:8080\"\n"), ""},
        {http("tls = false\npublic_url = \"https://proxy.example\"\n"), ""},
    };
    for (const Case &c : cases) {
        WriteAll(dir + "/t.toml", c.toml);
        std::string log = dir + "/out.log";
        unlink(log.c_str());
        pid_t pid = Spawn({getenv("QVPARKD"), "--config", dir + "/t.toml", "--check"}, log);
        std::string out;
        int rc = WaitExit(pid, 10000);
        out = ReadAll(log);
        // For a valid configuration the exit code is the whole test; the output is only shown on
        // failure.
        if (c.key.empty()) {
            EXPECT_EQ(rc, 0) << c.toml << out;
            continue;
        }
        EXPECT_EQ(rc, 2) << c.toml << out;
        // One newline means one fault reported, with no follow-up errors after it.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.key), std::string::npos) << "expected " << c.key << " in: " << out;
        // The cases point at real key files, so no PEM text may turn up in the message.
        EXPECT_EQ(out.find("-----BEGIN"), std::string::npos) << out;
    }
    // Nothing was made by the check.
    EXPECT_NE(access((dir + "/tls").c_str(), F_OK), 0);
}

TEST(Https, PlainOnAnOutsideAddressDoesNotStart)
{
    std::string dir = TempDir("https-plain");
    std::string toml = TomlFor(dir, "plain", FreePort(), FreePort(), FreePort());
    // The 20 characters end with the colon, so the port digits and the closing quote stay as
    // TomlFor wrote them. Its tls = false stays too, which is what makes the outside address a
    // fault.
    toml.replace(toml.find("listen = \"127.0.0.1:"), 20, "listen = \"0.0.0.0:");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("http.listen")) << gw.Log();
    EXPECT_NE(gw.Log().find("not a loopback address"), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Log().find("HTTP 0.0.0.0"), std::string::npos) << gw.Log();
    // The same exit code as for a configuration refused by --check.
    EXPECT_EQ(gw.Wait(15000), 2) << "it ends by itself, refusing the configuration";
}

}  // namespace
