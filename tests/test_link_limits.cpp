// Descriptor limits: cameras on descriptors of 1024 and above, and accept
// running out of descriptors.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <thread>

using camsim::Camera;
using camsim::Frame;

namespace {

// Tries each number from 0 to 65535 with F_GETFD, which fails on a number that is not open, and
// keeps the last that answers. The result is -1 if none is open.
int HighestOpenFd()
{
    int high = -1;
    for (int fd = 0; fd < 65536; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            high = fd;
    return high;
}

// Fills the low descriptor numbers before the server starts, so that its sockets land at 1024 and
// above.
class HighDescriptors : public ServerTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 1400)
            GTEST_SKIP() << "descriptor limit too low: " << saved_.rlim_max;
        rlimit raised = saved_;
        // Sets the soft limit to 4096, or to the hard limit where that is lower. With a hard limit
        // of 1400 or more, this leaves room above the fillers for the server and the simulated
        // cameras.
        raised.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? 4096
                          : std::min<rlim_t>(saved_.rlim_max, 4096);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
        changed_ = true;
        // Everything opened from now on gets a number above 1024.
        while (fillers_.empty() || fillers_.back() < 1030) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            fillers_.push_back(fd);
        }
        // Runs after the fillers, because the kernel hands out the lowest free number: a socket
        // opened earlier would sit below 1024.
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        for (int fd : fillers_)
            close(fd);
        if (changed_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    rlimit saved_{};
    bool changed_ = false;
    std::vector<int> fillers_;
};

TEST_F(HighDescriptors, CamerasAboveTheSelectLimitAreServed)
{
    std::vector<std::unique_ptr<Camera>> cams;
    for (int k = 0; k < 5; ++k) {
        cams.push_back(std::make_unique<Camera>("127.0.0." + std::to_string(2 + k)));
        ASSERT_TRUE(cams.back()->Connect(port));
        ASSERT_TRUE(cams.back()->Handshake());
        ASSERT_TRUE(WaitOnline(cams.back()->SourceIp()));
    }
    Ipinfo_Mutex_lock();
    for (int i = 0; i < 5; ++i)
        EXPECT_GE(g_ipInfo[i].socketFd, 1024);
    Ipinfo_Mutex_unlock();
    for (int k = 0; k < 5; ++k) {
        uint32_t ts = 300 + k;
        ASSERT_TRUE(cams[k]->Send(camsim::kF, {}, ts));
        EXPECT_TRUE(cams[k]->WaitFor([ts](const Frame &f) { return f.timeStamp == ts; }));
    }
    cams[1]->Close();
    EXPECT_TRUE(WaitLog("[FATAL](Server): 127.0.0.3断开\n"));
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.4", 61000));
    EXPECT_TRUE(cams[2]->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 3; }));
}

class OutOfDescriptors : public ServerTest {
protected:
    // Gives the descriptors and the limit back before the base class stops the server, so the stop
    // does not run short of descriptors. It also covers a test that left early on a failed
    // assertion.
    void TearDown() override
    {
        for (int fd : fillers_)
            close(fd);
        if (changed_)
            setrlimit(RLIMIT_NOFILE, &saved_);
        ServerTest::TearDown();
    }
    rlimit saved_{};
    bool changed_ = false;
    std::vector<int> fillers_;
};

// User plus system time of the whole process, so the server's threads are counted too.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(OutOfDescriptors, AcceptBacksOffAndRecovers)
{
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
    rlimit low = saved_;
    // The limit bounds the descriptor number, not how many are open. With 12 as the highest open
    // number the limit is 52, and the loop below takes each free number up to 51.
    low.rlim_cur = HighestOpenFd() + 40;
    ASSERT_LE(low.rlim_cur, saved_.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    changed_ = true;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers_.push_back(fd);
    }
    ASSERT_EQ(EMFILE, errno);
    // Room for the simulated camera's own socket and wake-up pipe only.
    for (int k = 0; k < 3; ++k) {
        close(fillers_.back());
        fillers_.pop_back();
    }
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));   // queued by the kernel, not accepted

    double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double cpu = CpuSeconds() - cpuBefore;
    EXPECT_EQ(0, CameraCount());
    // A thread spinning on the failing accept would burn the whole second.
    EXPECT_LT(cpu, 0.5);

    for (int fd : fillers_)
        close(fd);
    // Emptied so that TearDown does not close the same numbers again; by then they may belong to
    // the server's sockets.
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
    changed_ = false;
    // The camera does not connect again: the connection still waiting in the kernel's queue has to
    // be accepted.
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 1; }));
    EXPECT_TRUE(cam.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.2"));
}

}  // namespace
