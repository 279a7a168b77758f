// Record and replay: a simulated camera's session (handshake, time requests,
// a plate whose lost pieces are asked for again, a white-list import) is
// recorded as a text record and as a capture, then replayed by qvcamsim
// against the library; the answers must be the same, and a changed recorded
// answer must be reported.  Also the capture reader on its own: link types,
// pcapng, and segments out of order.
#include "camsim.h"
#include "pcap.h"
#include "picture.h"
#include "plate_support.h"
#include "replay.h"
#include "run_command.h"
#include "session.h"
#include "testutil.h"
#include "whitelist.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

using namespace camsim;

namespace {

const std::vector<uint8_t> kMissing23 = {0x00, 0x02, 0x01, 0x00, 0x03, 0x01};

std::atomic<int> g_importsDone{0};

void OnImportEnd(char *, int progress, int state)
{
    if (state == QV_WL_DONE && progress == 100) ++g_importsDone;
}

class ReplayTest : public PlateTest {
protected:
    void SetUp() override
    {
        PlateTest::SetUp();
        dir = MakeTempDir("replay");
        OpenGateForEveryPlate();
        g_importsDone = 0;
        InitQVQueryWhiteListProgressCallbackFun(OnImportEnd);
        // A white list of three data frames.
        whiteList = dir + "/list.txt";
        FILE *f = fopen(whiteList.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 70; ++i) fprintf(f, "A%05d,20240101000000,20301231235959\n", i);
        fclose(f);
    }
    void TearDown() override
    {
        PlateTest::TearDown();
        if (!HasFailure()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }

    // The application's answer to a plate, in the record and the replay.
    static void OpenGateForEveryPlate()
    {
        PlateRecorder::SetHook([](const PlateCall &c) {
            std::string name = c.camera;
            qvparkOpen(&name[0]);
        });
    }

    // Once the plate has been delivered (and its gate opened), the
    // application imports the white list, as it does in the replay.
    void ImportAfterPlate(size_t plates)
    {
        ASSERT_TRUE(PlateRecorder::WaitCalls(plates));
        std::string target = "127.0.0.2";
        ASSERT_EQ(qvparkImportWhiteList(&target[0], whiteList.c_str()), 0);
    }

    // The library reported imports imports done (with its callback).
    static bool WaitImportsDone(int imports)
    {
        return WaitUntil([imports] { return g_importsDone == imports; }, 5000);
    }

    // The session as the camera lives it; recorded to rec and cap.
    void RecordSession(const std::string &rec, const std::string &cap)
    {
        RecordTap text;
        PcapTap capture;
        ASSERT_TRUE(text.Open(rec));
        ASSERT_TRUE(capture.Open(cap, kLinkEthernet));
        TeeTap both({&text, &capture});
        Camera cam("127.0.0.2");
        cam.SetTap(&both);
        ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
        ASSERT_TRUE(cam.Handshake());
        ASSERT_TRUE(WaitOnline("127.0.0.2"));
        ASSERT_TRUE(cam.Send(kY, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, 0x100));
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 0x100; }));
        ASSERT_TRUE(cam.Send(kY, {0x00, 0x0B, 0x00, 0x01}, 0x101));
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 0x101; }));
        ASSERT_TRUE(cam.Send(kZ, {0x00, 0x0F, 0x00, 0x02, 0x07}, 0x102));
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 0x102; }));
        ASSERT_TRUE(cam.Send(kZ, {0x00, 0x0F, 0x00, 0x04}, 0x103));
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 0x103; }));

        PlateHeader h;
        h.headerText = "LANE 1";
        h.plate = "\xBE\xA9\x41\x31\x32\x33\x34\x35";   // 京A12345 in GB2312
        h.color = 3;
        h.confidence = 91;
        TailValues tail;
        tail.coord[0] = 10, tail.coord[1] = 20, tail.coord[2] = 230, tail.coord[3] = 90;
        std::vector<uint8_t> picture = BuildPicture(5000, &tail);
        h.imageSize = static_cast<uint32_t>(picture.size());
        TransferPlan plan;
        plan.lost = {{2, 3}};
        TransferResult r = SendPicture(cam, 0x65E6B4FB, LongHeader(h), picture, plan);
        ASSERT_TRUE(r.completed);
        ASSERT_EQ(r.lastReplies.size(), 2u);
        EXPECT_EQ(r.lastReplies[0], kMissing23);
        ASSERT_TRUE(cam.WaitForCommand(kR).has_value());

        ImportAfterPlate(1);
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        ASSERT_TRUE(rx.Complete());
        ASSERT_EQ(rx.FrameSizes().size(), 3u);
        ASSERT_TRUE(WaitImportsDone(1));
        ASSERT_TRUE(cam.Send(kY, {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, 0x05, 0x01, 0x02}));
        ASSERT_TRUE(cam.Send(kY, {0x00, 0x0B, 0x00, 0x01}, 0x104));
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 0x104; }));
        cam.Close();
        ASSERT_TRUE(WaitOffline("127.0.0.2"));
    }

    // qvcamsim --replay with the application's part (the import after the
    // plate) played meanwhile; returns qvcamsim's exit status.
    int ReplayAgainstLibrary(const std::string &file, const std::string &extra,
                             std::string *out)
    {
        PlateRecorder::Clear();
        OpenGateForEveryPlate();
        std::string cmd = BuiltTool("qvcamsim") + " --replay '" + file + "' --port " +
                          std::to_string(port) + " --first-ip 127.0.0.2 " + extra + " 2>&1";
        auto run = std::async(std::launch::async, [cmd, out] { return RunCommand(cmd, out); });
        bool online = WaitOnline("127.0.0.2", 5000);
        if (online && PlateRecorder::WaitCalls(1, 8000)) {
            std::string target = "127.0.0.2";
            qvparkImportWhiteList(&target[0], whiteList.c_str());
        }
        int rc = run.get();
        EXPECT_TRUE(online) << *out;
        EXPECT_TRUE(WaitOffline("127.0.0.2"));
        return rc;
    }

    std::string dir, whiteList;
};

