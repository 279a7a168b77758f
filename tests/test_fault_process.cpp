// The application's process habits: starting helper programs, forking,
// cancelling its own threads, and a system that cannot start one more
// thread.  None of them may break the server or leave a library lock held.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

extern char **environ;

using camsim::Camera;
using camsim::Frame;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

// Descriptors open when the program started.
std::set<int> InheritedDescriptors()
{
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            fds.insert(fd);
    return fds;
}
const std::set<int> g_inherited = InheritedDescriptors();

class ProcessFault : public ServerTest {
protected:
    bool Online(Camera &cam, const std::string &ip)
    {
        return cam.Connect(port) && cam.Handshake() && WaitOnline(ip);
    }
    // The camera answers one F frame: the receive loop serves it.
    static bool Served(Camera &cam, uint32_t serial)
    {
        return cam.Send(camsim::kF, {}, serial) &&
               cam.WaitFor([serial](const Frame &f) { return f.timeStamp == serial; },
                           3000)
                   .has_value();
    }
};

// Runs f on a thread of its own; false when it has not returned within ms
// (the thread is left behind then: the caller reports a hang).
bool ReturnsWithin(int ms, const std::function<void()> &f)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([f, done] {
        f();
        *done = true;
    });
    if (WaitUntil([&] { return done->load(); }, ms)) {
        t.join();
        return true;
    }
    t.detach();
    return false;
}

TEST_F(ProcessFault, HelperProgramHoldsNoLibraryDescriptor)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(Online(cam, "127.0.0.2"));
    qvparkOpen(const_cast<char *>("127.0.0.2"));   // a log file was written

    // The application starts a helper that outlives the server.
    pid_t child = -1;
    const char *argv[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(0, posix_spawn(&child, "/bin/sleep", nullptr, nullptr,
                             const_cast<char **>(argv), environ));
    ASSERT_EQ(0, SocketClose());
    serverRunning = false;

    // The camera's link ends, and the port can be listened on again.
    EXPECT_TRUE(cam.WaitClosed(3000));
    int again = SocketInit(port);
    EXPECT_EQ(0, again);
    if (again == 0)
        serverRunning = true;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(ProcessFault, EveryLibraryDescriptorIsCloseOnExec)
{
    Camera cam("127.0.0.3");
    ASSERT_TRUE(Online(cam, "127.0.0.3"));
    ASSERT_EQ(0, SocketClose());   // the record's socket is closed again
    serverRunning = false;
    ASSERT_EQ(0, SocketInit(port));
    serverRunning = true;
    Camera again("127.0.0.3");
    ASSERT_TRUE(Online(again, "127.0.0.3"));

    // Every socket and pipe of this process that is not the simulator's own
    // must be close-on-exec.
    int simFd = again.Fd();
    int checked = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fd == simFd)
            continue;
        char link[64] = "";
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        std::string what(link);
        if (what.rfind("socket:", 0) != 0 && what.rfind("pipe:", 0) != 0)
            continue;
        if (g_inherited.count(fd) != 0)
            continue;   // handed to the test program by whoever started it
        ++checked;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " " << what;
    }
    // Listening socket, the camera's socket, two pipes of two ends each.
    EXPECT_GE(checked, 6);
}

TEST_F(ProcessFault, ForkedChildCannotStopTheServer)
{
    Camera cam("127.0.0.4");
    ASSERT_TRUE(Online(cam, "127.0.0.4"));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An exit handler of the child stops "its" server; the child's own
        // console lines are written at once afterwards.
        int r = SocketClose();
        int out[2];
        if (pipe(out) != 0 || dup2(out[1], 1) < 0)
            _exit(3);
        qvparkEnableSaveLog(1, 5, 7, const_cast<char *>("/nonexistent/qv"));
        char line[64] = "";
        struct pollfd p = {out[0], POLLIN, 0};
        ssize_t n = poll(&p, 1, 2000) > 0 ? read(out[0], line, sizeof line - 1) : -1;
        bool printed = n > 0 && strstr(line, "save log path is no exit") != nullptr;
        _exit(r != 0 ? 1 : printed ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's server still runs and serves the camera.
    EXPECT_TRUE(Served(cam, 7001));
    EXPECT_FALSE(cam.IsClosed());
    EXPECT_EQ(QV_ERR_RUNNING, SocketInit(port));
    Camera late("127.0.0.5");
    ASSERT_TRUE(late.Connect(port));
    EXPECT_TRUE(late.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.5"));
}

struct CancelTarget {
    const char *name;
    std::atomic<int> calls{0};
};

void *CallOpenForever(void *arg)
{
    CancelTarget *t = static_cast<CancelTarget *>(arg);
    for (;;) {
        qvparkOpen(const_cast<char *>(t->name));
        ++t->calls;
        pthread_testcancel();
    }
    return nullptr;
}

TEST_F(ProcessFault, ThreadCancelledInsideACommandLeavesNoLockHeld)
{
    Camera cam("127.0.0.6");
    ASSERT_TRUE(Online(cam, "127.0.0.6"));

    CancelTarget target;
    target.name = "127.0.0.6";
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        pthread_t victim;
        ASSERT_EQ(0, pthread_create(&victim, nullptr, CallOpenForever, &target));
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * round));
        pthread_cancel(victim);
        pthread_join(victim, nullptr);

        // Neither the log nor the table may be left locked.
        bool fine = ReturnsWithin(3000, [] {
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "after cancel\n");
            char a[16], b[16];
            char *names[2] = {a, b};
            getQVCAMinfo(names, 2);
        });
        if (!fine) {
            ADD_FAILURE() << "a library lock stayed held after the cancel";
            fflush(stdout);
            _exit(1);   // the hung thread would keep the test from ending
        }
    }
    EXPECT_GT(target.calls.load(), 0);
    EXPECT_TRUE(Served(cam, 7002));
}

