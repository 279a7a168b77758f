// White-list transfer through real TCP: simulated cameras receive the header
// and data frames, answer them, and reassemble the file; the library's
// states, progress, callback and log lines are checked on the way.
#include "testutil.h"
#include "whitelist.h"
#include "wl_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using camsim::Camera;
using camsim::Frame;
using camsim::WhiteListReceiver;

namespace {

// One call of the progress callback: its three arguments, and what a query from a second thread
// answered while that call was still running.
struct Report {
    std::string name;
    int progress;
    int state;
    // What another thread got from qvparkQueryWhiteListProgress while the
    // callback ran: it needs the table lock, so it only answers when the
    // library called back with the lock released.
    int queryResult;
    int queryProgress;
    int queryState;
};

// Shared between the callback and its helper thread. The plain ints are written before done is set
// and read only after done was seen true, so the atomic flag alone makes them visible to the
// reader. The starting values never reach a Report.
struct QueryFromOtherThread {
    std::atomic<bool> done{false};
    int result = 99, progress = -1, state = -1;
};

std::mutex g_reportsMu;
std::vector<Report> g_reports;

// Records the call and probes the table lock. The query runs on a second thread because a query
// that blocks there can be given up after 300 waits of 10 ms, about 3 seconds, while one made here
// would hang the library's own thread.
void OnProgress(char *name, int progress, int state)
{
    // Shared ownership keeps the object alive for a helper that is still blocked when this
    // function has returned.
    auto q = std::make_shared<QueryFromOtherThread>();
    // The name is copied because the detached thread may outlive the buffer that the library
    // passed in.
    std::string target = name;
    std::thread([q, target] {
        std::string t = target;
        int p = -1, s = -1;
        int r = qvparkQueryWhiteListProgress(&t[0], &p, &s);
        q->result = r;
        q->progress = p;
        q->state = s;
        // Must stay the last store: the callback reads the three results as soon as it sees this
        // flag.
        q->done = true;
    }).detach();
    // Generous bound; only reached when the lock was not released.
    for (int i = 0; i < 300 && !q->done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Report r{name, progress, state, 98, -1, -1};   // 98: the query hung
    if (q->done) {
        r.queryResult = q->result;
        r.queryProgress = q->progress;
        r.queryState = q->state;
    }
    // Taken only after the wait for the query, so that a test polling Reports() is not held up for
    // those seconds.
    std::lock_guard<std::mutex> lock(g_reportsMu);
    g_reports.push_back(r);
}

// Returns a copy made under the lock, since the library's thread may append while a test looks at
// the list.
std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> lock(g_reportsMu);
    return g_reports;
}

// The fixed seed gives the same bytes on each run. The low byte of each number is kept, so zero
// bytes and line ends can occur and the transfer has to treat the file as binary.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A failed ASSERT leaves only this helper; the calling test carries on after recording the
// failure.
void WriteBytes(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(WriteWholeFile(path, bytes)) << path;
}

std::vector<uint8_t> AsBytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Adds a recorded progress callback to the server fixture. The reports live in globals shared by
// the tests of this process, so they are emptied before each test.
class WhiteList : public WhiteListServerTest {
protected:
    void SetUp() override
    {
        WhiteListServerTest::SetUp();
        {
            // Clearing comes before the callback is registered, so a report for this test cannot
            // be wiped by it.
            std::lock_guard<std::mutex> lock(g_reportsMu);
            g_reports.clear();
        }
        ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(OnProgress));
    }

    // Takes the header frame, acknowledges it 0,0 and returns data frame 1.
    static std::optional<Frame> FirstDataFrame(WhiteListReceiver &rx)
    {
        // Goes through the receiver, so the frames also count towards its Data() and Complete().
        // The data frame is returned without an acknowledgement, which leaves the import standing
        // in state 2 for the caller.
        auto h = rx.NextFrame();
        if (!h || !rx.Ack(*h))
            return std::nullopt;
        return rx.NextFrame();
    }

    // Waits for at least n reports; a test that must exclude extra ones compares the size itself
    // afterwards.
    bool WaitReports(size_t n)
    {
        return WaitUntil([&] { return Reports().size() >= n; }, 5000);
    }
};

