// Log writer: file name, line layout, filters, day change, cut lines,
// concurrent writers, directory recreation.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "stress_util.h"
#include "testutil.h"

// The clock of the log writer during a test.
static std::atomic<long long> g_fakeNow{0};
// Read by the log writer in place of the real clock once FixClock has installed it. The value is
// atomic because ThreadsNeverMixLines has eight threads logging, and so possibly reading it, at
// once.
static long long FakeClock() { return g_fakeNow.load(); }

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        dir_ = MakeTempDir("log");
        ASSERT_FALSE(dir_.empty());
        // The call gets a pointer into a writable copy, so dir_ itself stays out of its reach for
        // File and TearDown.
        std::string d = dir_;
        // With these settings lines of levels 1 to 4 from senders 1, 2 and 4 are written, so most
        // tests need not touch the filters. A test that wants other levels or senders sets
        // g_iLogLevel or g_iLogSender itself.
        ASSERT_EQ(qvparkEnableSaveLog(1, 5, 7, &d[0]), 2);
    }
    void TearDown() override
    {
        ResetLibraryState();
        // googletest runs TearDown even after a failed assertion in SetUp. If no directory was
        // made, dir_ is empty and the command removes nothing.
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    // Can be called again within a test to move the time, as the day change tests do. The time is
    // stored before the clock is installed, so the first reading already gives t.
    void FixClock(long long t)
    {
        g_fakeNow = t;
        Log_SetClock(FakeClock);
    }
    std::string File(const char *name) const { return ReadFile(dir_ + "/" + name); }
    std::string dir_;
};

TEST_F(Log, LineLayoutAndFileName)
{
    FixClock(LocalSeconds(2024, 3, 5, 7, 8, 9));
    WriteLog(4, 1, "hello %d %s\n", 42, "world");
    WriteLog(1, 2, "%s", "second line\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240305.log"),
              "[2024-03-05 07:08:09][INFO](Server): hello 42 world\n"
              "[2024-03-05 07:08:09][FATAL](Client): second line\n");
}

TEST_F(Log, NoLineEndIsAdded)
{
    FixClock(LocalSeconds(2024, 3, 5, 7, 8, 9));
    WriteLog(2, 4, "a");
    WriteLog(3, 4, "b\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240305.log"),
              "[2024-03-05 07:08:09][ERROR](LED): a"
              "[2024-03-05 07:08:09][WARN](LED): b\n");
}

TEST_F(Log, RealClockNamesTodaysFile)
{
    time_t before = time(nullptr);
    WriteLog(4, 1, "%s", "today\n");
    time_t after = time(nullptr);
    std::string text = ReadTodayLog(dir_);
    if (text.empty() && localtime(&before)->tm_mday != localtime(&after)->tm_mday)
        GTEST_SKIP() << "midnight passed during the test";
    // regex_match must cover the whole text, so this also proves that the file holds exactly one
    // line.
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[INFO\]\(Server\): today\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The date in the line is the date of the file name.
    struct tm t;
    localtime_r(&before, &t);
    char date[16];
    snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday);
    // Position 0 is the opening bracket; the ten characters behind it are the date, as in
    // 2024-03-05.
    EXPECT_EQ(text.substr(1, 10), date);
}

TEST_F(Log, LevelAndSenderTexts)
{
    FixClock(LocalSeconds(2024, 1, 2, 3, 4, 5));
    g_iLogLevel = 9;
    struct Case { int level; int sender; const char *prefix; };
    const Case cases[] = {
        {1, 1, "[FATAL](Server)"}, {2, 2, "[ERROR](Client)"}, {3, 4, "[WARN](LED)"},
        {4, 9, "[INFO](OTHER)"},   {5, 0, "[DEBUG](OTHER)"},  {6, 3, "[TRACE](OTHER)"},
        {7, -1, "[ALL](OTHER)"},   {8, 1, "[OTHER](Server)"}, {0, 1, "[OTHER](Server)"},
        {-4, 2, "[OTHER](Client)"},
    };
    std::string expected;
    for (const Case &c : cases) {
        WriteLog(c.level, c.sender, "%d\n", c.level);
        expected += std::string("[2024-01-02 03:04:05]") + c.prefix + ": " +
                    std::to_string(c.level) + "\n";
    }
    EXPECT_EQ(File("ZiDeziDaviri_20240102.log"), expected);

    char text[10];
    LogLevel(3, text);
    EXPECT_STREQ(text, "[WARN]");
    LogSender(4, text);
    EXPECT_STREQ(text, "(LED)");
}