bool HasAnswer(const std::vector<Answer> &answers, uint8_t command,
               const std::vector<uint8_t> &payload)
{
    for (const Answer &a : answers)
        if (a.decoded && a.frame.command == command && a.frame.payload == payload) return true;
    return false;
}

size_t Count(const std::vector<Answer> &answers, uint8_t command)
{
    size_t n = 0;
    for (const Answer &a : answers) n += a.decoded && a.frame.command == command;
    return n;
}

TEST_F(ReplayTest, RecordedSessionReplaysWithTheSameAnswersFromRecordAndCapture)
{
    const std::string rec = dir + "/lane1.rec", cap = dir + "/lane1.pcap";
    RecordSession(rec, cap);
    if (HasFailure()) return;

    // The record and the capture hold the same session: lost pieces asked
    // for again, the white list's header and three data frames.
    Session fromText, fromCapture;
    std::string error;
    ASSERT_TRUE(ReadSession(rec, CaptureChoice(), &fromText, &error)) << error;
    ASSERT_TRUE(ReadSession(cap, CaptureChoice(), &fromCapture, &error)) << error;
    EXPECT_EQ(fromCapture.serverPort, port);
    EXPECT_EQ(fromCapture.cameraIp, "127.0.0.2");
    std::vector<Answer> answers = RecordedAnswers(fromText);
    EXPECT_TRUE(HasAnswer(answers, kJ, kMissing23));
    EXPECT_TRUE(HasAnswer(answers, kJ, {}));
    EXPECT_EQ(Count(answers, k151), 4u);
    EXPECT_EQ(Count(answers, kR), 1u);
    std::vector<Answer> capAnswers = RecordedAnswers(fromCapture);
    size_t same = 0;
    EXPECT_TRUE(CompareAnswers(answers, capAnswers, &same).empty());
    EXPECT_EQ(same, answers.size());

    // Recorded pacing from the text record, as fast as possible from the
    // capture.
    std::string out;
    EXPECT_EQ(ReplayAgainstLibrary(rec, "", &out), 0) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "0") << out;
    EXPECT_EQ(KeyValue(out, "answers_same"), std::to_string(answers.size())) << out;
    EXPECT_EQ(KeyValue(out, "answers_replayed"), std::to_string(answers.size())) << out;
    EXPECT_EQ(KeyValue(out, "steps_sent"), KeyValue(out, "steps")) << out;
    EXPECT_TRUE(WaitImportsDone(2));

    EXPECT_EQ(ReplayAgainstLibrary(cap, "--fast", &out), 0) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "0") << out;
    EXPECT_EQ(KeyValue(out, "answers_same"), std::to_string(answers.size())) << out;
    EXPECT_TRUE(WaitImportsDone(3));
}

