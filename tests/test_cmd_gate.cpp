// Gate and device commands through a real TCP camera: the frames the camera
// receives, serials, return codes in check order and the log texts.
#include "cmd_testkit.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// One row of the table for commands that take just a camera name. `function` goes into the
// expected log text, and `codeText` is the code as the log prints it, letter and hex, so 'R' is
// "R:52".
struct SimpleCase {
    const char *function;
    std::function<int(char *)> call;
    uint8_t code;
    Bytes payload;
    const char *codeText;
};

std::vector<SimpleCase> SimpleCases()
{
    // The CaptureImage row ends in four zero bytes because it is sent to a single named camera.
    // With "ALL" those four bytes carry the frame's serial instead, which
    // CaptureAllReachesEveryOnlineCamera checks.
    return {
        {"qvparkOpen", qvparkOpen, camsim::kR, Bytes(32, 0x00), "R:52"},
        {"qvparkClose", qvparkClose, camsim::kZ, {0x00, 0x0A, 0x00, 0x02, 0x01}, "Z:5A"},
        {"qvparkCompelOpen", qvparkCompelOpen, camsim::kL, {}, "L:4C"},
        {"qvparkCompelClose", qvparkCompelClose, camsim::kM, {}, "M:4D"},
        {"qvparkRevert", qvparkRevert, camsim::kO, {}, "O:4F"},
        {"qvparkReboot", qvparkReboot, camsim::kB, {}, "B:42"},
        {"qvparkQueryStatus", qvparkQueryStatus, camsim::kY, {0x00, 0x0A, 0x00, 0x04}, "Y:59"},
        {"CaptureImage", CaptureImage, camsim::kG, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, "G:47"},
    };
}

class Gate : public CmdTest {};

}  // namespace

TEST_F(Gate, EachCommandSendsItsFrameAndLogsIt)
{
    // Both callbacks must be registered before the loop. Without them CaptureImage and
    // qvparkQueryStatus return -4 and send no frame.
    InitQVRecvImageCallbackFun(NoImage);
    InitQVQueryDeviceStateCallbackFun(NoState);
    camsim::Camera &cam = Online("127.0.0.2");
    std::string name = "127.0.0.2";
    for (const SimpleCase &c : SimpleCases()) {
        SCOPED_TRACE(c.function);
        // g_TimeStamp holds the serial used last, so the next frame must carry this value plus
        // one. It is read again for each row because each successful call moves it on.
        unsigned int before = g_TimeStamp.load();
        ASSERT_EQ(0, c.call(name.data()));
        auto f = Next(cam);
        ExpectCommand(f, c.code, before + 1, c.payload);
        ASSERT_TRUE(f.has_value());
        // The dump is compared with the raw wire bytes, not the decoded payload, so the log has to
        // show the frame as it went out, escapes included.
        EXPECT_TRUE(LogHas("[DEBUG]", "Send(127.0.0.2):" + DumpOf(f->wire) + "\n"));
        EXPECT_TRUE(LogHas("[INFO]", std::string("127.0.0.2调用") + c.function + "(" +
                                         c.codeText + ")成功\n"));
    }
}

TEST_F(Gate, SuccessAndFailureTextsByteForByte)
{
    // The expected texts here are spelled as byte escapes, so they do not depend on the character
    // set the compiler uses for literals. The other tests write the Chinese text directly and
    // would follow a change of that set.
    camsim::Camera &cam = Online("127.0.0.2");
    std::string name = "127.0.0.2";
    ASSERT_EQ(0, qvparkOpen(name.data()));
    ASSERT_TRUE(Next(cam).has_value());
    // GB2312: 调 B5F7, 用 D3C3, 成 B3C9, 功 B9A6.
    EXPECT_NE(Log().find("(Server): 127.0.0.2\xB5\xF7\xD3\xC3qvparkOpen(R:52)"
                         "\xB3\xC9\xB9\xA6\n"),
              std::string::npos);

    // This address has no connection at all, so the name check passes and the look-up fails with
    // -2.
    std::string absent = "127.0.0.9";
    ASSERT_EQ(-2, qvparkOpen(absent.data()));
    // "：" is the full-width colon A3BA.
    EXPECT_NE(Log().find("[ERROR](Server): 127.0.0.9\xB5\xF7\xD3\xC3qvparkOpen "
                         "\xB7\xB5\xBB\xD8\xD6\xB5 -2\xA3\xBA"
                         "\xCE\xB4\xC4\xDC\xBB\xF1\xC8\xA1\xB8\xC3IP\xCF\xE0\xB9\xD8"
                         "\xCD\xF8\xC2\xE7\xD0\xC5\xCF\xA2\n"),
              std::string::npos);
}

