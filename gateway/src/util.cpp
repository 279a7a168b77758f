// util.cpp -- helpers of util.h.
#include "util.h"
#include "text_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qvgw {
namespace {
// Log reads this without taking g_logMu, so it is atomic and SetLogLevel may change it while other
// threads log.
std::atomic<int> g_level{kInfo};
std::mutex g_logMu;

// Runs the whole input through iconv in one call. It returns true only when all of the input was
// converted, and *out stays untouched on every failure, so a caller never sees half a text.
bool Convert(const char *to, const char *from, const std::string &in, std::string *out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    // Room for the growth expected here: ten GBK bytes holding five characters need 15 bytes of
    // UTF-8 and get 36. A result that did not fit would make iconv fail, and the caller gets
    // false.
    result.resize(in.size() * 2 + 16);
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = &result[0];
    size_t dstLeft = result.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // A character the target set lacks, a bad sequence or one cut off at the end makes iconv
    // return -1. The descriptor is already closed here, so no path leaks it.
    if (rc == static_cast<size_t>(-1) || srcLeft != 0) return false;
    result.resize(result.size() - dstLeft);
    *out = std::move(result);
    return true;
}
}  // namespace

void SetLogLevel(int level) { g_level = level; }

bool UnderJournal()
{
    // systemd sets JOURNAL_STREAM to the device and inode of the stream it
    // connected; the journal stamps each line itself then.
    const char *js = getenv("JOURNAL_STREAM");
    if (!js) return false;
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    // Both numbers must parse and match what fstat says of descriptor 2. When stderr was
    // redirected to a file the variable may still be inherited, but the inode differs and the
    // answer is false.
    return sscanf(js, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void Log(int level, const char *fmt, ...)
{
    // Smaller numbers are more severe: at kInfo (4) the levels 2 to 4 pass and kDebug (5) is
    // dropped before any formatting.
    if (level > g_level) return;
    static const char *const names[] = {"", "fatal", "error", "warn", "info", "debug", "trace", "all"};
    // vsnprintf cuts a longer message to 2047 bytes. LogText runs after the cut, so a UTF-8
    // character split by it is escaped as single bytes.
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Whatever the arguments held, this stays one line.
    std::string text = LogText(line);
    // Worked out once, at the first line that passes the level, and kept for the life of the
    // process.
    static const bool journal = UnderJournal();
    char stamp[40] = "";
    if (!journal) {
        std::string t = IsoTime(NowMs());
        snprintf(stamp, sizeof stamp, "%s ", t.c_str());
    }
    // Held for the write and flush only, so lines of different threads do not mix.
    std::lock_guard<std::mutex> lock(g_logMu);
    // A level outside 1 to 7 would index past the table, so it is printed as "info".
    fprintf(stderr, "%sqvparkd[%s] %s\n", stamp, names[level >= 1 && level <= 7 ? level : 4], text.c_str());
    fflush(stderr);
}

std::int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// For measuring intervals: unlike NowMs it does not jump when the wall clock is set.
std::int64_t MonoUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The value is split into whole seconds and a remainder: 1500 gives 1970-01-01T00:00:01.500Z.
std::string IsoTime(std::int64_t ms)
{
    time_t s = static_cast<time_t>(ms / 1000);
    tm t;
    gmtime_r(&s, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string Sha256Hex(const void *data, std::size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    // When OpenSSL cannot deliver, each byte is taken from std::random_device instead, so the
    // result has two digits per requested byte either way.
    if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) {
        std::random_device rd;
        for (auto &c : b) c = static_cast<unsigned char>(rd());
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool GbToUtf8(const std::string &in, std::string *out) { return Convert("UTF-8", "GBK", in, out); }
bool Utf8ToGb(const std::string &in, std::string *out) { return Convert("GBK", "UTF-8", in, out); }
// Strictly GB2312: what the displays and voice modules promise; a GBK-only
// character would show as garbage there.
bool Utf8ToGb2312(const std::string &in, std::string *out) { return Convert("GB2312", "UTF-8", in, out); }

bool IsUtf8(const std::string &s)
{
    std::string ignored;
    return Convert("UTF-16LE", "UTF-8", s, &ignored);
}

bool SafeName(const std::string &s)
{
    // The leading dot rules out "." and ".." as well as hidden files; dots further on are allowed,
    // as in "list.v2".
    if (s.empty() || s.size() > 64 || s[0] == '.') return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

bool ReadFile(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    // The size at opening is the most that is read; if the file turns out shorter, the resize
    // after the loop trims the rest.
    out->resize(static_cast<size_t>(st.st_size));
    size_t off = 0;
    while (off < out->size()) {
        ssize_t n = read(fd, &(*out)[off], out->size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(fd);
    out->resize(off);
    return true;
}

bool WriteFile(const std::string &path, const std::string &data, bool sync)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    errno = 0;
    // write may take only part of the data, so the loop goes on from the offset reached.
    while (ok && off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    ok = ok && (!sync || fdatasync(fd) == 0);
    // Saved before close and unlink, which may change errno. A write that returns 0 sets no errno,
    // hence EIO.
    int err = ok ? 0 : (errno ? errno : EIO);   // the caller reports why
    close(fd);
    if (!ok) {
        unlink(path.c_str());
        errno = err;
    }
    return ok;
}

bool WriteFileAtomic(const std::string &path, const std::string &data, bool sync)
{
    // The temporary file sits beside the target because rename replaces a file in one step only
    // within one file system. Readers see the old content or the new, never a part.
    std::string tmp = path + ".tmp";
    if (!WriteFile(tmp, data, sync)) return false;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace qvgw