// The same session captured by tcpdump on the loopback interface, as an
// engineer captures on site: read back it holds the answers the camera saw,
// and it replays with the same answers.
TEST_F(ReplayTest, TcpdumpLoopbackCaptureReplays)
{
    if (geteuid() != 0) GTEST_SKIP() << "capturing needs root";
    const std::string cap = dir + "/tcpdump.pcap", err = dir + "/tcpdump.err";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        dup2(fd, 1);
        // Each packet written as it comes: nothing waits in buffers at the
        // end.  The ring has a slot of the snap length per packet: 64 MiB
        // keep the kernel from dropping any while other tests load the
        // loopback interface.
        execlp("tcpdump", "tcpdump", "--immediate-mode", "-U", "-B", "65536", "-i", "lo", "-s",
               "0", "-w", cap.c_str(), "tcp",
               "port", std::to_string(port).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    bool listening = WaitUntil([&] { return ReadFile(err).find("listening on") !=
                                            std::string::npos; }, 10000);
    if (listening) RecordSession(dir + "/lane1.rec", dir + "/lane1.pcap");
    // Stopped once the connection's end is in the file.
    bool ended = WaitUntil([&] {
        Session part;
        std::string why;
        return ReadSession(cap, CaptureChoice(), &part, &why) && !part.events.empty() &&
               part.events.back().kind == SessionEvent::kClosedByCamera;
    }, 5000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(listening) << "tcpdump did not start (scripts/deps installs it): "
                           << ReadFile(err);
    EXPECT_TRUE(ended) << ReadFile(err);
    if (HasFailure()) return;

    Session captured, recorded;
    std::string error;
    ASSERT_TRUE(ReadSession(cap, CaptureChoice(), &captured, &error)) << error;
    ASSERT_TRUE(ReadSession(dir + "/lane1.rec", CaptureChoice(), &recorded, &error)) << error;
    EXPECT_TRUE(captured.notes.empty()) << captured.notes[0];
    EXPECT_EQ(captured.serverPort, port);
    std::vector<Answer> want = RecordedAnswers(recorded);
    size_t same = 0;
    EXPECT_TRUE(CompareAnswers(want, RecordedAnswers(captured), &same).empty());
    EXPECT_EQ(same, want.size());

    std::string out;
    EXPECT_EQ(ReplayAgainstLibrary(cap, "--fast", &out), 0) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "0") << out;
    EXPECT_EQ(KeyValue(out, "answers_same"), std::to_string(want.size())) << out;
}

// The recorded missing-piece list is changed to name only piece 2: the
// replay must report that the server's answer differs, and only that.
TEST_F(ReplayTest, ChangedServerAnswerIsReported)
{
    const std::string rec = dir + "/lane1.rec", changed = dir + "/changed.rec";
    RecordSession(rec, dir + "/lane1.pcap");
    if (HasFailure()) return;
    Session s;
    std::string error;
    ASSERT_TRUE(ReadSession(rec, CaptureChoice(), &s, &error)) << error;
    bool edited = false;
    for (SessionEvent &e : s.events) {
        if (e.kind != SessionEvent::kReceived || e.bytes.front() != 0xFB ||
            e.bytes.back() != 0xFE)
            continue;
        std::vector<uint8_t> rebuilt;
        FrameCutter cutter;
        cutter.Feed(e.bytes.data(), e.bytes.size(), [&](const uint8_t *w, size_t n) {
            Frame f;
            if (!DecodeFrame(w, n, &f)) {
                rebuilt.insert(rebuilt.end(), w, w + n);
                return;
            }
            if (f.command == kJ && f.payload == kMissing23) {
                f.payload = {0x00, 0x02, 0x01};
                edited = true;
            }
            std::vector<uint8_t> again = EncodeFrame(f);
            rebuilt.insert(rebuilt.end(), again.begin(), again.end());
        });
        if (edited) {
            e.bytes = rebuilt;
            break;
        }
    }
    ASSERT_TRUE(edited);
    ASSERT_TRUE(WriteSessionText(s, changed));

    std::string out;
    EXPECT_EQ(ReplayAgainstLibrary(changed, "--fast", &out), 1) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "1") << out;
    EXPECT_NE(out.find("DIFFERENCE: J (4A) frame 2 differs"), std::string::npos) << out;
    EXPECT_NE(out.find("6 payload bytes: 00 02 01 00 03 01"), std::string::npos) << out;

    // A recorded gate-open command the server does not send in the replay:
    // reported as missing, and only the first step behind it waits for it.
    ASSERT_TRUE(ReadSession(rec, CaptureChoice(), &s, &error)) << error;
    Frame gate;
    gate.timeStamp = 0x77;
    gate.command = kR;
    gate.payload.assign(32, 0);
    SessionEvent extra;
    extra.kind = SessionEvent::kReceived;
    extra.seconds = s.events[1].seconds;
    extra.bytes = EncodeFrame(gate);
    s.events.insert(s.events.begin() + 2, extra);
    ASSERT_TRUE(WriteSessionText(s, changed));
    EXPECT_EQ(ReplayAgainstLibrary(changed, "--fast --answer-wait 300", &out), 1) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "1") << out;
    EXPECT_EQ(KeyValue(out, "steps_sent"), KeyValue(out, "steps")) << out;
    EXPECT_NE(out.find("DIFFERENCE: R (52) frame 2 missing in the replay"), std::string::npos)
        << out;
    size_t waits = 0;
    for (size_t at = out.find("the record had before it came"); at != std::string::npos;
         at = out.find("the record had before it came", at + 1))
        ++waits;
    EXPECT_EQ(waits, 1u) << out;
}