// Walks through one import frame by frame. The library waits for each acknowledgement, so state
// and progress stand still while they are queried. 1001 bytes make data frames of 1000 and 1
// bytes, and the header brings the count to 3.
TEST_F(WhiteList, File1001BytesInThreeFrames)
{
    Camera &cam = Online("127.0.0.2");
    std::string bytes = RandomBytes(1001, 1);
    std::string path = File("list.txt", bytes);
    std::vector<uint8_t> digest = camsim::Md5(AsBytes(bytes));
    // Checks the simulator's digest against a second source before the header is compared with it.
    ASSERT_EQ(camsim::Md5Hex(AsBytes(bytes)), SystemMd5(path));

    // Read before the import because the header must carry exactly the next number. The data
    // frames are only required to have growing numbers.
    unsigned int before = g_TimeStamp.load();
    ASSERT_EQ(0, Import("127.0.0.2", path));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), Query("127.0.0.2"));

    WhiteListReceiver rx(cam);
    auto header = rx.NextFrame();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(before + 1, header->timeStamp);
    EXPECT_EQ(3, header->packetCount);
    EXPECT_EQ(0, header->packetIndex);
    // The header payload is two zero bytes, the file size as four bytes with the highest first,
    // and the MD5 digest. 0x03E9 is 3 * 256 + 233 = 1001.
    std::vector<uint8_t> expected = {0, 0, 0x00, 0x00, 0x03, 0xE9};
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(expected, header->payload);
    EXPECT_EQ((std::vector<int>{0, 0, 1}), Query("127.0.0.2"));

    ASSERT_TRUE(rx.Ack(*header));
    auto d1 = rx.NextFrame();
    ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(1, d1->packetIndex);
    EXPECT_EQ(3, d1->packetCount);
    // 1000 bytes of the file and two bytes besides; the last data frame likewise has 3 bytes for
    // its single file byte.
    EXPECT_EQ(1002u, d1->payload.size());
    EXPECT_GT(d1->timeStamp, header->timeStamp);
    // Progress counts the file bytes sent, rounded down: 1000 * 100 / 1001 gives 99. The header's
    // acknowledgement has moved the state from 1 to 2.
    EXPECT_EQ((std::vector<int>{0, 99, 2}), Query("127.0.0.2"));

    ASSERT_TRUE(rx.Ack(*d1));
    auto d2 = rx.NextFrame();
    ASSERT_TRUE(d2.has_value());
    EXPECT_EQ(2, d2->packetIndex);
    EXPECT_EQ(3u, d2->payload.size());
    EXPECT_GT(d2->timeStamp, d1->timeStamp);
    // 100 once the last data frame is out, before its acknowledgement
    EXPECT_EQ((std::vector<int>{0, 100, 2}), Query("127.0.0.2"));
    EXPECT_TRUE(Reports().empty());

    // Only this acknowledgement moves the state from 2 to 4 and triggers the one report.
    ASSERT_TRUE(rx.Ack(*d2));
    ASSERT_TRUE(WaitReports(1));
    std::vector<Report> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("127.0.0.2", reports[0].name);
    EXPECT_EQ(100, reports[0].progress);
    EXPECT_EQ(4, reports[0].state);
    // A result of 0 instead of 98 shows that the callback ran with the table lock released, and
    // state 4 that the record was updated before the call.
    EXPECT_EQ(0, reports[0].queryResult);
    EXPECT_EQ(4, reports[0].queryState);
    EXPECT_EQ((std::vector<int>{0, 100, 4}), Query("127.0.0.2"));

    EXPECT_TRUE(rx.Complete()) << (rx.Problems().empty() ? "" : rx.Problems()[0]);
    EXPECT_EQ(AsBytes(bytes), rx.Data());
    EXPECT_EQ((std::vector<size_t>{1000, 1}), rx.FrameSizes());
    EXPECT_TRUE(cam.NothingFor([](const Frame &f) { return f.command == camsim::k151; }, 200));

    EXPECT_TRUE(WaitLog("Recv(127.0.0.2):白名单导入进度:100,导入状态:4\n", 1));
    std::string log = Log();
    EXPECT_NE(log.find("[INFO](Client): Recv(127.0.0.2):白名单导入进度:100,导入状态:4\n"),
              std::string::npos);
    EXPECT_NE(log.find("[INFO](Server): 127.0.0.2调用qvparkImportWhiteList(code:151)[白名单文件:" +
                       path + "]\n"),
              std::string::npos);
    // This line was written by the query made after data frame 1, where the progress was 99.
    EXPECT_NE(log.find("127.0.0.2调用qvparkQueryWhiteListProgress成功[查询白名单导入进度：99,导入状态:2]\n"),
              std::string::npos);
}

