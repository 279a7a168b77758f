// The byte stream of two cameras as the receive loop hands it over
// (DealReceived, receives of up to 33212 bytes) or through DealCommand in
// smaller chunks, the table lock held, each
// record's socket one end of a socketpair whose other end a reader drains.
// The records live across inputs (an unfinished frame, a picture or a
// white-list transfer carries over), as on a long-lived connection.  A
// refused camera or one whose send failed is removed and reconnects.
//
// Input: byte 0 flags, byte 1 seed of the chunking (odd: the codec's plain
// byte loops; else bit 1 set: at most SSE2; else the CPU check's choice),
// then the stream.
//   bit 0  naming mode 2 (device ID) instead of 1
//   bit 1  picture saving on
//   bit 2  structured: the stream is a list of records that the harness
//          encodes into valid frames (so checksums need not be guessed)
//   bit 3  both cameras disconnect after the input (mid-transfer)
//   bit 4  start a white-list import on camera 0 first
//   bits 5-7 largest chunk: 33212 (DealReceived), 1, 2, 7, 64, 1024, 2075,
//            4096 bytes (DealCommand)
// Structured record: tag; tag % 4 == 0: raw bytes (count, bytes); else a
// frame: command, packet count (2), index (2), length (2, mod 2064), then
// the payload taken from the input and padded with zeros; its time stamp
// is tag / 4, so pictures can restart with the same stamp.
//
// Properties: no memory fault, leak or undefined behaviour; every frame the
// library sends decodes; callbacks get pictures they can read in full, paths
// inside the picture directory, flags they can read.
#include "fuzz_common.h"

#include "qvpark_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kCameras = 2;
const char *const kAddress[kCameras] = {"127.0.0.2", "127.0.0.3"};

std::string g_dir, g_logDir, g_picDir, g_listPath;
int g_peer[kCameras] = {-1, -1};    // the cameras' ends
int g_lib[kCameras] = {-1, -1};     // the library's ends
// The readers of the cameras' ends, joined when a camera disconnects, so
// that none is still running (and allocating) when the leak check runs.
std::thread g_drain[kCameras];
unsigned g_inputs = 0;
bool g_wholeReceives = false;   // this input goes in as the receive loop's receives
volatile unsigned g_sink = 0;
// What the inputs reached (printed at exit with QV_FUZZ_VERBOSE set).
std::atomic<int> g_pictureCalls{0}, g_stateCalls{0}, g_wlCalls{0}, g_sentFrames{0};

// Whole frames in what the library sent must decode: start byte, escaped
// body, end byte, sum and length right.
void CheckSentFrame(const std::vector<uint8_t> &f)
{
    std::vector<uint8_t> body;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
        uint8_t b = f[i];
        FUZZ_CHECK(b != 0xFB);
        if (b == 0xFF) {
            FUZZ_CHECK(i + 2 < f.size());
            uint8_t e = f[++i];
            FUZZ_CHECK(e == 0xFC || e == 0xBB || e == 0xEE);
            body.push_back(e == 0xFC ? 0xFF : e == 0xBB ? 0xFB : 0xFE);
        } else {
            body.push_back(b);
        }
    }
    FUZZ_CHECK(body.size() >= 13);
    unsigned len = (body[9] << 8) | body[10];
    FUZZ_CHECK(len + 13 == body.size());
    unsigned short sum = 0;
    for (size_t i = 0; i + 2 < body.size(); ++i)
        sum = static_cast<unsigned short>(sum + body[i]);
    FUZZ_CHECK(sum == ((body[body.size() - 2] << 8) | body[body.size() - 1]));
    FUZZ_CHECK(f.size() <= QV_FRAME_MAX);
}

// Reads the camera's end until the library closes its end.
void Drain(int fd)
{
    std::vector<uint8_t> frame;
    bool inFrame = false;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t b = buf[i];
            if (b == 0xFB) {
                FUZZ_CHECK(!inFrame);   // frames never interleave
                inFrame = true;
                frame.assign(1, b);
            } else if (inFrame) {
                frame.push_back(b);
                if (b == 0xFE) {
                    CheckSentFrame(frame);
                    ++g_sentFrames;
                    inFrame = false;
                }
            } else {
                FUZZ_CHECK(false);      // a byte outside any frame
            }
        }
    }
    close(fd);
}

int SlotOf(int k)
{
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i)
        if (g_lib[k] >= 0 && g_ipInfo[i].socketFd == g_lib[k])
            return i;
    return -1;
}

void Connect(int k)
{
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    g_lib[k] = fds[0];
    g_peer[k] = fds[1];
    Ipinfo_Mutex_lock();
    int slot = Table_Append(g_lib[k], kAddress[k]);
    FUZZ_CHECK(slot >= 0);
    g_ipInfo[slot].linkState = QV_LINK_ONLINE;
    Ipinfo_Mutex_unlock();
    g_drain[k] = std::thread(Drain, g_peer[k]);
}