// A recorded answer the server will not send (a camera-notice answer to a
// frame the camera never sent), just before the answer to the time request:
// once the later answer has come, the step behind them does not wait for
// the missing one, and the missing one is still reported.
TEST_F(ReplayTest, MissingAnswerIsNoticedOnceALaterAnswerCame)
{
    const std::string rec = dir + "/lane1.rec", changed = dir + "/changed.rec";
    RecordSession(rec, dir + "/lane1.pcap");
    if (HasFailure()) return;
    Session s;
    std::string error;
    ASSERT_TRUE(ReadSession(rec, CaptureChoice(), &s, &error)) << error;
    auto timeAnswer = std::find_if(s.events.begin(), s.events.end(), [](const SessionEvent &e) {
        if (e.kind != SessionEvent::kReceived) return false;
        bool found = false;
        FrameCutter cutter;
        cutter.Feed(e.bytes.data(), e.bytes.size(), [&](const uint8_t *w, size_t n) {
            Frame f;
            found = found || (DecodeFrame(w, n, &f) && f.command == kY && f.timeStamp == 0x101);
        });
        return found;
    });
    ASSERT_NE(timeAnswer, s.events.end());
    Frame ghost;
    ghost.timeStamp = 0x999;
    ghost.command = kF;
    ghost.payload = {0x00};
    SessionEvent extra;
    extra.kind = SessionEvent::kReceived;
    extra.seconds = timeAnswer->seconds;
    extra.bytes = EncodeFrame(ghost);
    s.events.insert(timeAnswer, extra);
    ASSERT_TRUE(WriteSessionText(s, changed));

    // The wait is long enough that a frame that can come does come in it.
    std::string out;
    EXPECT_EQ(ReplayAgainstLibrary(changed, "--fast --answer-wait 5000", &out), 1) << out;
    EXPECT_EQ(out.find("the record had before it came"), std::string::npos) << out;
    EXPECT_EQ(KeyValue(out, "differences"), "1") << out;
    EXPECT_NE(out.find("DIFFERENCE: F (46) frame 1 missing in the replay"), std::string::npos)
        << out;
    EXPECT_EQ(KeyValue(out, "steps_sent"), KeyValue(out, "steps")) << out;
    EXPECT_TRUE(WaitImportsDone(2));
}

