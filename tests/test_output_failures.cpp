// Log and picture directories that cannot be written speak: once per cause
// and directory on standard error with the path and the system error (and,
// for pictures, in the log), counted in qvparkGetOutputStatus, and once more
// when writing works again.  With the real server running, cameras keep
// being served meanwhile.
#include "camsim.h"
#include "picture.h"
#include "plate_support.h"
#include "testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

qvparkOutputStatus Status()
{
    qvparkOutputStatus s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(0, qvparkGetOutputStatus(&s));
    return s;
}

// Standard error while the server runs: its lines are written by the
// acceptor, so they are waited for before they are read.
std::string CapturedStderr()
{
    Console_Flush(3000);
    return testing::internal::GetCapturedStderr();
}

int Occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool Mount(const std::string &dir, const char *options)
{
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

class LogFailure : public PlateTest {
public:
    std::string mounted;   // unmounted at the end whatever happened

protected:
    void TearDown() override
    {
        if (!mounted.empty())
            umount2(mounted.c_str(), MNT_DETACH);
        PlateTest::TearDown();
    }
};

// How a log directory stops taking lines, and how it is mended.
struct LogCause {
    const char *name;
    bool needsMount;
    int err;
    // Makes the log directory below base (empty: cannot here).
    std::function<std::string(LogFailure &, const std::string &base)> prepare;
    // Makes it fail; the path the report names.
    std::function<std::string(const std::string &logDir)> breakIt;
    std::function<void(const std::string &logDir)> mend;
};

TEST_F(LogFailure, IsReportedOnceCountedAndReportedAgainWhenMended)
{
    auto onTmpfs = [](LogFailure &t, const std::string &base) {
        std::string m = base + "/log";
        std::filesystem::create_directories(m);
        if (!Mount(m, "size=64k,mode=0755"))
            return std::string();
        t.mounted = m;
        return m;
    };
    const LogCause causes[] = {
        {"parent replaced by a regular file", false, ENOTDIR,
         [](LogFailure &, const std::string &base) {
             std::filesystem::create_directories(base + "/p/log");
             return base + "/p/log";
         },
         [](const std::string &logDir) {
             std::string parent = logDir.substr(0, logDir.size() - 4);
             std::filesystem::remove_all(parent);
             std::ofstream(parent) << "a file\n";
             return logDir;   // the first level that cannot be made
         },
         [](const std::string &logDir) {
             std::filesystem::remove(logDir.substr(0, logDir.size() - 4));
         }},
        {"read-only file system", true, EROFS,
         [](LogFailure &t, const std::string &base) {
             // Read-only from the start: a remount would need the file closed.
             std::string m = base + "/log";
             std::filesystem::create_directories(m);
             if (!Mount(m, "size=64k,mode=0755,ro"))
                 return std::string();
             t.mounted = m;
             return m;
         },
         [](const std::string &logDir) { return logDir + "/"; },
         [](const std::string &logDir) {
             mount("tmpfs", logDir.c_str(), "tmpfs", MS_REMOUNT, "size=64k,mode=0755");
         }},
        {"full disk", true, ENOSPC, onTmpfs,
         [](const std::string &logDir) {
             std::ofstream filler(logDir + "/filler");
             std::string block(4096, 'x');
             for (int k = 0; k < 64 && filler; ++k)
                 filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
             return logDir + "/";
         },
         [](const std::string &logDir) { std::filesystem::remove(logDir + "/filler"); }},
    };
    for (const LogCause &c : causes) {
        SCOPED_TRACE(c.name);
        std::string base = logDir + "/" + std::to_string(&c - causes);
        ASSERT_EQ(1, CreateDirectory(base.c_str(), nullptr));
        std::string broken = c.prepare(*this, base);
        if (broken.empty()) {
            ASSERT_TRUE(c.needsMount);
            GTEST_SKIP() << "tmpfs cannot be mounted here (not root)";
        }
        std::string dir = broken;
        ASSERT_EQ(2, qvparkEnableSaveLog(1, 6, 7, &dir[0]));
        qvparkOutputStatus before = Status();
        testing::internal::CaptureStderr();
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s\n", "before");
        const std::string where = c.breakIt(broken);
        // Lines until the disk refuses one (the file's last page may have
        // room for a few), then five more.
        int written = 0;
        while (written < 2000 && Status().logFailing == 0) {
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "line %d\n", written);
            ++written;
        }
        for (int k = 0; k < 5; ++k)
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "lost %d\n", k);
        std::string err = CapturedStderr();
        qvparkOutputStatus failing = Status();
        EXPECT_EQ(1, failing.logFailing);
        EXPECT_EQ(c.err, failing.logError);
        EXPECT_EQ(before.logFailures + 1, failing.logFailures);
        EXPECT_GE(failing.logLinesLost - before.logLinesLost, 6u);
        EXPECT_EQ(where, failing.logDir);
        EXPECT_EQ(1, Occurrences(err, "qvpark: log directory " + where)) << err;
        EXPECT_EQ(1, Occurrences(err, strerror(c.err))) << err;

        // Cameras are served meanwhile.
        auto cam = Online("127.0.0." + std::to_string(50 + (&c - causes)));
        ASSERT_TRUE(cam);

        qvparkOutputStatus mending = Status();
        c.mend(broken);
        testing::internal::CaptureStderr();
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s\n", "mended");
        err = CapturedStderr();
        qvparkOutputStatus after = Status();
        EXPECT_EQ(0, after.logFailing);
        unsigned lost = mending.logLinesLost - before.logLinesLost;
        EXPECT_NE(std::string::npos, err.find("writable again, " + std::to_string(lost) +
                                              " lines lost"))
            << err;
        EXPECT_NE(std::string::npos, ReadTodayLog(broken).find(
                                         "恢复可写,期间丢失" + std::to_string(lost) + "行日志"));
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
            mounted.clear();
        }
    }
}

