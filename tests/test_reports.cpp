// The cameras' Y and Z frames through real TCP: state reports reaching the
// device-state callback, time replies, the capability exchange, printed
// codes, fixed replies and silence for everything else.
#include "cmd_testkit.h"

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace {

// One callback call, copied out of the raw pointers, so a test can look at it after the callback
// has returned.
struct Report {
    std::string name;
    Bytes signal, state;
};

// g_mu guards g_reports alone and g_cv announces its growth. The flags and the result below are
// atomics because the callback touches them before it takes g_mu.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Report> g_reports;
std::atomic<bool> g_lockHeldInCallback{false};
std::atomic<bool> g_openFromCallback{false};
std::atomic<int> g_openResult{1};

// The order matters: the lock check and the optional gate command finish before the report is
// pushed. A test that has got a report from NextReport can therefore read g_lockHeldInCallback and
// g_openResult at once, without waiting again.
void RecordState(char *name, unsigned char *signal, unsigned char *state)
{
    // Only ever set here, never cleared, so one check at the end of a test covers all the
    // callbacks before it.
    if (Ipinfo_Mutex_HeldByMe())
        g_lockHeldInCallback = true;
    // Called before g_mu is taken, so no library call runs under the tests' own mutex.
    if (g_openFromCallback)
        g_openResult = qvparkOpen(name);
    std::lock_guard<std::mutex> lock(g_mu);
    // Reads exactly four signal bytes and two state bytes; the arrays handed to the callback must
    // be at least that long.
    g_reports.push_back({name, Bytes(signal, signal + 4), Bytes(state, state + 2)});
    g_cv.notify_all();
}

// Waits until report number index (from 0, counted since SetUp) exists and returns a copy of it.
// Nothing is consumed: the same index gives the same report again, and the caller does the
// counting. A timeout gives nullopt.
std::optional<Report> NextReport(size_t index, int timeoutMs = 3000)
{
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return g_reports.size() > index; }))
        return std::nullopt;
    return g_reports[index];
}

// Fourteen digits of local time, year first: 5 March 2024, 06:00:27 becomes 20240305060027.
// tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string LocalTimeText(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    snprintf(text, sizeof text, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Clears the recorded reports and flags before each test, since they are globals that outlive the
// fixture. Tests install RecordState themselves, because one of them needs a time without a
// callback.
class Reports : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        std::lock_guard<std::mutex> lock(g_mu);
        g_reports.clear();
        g_lockHeldInCallback = false;
        g_openFromCallback = false;
        // Starts at 1 so that a 0 seen later proves qvparkOpen was really called and succeeded.
        g_openResult = 1;
    }

    // A request that is always answered; its reply must be the very next
    // frame, so nothing was sent before it.
    void ExpectOnlyMarkerNext(camsim::Camera &cam, uint32_t serial)
    {
        // The reply is 16 bytes, the four request bytes and twelve zeros. A failed ASSERT leaves
        // only this helper; the calling test goes on.
        ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x05}, serial));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kZ);
        EXPECT_EQ(f->timeStamp, serial) << "an unexpected frame came first";
        EXPECT_EQ(camsim::Hex(f->payload), camsim::Hex(Cat({0x00, 0x0F, 0x00, 0x05}, Bytes(12, 0))));
    }
};

}  // namespace

