// Resource faults: descriptors of 1024 and above, accept failing for want
// of descriptors, 200 cameras announcing the largest picture at once, and
// 10,000 connections refused at the 200-camera limit.
#include "server_fixture.h"
#include "stress_util.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using stress::CameraIp;

// Starves the server of descriptors, memory and table places, and checks that it goes on serving
// cameras and gives back what it took. Server and simulated cameras share one process, so a
// lowered descriptor limit hits both, and client sockets have to exist before it is lowered.
// FaultTest occupies descriptors with /dev/null and undoes this in TearDown, which also runs after
// a failed ASSERT. Pictures are checked in CountPicture, which reports through the global
// counters; a test resets these and sets g_expected before it sends.
class FaultTest : public ServerTest {
protected:
    void TearDown() override
    {
        for (int fd : filler_)
            close(fd);
        filler_.clear();
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved_);
        ServerTest::TearDown();
    }

    // Opens /dev/null until the lowest free descriptor is at least fd.
    void FillDescriptorsBelow(int fd)
    {
        for (;;) {
            int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(d, 0);
            // open returns the lowest free number, so a result of fd or more proves that
            // everything below is taken. With fd = 1030 and a dense table, 1030 itself is closed
            // again and goes to the next socket; the lower ones stay open in filler_.
            if (d >= fd) {
                close(d);
                return;
            }
            filler_.push_back(d);
        }
    }

    // Fills every hole below the highest descriptor in use and lowers the
    // soft limit to it, so that the next descriptor cannot be had.
    void ExhaustDescriptors()
    {
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
        int top = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (struct dirent *e = readdir(d))
                top = std::max(top, atoi(e->d_name));
            closedir(d);
        }
        for (int fd = 0; fd <= top; ++fd)
            if (fcntl(fd, F_GETFD) < 0) {
                int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(d, 0);
                filler_.push_back(d);
            }
        struct rlimit low = saved_;
        // The limit is one above the highest number allowed: with top = 40 it becomes 41, and 0 to
        // 40 are all in use. Descriptors already open stay usable under a lower limit.
        low.rlim_cur = static_cast<rlim_t>(top + 1);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        lowered_ = true;
    }

    void RestoreDescriptors()
    {
        // Frees up to 16 places, more than the three waiting cameras take, and leaves the rest of
        // filler_ to TearDown.
        for (int i = 0; i < 16 && !filler_.empty(); ++i) {
            close(filler_.back());
            filler_.pop_back();
        }
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

    std::vector<int> filler_;
    struct rlimit saved_ {};
    // Guards saved_, which is all zero until ExhaustDescriptors has read the real limit and must
    // not be set as a limit before that.
    bool lowered_ = false;
};

// Atomic because the callback counts while the test thread polls the value.
std::atomic<int> g_pictures{0};
std::atomic<int> g_badPictures{0};
// Not owned: points to a vector local to the running test, so it is set back to null before that
// vector goes away. Null turns the comparison off.
const std::vector<uint8_t> *g_expected = nullptr;

void CountPicture(char *, unsigned char *image, int size, char *, int, char *,
                  int, char *, int, int, int, int, int)
{
    // The size is compared before memcmp, so no byte beyond the delivered picture is read. The bad
    // count goes up before the total, so a test that has seen the full total also sees every
    // mismatch.
    if (g_expected != nullptr &&
        (image == nullptr || size != static_cast<int>(g_expected->size()) ||
         memcmp(image, g_expected->data(), g_expected->size()) != 0))
        ++g_badPictures;
    ++g_pictures;
}

