// A camera that stops reading: sends to it end within the send time-out,
// the link is shut down and the camera removed, and the other cameras are
// served all the while.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <atomic>
#include <thread>

using camsim::Camera;
using camsim::Frame;

namespace {

class Stall : public ServerTest {};

// Sends a large frame to the named camera as an exported command does: the
// table lock from the look-up until the frame is sent.  False when the
// camera is not online any more.
bool SendBig(const char *name, int *sendResult)
{
    static byte payload[2000];
    Ipinfo_Mutex_lock();
    _IPCAMInfo *rec = GetTargetIPCAMInfo(const_cast<char *>(name));
    if (rec == nullptr) {
        Ipinfo_Mutex_unlock();
        return false;
    }
    Packet p;
    MakePacketData(&p, NextTimeStamp(), 0x50, 1, 0, sizeof payload, payload);
    *sendResult = SendPacketData(&p, rec);
    Ipinfo_Mutex_unlock();
    return true;
}

TEST_F(Stall, CameraThatStopsReadingIsDroppedOthersKeepBeingServed)
{
    Camera slow("127.0.0.2");
    slow.SetReceiveBuffer(4096);
    Camera other("127.0.0.3");
    ASSERT_TRUE(slow.Connect(port));
    ASSERT_TRUE(other.Connect(port));
    ASSERT_TRUE(slow.Handshake());
    ASSERT_TRUE(other.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.2"));
    ASSERT_TRUE(WaitOnline("127.0.0.3"));
    slow.SetReading(false);

    std::atomic<bool> done{false};
    std::atomic<int> sends{0};
    std::thread sender([&] {
        int result = 0;
        bool failed = false;
        // Until the library has given the camera up; bounded in case it
        // never does.  Frames are written or queued (0) until the camera is
        // given up; from then on every send says so.
        while (sends < 100000 && SendBig("127.0.0.2", &result)) {
            if (failed)
                EXPECT_EQ(QV_ERR_SEND, result);
            else
                EXPECT_TRUE(result == 0 || result == QV_ERR_SEND) << result;
            failed = failed || result != 0;
            ++sends;
        }
        done = true;
    });

    // The other camera is answered while the sender is stuck and after.
    uint32_t ts = 1000;
    bool served = true;
    while (!done && served) {
        uint32_t want = ++ts;
        served = other.Send(camsim::kF, {}, want) &&
                 other.WaitFor([want](const Frame &f) { return f.timeStamp == want; },
                               10000).has_value();
    }
    sender.join();
    EXPECT_TRUE(served) << "frame " << ts << " of the other camera not answered";
    EXPECT_GT(ts, 1000u);
    EXPECT_LT(sends.load(), 100000);
    EXPECT_TRUE(WaitOffline("127.0.0.2"));
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 1; }));
    EXPECT_TRUE(WaitLog("[FATAL](Server): 127.0.0.2断开\n"));

    // The camera finds its link closed once it reads again.
    slow.SetReading(true);
    EXPECT_TRUE(slow.WaitClosed(10000));
    ASSERT_TRUE(other.Send(camsim::kF, {}, 5000));
    EXPECT_TRUE(other.WaitFor([](const Frame &f) { return f.timeStamp == 5000; }).has_value());
    // It may connect again.
    Camera back("127.0.0.2");
    ASSERT_TRUE(back.Connect(port));
    EXPECT_TRUE(back.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.2"));
}

}  // namespace