// Sizes on both sides of the 1000-byte frame limit. Exact multiples such as 1000 and 3000 must not
// be followed by an empty data frame.
TEST_F(WhiteList, FrameCountsAtTheBoundaries)
{
    Camera &cam = Online("127.0.0.2");
    const struct {
        size_t size;
        std::vector<size_t> frames;
    } cases[] = {{1, {1}}, {999, {999}}, {1000, {1000}}, {1001, {1000, 1}},
                 {3000, {1000, 1000, 1000}}};
    unsigned seed = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes = RandomBytes(c.size, seed++);
        std::string path = File("b" + std::to_string(c.size) + ".txt", bytes);
        // The reports of all sizes pile up in one list. Waiting for one more than before lets each
        // import finish before the next one starts on the same camera.
        size_t reportsBefore = Reports().size();
        ASSERT_EQ(0, Import("127.0.0.2", path));
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        // The packet count includes the header: 3000 bytes give three data frames and a count of
        // 4.
        EXPECT_EQ(c.frames.size() + 1, rx.PacketCount());
        EXPECT_EQ(c.frames, rx.FrameSizes());
        EXPECT_TRUE(rx.Complete());
        EXPECT_EQ(AsBytes(bytes), rx.Data());
        ASSERT_TRUE(WaitReports(reportsBefore + 1));
        EXPECT_EQ(4, Reports().back().state);
    }
}

// The limit is 2097152 bytes: 2097 full frames and one of 152 bytes make 2098 data frames, and the
// header makes 2099.
TEST_F(WhiteList, LargestFileIn2099Frames)
{
    Camera &cam = Online("127.0.0.2");
    std::string bytes = RandomBytes(QV_WHITELIST_MAX, 2);
    std::string path = File("big.txt", bytes);
    ASSERT_EQ(0, Import("127.0.0.2", path));
    WhiteListReceiver rx(cam);
    // A longer limit than the default, as each of the 2099 frames waits for the acknowledgement of
    // the one before.
    ASSERT_TRUE(rx.Run(120000));
    EXPECT_EQ(2099, rx.PacketCount());
    EXPECT_EQ(2098u, rx.FrameSizes().size());
    EXPECT_EQ(152u, rx.FrameSizes().back());
    EXPECT_TRUE(rx.Complete());
    EXPECT_EQ(camsim::Md5Hex(rx.Data()), SystemMd5(path));
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(100, Reports()[0].progress);
    EXPECT_EQ(4, Reports()[0].state);
}

// While the header is unacknowledged, the first F frame is tolerated and the second ends the
// import with state 5, progress still 0.
TEST_F(WhiteList, TwoFFramesBeforeTheFirstAcknowledgementFail)
{
    Camera &cam = Online("127.0.0.2");
    std::string path = File("f.txt", RandomBytes(2500, 3));
    ASSERT_EQ(0, Import("127.0.0.2", path));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.NextFrame().has_value());
    ASSERT_TRUE(rx.SendF());
    // The reply shows that the F frame has been handled; without this wait the query below could
    // run too early and prove nothing.
    ASSERT_TRUE(cam.WaitForCommand(camsim::kF).has_value());   // its reply
    EXPECT_EQ((std::vector<int>{0, 0, 1}), Query("127.0.0.2"));
    EXPECT_TRUE(Reports().empty()) << "one F frame changes nothing";
    ASSERT_TRUE(rx.SendF());
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(0, Reports()[0].progress);
    EXPECT_EQ(5, Reports()[0].state);
    EXPECT_EQ((std::vector<int>{0, 0, 5}), Query("127.0.0.2"));
}

// Once the header is acknowledged, F frames no longer count against the import: even three of them
// leave it running.
TEST_F(WhiteList, FFramesDuringDataFramesChangeNothing)
{
    Camera &cam = Online("127.0.0.2");
    std::string path = File("f2.txt", RandomBytes(2500, 4));
    ASSERT_EQ(0, Import("127.0.0.2", path));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(FirstDataFrame(rx).has_value());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(rx.SendF());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(cam.WaitForCommand(camsim::kF).has_value());
    // Data frame 1 of 3 is out, 1000 of 2500 bytes, hence 40.
    EXPECT_EQ((std::vector<int>{0, 40, 2}), Query("127.0.0.2"));
    EXPECT_TRUE(Reports().empty());
}

