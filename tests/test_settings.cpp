// Callback registration and SDK settings.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// The callbacks here do nothing, as the tests only compare their addresses. A second plate
// callback is needed to show that a later registration replaces an earlier one.
static void PlateA(char *, unsigned char *, int, char *, int, char *, int, char *, int,
                   int, int, int, int) {}
static void PlateB(char *, unsigned char *, int, char *, int, char *, int, char *, int,
                   int, int, int, int) {}
static void StateA(char *, unsigned char *, unsigned char *) {}
static void ProgressA(char *, int, int) {}

// Reads the stored directory back as text. The buffer has the setting's full 200 bytes, terminator
// included.
static std::string LogDir()
{
    char d[200];
    Settings_GetLogDir(d);
    return d;
}

static std::string ImageDir()
{
    char d[200];
    Settings_GetSaveImagePath(d);
    return d;
}

// The tests use the result as a directory without a closing slash, appending "/Log" or "/" to it.
// It is empty if the call returns 0.
static std::string ProgramDir()
{
    char p[260];
    return GetModuleFileName(nullptr, p, sizeof p) ? std::string(p) : std::string();
}

// Each test starts with logging on, at level 5 and sender 7, into a new directory. logDir_ lies
// below dir_, so a test can use dir_ itself as a second existing directory.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        dir_ = MakeTempDir("set");
        ASSERT_FALSE(dir_.empty());
        logDir_ = dir_ + "/log";
        ASSERT_EQ(mkdir(logDir_.c_str(), 0755), 0);
        std::string d = logDir_;
        // 2 means the caller's directory was taken. The tests below also meet 1 for the default
        // directory, 0 for off, and -1, -2 and -3 for a refused level, sender and path.
        ASSERT_EQ(qvparkEnableSaveLog(1, 5, 7, &d[0]), 2);
    }
    void TearDown() override
    {
        ResetLibraryState();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string dir_, logDir_;
};

TEST_F(Settings, PlateResultRegistration)
{
    EXPECT_EQ(InitQVRecvImageCallbackFun(PlateA), 0);
    EXPECT_EQ(gRecvImageCallback.load(), &PlateA);
    EXPECT_EQ(InitQVRecvImageCallbackFun(nullptr), -1);
    EXPECT_EQ(gRecvImageCallback.load(), &PlateA);  // the old one stays
    auto lines = LogLinesContaining(logDir_, "接收车牌识别结果函数指针未传入");
    ASSERT_EQ(lines.size(), 1u);
    // The first 21 characters of the line are left out, so the comparison starts at the level tag.
    EXPECT_EQ(lines[0].substr(21), "[WARN](Server): 接收车牌识别结果函数指针未传入");
    EXPECT_EQ(InitQVRecvImageCallbackFun(PlateB), 0);
    EXPECT_EQ(gRecvImageCallback.load(), &PlateB);
}

TEST_F(Settings, DeviceStateRegistration)
{
    // Null comes first here, before anything is registered, so the pointer must still be null. The
    // plate test covers the other order, where an earlier callback must survive.
    EXPECT_EQ(InitQVQueryDeviceStateCallbackFun(nullptr), -1);
    EXPECT_EQ(g_QuerySignalAndStateCallback.load(), nullptr);
    auto lines = LogLinesContaining(logDir_, "接收设备信号和状态函数指针未传入");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), "[WARN](Server): 接收设备信号和状态函数指针未传入");
    EXPECT_EQ(InitQVQueryDeviceStateCallbackFun(StateA), 0);
    EXPECT_EQ(g_QuerySignalAndStateCallback.load(), &StateA);
}

TEST_F(Settings, ProgressRegistrationLogsNothing)
{
    EXPECT_EQ(InitQVQueryWhiteListProgressCallbackFun(nullptr), -1);
    // The whole log must be empty, so neither the refused null nor the fixture's own
    // qvparkEnableSaveLog call may write a line.
    EXPECT_EQ(ReadTodayLog(logDir_), "");
    EXPECT_EQ(InitQVQueryWhiteListProgressCallbackFun(ProgressA), 0);
    EXPECT_EQ(g_QueryWhiteListProgress.load(), &ProgressA);
}

