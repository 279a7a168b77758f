// A running server for tests that drive the library through real TCP
// cameras (tools/camsim).
#ifndef QV_SERVER_FIXTURE_H
#define QV_SERVER_FIXTURE_H

#include "qvpark_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// A TCP port that was free a moment ago, below the kernel's range of
// client ports where there is room.
int FreeTcpPort();

// Polls cond every 10 ms until it holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()> &cond, int timeoutMs = 3000);

// Everything written to descriptor 1 between the constructor and Text()
// (or the destructor), written to a temporary file meanwhile.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Ends the capture (once) and returns what was written.
    std::string Text();

private:
    void End();
    int saved_ = -1;
    std::string path_;
    std::string text_;
    bool ended_ = false;
};

// SetUp: fresh library state, a unique log directory under /tmp with level 6
// and every sender, a free port, SocketInit (asserted 0).  TearDown:
// SocketClose (asserted 0); the log directory is removed unless the test
// failed.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Polls getQVCAMinfo until name is listed.
    bool WaitOnline(const std::string &name, int timeoutMs = 3000);
    // Polls getQVCAMinfo until name is no longer listed.
    bool WaitOffline(const std::string &name, int timeoutMs = 3000);
    std::vector<std::string> OnlineNames();
    std::string Log();        // today's log file bytes
    // Occurrences of needle in today's log.
    int LogCount(const std::string &needle);
    // Polls the log until needle occurs at least times times.
    bool WaitLog(const std::string &needle, int times = 1, int timeoutMs = 3000);
    int CameraCount();        // records in the table, any state

    int port = 0;
    std::string logDir;
    bool serverRunning = false;
};

#endif  // QV_SERVER_FIXTURE_H