TEST_F(Gate, NoOnlineCameraGivesMinusTwoWithItsText)
{
    InitQVRecvImageCallbackFun(NoImage);
    InitQVQueryDeviceStateCallbackFun(NoState);
    camsim::Camera &cam = Online("127.0.0.2");
    Connected("127.0.0.3");   // connected, never online
    unsigned int before = g_TimeStamp.load();
    // One address is unknown and the other has a connection that is not online. Both must give the
    // same code and the same text, so a caller cannot tell them apart.
    for (const char *target : {"127.0.0.9", "127.0.0.3"}) {
        for (const SimpleCase &c : SimpleCases()) {
            SCOPED_TRACE(std::string(c.function) + " " + target);
            std::string t = target;
            EXPECT_EQ(-2, c.call(t.data()));
            EXPECT_TRUE(LogHas("[ERROR]", t + "调用" + c.function +
                                              " 返回值 -2：未能获取该IP相关网络信息\n"));
        }
    }
    // qvparkGetVersion takes a second argument and so does not fit the SimpleCase table; it is
    // checked by itself.
    char version[20];
    std::string t = "127.0.0.9";
    EXPECT_EQ(-2, qvparkGetVersion(t.data(), version));
    EXPECT_TRUE(LogHas("[ERROR]", "127.0.0.9调用qvparkGetVersion 返回值 -2：未能获取该IP相关网络信息\n"));
    // No serial is drawn when the look-up fails: after all these refused calls the counter stands
    // where it was.
    EXPECT_EQ(before, g_TimeStamp.load());
    // The last argument is the number of serials used since `before`. Tests of calls that draw a
    // serial and then refuse pass 1 or 3 here.
    ExpectNothingSentSince(cam, "127.0.0.2", before, 0);
}

TEST_F(Gate, BadNamesGiveMinusOneAndLogNothing)
{
    InitQVRecvImageCallbackFun(NoImage);
    InitQVQueryDeviceStateCallbackFun(NoState);
    camsim::Camera &cam = Online("127.0.0.2", "CAM01");
    unsigned int before = g_TimeStamp.load();
    std::string logBefore = Log();
    // These cover an empty name, too few and too many parts, a part above 255, and plain words.
    // "CAM01" is the ID of the online camera, yet it is refused because names are read as
    // addresses until the mode is changed.
    for (const char *bad : {"", "127.0.0", "127.0.0.2.1", "256.0.0.1", "CAM01", "abc"}) {
        for (const SimpleCase &c : SimpleCases()) {
            SCOPED_TRACE(std::string(c.function) + " '" + bad + "'");
            std::string t = bad;
            EXPECT_EQ(-1, c.call(t.data()));
        }
    }
    for (const SimpleCase &c : SimpleCases())
        EXPECT_EQ(-1, c.call(nullptr)) << c.function;
    char version[20];
    std::string good = "127.0.0.2";
    // Either null pointer is refused with -1, the output buffer as well as the name.
    EXPECT_EQ(-1, qvparkGetVersion(nullptr, version));
    EXPECT_EQ(-1, qvparkGetVersion(good.data(), nullptr));
    // Comparing the whole log proves that a -1 adds no line under any level, where -2 does leave
    // an error line.
    EXPECT_EQ(logBefore, Log());
    EXPECT_EQ(before, g_TimeStamp.load());

    // By device ID an address text fails, the ID passes.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    // The address belongs to the online camera, but in ID mode it is not an acceptable name and
    // gives -1, not -2.
    EXPECT_EQ(-1, qvparkOpen(good.data()));
    std::string id = "CAM01";
    ASSERT_EQ(0, qvparkOpen(id.data()));
    // The expected serial is still before + 1, so the refused address call just above used none.
    ExpectCommand(Next(cam), camsim::kR, before + 1, Bytes(32, 0));
    EXPECT_TRUE(LogHas("[INFO]", "CAM01调用qvparkOpen(R:52)成功\n"));
    // The log names the camera by the text the caller passed, here the ID and not the address.
    EXPECT_TRUE(LogHas("[DEBUG]", "Send(CAM01):"));
}