TEST_F(Settings, CommunicateWay)
{
    // 0 and 3 lie just outside the two accepted values. The setting must stay at 1, its value
    // after the reset.
    for (int bad : {0, 3, -1, 100}) {
        EXPECT_EQ(qvparkSetCommunicateWay(bad), -1) << bad;
        EXPECT_EQ(g_ComWay.load(), 1);
    }
    EXPECT_EQ(qvparkSetCommunicateWay(2), 0);
    EXPECT_EQ(g_ComWay.load(), 2);
    // Repeated while the setting is 2, to show that a refused value keeps the current setting and
    // doesn't fall back to 1.
    EXPECT_EQ(qvparkSetCommunicateWay(0), -1);
    EXPECT_EQ(g_ComWay.load(), 2);
    EXPECT_EQ(qvparkSetCommunicateWay(1), 0);
    EXPECT_EQ(g_ComWay.load(), 1);
}

TEST_F(Settings, SaveLogOffWritesNothingMore)
{
    // With enable 0 the level argument is ignored: 7 is passed, but the level becomes 0, which
    // silences messages of levels 1 to 7. The directory is kept.
    EXPECT_EQ(qvparkEnableSaveLog(0, 7, 7, nullptr), 0);
    EXPECT_EQ(g_iLogLevel.load(), 0);
    for (int level = 1; level <= 7; ++level)
        WriteLog(level, 1, "%s\n", "should not be there");
    EXPECT_EQ(ReadTodayLog(logDir_), "");
    EXPECT_EQ(LogDir(), logDir_ + "/");
}

TEST_F(Settings, SaveLogNegativeEnableChangesNothing)
{
    // These differ both from the fixture's 5 and 7 and from the arguments below, so any write to
    // them would show. The missing path isn't reported either: the result is 0, the same as for
    // switching off.
    g_iLogLevel = 3;
    g_iLogSender = 2;
    char missing[] = "/nonexistent/dir";
    EXPECT_EQ(qvparkEnableSaveLog(-1, 7, 7, missing), 0);
    EXPECT_EQ(g_iLogLevel.load(), 3);
    EXPECT_EQ(g_iLogSender.load(), 2);
    EXPECT_EQ(LogDir(), logDir_ + "/");
}