// A lost connection ends a running import with state 5 and reports the progress reached so far.
TEST_F(WhiteList, DisconnectMidTransferEndsWithState5)
{
    Camera &cam = Online("127.0.0.2");
    std::string path = File("d.txt", RandomBytes(2500, 5));
    ASSERT_EQ(0, Import("127.0.0.2", path));
    WhiteListReceiver rx(cam);
    for (int i = 0; i < 2; i++) {
        auto f = rx.NextFrame();
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(rx.Ack(*f));
    }
    ASSERT_TRUE(rx.NextFrame().has_value());   // data frame 2 of 3
    // Two data frames are out, 2000 of 2500 bytes, so 80, although the second one is not
    // acknowledged.
    EXPECT_EQ((std::vector<int>{0, 80, 2}), Query("127.0.0.2"));
    cam.Close();
    ASSERT_TRUE(WaitReports(1));
    std::vector<Report> r = Reports();
    EXPECT_EQ("127.0.0.2", r[0].name);
    EXPECT_EQ(80, r[0].progress);
    EXPECT_EQ(5, r[0].state);
    // While the callback runs the record is still listed, already ended.
    EXPECT_EQ(0, r[0].queryResult);
    EXPECT_EQ(80, r[0].queryProgress);
    EXPECT_EQ(5, r[0].queryState);
    ASSERT_TRUE(WaitOffline("127.0.0.2"));
    EXPECT_TRUE(WaitLog("Recv(127.0.0.2):白名单导入进度:80,导入状态:5\n", 1));
}

// The counterpart of the test above: an import that already ended with state 4 gives no second
// report when the camera goes away.
TEST_F(WhiteList, DisconnectAfterTheEndIsNotReportedAgain)
{
    Camera &cam = Online("127.0.0.2");
    ASSERT_EQ(0, Import("127.0.0.2", File("e.txt", "abc")));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    ASSERT_TRUE(WaitReports(1));
    cam.Close();
    ASSERT_TRUE(WaitOffline("127.0.0.2"));
    // The count is checked only once the record has left the table, because a wrong second report
    // would come on the way there.
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    EXPECT_EQ(1u, Reports().size());
}

// One call with "ALL" starts a separate import for each of the three cameras, each with its own
// frames, report and log line.
TEST_F(WhiteList, AllOnlineCameras)
{
    Camera *c[3] = {&Online("127.0.0.2"), &Online("127.0.0.3"), &Online("127.0.0.4")};
    std::string bytes = RandomBytes(4321, 6);
    std::string path = File("all.txt", bytes);
    ASSERT_EQ(0, Import("ALL", path));
    // The cameras are served one after another. That works because each transfer waits for its own
    // camera's acknowledgements and does not depend on the others.
    for (Camera *cam : c) {
        WhiteListReceiver rx(*cam);
        ASSERT_TRUE(rx.Run()) << cam->SourceIp();
        EXPECT_TRUE(rx.Complete()) << cam->SourceIp();
        EXPECT_EQ(AsBytes(bytes), rx.Data());
    }
    ASSERT_TRUE(WaitReports(3));
    std::vector<std::string> names;
    for (const Report &r : Reports()) {
        names.push_back(r.name);
        EXPECT_EQ(100, r.progress);
        EXPECT_EQ(4, r.state);
    }
    // The order in which the reports arrive is not part of the check, so the names are sorted
    // first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}), names);
    for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_EQ(1, LogCount(std::string(ip) + "调用qvparkImportWhiteList(code:151)[白名单文件:" +
                              path + "]\n"))
            << ip;
}

// "ALL" with nobody online is a success, unlike a single absent camera, which gives -2. The TXT
// file shows that the conversion still ran; columns absent from the CSV stay empty and the times
// gain seconds.
TEST_F(WhiteList, AllWithoutCamerasConvertsAndReturns0)
{
    std::string csv = File("none.csv", "userId,begin,end,changeTime\n"
                                       "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n");
    EXPECT_EQ(0, Import("ALL", csv));
    EXPECT_EQ(ReadFile(dir + "/none.txt"),
              "userId||||||begin|end|changeTime||\n"
              "1||||||2020-01-05 08:30:00|2021-01-05 08:30:00|2020-01-05 08:30:00|\n");
}

TEST_F(WhiteList, ByDeviceId)
{
    // Set before the camera comes online, so that its record, callback and log lines go by the
    // device ID instead of the address.
    ASSERT_EQ(0, qvparkSetCommunicateWay(2));
    Camera &cam = Online("127.0.0.5", "CAM7");
    std::string path = File("id.txt", "0123456789");
    ASSERT_EQ(0, Import("ALL", path));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ("CAM7", Reports()[0].name);
    EXPECT_EQ(1, LogCount("CAM7调用qvparkImportWhiteList(code:151)[白名单文件:" + path + "]\n"));
    EXPECT_TRUE(WaitLog("Recv(CAM7):白名单导入进度:100,导入状态:4\n", 1));
    EXPECT_EQ(-1, Import("127.0.0.5", path));   // not a device ID
}

