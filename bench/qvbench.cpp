// Benchmarks of the library, each against a baseline measured in the same
// run on the same machine, so that the ratios mean something on a shared
// machine where absolute times are noise.  Goals are printed as PASS or
// MISS; the program never fails on them.
//
// Usage: qvbench [name ...]   (no name: all)
//   throughput fairness retention latency whitelist connect idle codec csv decode isolation
#include "qvpark_internal.h"

#include "camsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double NowUs()
{
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

double CpuMs()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

const char *Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

std::string g_tmp;
FILE *g_out = stdout;   // results; the library's console lines go elsewhere

#define Out(...) fprintf(g_out, __VA_ARGS__)

// The retention runs: this many old log files of the library's naming are
// planted before each library turn and retention is set as the turn starts,
// so that its sweep removes (and logs) them while the cameras stream.
int g_retentionFiles = 0;
std::string g_logDir;
int g_retentionLeft = 0;   // planted files left when the last turn ended

void PlantOldLogs(int n)
{
    struct timespec old[2] = {{946684800, 0}, {946684800, 0}};   // 2000-01-01
    for (int k = 0; k < n; ++k) {
        char name[64];
        snprintf(name, sizeof name, "/ZiDeziDaviri_%08d.log", 10000000 + k);
        std::string path = g_logDir + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!write(fd, "x\n", 2);
            futimens(fd, old);
            close(fd);
        }
    }
}

int CountOldLogs(int n)
{
    int left = 0;
    for (int k = 0; k < n; ++k) {
        char name[64];
        snprintf(name, sizeof name, "/ZiDeziDaviri_%08d.log", 10000000 + k);
        left += access((g_logDir + name).c_str(), F_OK) == 0;
    }
    return left;
}

// Around a library turn: plant, and turn retention on at the start.
void RetentionTurnStarts()
{
    if (g_retentionFiles > 0)
        qvparkSetRetention(30, 0, 1024);
}

void RetentionTurnEnds()
{
    if (g_retentionFiles <= 0)
        return;
    g_retentionLeft = CountOldLogs(g_retentionFiles);
    qvparkSetRetention(0, 0, 0);
}

void RetentionPlant()
{
    if (g_retentionFiles > 0)
        PlantOldLogs(g_retentionFiles);
}