// A raw TCP client bound to source, not yet connected.
int RawSocket(const std::string &source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    // Binding to a loopback address of its own gives each client a different camera IP; the port
    // stays 0 and the kernel picks one. The caller has to close the returned descriptor.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True means only that the kernel completed the connection; the server may not have accepted it
// yet.
bool RawConnect(int fd, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Reads until one whole frame with that command arrived (or time out).
bool RawWaitFrame(int fd, uint8_t command, int timeoutMs)
{
    std::vector<uint8_t> got;
    long long end = stress::NowMs() + timeoutMs;
    while (stress::NowMs() < end) {
        // Short waits of 50 ms let the loop look at its deadline even when nothing arrives.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        // A frame may be spread over several reads, so all bytes are kept and scanned again from
        // the beginning each time.
        got.insert(got.end(), buf, buf + n);
        size_t start = SIZE_MAX;
        for (size_t i = 0; i < got.size(); ++i) {
            // 0xFB opens a frame and 0xFE ends it; another 0xFB before the end moves the start.
            // With 0xFB at index 2 and 0xFE at index 9, 9 - 2 + 1 = 8 bytes go to DecodeFrame.
            // SIZE_MAX stands for no open frame.
            if (got[i] == 0xFB)
                start = i;
            else if (got[i] == 0xFE && start != SIZE_MAX) {
                camsim::Frame f;
                if (camsim::DecodeFrame(&got[start], i - start + 1, &f) && f.command == command)
                    return true;
                start = SIZE_MAX;
            }
        }
    }
    return false;
}

// Returns the descriptor the server keeps for this address, or -1 without a record. The table is
// read under its lock, and the loop has no early return that would skip the unlock.
int RecordFd(const std::string &ip)
{
    int fd = -1;
    Ipinfo_Mutex_lock();
    for (int i = 0; i < g_cilentNum.load(); ++i)
        if (ip == g_ipInfo[i].ipAddress)
            fd = g_ipInfo[i].socketFd;
    Ipinfo_Mutex_unlock();
    return fd;
}

// Cameras get descriptors of 1024 and above; they are served like others.
TEST_F(FaultTest, DescriptorsAbove1024)
{
    ASSERT_TRUE(stress::RaiseFdLimit(4096));
    // The limit has to be raised first, or open would fail before reaching 1030. 1024 is the size
    // of the descriptor set select() works with, so a server built on it could not serve these
    // sockets.
    FillDescriptorsBelow(1030);
    g_pictures = 0;
    g_badPictures = 0;
    std::vector<uint8_t> pic = stress::MakePicture(1, 1, 5000);
    g_expected = &pic;
    ASSERT_EQ(0, InitQVRecvImageCallbackFun(CountPicture));

    std::vector<std::unique_ptr<camsim::Camera>> cams;
    for (int k = 0; k < 3; ++k) {
        cams.push_back(std::make_unique<camsim::Camera>(CameraIp(k)));
        ASSERT_TRUE(cams[k]->Connect(static_cast<uint16_t>(port)));
        ASSERT_TRUE(cams[k]->Handshake());
        ASSERT_TRUE(WaitOnline(CameraIp(k)));
        EXPECT_GE(RecordFd(CameraIp(k)), 1024);
    }
    for (int k = 0; k < 3; ++k) {
        uint16_t n = stress::PictureCount(5000);
        ASSERT_TRUE(stress::SendPicturePieces(*cams[k], 100 + k, "FD1024", pic));
        EXPECT_TRUE(stress::WaitPictureAnswer(*cams[k], 100 + k, n, 5000));
        std::string ip = CameraIp(k);
        // qvparkOpen takes a char *, so it gets a writable, terminated copy of the address.
        std::vector<char> name(ip.begin(), ip.end());
        name.push_back('\0');
        EXPECT_EQ(0, qvparkOpen(name.data()));
        EXPECT_TRUE(cams[k]->WaitForCommand(camsim::kR, 3000).has_value());
    }
    EXPECT_TRUE(WaitUntil([] { return g_pictures.load() == 3; }));
    EXPECT_EQ(0, g_badPictures.load());
    cams.clear();
    // The table has to be empty before g_expected is cleared and pic is destroyed.
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 0; }));
    g_expected = nullptr;
}