TEST_F(Log, LevelFilter)
{
    struct Case { int setting; int level; bool written; };
    const Case cases[] = {
        {5, 6, false}, {5, 5, true}, {5, 1, true}, {0, 1, false}, {0, 7, false},
        {0, 0, true},  {0, -3, true}, {7, 7, true}, {7, 9, false}, {9, 9, true},
        {6, 6, true},  {1, 2, false},
    };
    FixClock(LocalSeconds(2024, 1, 2, 3, 4, 5));
    int n = 0;
    for (const Case &c : cases) {
        g_iLogLevel = c.setting;
        std::string token = "level-case-" + std::to_string(n++) + "-";
        WriteLog(c.level, 1, "%s\n", token.c_str());
        bool found = File("ZiDeziDaviri_20240102.log").find(token) != std::string::npos;
        EXPECT_EQ(found, c.written) << "setting " << c.setting << " level " << c.level;
        EXPECT_EQ(Log_Wants(c.level, 1), c.written) << "setting " << c.setting;
    }
}

TEST(LogFilter, SenderTable)
{
    // Senders 1, 2, 4 pass when their bit is in the set; set 7 passes all.
    const int senders[] = {-1, 0, 1, 2, 3, 4, 5, 8, 9};
    for (int set = -2; set <= 9; ++set) {
        for (int sender : senders) {
            bool expected;
            if (set == 7)
                expected = true;
            else if (set < 1 || set > 7)
                expected = false;
            else
                expected = (sender == 1 || sender == 2 || sender == 4) &&
                           (set & sender) != 0;
            EXPECT_EQ(Log_SubTypeFilter(set, sender) != 0, expected)
                << "set " << set << " sender " << sender;
            g_iLogSender = set;
            EXPECT_EQ(Log_Wants(QV_LOG_INFO, sender), expected)
                << "set " << set << " sender " << sender;
        }
    }
    // Spot checks straight from the table.
    EXPECT_TRUE(Log_SubTypeFilter(5, 4));
    EXPECT_FALSE(Log_SubTypeFilter(5, 2));
    EXPECT_TRUE(Log_SubTypeFilter(6, 2));
    EXPECT_FALSE(Log_SubTypeFilter(6, 1));
    EXPECT_FALSE(Log_SubTypeFilter(3, 3));
}

TEST_F(Log, SenderFilterEndToEnd)
{
    FixClock(LocalSeconds(2024, 1, 2, 3, 4, 5));
    g_iLogSender = 3;
    WriteLog(4, 4, "%s\n", "led line");
    WriteLog(4, 2, "%s\n", "client line");
    g_iLogSender = 7;
    WriteLog(4, 9, "%s\n", "other line");
    g_iLogSender = 0;
    WriteLog(4, 1, "%s\n", "server line");
    EXPECT_EQ(File("ZiDeziDaviri_20240102.log"),
              "[2024-01-02 03:04:05][INFO](Client): client line\n"
              "[2024-01-02 03:04:05][INFO](OTHER): other line\n");
}

TEST_F(Log, DayChangeStartsANewFile)
{
    FixClock(LocalSeconds(2023, 12, 31, 23, 59, 59));
    WriteLog(4, 1, "%s\n", "last of the year");
    FixClock(LocalSeconds(2024, 1, 1, 0, 0, 0));
    WriteLog(4, 1, "%s\n", "first of the year");
    EXPECT_EQ(File("ZiDeziDaviri_20231231.log"),
              "[2023-12-31 23:59:59][INFO](Server): last of the year\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240101.log"),
              "[2024-01-01 00:00:00][INFO](Server): first of the year\n");
}

