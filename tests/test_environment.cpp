// Settings from QVPARK_* variables at SocketInit, their precedence against
// the setting functions, invalid values, and console lines on and off.
#include "camsim.h"
#include "picture.h"
#include "plate_support.h"
#include "testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Every variable that a Vars() override returns must be listed here. TearDown unsets only these
// names, so one left out would stay in the process environment and reach the SocketInit of later
// tests.
const char *const kVars[] = {"QVPARK_CONSOLE", "QVPARK_LOG_LEVEL", "QVPARK_LOG_SENDER",
                             "QVPARK_LOG_DIR", "QVPARK_IMAGE_DIR",
                             "QVPARK_TEXT_ENCODING", "QVPARK_LOG_ENCODING",
                             "QVPARK_CONSOLE_DIAGNOSTICS"};

// Sets the variables before the fixture's SocketInit; the fixture's own
// settings (log directory, level 6, every sender) come before it.
class EnvTest : public PlateTest {
protected:
    // The order is fixed. Vars() overrides build their paths from root, so root is made first, and
    // the variables have to be in place before the base SetUp starts the library, which reads them
    // at SocketInit.
    void SetUp() override
    {
        root = MakeTempDir("env");
        for (const auto &kv : Vars())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        PlateTest::SetUp();
    }
    void TearDown() override
    {
        // The base fixture goes down before root is removed, because the log and picture
        // directories in use can lie under it.
        PlateTest::TearDown();
        for (const char *v : kVars)
            unsetenv(v);
        // After a failure the directory stays on disk for inspection. The error_code overload
        // keeps a failed removal from throwing out of TearDown.
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }
    // Called once from SetUp, when root is already set. An override may therefore use root and may
    // also create files below it, as EnvNotADirectory does.
    virtual std::map<std::string, std::string> Vars() { return {}; }
    std::string root;
};

class EnvApplied : public EnvTest {
    std::map<std::string, std::string> Vars() override
    {
        return {{"QVPARK_CONSOLE", "0"},
                {"QVPARK_LOG_LEVEL", "7"},
                {"QVPARK_LOG_SENDER", "1"},
                {"QVPARK_LOG_DIR", root + "/log/deeper"},
                {"QVPARK_IMAGE_DIR", root + "/pics"},
                {"QVPARK_TEXT_ENCODING", "UTF-8"}};
    }
};

// Takes one camera through connection and a plate picture under the environment's settings, then
// connects a second one after a setter call to show that the later call wins.
TEST_F(EnvApplied, VariablesOverrideEarlierCallsAndLaterCallsOverrideThem)
{
    EXPECT_EQ(7, g_iLogLevel.load());
    EXPECT_EQ(1, g_iLogSender.load());
    EXPECT_EQ(QV_TEXT_UTF8, qvparkGetTextEncoding());
    std::string console;
    {
        // The inner scope ends this capture before the second one below begins, so its text is
        // copied out to console first.
        StdoutCapture capture;
        auto cam = Online("127.0.0.40");
        ASSERT_TRUE(cam);
        camsim::PlateHeader h;
        h.plate = "A12345";
        h.imageSize = 2000;
        ASSERT_TRUE(camsim::SendPicture(*cam, 5, camsim::LongHeader(h),
                                        camsim::BuildPicture(2000, nullptr)).completed);
        // Calls()[0] is read further down, so the callback has to have arrived by then.
        ASSERT_TRUE(PlateRecorder::WaitCalls(1));
        console = capture.Text();
    }
    EXPECT_EQ(std::string::npos, console.find("connected in")) << console;
    const std::string envLog = root + "/log/deeper";
    EXPECT_NE(std::string::npos, ReadTodayLog(envLog).find("127.0.0.40连接成功"));
    // The fixture's own log directory must not have the line: the variable moves the log and does
    // not add a second copy.
    EXPECT_EQ(std::string::npos, Log().find("127.0.0.40连接成功"));
    // Sender 1 only: the client's plate line is filtered out.
    EXPECT_EQ(std::string::npos, ReadTodayLog(envLog).find("Recv(127.0.0.40):车牌"));
    const std::string path = PlateRecorder::Calls()[0].path;
    // A find result of 0 means that the path starts with the directory from the variable, not
    // merely that it contains it.
    EXPECT_EQ(0u, path.find(root + "/pics/CaptureImage/")) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;

    // A call after SocketInit wins over the variable.
    ASSERT_EQ(0, qvparkSetConsoleOutput(1));
    StdoutCapture capture;
    auto cam = Online("127.0.0.41");
    ASSERT_TRUE(cam);
    EXPECT_NE(std::string::npos, capture.Text().find("127.0.0.41 connected in"));
}

// Each value fails in its own way: 9 is a number but not an accepted level, x is no number, yes is
// not a 0 or 1 switch, latin1 is no known encoding, and the last is empty.
class EnvInvalid : public EnvTest {
    std::map<std::string, std::string> Vars() override
    {
        return {{"QVPARK_LOG_LEVEL", "9"}, {"QVPARK_LOG_SENDER", "x"},
                {"QVPARK_CONSOLE", "yes"}, {"QVPARK_TEXT_ENCODING", "latin1"},
                {"QVPARK_IMAGE_DIR", ""}};
    }
};

