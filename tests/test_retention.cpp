// Retention of pictures and logs through a running server: files of the
// library's own naming are removed by age (mtimes set in the past) and by
// total size, oldest first, while a real camera delivers pictures; nothing
// else in the directories is ever touched.  Literals are GB2312.
#include "plate_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const long long kDay = 86400;

// A file of `size` bytes, modified `ageS` seconds ago.
void Plant(const std::string &path, size_t size, long long ageS)
{
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteWholeFile(path, std::string(size, 'x'))) << path;
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(time(nullptr) - ageS);
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW)) << path;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// "2026-11-01/127.0.0.31/08/20261101080000_127.0.0.31_090(x).jpg" style
// path below the picture tree, for day d (1..28) of November 2026.
std::string OurPicture(int d, int n = 0)
{
    char day[16], name[96];
    snprintf(day, sizeof day, "2026-11-%02d", d);
    snprintf(name, sizeof name, "202611%02d08%04d_127.0.0.31_090(A1).jpg", d, n);
    return std::string("CaptureImage/") + day + "/127.0.0.31/08/" + name;
}

std::string OurLog(int d)
{
    char name[40];
    snprintf(name, sizeof name, "ZiDeziDaviri_202611%02d.log", d);
    return name;
}

class RetentionTest : public PlateTest {
protected:
    void SetUp() override
    {
        PlateTest::SetUp();
        g_iLogLevel.store(QV_LOG_INFO);   // today's log stays small
        EnableSaving();
        cam = Online("127.0.0.31");
        ASSERT_NE(nullptr, cam);
    }
    void TearDown() override
    {
        StopDelivering();
        qvparkSetRetention(0, 0, 0);
        cam.reset();
        PlateTest::TearDown();
    }
    // The camera delivers pictures until StopDelivering; they are kept.
    void StartDelivering()
    {
        deliverer = std::thread([this] {
            for (uint32_t stamp = 10; !stopDelivering; ++stamp) {
                camsim::PlateHeader h;
                h.plate = "A12345";
                h.confidence = 90;
                h.imageSize = 3000;
                if (camsim::SendPicture(*cam, stamp, camsim::LongHeader(h),
                                        camsim::BuildPicture(3000, nullptr))
                        .completed)
                    ++delivered;
                // A lane's pace, not a flood: the size case leaves room for
                // some dozens of them beside the planted files.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void StopDelivering()
    {
        stopDelivering = true;
        if (deliverer.joinable())
            deliverer.join();
    }
    // Sets retention and waits for the sweep that follows.
    void Sweep(int days, int pictureMB, int logMB)
    {
        unsigned int before = Retention_Sweeps();
        ASSERT_EQ(0, qvparkSetRetention(days, pictureMB, logMB));
        ASSERT_TRUE(WaitUntil([&] { return Retention_Sweeps() > before; }, 20000));
    }
    // While pictures come in: some before the sweep, some after.
    void SweepWhileDelivering(int days, int pictureMB, int logMB)
    {
        StartDelivering();
        ASSERT_TRUE(WaitUntil([&] { return delivered.load() >= 3; }, 10000));
        Sweep(days, pictureMB, logMB);
        int at = delivered.load();
        ASSERT_TRUE(WaitUntil([&] { return delivered.load() >= at + 3; }, 10000));
        StopDelivering();
    }
    // Every delivered picture's file is still there.
    void ExpectDeliveredKept()
    {
        std::vector<PlateCall> calls = PlateRecorder::Calls();
        ASSERT_GE(calls.size(), 6u);
        for (const PlateCall &c : calls)
            EXPECT_TRUE(Exists(c.path)) << c.path;
    }
    std::string Pic(const std::string &rel) { return saveRoot + rel; }
    std::string LogFile(const std::string &name)
    {
        return logDir + (logDir.back() == '/' ? "" : "/") + name;
    }

    std::unique_ptr<camsim::Camera> cam;
    std::thread deliverer;
    std::atomic<bool> stopDelivering{false};
    std::atomic<int> delivered{0};
};

// By age: files of our naming older than the bound go, with the
// directories they leave empty; everything else stays.
TEST_F(RetentionTest, ByAgeOnlyTheLibrarysOwnFiles)
{
    struct Case {
        std::string path;
        long long ageS;
        bool removed;
    } cases[] = {
        {Pic(OurPicture(1)), 40 * kDay, true},
        {Pic(OurPicture(1, 1)), 31 * kDay, true},
        {Pic(OurPicture(2)), 40 * kDay, true},   // its day empties: removed too
        {Pic(OurPicture(3)), 29 * kDay, false},  // inside the bound
        // Not ours, all old: another name, depth, tree or place.
        {Pic("CaptureImage/2026-11-01/127.0.0.31/08/notes.txt"), 40 * kDay, false},
        {Pic("CaptureImage/2026-11-01/127.0.0.31/08/20261101080000.jpg.bak"), 40 * kDay, false},
        {Pic("CaptureImage/2026-11-01/20261101080000_127.0.0.31_090(A1).jpg"), 40 * kDay, false},
        {Pic("CaptureImage/2026-11-01/127.0.0.31/8/20261101080000_x_090(A1).jpg"), 40 * kDay, false},
        {Pic("CaptureImage/backup/127.0.0.31/08/20261101080000_x_090(A1).jpg"), 40 * kDay, false},
        {Pic("CaptureImage/2026-11-1/127.0.0.31/08/20261101080000_x_090(A1).jpg"), 40 * kDay, false},
        {Pic("other/2026-11-01/127.0.0.31/08/20261101080000_x_090(A1).jpg"), 40 * kDay, false},
        {Pic("20261101080000_127.0.0.31_090(A1).jpg"), 40 * kDay, false},
        {LogFile(OurLog(1)), 40 * kDay, true},
        {LogFile(OurLog(3)), 29 * kDay, false},
        {LogFile("ZiDeziDaviri_20261101.log.1"), 40 * kDay, false},
        {LogFile("ZiDeziDaviri_2026110.log"), 40 * kDay, false},
        {LogFile("app.log"), 40 * kDay, false},
        {LogFile("sub/" + OurLog(1)), 40 * kDay, false},
    };
    for (const Case &c : cases)
        Plant(c.path, 1000, c.ageS);
    // A link with our name to an old file outside: neither goes.
    std::string target = saveRoot + "outside.jpg";
    Plant(target, 1000, 40 * kDay);
    std::string link = Pic("CaptureImage/2026-11-01/127.0.0.31/08/20261101080001_l_090(A1).jpg");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    std::string linkedDay = Pic("CaptureImage/2026-11-04");
    ASSERT_EQ(0, symlink((saveRoot + "other").c_str(), linkedDay.c_str()));

    SweepWhileDelivering(30, 0, 0);

    for (const Case &c : cases)
        EXPECT_EQ(c.removed, !Exists(c.path)) << c.path;
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(target));
    EXPECT_TRUE(Exists(linkedDay));
    EXPECT_FALSE(Exists(Pic("CaptureImage/2026-11-02"))) << "emptied day directory";
    EXPECT_TRUE(Exists(Pic("CaptureImage/2026-11-01/127.0.0.31/08")));
    EXPECT_TRUE(Exists(TodayLogPath(logDir)));
    ExpectDeliveredKept();
    std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find("retention: removed 1 log files (1000 bytes) from " + logDir))
        << log;
    EXPECT_NE(std::string::npos, log.find("retention: removed 3 pictures (3000 bytes) below " +
                                          saveRoot + "CaptureImage"))
        << log;
}

// By size: the oldest files go until the rest fits (pictures by day, and
// inside a day by time), the newest stay; the pictures being delivered
// count and stay.
TEST_F(RetentionTest, BySizeOldestFirst)
{
    const size_t kPicture = 300000, kLog = 600000;
    std::vector<std::string> pics, logs;
    for (int k = 0; k < 8; ++k) {
        // Two a day; inside a day the names sort against the times, and
        // the times decide.
        pics.push_back(Pic(OurPicture(1 + k / 2, 1 - k % 2)));
        Plant(pics.back(), kPicture, (20 - k) * kDay);
    }
    for (int k = 0; k < 3; ++k) {
        logs.push_back(LogFile(OurLog(10 + k)));
        Plant(logs.back(), kLog, (10 - k) * kDay);
    }
    std::string foreign = Pic("CaptureImage/2026-11-01/127.0.0.31/08/big.bin");
    Plant(foreign, 3 * kPicture, 30 * kDay);

    SweepWhileDelivering(0, 1, 1);

    // 1 MiB holds three of the pictures beside the new ones, and one log
    // beside today's.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(k < 5, !Exists(pics[k])) << k << " " << pics[k];
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(k < 2, !Exists(logs[k])) << k << " " << logs[k];
    EXPECT_TRUE(Exists(foreign));
    ExpectDeliveredKept();
}

// Today's log file stays however long it has been quiet, by age and by
// size; yesterday's goes.
TEST_F(RetentionTest, TodaysLogStaysWhenQuiet)
{
    std::string today = TodayLogPath(logDir);
    ASSERT_TRUE(Exists(today));
    g_iLogLevel.store(QV_LOG_FATAL);   // nothing writes to it meanwhile
    Plant(today, 3 << 20, 40 * kDay);
    long long now = time(nullptr);
    char name[40];
    struct tm tm;
    time_t yesterday = static_cast<time_t>(now - kDay);
    localtime_r(&yesterday, &tm);
    strftime(name, sizeof name, "ZiDeziDaviri_%Y%m%d.log", &tm);
    Plant(LogFile(name), 1000, 40 * kDay);
    Sweep(30, 0, 1);
    EXPECT_TRUE(Exists(today));
    EXPECT_FALSE(Exists(LogFile(name)));
}

// Off (the initial state): a sweep removes nothing; bad values change
// nothing.
TEST_F(RetentionTest, OffRemovesNothingAndBadValuesAreRefused)
{
    std::string old = Pic(OurPicture(1));
    Plant(old, 1000, 400 * kDay);
    Plant(LogFile(OurLog(1)), 1000, 400 * kDay);
    Retention_Sweep();
    EXPECT_TRUE(Exists(old));
    EXPECT_TRUE(Exists(LogFile(OurLog(1))));
    struct { int days, pictures, logs; } bad[] = {
        {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {36501, 0, 0}, {-2147483647 - 1, 5, 5},
    };
    for (auto b : bad) {
        EXPECT_EQ(-1, qvparkSetRetention(b.days, b.pictures, b.logs));
        int d = 9, p = 9, l = 9;
        Retention_Get(&d, &p, &l);
        EXPECT_EQ(0, d + p + l);
    }
    Retention_Sweep();
    EXPECT_TRUE(Exists(old));
}

// The variables at SocketInit, and hostile values of them ignored with a
// log line.
TEST_F(RetentionTest, EnvironmentValues)
{
    struct Case {
        const char *days, *pictures, *logs;
        int d, p, l;
    } cases[] = {
        {"30", "2048", "100", 30, 2048, 100},
        {"7", nullptr, nullptr, 7, 0, 0},
        {"-1", "x", "1e3", 0, 0, 0},
        {"36501", " 5", "5 ", 0, 5, 0},   // leading blanks pass, as for the others
        {"", "99999999999", "0x10", 0, 0, 0},
        {"3\n", "%s%n", "2147483647", 0, 0, 2147483647},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, SocketClose());
        qvparkSetRetention(0, 0, 0);
        const char *values[3] = {c.days, c.pictures, c.logs};
        const char *names[3] = {"QVPARK_RETENTION_DAYS", "QVPARK_RETENTION_PICTURES_MB",
                                "QVPARK_RETENTION_LOGS_MB"};
        for (int k = 0; k < 3; ++k)
            if (values[k] != nullptr)
                setenv(names[k], values[k], 1);
            else
                unsetenv(names[k]);
        int rc = SocketInit(port);
        for (const char *n : names)
            unsetenv(n);
        ASSERT_EQ(0, rc);
        int d = -1, p = -1, l = -1;
        Retention_Get(&d, &p, &l);
        EXPECT_EQ(c.d, d) << c.days;
        EXPECT_EQ(c.p, p) << c.pictures;
        EXPECT_EQ(c.l, l) << c.logs;
    }
    EXPECT_GE(LogCount("环境变量QVPARK_RETENTION_DAYS的值无效"), 4);
}

}  // namespace
