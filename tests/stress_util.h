// Helpers of the load and fault tests (tests/test_load_*.cpp,
// tests/test_fault_*.cpp): resource probes of this process and a camera's
// side of a plate result with a picture whose bytes can be checked.
#ifndef QV_STRESS_UTIL_H
#define QV_STRESS_UTIL_H

#include "camsim.h"

#include <dirent.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_STRESS_SANITIZED 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#define QV_STRESS_SANITIZED 0
#endif

namespace stress {

inline int CountDir(const char *path)
{
    DIR *d = opendir(path);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1;   // the descriptor of the listing itself, or "self"
}

// Open descriptors of this process.
inline int OpenFds() { return CountDir("/proc/self/fd"); }

// Threads of this process.
inline int Threads() { return CountDir("/proc/self/task") + 1; }

// Heap bytes in use (the sanitizer's allocator when there is one).
inline size_t HeapInUse()
{
#if QV_STRESS_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Resident set size in bytes.
inline size_t Rss()
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    if (fscanf(f, "%lu %lu", &size, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// CPU time (user + system) this process has used, in milliseconds.
inline double CpuMs()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Raises the soft descriptor limit to at least n (within the hard limit).
inline bool RaiseFdLimit(rlim_t n)
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return false;
    if (r.rlim_cur >= n)
        return true;
    if (r.rlim_max < n && r.rlim_max != RLIM_INFINITY) {
        r.rlim_max = n;   // root may raise the hard limit too
    }
    r.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

inline long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "127.0.0.N" for camera k (k from 0): N = k + 2, so 127.0.0.1 stays the
// server's.
inline std::string CameraIp(int k) { return "127.0.0." + std::to_string(k + 2); }

// ---- pictures -----------------------------------------------------------------

// A JPEG-shaped picture of exactly size bytes (at least 100): start marker,
// bytes that depend on (camera, seq) and include the three escaped byte
// values, end marker, then a minor-2 tail record whose four plate position
// values are camera, seq, size and 0x5A5A.
inline std::vector<uint8_t> MakePicture(uint32_t camera, uint32_t seq, uint32_t size)
{
    const uint32_t kTail = 73;
    std::vector<uint8_t> p(size, 0);
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[2] = 0xFF;
    p[3] = 0xE0;
    uint32_t x = camera * 2654435761u ^ (seq + 1) * 40503u ^ size;
    uint32_t jpegEnd = size - kTail;   // just behind FF D9
    for (uint32_t i = 4; i + 2 < jpegEnd; ++i) {
        x = x * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(x >> 24);
        if (p[i - 1] == 0xFF && b == 0xD9)
            b = 0xD8;   // no end marker inside the data
        p[i] = b;
    }
    if (p[jpegEnd - 3] == 0xFF)
        p[jpegEnd - 3] = 0x00;
    p[jpegEnd - 2] = 0xFF;
    p[jpegEnd - 1] = 0xD9;
    uint8_t *t = p.data() + jpegEnd;   // 61-byte block, length, version, mark
    for (int i = 0; i < 20; ++i)
        t[i] = static_cast<uint8_t>(i);
    auto be32 = [](uint8_t *q, uint32_t v) {
        q[0] = static_cast<uint8_t>(v >> 24);
        q[1] = static_cast<uint8_t>(v >> 16);
        q[2] = static_cast<uint8_t>(v >> 8);
        q[3] = static_cast<uint8_t>(v);
    };
    be32(t + 20, 1);
    be32(t + 24, camera);
    be32(t + 28, seq);
    be32(t + 32, size);
    be32(t + 36, 0x5A5A);
    be32(t + 61, 61);
    t[65] = 0x02;
    memcpy(t + 66, "QVIMAGE", 7);
    return p;
}

// Plate text of a picture: "C<camera>S<seq>" (at most 14 characters).
inline std::string PlateText(uint32_t camera, uint32_t seq)
{
    return "C" + std::to_string(camera) + "S" + std::to_string(seq);
}

// The 65-byte header of a plate result.
inline std::vector<uint8_t> PlateHeader(const std::string &plate, uint32_t size)
{
    std::vector<uint8_t> h(65, 0);
    const char text[] = "stress";
    memcpy(&h[1], text, sizeof text - 1);
    h[29] = 3;   // blue
    for (size_t i = 0; i < plate.size() && i < 14; ++i)
        h[30 + i] = static_cast<uint8_t>(plate[i]);
    h[45] = 0;
    h[46] = 90;
    h[47] = 1;
    h[61] = static_cast<uint8_t>(size >> 24);
    h[62] = static_cast<uint8_t>(size >> 16);
    h[63] = static_cast<uint8_t>(size >> 8);
    h[64] = static_cast<uint8_t>(size);
    return h;
}

// Packet count of a picture of size bytes: the header and its pieces.
inline uint16_t PictureCount(uint32_t size)
{
    return static_cast<uint16_t>(1 + (size + 1023) / 1024);
}

// Sends the header and pieces [1, upTo) of a picture (upTo 0: every
// piece).  The camera's own serial numbers are not used: stamp is the
// capture time field of every frame of the picture.
inline bool SendPicturePieces(camsim::Camera &cam, uint32_t stamp,
                              const std::string &plate,
                              const std::vector<uint8_t> &picture, int upTo = 0)
{
    uint32_t size = static_cast<uint32_t>(picture.size());
    uint16_t n = PictureCount(size);
    if (upTo <= 0 || upTo > n)
        upTo = n;
    if (!cam.Send(camsim::kJ, PlateHeader(plate, size), stamp, n, 0))
        return false;
    for (int k = 1; k < upTo; ++k) {
        size_t from = static_cast<size_t>(k - 1) * 1024;
        size_t to = std::min(picture.size(), from + 1024);
        std::vector<uint8_t> piece(picture.begin() + from, picture.begin() + to);
        if (!cam.Send(camsim::kJ, piece, stamp, n, static_cast<uint16_t>(k)))
            return false;
    }
    return true;
}

// Waits for the library's answer to the last piece of the picture with
// that stamp: an empty payload when it is complete.
inline bool WaitPictureAnswer(camsim::Camera &cam, uint32_t stamp, uint16_t n,
                              int timeoutMs)
{
    auto f = cam.WaitFor([&](const camsim::Frame &fr) {
        return fr.command == camsim::kJ && fr.timeStamp == stamp &&
               fr.packetIndex == n - 1;
    }, timeoutMs);
    return f && f->payload.empty();
}

}  // namespace stress

#endif  // QV_STRESS_UTIL_H
