// The C application of tests/capi (built as C89 and C99 against the shared
// library) runs as a child process; a simulated camera connects to it.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// One run of the C application: Start launches it with stdout sent to a file in a fresh directory,
// WaitOut polls that file, and Wait collects the exit code.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    std::string dir;

    bool Start(const std::string &exe, int port, const std::string &camera)
    {
        dir = MakeTempDir("capi");
        outPath = dir + "/out.txt";
        pid = fork();
        // The child leaves through _exit so that it neither flushes stdio buffers copied from the
        // test process nor runs its exit handlers. Code 3 means the redirection or chdir failed, 4
        // that execl did.
        if (pid == 0) {
            FILE *f = freopen(outPath.c_str(), "w", stdout);
            if (f == nullptr || chdir(dir.c_str()) != 0)
                _exit(3);
            std::string p = std::to_string(port);
            execl(exe.c_str(), exe.c_str(), p.c_str(), camera.c_str(),
                  static_cast<char *>(nullptr));
            _exit(4);
        }
        return pid > 0;
    }
    std::string Out() const { return ReadFile(outPath); }
    bool WaitOut(const std::string &needle, int ms = 10000) const
    {
        return WaitUntil([&] { return Out().find(needle) != std::string::npos; }, ms);
    }
    int Wait()
    {
        int status = -1;
        // 1000 polls of 10 ms give the child about 10 seconds. After that it is killed and reaped,
        // so no process is left behind, and the result is -1, as for a child ended by a signal.
        for (int k = 0; k < 1000; ++k) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

class CApiTest : public ::testing::TestWithParam<const char *> {};

TEST_P(CApiTest, CApplicationDrivesACamera)
{
    const char *build = getenv("QV_BUILD_DIR");
    ASSERT_NE(nullptr, build);
    std::string exe = std::string(build) + "/tests/" + GetParam();
    int port = FreeTcpPort();
    Child child;
    ASSERT_TRUE(child.Start(exe, port, "127.0.0.20"));
    // The camera connects only after the application has reported that it is ready, as the two
    // processes share no other signal.
    ASSERT_TRUE(child.WaitOut("ready\n")) << child.Out();

    camsim::Camera cam("127.0.0.20");
    ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
    ASSERT_TRUE(cam.Handshake());
    EXPECT_TRUE(cam.WaitForCommand(0x52, 10000));   // qvparkOpen
    EXPECT_TRUE(cam.WaitForCommand(0x4D, 10000));   // qvparkCompelClose
    EXPECT_TRUE(cam.WaitForCommand(0x50, 10000));   // qvparkLedShow
    ASSERT_TRUE(child.WaitOut("sent\n")) << child.Out();
    // Closed only after "sent", so the connection lasts through the application's commands.
    cam.Close();
    EXPECT_EQ(0, child.Wait()) << child.Out();
    std::string out = child.Out();
    EXPECT_NE(std::string::npos, out.find("done failures=0\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("unexpected")) << out;
    // After a failure the directory stays, with the child's output for inspection.
    if (!HasFailure()) {
        std::error_code ec;
        std::filesystem::remove_all(child.dir, ec);
    }
}

// Each value is the name of an executable under QV_BUILD_DIR/tests, so the same test runs once per
// language standard.
INSTANTIATE_TEST_SUITE_P(Standards, CApiTest, ::testing::Values("capi_c90", "capi_c99"));

}  // namespace