// A session that does not begin with the camera's handshake cannot be
// replayed: qvcamsim says why and exits 2 (none is taken as "the same").
TEST_F(ReplayTest, SessionWithoutHandshakeIsAnError)
{
    const std::string rec = dir + "/lane1.rec";
    RecordSession(rec, dir + "/lane1.pcap");
    if (HasFailure()) return;
    Session whole;
    std::string error;
    ASSERT_TRUE(ReadSession(rec, CaptureChoice(), &whole, &error)) << error;

    // Begun after the handshake: from the first time request on.
    Session late = whole;
    auto firstY = std::find_if(late.events.begin(), late.events.end(), [](const SessionEvent &e) {
        Frame f;
        return e.kind == SessionEvent::kSent && DecodeFrame(e.bytes.data(), e.bytes.size(), &f) &&
               f.command == kY;
    });
    ASSERT_NE(firstY, late.events.end());
    late.events.erase(late.events.begin(), firstY);
    ASSERT_TRUE(WriteSessionText(late, dir + "/late.rec"));
    // Nothing from the camera at all.
    Session empty = whole;
    empty.events.erase(std::remove_if(empty.events.begin(), empty.events.end(),
                                      [](const SessionEvent &e) {
                                          return e.kind == SessionEvent::kSent ||
                                                 e.kind == SessionEvent::kReceived;
                                      }),
                       empty.events.end());
    ASSERT_TRUE(WriteSessionText(empty, dir + "/empty.rec"));
    // A capture begun mid-connection (no SYN, so the port is given).
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(dir + "/late.pcap"));
        PcapConnection c(w, "127.0.0.2", 41000, "127.0.0.1", 9000);
        Frame y;
        y.command = kY;
        y.timeStamp = 0x101;
        y.payload = {0x00, 0x0B, 0x00, 0x01};
        c.FromCamera(1000.0, EncodeFrame(y));
        c.Close(1000.5, false);
    }
    struct Case {
        const char *file, *extra, *says;
    } cases[] = {
        {"late.rec", "", "lacks the camera's handshake"},
        {"empty.rec", "", "the camera sent no frame"},
        {"late.pcap", "--capture-port 9000", "lacks the camera's handshake"},
    };
    for (const Case &c : cases) {
        std::string out;
        std::string cmd = BuiltTool("qvcamsim") + " --replay '" + dir + "/" + c.file +
                          "' --port " + std::to_string(port) + " --first-ip 127.0.0.2 --fast " +
                          "--answer-wait 300 " + c.extra + " 2>&1";
        EXPECT_EQ(RunCommand(cmd, &out), 2) << c.file << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.file << ": " << out;
        EXPECT_EQ(out.find("[qvcamsim replay]"), std::string::npos) << c.file << ": " << out;
    }
}