std::string CameraIp(int k) { return "127.0.0." + std::to_string(k + 2); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The least of `turns` runs: in memory, a slower run only says that the
// machine was busy with something else.
double Fastest(int turns, const std::function<double()> &run)
{
    double best = run();
    for (int k = 1; k < turns; ++k)
        best = std::min(best, run());
    return best;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- sockets ------------------------------------------------------------------

int Listen(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, SOMAXCONN);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int ConnectFrom(const std::string &source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool RecvAll(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A camera on a plain socket, read by the thread that uses it (no reader
// thread between the socket and the measurement).
// The V frame's payload a camera answers the server's V with.
std::vector<uint8_t> VersionPayload()
{
    std::vector<uint8_t> v = {0, 0};
    for (char c : std::string("HWE.CN.VE.A.1.0"))
        v.push_back(static_cast<uint8_t>(c));
    return v;
}

struct RawCam {
    int fd = -1;
    std::vector<uint8_t> buf;

    bool Send(const camsim::Frame &f)
    {
        std::vector<uint8_t> w = camsim::EncodeFrame(f);
        return SendAll(fd, w.data(), w.size());
    }
    bool Send(uint8_t cmd, std::vector<uint8_t> payload, uint32_t stamp,
              uint16_t count = 1, uint16_t index = 0)
    {
        camsim::Frame f;
        f.timeStamp = stamp;
        f.command = cmd;
        f.packetCount = count;
        f.packetIndex = index;
        f.payload = std::move(payload);
        return Send(f);
    }
    // Next whole frame, or false after timeoutMs.
    bool Next(camsim::Frame *out, int timeoutMs = 5000)
    {
        for (;;) {
            size_t start = SIZE_MAX;
            for (size_t i = 0; i < buf.size(); ++i) {
                if (buf[i] == 0xFB) {
                    start = i;
                } else if (buf[i] == 0xFE && start != SIZE_MAX) {
                    bool ok = camsim::DecodeFrame(&buf[start], i - start + 1, out);
                    buf.erase(buf.begin(), buf.begin() + i + 1);
                    if (ok)
                        return true;
                    start = SIZE_MAX;
                    i = SIZE_MAX;   // rescan from the start
                    continue;
                }
            }
            // A blocking read with a time-out, one call per wake-up like
            // the ping-pong baseline.
            struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            uint8_t tmp[65536];
            ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                return false;
            buf.insert(buf.end(), tmp, tmp + n);
        }
    }
    bool WaitFor(uint8_t cmd, camsim::Frame *out, int timeoutMs = 5000)
    {
        camsim::Frame f;
        while (Next(&f, timeoutMs))
            if (f.command == cmd) {
                if (out)
                    *out = f;
                return true;
            }
        return false;
    }
    bool Handshake(const std::string &ip, int port)
    {
        fd = ConnectFrom(ip, port);
        if (fd < 0)
            return false;
        if (!Send(camsim::kC, {0, 0, 0, 0}, 1))
            return false;
        camsim::Frame f;
        if (!WaitFor(camsim::kV, &f))
            return false;
        return Send(camsim::kV, VersionPayload(), 2);
    }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

int OnlineCount()
{
    std::vector<std::vector<char>> store(QV_MAX_CAMERAS, std::vector<char>(16));
    std::vector<char *> names;
    for (auto &s : store)
        names.push_back(s.data());
    return getQVCAMinfo(names.data(), QV_MAX_CAMERAS);
}

bool WaitOnline(int n, int timeoutMs = 10000)
{
    double end = NowUs() + timeoutMs * 1000.0;
    while (NowUs() < end) {
        if (OnlineCount() >= n)
            return true;
        usleep(200);
    }
    return false;
}

// ---- pictures -------------------------------------------------------------------

// A 100 KB-class picture: JPEG markers, data, tail record (minor 0).
std::vector<uint8_t> Picture(size_t size, uint32_t seed)
{
    std::vector<uint8_t> p(size);
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[2] = 0xFF;
    p[3] = 0xE0;
    uint32_t x = seed * 2654435761u + 1;
    size_t end = size - 52;
    for (size_t i = 4; i + 2 < end; ++i) {
        x = x * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(x >> 24);
        p[i] = (p[i - 1] == 0xFF && b == 0xD9) ? 0 : b;
    }
    p[end - 3] = 0;
    p[end - 2] = 0xFF;
    p[end - 1] = 0xD9;
    uint8_t *t = p.data() + end;   // 40-byte block, length 40, version 0
    memset(t, 0, 52);
    t[43] = 40;
    memcpy(t + 45, "QVIMAGE", 7);
    return p;
}

std::vector<uint8_t> Header(uint32_t size)
{
    std::vector<uint8_t> h(65, 0);
    memcpy(&h[30], "A12345", 6);
    h[29] = 3;
    h[46] = 90;
    h[61] = static_cast<uint8_t>(size >> 24);
    h[62] = static_cast<uint8_t>(size >> 16);
    h[63] = static_cast<uint8_t>(size >> 8);
    h[64] = static_cast<uint8_t>(size);
    return h;
}

uint16_t Count(size_t size) { return static_cast<uint16_t>(1 + (size + 1023) / 1024); }

// The wire bytes of a whole picture transfer, or of its pieces [from, to).
std::vector<uint8_t> PictureWire(const std::vector<uint8_t> &pic, uint32_t stamp,
                                 int from = 0, int to = -1)
{
    uint16_t n = Count(pic.size());
    if (to < 0)
        to = n;
    std::vector<uint8_t> out;
    for (int k = from; k < to; ++k) {
        camsim::Frame f;
        f.timeStamp = stamp;
        f.command = camsim::kJ;
        f.packetCount = n;
        f.packetIndex = static_cast<uint16_t>(k);
        if (k == 0) {
            f.payload = Header(static_cast<uint32_t>(pic.size()));
        } else {
            size_t a = static_cast<size_t>(k - 1) * 1024;
            size_t b = std::min(pic.size(), a + 1024);
            f.payload.assign(pic.begin() + a, pic.begin() + b);
        }
        std::vector<uint8_t> w = camsim::EncodeFrame(f);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

// ---- the library ------------------------------------------------------------------

int StartServer()
{
    int rc = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A port that was free a moment ago (bound, not listened on).
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        int port = ntohs(a.sin_port);
        rc = SocketInit(port);
        if (rc == 0)
            return port;
    }
    fprintf(stderr, "SocketInit failed: %d\n", rc);
    exit(1);
}

// ---- where the threads run ----------------------------------------------------------

// The throughput runs put the receiving thread (the library's receive loop
// or a sink) on one CPU of those the process may use and every camera
// thread on the others, for the library and its baselines alike: two
// threads that the scheduler happens to put on one CPU, or on CPUs that
// share no cache, otherwise move a run by a third.
cpu_set_t g_allCpus, g_rxCpu, g_camCpus;
bool g_pinning = false;

void SetUpPinning()
{
    CPU_ZERO(&g_rxCpu);
    CPU_ZERO(&g_camCpus);
    if (sched_getaffinity(0, sizeof g_allCpus, &g_allCpus) != 0 || CPU_COUNT(&g_allCpus) < 2 ||
        getenv("QV_BENCH_NO_PIN") != nullptr)
        return;
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &g_allCpus)) {
            CPU_SET(c, first ? &g_rxCpu : &g_camCpus);
            first = false;
        }
    g_pinning = true;
}

void PinThisThread(const cpu_set_t &set)
{
    if (g_pinning)
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The sending thread of camera k of `cams` on a CPU of its own, or on one
// of as many CPUs as give every one of them the same number of cameras:
// senders that share a CPU unevenly fill their sockets unevenly, and the
// receiver's fairness would then measure the placement.  The same place in
// every turn of every run.
void PinCameraThread(int k, int cams)
{
    if (!g_pinning)
        return;
    int n = CPU_COUNT(&g_camCpus);
    while (n > 1 && cams % n != 0)
        --n;
    int want = k % n;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &g_camCpus) && want-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            PinThisThread(one);
            return;
        }
}

void DrainThread(int fd, std::atomic<bool> *stop)
{
    PinThisThread(g_camCpus);
    uint8_t buf[65536];
    while (!*stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
}

std::atomic<long long> g_bytesDelivered{0};
std::atomic<int> g_picturesDelivered{0};
std::atomic<int> g_openInCallback{0};

// Pictures per camera (127.0.0.N counts at N - 2), and a copy taken when
// half of a run's pictures had arrived (fairness between cameras).
std::atomic<int> g_perCamera[QV_MAX_CAMERAS];
std::atomic<int> g_halfAt{0};   // total that triggers the copy; 0 none
int g_perCameraAtHalf[QV_MAX_CAMERAS];

void OnPicture(char *name, unsigned char *, int size, char *, int, char *, int,
               char *, int, int, int, int, int)
{
    g_bytesDelivered += size;
    int total = ++g_picturesDelivered;
    const char *dot = strrchr(name, '.');
    int k = dot != nullptr ? atoi(dot + 1) - 2 : -1;
    if (k >= 0 && k < QV_MAX_CAMERAS)
        ++g_perCamera[k];
    if (g_halfAt.load() != 0 && total == g_halfAt.load())
        for (int i = 0; i < QV_MAX_CAMERAS; ++i)
            g_perCameraAtHalf[i] = g_perCamera[i].load();
    if (g_openInCallback)
        qvparkOpen(name);
}

// ---- 1. plate-result throughput ---------------------------------------------------

// Time for `cams` senders to push their streams, until `done` says all
// arrived.  The streams are sent from one thread per camera.
double PushStreams(const std::vector<int> &fds, const std::vector<uint8_t> &stream,
                   const std::function<bool()> &done)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> th;
    for (size_t k = 0; k < fds.size(); ++k)
        th.emplace_back([&, k] {
            int fd = fds[k];
            PinCameraThread(static_cast<int>(k), static_cast<int>(fds.size()));
            while (!go)
                std::this_thread::yield();
            SendAll(fd, stream.data(), stream.size());
        });
    double t0 = NowUs();
    go = true;
    for (auto &t : th)
        t.join();
    while (!done())
        std::this_thread::yield();
    return NowUs() - t0;
}

// The decoding sink: the fair limit of the receive path.  One thread reads
// every socket with the library's reads (one per ready camera and pass, of
// the library's share), unescapes and sums every frame
// in one tight pass (nothing else), and answers the header and the last
// piece of every picture as the library does.  Each camera's decoding state
// carries over between reads, so no byte is copied twice.
struct SinkStream {
    int fd = -1;
    bool inFrame = false;
    bool ffPending = false;   // an 0xFF ended the last read
    int n = 0;                // body bytes decoded
    unsigned int sum = 0;     // their sum
    int pictures = 0;         // last pieces taken (fairness)
    int credit = 0;           // what the last read missed (the library's rule)
    unsigned creditPass = 0;  // the pass whose read missed it
    uint8_t bodyRoom[QV_FRAME_MAX + 16];
    uint8_t *body = bodyRoom; // where the frame being decoded goes
    // The assembling form: every frame's body goes to the next 1024-byte
    // place of a picture-sized buffer of this camera's, as the library
    // writes every picture into its buffer; empty for the plain sink.
    std::vector<uint8_t> picture;
    int place = 0;
};

struct SinkTotals {
    long long pieceBytes = 0;
    long long badFrames = 0;
    // Fairness, counted as for the library: at the moment the picture
    // that makes half of all of them is complete (in the middle of a pass).
    int pictures = 0;
    int halfAt = 0;   // 0: not counted
    const std::vector<SinkStream> *streams = nullptr;
    double fairness = 0;
};

void SinkHalfWay(SinkTotals &t)
{
    int lo = INT_MAX, hi = 0;
    for (const SinkStream &st : *t.streams) {
        lo = std::min(lo, st.pictures);
        hi = std::max(hi, st.pictures);
    }
    t.fairness = hi > 0 ? static_cast<double>(lo) / hi : 0;
}

const int kSinkRoom = QV_FRAME_MAX;
// What the library reads of a camera per pass (its share, more while few
// cameras are connected, and what its last read missed): the library's own
// rules, so that the reads are the same.
const int kPassShare = QV_PASS_SHARE;
const int kPassBudget = QV_PASS_BUDGET;

// A whole frame's body: checksum, then the replies the library sends.
void SinkFrame(SinkStream &s, SinkTotals &t)
{
    const uint8_t *b = s.body;
    int n = s.n;
    if (!s.picture.empty()) {
        // The next frame's place; this one's bytes stay where they are.
        s.place = (s.place + 1) % 100;
        s.body = s.picture.data() + s.place * 1024;
    }
    if (n < 13 || ((s.sum - b[n - 2] - b[n - 1]) & 0xFFFF) != ((b[n - 2] << 8) | b[n - 1])) {
        ++t.badFrames;
        return;
    }
    if (b[4] != 0x4A)
        return;
    unsigned count = (b[5] << 8) | b[6], index = (b[7] << 8) | b[8];
    if (index != 0)
        t.pieceBytes += n - 13;
    if (index != 0 && index + 1 != count)
        return;
    if (index != 0) {
        ++s.pictures;
        if (++t.pictures == t.halfAt && t.streams != nullptr)
            SinkHalfWay(t);
    }
    byte ok = 0;
    Packet reply;
    MakePacketData(&reply, (unsigned)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3], 0x4A,
                   static_cast<unsigned short>(count), static_cast<unsigned short>(index),
                   index == 0 ? 1 : 0, &ok);
    byte frame[QV_FRAME_MAX];
    int len = 0;
    Pack(frame, &len, &reply);
    send(s.fd, frame, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One byte of a frame body (or its start or end byte).
inline void SinkByte(SinkStream &s, SinkTotals &t, uint8_t c, const uint8_t *&p,
                     const uint8_t *end)
{
    if (c == 0xFE) {
        SinkFrame(s, t);
        s.inFrame = false;
        return;
    }
    if (c == 0xFB) {
        s.n = 0;
        s.sum = 0;
        return;
    }
    if (c == 0xFF) {
        if (p == end) {
            s.ffPending = true;
            return;
        }
        uint8_t x = *p;
        if (x == 0xFC || x == 0xBB || x == 0xEE) {
            c = x == 0xFC ? 0xFF : (x == 0xBB ? 0xFB : 0xFE);
            ++p;
        }
    }
    if (s.n < kSinkRoom) {
        s.body[s.n++] = c;
        s.sum += c;
    }
}

// The parts of the pass that are not the vector loop: a frame start, an
// escape split by the end of the last read, one byte.  False when the
// caller's loop should stop (no frame start in the rest of the read).
inline bool SinkStep(SinkStream &s, SinkTotals &t, const uint8_t *&p, const uint8_t *end)
{
    if (!s.inFrame) {
        p = static_cast<const uint8_t *>(memchr(p, 0xFB, end - p));
        if (p == nullptr)
            return false;
        ++p;
        s.inFrame = true;
        s.n = 0;
        s.sum = 0;
        return true;
    }
    uint8_t c = 0xFF;
    if (s.ffPending)
        s.ffPending = false;   // its next byte is the first of this read
    else
        c = *p++;
    SinkByte(s, t, c, p, end);
    return true;
}

void SinkPlain(SinkStream &s, SinkTotals &t, const uint8_t *p, const uint8_t *end)
{
    while (p < end && SinkStep(s, t, p, end)) {
    }
}

// The byte a vector loop stopped at, when it is an 0xFF: decoded into body
// (an escape, or a lone 0xFF); 1 when taken, 0 when its next byte comes with
// the next read, -1 for a start or end byte (not taken).
inline int SinkTakeHot(SinkStream &s, const uint8_t *&p, const uint8_t *end, uint8_t *body,
                       int &n, unsigned int &sum)
{
    if (*p != 0xFF)
        return -1;
    if (++p == end) {
        s.ffPending = true;
        return 0;
    }
    uint8_t c = 0xFF, x = *p;
    if (x == 0xFC || x == 0xBB || x == 0xEE) {
        c = x == 0xFC ? 0xFF : (x == 0xBB ? 0xFB : 0xFE);
        ++p;
    }
    body[n++] = c;
    sum += c;
    return 1;
}

#if defined(__i386__) || defined(__x86_64__)
alignas(16) const uint8_t kSinkPrefix[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("sse2"))) inline unsigned SinkTotal(__m128i acc)
{
    return static_cast<unsigned>(_mm_cvtsi128_si32(acc)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
}

__attribute__((target("sse2"))) void SinkSse2(SinkStream &s, SinkTotals &t, const uint8_t *p,
                                              const uint8_t *end)
{
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i fb = _mm_set1_epi8(static_cast<char>(0xFB));
    const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i zero = _mm_setzero_si128();
    while (p < end) {
        if (!s.inFrame || s.ffPending || end - p < 16 || s.n + 16 > kSinkRoom) {
            if (!SinkStep(s, t, p, end))
                return;
            continue;
        }
        // The frame's state stays in registers while the vector loop runs;
        // an escape is decoded without leaving it.
        uint8_t *body = s.body;
        int n = s.n;
        unsigned int sum = 0;
        __m128i acc = zero;
        bool ended = false;
        while (end - p >= 16 && n + 16 <= kSinkRoom) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(body + n), v);
            int mask = _mm_movemask_epi8(_mm_or_si128(
                _mm_cmpeq_epi8(v, ff), _mm_or_si128(_mm_cmpeq_epi8(v, fb), _mm_cmpeq_epi8(v, fe))));
            if (mask == 0) {
                acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
                p += 16;
                n += 16;
                continue;
            }
            int k = __builtin_ctz(static_cast<unsigned>(mask));
            __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSinkPrefix + 16 - k));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(v, keep), zero));
            p += k;
            n += k;
            int hot = SinkTakeHot(s, p, end, body, n, sum);
            if (hot > 0)
                continue;
            if (hot == 0)
                break;
            uint8_t c = *p++;
            // The frame ends or restarts: its sum must be whole first.
            s.n = n;
            s.sum += sum + SinkTotal(acc);
            sum = 0;
            acc = zero;
            SinkByte(s, t, c, p, end);
            if (!s.inFrame) {
                ended = true;
                break;
            }
            body = s.body;
            n = s.n;
        }
        if (!ended) {
            s.n = n;
            s.sum += sum + SinkTotal(acc);
        }
    }
}
#endif