TEST_F(PlateTest, PictureDirectoryFailureIsReportedOnceAndWhenMended)
{
    EnableSaving();
    // A file where the dated tree starts: no level below it can be made.
    std::ofstream(saveRoot + "CaptureImage") << "a file\n";
    auto cam = Online("127.0.0.60");
    ASSERT_TRUE(cam);
    camsim::PlateHeader h;
    h.plate = "A12345";
    std::vector<uint8_t> picture = camsim::BuildPicture(2000, nullptr);
    h.imageSize = static_cast<uint32_t>(picture.size());

    qvparkOutputStatus before = Status();
    testing::internal::CaptureStderr();
    for (uint32_t k = 0; k < 3; ++k)
        ASSERT_TRUE(camsim::SendPicture(*cam, 10 + k, camsim::LongHeader(h), picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(3));
    std::string err = CapturedStderr();
    qvparkOutputStatus failing = Status();
    EXPECT_EQ(1, failing.pictureFailing);
    EXPECT_EQ(ENOTDIR, failing.pictureError);
    EXPECT_EQ(before.pictureFailures + 1, failing.pictureFailures);
    EXPECT_EQ(before.picturesLost + 3, failing.picturesLost);
    const std::string dayDir = std::string(failing.pictureDir);
    EXPECT_EQ(0u, dayDir.find(saveRoot + "CaptureImage/")) << dayDir;
    EXPECT_EQ(1, Occurrences(err, "qvpark: picture directory " + dayDir +
                                      " cannot be created: Not a directory\n"))
        << err;
    EXPECT_EQ(1, LogCount("图片目录" + dayDir + "无法写入"));
    // Not made by the failed attempts either.
    EXPECT_FALSE(std::filesystem::is_directory(saveRoot + "CaptureImage"));

    std::filesystem::remove(saveRoot + "CaptureImage");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(camsim::SendPicture(*cam, 20, camsim::LongHeader(h), picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(4));
    err = CapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(PlateRecorder::Calls()[3].path));
    EXPECT_EQ(0, Status().pictureFailing);
    EXPECT_NE(std::string::npos, err.find("writable again, 3 pictures lost")) << err;
    EXPECT_TRUE(WaitLog("期间3张图片未保存"));
}

// An existing log directory the process may not write to: only a process
// without root's rights sees EACCES, so as root the case runs in a child
// that gives them up.
TEST(LogFailureUnwritable, IsReportedOnceWithThePathAndTheReason)
{
    ResetLibraryState();
    std::string dir = MakeTempDir("unwritable");
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));
    std::string errFile = dir + ".stderr";
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) != 2)
            _exit(11);
        std::string d = dir;
        if (qvparkEnableSaveLog(1, 5, 7, &d[0]) != 2)
            _exit(12);
        qvparkOutputStatus before, s;
        memset(&before, 0, sizeof before);
        before.size = sizeof before;
        qvparkGetOutputStatus(&before);   // counters run since load
        for (int k = 0; k < 3; ++k)
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "lost %d\n", k);
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        qvparkGetOutputStatus(&s);
        int code = 0;
        if (s.logFailing != 1 || s.logError != EACCES)
            code |= 1;
        if (s.logLinesLost - before.logLinesLost != 3 || s.logFailures - before.logFailures != 1)
            code |= 2;
        _exit(code);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not failing with EACCES, 2: counts";
    std::string err = ReadFile(errFile);
    EXPECT_EQ("qvpark: log directory " + dir + "/ file cannot be opened: Permission denied\n",
              err);
    unlink(errFile.c_str());
    chmod(dir.c_str(), 0755);
    std::filesystem::remove_all(dir);
}

TEST(OutputStatus, RefusesWhatItCannotFill)
{
    EXPECT_EQ(-1, qvparkGetOutputStatus(nullptr));
    qvparkOutputStatus s;
    s.size = 4;
    EXPECT_EQ(-1, qvparkGetOutputStatus(&s));
    // A caller that knows a shorter structure gets only that much.
    unsigned char bytes[sizeof(qvparkOutputStatus)];
    memset(bytes, 0xAB, sizeof bytes);
    unsigned int size = 12;
    memcpy(bytes, &size, sizeof size);
    EXPECT_EQ(0, qvparkGetOutputStatus(reinterpret_cast<qvparkOutputStatus *>(bytes)));
    for (size_t k = 12; k < sizeof bytes; ++k)
        ASSERT_EQ(0xAB, bytes[k]) << k;
}

}  // namespace