// The comparison rule on its own: serial numbers and time values may
// differ, everything else may not.
TEST(ReplayCompare, SerialsAndTimesMayDifferOtherFieldsMayNot)
{
    auto answer = [](uint32_t ts, uint8_t cmd, std::vector<uint8_t> p) {
        Answer a;
        a.frame.timeStamp = ts;
        a.frame.command = cmd;
        a.frame.payload = std::move(p);
        return a;
    };
    std::vector<uint8_t> time1 = {0x00, 0x0B, 0x00, 0x01}, time2 = time1;
    for (char c : std::string("20240305060027")) time1.push_back(static_cast<uint8_t>(c));
    for (char c : std::string("20261224121500")) time2.push_back(static_cast<uint8_t>(c));
    std::vector<uint8_t> notTime = time1;
    notTime[6] = 'x';
    struct Case {
        const char *what;
        Answer recorded, replayed;
        bool same;
    } cases[] = {
        {"gate command, other serial", answer(5, kR, std::vector<uint8_t>(32)),
         answer(9, kR, std::vector<uint8_t>(32)), true},
        {"answer, other timeStamp", answer(5, kJ, {0x00}), answer(6, kJ, {0x00}), false},
        {"answer, other payload", answer(5, kJ, {0x00, 0x02, 0x01}), answer(5, kJ, {}), false},
        {"time answer, other time", answer(7, kY, time1), answer(7, kY, time2), true},
        {"time answer, not a time", answer(7, kY, time1), answer(7, kY, notTime), false},
        {"capture all, other serial", answer(3, kG, {1, 1, 0, 0, 0, 3}),
         answer(8, kG, {1, 1, 0, 0, 0, 8}), true},
    };
    for (const Case &c : cases) {
        size_t same = 0;
        std::vector<std::string> d = CompareAnswers({c.recorded}, {c.replayed}, &same);
        EXPECT_EQ(d.empty(), c.same) << c.what;
        EXPECT_EQ(same, c.same ? 1u : 0u) << c.what;
    }
    // Frames of different groups may come in another order; within a
    // group the order counts.
    size_t same = 0;
    EXPECT_TRUE(CompareAnswers({answer(1, kC, {0}), answer(2, kV, {})},
                               {answer(9, kV, {}), answer(1, kC, {0})}, &same)
                    .empty());
    EXPECT_EQ(CompareAnswers({answer(1, kJ, {0}), answer(1, kJ, {})},
                             {answer(1, kJ, {}), answer(1, kJ, {0})}, &same)
                  .size(),
              2u);

    // A long group (past the exact comparison's size) with one frame
    // missing and one changed: two differences, the rest the same.
    std::vector<Answer> rec, rep;
    for (uint32_t i = 0; i < 2500; ++i) {
        rec.push_back(answer(i, kJ, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
        if (i == 1000) continue;
        rep.push_back(rec.back());
        if (i == 2000) rep.back().frame.payload = {0xEE};
    }
    std::vector<std::string> d = CompareAnswers(rec, rep, &same);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(same, 2498u);
    EXPECT_NE(d[0].find("frame 1001 missing in the replay"), std::string::npos) << d[0];
    EXPECT_NE(d[1].find("frame 2001 differs"), std::string::npos) << d[1];
}

// A difference shows, beside the bytes, what the camera makes of the frame,
// its texts decoded from GB2312 to UTF-8; bytes that are no text are shown
// escaped, never as they are.
TEST(ReplayCompare, DifferencesShowDecodedTexts)
{
    auto frame = [](uint8_t cmd, std::vector<uint8_t> head, const std::string &text) {
        Answer a;
        a.frame.timeStamp = 7;
        a.frame.command = cmd;
        a.frame.payload = std::move(head);
        a.frame.payload.insert(a.frame.payload.end(), text.begin(), text.end());
        return a;
    };
    auto voice = [&](const std::string &gb) {
        return frame(kZ, {0x00, 0x0F, 0x00, 0x07, 0x01, 0x00, static_cast<uint8_t>(gb.size())},
                     gb);
    };
    auto led = [&](const std::string &gb) {
        return frame(kZ, {0x00, 0x0F, 0x00, 0x01, 0x01}, gb);
    };
    struct Case {
        const char *what;
        Answer recorded, replayed;
        std::vector<std::string> shown, notShown;
    } cases[] = {
        {"voice text", voice("京A12345欢迎光临"), voice("京A12345一路平安"),
         {u8"decoded: voice (interrupt 1): 京A12345欢迎光临",
          u8"decoded: voice (interrupt 1): 京A12345一路平安"}, {}},
        {"LED text", led("01|欢迎光临;"), led("01|非授权车辆;"),
         {u8"decoded: LED text: 01|欢迎光临;", u8"decoded: LED text: 01|非授权车辆;"}, {}},
        {"control bytes and bytes of no character", led("01|\x1b[2J\n\r;"),
         led("01|\xff\xfe\x80;"),
         {"decoded: LED text: 01|\\x1b[2J\\x0a\\x0d;", "\\xff\\xfe\\x80;"}, {"\x1b"}},
        {"a frame of no text: no decoded line that repeats the bytes",
         frame(kZ, {0x12, 0x34, 0x56, 0x78, 0x01}, ""), frame(kZ, {0x12, 0x34, 0x56, 0x78, 0x02}, ""),
         {"5 payload bytes: 12 34 56 78 01"}, {"decoded"}},
    };
    for (const Case &c : cases) {
        size_t same = 0;
        std::vector<std::string> d = CompareAnswers({c.recorded}, {c.replayed}, &same);
        ASSERT_EQ(d.size(), 1u) << c.what;
        for (const std::string &want : c.shown)
            EXPECT_NE(d[0].find(want), std::string::npos) << c.what << ": " << d[0];
        for (const std::string &not_ : c.notShown)
            EXPECT_EQ(d[0].find(not_), std::string::npos) << c.what << ": " << d[0];
        // One line for the group, one for each side.
        EXPECT_EQ(std::count(d[0].begin(), d[0].end(), '\n'), 2) << c.what << ": " << d[0];
        for (char ch : d[0])
            EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << c.what;
    }
}

// One session written in every link type reads back the same; segments
// out of order, overlapping or sent twice give each byte once.
TEST(ReplayCapture, LinkTypesAndSegmentOrder)
{
    std::string dir = MakeTempDir("pcapread");
    Frame c;
    c.command = kC;
    c.payload = {0, 0, 0, 0};
    const std::vector<uint8_t> up = EncodeFrame(c);
    c.payload = {0, 4, 0};
    const std::vector<uint8_t> down = EncodeFrame(c);
    for (uint32_t link : {kLinkNull, kLinkEthernet, kLinkRaw, kLinkLoop, kLinkLinuxSll,
                          kLinkLinuxSll2}) {
        std::string path = dir + "/l" + std::to_string(link) + ".pcap";
        {
            PcapWriter w;
            ASSERT_TRUE(w.Open(path, link));
            PcapConnection conn(w, "10.1.2.3", 40000, "10.1.2.1", 9000);
            conn.Open(1000.0);
            conn.FromCamera(1000.5, up);
            conn.FromServer(1000.75, down);
            conn.Close(1001.0, true);
        }
        Session s;
        std::string error;
        ASSERT_TRUE(ReadSession(path, CaptureChoice(), &s, &error)) << link << ": " << error;
        EXPECT_EQ(s.cameraIp, "10.1.2.3") << link;
        EXPECT_EQ(s.serverPort, 9000) << link;
        ASSERT_EQ(s.events.size(), 3u) << link;
        EXPECT_EQ(s.events[0].kind, SessionEvent::kSent);
        EXPECT_EQ(s.events[0].bytes, up);
        EXPECT_NEAR(s.events[0].seconds, 0.5, 1e-5);
        EXPECT_EQ(s.events[1].kind, SessionEvent::kReceived);
        EXPECT_EQ(s.events[1].bytes, down);
        EXPECT_EQ(s.events[2].kind, SessionEvent::kClosedByServer);
        // The same as pcapng, as Wireshark and dumpcap write it.
        if (link != kLinkEthernet) continue;
        std::string ng = dir + "/l1.pcapng", out;
        ASSERT_EQ(RunCommand("editcap -F pcapng '" + path + "' '" + ng + "'", &out), 0) << out;
        Session n;
        ASSERT_TRUE(ReadSession(ng, CaptureChoice(), &n, &error)) << error;
        ASSERT_EQ(n.events.size(), 3u);
        EXPECT_EQ(n.events[1].bytes, down);
        EXPECT_NEAR(n.events[1].seconds, 0.75, 1e-5);
        EXPECT_EQ(n.cameraIp, "10.1.2.3");
    }

    // Camera bytes 0..7 as: 4..7, then 0..5 (overlap), then 0..3 again.
    std::string path = dir + "/order.pcap";
    const std::vector<uint8_t> bytes = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(path));
        w.Segment(1, "10.0.0.2", 5000, "10.0.0.1", 7000, 100, 0, kTcpSyn, nullptr, 0);
        w.Segment(2, "10.0.0.2", 5000, "10.0.0.1", 7000, 105, 1, kTcpAck, &bytes[4], 4);
        w.Segment(3, "10.0.0.2", 5000, "10.0.0.1", 7000, 101, 1, kTcpAck, &bytes[0], 6);
        w.Segment(4, "10.0.0.2", 5000, "10.0.0.1", 7000, 101, 1, kTcpAck, &bytes[0], 4);
    }
    Session s;
    std::string error;
    ASSERT_TRUE(ReadSession(path, CaptureChoice(), &s, &error)) << error;
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].bytes, bytes);
    EXPECT_NEAR(s.events[0].seconds, 2.0, 1e-5);   // complete when the gap was filled
    // Without the SYN the server's port must be given.
    CaptureChoice choice;
    choice.serverPort = 7000;
    ASSERT_TRUE(ReadSession(path, choice, &s, &error)) << error;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