// accept fails with EMFILE: the acceptor backs off instead of spinning, and
// takes the waiting cameras once descriptors are free again.
TEST_F(FaultTest, AcceptWithoutDescriptorsDoesNotSpin)
{
    std::vector<int> clients;
    for (int k = 0; k < 3; ++k) {
        int fd = RawSocket(CameraIp(k));
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // The client sockets were made above because socket() would fail from here on; connect needs
    // no new descriptor.
    ExhaustDescriptors();
    // Proves the shortage before anything is measured. errno is checked straight afterwards,
    // before another call can change it.
    ASSERT_LT(open("/dev/null", O_RDONLY), 0);
    ASSERT_EQ(EMFILE, errno);
    // The kernel completes the connections; accept cannot take them.
    for (int fd : clients)
        ASSERT_TRUE(RawConnect(fd, port));

    double cpu0 = stress::CpuMs();
    long long t0 = stress::NowMs();
    // Over 1500 ms the 10 percent bound below allows about 150 ms of CPU time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double cpuMs = stress::CpuMs() - cpu0;
    long long wallMs = stress::NowMs() - t0;
    EXPECT_EQ(0, g_cilentNum.load());
    // A spinning acceptor would use about the whole wall time.
    EXPECT_LT(cpuMs, wallMs * 0.1) << "CPU " << cpuMs << " ms in " << wallMs << " ms";
    printf("EMFILE period: %.1f ms CPU in %lld ms\n", cpuMs, wallMs);

    // The wait after this is longer than a plain poll because the acceptor may still be in its
    // pause when the descriptors come free.
    RestoreDescriptors();
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 3; }, 5000));
    // The recovered connections are served.
    camsim::Frame c;
    // These clients are bare sockets without a Camera, so the C frame is built by hand. Its
    // encoded bytes are the same for each client, and the V answer shows that the connection is
    // served and not merely accepted.
    c.timeStamp = 1;
    c.command = camsim::kC;
    c.payload = {0, 0, 0, 0};
    std::vector<uint8_t> wire = camsim::EncodeFrame(c);
    for (int fd : clients) {
        // MSG_NOSIGNAL turns a closed connection into a failed check; otherwise SIGPIPE could end
        // the whole test program.
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), send(fd, wire.data(), wire.size(), MSG_NOSIGNAL));
        EXPECT_TRUE(RawWaitFrame(fd, camsim::kV, 3000));
    }
    for (int fd : clients)
        close(fd);
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 0; }));
}