TEST_F(Log, LongLineIsCutAt2047Bytes)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    std::string message(3000, 'x');
    WriteLog(4, 1, "%s", message.c_str());
    std::string prefix = "[2024-06-07 08:09:10][INFO](Server): ";
    std::string text = File("ZiDeziDaviri_20240607.log");
    ASSERT_EQ(text.size(), 2047u);
    // Cut at 2047 bytes, and the cut line still ends with a line end.
    EXPECT_EQ(text, prefix + std::string(2046 - prefix.size(), 'x') + "\n");
    // The next line starts right behind: nothing of the cut text is left over.
    WriteLog(4, 1, "%s", "next\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log").substr(2047), prefix + "next\n");
}

TEST_F(Log, CameraTextIsNeverAFormat)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    const char *camera = "%n%s%x%%";
    WriteLog(4, 2, "%s\n", camera);
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              "[2024-06-07 08:09:10][INFO](Client): %n%s%x%%\n");
}

TEST_F(Log, GB2312TextIsWrittenByteForByte)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    WriteLog(2, 1, "%s调用qvparkOpen 返回值 -2：未能获取该IP相关网络信息\n", "10.0.0.1");
    std::string expected = std::string("[2024-06-07 08:09:10][ERROR](Server): ") +
                           "10.0.0.1调用qvparkOpen 返回值 -2：未能获取该IP相关网络信息\n";
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"), expected);
    // GB2312: the first Chinese character is two bytes with the high bit set.
    EXPECT_EQ(static_cast<unsigned char>(expected[46]), 0xB5);
}

TEST_F(Log, ThreadsNeverMixLines)
{
    FixClock(LocalSeconds(2024, 2, 3, 4, 5, 6));
    const int threads = 8, lines = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            std::string body(150, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i)
                WriteLog(4, 1, "T%d-%03d-%s\n", t, i, body.c_str());
        });
    for (auto &th : pool)
        th.join();
    std::istringstream in(File("ZiDeziDaviri_20240203.log"));
    std::regex shape(R"(\[2024-02-03 04:05:06\]\[INFO\]\(Server\): T(\d)-(\d{3})-([a-h])\3{149})");
    std::vector<std::vector<bool>> seen(threads, std::vector<bool>(lines, false));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        int i = std::stoi(m[2]);
        ASSERT_EQ(m[3].str()[0], 'a' + t) << line;
        EXPECT_FALSE(seen[t][i]);
        seen[t][i] = true;
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST_F(Log, MissingDirectoryIsCreatedAgainWithParents)
{
    std::string nested = dir_ + "/a/b/c";
    ASSERT_EQ(CreateDirectory(nested.c_str(), nullptr), 1);
    ASSERT_EQ(qvparkEnableSaveLog(1, 5, 7, &nested[0]), 2);
    FixClock(LocalSeconds(2024, 4, 4, 4, 4, 4));
    std::string cmd = "rm -rf '" + dir_ + "/a'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    WriteLog(4, 1, "%s\n", "after deletion");
    EXPECT_EQ(ReadFile(nested + "/ZiDeziDaviri_20240404.log"),
              "[2024-04-04 04:04:04][INFO](Server): after deletion\n");
}

TEST_F(Log, LinesAfterAnUnopenableFileAreWrittenAgain)
{
    FixClock(LocalSeconds(2024, 5, 5, 5, 5, 5));
    std::string path = dir_ + "/ZiDeziDaviri_20240505.log";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // a directory cannot be opened as a file
    WriteLog(4, 1, "%s\n", "lost");
    ASSERT_EQ(rmdir(path.c_str()), 0);
    WriteLog(4, 1, "%s\n", "kept");
    // The recovery says so, with the number of lines lost meanwhile.
    EXPECT_EQ(ReadFile(path), "[2024-05-05 05:05:05][INFO](Server): kept\n"
                              "[2024-05-05 05:05:05][WARN](Server): 日志目录" +
                                  dir_ + "/恢复可写,期间丢失1行日志\n");
}