// Each case sends three frames: the leftovers, the report under test and a marker report. A
// delivered case adds two reports to the list and a silent one only the marker's, so silence is
// proved without waiting for a timeout.
TEST_F(Reports, StateReportsReachTheCallback)
{
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(RecordState));
    camsim::Camera &cam = Online("127.0.0.2");
    // Type 1 with value 3 gives state {1, 1} and no signals, a result that none of the cases
    // expects for itself.
    const Bytes marker = {0x00, 0x0A, 0x00, 0x04, 0x02, 0x01, 0x03};
    struct Case {
        const char *what;
        Bytes payload;
        bool delivered;
        Bytes signal, state;
    };
    // After the four header bytes comes a length in bytes, then pairs of type and value. Type 0
    // fills signal from the low four bits, lowest first: 0x05 gives {1, 0, 1, 0}. Type 1 fills
    // state from the low two: 0x02 gives {0, 1}. Length 3 counts as one pair and length 1 as none.
    // A later pair of the same type replaces the earlier one: 0x01 then 0x02 gives {0, 1}, not {1,
    // 1}. Whether the callback runs depends on the announced length, so a report that announces
    // pairs but holds none is still delivered, all zero.
    const Case cases[] = {
        {"both entries", {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, 0x05, 0x01, 0x02}, true,
         {1, 0, 1, 0}, {0, 1}},
        {"no entries", {0x00, 0x0A, 0x00, 0x04, 0x00}, false, {}, {}},
        {"length 1: no entry", {0x00, 0x0A, 0x00, 0x04, 0x01, 0x00, 0x0F}, false, {}, {}},
        {"other type only", {0x00, 0x0A, 0x00, 0x04, 0x02, 0x07, 0x01}, true, {0, 0, 0, 0}, {0, 0}},
        {"second wins", {0x00, 0x0A, 0x00, 0x04, 0x04, 0x01, 0x01, 0x01, 0x02}, true,
         {0, 0, 0, 0}, {0, 1}},
        {"high bits unused", {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, 0xF8, 0x01, 0xFC}, true,
         {0, 0, 0, 1}, {0, 0}},
        {"odd length", {0x00, 0x0A, 0x00, 0x04, 0x03, 0x00, 0x03, 0x01}, true, {1, 1, 0, 0}, {0, 0}},
        // Announces three entries, holds one: only that one is read.
        {"truncated", {0x00, 0x0A, 0x00, 0x04, 0x06, 0x00, 0x0F}, true, {1, 1, 1, 1}, {0, 0}},
        {"announced, none held", {0x00, 0x0A, 0x00, 0x04, 0x04}, true, {0, 0, 0, 0}, {0, 0}},
        {"header only", {0x00, 0x0A, 0x00, 0x04}, false, {}, {}},
        {"short header", {0x00, 0x0A, 0x00}, false, {}, {}},
    };
    // A frame that is taken silently, leaving state entries (type 1, value 3)
    // behind in the receiver's buffers: a report must not read past its end.
    Bytes leftovers = {0x00, 0x06, 0x00, 0x09, 0x00};
    // The pairs start at byte 5, where a report's pairs start too. Reading on past the "truncated"
    // report would thus meet 01 03 and turn its state from {0, 0} into {1, 1}.
    for (int k = 0; k < 8; ++k)
        leftovers = Cat(leftovers, {0x01, 0x03});
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sent anew for each case, since the frames of the case before may have overwritten the
        // earlier leftovers.
        ASSERT_TRUE(cam.Send(camsim::kY, leftovers));
        ASSERT_TRUE(cam.Send(camsim::kY, c.payload));
        ASSERT_TRUE(cam.Send(camsim::kY, marker));
        // For a silent case this is already the marker's report; for a delivered one it is the
        // case's own, and the marker's follows.
        auto r = NextReport(seen++);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->name, "127.0.0.2");
        if (c.delivered) {
            EXPECT_EQ(r->signal, c.signal);
            EXPECT_EQ(r->state, c.state);
            r = NextReport(seen++);
            ASSERT_TRUE(r.has_value());
        }
        // The marker's flags: nothing else came in between.
        EXPECT_EQ(r->signal, (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(r->state, (Bytes{1, 1}));
    }
    EXPECT_FALSE(g_lockHeldInCallback.load());
    // Reports are never answered.
    ExpectOnlyMarkerNext(cam, 900);
}