TEST_F(Gate, SerialsFollowEachOtherAcrossFunctions)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    std::string zf1 = "01|1;";
    std::string voice = "hello";
    // The calls mix gate, LED, voice and camera functions on purpose: they must all draw from the
    // one counter g_TimeStamp. A counter per function would repeat numbers here.
    std::vector<std::function<int()>> calls = {
        [&] { return qvparkOpen(n.data()); },
        [&] { return qvparkLedShow(n.data(), zf1.data()); },
        [&] { return qvparkLedShow_ZF1(n.data(), zf1.data()); },
        [&] { return qvVoiceSetting(n.data(), 5, 5, 5, 0, 0); },
        [&] { return qvBroadcastContent(n.data(), 0, voice.data()); },
        [&] { return qvparkEnableCamera(n.data(), 1); },
        [&] { return qvparkRevert(n.data()); },
    };
    // Taken before the first call, so call i must carry first + i. With seven calls the last
    // serial is first + 6.
    unsigned int first = g_TimeStamp.load() + 1;
    for (auto &call : calls)
        ASSERT_EQ(0, call());
    // The frames are read after all the calls are made, which also checks that they arrive in the
    // order of the calls.
    for (size_t i = 0; i < calls.size(); ++i) {
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value()) << i;
        EXPECT_EQ(f->timeStamp, first + i) << i;
    }
}

TEST_F(Gate, CaptureNeedsThePlateResultCallback)
{
    camsim::Camera &cam = Online("127.0.0.2");
    unsigned int before = g_TimeStamp.load();
    std::string logBefore = Log();
    std::string n = "127.0.0.2", all = "ALL", absent = "127.0.0.9", bad = "x";
    // No image callback is registered in this test. The refusal is the same for one camera, for
    // "ALL" and for an address that is not connected.
    EXPECT_EQ(-4, CaptureImage(n.data()));
    EXPECT_EQ(-4, CaptureImage(all.data()));
    EXPECT_EQ(-4, CaptureImage(absent.data()));   // -4 before the look-up
    EXPECT_EQ(-1, CaptureImage(bad.data()));      // the name check first
    // Neither refusal is logged. qvparkQueryStatus differs: its -4 for a missing callback does
    // leave an error line.
    EXPECT_EQ(logBefore, Log());
    ExpectNothingSentSince(cam, n, before, 0);
}

TEST_F(Gate, CaptureAllReachesEveryOnlineCamera)
{
    InitQVRecvImageCallbackFun(NoImage);
    std::vector<camsim::Camera *> cams;
    // The cameras are brought online one after the other, which fixes the order of their slots and
    // so the order of the serials checked below.
    for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        cams.push_back(&Online(ip));
    Connected("127.0.0.5");   // not online: left out
    unsigned int before = g_TimeStamp.load();
    std::string all = "ALL";
    ASSERT_EQ(0, CaptureImage(all.data()));
    // One serial is drawn per online camera. The fourth connection is not online and must not use
    // one up.
    EXPECT_EQ(before + 3, g_TimeStamp.load());
    std::vector<uint32_t> serials;
    std::string log = Log();
    for (camsim::Camera *cam : cams) {
        auto f = Next(*cam);
        ASSERT_TRUE(f.has_value());
        // The serial is taken from the frame and then used to build the expected payload, high
        // byte first: serial 0x0102 gives 00 00 01 02. The comparison after the loop checks that
        // the serials themselves are right.
        uint32_t s = f->timeStamp;
        serials.push_back(s);
        // Each frame carries its own serial as capture number.
        ExpectCommand(f, camsim::kG, s,
                      {0x01, 0x01, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8),
                       uint8_t(s)});
        EXPECT_NE(log.find(Line("[DEBUG]", "Send(ALL):" + DumpOf(f->wire) + "\n")),
                  std::string::npos);
    }
    // Slot order is accept order.
    EXPECT_EQ(serials, (std::vector<uint32_t>{before + 1, before + 2, before + 3}));
    // There is one debug line per frame but a single success line for the whole call, and both say
    // "ALL" where a camera name would stand.
    EXPECT_EQ(3u, CountOf(log, "Send(ALL):"));
    EXPECT_EQ(1u, CountOf(log, Line("[INFO]", "ALL调用CaptureImage(G:47)成功\n")));

    // "ALL" also by device ID.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    ASSERT_EQ(0, CaptureImage(all.data()));
    // The name "ALL" is accepted in both naming modes, so all three cameras must get a second
    // capture frame.
    for (camsim::Camera *cam : cams) {
        auto f = Next(*cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kG);
    }
}