TEST_F(Settings, SaveLogLevelAndSenderRanges)
{
    struct Case { int level, sender, result; };
    // The values lie just outside the ranges at both ends. In the last case both are wrong and -1
    // is expected, so the level is judged before the sender. A refused call leaves all three
    // settings alone.
    const Case cases[] = {{8, 7, -1}, {-1, 7, -1}, {5, 8, -2}, {5, -1, -2}, {8, 8, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(qvparkEnableSaveLog(1, c.level, c.sender, nullptr), c.result)
            << c.level << "," << c.sender;
        EXPECT_EQ(g_iLogLevel.load(), 5);
        EXPECT_EQ(g_iLogSender.load(), 7);
        EXPECT_EQ(LogDir(), logDir_ + "/");
    }
}

TEST_F(Settings, SaveLogMissingPathKeepsDirectoryButTakesLevels)
{
    std::string missing = dir_ + "/no/such/dir";
    testing::internal::CaptureStdout();
    int result = qvparkEnableSaveLog(1, 3, 2, &missing[0]);
    std::string out = testing::internal::GetCapturedStdout();
    // -3 doesn't mean that nothing changed: level and sender are already taken, and only the
    // directory stays. The missing directory isn't created.
    EXPECT_EQ(result, -3);
    EXPECT_EQ(out, "save log path is no exit\n");
    EXPECT_EQ(g_iLogLevel.load(), 3);
    EXPECT_EQ(g_iLogSender.load(), 2);
    EXPECT_EQ(LogDir(), logDir_ + "/");
    EXPECT_FALSE(access(missing.c_str(), F_OK) == 0);

    testing::internal::CaptureStdout();
    char empty[] = "";
    // An empty path gives the same result as a missing one, but prints nothing.
    EXPECT_EQ(qvparkEnableSaveLog(1, 4, 1, empty), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_iLogLevel.load(), 4);
    EXPECT_EQ(g_iLogSender.load(), 1);
}

TEST_F(Settings, TrailingSlashGivesTheSameSetting)
{
    std::string plain = dir_, slash = dir_ + "/";
    // A caller's path is stored with exactly one closing slash, whichever form it came in.
    EXPECT_EQ(qvparkEnableSaveLog(1, 5, 7, &plain[0]), 2);
    EXPECT_EQ(LogDir(), dir_ + "/");
    EXPECT_EQ(qvparkEnableSaveLog(1, 5, 7, &slash[0]), 2);
    EXPECT_EQ(LogDir(), dir_ + "/");

    EXPECT_EQ(qvparkEnableSaveImage(1, &plain[0]), 2);
    EXPECT_EQ(ImageDir(), dir_ + "/");
    EXPECT_EQ(qvparkEnableSaveImage(1, &slash[0]), 2);
    EXPECT_EQ(ImageDir(), dir_ + "/");

    // The log file goes into that directory.
    WriteLog(4, 1, "%s\n", "into the new directory");
    EXPECT_EQ(LogLinesContaining(dir_, "into the new directory").size(), 1u);
}

TEST_F(Settings, SaveLogDefaultDirectory)
{
    std::string program = ProgramDir();
    ASSERT_FALSE(program.empty());
    // A null path selects the default directory, which must exist afterwards. Unlike a caller's
    // path, it is stored without a closing slash.
    EXPECT_EQ(qvparkEnableSaveLog(1, 6, 3, nullptr), 1);
    EXPECT_EQ(LogDir(), program + "/Log");
    struct stat st;
    ASSERT_EQ(stat((program + "/Log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(g_iLogLevel.load(), 6);
    EXPECT_EQ(g_iLogSender.load(), 3);
}

// An existing directory whose path has exactly `length` characters.
static std::string DirOfLength(const std::string &base, size_t length)
{
    std::string p = base;
    while (p.size() < length) {
        // Characters still to add, the slash included. Names are at most 60 characters long. With
        // room 62 a full part of 61 would leave one character, enough for a slash but no name, so
        // that part gets 59 letters and the last round adds "/p". The base must be at least two
        // characters short of length for a named part to fit.
        size_t room = length - p.size();
        std::string part = "/" + std::string(std::min<size_t>(room - 1, 60), 'p');
        if (room - 1 > 60 && room - 1 - 60 < 2)
            part = "/" + std::string(room - 3, 'p');  // keep room for "/p"
        p += part;
    }
    // The loop only builds text, so this one call has to create all the nested levels. The caller
    // checks that the directory exists.
    CreateDirectory(p.c_str(), nullptr);
    return p;
}

TEST_F(Settings, PathsThatDoNotFitAreRefused)
{
    // 198 characters + '/' + terminator fill the 200-byte setting.
    std::string fits = DirOfLength(dir_, 198);
    ASSERT_EQ(fits.size(), 198u);
    ASSERT_EQ(access(fits.c_str(), F_OK), 0);
    std::string longer = DirOfLength(dir_, 199);
    ASSERT_EQ(longer.size(), 199u);
    ASSERT_EQ(access(longer.c_str(), F_OK), 0);

    std::string a = fits;
    EXPECT_EQ(qvparkEnableSaveLog(1, 5, 7, &a[0]), 2);
    EXPECT_EQ(LogDir(), fits + "/");
    // The slash is already there, but 199 + 1 characters leave no byte for the terminator.
    std::string withSlash = longer + "/";
    EXPECT_EQ(qvparkEnableSaveLog(1, 5, 7, &withSlash[0]), -3);
    std::string b = longer;
    // Level 4 instead of 5 shows that the level is taken even when the path is refused for its
    // length.
    EXPECT_EQ(qvparkEnableSaveLog(1, 4, 7, &b[0]), -3);
    EXPECT_EQ(LogDir(), fits + "/");  // unchanged
    EXPECT_EQ(g_iLogLevel.load(), 4);

    std::string c = fits;
    EXPECT_EQ(qvparkEnableSaveImage(1, &c[0]), 2);
    EXPECT_EQ(ImageDir(), fits + "/");
    std::string d = longer;
    EXPECT_EQ(qvparkEnableSaveImage(1, &d[0]), -1);
    EXPECT_EQ(ImageDir(), fits + "/");
    // A path ending in '/' may use one byte more.
    std::string e = longer.substr(0, 198) + "/";
    ASSERT_EQ(e.size(), 199u);
    EXPECT_EQ(qvparkEnableSaveImage(1, &e[0]), 2);
    EXPECT_EQ(ImageDir(), e);
}

TEST_F(Settings, SaveImage)
{
    std::string here = dir_;
    ASSERT_EQ(qvparkEnableSaveImage(1, &here[0]), 2);
    // Switching off clears the image path, while the log directory survives being switched off. A
    // negative value clears it too, whereas for the log it changes nothing. The path is set again
    // in between so that each clearing is seen on its own.
    EXPECT_EQ(qvparkEnableSaveImage(0, &here[0]), 0);
    EXPECT_EQ(ImageDir(), "");
    ASSERT_EQ(qvparkEnableSaveImage(1, &here[0]), 2);
    EXPECT_EQ(qvparkEnableSaveImage(-5, nullptr), 0);
    EXPECT_EQ(ImageDir(), "");

    EXPECT_EQ(qvparkEnableSaveImage(1, nullptr), 1);
    EXPECT_EQ(ImageDir(), ProgramDir() + "/");

    char empty[] = "";
    // Empty and missing paths are refused with -1 and the previous path stays. For the log setting
    // the same cases give -3.
    EXPECT_EQ(qvparkEnableSaveImage(1, empty), -1);
    EXPECT_EQ(ImageDir(), ProgramDir() + "/");

    std::string missing = dir_ + "/missing";
    testing::internal::CaptureStdout();
    int result = qvparkEnableSaveImage(1, &missing[0]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "save image parh is no exit\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ImageDir(), ProgramDir() + "/");
}

TEST(SdkVersion, ConstantText)
{
    const char *a = qvparkGetSDKVersion();
    const char *b = qvparkGetSDKVersion();
    EXPECT_STREQ(a, "RIVODeva_V3.2.0");
    // Compares the addresses, not the texts: both calls must return the same storage.
    EXPECT_EQ(a, b);
}

TEST(SettingsCopies, ReadersNeverSeeHalfWrittenTexts)
{
    // The texts differ in letter and length, so a mixture, such as 90 letters b followed by the
    // tail of the other, equals neither. The writer always gives the two settings opposite texts.
    const std::string one(150, 'a'), two(90, 'b');
    Settings_SetLogDir(one.c_str());
    Settings_SetSaveImagePath(one.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            Settings_SetLogDir(i % 2 ? one.c_str() : two.c_str());
            Settings_SetSaveImagePath(i % 2 ? two.c_str() : one.c_str());
        }
        stop = true;
    });
    int bad = 0, reads = 0;
    // Goes on until the writer is done and at least 1000 reads have been made, so a writer that
    // finishes early doesn't leave the test without reads. Mismatches are counted and reported
    // once after the join.
    while (!stop.load() || reads < 1000) {
        char d[200], p[200];
        Settings_GetLogDir(d);
        Settings_GetSaveImagePath(p);
        std::string sd = d, sp = p;
        if ((sd != one && sd != two) || (sp != one && sp != two))
            ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    // These tests have no fixture to reset the library, so they empty the global settings
    // themselves.
    Settings_SetLogDir("");
    Settings_SetSaveImagePath("");
}

TEST(SettingsCopies, LongTextsAreCut)
{
    std::string big(300, 'z');
    Settings_SetLogDir(big.c_str());
    char d[200];
    Settings_GetLogDir(d);
    // Of 300 characters, 199 fit beside the terminator in 200 bytes. A long text is cut here,
    // whereas qvparkEnableSaveLog refuses a path that is too long.
    EXPECT_EQ(std::string(d), std::string(199, 'z'));
    Settings_SetLogDir(nullptr);
    Settings_GetLogDir(d);
    EXPECT_STREQ(d, "");
    // Stores only while the setting is empty and returns whether it did. It relies on the null
    // above having cleared the long text; the second call must leave "/first" in place.
    EXPECT_TRUE(Settings_SetLogDirIfEmpty("/first"));
    EXPECT_FALSE(Settings_SetLogDirIfEmpty("/second"));
    Settings_GetLogDir(d);
    EXPECT_STREQ(d, "/first");
    Settings_SetLogDir("");
}