#if defined(__i386__) || defined(__x86_64__)
alignas(32) const uint8_t kSinkPrefix32[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("avx2"))) inline unsigned SinkTotal32(__m256i acc)
{
    __m128i both = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return SinkTotal(both);
}

// The same loop on 32-byte blocks, so that the limit is as fast as the
// processor allows (the library picks the same width); fewer than 32 bytes
// left go to the 16-byte loop.
__attribute__((target("avx2"))) void SinkAvx2(SinkStream &s, SinkTotals &t, const uint8_t *p,
                                              const uint8_t *end)
{
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i fb = _mm256_set1_epi8(static_cast<char>(0xFB));
    const __m256i fe = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i zero = _mm256_setzero_si256();
    while (p < end) {
        if (!s.inFrame || s.ffPending || s.n + 32 > kSinkRoom) {
            if (!SinkStep(s, t, p, end))
                return;
            continue;
        }
        if (end - p < 32) {
            SinkSse2(s, t, p, end);
            return;
        }
        uint8_t *body = s.body;
        int n = s.n;
        unsigned int sum = 0;
        __m256i acc = zero;
        bool ended = false;
        while (end - p >= 32 && n + 32 <= kSinkRoom) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(body + n), v);
            unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_cmpeq_epi8(v, ff),
                                _mm256_or_si256(_mm256_cmpeq_epi8(v, fb), _mm256_cmpeq_epi8(v, fe)))));
            if (mask == 0) {
                acc = _mm256_add_epi64(acc, _mm256_sad_epu8(v, zero));
                p += 32;
                n += 32;
                continue;
            }
            int k = __builtin_ctz(mask);
            __m256i keep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kSinkPrefix32 + 32 - k));
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_and_si256(v, keep), zero));
            p += k;
            n += k;
            int hot = SinkTakeHot(s, p, end, body, n, sum);
            if (hot > 0)
                continue;
            if (hot == 0)
                break;
            uint8_t c = *p++;
            s.n = n;
            s.sum += sum + SinkTotal32(acc);
            sum = 0;
            acc = zero;
            SinkByte(s, t, c, p, end);
            if (!s.inFrame) {
                ended = true;
                break;
            }
            body = s.body;
            n = s.n;
        }
        if (!ended) {
            s.n = n;
            s.sum += sum + SinkTotal32(acc);
        }
    }
}
#endif

using SinkFun = void (*)(SinkStream &, SinkTotals &, const uint8_t *, const uint8_t *);

SinkFun ChooseSink()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return SinkAvx2;
    if (__builtin_cpu_supports("sse2"))
        return SinkSse2;
#endif
    return SinkPlain;
}

// The exchange a camera has with the library before it streams (C, the
// server's V, the camera's V), with frames of the same sizes: TCP's
// acknowledgement mode after it is part of how the stream then flows.
void SinkGreeting(int camFd, int sinkFd)
{
    camsim::Frame f;
    f.timeStamp = 1;
    f.command = camsim::kC;
    f.payload = {0, 0, 0, 0};
    std::vector<uint8_t> hello = camsim::EncodeFrame(f);
    f.command = camsim::kV;
    f.payload = {0, 0};
    std::vector<uint8_t> answer = camsim::EncodeFrame(f);
    f.payload = VersionPayload();
    std::vector<uint8_t> version = camsim::EncodeFrame(f);
    uint8_t buf[256];
    SendAll(camFd, hello.data(), hello.size());
    recv(sinkFd, buf, sizeof buf, 0);
    SendAll(sinkFd, answer.data(), answer.size());
    recv(camFd, buf, sizeof buf, 0);
    SendAll(camFd, version.data(), version.size());
    recv(sinkFd, buf, sizeof buf, 0);
}

// A sink's pass in the library's order and with its read credit: one read
// per ready camera, of at most the share of a pass (which depends on how
// many are connected); each pass starts after the camera that went first in
// the last pass that served anyone; a short read's credit is for the next
// pass only.
struct SinkOrder {
    size_t first = 0;
    unsigned pass = 1;
};

static void SinkPass(std::vector<pollfd> &p, std::vector<SinkStream> &streams, SinkOrder &order,
                     uint8_t *buf, SinkTotals &t, SinkFun decode)
{
    int share = Pass_Share(static_cast<int>(p.size()));
    int served = -1;
    for (size_t j = 0; j < p.size(); ++j) {
        size_t i = (order.first + j) % p.size();
        if (!(p[i].revents & POLLIN))
            continue;
        if (served < 0)
            served = static_cast<int>(i);
        int credit = streams[i].creditPass + 1 == order.pass ? streams[i].credit : 0;
        int allowed = Pass_Allowance(share, credit);
        ssize_t k = recv(p[i].fd, buf, allowed, MSG_DONTWAIT);
        streams[i].credit = Pass_CreditAfter(allowed, k, share);
        streams[i].creditPass = order.pass;
        if (k > 0)
            decode(streams[i], t, buf, buf + k);
    }
    if (served >= 0) {
        order.first = (served + 1) % p.size();
        ++order.pass;
    }
}