TEST_F(Gate, CaptureAllWithoutCamerasStillSucceeds)
{
    InitQVRecvImageCallbackFun(NoImage);
    unsigned int before = g_TimeStamp.load();
    std::string all = "ALL";
    // With nobody online there is nothing to send, yet the call returns 0 and logs success. A
    // return of 0 for "ALL" therefore does not prove that a frame went out.
    EXPECT_EQ(0, CaptureImage(all.data()));
    EXPECT_EQ(before, g_TimeStamp.load());
    EXPECT_EQ(0u, CountOf(Log(), "Send(ALL):"));
    EXPECT_TRUE(LogHas("[INFO]", "ALL调用CaptureImage(G:47)成功\n"));
}

TEST_F(Gate, QueryStatusNeedsTheDeviceStateCallback)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    unsigned int before = g_TimeStamp.load();
    std::string out;
    {
        // The capture lives in its own block so that standard output is restored before the checks
        // print anything.
        StdoutCapture capture;
        EXPECT_EQ(-4, qvparkQueryStatus(n.data()));
        out = capture.Text();
    }
    // This refusal is reported twice, as a plain line on standard output and as an error in the
    // log.
    EXPECT_EQ("no init QuerySignalAndStateCallback !\n", out);
    EXPECT_TRUE(LogHas("[ERROR]", "127.0.0.2调用qvparkQueryStatus 返回值 -4：未注册对应的回调函数\n"));
    std::string bad = "nope";
    EXPECT_EQ(-1, qvparkQueryStatus(bad.data()));   // name check before the callback
    ExpectNothingSentSince(cam, n, before, 0);
}