TEST_F(Reports, WithoutCallbackAReportIsDropped)
{
    camsim::Camera &cam = Online("127.0.0.2");
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, 0x05, 0x01, 0x02}));
    // The marker's reply shows that the report has been handled before the callback is installed.
    // Without this wait the report could still arrive after the installation and be delivered.
    ExpectOnlyMarkerNext(cam, 901);
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(RecordState));
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x01, 0x03}));
    // Had the first report been kept, it would be number 0 here, with state {0, 1}.
    auto r = NextReport(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, (Bytes{1, 1}));   // the first report left no trace
}

TEST_F(Reports, CallbackMayCommandTheCameraAndSeesItsName)
{
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(RecordState));
    camsim::Camera &cam = Online("127.0.0.2", "LANE1");
    g_openFromCallback = true;
    std::string n = "127.0.0.2";
    ASSERT_EQ(0, qvparkQueryStatus(n.data()));
    // Takes the query's own frame off the queue, so that the next frame read below is the gate
    // command sent from the callback.
    ExpectCommand(Next(cam), camsim::kY, g_TimeStamp.load(), {0x00, 0x0A, 0x00, 0x04});
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x00, 0x01}));
    auto r = NextReport(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "127.0.0.2");
    EXPECT_EQ(g_openResult.load(), 0);
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kR);

    // By device ID the callback gets the ID.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    // g_openFromCallback is still set, so the callback now calls qvparkOpen with the ID. The R
    // frame that follows is the proof that the ID works as a target; g_openResult would still hold
    // 0 from the first call.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x00, 0x01}));
    r = NextReport(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "LANE1");
    f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kR);
    EXPECT_FALSE(g_lockHeldInCallback.load());
}

TEST_F(Reports, YTimeReply)
{
    camsim::Camera &cam = Online("127.0.0.2");
    time_t t0 = time(nullptr);
    // Serial 7, packet count 3 and packet index 2 are unusual on purpose: the reply must carry all
    // three back.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0B, 0x00, 0x01}, 7, 3, 2));
    auto f = Next(cam);
    time_t t1 = time(nullptr);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kY);
    EXPECT_EQ(f->timeStamp, 7u);
    EXPECT_EQ(f->packetCount, 3);
    EXPECT_EQ(f->packetIndex, 2);
    // 200 bytes: four of header, fourteen digits and 182 zeros.
    ASSERT_EQ(200u, f->payload.size());
    EXPECT_EQ(camsim::Hex(Bytes(f->payload.begin(), f->payload.begin() + 4)), "00 0b 00 01");
    std::string text(f->payload.begin() + 4, f->payload.begin() + 18);
    // The clock may tick between request and reply, so the second before and the second after are
    // both accepted.
    std::set<std::string> allowed = {LocalTimeText(t0), LocalTimeText(t1)};
    EXPECT_TRUE(allowed.count(text)) << text;
    EXPECT_EQ(Bytes(f->payload.begin() + 18, f->payload.end()), Bytes(182, 0));
    // The reply is logged with its dump at level 6.
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("[TRACE](Server): Respond(127.0.0.2):" + DumpOf(f->wire).substr(0, 60)) !=
               std::string::npos;
    }));
}

TEST_F(Reports, ZTimeReplies)
{
    camsim::Camera &cam = Online("127.0.0.2");
    time_t t0 = time(nullptr);
    ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x02, 0x07}, 11));
    auto f = Next(cam);
    time_t t1 = time(nullptr);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->timeStamp, 11u);
    // Five bytes copied from the request, then 18 of text: "01|", fourteen digits and ";".
    ASSERT_EQ(23u, f->payload.size());
    EXPECT_EQ(camsim::Hex(Bytes(f->payload.begin(), f->payload.begin() + 5)), "00 0f 00 02 07");
    std::string text(f->payload.begin() + 5, f->payload.end());
    std::set<std::string> allowed = {"01|" + LocalTimeText(t0) + ";", "01|" + LocalTimeText(t1) + ";"};
    EXPECT_TRUE(allowed.count(text)) << text;

    // A request without the byte to copy gets 0 there.
    ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x02}, 12));
    f = Next(cam);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(23u, f->payload.size());
    EXPECT_EQ(f->payload[4], 0);

    // Taken again, as the exchanges above may have used up the earlier second.
    t0 = time(nullptr);
    ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x04}, 13));
    f = Next(cam);
    t1 = time(nullptr);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->timeStamp, 13u);
    // Four header bytes, the Unix time as ten decimal digits and a closing zero byte.
    ASSERT_EQ(15u, f->payload.size());
    EXPECT_EQ(camsim::Hex(Bytes(f->payload.begin(), f->payload.begin() + 4)), "00 0f 00 04");
    std::string digits(f->payload.begin() + 4, f->payload.begin() + 14);
    EXPECT_EQ(f->payload[14], 0);
    std::set<std::string> seconds = {std::to_string(static_cast<long long>(t0)),
                                     std::to_string(static_cast<long long>(t1))};
    EXPECT_TRUE(seconds.count(digits)) << digits;
}