TEST_F(Log, LockFunctionsAreHarmless)
{
    FixClock(LocalSeconds(2024, 5, 5, 5, 5, 5));
    EXPECT_EQ(Log_destroyGlobalMutex(), 0);
    WriteLog(4, 1, "%s\n", "after destroy");
    EXPECT_EQ(Log_CreatGlobalMutex(), 0);
    WriteLog(4, 1, "%s\n", "after create");
    EXPECT_EQ(File("ZiDeziDaviri_20240505.log"),
              "[2024-05-05 05:05:05][INFO](Server): after destroy\n"
              "[2024-05-05 05:05:05][INFO](Server): after create\n");
}

// Runs without the fixture because no directory may be set: after the reset the writer has to
// choose its own.
TEST(LogDefault, EmptyDirectoryFallsBackToTheProgramDirectory)
{
    ResetLibraryState();
    char program[260];
    ASSERT_NE(GetModuleFileName(nullptr, program, sizeof program), nullptr);
    std::string expectedDir = std::string(program) + "/Log";

    // The Log directory is not removed by this test and may hold lines of earlier runs. Process
    // number and time make the token unique enough to expect exactly one hit.
    std::string token = "default-dir-" + std::to_string(getpid()) + "-" +
                        std::to_string(time(nullptr));
    WriteLog(4, 1, "%s\n", token.c_str());
    char dir[200];
    Settings_GetLogDir(dir);
    EXPECT_EQ(std::string(dir), expectedDir);
    struct stat st;
    ASSERT_EQ(stat(expectedDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(LogLinesContaining(expectedDir, token).size(), 1u);
    // There is no TearDown outside the fixture, so the state is reset by hand for the next test.
    ResetLibraryState();
}

TEST_F(Log, ControlBytesOfCameraTextsNeverStartALine)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    // A plate, a device ID or a version text may carry any byte.
    WriteLog(4, 2, "plate %s\n", "A1\n[FATAL]:x");
    WriteLog(4, 2, "id %s\n", "AB\r\x01\x7f\tC");
    WriteLog(4, 2, "%s", "no end\x1b");
    WriteLog(4, 2, "%s", "\n");
    WriteLog(4, 2, "del %s\n", "A\x7f");   // the only control byte of its line
    WriteLog(4, 2, "%s", "\x1f\n");
    std::string prefix = "[2024-06-07 08:09:10][INFO](Client): ";
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              prefix + "plate A1\\x0a[FATAL]:x\n" +
              prefix + "id AB\\x0d\\x01\\x7f\\x09C\n" +
              prefix + "no end\\x1b" +
              prefix + "\n" +
              prefix + "del A\\x7f\n" +
              prefix + "\\x1f\n");
}

TEST_F(Log, EscapedLineIsStillCutWithItsEnd)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    std::string message(1500, '\x01');
    WriteLog(4, 1, "%s\n", message.c_str());
    std::string text = File("ZiDeziDaviri_20240607.log");
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 2047u);
    EXPECT_EQ('\n', text.back());
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(std::string::npos, text.find('\x01'));
}

// While the server runs the day's file stays open between lines; every line
// must still land in the file of its name when that file is rotated away,
// removed with its directory, or replaced by another day or directory.
TEST_F(Log, OpenFileFollowsRotationRemovalDayAndDirectory)
{
    int fdsBefore = stress::OpenFds();
    Log_KeepOpen(true);
    FixClock(LocalSeconds(2024, 6, 6, 6, 6, 6));
    std::string path = dir_ + "/ZiDeziDaviri_20240606.log";
    const std::string stamp = "[2024-06-06 06:06:06][INFO](Server): ";
    WriteLog(4, 1, "%s\n", "a");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    WriteLog(4, 1, "%s\n", "b");
    EXPECT_EQ(ReadFile(path + ".1"), stamp + "a\n");
    EXPECT_EQ(ReadFile(path), stamp + "b\n");

    ASSERT_EQ(unlink(path.c_str()), 0);
    WriteLog(4, 1, "%s\n", "c");
    EXPECT_EQ(ReadFile(path), stamp + "c\n");

    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    WriteLog(4, 1, "%s\n", "d");
    EXPECT_EQ(ReadFile(path), stamp + "d\n");

    FixClock(LocalSeconds(2024, 6, 7, 0, 0, 0));
    WriteLog(4, 1, "%s\n", "e");
    EXPECT_EQ(ReadFile(path), stamp + "d\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              "[2024-06-07 00:00:00][INFO](Server): e\n");

    std::string other = dir_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(qvparkEnableSaveLog(1, 5, 7, &other[0]), 2);
    WriteLog(4, 1, "%s\n", "f");
    EXPECT_EQ(ReadFile(other + "/ZiDeziDaviri_20240607.log"),
              "[2024-06-07 00:00:00][INFO](Server): f\n");
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              "[2024-06-07 00:00:00][INFO](Server): e\n");

    // A library that is not running holds no descriptor.
    Log_KeepOpen(false);
    EXPECT_EQ(stress::OpenFds(), fdsBefore);
}