TEST_F(Gate, GetVersionCopiesEighteenBytesAndSendsNothing)
{
    struct Case { std::string ip, version, expected; };
    // The long version is cut twice: 19 characters are stored, ending in "123", and 18 are
    // returned, ending in "12".
    const Case cases[] = {
        {"127.0.0.2", "HWE.CN.VE.A.1.0", "HWE.CN.VE.A.1.0"},
        // Stored cut to 19 characters, returned cut to 18.
        {"127.0.0.3", "HWE.CN.VE.A.1.0.123456789", "HWE.CN.VE.A.1.0.12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        camsim::Camera &cam = Online(c.ip, "", c.version);
        unsigned int before = g_TimeStamp.load();
        char out[20];
        // The buffer is filled with 'x' first, so the zeros checked at positions 18 and 19 must
        // have been written by the call.
        memset(out, 'x', sizeof out);
        std::string t = c.ip;
        ASSERT_EQ(0, qvparkGetVersion(t.data(), out));
        EXPECT_EQ(c.expected, std::string(out));
        EXPECT_EQ(0, out[18]);
        EXPECT_EQ(0, out[19]);
        EXPECT_TRUE(LogHas("[INFO]", c.ip + "调用qvparkGetVersion(V:56)成功,版本号:" +
                                         c.expected + "\n"));
        EXPECT_EQ(before, g_TimeStamp.load());
        // The success text names a command code, V:56, but the answer comes from what is already
        // stored for the camera, so no frame is sent and no serial used.
        ExpectNothingSentSince(cam, c.ip, before, 0);
    }
}

TEST_F(Gate, FramesReachOnlyTheNamedCameraWhileRecordsMove)
{
    auto isOpen = [](const camsim::Frame &f) { return f.command == camsim::kR; };
    // Counts the open commands a camera has received so far, for comparison with the number of
    // successful calls.
    auto opens = [&](camsim::Camera &cam) {
        int n = 0;
        for (const auto &f : cam.Received())
            n += isOpen(f);
        return n;
    };
    // The sender runs while it may; the test pauses it by taking `gate`.
    std::mutex gate;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, other{0};
    // Locked before the thread exists, so the sender blocks at its first pass until the first
    // round has its three cameras online.
    std::unique_lock<std::mutex> paused(gate);
    std::thread sender;
    // Ends the sender however the test ends.
    struct Joiner {
        std::function<void()> end;
        ~Joiner() { end(); }
    } joiner{[&] {
        stop = true;
        // The lock must be released before the join. A sender waiting for `gate` could not see
        // `stop`, and the join would hang.
        if (paused.owns_lock())
            paused.unlock();
        // The joinable test lets this run twice: it is called at the end of the test and again
        // from the destructor. Joiner is declared after the thread, so it is destroyed first, and
        // an early return from an ASSERT does not destroy a running thread.
        if (sender.joinable())
            sender.join();
    }};
    sender = std::thread([&] {
        std::string target = "127.0.0.4";
        for (;;) {
            {
                // The lock is held for the whole call and its counting. Once the test owns `gate`,
                // no send is under way and `sent` is final.
                std::lock_guard<std::mutex> g(gate);
                if (stop)
                    return;
                // A 0 is counted as sent and a -2 is tolerated and not counted. All other codes go
                // to `other`, which must be 0 at the end.
                int rc = qvparkOpen(target.data());
                if (rc == 0)
                    ++sent;
                else if (rc != -2)
                    ++other;
            }
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Slots: below, target, above.
        camsim::Camera below("127.0.0.5"), target("127.0.0.4"), above("127.0.0.6");
        // Each camera is online before the next one connects, so the slots follow this order and
        // the target sits in the middle.
        for (camsim::Camera *cam : {&below, &target, &above}) {
            ASSERT_TRUE(cam->Connect(static_cast<uint16_t>(port)));
            ASSERT_TRUE(cam->Handshake());
            ASSERT_TRUE(WaitOnline(cam->SourceIp()));
        }
        // Read while the sender is still paused, so the difference taken later covers exactly the
        // frames of this round.
        int before = sent.load();
        paused.unlock();
        ASSERT_TRUE(WaitUntil([&] { return sent.load() >= before + 20; }));
        // The target's record moves down and the one above takes its slot.
        below.Close();
        // The count drops to 2 once the closed camera's record is gone. Sending goes on all the
        // while, so the removal overlaps with look-ups of the target.
        ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 2; }));
        int moved = sent.load();
        // At least 20 more successful sends after the removal make sure the target is also reached
        // through its new slot.
        ASSERT_TRUE(WaitUntil([&] { return sent.load() >= moved + 20; }));
        paused.lock();
        int here = sent.load() - before;
        // Frames may still be on their way after the sender is paused, so the test waits until the
        // target's count matches the successful calls.
        EXPECT_TRUE(WaitUntil([&] { return opens(target) == here; }, 10000))
            << opens(target) << " of " << here;
        EXPECT_EQ(0, opens(above));
        EXPECT_EQ(0, opens(below));
        // A frame broken or mixed with another during the move would show up here.
        EXPECT_EQ(0, target.BadFrames());
        target.Close();
        above.Close();
        // The next round needs an empty table, or its cameras would not take the slots it relies
        // on.
        ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    }
    // The sender is joined before `other` is read, so no late call can change the result.
    joiner.end();
    EXPECT_EQ(0, other.load());
}

TEST_F(Gate, PacketThatCannotBeBuiltGivesMinusThreeWithItsText)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    unsigned int before = g_TimeStamp.load();
    // The command functions never hand MakePacketData a null payload with a
    // length; the sequence's own -3 path is driven directly.
    _IPCAMInfo *record = CmdSend_Lock(n.data(), "qvparkCompelClose");
    ASSERT_NE(record, nullptr);
    // NextTimeStamp() is an argument, so the serial is spent even though the packet is refused.
    // CmdSend_Lock left the record table locked for these calls, and the unlock below ends that.
    EXPECT_EQ(-3, CmdSend_Frame(record, n.c_str(), "qvparkCompelClose", NextTimeStamp(), 0x4D,
                                nullptr, 5));
    EXPECT_EQ(-3, CmdSend_Frame(record, n.c_str(), "qvparkCompelClose", NextTimeStamp(), 0x4D,
                                nullptr, 70000));
    EXPECT_EQ(-3, CmdSend_PlainFrame(record, NextTimeStamp(), 0x4D, nullptr, 1));
    Ipinfo_Mutex_unlock();
    // Two lines for three failures: CmdSend_Frame logs its -3, while CmdSend_PlainFrame just
    // returns it.
    EXPECT_EQ(2u, CountOf(Log(), Line("[ERROR]", "127.0.0.2调用qvparkCompelClose 返回值 -3：数据打包出错\n")));
    ExpectNothingSentSince(cam, n, before, 3);
}
