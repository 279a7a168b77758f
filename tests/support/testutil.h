// Small helpers shared by the test executables.
#ifndef QV_TESTUTIL_H
#define QV_TESTUTIL_H

#include "qvpark_internal.h"

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

// A new, unique, empty directory under /tmp whose name contains tag.
std::string MakeTempDir(const char *tag);

// Whole file contents ("" when it cannot be read).
std::string ReadFile(const std::string &path);
// Writes bytes as the whole file; false when that failed.
bool WriteWholeFile(const std::string &path, const std::string &bytes);

// While it lives, no file of this process grows beyond `bytes` (the soft
// RLIMIT_FSIZE) and SIGXFSZ is ignored, so a write past the limit fails
// with EFBIG the way a write to a full disk fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool Active() const { return active_; }
private:
    struct rlimit saved_;
    struct sigaction oldAction_;
    bool active_ = false;
};

// The file's MD5 as the system's md5sum prints it (32 hex digits).
std::string SystemMd5(const std::string &path);

// linkState of the record with this IPv4 text, -1 when there is none.
int RecordLinkState(const std::string &ip);

// Seconds since 1970 of a local time in the process's zone (mktime, its
// summer time found by itself); month 1-12.
long long LocalSeconds(int year, int month, int day, int hour, int minute, int second);

// The day's log file in dir ("dir/ZiDeziDaviri_YYYYMMDD.log") and its text.
std::string TodayLogPath(const std::string &dir);
std::string ReadTodayLog(const std::string &dir);

// Lines of the day's log file in dir that contain needle (without '\n').
std::vector<std::string> LogLinesContaining(const std::string &dir,
                                            const std::string &needle);

// Clears the camera table and restores every setting to its initial value:
// naming mode 1, log level 5, all senders, default log directory, picture
// saving off, no callbacks, the real clock of the log writer.  Frees the
// picture buffers the records hold.  Call it only while no server runs.
void ResetLibraryState();

// A camera record in the table without a server: the library's end of a
// socketpair is the record's socketFd, the test holds the other end.  The
// record may move (removals of lower slots); it is found by its descriptor.
class FakeCamera {
public:
    // Appends the record (Table_Append under the table lock) with the given
    // address text and link state (online by default) and device ID.
    explicit FakeCamera(const char *ip, int linkState = QV_LINK_ONLINE,
                        const char *deviceId = "");
    ~FakeCamera();
    FakeCamera(const FakeCamera &) = delete;
    FakeCamera &operator=(const FakeCamera &) = delete;

    // The record, or null once removed.  Stable only while the caller holds
    // the table lock or no other record is removed.
    _IPCAMInfo *Record() const;
    int Slot() const;
    bool Appended() const { return appended_; }

    void SetLinkState(int linkState);
    void SetDeviceId(const char *deviceId);

    // Hands bytes to the library as the receive thread would: DealCommand
    // for this record with the table lock held.  Returns its result.
    int Deliver(const std::vector<unsigned char> &bytes);

    // Every byte the library has sent to this camera: waits up to waitMs for
    // the first byte, then reads until the socket stays quiet for a moment.
    std::vector<unsigned char> ReadSent(int waitMs = 300);

    // Removes the record as the receive thread does (white-list end, picture
    // buffer released, Table_RemoveSlot, all under the table lock) and closes
    // both ends.  Done by the destructor when not called before.
    void Remove();

    int libraryFd() const { return libraryFd_; }
    int peerFd() const { return peerFd_; }

private:
    int libraryFd_ = -1;
    int peerFd_ = -1;
    bool appended_ = false;
};

#endif  // QV_TESTUTIL_H