// Naming by ID, a camera that has not announced its ID has had no online
// event: no import reaches it, so no progress report comes before that
// event, neither by "ALL" nor by the empty name.  Once its D frame came it
// is served like any other.
TEST_F(WhiteList, NoImportBeforeTheOnlineEvent)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(2));
    cams.emplace_back(new Camera("127.0.0.6"));
    Camera &cam = *cams.back();
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());   // C and V, no ID yet
    // The link already counts as online here, so the refusals below are due to the missing ID and
    // not to a missing connection.
    ASSERT_TRUE(WaitUntil([] { return RecordLinkState("127.0.0.6") == QV_LINK_ONLINE; }));
    std::string path = File("early.txt", "0123456789");
    // "ALL" finds no camera it may serve and returns 0, as with an empty table, while the empty
    // name is answered with -2.
    EXPECT_EQ(0, Import("ALL", path));
    EXPECT_EQ(-2, Import("", path));
    ASSERT_TRUE(cam.Send(camsim::kD, camsim::Bytes("CAM8"), 77));
    // The reply carries the time stamp 77 of the D frame, which proves that the ID has been taken
    // in before CAM8 is addressed.
    ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 77; }).has_value());
    // Nothing of an import came before the ID.
    for (const Frame &f : cam.Received())
        EXPECT_NE(camsim::k151, f.command);
    EXPECT_TRUE(Reports().empty());
    ASSERT_EQ(0, Import("CAM8", path));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    ASSERT_TRUE(WaitReports(1));
    ASSERT_EQ(1u, Reports().size());
    EXPECT_EQ("CAM8", Reports()[0].name);
}

// One answer to the header and what must follow. The payload is a status word of two bytes, high
// byte first, and one byte of sub-status: {1, 0, 0} is status word 256.
struct AckCase {
    const char *what;
    std::vector<uint8_t> payload;
    int state;             // state afterwards
    bool reported;         // the callback ran
    bool nextFrameSent;
};

// 0,0 goes on to the data, 0,1 ends with state 5, and status 1 ends with state 3 whatever the
// sub-status. Other values and payloads that are too short are ignored, so the import stays in
// state 1.
TEST_F(WhiteList, AcknowledgementsOfTheHeader)
{
    const AckCase cases[] = {
        {"0,0", {0, 0, 0}, 2, false, true},
        {"0,1", {0, 0, 1}, 5, true, false},
        {"1,0", {0, 1, 0}, 3, true, false},
        {"1,1", {0, 1, 1}, 3, true, false},
        {"status word 2", {0, 2, 0}, 1, false, false},
        {"sub-status 2", {0, 0, 2}, 1, false, false},
        {"status word 256", {1, 0, 0}, 1, false, false},
        {"two bytes only", {0, 0}, 1, false, false},
        {"empty", {}, 1, false, false},
    };
    Camera &cam = Online("127.0.0.2");
    std::string path = File("ack.txt", RandomBytes(1500, 7));
    for (const AckCase &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = Reports().size();
        // All cases share one camera. This works only because a new import starts afresh, even
        // when the case before left its own one waiting in state 1 or 2.
        ASSERT_EQ(0, Import("127.0.0.2", path));
        auto h = cam.WaitForCommand(camsim::k151);
        ASSERT_TRUE(h.has_value());
        // Sent by hand instead of through the receiver, so that malformed payloads can be used.
        // Count and index match the header, which leaves the payload alone to decide the outcome.
        ASSERT_TRUE(cam.Send(camsim::k151, c.payload, 0, h->packetCount, 0));
        auto isData = [](const Frame &f) { return f.command == camsim::k151; };
        if (c.nextFrameSent) {
            auto d = cam.WaitForCommand(camsim::k151);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(1, d->packetIndex);
        } else if (c.reported) {
            ASSERT_TRUE(WaitReports(before + 1));
            EXPECT_EQ(c.state, Reports().back().state);
            EXPECT_EQ(0, Reports().back().progress);
        } else {
            EXPECT_TRUE(cam.NothingFor(isData, 200));
        }
        // After a good acknowledgement 1000 of 1500 bytes are out, which rounds down to 66; in the
        // other cases no file byte has been sent.
        EXPECT_EQ((std::vector<int>{0, c.nextFrameSent ? 66 : 0, c.state}),
                  Query("127.0.0.2"));
        // Also catches a report for an answer that should have been ignored.
        EXPECT_EQ(before + (c.reported ? 1 : 0), Reports().size());
    }
}