// Time for the decoding sink to take `stream` from each of `cams` cameras.
// *fairness: pictures per camera when halfPictures of all are complete,
// slowest / fastest.  assemble: the form that also writes every picture
// into a buffer of the camera's own.
double DecodingSinkUs(int cams, const std::vector<uint8_t> &stream, long long expect,
                      int halfPictures, long long *bad, double *fairness,
                      bool assemble = false)
{
    int port = 0;
    int lfd = Listen(&port);
    std::vector<int> clients;
    std::vector<SinkStream> streams(cams);
    if (assemble)
        for (auto &st : streams) {
            st.picture.assign(100 * 1024 + QV_FRAME_MAX, 0);
            st.body = st.picture.data();
        }
    for (int k = 0; k < cams; ++k) {
        clients.push_back(ConnectFrom(CameraIp(k), port));
        streams[k].fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(streams[k].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SinkGreeting(clients.back(), streams[k].fd);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    for (int fd : clients)
        drains.emplace_back(DrainThread, fd, &stop);
    std::atomic<long long> got{0};
    SinkFun decode = ChooseSink();
    std::thread sink([&] {
        PinThisThread(g_rxCpu);
        std::vector<pollfd> p;
        for (auto &st : streams)
            p.push_back({st.fd, POLLIN, 0});
        static uint8_t buf[kPassBudget];
        SinkTotals t;
        t.streams = &streams;
        t.halfAt = halfPictures;
        SinkOrder order;
        while (t.pieceBytes < expect && !stop) {
            if (poll(p.data(), p.size(), 100) <= 0)
                continue;
            SinkPass(p, streams, order, buf, t, decode);
            got = t.pieceBytes;
        }
        *bad = t.badFrames;
        *fairness = t.fairness;
        got = t.pieceBytes;
    });
    double us = PushStreams(clients, stream, [&] { return got.load() >= expect; });
    stop = true;
    sink.join();
    for (auto &d : drains)
        d.join();
    for (int fd : clients)
        close(fd);
    for (auto &st : streams)
        close(st.fd);
    close(lfd);
    return us;
}

void Throughput()
{
    const size_t kPic = 100 * 1024;
    const long long kTotal = 200LL << 20;   // picture bytes per run
    // At least this many pictures from each camera: fairness is counted in
    // pictures at half of the run, where one picture of 20 would be 0.05.
    const int kMinPerCam = 100;
    Out("\n== plate-result throughput (100 KB pictures, %lld MB per run, at least %d per "
        "camera) ==\n", kTotal >> 20, kMinPerCam);
    SetUpPinning();
    if (g_pinning)
        Out("receiving thread on one CPU, each camera's sender on one of the other %d "
            "(QV_BENCH_NO_PIN=1: no pinning)\n", CPU_COUNT(&g_camCpus));
    PinThisThread(g_camCpus);   // the waiting main thread too
    // QV_BENCH_CAMERAS=1,50 limits the runs (for a profile of one of them).
    std::vector<int> runs = {1, 10, 50};
    if (const char *only = getenv("QV_BENCH_CAMERAS")) {
        runs.clear();
        for (const char *p = only; *p != '\0';) {
            int n = atoi(p);
            if (n >= 1 && n <= 190)
                runs.push_back(n);
            p = strchr(p, ',');
            p = p != nullptr ? p + 1 : "";
        }
    }
    for (int cams : runs) {
        int perCam = std::max(static_cast<int>(kTotal / cams / kPic), kMinPerCam);
        std::vector<uint8_t> pic = Picture(kPic, 7);
        std::vector<uint8_t> stream;
        for (int i = 0; i < perCam; ++i) {
            std::vector<uint8_t> w = PictureWire(pic, 1000 + i);
            stream.insert(stream.end(), w.begin(), w.end());
        }
        long long expect = static_cast<long long>(perCam) * cams * kPic;

        // Raw sink: one thread reads every socket with 8303-byte reads.
        auto rawRun = [&] {
            double rawUs;
            int port = 0;
            int lfd = Listen(&port);
            std::vector<int> clients, servers;
            for (int k = 0; k < cams; ++k) {
                clients.push_back(ConnectFrom(CameraIp(k), port));
                servers.push_back(accept(lfd, nullptr, nullptr));
            }
            std::atomic<long long> got{0};
            std::atomic<bool> stop{false};
            std::thread sink([&] {
                PinThisThread(g_rxCpu);
                std::vector<pollfd> p;
                for (int fd : servers)
                    p.push_back({fd, POLLIN, 0});
                static char buf[8304];
                long long total = static_cast<long long>(stream.size()) * cams;
                long long n = 0;
                while (n < total && !stop) {
                    if (poll(p.data(), p.size(), 100) <= 0)
                        continue;
                    for (auto &q : p)
                        if (q.revents & POLLIN) {
                            ssize_t k = recv(q.fd, buf, 8303, 0);
                            if (k > 0)
                                n += k;
                        }
                }
                got = n;
            });
            long long total = static_cast<long long>(stream.size()) * cams;
            rawUs = PushStreams(clients, stream, [&] { return got.load() >= total; });
            stop = true;
            sink.join();
            for (int fd : clients)
                close(fd);
            for (int fd : servers)
                close(fd);
            close(lfd);
            return rawUs;
        };

        // The library: the same streams from online cameras.
        auto libRun = [&] {
            double libUs;
            RetentionPlant();
            // The library's threads take the CPU set of the thread that
            // starts them.
            PinThisThread(g_rxCpu);
            int port = StartServer();
            PinThisThread(g_camCpus);
            InitQVRecvImageCallbackFun(OnPicture);
            std::vector<RawCam> rc(cams);
            for (int k = 0; k < cams; ++k)
                rc[k].Handshake(CameraIp(k), port);
            WaitOnline(cams);
            std::atomic<bool> stop{false};
            std::vector<std::thread> drains;
            std::vector<int> fds;
            for (auto &c : rc) {
                fds.push_back(c.fd);
                drains.emplace_back(DrainThread, c.fd, &stop);
            }
            g_bytesDelivered = 0;
            g_picturesDelivered = 0;
            for (auto &c : g_perCamera)
                c = 0;
            g_halfAt = perCam * cams / 2;
            RetentionTurnStarts();
            libUs = PushStreams(fds, stream, [&] { return g_bytesDelivered.load() >= expect; });
            RetentionTurnEnds();
            g_halfAt = 0;
            stop = true;
            for (auto &d : drains)
                d.join();
            for (auto &c : rc)
                c.Close();
            SocketClose();
            return libUs;
        };
        // Turns of library, decoding sink and raw sink; each figure is the
        // median of its turns, so a moment of noise on a shared machine
        // moves none of them far.
        const char *turnsEnv = getenv("QV_BENCH_TURNS");
        const int kTurns = turnsEnv != nullptr && atoi(turnsEnv) > 0 ? atoi(turnsEnv) : 5;
        std::vector<double> rawT, libT, decT, asmT;
        long long bad = 0;
        double fair = 2, sinkFair = 2;
        int fairLo = 0, fairHi = 0;
        // A turn of each first, not counted: the first run of a process pays
        // for its cold state (pool, page faults, the CPU waking up), which a
        // library that runs for days does not.
        {
            long long b = 0;
            double sf = 0;
            libRun();
            DecodingSinkUs(cams, stream, expect, perCam * cams / 2, &b, &sf);
        }
        for (int turn = 0; turn < kTurns; ++turn) {
            libT.push_back(libRun());
            int lo = perCam, hi = 0;
            for (int k = 0; k < cams; ++k) {
                lo = std::min(lo, g_perCameraAtHalf[k]);
                hi = std::max(hi, g_perCameraAtHalf[k]);
            }
            double f = hi > 0 ? static_cast<double>(lo) / hi : 0;
            if (f < fair) {
                fair = f;
                fairLo = lo;
                fairHi = hi;
            }
            long long b = 0;
            double sf = 0;
            decT.push_back(DecodingSinkUs(cams, stream, expect, perCam * cams / 2, &b, &sf));
            bad += b;
            double asf = 0;
            asmT.push_back(
                DecodingSinkUs(cams, stream, expect, perCam * cams / 2, &b, &asf, true));
            sinkFair = std::min(sinkFair, sf);
            bad += b;
            rawT.push_back(rawRun());
        }
        double rawUs = Median(rawT), libUs = Median(libT), decUs = Median(decT);
        // Every turn, so that the spread behind a median shows.
        std::string turns;
        for (int t = 0; t < kTurns; ++t)
            turns += " " + std::to_string(static_cast<int>(expect / libT[t])) + "/" +
                     std::to_string(static_cast<int>(expect / decT[t]));
        Out("%2d camera(s), MB/s of each turn, library/decoding sink:%s\n", cams, turns.c_str());
        double rawMBs = expect / rawUs, libMBs = expect / libUs;   // bytes/us = MB/s
        double decMBs = expect / decUs;
        // The goal's ratio pairs each library turn with the sink turn right
        // after it, so that the machine's speed drifting over the run moves
        // both sides of a ratio alike; the median of those.
        std::vector<double> paired;
        for (int t = 0; t < kTurns; ++t)
            paired.push_back(decT[t] / libT[t]);
        double ratio = Median(paired);
        Out("%2d camera(s): library %7.0f MB/s, decoding sink %7.0f MB/s, raw sink %7.0f MB/s; "
            "library/decoding %.2f  %s (goal >= 0.90; median of the turns' ratios, ratio of "
            "the medians %.2f), library/raw %.2f, decoding/raw %.2f%s\n",
            cams, libMBs, decMBs, rawMBs, ratio, Verdict(ratio >= 0.9), libMBs / decMBs,
            libMBs / rawMBs, decMBs / rawMBs, bad != 0 ? " (sink saw bad frames!)" : "");
        // Figure only: the same sink writing every picture into a buffer
        // of the camera's, as the library must (memory traffic, not work).
        double asmMBs = expect / Median(asmT);
        Out("    assembling decoding sink %7.0f MB/s; library/assembling %.2f (figure only)\n",
            asmMBs, libMBs / asmMBs);
        if (g_retentionFiles > 0)
            Out("    retention on: %d old log files planted before each library turn, %d of them "
                "left when the last turn ended\n", g_retentionFiles, g_retentionLeft);
        if (cams > 1)
            Out("    fairness at half of the run: pictures per camera %d to %d, slowest/fastest "
                "%.2f  %s (goal >= 0.90; the worst of the turns); decoding sink %.2f\n", fairLo,
                fairHi, fair, Verdict(fair >= 0.9), sinkFair);
    }
    PinThisThread(g_allCpus);
    g_pinning = false;
}

// ---- 1b. fairness over a whole run ---------------------------------------------------

// A camera as a site has it: pictures back to back, each header and each
// last piece waiting for its answer, for a fixed time.  Counts the pictures
// whose last answer (the empty one) came before the end.
struct ClosedLoopPictures {
    std::vector<std::vector<uint8_t>> heads, bodies;   // a few time stamps
    uint16_t count = 0;
};

ClosedLoopPictures MakeClosedLoopPictures(size_t size)
{
    ClosedLoopPictures c;
    std::vector<uint8_t> pic = Picture(size, 11);
    c.count = Count(pic.size());
    for (uint32_t s = 0; s < 8; ++s) {
        c.heads.push_back(PictureWire(pic, 5000 + s, 0, 1));
        c.bodies.push_back(PictureWire(pic, 5000 + s, 1, c.count));
    }
    return c;
}

void ClosedLoopCamera(RawCam *cam, const ClosedLoopPictures *p, int k, int cams,
                      const std::atomic<bool> *go, double endUs, int *done)
{
    PinCameraThread(k, cams);
    while (!*go)
        std::this_thread::yield();
    camsim::Frame f;
    auto answer = [&](uint32_t stamp, uint16_t index, bool *empty) {
        while (cam->Next(&f, 5000))
            if (f.command == camsim::kJ && f.timeStamp == stamp && f.packetIndex == index) {
                *empty = f.payload.empty();
                return true;
            }
        return false;
    };
    for (uint32_t i = 0; NowUs() < endUs; ++i) {
        uint32_t s = i % p->heads.size();
        bool empty = false;
        if (!SendAll(cam->fd, p->heads[s].data(), p->heads[s].size()) ||
            !answer(5000 + s, 0, &empty) ||
            !SendAll(cam->fd, p->bodies[s].data(), p->bodies[s].size()) ||
            !answer(5000 + s, static_cast<uint16_t>(p->count - 1), &empty))
            return;
        if (empty && NowUs() < endUs)
            ++*done;
    }
}

// Runs the cameras against whatever serves cams (set up by the caller, each
// camera online), for runMs; pictures completed per camera.
std::vector<int> RunClosedLoop(std::vector<RawCam> &rc, const ClosedLoopPictures &p, int runMs)
{
    int cams = static_cast<int>(rc.size());
    std::vector<int> done(cams, 0);
    std::atomic<bool> go{false};
    double endUs = NowUs() + 50000 + runMs * 1000.0;   // after every thread is up
    std::vector<std::thread> th;
    for (int k = 0; k < cams; ++k)
        th.emplace_back(ClosedLoopCamera, &rc[k], &p, k, cams, &go, endUs, &done[k]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go = true;
    for (auto &t : th)
        t.join();
    return done;
}

// The decoding sink of the throughput runs, answering for as long as the
// cameras send.
std::vector<int> SinkClosedLoop(int cams, const ClosedLoopPictures &p, int runMs)
{
    int port = 0;
    int lfd = Listen(&port);
    std::vector<RawCam> rc(cams);
    std::vector<SinkStream> streams(cams);
    for (int k = 0; k < cams; ++k) {
        rc[k].fd = ConnectFrom(CameraIp(k), port);
        streams[k].fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(streams[k].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SinkGreeting(rc[k].fd, streams[k].fd);
    }
    std::atomic<bool> stop{false};
    SinkFun decode = ChooseSink();
    std::thread sink([&] {
        PinThisThread(g_rxCpu);
        std::vector<pollfd> q;
        for (auto &st : streams)
            q.push_back({st.fd, POLLIN, 0});
        static uint8_t buf[kPassBudget];
        SinkTotals t;
        SinkOrder order;
        while (!stop) {
            if (poll(q.data(), q.size(), 20) <= 0)
                continue;
            SinkPass(q, streams, order, buf, t, decode);
        }
    });
    std::vector<int> done = RunClosedLoop(rc, p, runMs);
    stop = true;
    sink.join();
    for (auto &c : rc)
        c.Close();
    for (auto &st : streams)
        close(st.fd);
    close(lfd);
    return done;
}

std::vector<int> LibraryClosedLoop(int cams, const ClosedLoopPictures &p, int runMs)
{
    RetentionPlant();
    PinThisThread(g_rxCpu);
    int port = StartServer();
    PinThisThread(g_camCpus);
    InitQVRecvImageCallbackFun(OnPicture);
    std::vector<RawCam> rc(cams);
    for (int k = 0; k < cams; ++k)
        rc[k].Handshake(CameraIp(k), port);
    WaitOnline(cams);
    RetentionTurnStarts();
    std::vector<int> done = RunClosedLoop(rc, p, runMs);
    RetentionTurnEnds();
    for (auto &c : rc)
        c.Close();
    SocketClose();
    return done;
}

double LowOverHigh(const std::vector<int> &v, int *lo, int *hi)
{
    *lo = *std::min_element(v.begin(), v.end());
    *hi = *std::max_element(v.begin(), v.end());
    return *hi > 0 ? static_cast<double>(*lo) / *hi : 0;
}

void Fairness();

// The receive path's goals again while retention sweeps.
void RetentionRuns()
{
    g_retentionFiles = 20000;
    Out("\n== the same with retention on (every library turn sweeps %d old log files, each "
        "removal logged) ==\n", g_retentionFiles);
    Throughput();
    Fairness();
    g_retentionFiles = 0;
}

void Fairness()
{
    const int kRunMs = 2000;
    const char *turnsEnv = getenv("QV_BENCH_TURNS");
    const int kTurns = turnsEnv != nullptr && atoi(turnsEnv) > 0 ? atoi(turnsEnv) : 3;
    Out("\n== fairness over a whole run (100 KB pictures back to back, each header and last "
        "piece answered, %d ms per turn, %d turns) ==\n", kRunMs, kTurns);
    SetUpPinning();
    PinThisThread(g_camCpus);
    ClosedLoopPictures p = MakeClosedLoopPictures(100 * 1024);
    for (int cams : {10, 50}) {
        std::vector<double> lib, sink;
        std::string detail;
        for (int turn = 0; turn < kTurns; ++turn) {
            int lo = 0, hi = 0, slo = 0, shi = 0;
            std::vector<int> a = LibraryClosedLoop(cams, p, kRunMs);
            lib.push_back(LowOverHigh(a, &lo, &hi));
            std::vector<int> b = SinkClosedLoop(cams, p, kRunMs);
            sink.push_back(LowOverHigh(b, &slo, &shi));
            long long la = std::accumulate(a.begin(), a.end(), 0LL);
            long long sb = std::accumulate(b.begin(), b.end(), 0LL);
            char one[160];
            snprintf(one, sizeof one, " [%d..%d of %lld | sink %d..%d of %lld]", lo, hi, la, slo,
                     shi, sb);
            detail += one;
        }
        double worst = *std::min_element(lib.begin(), lib.end());
        double sinkWorst = *std::min_element(sink.begin(), sink.end());
        Out("%2d cameras: pictures per camera, library and decoding sink:%s\n", cams,
            detail.c_str());
        if (g_retentionFiles > 0)
            Out("    retention on: %d old log files planted before each library turn, %d of them "
                "left when the last turn ended\n", g_retentionFiles, g_retentionLeft);
        Out("%2d cameras: slowest/fastest camera over the run, library %.2f (worst of the "
            "turns, median %.2f)  %s (goal >= 0.90); decoding sink %.2f (median %.2f)\n", cams,
            worst, Median(lib), Verdict(worst >= 0.9), sinkWorst, Median(sink));
    }
    PinThisThread(g_allCpus);
    g_pinning = false;
}

// ---- 2. plate-to-gate latency -----------------------------------------------------

// Round trip of a small message over loopback TCP, one thread each side.
// With echoPolls the echo side polls up to QV_SPIN_MAX_US before it sleeps,
// as the library's receive loop does after short waits: a figure that shows
// what of the library's ratio is its not sleeping.
std::vector<double> PingPong(int rounds, size_t ping, size_t pong, bool echoPolls = false)
{
    int port = 0;
    int lfd = Listen(&port);
    int c = ConnectFrom("127.0.0.250", port);
    int s = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([&] {
        PinThisThread(g_rxCpu);   // where the library's threads run, when pinned
        std::vector<uint8_t> in(ping), out(pong, 1);
        for (int i = 0; i < rounds; ++i) {
            if (echoPolls) {
                struct pollfd p = {s, POLLIN, 0};
                double from = NowUs();
                while (poll(&p, 1, 0) == 0 && NowUs() - from < QV_SPIN_MAX_US) {
                }
            }
            if (!RecvAll(s, in.data(), ping) || !SendAll(s, out.data(), pong))
                break;
        }
    });
    std::vector<double> t;
    std::vector<uint8_t> out(ping, 2), in(pong);
    for (int i = 0; i < rounds; ++i) {
        double t0 = NowUs();
        SendAll(c, out.data(), ping);
        RecvAll(c, in.data(), pong);
        t.push_back(NowUs() - t0);
    }
    echo.join();
    close(c);
    close(s);
    close(lfd);
    return t;
}

// One plate-to-gate round: every piece but the last, a time request behind
// them whose answer says they were read, then the last piece; *us is the
// time from the last piece to the R (open gate) frame.  False when a frame
// did not come.
bool GateRound(RawCam &cam, const std::vector<uint8_t> &pic, uint32_t stamp,
               uint32_t sync, double *us)
{
    uint16_t n = Count(pic.size());
    std::vector<uint8_t> body = PictureWire(pic, stamp, 0, n - 1);
    SendAll(cam.fd, body.data(), body.size());
    cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x04}, sync);
    camsim::Frame f;
    bool synced = false;
    while (!synced && cam.Next(&f, 10000))
        synced = f.command == camsim::kZ && f.timeStamp == sync;
    if (!synced)
        return false;
    std::vector<uint8_t> last = PictureWire(pic, stamp, n - 1, n);
    double t0 = NowUs();
    SendAll(cam.fd, last.data(), last.size());
    if (!cam.WaitFor(camsim::kR, &f, 10000))
        return false;
    *us = NowUs() - t0;
    return true;
}

void Latency()
{
    Out("\n== plate-to-gate latency (100 KB picture, saving off, qvparkOpen in the callback) ==\n");
    // Turns of round trips and gate rounds one after the other, so that both
    // see the same machine.  Nothing pinned: pinned, both were slower and
    // noisier here.
    const int kTurns = 5, kRounds = 60;
    int port = StartServer();
    InitQVRecvImageCallbackFun(OnPicture);
    g_openInCallback = 1;
    RawCam cam;
    cam.Handshake(CameraIp(0), port);
    WaitOnline(1);
    std::vector<uint8_t> pic = Picture(100 * 1024, 3);
    uint16_t n = Count(pic.size());
    std::vector<double> lat, rtt, rttPolled, ratios, ratiosPolled;
    int round = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
        std::vector<double> r = PingPong(400, 16, 16);
        std::vector<double> rp = PingPong(400, 16, 16, true);
        std::vector<double> l;
        for (int i = 0; i < kRounds; ++i, ++round) {
            double us = 0;
            if (!GateRound(cam, pic, 5000 + round, 90000 + round, &us))
                break;
            l.push_back(us);
        }
        if (l.empty())
            break;
        ratios.push_back(Median(l) / Median(r));
        ratiosPolled.push_back(Median(l) / Median(rp));
        lat.insert(lat.end(), l.begin(), l.end());
        rtt.insert(rtt.end(), r.begin(), r.end());
        rttPolled.insert(rttPolled.end(), rp.begin(), rp.end());
    }
    g_openInCallback = 0;
    cam.Close();
    SocketClose();
    double med = Median(lat), p99 = Percentile(lat, 0.99), r = Median(rtt);
    Out("plate to gate: median %.1f us, p99 %.1f us; TCP round trip median %.1f us, p99 %.1f us\n",
           med, p99, r, Percentile(rtt, 0.99));
    std::string turns;
    for (double x : ratios) {
        char one[16];
        snprintf(one, sizeof one, " %.2f", x);
        turns += one;
    }
    double ratio = Median(ratios);
    Out("median = %.2f round trips  %s (goal <= 1.3; median of %d turns' ratios:%s; ratio of the "
        "medians %.2f)\n", ratio, Verdict(ratio <= 1.3), static_cast<int>(ratios.size()),
        turns.c_str(), med / r);
    Out("    round trip with the echo side polling %.1f us; median = %.2f of those (figure only)\n",
        Median(rttPolled), Median(ratiosPolled));

    // Two parts of the path from the last piece to the gate frame.
    TailInfo t;
    double t0 = NowUs();
    for (int i = 0; i < 200; ++i)
        JPEGTailInfo_GetInfo(pic.data(), static_cast<int>(pic.size()), &t);
    double tailUs = (NowUs() - t0) / 200;
    // A line written at once, the day's file kept open as while the server
    // runs (the receive loop holds its plate lines and writes many at once).
    Log_KeepOpen(true);
    t0 = NowUs();
    for (int i = 0; i < 200; ++i)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "bench line %d\n", i);
    double logUs = (NowUs() - t0) / 200;
    Log_KeepOpen(false);
    Out("of which: tail record of the 100 KB picture %.1f us, one log line written at once "
        "%.1f us (1 line per plate result at the default level)\n", tailUs, logUs);
}