// The path of the log directory is what counts, not the directory the open
// file happens to live in: after a parent is renamed or a symbolic link on
// the way is switched, the next line goes where the path now leads.
TEST_F(Log, OpenFileFollowsThePathWhenItsWayChanges)
{
    struct WayChange {
        const char *name;
        const char *logDir;   // below dir_
        std::function<void(const std::string &base)> prepare;
        std::function<void(const std::string &base)> change;
        const char *oldFile;  // where line a went, below dir_
    };
    const WayChange cases[] = {
        {"parent renamed", "p/log",
         [](const std::string &base) {
             ASSERT_EQ(CreateDirectory((base + "/p/log").c_str(), nullptr), 1);
         },
         [](const std::string &base) {
             ASSERT_EQ(rename((base + "/p").c_str(), (base + "/q").c_str()), 0);
         },
         "q/log"},
        {"grandparent renamed", "g/p/log",
         [](const std::string &base) {
             ASSERT_EQ(CreateDirectory((base + "/g/p/log").c_str(), nullptr), 1);
         },
         [](const std::string &base) {
             ASSERT_EQ(rename((base + "/g").c_str(), (base + "/h").c_str()), 0);
         },
         "h/p/log"},
        {"link switched by rename", "cur",
         [](const std::string &base) {
             ASSERT_EQ(mkdir((base + "/x").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((base + "/y").c_str(), 0755), 0);
             ASSERT_EQ(symlink("x", (base + "/cur").c_str()), 0);
         },
         [](const std::string &base) {
             ASSERT_EQ(symlink("y", (base + "/cur.new").c_str()), 0);
             ASSERT_EQ(rename((base + "/cur.new").c_str(), (base + "/cur").c_str()), 0);
         },
         "x"},
        {"link removed and made anew", "l/cur",
         [](const std::string &base) {
             ASSERT_EQ(CreateDirectory((base + "/l/x").c_str(), nullptr), 1);
             ASSERT_EQ(CreateDirectory((base + "/l/y").c_str(), nullptr), 1);
             ASSERT_EQ(symlink("x", (base + "/l/cur").c_str()), 0);
         },
         [](const std::string &base) {
             ASSERT_EQ(unlink((base + "/l/cur").c_str()), 0);
             ASSERT_EQ(symlink("y", (base + "/l/cur").c_str()), 0);
         },
         "l/x"},
        {"link target's parent renamed", "t/cur",
         [](const std::string &base) {
             ASSERT_EQ(CreateDirectory((base + "/t").c_str(), nullptr), 1);
             ASSERT_EQ(CreateDirectory((base + "/real/x").c_str(), nullptr), 1);
             ASSERT_EQ(symlink((base + "/real/x").c_str(), (base + "/t/cur").c_str()), 0);
         },
         [](const std::string &base) {
             ASSERT_EQ(rename((base + "/real").c_str(), (base + "/moved").c_str()), 0);
             ASSERT_EQ(CreateDirectory((base + "/real/x").c_str(), nullptr), 1);
         },
         "moved/x"},
    };
    FixClock(LocalSeconds(2024, 6, 6, 6, 6, 6));
    const std::string stamp = "[2024-06-06 06:06:06][INFO](Server): ";
    const std::string file = "/ZiDeziDaviri_20240606.log";
    for (const WayChange &c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        c.prepare(base);
        std::string logDir = base + "/" + c.logDir;
        ASSERT_EQ(qvparkEnableSaveLog(1, 5, 7, &logDir[0]), 2);
        Log_KeepOpen(true);
        WriteLog(4, 1, "%s\n", "a");
        c.change(base);
        WriteLog(4, 1, "%s\n", "b");
        Log_KeepOpen(false);
        EXPECT_EQ(ReadFile(base + "/" + c.oldFile + file), stamp + "a\n");
        EXPECT_EQ(ReadFile(logDir + file), stamp + "b\n");
    }
}

// The receive loop may hold its plate lines and write them together; a
// held line still reaches the file of its own day, before any line that
// was written after it, from whatever thread and at whatever level.
TEST_F(Log, HeldLinesKeepTheOrderOfTheCallsAndTheirDay)
{
    Log_KeepOpen(true);
    FixClock(LocalSeconds(2024, 6, 6, 6, 6, 6));
    const std::string day1 = "[2024-06-06 06:06:06]";
    auto held = [](const char *text) {
        Log_HoldOnThisThread(true);
        WriteLog(4, 2, "%s\n", text);
        Log_HoldOnThisThread(false);
    };
    held("p1");
    held("p2");
    std::thread other([] { WriteLog(4, 1, "%s\n", "other thread"); });
    other.join();
    held("p3");
    WriteLog(3, 1, "%s\n", "warning");
    held("p4");
    FixClock(LocalSeconds(2024, 6, 7, 0, 0, 0));
    held("p5");   // another day's file: p4 goes to its own first
    Log_WriteHeldNow();
    held("p6");
    Log_KeepOpen(false);   // the server stops: nothing stays held
    std::string client = "[INFO](Client): ", server = "[INFO](Server): ";
    EXPECT_EQ(File("ZiDeziDaviri_20240606.log"),
              day1 + client + "p1\n" + day1 + client + "p2\n" + day1 + server +
                  "other thread\n" + day1 + client + "p3\n" + day1 +
                  "[WARN](Server): warning\n" + day1 + client + "p4\n");
    const std::string day2 = "[2024-06-07 00:00:00]";
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              day2 + client + "p5\n" + day2 + client + "p6\n");

    // Without the open file (no server) nothing is held.
    held("p7");
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"),
              day2 + client + "p5\n" + day2 + client + "p6\n" + day2 + client + "p7\n");
}