// 200 cameras announce the largest picture at once: the library holds 200
// picture buffers and little else, and gives the memory back.
TEST_F(FaultTest, TwoHundredLargestPictures)
{
    ASSERT_TRUE(stress::RaiseFdLimit(4096));
    const int kCams = QV_MAX_CAMERAS;
    const uint32_t kSize = QV_IMAGE_MAX;
    std::vector<uint8_t> pic = stress::MakePicture(7, 7, kSize);
    g_pictures = 0;
    g_badPictures = 0;
    g_expected = &pic;
    ASSERT_EQ(0, InitQVRecvImageCallbackFun(CountPicture));
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_INFO, 7, dir.data()));

    // Sized in advance: each worker fills only its own elements, so no lock is needed.
    std::vector<std::unique_ptr<camsim::Camera>> cams(kCams);
    // Spreads the cameras over 20 threads in steps of 20: thread 3 takes 3, 23, 43 and so on. It
    // joins them before returning, so results can be read without a lock. Workers count into
    // failed because an ASSERT there would leave only the lambda, not the test.
    auto each = [&](const std::function<void(int)> &work) {
        std::vector<std::thread> th;
        for (int t = 0; t < 20; ++t)
            th.emplace_back([&, t] {
                for (int k = t; k < kCams; k += 20)
                    work(k);
            });
        for (auto &x : th)
            x.join();
    };
    std::atomic<int> failed{0};
    each([&](int k) {
        cams[k] = std::make_unique<camsim::Camera>(CameraIp(k));
        if (!cams[k]->Connect(static_cast<uint16_t>(port), 5000) ||
            !cams[k]->Handshake("HWE.CN.VE.A.1.0", "", 10000))
            ++failed;
    });
    ASSERT_EQ(0, failed.load());
    ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(OnlineNames().size()) == kCams; }, 10000));

    // Baseline with every camera online and pic already allocated, so that later growth comes from
    // the receive buffers and not from connections or test data.
    size_t heap0 = stress::HeapInUse();
    size_t rss0 = stress::Rss();
    uint16_t n = stress::PictureCount(kSize);
    // Everything but the last piece: every buffer is allocated and written.
    // A time request behind the pieces tells when the library has read them.
    each([&](int k) {
        // The argument n - 1 holds back the last piece, so no picture can complete and free its
        // buffer before the peak is measured. Picture serials start at 500 and request serials at
        // 900; with 200 cameras the ranges 500 to 699 and 900 to 1099 do not meet.
        if (!stress::SendPicturePieces(*cams[k], 500 + k, "BIG", pic, n - 1) ||
            !cams[k]->Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x04}, 900 + k) ||
            !cams[k]->WaitFor([&](const camsim::Frame &f) {
                return f.command == camsim::kZ && f.timeStamp == static_cast<uint32_t>(900 + k);
            }, 30000))
            ++failed;
    });
    ASSERT_EQ(0, failed.load());
    const size_t pictures = static_cast<size_t>(kCams) * kSize;
    size_t heapPeak = stress::HeapInUse();
    size_t rssPeak = stress::Rss();
    const size_t overhead = 32u << 20;
    // The lower bound is one picture short of the full set, the upper one allows 32 MiB on top of
    // it. Together they show that the buffers really exist and that little else was allocated.
    EXPECT_GE(heapPeak, heap0 + pictures - kSize);
    EXPECT_LE(heapPeak, heap0 + pictures + overhead);
    // Sanitizers keep shadow memory of their own for every heap byte.
    if (!QV_STRESS_SANITIZED)
        EXPECT_LE(rssPeak, rss0 + pictures + overhead);
    // RSS may have fallen below its baseline; the unsigned difference would then wrap to a huge
    // number, so 0 is printed.
    printf("200 largest pictures: heap +%zu MB, RSS +%zu MB (pictures %zu MB)\n",
           (heapPeak - heap0) >> 20, (rssPeak > rss0 ? rssPeak - rss0 : 0) >> 20,
           pictures >> 20);

    each([&](int k) {
        // Piece 0 carries no picture bytes, so piece n - 1 starts at (n - 2) * 1024. With n = 6,
        // piece 5 starts at byte 4096 and runs to the end of the picture.
        std::vector<uint8_t> last(pic.begin() + (n - 2) * 1024, pic.end());
        if (!cams[k]->Send(camsim::kJ, last, 500 + k, n, static_cast<uint16_t>(n - 1)) ||
            !stress::WaitPictureAnswer(*cams[k], 500 + k, n, 30000))
            ++failed;
    });
    EXPECT_EQ(0, failed.load());
    // The answer to a camera and the callback are separate events, so the count is waited for and
    // not read at once.
    EXPECT_TRUE(WaitUntil([&] { return g_pictures.load() == kCams; }, 30000));
    EXPECT_EQ(0, g_badPictures.load());
    // 4 MiB of slack covers small allocations that may outlive the pictures; a single check could
    // come before the last buffer is freed, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return stress::HeapInUse() <= heap0 + (4u << 20); }, 5000))
        << "heap " << stress::HeapInUse() << " baseline " << heap0;
    cams.clear();
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 0; }, 10000));
    g_expected = nullptr;
}