// ---- 3. white-list transfer ---------------------------------------------------------

std::atomic<int> g_wlState{0};
void OnWhiteList(char *, int, int state) { g_wlState = state; }

void WhiteList()
{
    Out("\n== 2 MiB white-list transfer (2099 frames, each acknowledged) ==\n");
    std::string path = g_tmp + "/list.txt";
    {
        FILE *f = fopen(path.c_str(), "wb");
        std::vector<char> data(QV_WHITELIST_MAX);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('A' + i % 26);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // Turns of round trips and transfers, the median of each; the server
    // side (the echo thread, the library's threads) on one CPU and the
    // camera side on another, the same in both.
    SetUpPinning();
    PinThisThread(g_camCpus);
    std::vector<double> ppT, pollT, libT;
    int frames = 0;
    int state = 0;
    auto total = [](const std::vector<double> &v) {
        return std::accumulate(v.begin(), v.end(), 0.0);
    };
    for (int turn = 0; turn < 3; ++turn) {
        ppT.push_back(total(PingPong(2099, 1017, 18)));
        pollT.push_back(total(PingPong(2099, 1017, 18, true)));

        PinThisThread(g_rxCpu);
        int port = StartServer();
        PinThisThread(g_camCpus);
        InitQVQueryWhiteListProgressCallbackFun(OnWhiteList);
        RawCam cam;
        cam.Handshake(CameraIp(0), port);
        WaitOnline(1);
        std::string ip = CameraIp(0);
        std::vector<char> name(ip.begin(), ip.end());
        name.push_back('\0');
        g_wlState = 0;
        double t0 = NowUs();
        int rc = qvparkImportWhiteList(name.data(), path.c_str());
        frames = 0;
        camsim::Frame f;
        while (rc == 0 && cam.WaitFor(0x97, &f)) {
            ++frames;
            cam.Send(0x97, {0, 0, 0}, f.timeStamp, f.packetCount, f.packetIndex);
            if (f.packetIndex != 0 && f.packetIndex + 1 == f.packetCount)
                break;
        }
        while (g_wlState.load() != QV_WL_DONE && NowUs() - t0 < 30e6)
            std::this_thread::yield();
        libT.push_back(NowUs() - t0);
        state = g_wlState.load();
        cam.Close();
        SocketClose();
    }
    PinThisThread(g_allCpus);
    g_pinning = false;
    double us = Median(libT), ppTotal = Median(ppT);
    Out("transfer %.1f ms (%d frames, state %d); 2099 round trips %.1f ms (medians of 3 turns)\n",
        us / 1000, frames, state, ppTotal / 1000);
    Out("ratio %.2f  %s (goal <= 1.3)\n", us / ppTotal, Verdict(us <= 1.3 * ppTotal));
    Out("    2099 round trips with the echo side polling %.1f ms; ratio %.2f of those (figure only)\n",
        Median(pollT) / 1000, us / Median(pollT));
}

// ---- 4. 200 cameras connecting at once ---------------------------------------------

void Connect200()
{
    Out("\n== 200 cameras connecting at the same moment ==\n");
    int port = StartServer();
    std::vector<RawCam> cams(QV_MAX_CAMERAS);
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    for (int k = 0; k < QV_MAX_CAMERAS; ++k)
        th.emplace_back([&, k] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            cams[k].Handshake(CameraIp(k), port);
        });
    while (ready.load() < QV_MAX_CAMERAS)
        std::this_thread::yield();
    double t0 = NowUs();
    go = true;
    bool all = WaitOnline(QV_MAX_CAMERAS, 10000);
    double ms = (NowUs() - t0) / 1000;
    for (auto &t : th)
        t.join();
    Out("all %d online after %.1f ms  %s (goal: all within 1000 ms)\n", OnlineCount(), ms,
           Verdict(all && ms <= 1000));

    // ---- 5. idle CPU, here with the same 200 cameras.
    Out("\n== CPU with 200 idle cameras, and after SocketClose ==\n");
    const int kIdleMs = 5000;
    double c0 = CpuMs();
    usleep(kIdleMs * 1000);
    double idle = CpuMs() - c0;
    double pct = idle / kIdleMs * 100;
    Out("200 idle cameras: %.1f ms CPU in %d ms = %.3f%% of one core  %s (goal < 1%%)\n", idle,
           kIdleMs, pct, Verdict(pct < 1.0));
    SocketClose();
    for (auto &c : cams)
        c.Close();
    c0 = CpuMs();
    usleep(2000 * 1000);
    double after = CpuMs() - c0;
    Out("after SocketClose: %.2f ms CPU in 2000 ms  %s (goal: zero, below 0.5 ms)\n", after,
           Verdict(after < 0.5));
}