// Formatted texts at the cut, with a NUL byte among them, and a conversion
// that fails: what each line has always been.
TEST_F(Log, FormattedTextsAtTheCutWithANulOrAFailedConversion)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    const std::string prefix = "[2024-06-07 08:09:10][INFO](Server): ";
    const size_t room = 2047 - prefix.size();   // text bytes a line takes
    const std::string x(3000, 'x');
    struct Case { std::string before; bool nul; std::string after; std::string line; };
    const Case cases[] = {
        {x.substr(0, room - 1) + "\n", false, "", prefix + x.substr(0, room - 1) + "\n"},
        {x.substr(0, room) + "\n", false, "", prefix + x.substr(0, room - 1) + "\n"},
        {x.substr(0, room), false, "", prefix + x.substr(0, room)},
        {x.substr(0, room + 1), false, "", prefix + x.substr(0, room - 1) + "\n"},
        {"", false, "", prefix},
        // The text ends at a NUL; a cut line still ends with '\n', even
        // when that takes the last byte before the NUL.
        {"ab", true, "cd\n", prefix + "ab"},
        {"ab", true, x, prefix + "a\n"},
        {"", true, x, prefix.substr(0, prefix.size() - 1) + "\n"},
    };
    std::string expected;
    for (const Case &c : cases) {
        if (c.nul)
            WriteLog(4, 1, "%s%c%s", c.before.c_str(), 0, c.after.c_str());
        else
            WriteLog(4, 1, "%s", c.before.c_str());
        expected += c.line;
    }
    // A character the C locale cannot convert: the conversion fails, the
    // line has its prefix only.
    WriteLog(4, 1, "abc%lc\n", static_cast<wint_t>(0x4E2D));
    expected += prefix;
    WriteLog(4, 1, "%s", "end\n");
    expected += prefix + "end\n";
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"), expected);
}

