/*
 * Small helpers for files, logs and times stand here beside two tools that work on the library's
 * own globals: a reset of its state, and a camera record that needs no server. The fake camera
 * puts one end of a local socket pair into the shared table, so bytes go in through Deliver and
 * the library's answers come out at the other end. Slot and Record take no lock themselves; the
 * methods here that change a record hold the table lock around the lookup and the change.
 */
#include "testutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string MakeTempDir(const char *tag)
{
    std::string pattern = std::string("/tmp/qvtest_") + (tag ? tag : "x") +
                          "_XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable copy that ends in a zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return std::string(buf.data());
}

bool WriteWholeFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first, so the file is closed after a short write too. Its result counts because
    // buffered bytes may reach the disk only here: a small write under FileSizeLimit can pass
    // fwrite and fail now.
    return fclose(f) == 0 && ok;
}

FileSizeLimit::FileSizeLimit(unsigned long long bytes)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    // The signal is ignored before the limit drops, since the default action of SIGXFSZ ends the
    // process. A later step that fails puts the old action back and leaves active_ false.
    if (sigaction(SIGXFSZ, &ignore, &oldAction_) != 0)
        return;
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
        sigaction(SIGXFSZ, &oldAction_, nullptr);
        return;
    }
    // Only the soft limit changes. Lowering the hard one too would keep an ordinary process from
    // raising it again in the destructor.
    struct rlimit small = saved_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
        sigaction(SIGXFSZ, &oldAction_, nullptr);
        return;
    }
    active_ = true;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!active_)
        return;
    // The limit goes back up before the old signal action returns, so no write meets the small
    // limit with the default action in force.
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &oldAction_, nullptr);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long LocalSeconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<long long>(mktime(&tm));
}

std::string TodayLogPath(const std::string &dir)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[64];
    snprintf(name, sizeof name, "ZiDeziDaviri_%04d%02d%02d.log",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::string d = dir;
    // Trailing slashes are dropped, so "/tmp/a//" gives "/tmp/a". The size check keeps a lone "/".
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d + "/" + name;
}

std::string ReadTodayLog(const std::string &dir)
{
    return ReadFile(TodayLogPath(dir));
}

std::vector<std::string> LogLinesContaining(const std::string &dir,
                                            const std::string &needle)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadTodayLog(dir));
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

void ResetLibraryState()
{
    Ipinfo_Mutex_lock();
    // Goes through the whole table, not just the counted records, and before the memset, which
    // would wipe the buffer pointers and leak the pictures.
    for (int i = 0; i < QV_MAX_CAMERAS; ++i)
        if (g_ipInfo[i].imageBuffer != nullptr)
            PlateResult_Release(&g_ipInfo[i]);
    memset(g_ipInfo, 0, sizeof g_ipInfo);
    memset(g_slotExtra, 0, sizeof g_slotExtra);
    g_cilentNum.store(0);
    SendChan_ResetAll();
    Ipinfo_Mutex_unlock();

    g_ComWay.store(QV_NAME_BY_IP);
    g_iLogLevel.store(5);
    g_iLogSender.store(7);
    Settings_SetLogDir("");
    Settings_SetSaveImagePath("");
    // Callbacks cannot be unregistered through the API; tests reset them here.
    gRecvImageCallback.store(nullptr);
    g_QuerySignalAndStateCallback.store(nullptr);
    g_QueryWhiteListProgress.store(nullptr);
    qvparkSetLinkEventCallback(nullptr, nullptr);
    qvparkSetTextEncoding(QV_TEXT_GB2312);
    qvparkSetLogEncoding(QV_TEXT_GB2312);
    qvparkSetConsoleOutput(1);
    qvparkSetCameraAllowList(nullptr);
    qvparkSetWhiteListWorkDir(nullptr);
    qvparkSetConsoleDiagnostics(1);
    qvparkSetRetention(0, 0, 0);
    Log_SetClock(nullptr);
    Clock_SetForTest(nullptr);
    Server_TestSetIdleLimit(0);
}