// ---- 6. codec ---------------------------------------------------------------------

void Codec()
{
    Out("\n== Pack and UnPack of 1000-byte payloads against memcpy ==\n");
    std::vector<byte> payload(1000);
    uint32_t x = 1;
    for (auto &b : payload) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<byte>(x >> 24);   // about 1% of the bytes need escapes
    }
    const int kIter = 200000;
    byte frame[QV_FRAME_MAX];
    int len = 0;
    Packet p;
    MakePacketData(&p, 1, 0x4A, 3, 1, static_cast<unsigned short>(payload.size()), payload.data());
    double t0 = NowUs();
    unsigned sink = 0;
    for (int i = 0; i < kIter; ++i) {
        p.timeStamp = static_cast<unsigned>(i);
        Pack(frame, &len, &p);
        sink += frame[len / 2];
    }
    double packUs = NowUs() - t0;
    byte out[QV_FRAME_MAX];
    Packet d;
    d.data = out;
    t0 = NowUs();
    for (int i = 0; i < kIter; ++i) {
        UnPack(frame, len, &d);
        sink += out[i % 1000];
    }
    double unpackUs = NowUs() - t0;
    std::vector<byte> dst(payload.size());
    t0 = NowUs();
    for (int i = 0; i < kIter; ++i) {
        memcpy(dst.data(), payload.data(), payload.size());
        asm volatile("" : : "r"(dst.data()) : "memory");
        sink += dst[i % 1000];
    }
    double copyUs = NowUs() - t0;
    double bytes = static_cast<double>(kIter) * payload.size();
    Out("Pack %.0f MB/s, UnPack %.0f MB/s, memcpy %.0f MB/s; Pack %.1fx and UnPack %.1fx the time of memcpy (%u)\n",
           bytes / packUs, bytes / unpackUs, bytes / copyUs, packUs / copyUs, unpackUs / copyUs,
           sink & 1);

    // The receive path's one pass (unescape, sum, end search) over the
    // frames of a 100 KB picture, in each form this processor can run.
    Out("\n== one decode pass over a 100 KB picture's frames, each form, against memcpy ==\n");
    const std::vector<uint8_t> wire = PictureWire(Picture(100 * 1024, 7), 1);
    std::vector<byte> decoded(wire.size());
    const int kPasses = 300;
    auto fastest = [](const std::function<double()> &run) { return Fastest(5, run); };
    auto passUs = [&]() {
        double t = NowUs();
        for (int i = 0; i < kPasses; ++i) {
            const byte *q = wire.data();
            const byte *stop = q + wire.size();
            while (q < stop) {
                if (*q != 0xFB) {
                    ++q;
                    continue;
                }
                int n = 0, pairAt = -1;
                unsigned int sum = 0;
                q = Codec_DecodeRun(q + 1, stop, decoded.data(), &n, &sum, 0, &pairAt);
                sink += sum + static_cast<unsigned int>(n);
            }
        }
        return (NowUs() - t) / kPasses;
    };
    const char *names[] = {"plain", "SSE2", "AVX2"};
    const int best = Codec_Level();
    std::string line;
    for (int level = 0; level <= best && level < 3; ++level) {
        Codec_LimitLevel(level);
        char part[64];
        snprintf(part, sizeof part, "%s%s %.1f us", line.empty() ? "" : ", ", names[level],
                 fastest(passUs));
        line += part;
    }
    Codec_LimitLevel(-1);
    const double wireCopyUs = fastest([&]() {
        double t = NowUs();
        for (int i = 0; i < kPasses; ++i) {
            memcpy(decoded.data(), wire.data(), wire.size());
            asm volatile("" : : "r"(decoded.data()) : "memory");
        }
        return (NowUs() - t) / kPasses;
    });
    Out("%s per picture (%zu bytes); memcpy of the same bytes %.1f us (%u)\n", line.c_str(),
        wire.size(), wireCopyUs, sink & 1);
}