TEST_F(EnvInvalid, InvalidValuesAreIgnoredWithALogLine)
{
    // The level and senders are still those the fixture set before SocketInit, so a refused value
    // leaves the earlier setting alone instead of resetting it.
    EXPECT_EQ(QV_LOG_TRACE, g_iLogLevel.load());
    EXPECT_EQ(7, g_iLogSender.load());
    EXPECT_EQ(QV_TEXT_GB2312, qvparkGetTextEncoding());
    // The newline at the end of each pattern pins the whole value. For the empty one it follows
    // the colon directly. A count of 1 also rules out repeated reports.
    for (const char *line : {"环境变量QVPARK_LOG_LEVEL的值无效,已忽略:9\n",
                             "环境变量QVPARK_LOG_SENDER的值无效,已忽略:x\n",
                             "环境变量QVPARK_CONSOLE的值无效,已忽略:yes\n",
                             "环境变量QVPARK_TEXT_ENCODING的值无效,已忽略:latin1\n",
                             "环境变量QVPARK_IMAGE_DIR的值无效,已忽略:\n"})
        EXPECT_EQ(1, LogCount(line)) << line;
    StdoutCapture capture;
    auto cam = Online("127.0.0.42");
    ASSERT_TRUE(cam);
    EXPECT_NE(std::string::npos, capture.Text().find("127.0.0.42 connected in"));
}

// A directory variable that names a regular file, or a path below one, is
// refused like any invalid value: the log stays where it was.
class EnvNotADirectory : public EnvTest {
    // The files are written here because SetUp calls this before SocketInit, when they must
    // already exist. Each temporary stream closes at the end of its statement. The path
    // /other/below cannot be created, since its parent is a regular file.
    std::map<std::string, std::string> Vars() override
    {
        for (const char *name : {"/file", "/other"})
            std::ofstream(root + name) << "not a directory\n";
        return {{"QVPARK_LOG_DIR", root + "/file"},
                {"QVPARK_IMAGE_DIR", root + "/other/below"}};
    }
};

TEST_F(EnvNotADirectory, IsIgnoredWithALogLine)
{
    EXPECT_EQ(1, LogCount("环境变量QVPARK_LOG_DIR的值无效,已忽略:" + root + "/file\n"));
    EXPECT_EQ(1, LogCount("环境变量QVPARK_IMAGE_DIR的值无效,已忽略:" + root +
                          "/other/below\n"));
    char dir[200];
    Settings_GetLogDir(dir);
    // The log directory is still the fixture's, reported with a slash added, while the image path,
    // which the fixture leaves unset, stays empty.
    EXPECT_EQ(logDir + "/", dir);
    Settings_GetSaveImagePath(dir);
    EXPECT_STREQ("", dir);
}

// The protocol's diagnostic lines can be switched off on their own; the
// connection lines stay.
TEST_F(PlateTest, ConsoleDiagnosticsSwitchedOffAlone)
{
    EXPECT_EQ(-1, qvparkSetConsoleDiagnostics(2));
    struct Round {
        int diagnostics;
        const char *camera;
    };
    // Each round has its own camera address and its own capture. The capture matters for the
    // CommandLength line, which names no camera and could otherwise be matched from the round
    // before.
    for (const Round &r : {Round{1, "127.0.0.44"}, Round{0, "127.0.0.45"}}) {
        SCOPED_TRACE(r.diagnostics);
        ASSERT_EQ(0, qvparkSetConsoleDiagnostics(r.diagnostics));
        std::string text;
        {
            StdoutCapture capture;
            auto cam = Online(r.camera);
            ASSERT_TRUE(cam);
            ASSERT_TRUE(cam->Send('q', {}));
            // A message of just two bytes, which gives the 2 after the comma in the expected line.
            ASSERT_TRUE(cam->SendRaw({0xFB, 0xFE}));
            // Served after both: the F frame is answered.
            ASSERT_TRUE(cam->Send(camsim::kF, {}, 4242));
            // Without this wait the round with diagnostics off could pass simply because the
            // server had not yet read the two messages.
            ASSERT_TRUE(cam->WaitFor([](const camsim::Frame &f) { return f.timeStamp == 4242; }));
            text = capture.Text();
        }
        EXPECT_NE(std::string::npos, text.find(std::string(r.camera) + " connected in"));
        bool shown = r.diagnostics == 1;
        // Comparing with shown checks both directions: the line must be there in round 1 and
        // missing in round 0.
        EXPECT_EQ(shown, text.find(std::string(r.camera) + " : other command:q\n") !=
                             std::string::npos)
            << text;
        EXPECT_EQ(shown, text.find("msg CommandLength<=2,2\n") != std::string::npos) << text;
    }
}

TEST_F(PlateTest, ConsoleLinesSwitchedOffByTheFunction)
{
    EXPECT_EQ(-1, qvparkSetConsoleOutput(2));
    ASSERT_EQ(0, qvparkSetConsoleOutput(0));
    std::string text;
    {
        StdoutCapture capture;
        auto cam = Online("127.0.0.43");
        ASSERT_TRUE(cam);
        cam->Close();
        // Both waits come before the text is read, so that the disconnect has been handled and
        // logged. An empty capture taken earlier would prove nothing about the disconnect line.
        ASSERT_TRUE(WaitOffline("127.0.0.43"));
        ASSERT_TRUE(WaitLog("127.0.0.43断开\n"));
        text = capture.Text();
    }
    EXPECT_EQ("", text);
}

}  // namespace