// Acknowledgements that belong to no running import change nothing: not
// after the end (here state 3), and not before any import; the disconnect
// that follows reports nothing.
TEST_F(WhiteList, AcknowledgementsOutsideAnImportChangeNothing)
{
    Camera &cam = Online("127.0.0.2");
    auto isWl = [](const Frame &f) { return f.command == camsim::k151; };
    for (uint16_t index : {0, 1, 2})
        ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 3, index));
    // During an import 0,1 would end it with state 5; with none running the state must stay 0.
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 1}, 0, 3, 1));
    EXPECT_TRUE(cam.NothingFor(isWl, 200));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Query("127.0.0.2"));

    ASSERT_EQ(0, Import("127.0.0.2", File("late.txt", RandomBytes(1500, 8))));
    auto h = cam.WaitForCommand(camsim::k151);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 1, 0}, 0, 3, 0));   // ends it, state 3
    ASSERT_TRUE(WaitReports(1));
    for (uint16_t index : {0, 1, 2})
        ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 3, index));
    EXPECT_TRUE(cam.NothingFor(isWl, 200));
    EXPECT_EQ((std::vector<int>{0, 0, 3}), Query("127.0.0.2"));
    cam.Close();
    ASSERT_TRUE(WaitOffline("127.0.0.2"));
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    // The one report is that of state 3; the disconnect adds none, and the log holds no state 5
    // either.
    EXPECT_EQ(1u, Reports().size());
    EXPECT_EQ(0, LogCount("导入状态:5"));
}

// The second import replaces the first, which stands at data frame 1 of its 2500 bytes. State and
// progress go back to the start, and the replaced import is not waited for.
TEST_F(WhiteList, NewImportRestartsFromState0)
{
    Camera &cam = Online("127.0.0.2");
    std::string a = RandomBytes(2500, 9), b = RandomBytes(1200, 10);
    ASSERT_EQ(0, Import("127.0.0.2", File("a.txt", a)));
    WhiteListReceiver first(cam);
    ASSERT_TRUE(FirstDataFrame(first).has_value());
    // a second import while the first is under way starts afresh
    ASSERT_EQ(0, Import("127.0.0.2", File("b.txt", b)));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), Query("127.0.0.2"));
    // A fresh receiver, because the first one already holds a header and data of the other file.
    WhiteListReceiver second(cam);
    ASSERT_TRUE(second.Run());
    EXPECT_TRUE(second.Complete());
    EXPECT_EQ(AsBytes(b), second.Data());
}

// The final acknowledgement of one list arrives after the next import began.
TEST_F(WhiteList, LateLastAcknowledgementDoesNotEndTheNextImport)
{
    // 700 and 900 bytes both give a header and one data frame, so the frame count cannot tell the
    // two imports apart. Only the index can: the late acknowledgement has index 1 while the new
    // import still waits for index 0.
    Camera &cam = Online("127.0.0.2");
    std::string a = RandomBytes(700, 11), b = RandomBytes(900, 12);
    ASSERT_EQ(0, Import("127.0.0.2", File("first.txt", a)));
    WhiteListReceiver first(cam);
    auto lastA = FirstDataFrame(first);
    ASSERT_TRUE(lastA.has_value());
    EXPECT_TRUE(first.Complete());

    ASSERT_EQ(0, Import("127.0.0.2", File("second.txt", b)));
    ASSERT_TRUE(first.Ack(*lastA));   // same frame count as the new import
    WhiteListReceiver second(cam);
    auto h2 = second.NextFrame();
    ASSERT_TRUE(h2.has_value());
    // Guards the premise of the test: with different counts the old acknowledgement could be
    // turned down for that reason alone.
    EXPECT_EQ(lastA->packetCount, h2->packetCount);
    // Both frames are read in order, so the late one has been handled once
    // the answer to the next one arrives.
    ASSERT_TRUE(second.Ack(*h2));
    auto d2 = second.NextFrame();
    ASSERT_TRUE(d2.has_value()) << "the new import was ended by the old acknowledgement";
    // The single data frame holds the whole file, so the progress is 100 while state 2 still waits
    // for the acknowledgement.
    EXPECT_EQ((std::vector<int>{0, 100, 2}), Query("127.0.0.2"));
    EXPECT_TRUE(Reports().empty());
    ASSERT_TRUE(second.Ack(*d2));
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(4, Reports()[0].state);
    EXPECT_TRUE(second.Complete());
    EXPECT_EQ(AsBytes(b), second.Data());

    // After the end, a repeated last acknowledgement and one of another
    // frame count change nothing: no report, the state stays 4.
    ASSERT_TRUE(second.Ack(*d2));
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 5, 4));
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 2, 1));
    EXPECT_TRUE(cam.NothingFor([](const Frame &f) { return f.command == camsim::k151; }, 200));
    EXPECT_EQ((std::vector<int>{0, 100, 4}), Query("127.0.0.2"));
    EXPECT_EQ(1u, Reports().size());
}