FakeCamera::FakeCamera(const char *ip, int linkState, const char *deviceId)
{
    int fds[2];
    // On failure both descriptors stay -1 and appended_ stays false, so Slot gives -1 and ReadSent
    // gives nothing.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    libraryFd_ = fds[0];
    peerFd_ = fds[1];
    Ipinfo_Mutex_lock();
    int slot = Table_Append(libraryFd_, ip);
    if (slot >= 0) {
        appended_ = true;
        g_ipInfo[slot].linkState = linkState;
        if (deviceId != nullptr)
            snprintf(g_ipInfo[slot].deviceId, sizeof g_ipInfo[slot].deviceId,
                     "%s", deviceId);
    }
    Ipinfo_Mutex_unlock();
}

FakeCamera::~FakeCamera() { Remove(); }

int FakeCamera::Slot() const
{
    if (!appended_)
        return -1;
    int n = g_cilentNum.load();
    // The second bound keeps the search inside the table whatever the count says.
    for (int i = 0; i < n && i < QV_MAX_CAMERAS; ++i)
        if (g_ipInfo[i].socketFd == libraryFd_)
            return i;
    return -1;
}

_IPCAMInfo *FakeCamera::Record() const
{
    int i = Slot();
    return i < 0 ? nullptr : &g_ipInfo[i];
}

void FakeCamera::SetLinkState(int linkState)
{
    Ipinfo_Mutex_lock();
    if (_IPCAMInfo *r = Record())
        r->linkState = linkState;
    Ipinfo_Mutex_unlock();
}

void FakeCamera::SetDeviceId(const char *deviceId)
{
    Ipinfo_Mutex_lock();
    if (_IPCAMInfo *r = Record())
        snprintf(r->deviceId, sizeof r->deviceId, "%s", deviceId ? deviceId : "");
    Ipinfo_Mutex_unlock();
}

int FakeCamera::Deliver(const std::vector<unsigned char> &bytes)
{
    std::vector<char> buf(bytes.begin(), bytes.end());
    buf.push_back('\0');  // the receive thread stores a zero behind the bytes
    Ipinfo_Mutex_lock();
    _IPCAMInfo *r = Record();
    // The length leaves out the added zero. With the record gone the result is -1 and DealCommand
    // is not called.
    int result = r ? DealCommand(buf.data(), static_cast<int>(bytes.size()), r)
                   : -1;
    Ipinfo_Mutex_unlock();
    return result;
}

std::vector<unsigned char> FakeCamera::ReadSent(int waitMs)
{
    std::vector<unsigned char> out;
    if (peerFd_ < 0)
        return out;
    // Only the first poll waits waitMs; after each read the wait shrinks to 50 ms. With 300 and no
    // data the call returns empty after about 300 ms.
    int wait = waitMs;
    for (;;) {
        struct pollfd p = {peerFd_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN))
            break;
        unsigned char buf[4096];
        ssize_t n = recv(peerFd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
        wait = 50;  // quiet for this long: everything has arrived
    }
    return out;
}

void FakeCamera::Remove()
{
    if (appended_) {
        Ipinfo_Mutex_lock();
        int i = Slot();
        // Both releases need the record at index i, so they come before Table_RemoveSlot, after
        // which i may name another record.
        if (i >= 0) {
            // What the receive thread releases before it removes a record.
            WhiteList_OnRemove(&g_ipInfo[i]);
            PlateResult_Release(&g_ipInfo[i]);
            Table_RemoveSlot(i);
        }
        Ipinfo_Mutex_unlock();
        appended_ = false;
    }
    // Closed after the record has left the table, because the system may hand the same number to
    // the next socket. Setting both to -1 makes a second Remove do nothing.
    if (libraryFd_ >= 0)
        close(libraryFd_);
    if (peerFd_ >= 0)
        close(peerFd_);
    libraryFd_ = peerFd_ = -1;
}

std::string SystemMd5(const std::string &path)
{
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return "";
    char line[256] = {0};
    if (fgets(line, sizeof(line), p) == nullptr)
        line[0] = '\0';
    pclose(p);
    // md5sum prints the digits first and the file name after them. A failed read leaves an empty
    // line and so an empty result.
    return std::string(line).substr(0, 32);
}

int RecordLinkState(const std::string &ip)
{
    int state = -1;
    Ipinfo_Mutex_lock();
    // The loop does not stop at a match: of two records with the same address, the later one
    // counts.
    for (int i = 0; i < g_cilentNum.load(); ++i)
        if (ip == g_ipInfo[i].ipAddress)
            state = g_ipInfo[i].linkState;
    Ipinfo_Mutex_unlock();
    return state;
}
