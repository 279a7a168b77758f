/*
 * Runs the library's server inside the test process for the length of one test and offers ways to
 * watch it. SetUp sends the log to a fresh directory before it starts listening, and TearDown
 * stops the server before it removes that directory. Waiting for names or log lines goes through
 * WaitUntil, which polls because the results appear on the library's own threads. A separate
 * capture object points descriptor 1 at a temporary file and reads it back once output is
 * restored.
 */
#include "server_fixture.h"

#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <thread>

// Free now, and below the range the kernel takes client ports from: a
// port from that range can be taken by any connection of a test running
// beside this one, between a server's close and a test listening on the
// same port again.
static bool PortFree(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // No SO_REUSEADDR is set and the address is the wildcard, so a port in use on a single local
    // address already counts as taken.
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int FreeTcpPort()
{
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int lo = 0, hi = 0;
        if (fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0)
            low = lo;
        fclose(f);
    }
    const int first = 10000;
    // With low at 32768 the candidates are 10000 to 32767; with low at 11000 or less the search is
    // skipped.
    if (low > first + 1000) {
        std::random_device seed;
        std::mt19937 rng(seed());
        for (int tries = 0; tries < 200; ++tries) {
            int port = first + static_cast<int>(rng() % static_cast<unsigned>(low - first));
            if (PortFree(port))
                return port;
        }
    }
    // No room below the range: one the kernel picks.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // Stays -1 unless both bind and getsockname succeed; SetUp asserts a port above 0.
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool WaitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0.
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- StdoutCapture -------------------------------------------------------------

StdoutCapture::StdoutCapture()
{
    char name[] = "/tmp/qvtest_stdout_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return;
    path_ = name;
    Console_Flush(3000);   // lines queued before belong to the old output
    // Text still in the stdio buffer would otherwise be written to the capture file after the
    // switch.
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

StdoutCapture::~StdoutCapture() { End(); }

// Both flushes must precede the dup2, or captured lines would go to the restored output. ended_
// lets the destructor follow Text() without a second restore.
void StdoutCapture::End()
{
    if (ended_)
        return;
    ended_ = true;
    // The library's lines reach standard output through its console writer.
    Console_Flush(3000);
    fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    if (!path_.empty()) {
        text_ = ReadFile(path_);
        unlink(path_.c_str());
    }
}

// Ends the capture, so later output is not included and repeated calls return the same text.
std::string StdoutCapture::Text()
{
    End();
    return text_;
}

// ---- ServerTest -------------------------------------------------------------------

void ServerTest::SetUp()
{
    ResetLibraryState();
    logDir = MakeTempDir("link");
    ASSERT_FALSE(logDir.empty());
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_TRACE, 7, dir.data()));
    // Starting at -4 enters the loop; any other result ends it, and a fifth -4 fails the assertion
    // below.
    int rc = -4;
    // Another process may take the port between the probe and the bind.
    for (int attempt = 0; attempt < 5 && rc == -4; ++attempt) {
        port = FreeTcpPort();
        ASSERT_GT(port, 0);
        rc = SocketInit(port);
    }
    ASSERT_EQ(0, rc);
    // Set only after a successful start, so TearDown skips SocketClose when SetUp stopped early.
    serverRunning = true;
}

void ServerTest::TearDown()
{
    if (serverRunning) {
        EXPECT_EQ(0, SocketClose());
        serverRunning = false;
    }
    // A failed test keeps its log directory for inspection.
    if (!HasFailure() && !logDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(logDir, ec);
    }
}

std::vector<std::string> ServerTest::OnlineNames()
{
    // Each name gets 16 bytes, enough for the longest dotted IPv4 address, 15 characters, and its
    // terminator.
    std::vector<std::vector<char>> store(QV_MAX_CAMERAS, std::vector<char>(16));
    std::vector<char *> names;
    for (auto &s : store)
        names.push_back(s.data());
    int n = getQVCAMinfo(names.data(), QV_MAX_CAMERAS);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(names[i]);
    return out;
}

bool ServerTest::WaitOnline(const std::string &name, int timeoutMs)
{
    return WaitUntil([&] {
        for (const auto &n : OnlineNames())
            if (n == name)
                return true;
        return false;
    }, timeoutMs);
}

// Also true at once for a name that was never online, so wait for it to come online first.
bool ServerTest::WaitOffline(const std::string &name, int timeoutMs)
{
    return WaitUntil([&] {
        for (const auto &n : OnlineNames())
            if (n == name)
                return false;
        return true;
    }, timeoutMs);
}

std::string ServerTest::Log() { return ReadTodayLog(logDir); }

int ServerTest::CameraCount() { return g_cilentNum.load(); }

int ServerTest::LogCount(const std::string &needle)
{
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Counts from the start of today's log, so a line already there once needs times = 2 to detect its
// next appearance.
bool ServerTest::WaitLog(const std::string &needle, int times, int timeoutMs)
{
    return WaitUntil([&] { return LogCount(needle) >= times; }, timeoutMs);
}