// The receive path's decoding in memory, without sockets: the decoding
// sink's pass and the library's handling of what the receive loop reads
// (cameras in the table, pieces of one pass's share, taken in turn as the
// loop takes them) over the same 100 KB picture stream (replies go to a
// closed descriptor).  With 50 cameras, 50 pictures are being assembled
// at a time, as in the throughput run: their buffers are no longer in the
// nearest caches when their next bytes come.
void DecodeInMemory()
{
    Out("\n== decoding of 100 KB picture streams in memory, %d-byte receives ==\n", kPassShare);
    std::vector<uint8_t> pic = Picture(100 * 1024, 7);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> w = PictureWire(pic, 1000 + i);
        stream.insert(stream.end(), w.begin(), w.end());
    }
    InitQVRecvImageCallbackFun(OnPicture);
    SinkFun decode = ChooseSink();
    std::vector<int> runs = {1, 50};
    if (const char *only = getenv("QV_BENCH_CAMERAS"))
        runs = {std::max(1, std::min(atoi(only), 190))};
    // Each figure is the fastest of three runs (QV_BENCH_TURNS).
    const char *turnsEnv = getenv("QV_BENCH_TURNS");
    const int turns = turnsEnv != nullptr && atoi(turnsEnv) > 0 ? atoi(turnsEnv) : 3;
    auto fastest = [turns](const std::function<double()> &run) { return Fastest(turns, run); };
    for (int cams : runs) {
        const int kRounds = cams == 1 ? 100 : 4;
        const double pictures = 20.0 * kRounds * cams;
        // The sink, plain and assembling, reading the same turns.
        auto sinkRun = [&](bool assemble, long long *bad) {
            std::vector<SinkStream> st(cams);
            if (assemble)
                for (auto &x : st) {
                    x.picture.assign(100 * 1024 + QV_FRAME_MAX, 0);
                    x.body = x.picture.data();
                }
            SinkTotals t;
            double t0 = NowUs();
            for (int r = 0; r < kRounds; ++r)
                for (size_t at = 0; at < stream.size(); at += kPassShare)
                    for (auto &x : st)
                        decode(x, t, stream.data() + at,
                               stream.data() + std::min(stream.size(), at + kPassShare));
            *bad += t.badFrames;
            return NowUs() - t0;
        };
        long long bad = 0;
        double sinkUs = fastest([&] { return sinkRun(false, &bad); });
        double asmUs = fastest([&] { return sinkRun(true, &bad); });

        // Records in the table, as the receive loop has them; their sockets
        // are the closed end of a pipe.
        int fds[2];
        if (pipe(fds) != 0)
            return;
        close(fds[0]);
        Ipinfo_Mutex_lock();
        int first = g_cilentNum.load();
        for (int k = 0; k < cams; ++k) {
            int slot = Table_Append(fds[1], CameraIp(k).c_str());
            if (slot >= 0)
                g_ipInfo[slot].linkState = QV_LINK_ONLINE;
        }
        int added = g_cilentNum.load() - first;
        Ipinfo_Mutex_unlock();
        if (added != cams)
            return;
        std::vector<byte> chunk(kPassShare);
        auto library = [&] {
            double start = NowUs();
            for (int r = 0; r < kRounds; ++r)
                for (size_t at = 0; at < stream.size(); at += kPassShare) {
                    size_t n = std::min<size_t>(kPassShare, stream.size() - at);
                    for (int k = 0; k < cams; ++k) {
                        memcpy(chunk.data(), stream.data() + at, n);   // the receive's copy
                        DealReceived(chunk.data(), static_cast<int>(n), &g_ipInfo[first + k]);
                    }
                }
            return NowUs() - start;
        };
        // Lines go to the log as while the server runs (its file kept open).
        Log_KeepOpen(true);
        double libUs = fastest(library);
        Log_KeepOpen(false);
        // The same without the plate-result log line.
        int level = g_iLogLevel.load();
        g_iLogLevel.store(0);
        double quietUs = fastest(library);
        g_iLogLevel.store(level);
        Ipinfo_Mutex_lock();
        for (int k = cams - 1; k >= 0; --k) {
            PlateResult_Release(&g_ipInfo[first + k]);
            Table_RemoveSlot(first + k);
        }
        Ipinfo_Mutex_unlock();
        close(fds[1]);
        double bytes = static_cast<double>(stream.size()) * kRounds * cams;
        Out("%2d camera(s): decoding sink %.0f MB/s (%.1f us per picture), assembling %.1f us, "
            "%lld bad frames; library %.0f MB/s (%.1f us per picture), %.1f us of it the log "
            "line; library/decoding %.2f, without the line %.2f; codec form %d\n",
            cams, bytes / sinkUs, sinkUs / pictures, asmUs / pictures, bad, bytes / libUs,
            libUs / pictures, (libUs - quietUs) / pictures, sinkUs / libUs, sinkUs / quietUs,
            Codec_Level());
    }
}