TEST_F(Reports, FixedRepliesAndSilence)
{
    camsim::Camera &cam = Online("127.0.0.2");
    struct Answered { Bytes request; size_t length; };
    // The length is the whole reply's. Only the first four request bytes come back and the rest is
    // zero, so the 01 02 of the last request must not appear.
    const Answered answered[] = {
        {{0x00, 0x0F, 0x00, 0x05}, 16},
        {{0x00, 0x0F, 0x00, 0x06}, 21},
        {{0x00, 0x0F, 0x00, 0x06, 0x01, 0x02}, 21},
    };
    uint32_t serial = 100;
    for (const Answered &a : answered) {
        SCOPED_TRACE(camsim::Hex(a.request));
        ASSERT_TRUE(cam.Send(camsim::kZ, a.request, ++serial));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->timeStamp, serial);
        Bytes want(a.length, 0);
        std::copy(a.request.begin(), a.request.begin() + 4, want.begin());
        EXPECT_EQ(camsim::Hex(f->payload), camsim::Hex(want));
    }
    struct Silent { uint8_t code; Bytes payload; };
    // Several are near misses of answered requests: 00 0B 00 01 is answered as a Y frame but not
    // as Z, and the capability request is answered with 00 00 in its third and fourth bytes but
    // not with 00 01.
    const Silent silent[] = {
        {camsim::kZ, {0x00, 0x0F, 0x00, 0x03}},
        {camsim::kZ, {0x00, 0x0F, 0x00, 0x01, 0x01}},
        {camsim::kZ, {0x00, 0x0A, 0x00, 0x02, 0x01}},
        {camsim::kZ, {0x00, 0x0B, 0x00, 0x01}},
        {camsim::kZ, {0x00, 0x0F, 0x00}},
        {camsim::kZ, {}},
        {camsim::kY, {0x00, 0x0A, 0x00, 0x01, 0x09}},
        {camsim::kY, {0x00, 0x04, 0x00, 0x07}},
        {camsim::kY, {0x00, 0x0B, 0x00, 0x02}},
        {camsim::kY, {0x00, 0x0D, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02}},
        {camsim::kY, {0x00, 0x06, 0x00, 0x03}},
        {camsim::kY, {0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {camsim::kY, {0x00, 0x0F, 0x00, 0x02}},
        {camsim::kY, {0x00, 0x0B}},
        {camsim::kY, {}},
    };
    for (const Silent &s : silent) {
        SCOPED_TRACE(camsim::Hex(s.payload));
        ASSERT_TRUE(cam.Send(s.code, s.payload, ++serial));
        // The marker's serial is one above the silent frame's, for example 105 after 104. A reply
        // to the silent frame would carry 104 and fail the serial check.
        ExpectOnlyMarkerNext(cam, ++serial);
    }
}

TEST_F(Reports, PrintedCodes)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string out;
    {
        StdoutCapture capture;
        ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x06, 0x00, 0x01}));
        ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x06, 0x00, 0x02}));
        ExpectOnlyMarkerNext(cam, 500);   // both handled, nothing answered
        // Read after the marker's reply, when both frames have been handled, and while the capture
        // still exists.
        out = capture.Text();
    }
    EXPECT_NE(out.find("Y-0006-0001\nY-0006-0002\n"), std::string::npos) << out;
}

