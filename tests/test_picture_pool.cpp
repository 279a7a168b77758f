// Picture buffers are reused from a bounded pool: memory comes back to its
// baseline after 200 cameras announced the largest picture, a camera that
// leaves frees its buffer, SocketClose empties the pool.
#include "server_fixture.h"
#include "stress_util.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Pool bound as the library documents it.
const size_t kPoolLimit = 2u << 20;
// What the allocator itself may keep or move between two readings.
const size_t kSlack = 512u << 10;

Bytes Header(uint32_t ts, uint32_t size)
{
    Bytes h(65, 0x31);
    h[61] = static_cast<uint8_t>(size >> 24);
    h[62] = static_cast<uint8_t>(size >> 16);
    h[63] = static_cast<uint8_t>(size >> 8);
    h[64] = static_cast<uint8_t>(size);
    camsim::Frame f;
    f.timeStamp = ts;
    f.command = camsim::kJ;
    f.packetCount = static_cast<uint16_t>((size - 1) / 1024 + 2);
    f.packetIndex = 0;
    f.payload = h;
    return camsim::EncodeFrame(f);
}

std::atomic<int> g_pictures{0};
void CountPicture(char *, unsigned char *, int, char *, int, char *, int, char *, int,
                  int, int, int, int)
{
    ++g_pictures;
}

class PicturePoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        PicturePool_Drain();
        g_iLogLevel.store(0);
    }
    void TearDown() override
    {
        ResetLibraryState();
        PicturePool_Drain();
    }
};

TEST_F(PicturePoolTest, TwoHundredLargestPicturesLeaveOnlyThePoolBehind)
{
    g_pictures = 0;
    gRecvImageCallback.store(CountPicture);
    const size_t heap0 = stress::HeapInUse();
    {
        std::vector<std::unique_ptr<FakeCamera>> cams;
        for (int k = 0; k < QV_MAX_CAMERAS; ++k)
            cams.push_back(std::make_unique<FakeCamera>(
                ("127.0.1." + std::to_string(k + 1)).c_str()));
        for (auto &c : cams)
            c->Deliver(Header(10, QV_IMAGE_MAX));
        const size_t peak = stress::HeapInUse();
        EXPECT_GE(peak, heap0 + static_cast<size_t>(QV_MAX_CAMERAS) * QV_IMAGE_MAX);
        // A new time stamp hands each unfinished picture on (all zeros, as
        // nothing came) and announces a picture too large to be taken.
        for (auto &c : cams) {
            c->Deliver(Header(11, QV_IMAGE_MAX + 1));
            uint8_t buf[256];
            while (recv(c->peerFd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
        EXPECT_EQ(QV_MAX_CAMERAS, g_pictures.load());
        const size_t held = PicturePool_HeldBytes();
        EXPECT_GE(held, static_cast<size_t>(QV_IMAGE_MAX));   // the pool is used
        EXPECT_LE(held, kPoolLimit);
        EXPECT_LE(stress::HeapInUse(), heap0 + held + kSlack);
    }
    PicturePool_Drain();
    EXPECT_EQ(0u, PicturePool_HeldBytes());
    EXPECT_LE(stress::HeapInUse(), heap0 + kSlack);
}

TEST_F(PicturePoolTest, BuffersAreReusedAndThePoolStaysBounded)
{
    // A buffer given back serves the next picture that fits it.  The
    // capacity told is what may be written: the decode pass writes pieces
    // into the buffer up to it.
    size_t cap = 0;
    unsigned char *a = PicturePool_Take(100000, &cap);
    ASSERT_NE(nullptr, a);
    EXPECT_GE(cap, 100000u);
    EXPECT_LE(cap, malloc_usable_size(a));
    memset(a, 0x5A, cap);
    PicturePool_Give(a, cap);
    EXPECT_EQ(a, PicturePool_Take(90000, &cap));
    EXPECT_GE(cap, 100000u);
    EXPECT_LE(cap, malloc_usable_size(a));
    PicturePool_Give(a, cap);
    // Many buffers given back at once: the pool keeps what its bound allows.
    std::vector<unsigned char *> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(PicturePool_Take(300000, &cap));
    for (unsigned char *p : many)
        PicturePool_Give(p, cap);
    EXPECT_LE(PicturePool_HeldBytes(), kPoolLimit);
    EXPECT_GE(PicturePool_HeldBytes(), 300000u);
}

TEST_F(PicturePoolTest, LeavingCameraFreesAndSocketCloseEmptiesThePool)
{
    const size_t heap0 = stress::HeapInUse();
    {
        FakeCamera cam("127.0.1.1");
        cam.Deliver(Header(10, QV_IMAGE_MAX));
        EXPECT_GE(stress::HeapInUse(), heap0 + QV_IMAGE_MAX);
    }
    // Removed with its picture unfinished: the buffer goes, not to the pool.
    EXPECT_EQ(0u, PicturePool_HeldBytes());
    EXPECT_LE(stress::HeapInUse(), heap0 + kSlack);

    size_t cap = 0;
    PicturePool_Give(PicturePool_Take(500000, &cap), cap);
    ASSERT_GT(PicturePool_HeldBytes(), 0u);
    int port = FreeTcpPort();
    ASSERT_EQ(0, SocketInit(port));
    ASSERT_EQ(0, SocketClose());
    EXPECT_EQ(0u, PicturePool_HeldBytes());
}

}  // namespace
