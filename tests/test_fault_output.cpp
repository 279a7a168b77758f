// Output channels that can neither stop nor kill the server: standard output
// or standard error closed, a pipe nobody reads, a pipe whose reader died,
// and a picture directory that cannot be made while standard error is a full
// pipe.  Each case runs the real server in a child process, since the
// descriptors and the signal disposition are the process's own; the child
// then checks that a camera connecting afterwards is answered, that a
// command still goes out, and that SocketClose returns.
#include "camsim.h"
#include "picture.h"
#include "server_fixture.h"
#include "testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using camsim::Camera;

namespace {

enum class Channel { Closed, FullPipe, DeadReader };

struct OutputCase {
    const char *name;
    int fd;               // 1 or 2
    Channel channel;
    bool picturesFail;    // pictures whose directory cannot be made
    bool beforeStart;     // gone already before SocketInit, when a setting's
                          // console line is written at once
};

// Child exit codes; a hang is the parent's time-out.
enum ChildFailure {
    kNoStart = 1,
    kFirstNotOnline = 2,
    kPictureNotAnswered = 4,
    kLateNotOnline = 8,
    kCommandFailed = 16,
    kCloseFailed = 32,
};

// A pipe of one page whose reader keeps it open and never reads, filled.
bool FullPipeOn(int fd)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
    int flags = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    char block[512];
    memset(block, 'x', sizeof block);
    while (write(p[1], block, sizeof block) > 0) {
    }
    while (write(p[1], block, 1) > 0) {
    }
    // Blocking again, as an inherited descriptor usually is.
    fcntl(p[1], F_SETFL, flags);
    return dup2(p[1], fd) == fd && close(p[1]) == 0;   // p[0] stays open, unread
}

bool DeadReaderOn(int fd)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    close(p[0]);
    return dup2(p[1], fd) == fd && close(p[1]) == 0;
}

// Runs in the child.  Returns the exit code (0 all served).
int ServeThrough(const OutputCase &c, int port, const std::string &dir)
{
    signal(SIGPIPE, SIG_DFL);   // as an application that never touched it
    std::string logDir = dir + "/log";
    std::string saveRoot = dir + "/pictures";
    mkdir(logDir.c_str(), 0755);
    mkdir(saveRoot.c_str(), 0755);
    qvparkEnableSaveLog(1, 5, 7, &logDir[0]);
    if (c.picturesFail) {
        // A file where the dated tree would start: no level below it can be
        // made (also for root, who may write anywhere).
        std::string blocker = saveRoot + "/CaptureImage";
        int f = open(blocker.c_str(), O_WRONLY | O_CREAT, 0644);
        if (f >= 0)
            close(f);
        qvparkEnableSaveImage(1, &saveRoot[0]);
    }
    auto goAway = [&c] {
        return c.channel == Channel::Closed ? close(c.fd) == 0
               : c.channel == Channel::FullPipe ? FullPipeOn(c.fd)
                                                : DeadReaderOn(c.fd);
    };
    if (c.beforeStart) {
        std::string missing = dir + "/missing";
        // "save log path is no exit" goes out on this thread, at once.
        if (!goAway() || qvparkEnableSaveLog(1, 5, 7, &missing[0]) != -3)
            return kNoStart;
    }
    if (SocketInit(port) != 0)
        return kNoStart;
    // Otherwise the output goes away while the server runs.
    if (!c.beforeStart && !goAway())
        return kNoStart;

    int code = 0;
    {
        // Its "connected in" line goes to standard output.
        Camera first("127.0.0.40");
        if (!first.Connect(static_cast<uint16_t>(port)) || !first.Handshake())
            return kFirstNotOnline;
        if (c.picturesFail) {
            camsim::PlateHeader h;
            h.plate = "A12345";
            h.confidence = 90;
            std::vector<uint8_t> picture =
                camsim::BuildPicture(camsim::MinPictureSize(nullptr), nullptr);
            h.imageSize = static_cast<uint32_t>(picture.size());
            // Each fails to be saved; the failure goes to standard error.
            for (uint32_t k = 0; k < 8 && code == 0; ++k)
                if (!camsim::SendPicture(first, 100 + k, camsim::LongHeader(h), picture)
                         .completed)
                    code |= kPictureNotAnswered;
        }
        Camera late("127.0.0.41");
        if (!late.Connect(static_cast<uint16_t>(port)) || !late.Handshake())
            code |= kLateNotOnline;
        // Online once its version has been taken, a moment after the answer.
        bool opened = WaitUntil(
            [] { return qvparkOpen(const_cast<char *>("127.0.0.41")) == 0; }, 5000);
        if (!opened || !late.WaitForCommand('R').has_value())
            code |= kCommandFailed;
    }   // both cameras leave: "disconnect in" lines
    if (SocketClose() != 0)
        code |= kCloseFailed;
    return code;
}

class OutputChannel : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputChannel, ServerKeepsServingAndStops)
{
    const OutputCase &c = GetParam();
    ResetLibraryState();
    std::string dir = MakeTempDir("output");
    int port = FreeTcpPort();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(ServeThrough(c, port, dir));

    // Generous: a child that hangs (a writer that spins or blocks) is killed.
    int status = -1;
    bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << c.name << ": the server stopped serving or SocketClose hung";
    if (ended) {
        EXPECT_FALSE(WIFSIGNALED(status))
            << c.name << ": killed by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.name << ": exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

const OutputCase kOutputCases[] = {
    {"StdoutClosed", 1, Channel::Closed, false, false},
    {"StdoutReaderDied", 1, Channel::DeadReader, false, false},
    {"StdoutReaderDiedBeforeStart", 1, Channel::DeadReader, false, true},
    {"StdoutFullBeforeStartWhilePicturesFail", 1, Channel::FullPipe, true, true},
    {"StderrClosedWhilePicturesFail", 2, Channel::Closed, true, false},
    {"StderrFullWhilePicturesFail", 2, Channel::FullPipe, true, false},
    {"StderrReaderDiedWhilePicturesFail", 2, Channel::DeadReader, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutputChannel, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