TEST_F(Reports, CapabilityExchangeRefusesTheNextConnectionMessage)
{
    camsim::Camera &cam = Online("127.0.0.2");
    // Too short to carry the values: ignored, no reply.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x00}));
    ExpectOnlyMarkerNext(cam, 600);
    // The record is looked up and read under the lock, and the pointer is not used once the lock
    // is released; the later check looks it up again.
    Ipinfo_Mutex_lock();
    _IPCAMInfo *r = GetTargetIPCAMInfo(const_cast<char *>("127.0.0.2"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(1, r->capabilityA);
    EXPECT_EQ(2, r->capabilityB);
    Ipinfo_Mutex_unlock();

    // Stores 2 and 2 for the camera. The reply does not echo them: it carries 1 and 2, padded with
    // zeros to 200 bytes.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02}, 601, 1, 0));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kY);
    EXPECT_EQ(f->timeStamp, 601u);
    EXPECT_EQ(camsim::Hex(f->payload),
              camsim::Hex(Cat({0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, Bytes(192, 0))));
    Ipinfo_Mutex_lock();
    r = GetTargetIPCAMInfo(const_cast<char *>("127.0.0.2"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(2, r->capabilityA);
    EXPECT_EQ(2, r->capabilityB);
    Ipinfo_Mutex_unlock();

    // The next C frame refuses the camera: its reply, then no version request.
    std::string out;
    {
        StdoutCapture capture;
        ASSERT_TRUE(cam.Send(camsim::kC, {0x00, 0x00, 0x00, 0x00}, 602));
        f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kC);
        // Waiting for the camera to go offline inside the capture gives the refusal time to be
        // printed before the text is read.
        EXPECT_TRUE(WaitOffline("127.0.0.2"));
        out = capture.Text();
    }
    EXPECT_NE(out.find("127.0.0.2 Not support SDK!!!\n"), std::string::npos) << out;
    EXPECT_TRUE(cam.NothingFor([](const camsim::Frame &f) { return f.command == camsim::kV; }, 200));
    // Whatever it sends next, the camera is dropped.
    ASSERT_TRUE(cam.Send(camsim::kE, {}));
    EXPECT_TRUE(cam.WaitClosed());
}

// Naming by ID, a camera is nameless until its D frame brings the ID and
// the online event: a state report before that is set aside (logged), one
// after it reaches the callback under the ID.
TEST_F(Reports, NoStateReportBeforeTheOnlineEvent)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(RecordState));
    camsim::Camera cam("127.0.0.33");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());   // C and V, no ID yet
    // The link already counts as online here although the online event is still to come, so the
    // link state alone does not decide whether reports are delivered.
    ASSERT_TRUE(WaitUntil([] { return RecordLinkState("127.0.0.33") == QV_LINK_ONLINE; }));
    // Value 1 would give state {1, 0}; the later report uses 3, so the two can be told apart.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x01, 0x01}));
    // Also keeps the order: the early report has been dealt with before the D frame supplies the
    // name.
    EXPECT_TRUE(WaitLog("127.0.0.33: state report before the online event not delivered\n"));
    ASSERT_TRUE(cam.Send(camsim::kD, camsim::Bytes("LANE9"), 950));
    // The reply to the D frame is awaited before the next report goes out.
    ASSERT_TRUE(cam.WaitFor([](const camsim::Frame &f) { return f.timeStamp == 950; }));
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x01, 0x03}));
    auto r = NextReport(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("LANE9", r->name);
    EXPECT_EQ((Bytes{1, 1}), r->state);   // the later report, not the one set aside
    // NextReport has released g_mu by now, so it can be taken again to count the reports.
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(1u, g_reports.size());
}
