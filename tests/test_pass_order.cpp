// The order in which the receive loop serves ready cameras, through real
// TCP cameras: a pass starts after the camera that went first in the last
// one, and a camera takes one turn per pass however full its reads come
// back.  The loop is held in a plate callback while the cameras' bytes are
// put in place, so that which cameras are ready in the next pass is known.
#include "plate_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using camsim::Camera;
using Bytes = std::vector<uint8_t>;

namespace {

// The whole transfer of a small picture, sent in one piece.
Bytes PictureWire(uint32_t stamp)
{
    camsim::TailValues tail;
    Bytes pic = camsim::BuildPicture(3000, &tail);
    camsim::PlateHeader h;
    h.plate = "A12345";
    h.confidence = 90;
    h.imageSize = static_cast<uint32_t>(pic.size());
    uint16_t count = camsim::PacketCountFor(pic.size());
    Bytes out;
    for (uint16_t k = 0; k < count; ++k) {
        camsim::Frame f;
        f.timeStamp = stamp;
        f.command = camsim::kJ;
        f.packetCount = count;
        f.packetIndex = k;
        f.payload = k == 0 ? camsim::LongHeader(h) : camsim::PiecePayload(pic, count, k);
        Bytes w = camsim::EncodeFrame(f);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

// Holds the receive loop inside the next plate callback until Release.
class LoopHold {
public:
    void Arm()
    {
        std::lock_guard<std::mutex> l(mu_);
        armed_ = true;
        entered_ = released_ = false;
    }
    void InCallback()
    {
        std::unique_lock<std::mutex> l(mu_);
        if (!armed_)
            return;
        armed_ = false;
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(10), [this] { return entered_; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> l(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, entered_ = false, released_ = false;
};

struct Turns {
    unsigned int turns = 0;
    int most = 0;
};

int SlotOf(const std::string &ip)
{
    for (int i = 0; i < g_cilentNum.load(); ++i)
        if (ip == g_ipInfo[i].ipAddress)
            return i;
    return -1;
}

// Bytes waiting unread on the library's end of a camera's connection.
int Unread(const std::string &ip)
{
    Ipinfo_Mutex_lock();
    int slot = SlotOf(ip), n = -1;
    if (slot >= 0 && ioctl(g_ipInfo[slot].socketFd, FIONREAD, &n) != 0)
        n = -1;
    Ipinfo_Mutex_unlock();
    return n;
}

Turns TurnsOf(const std::string &ip)
{
    Turns t;
    Ipinfo_Mutex_lock();
    int slot = SlotOf(ip);
    if (slot >= 0) {
        t.turns = g_slotExtra[slot].rxTurns;
        t.most = g_slotExtra[slot].rxTurnMost;
    }
    Ipinfo_Mutex_unlock();
    return t;
}

// Room for `bytes` unread on the library's end, where the system allows.
int WidenReceiveBuffer(const std::string &ip, int bytes)
{
    Ipinfo_Mutex_lock();
    int slot = SlotOf(ip), got = 0;
    socklen_t len = sizeof got;
    if (slot >= 0) {
        setsockopt(g_ipInfo[slot].socketFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        getsockopt(g_ipInfo[slot].socketFd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    }
    Ipinfo_Mutex_unlock();
    return got;
}

class PassOrderTest : public PlateTest {
protected:
    void SetUp() override
    {
        PlateTest::SetUp();
        PlateRecorder::SetHook([this](const PlateCall &) { hold.InCallback(); });
    }
    void TearDown() override
    {
        hold.Release();
        PlateTest::TearDown();
    }
    // Cameras 127.0.0.(first) ... in slots 0, 1, ...
    void Connect(int n, int first = 21)
    {
        for (int k = 0; k < n; ++k) {
            cams.push_back(Online("127.0.0." + std::to_string(first + k)));
            ASSERT_NE(nullptr, cams.back()) << k;
        }
    }
    // Holds the loop in the callback of a picture from camera t.
    void HoldLoopOn(int t)
    {
        hold.Arm();
        ASSERT_TRUE(cams[t]->SendRaw(PictureWire(900 + t)));
        ASSERT_TRUE(hold.WaitEntered());
    }

    LoopHold hold;
    std::vector<std::unique_ptr<Camera>> cams;
};

// Three cameras with a whole picture each waiting in one pass: the pass
// after camera t's turn starts with the camera after t, wherever t is.
TEST_F(PassOrderTest, PassStartsAfterTheCameraThatWentFirst)
{
    Connect(3);
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE("held on camera " + std::to_string(t));
        PlateRecorder::SetHook([this](const PlateCall &) { hold.InCallback(); });
        size_t before = PlateRecorder::Calls().size();
        HoldLoopOn(t);
        Bytes wire = PictureWire(100 + t);
        for (auto &c : cams)
            ASSERT_TRUE(c->SendRaw(wire));
        for (auto &c : cams)
            ASSERT_TRUE(WaitUntil([&] { return Unread(c->SourceIp()) == static_cast<int>(wire.size()); }))
                << c->SourceIp();
        hold.Release();
        ASSERT_TRUE(PlateRecorder::WaitCalls(before + 4));
        std::vector<PlateCall> calls = PlateRecorder::Calls();
        std::vector<std::string> order;
        for (size_t k = before + 1; k < before + 4; ++k)
            order.push_back(calls[k].camera);
        std::vector<std::string> expected = {cams[(t + 1) % 3]->SourceIp(),
                                             cams[(t + 2) % 3]->SourceIp(),
                                             cams[t]->SourceIp()};
        EXPECT_EQ(expected, order);
    }
}

// A camera whose reads always come back full (six shares waiting) beside
// two with three shares each: one turn per pass each, every read one share,
// so the full one is read no more often than the others while they have
// bytes, and alone after.
TEST_F(PassOrderTest, FullReadsTakeOneTurnPerPassLikeTheOthers)
{
    Connect(8);   // eight cameras: the least share of a pass
    const int share = Pass_Share(8);
    ASSERT_EQ(QV_PASS_SHARE, share);
    const int loads[3] = {6, 3, 3};
    for (int k = 0; k < 3; ++k)
        if (WidenReceiveBuffer(cams[k]->SourceIp(), 4 * loads[k] * share) <
            2 * loads[k] * share)
            GTEST_SKIP() << "the system allows no receive buffer for "
                         << loads[k] * share << " bytes";
    HoldLoopOn(7);
    Turns before[3];
    for (int k = 0; k < 3; ++k)
        before[k] = TurnsOf(cams[k]->SourceIp());
    unsigned int passesBefore = Pass_Count();
    std::vector<std::thread> senders;
    for (int k = 0; k < 3; ++k) {
        Bytes load;
        for (uint32_t s = 0; load.size() + 4000 < static_cast<size_t>(loads[k] * share); ++s) {
            Bytes w = PictureWire(2000 + s);
            load.insert(load.end(), w.begin(), w.end());
        }
        load.resize(static_cast<size_t>(loads[k] * share), 0);   // bytes between frames
        senders.emplace_back([&cams = cams, k, load] { cams[k]->SendRaw(load); });
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(WaitUntil([&] { return Unread(cams[k]->SourceIp()) == loads[k] * share; },
                              10000))
            << cams[k]->SourceIp() << " has " << Unread(cams[k]->SourceIp());
    hold.Release();
    for (auto &s : senders)
        s.join();
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(WaitUntil([&] { return Unread(cams[k]->SourceIp()) == 0; }, 10000));
    // The passes that served them, and no more (the held pass counts when
    // it ends).
    ASSERT_TRUE(WaitUntil([&] {
        return TurnsOf(cams[0]->SourceIp()).turns - before[0].turns >= 6;
    }));
    for (int k = 0; k < 3; ++k) {
        Turns now = TurnsOf(cams[k]->SourceIp());
        EXPECT_EQ(static_cast<unsigned>(loads[k]), now.turns - before[k].turns)
            << cams[k]->SourceIp();
        EXPECT_EQ(share, now.most) << cams[k]->SourceIp();
    }
    // A pass is counted when it ends, which may be just after camera 0's
    // last turn was seen.
    EXPECT_TRUE(WaitUntil([&] { return Pass_Count() - passesBefore >= 1u + 6u; }));
    EXPECT_EQ(1u + 6u, Pass_Count() - passesBefore);
}

}  // namespace