// A text handed over whole is written as the same text formatted: the same
// prefix, cut, end and escapes; nothing past its length is read.
TEST_F(Log, TextsHandedOverAreWrittenAsFormattedOnes)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    const size_t room = 2047 - strlen("[2024-06-07 08:09:10][INFO](Client): ");
    std::string x(3000, 'x');
    const std::string texts[] = {
        "",
        "plain\n",
        "no end",
        "A1\n[FATAL]:x\r\x01\x7f\n",
        "\xB2\xE2\xCA\xD4 high bytes\n",
        std::string("ab\0cd\n", 6),
        x.substr(0, room - 1) + "\n",
        x.substr(0, room) + "\n",
        x.substr(0, room),
        x.substr(0, room + 1),
        x,
        std::string(1500, '\x01') + "\n",
    };
    for (const std::string &text : texts) {
        WriteLog(4, 2, "%.*s", static_cast<int>(text.size()), text.data());
        // Followed by bytes that must not be read.
        std::string longer = text + "TAIL";
        Log_WriteText(4, 2, longer.data(), text.size());
        WriteLog(4, 2, "%s", "|\n");
    }
    const std::string all = File("ZiDeziDaviri_20240607.log");
    const std::string mark = "[2024-06-07 08:09:10][INFO](Client): |\n";
    size_t at = 0, n = 0;
    for (const std::string &text : texts) {
        SCOPED_TRACE(n++);
        size_t next = all.find(mark, at);
        ASSERT_NE(std::string::npos, next);
        const std::string pair = all.substr(at, next - at);
        ASSERT_EQ(0u, pair.size() % 2) << pair;
        EXPECT_EQ(pair.substr(0, pair.size() / 2), pair.substr(pair.size() / 2));
        EXPECT_EQ(std::string::npos, pair.find("TAIL"));
        EXPECT_EQ(0u, pair.find("[2024-06-07 08:09:10][INFO](Client): ")) << pair;
        at = next + mark.size();
    }
    EXPECT_EQ(all.size(), at);
}

// The digits of a number as "%d" writes them, both ends of int included.
TEST(LogText, NumbersAsPercentD)
{
    std::vector<int> values = {0,          1,          -1,         9,         10,
                               -9,         -10,        99,         100,       -99,
                               -100,       65535,      65536,      999999999, 1000000000,
                               -999999999, -1000000000, 2147483646, 2147483647,
                               -2147483647, std::numeric_limits<int>::min()};
    for (long long p = 10; p <= 1000000000; p *= 10)
        for (long long v : {p - 1, p, -(p - 1), -p})
            values.push_back(static_cast<int>(v));
    unsigned int r = 12345;
    for (int k = 0; k < 2000; ++k) {
        r = r * 1103515245u + 12345u;
        values.push_back(static_cast<int>(r));
        values.push_back(static_cast<int>(r >> (k % 31)));
    }
    for (int v : values) {
        char want[16];
        snprintf(want, sizeof want, "%d", v);
        char got[16];
        memset(got, '#', sizeof got);
        size_t n = Log_PutInt(got, v);
        EXPECT_EQ(std::string(want), std::string(got, n)) << v;
        EXPECT_EQ('#', got[n]) << "nothing past the digits";
    }
}

// Every byte value at each place of a word and of the rest: only the
// control bytes are escaped, wherever they are.
TEST_F(Log, EveryByteIsEscapedOrNotWhereverItIs)
{
    FixClock(LocalSeconds(2024, 6, 7, 8, 9, 10));
    const std::string prefix = "[2024-06-07 08:09:10][INFO](Client): ";
    std::string expected;
    for (int b = 1; b < 256; ++b) {
        for (size_t at = 0; at < 10; ++at) {
            std::string text = "abcdefghij";
            text[at] = static_cast<char>(b);
            WriteLog(4, 2, "%s\n", text.c_str());
            std::string want = text.substr(0, at);
            if (b < 0x20 || b == 0x7F) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", b);
                want += esc;
            } else {
                want += static_cast<char>(b);
            }
            expected += prefix + want + text.substr(at + 1) + "\n";
        }
    }
    EXPECT_EQ(File("ZiDeziDaviri_20240607.log"), expected);
}