// A thread that does nothing but call the library, with no cancellation
// point of its own.
void *OnlyCallOpen(void *arg)
{
    CancelTarget *t = static_cast<CancelTarget *>(arg);
    for (;;) {
        qvparkOpen(const_cast<char *>(t->name));
        ++t->calls;
    }
    return nullptr;
}

TEST_F(ProcessFault, DeferredCancelActsOnAThreadThatOnlyCallsTheLibrary)
{
    Camera cam("127.0.0.7");
    ASSERT_TRUE(Online(cam, "127.0.0.7"));

    CancelTarget target;
    target.name = "127.0.0.7";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        target.calls = 0;
        pthread_t victim;
        ASSERT_EQ(0, pthread_create(&victim, nullptr, OnlyCallOpen, &target));
        ASSERT_TRUE(WaitUntil([&] { return target.calls.load() > 0; }, 5000));
        ASSERT_EQ(0, pthread_cancel(victim));
        // Generous: it is cancelled at its next call, within microseconds.
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 20;
        void *result = nullptr;
        if (pthread_timedjoin_np(victim, &result, &until) != 0) {
            ADD_FAILURE() << "the cancel was never acted on";
            fflush(stdout);
            _exit(1);   // the thread would keep the test from ending
        }
        EXPECT_EQ(PTHREAD_CANCELED, result);

        // Every library lock was released: another thread calls on.
        bool fine = ReturnsWithin(3000, [] {
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "after cancel\n");
            char a[16], b[16];
            char *names[2] = {a, b};
            getQVCAMinfo(names, 2);
            qvparkOpen(const_cast<char *>("127.0.0.7"));
        });
        if (!fine) {
            ADD_FAILURE() << "a library lock stayed held after the cancel";
            fflush(stdout);
            _exit(1);
        }
    }
    EXPECT_TRUE(Served(cam, 7003));
}

// A system that cannot start one more thread: SocketInit says so and leaves
// nothing behind.
TEST(ServerThreads, ThreadStartFailureIsReported)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' own mappings need the address space";
    ResetLibraryState();
    std::string dir = MakeTempDir("thread");
    ASSERT_EQ(2, qvparkEnableSaveLog(1, 6, 7, &dir[0]));
    int port = FreeTcpPort();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for small allocations, none for a thread stack.
        long pages = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        rlim_t now = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
        struct rlimit saved;
        getrlimit(RLIMIT_AS, &saved);
        struct rlimit tight = {now + (1u << 20), saved.rlim_max};
        // Stacks of ended threads are kept for reuse: ask for a bigger one.
        pthread_attr_t big, normal;
        pthread_getattr_default_np(&normal);
        pthread_attr_init(&big);
        pthread_attr_setstacksize(&big, 256u << 20);
        pthread_setattr_default_np(&big);
        setrlimit(RLIMIT_AS, &tight);
        int r = SocketInit(port);
        setrlimit(RLIMIT_AS, &saved);
        pthread_setattr_default_np(&normal);
        int code = 0;
        if (r != QV_ERR_THREAD)
            code |= 1;
        // Nothing is left running or listening: a normal start works.
        if (SocketInit(port) != 0)
            code |= 2;
        SocketClose();
        _exit(code);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no QV_ERR_THREAD, 2: left behind";
    EXPECT_EQ(1u, LogLinesContaining(dir, "[ERROR](Server): thread start failed: ").size());
    ResetLibraryState();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