// Gathers the return codes: -1 for bad arguments, names and paths, -2 for a camera that is not
// there, -4 for the extension, -5 for something other than a regular file and -6 for the size.
TEST_F(WhiteList, ErrorReturns)
{
    // With a camera online, the refusals for this address come from the file and path checks and
    // not from an absent camera.
    Online("127.0.0.2");
    std::string good = File("ok.txt", "abc");
    std::string empty = File("empty.txt", "");
    std::string dat = File("list.dat", "abc");
    std::string upper = File("LIST.CSV", "userId\n");
    std::string over = File("over.txt", std::string(QV_WHITELIST_MAX + 1, 'x'));
    ASSERT_EQ(0, mkdir((dir + "/folder.txt").c_str(), 0755));
    // existing files named by paths longer than their buffers
    std::string dots;
    // Each "./" lengthens the path by two bytes without changing the file it names: 520 of them
    // add 1040 bytes, and the first 200 characters used below add 200.
    for (int i = 0; i < 520; i++)
        dots += "./";
    std::string longPath = dir + "/" + dots + "ok.txt";                // > 1023
    std::string longTxt = dir + "/" + dots.substr(0, 200) + "ok.txt";   // > 199
    std::string csvBody = "userId\n";
    File("twin.csv", csvBody);
    // The twin goes to the work directory (dir here) under the CSV file's
    // name: a name of 190 bytes makes its path longer than 199 bytes.
    std::string longName(190, 'n');
    File(longName + ".csv", csvBody);
    std::string longCsv = dir + "/" + longName + ".csv";
    // Shows that the long paths do open existing files, so the -1 further down cannot be mistaken
    // for a missing file.
    ASSERT_EQ(0, access(longPath.c_str(), F_OK));
    ASSERT_EQ(0, access(longTxt.c_str(), F_OK));
    ASSERT_EQ(0, access(longCsv.c_str(), F_OK));

    EXPECT_EQ(-1, qvparkImportWhiteList(nullptr, good.c_str()));
    std::string t = "127.0.0.2";
    EXPECT_EQ(-1, qvparkImportWhiteList(&t[0], nullptr));
    EXPECT_EQ(-1, Import("127.0.0.256", good));
    EXPECT_EQ(-1, Import("127.0.0.2", dir + "/missing.txt"));
    EXPECT_EQ(-1, Import("127.0.0.2", dir + "/missing.csv"));
    EXPECT_EQ(-1, Import("127.0.0.2", longPath));
    EXPECT_EQ(-1, Import("127.0.0.2", longTxt));
    EXPECT_EQ(-1, Import("127.0.0.2", longCsv));
    EXPECT_NE(0, access((dir + "/" + longName + ".txt").c_str(), F_OK)) << "nothing converted";
    EXPECT_EQ(-2, Import("127.0.0.9", good));
    EXPECT_EQ(-4, Import("127.0.0.2", dat));
    // The extension check is case-sensitive: .CSV counts as neither .csv nor .txt.
    EXPECT_EQ(-4, Import("127.0.0.2", upper));
    EXPECT_EQ(-5, Import("127.0.0.2", dir + "/folder.txt"));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Query("127.0.0.2"));
    EXPECT_EQ(-6, Import("127.0.0.2", empty));
    EXPECT_EQ(-6, Import("127.0.0.2", over));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Query("127.0.0.2"));
    // The size is checked for "ALL" too.
    EXPECT_EQ(-6, Import("ALL", empty));
    EXPECT_EQ(1, LogCount("127.0.0.9调用qvparkImportWhiteList 返回值 -2：未能获取该IP相关网络信息\n"));
    // None of the refused calls above may have sent the online camera a frame.
    EXPECT_TRUE(cams[0]->NothingFor([](const Frame &f) { return f.command == camsim::k151; }, 200));

    int p = 0, s = 0;
    EXPECT_EQ(-1, qvparkQueryWhiteListProgress(nullptr, &p, &s));
    std::string bad = "1.2.3";
    EXPECT_EQ(-1, qvparkQueryWhiteListProgress(&bad[0], &p, &s));
    EXPECT_EQ(-1, qvparkQueryWhiteListProgress(&t[0], nullptr, &s));
    std::string other = "127.0.0.9";
    EXPECT_EQ(-2, qvparkQueryWhiteListProgress(&other[0], &p, &s));
    EXPECT_EQ(1, LogCount("127.0.0.9调用qvparkQueryWhiteListProgress 返回值 -2：未能获取该设备相关网络信息\n"));
}