// ---- 7. CSV ---------------------------------------------------------------------

void Csv()
{
    Out("\n== CSV conversion of a 100,000-line white list ==\n");
    std::string csv = g_tmp + "/list.csv", txt = g_tmp + "/list_out.txt", copy = g_tmp + "/copy.txt";
    {
        FILE *f = fopen(csv.c_str(), "wb");
        fprintf(f, "userId,userName,carPlate,phoneNumber,userAddress,carType,begin,end,changeTime,cardID\r\n");
        for (int i = 1; i < 100000; ++i)
            fprintf(f, "%d,name%d,A%05d,1380000%04d,%d-%d,1,2020/1/5 8:30,2030-01-05 08:30:00,2021-3-4 5:06,C%d\r\n",
                    i, i, i, i % 10000, i % 30, i % 400, i);
        fclose(f);
    }
    double t0 = NowUs();
    char err[100] = "";
    int r = Csv2Txt(csv.c_str(), txt.c_str(), err);
    double convUs = NowUs() - t0;
    // Baseline: the same file copied line by line.
    t0 = NowUs();
    {
        FILE *in = fopen(csv.c_str(), "rb");
        FILE *out = fopen(copy.c_str(), "wb");
        char line[1024];
        while (fgets(line, sizeof line, in))
            fputs(line, out);
        fclose(in);
        fclose(out);
    }
    double copyUs = NowUs() - t0;
    Out("Csv2Txt %d: %.1f ms (%.0f lines/s); line-by-line copy %.1f ms; %.1fx the copy\n", r,
           convUs / 1000, 100000 / (convUs / 1e6), copyUs / 1000, convUs / copyUs);
}

}  // namespace

// ---- 8. isolation: cameras that stopped reading -----------------------------

// Plate-to-gate of `healthy` cameras (rounds each, qvparkOpen in the
// callback) while `streamers` others stream pictures and, when stuck is
// true, 3 cameras that stopped reading are written to by application
// threads (each reconnects and stops reading again once the library has
// dropped it).  Returns every round's latency in microseconds.
std::vector<double> GateUnderLoad(int port, int healthy, int streamers, int rounds,
                                  bool stuck)
{
    const int kStuck = 3;
    std::atomic<bool> stop{false};
    std::vector<RawCam> streams(streamers);
    std::vector<std::thread> drains, feeders;
    for (int k = 0; k < streamers; ++k) {
        streams[k].Handshake(CameraIp(healthy + k), port);
        drains.emplace_back(DrainThread, streams[k].fd, &stop);
    }
    WaitOnline(streamers);
    for (int k = 0; k < streamers; ++k)
        feeders.emplace_back([&, k] {
            std::vector<uint8_t> pic = Picture(20 * 1024, 100 + k);
            for (uint32_t i = 0; !stop; ++i) {
                std::vector<uint8_t> w = PictureWire(pic, 0x100000u * (k + 1) + i);
                if (!SendAll(streams[k].fd, w.data(), w.size()))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    std::vector<std::thread> stalls;
    std::atomic<int> stalledSends{0}, dropped{0};
    if (stuck)
        for (int s = 0; s < kStuck; ++s)
            stalls.emplace_back([&, s] {
                std::string ip = CameraIp(healthy + streamers + s);
                std::string text = "stuck:" + std::string(900, 'x') + ";";
                std::vector<char> content(text.begin(), text.end());
                content.push_back('\0');
                std::vector<char> name(ip.begin(), ip.end());
                name.push_back('\0');
                while (!stop) {
                    camsim::Camera cam(ip);
                    cam.SetReceiveBuffer(1024);
                    if (!cam.Connect(static_cast<uint16_t>(port)) || !cam.Handshake())
                        continue;
                    cam.SetReading(false);
                    // Until the library gives it up (or the run ends).
                    while (!stop && qvparkLedShow_ZF1(name.data(), content.data()) == 0)
                        ++stalledSends;
                    ++dropped;
                    cam.Abort();
                }
            });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::mutex mu;
    std::vector<double> lat;
    std::vector<std::thread> gates;
    for (int h = 0; h < healthy; ++h)
        gates.emplace_back([&, h] {
            RawCam cam;
            if (!cam.Handshake(CameraIp(h), port))
                return;
            std::vector<uint8_t> pic = Picture(20 * 1024, h);
            std::vector<double> mine;
            for (int i = 0; i < rounds; ++i) {
                double us = 0;
                if (!GateRound(cam, pic, 7000 + i, 90000 + i, &us))
                    break;
                mine.push_back(us);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            cam.Close();
            std::lock_guard<std::mutex> lock(mu);
            lat.insert(lat.end(), mine.begin(), mine.end());
        });
    for (auto &g : gates)
        g.join();
    stop = true;
    for (auto &t : stalls)
        t.join();
    for (auto &t : feeders)
        t.join();
    for (auto &t : drains)
        t.join();
    for (auto &c : streams)
        c.Close();
    if (stuck)
        Out("  stuck cameras: %d frames written or queued, %d times dropped\n",
            stalledSends.load(), dropped.load());
    return lat;
}

void Isolation()
{
    Out("\n== isolation: plate-to-gate of 20 cameras, 50 streaming, 3 that stopped reading ==\n");
    const int kHealthy = 20, kStreamers = 50, kRounds = 25, kSegments = 3;
    int port = StartServer();
    InitQVRecvImageCallbackFun(OnPicture);
    g_openInCallback = 1;
    // Segments without and with stuck cameras take turns, so that the load
    // of a shared machine weighs on both alike.
    std::vector<double> base, hit;
    for (int k = 0; k < kSegments; ++k) {
        std::vector<double> a = GateUnderLoad(port, kHealthy, kStreamers, kRounds, false);
        std::vector<double> b = GateUnderLoad(port, kHealthy, kStreamers, kRounds, true);
        base.insert(base.end(), a.begin(), a.end());
        hit.insert(hit.end(), b.begin(), b.end());
    }
    g_openInCallback = 0;
    SocketClose();
    double p99a = Percentile(base, 0.99), p99b = Percentile(hit, 0.99);
    Out("no stuck camera: %zu rounds, median %.1f us, p99 %.1f us\n", base.size(),
        Median(base), p99a);
    Out("3 stuck cameras: %zu rounds, median %.1f us, p99 %.1f us\n", hit.size(),
        Median(hit), p99b);
    double ratio = p99a > 0 ? p99b / p99a : 0;
    Out("p99 with stuck cameras = %.2f x p99 without  %s (goal <= 1.2)\n", ratio,
        Verdict(ratio > 0 && ratio <= 1.2));
}

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/qvbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_tmp = tmpl;
    struct rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    // The library's own default: log level 5, here into a directory of ours.
    std::string logDir = g_tmp + "/log";
    g_logDir = logDir;
    mkdir(logDir.c_str(), 0700);
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    qvparkEnableSaveLog(1, QV_LOG_DEBUG, 7, dir.data());
    // The library prints connection lines on standard output; the results
    // keep the original standard output, the library gets /dev/null.
    fflush(stdout);
    g_out = fdopen(dup(1), "w");
    setvbuf(g_out, nullptr, _IOLBF, 0);
    if (getenv("QV_BENCH_CONSOLE") == nullptr)
        freopen("/dev/null", "w", stdout);

    std::vector<std::pair<std::string, void (*)()>> all = {
        {"throughput", Throughput}, {"fairness", Fairness}, {"retention", RetentionRuns}, {"latency", Latency}, {"whitelist", WhiteList},
        {"connect", Connect200},    {"codec", Codec},     {"csv", Csv},
        {"decode", DecodeInMemory}, {"isolation", Isolation}};
    for (auto &b : all) {
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i)
            chosen = chosen || b.first == argv[i] || (b.first == "connect" && !strcmp(argv[i], "idle"));
        if (chosen)
            b.second();
    }
    std::string rm = "rm -rf " + g_tmp;
    return system(rm.c_str()) == 0 ? 0 : 0;
}