// What the receive loop does when it drops a camera.
void Disconnect(int k)
{
    bool closed = false;
    Ipinfo_Mutex_lock();
    int i = SlotOf(k);
    if (i >= 0) {
        WhiteList_OnRemove(&g_ipInfo[i]);
        PlateResult_Release(&g_ipInfo[i]);
        close(g_ipInfo[i].socketFd);
        Table_RemoveSlot(i);
        closed = true;
    }
    Ipinfo_Mutex_unlock();
    g_lib[k] = -1;
    // The reader sees the end of its stream once the library's end is closed.
    if (g_drain[k].joinable()) {
        if (closed)
            g_drain[k].join();
        else
            g_drain[k].detach();
    }
}

void Deliver(int k, const uint8_t *bytes, size_t n)
{
    int i = SlotOf(k);
    if (i < 0 || g_ipInfo[i].linkState == QV_LINK_REFUSED ||
        g_slotExtra[i].sendBroken) {
        Disconnect(k);
        Connect(k);
    }
    std::vector<char> buf(bytes, bytes + n);
    buf.push_back('\0');   // the receive loop stores a zero behind the bytes
    Ipinfo_Mutex_lock();
    i = SlotOf(k);
    FUZZ_CHECK(i >= 0);
    g_ipInfo[i].idleTicks = 0;
    if (g_wholeReceives)
        DealReceived(reinterpret_cast<const byte *>(buf.data()), static_cast<int>(n),
                     &g_ipInfo[i]);
    else
        DealCommand(buf.data(), static_cast<int>(n), &g_ipInfo[i]);
    Ipinfo_Mutex_unlock();
}

void OnPicture(char *name, unsigned char *image, int size, char *path,
               int color, char *plate, int confidence, char *header,
               int extra, int c1, int c2, int c3, int c4)
{
    FUZZ_CHECK(!Ipinfo_Mutex_HeldByMe());
    FUZZ_CHECK(name != nullptr && path != nullptr && plate != nullptr &&
               header != nullptr);
    ++g_pictureCalls;
    FUZZ_CHECK(image == nullptr || (size >= 0 && size <= QV_IMAGE_MAX));
    unsigned sum = 0;
    if (image != nullptr)
        for (int i = 0; i < size; ++i)
            sum += image[i];
    g_sink = sum + strlen(plate) + strlen(header) + color + confidence + extra +
             c1 + c2 + c3 + c4;
    if (path[0] != '\0') {
        std::string p(path);
        FUZZ_CHECK(p.compare(0, g_picDir.size(), g_picDir) == 0);
        FUZZ_CHECK(p.find("/../") == std::string::npos);
        FUZZ_CHECK(p.size() < 3 || p.compare(p.size() - 3, 3, "/..") != 0);
    }
    // The application answers from inside the callback.
    qvparkOpen(name);
}

void OnState(char *name, unsigned char *signal, unsigned char *state)
{
    FUZZ_CHECK(!Ipinfo_Mutex_HeldByMe());
    FUZZ_CHECK(name != nullptr && signal != nullptr && state != nullptr);
    ++g_stateCalls;
    g_sink = signal[0] + signal[1] + signal[2] + signal[3] + state[0] + state[1];
}