// Conversion comes before the camera is looked up: the call fails with -2, yet the TXT twin is
// left behind.
TEST_F(WhiteList, CsvIsConvertedEvenWhenTheCameraIsMissing)
{
    std::string csv = File("miss.csv", "userId,begin,end,changeTime\n"
                                       "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n");
    EXPECT_EQ(-2, Import("127.0.0.9", csv));
    EXPECT_EQ(0, access((dir + "/miss.txt").c_str(), F_OK));
}

// The title line counts as row 1, so the bad month 13 of the second record is reported as row 3,
// column C. A failed conversion must neither start an import nor leave a TXT file that could be
// taken for a good list.
TEST_F(WhiteList, FailedConversionIsNotSent)
{
    Camera &cam = Online("127.0.0.2");
    std::string csv = File("bad.csv", "userId,begin,end,changeTime\n"
                                      "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n"
                                      "2,2020-01-05 08:30,2021-13-05 08:30,2020-01-05 08:30\n");
    EXPECT_EQ(QV_ERR_CSV_CONVERSION, Import("127.0.0.2", csv));
    EXPECT_NE(0, access((dir + "/bad.txt").c_str(), F_OK)) << "partial TXT removed";
    EXPECT_TRUE(cam.NothingFor([](const Frame &f) { return f.command == camsim::k151; }, 300));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Query("127.0.0.2"));
    EXPECT_EQ(1, LogCount("[ERROR](Server): 127.0.0.2调用qvparkImportWhiteList 返回值 -7："
                          "CSV文件转换失败,第3行第C列 月份错了\n"));

    // An existing but stale twin is converted again, fails, and is removed.
    std::string txt = dir + "/bad.txt";
    WriteBytes(txt, "old list\n");
    // Dates the twin far before the CSV file; removing it shows that an old list does not survive
    // a failed conversion.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, txt.c_str(), times, 0));
    EXPECT_EQ(QV_ERR_CSV_CONVERSION, Import("ALL", csv));
    EXPECT_NE(0, access(txt.c_str(), F_OK));
    EXPECT_TRUE(cam.NothingFor([](const Frame &f) { return f.command == camsim::k151; }, 200));
}

// A CSV file is converted for every import: an existing TXT twin, older
// or newer than the CSV file, is never sent in place of its conversion.
TEST_F(WhiteList, CsvIsConvertedForEveryImport)
{
    Camera &cam = Online("127.0.0.2");
    std::string csv = File("s.csv", "userId,begin,end,changeTime\n"
                                    "9,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n");
    std::string converted =
        "userId||||||begin|end|changeTime||\n"
        "9||||||2020-01-05 08:30:00|2021-01-05 08:30:00|2020-01-05 08:30:00|\n";
    std::string txt = dir + "/s.txt";
    struct stat st;
    ASSERT_EQ(0, stat(csv.c_str(), &st));
    // Seconds added to the CSV file's own modification time: -1 makes the twin older, 5 makes it
    // newer. Neither may change the outcome.
    for (int shift : {-1, 5}) {
        SCOPED_TRACE(shift);
        WriteBytes(txt, "another list\n");
        struct timespec t[2] = {st.st_mtim, st.st_mtim};
        t[0].tv_sec += shift;
        t[1] = t[0];
        ASSERT_EQ(0, utimensat(AT_FDCWD, txt.c_str(), t, 0));
        size_t before = Reports().size();
        ASSERT_EQ(0, Import("127.0.0.2", csv));
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        EXPECT_EQ(AsBytes(converted), rx.Data());
        EXPECT_TRUE(rx.Complete());
        // The camera received the converted rows, and the planted text in the twin has been
        // overwritten with the same bytes.
        EXPECT_EQ(converted, ReadFile(txt));
        // Lets this import end before the next round rewrites the twin and imports again.
        ASSERT_TRUE(WaitReports(before + 1));
        EXPECT_EQ(QV_WL_DONE, Reports().back().state);
    }
}

// A name needs only to contain .csv to be converted, and only its last extension is replaced:
// list.csv.bak gives list.csv.txt.
TEST_F(WhiteList, CsvPathForms)
{
    Camera &cam = Online("127.0.0.2");
    std::string body = "userId,begin,end,changeTime\n"
                       "5,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n";
    // list.csv.bak: everything from the last '.' becomes ".txt"
    std::string bak = File("list.csv.bak", body);
    ASSERT_EQ(0, Import("127.0.0.2", bak));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    EXPECT_TRUE(rx.Complete());
    EXPECT_EQ(ReadFile(dir + "/list.csv.txt"), std::string(rx.Data().begin(), rx.Data().end()));
}

}  // namespace
