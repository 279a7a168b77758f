// Texts from command senders and for the lane displays: the log stays one
// event per line and time-stamped, metric series stay bounded, and a text a
// GB2312 display cannot show is refused with a reason that says so.
#include "gw_testkit.h"

#include "util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// Gives each test a gateway, a central client that sends commands and reads the replies, and one
// camera with the device ID LANE9. Ask() is the usual way through: it publishes a command for a
// camera and returns the reply that belongs to it.
struct Site : ::testing::Test {
    std::string dir = TempDir("texts");
    Broker broker{dir};
    int cameraPort = FreePort();
    int httpPort = FreePort();
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<Client> central;
    std::unique_ptr<Lane> lane;
    int asked = 0;

    void SetUp() override
    {
        broker.Start();
        std::string toml = TomlFor(dir, "north", cameraPort, broker.port(), httpPort);
        // Put just ahead of the [mqtt] header, so the key belongs to the table before it. Cameras
        // then go by their device ID, which is why the commands are addressed to LANE9 and not to
        // 127.0.0.91.
        toml.insert(toml.find("[mqtt]"), "naming = \"id\"\n");
        gw = std::make_unique<Gateway>(dir, toml);
        // The gateway inherits this environment. A JOURNAL_STREAM left over from the test runner
        // could make it drop the time stamps these tests look for, so it is cleared before the
        // start.
        unsetenv("JOURNAL_STREAM");
        gw->Start();
        ASSERT_TRUE(gw->WaitLog("mqtt: connected")) << gw->Log();
        central = std::make_unique<Client>(broker.port(), "central");
        ASSERT_TRUE(central->WaitConnected());
        central->Subscribe("qvpark/north/reply/r");
        lane = std::make_unique<Lane>("127.0.0.91", "LANE9");
        ASSERT_TRUE(lane->Connect(cameraPort));
        // Leaves the gateway a moment to register the camera under its ID before the first command
        // names it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void TearDown() override
    {
        if (gw) EXPECT_EQ(gw->Term(), 0) << gw->Log();
    }
    // Returns null if no reply came within 5 seconds and a discarded value if the reply is not
    // JSON, so callers check is_null() before reading fields.
    json Ask(const std::string &camera, const json &body)
    {
        // A new correlation for each question, so a late reply to an earlier one is not taken for
        // this one.
        std::string corr = "q" + std::to_string(++asked);
        central->Publish("qvpark/north/camera/" + camera + "/command", body.dump(), "qvpark/north/reply/r", corr);
        Message r;
        if (!central->WaitFor([&](const Message &m) { return m.correlation == corr; }, 5000, &r)) return json();
        return json::parse(r.payload, nullptr, false);
    }
};

TEST_F(Site, EveryLogLineIsOneTimeStampedEventWhateverTheSenderAndCameraNames)
{
    // A forged line through "who", and through a camera's device ID.
    json r = Ask("LANE9", {{"action", "open"}, {"who", "eve\nqvparkd[error] FORGED\r\x1b[2K"}});
    // A reply shows that the command was taken in before its log line is looked for.
    ASSERT_FALSE(r.is_null());
    // Written raw, this ID would end the line and begin another that looks like the gateway's own.
    Lane evil("127.0.0.92", "X\nqvparkd[e");
    ASSERT_TRUE(evil.Connect(cameraPort));
    ASSERT_TRUE(gw->WaitLog("camera X"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream lines(gw->Log());
    std::string line;
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z qvparkd\[(error|warn|info|debug)\] .*)");
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_TRUE(std::regex_match(line, stamped)) << "not one stamped event: " << line;
        // Unsigned, so that bytes of Chinese text count as 0x80 and above and not as negative.
        // Carriage returns and escape characters fail here; newlines are already caught by the
        // pattern above.
        for (unsigned char c : line) EXPECT_GE(c, 0x20) << line;
    }
    // Keeps an empty log from passing, since the loop would then check nothing.
    EXPECT_GT(n, 3);
    std::string log = gw->Log();
    // The sender's text is kept but made visible: newline, carriage return and escape appear as
    // \x0A, \x0D and \x1B.
    EXPECT_NE(log.find("by mqtt:eve\\x0Aqvparkd[error] FORGED\\x0D\\x1B[2K"), std::string::npos) << log;
    EXPECT_NE(log.find("camera X\\x0Aqvparkd[e online"), std::string::npos) << log;
}

TEST_F(Site, UnknownActionsShareOneMetricSeries)
{
    // 200 different names, which would make 200 series if each were used as a label.
    for (int i = 0; i < 200; ++i) {
        std::string corr = "fly" + std::to_string(i);
        central->Publish("qvpark/north/camera/LANE9/command", json{{"action", "fly-" + std::to_string(i)}}.dump(),
                         "qvpark/north/reply/r", corr);
    }
    // All replies must be in before the metrics are read, so that the counter has reached its
    // final value.
    ASSERT_TRUE(WaitUntil([&] { return central->Count([](const Message &m) {
        return m.correlation.rfind("fly", 0) == 0; }) == 200; }, 10000));
    ASSERT_FALSE(Ask("LANE9", {{"action", "open"}}).is_null());
    std::string metrics = HttpGet(httpPort, "/metrics");
    size_t series = 0;
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) series += line.rfind("qvparkd_commands_total{", 0) == 0;
    // The two series checked below, with room for one more.
    EXPECT_LE(series, 3u) << metrics;
    EXPECT_NE(metrics.find("qvparkd_commands_total{action=\"other\",code=\"1\"} 200"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qvparkd_commands_total{action=\"open\",code=\"0\"} 1"), std::string::npos) << metrics;
}

TEST_F(Site, AReplyThatCannotBeSentIsCounted)
{
    // A wildcard is no topic to publish to: refused before anything is sent.
    central->Publish("qvpark/north/camera/LANE9/command", R"({"action":"open"})", "qvpark/north/reply/#", "bad-rt");
    // No reply can arrive on this topic, so the test polls the counter to learn that the command
    // was dealt with.
    EXPECT_TRUE(WaitUntil([&] {
        return HttpGet(httpPort, "/metrics").find("qvparkd_replies_undelivered_total{reason=\"response_topic_refused\"} 1") !=
               std::string::npos; }, 5000)) << HttpGet(httpPort, "/metrics") << gw->Log();
    EXPECT_TRUE(gw->WaitLog("its response topic qvpark/north/reply/# is not", 1000)) << gw->Log();
    // The gateway goes on answering.
    EXPECT_EQ(Ask("LANE9", {{"action", "open"}})["code"], 0);
}

TEST_F(Site, DisplayTextsGB2312CannotHoldAreRefusedWithTheReason)
{
    struct Case { json body; const char *error; };
    // The two texts with a NUL are built with an explicit length, since a plain literal would end
    // at the NUL and never send it.
    const Case cases[] = {
        {{{"action", "led"}, {"text", u8"龍"}}, "GB2312"},
        {{{"action", "voice"}, {"text", u8"€5"}}, "GB2312"},
        {{{"action", "led_plate"}, {"plate", u8"粵A12345"}}, "GB2312"},
        {{{"action", "led"}, {"text", std::string("a\0b;", 4)}}, "NUL"},
        {{{"action", "voice"}, {"text", std::string("\0", 1)}}, "NUL"},
    };
    // Clears what came before, so that the check after the loop sees just the frames these cases
    // cause.
    lane->camera().ClearReceived();
    for (auto &c : cases) {
        json r = Ask("LANE9", c.body);
        ASSERT_FALSE(r.is_null()) << c.body.dump();
        EXPECT_EQ(r["ok"], false) << r.dump();
        // The code is the result of sending to the camera; null means the text was refused before
        // that.
        EXPECT_TRUE(r["code"].is_null()) << "sent to the camera: " << r.dump();
        EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r.dump();
    }
    // Only the heartbeat may reach the camera meanwhile.
    EXPECT_TRUE(lane->camera().NothingFor([](const camsim::Frame &f) { return f.command != camsim::kJ; }, 300));
    // What GB2312 holds still goes.
    json ok = Ask("LANE9", {{"action", "led"}, {"text", u8"欢迎光临 粤B12345"}});
    EXPECT_EQ(ok["code"], 0) << ok.dump();
}

}  // namespace

namespace {

// Under systemd the journal stamps each line: no second time stamp then.
TEST(Journal, LinesCarryNoStampWhenStderrIsTheJournalStream)
{
    std::string dir = TempDir("journal");
    // The file has to exist before the gateway starts, because its device and inode numbers go
    // into the environment variable.
    WriteAll(dir + "/qvparkd.log", "");
    struct stat st;
    ASSERT_EQ(stat((dir + "/qvparkd.log").c_str(), &st), 0);
    Gateway gw(dir, TomlFor(dir, "north", FreePort(), FreePort(), FreePort()));
    // systemd's form, "device:inode" of the stream behind stderr. Here it names the log file, so
    // the gateway finds that its own stderr matches and takes it for the journal.
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    gw.Start();
    // Cleared once the gateway has inherited it, so that processes started later do not see it.
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(gw.WaitLog("site north")) << gw.Log();
    std::istringstream lines(gw.Log());
    std::string line;
    while (std::getline(lines, line)) EXPECT_EQ(line.rfind("qvparkd[", 0), 0u) << line;
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