void OnWhiteList(char *name, int progress, int state)
{
    FUZZ_CHECK(name != nullptr);
    FUZZ_CHECK(progress >= 0 && progress <= 100);
    FUZZ_CHECK(state >= 0 && state <= 5);
    ++g_wlCalls;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void ClearDir(const std::string &dir)
{
    nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(dir.c_str(), 0700);
}

void AppendFrame(std::vector<uint8_t> *out, uint32_t stamp, uint8_t command,
                 uint16_t count, uint16_t index, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> body = {
        uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8), uint8_t(stamp),
        command, uint8_t(count >> 8), uint8_t(count), uint8_t(index >> 8), uint8_t(index),
        uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    unsigned short sum = 0;
    for (uint8_t b : body)
        sum = static_cast<unsigned short>(sum + b);
    body.push_back(uint8_t(sum >> 8));
    body.push_back(uint8_t(sum));
    out->push_back(0xFB);
    for (uint8_t b : body) {
        if (b == 0xFF || b == 0xFB || b == 0xFE) {
            out->push_back(0xFF);
            out->push_back(b == 0xFF ? 0xFC : b == 0xFB ? 0xBB : 0xEE);
        } else {
            out->push_back(b);
        }
    }
    out->push_back(0xFE);
}

std::vector<uint8_t> Structured(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n && out.size() < (1u << 21)) {
        uint8_t tag = p[i++];
        if (tag % 4 == 0) {
            size_t len = i < n ? p[i++] : 0;
            len = std::min(len, n - i);
            out.insert(out.end(), p + i, p + i + len);
            i += len;
            continue;
        }
        if (n - i < 7)
            break;
        uint8_t command = p[i];
        uint16_t count = static_cast<uint16_t>((p[i + 1] << 8) | p[i + 2]);
        uint16_t index = static_cast<uint16_t>((p[i + 3] << 8) | p[i + 4]);
        size_t len = ((p[i + 5] << 8) | p[i + 6]) % 2064;
        i += 7;
        size_t take = std::min(len, n - i);
        std::vector<uint8_t> payload(p + i, p + i + take);
        payload.resize(len, 0);
        i += take;
        AppendFrame(&out, tag / 4, command, count, index, payload);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The library's console lines are not the fuzzer's business.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    // In memory where possible: a busy disk must not look like a slow input.
    char shm[] = "/dev/shm/qvfuzz_stream_XXXXXX";
    char tmp[] = "/tmp/qvfuzz_stream_XXXXXX";
    char *tmpl = mkdtemp(shm);
    if (tmpl == nullptr)
        tmpl = mkdtemp(tmp);
    FUZZ_CHECK(tmpl != nullptr);
    g_dir = tmpl;
    g_logDir = g_dir + "/log";
    g_picDir = g_dir + "/pic/";
    g_listPath = g_dir + "/list.txt";
    mkdir(g_logDir.c_str(), 0700);
    mkdir(g_picDir.c_str(), 0700);
    FILE *f = fopen(g_listPath.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    for (int i = 0; i < 60; ++i)
        fprintf(f, "U%03d|name|A%05d|138|1-%d|1|2020-01-01 00:00:00|2030-01-01 00:00:00|2020-01-01 00:00:00|C%d\n",
                i, i, i, i);
    fclose(f);
    std::vector<char> dir(g_logDir.begin(), g_logDir.end());
    dir.push_back('\0');
    qvparkEnableSaveLog(1, QV_LOG_TRACE, 7, dir.data());
    InitQVRecvImageCallbackFun(OnPicture);
    InitQVQueryDeviceStateCallbackFun(OnState);
    InitQVQueryWhiteListProgressCallbackFun(OnWhiteList);
    for (int k = 0; k < kCameras; ++k)
        Connect(k);
    atexit([] {
        for (int k = 0; k < kCameras; ++k)
            Disconnect(k);
        nftw(g_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        if (getenv("QV_FUZZ_VERBOSE"))
            fprintf(stderr, "stream: %u inputs, %d pictures, %d state reports, "
                    "%d white-list ends, %d frames sent\n", g_inputs,
                    g_pictureCalls.load(), g_stateCalls.load(), g_wlCalls.load(),
                    g_sentFrames.load());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return 0;
    uint8_t flags = data[0];
    uint32_t seed = data[1] * 2654435761u + 1;
    static const size_t kChunk[8] = {33212, 1, 2, 7, 64, 1024, 2075, 4096};
    size_t maxChunk = kChunk[flags >> 5];
    g_wholeReceives = (flags >> 5) == 0;
    Codec_LimitLevel((data[1] & 1) ? 0 : ((data[1] & 2) ? 1 : -1));

    if (++g_inputs % 256 == 0) {
        ClearDir(g_logDir);
        ClearDir(g_picDir);
    }
    qvparkSetCommunicateWay((flags & 1) ? QV_NAME_BY_ID : QV_NAME_BY_IP);
    if (flags & 2) {
        std::vector<char> pic(g_picDir.begin(), g_picDir.end());
        pic.push_back('\0');
        qvparkEnableSaveImage(1, pic.data());
    } else {
        qvparkEnableSaveImage(0, nullptr);
    }
    if (flags & 16) {
        int i = SlotOf(0);
        if (i >= 0) {
            char name[16];
            snprintf(name, sizeof name, "%s", CameraName(&g_ipInfo[i]));
            qvparkImportWhiteList(name, g_listPath.c_str());
        }
    }

    std::vector<uint8_t> stream = (flags & 4)
        ? Structured(data + 2, size - 2)
        : std::vector<uint8_t>(data + 2, data + size);
    size_t pos = 0;
    while (pos < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 8) % maxChunk;
        n = std::min(n, stream.size() - pos);
        Deliver((seed >> 30) & 1, stream.data() + pos, n);
        pos += n;
    }
    if (flags & 8)
        for (int k = 0; k < kCameras; ++k) {
            Disconnect(k);
            Connect(k);
        }
    return 0;
}