// 10,000 connections while the table is full: each is closed with the
// warning line, and descriptors and memory come back to where they were.
TEST_F(FaultTest, TenThousandConnectionsAtTheLimit)
{
    ASSERT_TRUE(stress::RaiseFdLimit(4096));
    const int kCams = QV_MAX_CAMERAS;
    const int kCycles = 10000;
    std::vector<std::unique_ptr<camsim::Camera>> cams(kCams);
    {
        std::vector<std::thread> th;
        std::atomic<int> failed{0};
        for (int t = 0; t < 20; ++t)
            th.emplace_back([&, t] {
                for (int k = t; k < kCams; k += 20) {
                    cams[k] = std::make_unique<camsim::Camera>(CameraIp(k));
                    if (!cams[k]->Connect(static_cast<uint16_t>(port), 5000) ||
                        !cams[k]->Handshake("HWE.CN.VE.A.1.0", "", 10000))
                        ++failed;
                }
            });
        for (auto &x : th)
            x.join();
        ASSERT_EQ(0, failed.load());
    }
    ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(OnlineNames().size()) == kCams; }, 10000));
    // Warnings only: the log line is what counts here.
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_WARN, 7, dir.data()));

    const std::string warning = "客户端连接上限超过200台";
    // Reads the whole log anew on each call and counts every occurrence, so it can be polled while
    // lines are still being written.
    auto warnings = [&] {
        std::string log = Log();
        size_t count = 0;
        for (size_t p = log.find(warning); p != std::string::npos; p = log.find(warning, p + 1))
            ++count;
        return static_cast<int>(count);
    };
    // One refusal first, so that the log file exists for the baseline.
    {
        int fd = RawSocket("127.0.0.202");
        ASSERT_TRUE(RawConnect(fd, port));
        char b;
        // A result of 0 means that the server closed the connection without sending a byte.
        EXPECT_EQ(0, recv(fd, &b, 1, 0));
        close(fd);
        ASSERT_TRUE(WaitUntil([&] { return warnings() == 1; }));
    }
    // Taken with no client of the refusal kind open, so the same number must come back once the
    // flood is over.
    int fds0 = stress::OpenFds();
    size_t heap0 = stress::HeapInUse();

    std::atomic<int> failed{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; ++t)
        th.emplace_back([&, t] {
            // Eight threads in steps of 8 make 10000 / 8 = 1250 connections each.
            for (int i = t; i < kCycles; i += 8) {
                int fd = RawSocket("127.0.0." + std::to_string(202 + i % 50));
                if (fd < 0 || !RawConnect(fd, port)) {
                    ++failed;
                    if (fd >= 0)
                        close(fd);
                    continue;
                }
                // Even rounds wait until the server closes; odd rounds close at once, so the
                // server also has to deal with clients that have already gone.
                if (i % 2 == 0) {
                    // Wait for the library to close it.
                    pollfd p{fd, POLLIN, 0};
                    char b;
                    if (poll(&p, 1, 5000) != 1 || recv(fd, &b, 1, 0) != 0)
                        ++failed;
                }
                close(fd);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(0, failed.load());
    // 10000 from the loop and one from the refusal before the baseline make 10001. Clients that
    // left early must be logged too, and some may still be queued when the threads end, hence the
    // long wait.
    EXPECT_TRUE(WaitUntil([&] { return warnings() == kCycles + 1; }, 60000)) << warnings();

    EXPECT_TRUE(WaitUntil([&] { return stress::OpenFds() == fds0; }, 5000))
        << stress::OpenFds() << " descriptors, " << fds0 << " before";
    // Allows 1 MiB over the baseline, about 100 bytes per refused connection, so even a small leak
    // in each refusal would fail here.
    EXPECT_LE(stress::HeapInUse(), heap0 + (1u << 20));
    // The 200 cameras were served all the while.
    EXPECT_EQ(kCams, static_cast<int>(OnlineNames().size()));
    std::string ip = CameraIp(kCams - 1);
    std::vector<char> name(ip.begin(), ip.end());
    name.push_back('\0');
    EXPECT_EQ(0, qvparkOpen(name.data()));
    // The command has to reach the camera itself; the return value of qvparkOpen alone would not
    // show that the link still works.
    EXPECT_TRUE(cams[kCams - 1]->WaitForCommand(camsim::kR, 3000).has_value());
    cams.clear();
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 0; }, 10000));
}

}  // namespace
