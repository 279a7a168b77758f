// Camera table: name checks, look-ups, listing, append and removal, the
// recursive table lock.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// Exercises the shared camera table: the records in g_ipInfo, their side data in g_slotExtra and
// the count in g_cilentNum. Tests fill it through FakeCamera or Table_Append, then look cameras up
// by name, list them and remove them. Used slots stay packed from 0 upwards, so a removal shifts
// later records, and slot numbers or record pointers hold only while nothing is removed. The
// fixture resets the library around its tests, whereas the name-check and lock tests run without
// it and must leave the lock released themselves.
class Table : public ::testing::Test {
protected:
    void SetUp() override { ResetLibraryState(); }
    void TearDown() override { ResetLibraryState(); }
};

TEST(CheckIPStrTest, Table)
{
    struct Case { const char *text; int result; };
    const Case cases[] = {
        {"192.168.1.100", 1},
        {" 10.0.0.1", 1},
        {"10.0.0.1 ", 1},
        {"10. 0.0.1", 1},
        {"010.000.000.001", 1},
        {"0.0.0.0", 1},
        {"255.255.255.255", 1},
        {"1.1.1.1            ", 1},   // 19 characters: fits the copy
        {"1.1.1.1             ", -1},  // 20 characters
        {"", -1},
        {"10.0.0", -1},
        {"10.0.0.1.5", -1},
        {"10 .0.0.1", -1},
        {"10..0.1", -1},
        {"256.0.0.1", -1},
        {"10.0.0.256", -1},
        {"10.0.0.a", -1},
        {"10.0.0.-1", -1},
        {"99999999999.0.0.1", -1},
        {"...", -1},
        {"1.2.3.", -1},
        {".1.2.3", -1},
        {"10.0.0.1\t", -1},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        // The checker takes a non-const pointer, so each case gets its own writable copy. &text[0]
        // is valid for an empty string too and points at its NUL.
        EXPECT_EQ(CheckIPStr(&text[0]), c.result) << '"' << c.text << '"';
    }
    EXPECT_EQ(CheckIPStr(nullptr), -1);
}

TEST(CheckIDStrTest, Table)
{
    struct Case { const char *text; int result; };
    // The result is the length of the ID, so an empty text gives 0 and is not an error. Only
    // digits and capital letters pass; one other byte, including bytes above 0x7F, makes the whole
    // text -1.
    const Case cases[] = {
        {"A1B2C3", 6}, {"", 0}, {"Z", 1}, {"0123456789AB", 12},
        {"a1b2", -1}, {"A-1", -1}, {"A 1", -1}, {"\xB0\xA1", -1}, {"AB\x80", -1},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(CheckIDStr(&text[0]), c.result) << '"' << c.text << '"';
    }
    EXPECT_EQ(CheckIDStr(nullptr), -1);
}

TEST_F(Table, EmptyAfterReset)
{
    EXPECT_EQ(g_cilentNum.load(), 0);
    char ip[] = "127.0.0.1";
    EXPECT_EQ(GetTargetIPCAMInfo(ip), nullptr);
    char buf[16];
    char *names[1] = {buf};
    EXPECT_EQ(getQVCAMinfo(names, 1), 0);
    char empty[] = "";
    qvparkSetCommunicateWay(2);
    // An unused slot is zeroed, so its deviceId equals the empty name and a comparison of text
    // alone would find it. A live camera without an ID, by contrast, does match in
    // NamingModeSwitch.
    EXPECT_EQ(GetTargetIPCAMInfo(empty), nullptr);  // empty slots never match
}

TEST_F(Table, AppendFillsTheRecordAsConnected)
{
    FakeCamera cam("10.1.2.3");
    ASSERT_TRUE(cam.Appended());
    ASSERT_EQ(cam.Slot(), 0);
    // Works on a copy, so the checks below can blank the known members without touching the live
    // record.
    _IPCAMInfo r = g_ipInfo[0];
    EXPECT_EQ(g_cilentNum.load(), 1);
    EXPECT_EQ(r.socketFd, cam.libraryFd());
    EXPECT_STREQ(r.ipAddress, "10.1.2.3");
    EXPECT_EQ(r.capabilityA, 1);
    EXPECT_EQ(r.capabilityB, 2);
    EXPECT_GT(g_slotExtra[0].lastRxMs, 0);
    EXPECT_EQ(g_slotExtra[0].sendBroken, 0);
    // Every other member is zero (the helper set linkState to online).
    r.linkState = 0;
    r.socketFd = 0;
    r.capabilityA = 0;
    r.capabilityB = 0;
    memset(r.ipAddress, 0, sizeof r.ipAddress);
    _IPCAMInfo zero;
    memset(&zero, 0, sizeof zero);
    // With the expected members cleared, a bytewise comparison catches a stray value in any other
    // member, including ones added to the struct later.
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);

    // Directly: a fresh append is in the connected state.
    Ipinfo_Mutex_lock();
    g_slotExtra[1].sendBroken = 1;  // left over: must be cleared
    // Appends without the helper, which would change the link state afterwards. Descriptor 99 is
    // just a number here, since nothing is sent on it.
    int slot = Table_Append(99, "10.9.9.9.too.long.text");
    Ipinfo_Mutex_unlock();
    ASSERT_EQ(slot, 1);
    EXPECT_EQ(g_ipInfo[1].linkState, QV_LINK_CONNECTED);
    EXPECT_STREQ(g_ipInfo[1].ipAddress, "10.9.9.9.too.lo");  // cut to 15
    EXPECT_EQ(g_slotExtra[1].sendBroken, 0);
    Ipinfo_Mutex_lock();
    // No FakeCamera owns this slot, so it is removed by hand and the count returns to one.
    Table_RemoveSlot(1);
    Ipinfo_Mutex_unlock();
    EXPECT_EQ(g_cilentNum.load(), 1);
}

TEST_F(Table, AppendRefusedWhenFull)
{
    Ipinfo_Mutex_lock();
    for (int i = 0; i < QV_MAX_CAMERAS; ++i)
        ASSERT_EQ(Table_Append(1000 + i, "10.0.0.1"), i);
    // A full table refuses with -1 and leaves the count alone, so the caller still has to deal
    // with the new socket.
    EXPECT_EQ(Table_Append(5000, "10.0.0.2"), -1);
    EXPECT_EQ(g_cilentNum.load(), QV_MAX_CAMERAS);
    Table_RemoveSlot(0);
    // Removing slot 0 moves all later records down by one, so the free place is the last slot, and
    // descriptor 1001, once in slot 1, is now in slot 0.
    EXPECT_EQ(Table_Append(5000, "10.0.0.2"), QV_MAX_CAMERAS - 1);
    EXPECT_EQ(g_ipInfo[0].socketFd, 1001);
    Ipinfo_Mutex_unlock();
}

TEST_F(Table, OnlyOnlineRecordsAreFoundAndListed)
{
    FakeCamera connected("10.0.0.1", QV_LINK_CONNECTED);
    FakeCamera refused("10.0.0.2", QV_LINK_REFUSED);
    FakeCamera online("10.0.0.3", QV_LINK_ONLINE);
    char a[] = "10.0.0.1", b[] = "10.0.0.2", c[] = "10.0.0.3";
    // The lock is held while a returned record pointer is compared, because a pointer into the
    // table means nothing once records may move.
    Ipinfo_Mutex_lock();
    EXPECT_EQ(GetTargetIPCAMInfo(a), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(b), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(c), online.Record());
    Ipinfo_Mutex_unlock();
    char b0[16], b1[16];
    char *names[2] = {b0, b1};
    EXPECT_EQ(getQVCAMinfo(names, 2), 1);
    EXPECT_STREQ(b0, "10.0.0.3");
    // Counted buffers that receive no name are cleared over their full 16 bytes, so a caller never
    // reads old contents from them.
    EXPECT_EQ(std::string(b1, 16), std::string(16, '\0'));
}

TEST_F(Table, LookupIsWholeTextAndCaseSensitive)
{
    FakeCamera cam("10.0.0.12", QV_LINK_ONLINE, "AB12");
    // One name is a prefix of the stored address and the other extends it, which catches a
    // comparison limited to either length.
    char prefix[] = "10.0.0.1", longer[] = "10.0.0.123";
    EXPECT_EQ(GetTargetIPCAMInfo(prefix), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(longer), nullptr);
    ASSERT_EQ(qvparkSetCommunicateWay(2), 0);
    char lower[] = "ab12", id[] = "AB12", ab1[] = "AB1";
    EXPECT_EQ(GetTargetIPCAMInfo(lower), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(ab1), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(id), cam.Record());
    EXPECT_EQ(GetTargetIPCAMInfo(nullptr), nullptr);
}

TEST_F(Table, FirstMatchingSlotWins)
{
    FakeCamera first("10.0.0.5", QV_LINK_CONNECTED);
    FakeCamera second("10.0.0.5", QV_LINK_ONLINE);
    FakeCamera third("10.0.0.5", QV_LINK_ONLINE);
    char ip[] = "10.0.0.5";
    // Slot 0 has the address but is not online, so it is skipped. Slots 1 and 2 both qualify and
    // the lower one wins.
    EXPECT_EQ(GetTargetIPCAMInfo(ip), &g_ipInfo[1]);
}

TEST_F(Table, RemovalMovesLaterRecordsDown)
{
    FakeCamera c0("10.0.0.10"), c1("10.0.0.11"), c2("10.0.0.12");
    // Distinct side values show that g_slotExtra moves together with the records. If it stayed
    // behind, a camera would inherit the receive time and send failure of another one.
    g_slotExtra[1].lastRxMs = 111;
    g_slotExtra[2].lastRxMs = 222;
    g_slotExtra[2].sendBroken = 1;
    _IPCAMInfo former1 = g_ipInfo[1];
    _IPCAMInfo former2 = g_ipInfo[2];

    Ipinfo_Mutex_lock();
    Table_RemoveSlot(0);
    Ipinfo_Mutex_unlock();

    EXPECT_EQ(g_cilentNum.load(), 2);
    // The whole record must arrive unchanged: old slot 1 is now slot 0 and old slot 2 is slot 1.
    EXPECT_EQ(memcmp(&g_ipInfo[0], &former1, sizeof former1), 0);
    EXPECT_EQ(memcmp(&g_ipInfo[1], &former2, sizeof former2), 0);
    EXPECT_EQ(g_slotExtra[0].lastRxMs, 111);
    EXPECT_EQ(g_slotExtra[1].lastRxMs, 222);
    EXPECT_EQ(g_slotExtra[1].sendBroken, 1);
    _IPCAMInfo zero;
    memset(&zero, 0, sizeof zero);
    // The vacated last slot is wiped in both arrays, so a later append starts from zeros.
    EXPECT_EQ(memcmp(&g_ipInfo[2], &zero, sizeof zero), 0);
    EXPECT_EQ(g_slotExtra[2].lastRxMs, 0);
    EXPECT_EQ(g_slotExtra[2].sendBroken, 0);
    // The helpers follow their records to the new places, and the removed one reports -1.
    EXPECT_EQ(c1.Slot(), 0);
    EXPECT_EQ(c2.Slot(), 1);
    EXPECT_EQ(c0.Slot(), -1);

    // Removing the last record, and indices out of range, leave the rest.
    Ipinfo_Mutex_lock();
    // Two records remain, so index 5 lies beyond the used part even though the table array may be
    // larger. Both bad indices are ignored.
    Table_RemoveSlot(5);
    Table_RemoveSlot(-1);
    EXPECT_EQ(g_cilentNum.load(), 2);
    // Nothing follows the last record, so removal here comes down to clearing the slot and
    // lowering the count.
    Table_RemoveSlot(1);
    Ipinfo_Mutex_unlock();
    EXPECT_EQ(g_cilentNum.load(), 1);
    EXPECT_STREQ(g_ipInfo[0].ipAddress, "10.0.0.11");
    EXPECT_EQ(memcmp(&g_ipInfo[1], &zero, sizeof zero), 0);
}

TEST_F(Table, RemovalDoesNotCloseTheSocket)
{
    FakeCamera cam("10.0.0.20");
    int fd = cam.libraryFd();
    Ipinfo_Mutex_lock();
    Table_RemoveSlot(cam.Slot());
    Ipinfo_Mutex_unlock();
    char byteOut = 'x';
    // Table_RemoveSlot forgets the descriptor without closing it, so closing stays the duty of
    // whoever removes the record.
    EXPECT_EQ(write(fd, &byteOut, 1), 1);  // still open
}

TEST_F(Table, ListingStopsAtCount)
{
    std::vector<std::unique_ptr<FakeCamera>> cams;
    for (int i = 1; i <= 5; ++i)
        cams.emplace_back(new FakeCamera(("10.0.1." + std::to_string(i)).c_str()));
    char b0[16], b1[16], b2[16];
    memset(b2, 'Q', sizeof b2);
    memset(b1, 'Q', sizeof b1);
    char *names[3] = {b0, b1, b2};
    // Five cameras are online but two buffers are offered: the listing stops at two and returns
    // the number written, not the number online.
    EXPECT_EQ(getQVCAMinfo(names, 2), 2);
    EXPECT_STREQ(b0, "10.0.1.1");
    EXPECT_EQ(std::string(b1, 16), std::string("10.0.1.2") + std::string(8, '\0'));
    EXPECT_EQ(b2[0], 'Q');  // not one of the counted buffers

    EXPECT_EQ(getQVCAMinfo(names, 3), 3);
    EXPECT_STREQ(b2, "10.0.1.3");
}

TEST_F(Table, ListingRefusals)
{
    char b0[16];
    memset(b0, 'Q', sizeof b0);
    char *names[2] = {b0, nullptr};
    EXPECT_EQ(getQVCAMinfo(nullptr, 2), -1);
    EXPECT_EQ(getQVCAMinfo(names, 0), -1);
    EXPECT_EQ(getQVCAMinfo(names, -1), -1);
    // The first buffer is valid and the second is null. All counted pointers must therefore be
    // checked before the first name is copied, or b0 would already be changed.
    EXPECT_EQ(getQVCAMinfo(names, 2), -1);  // a counted buffer is missing
    EXPECT_EQ(b0[0], 'Q');                   // nothing written
}

TEST_F(Table, NamingModeSwitch)
{
    FakeCamera withId("10.0.0.30", QV_LINK_ONLINE, "CAM30");
    FakeCamera noId("10.0.0.31", QV_LINK_ONLINE, "");
    FakeCamera ipAsId("10.0.0.32", QV_LINK_ONLINE, "10032");
    char ip30[] = "10.0.0.30", id30[] = "CAM30", empty[] = "";
    EXPECT_EQ(GetTargetIPCAMInfo(ip30), withId.Record());
    EXPECT_EQ(GetTargetIPCAMInfo(id30), nullptr);
    EXPECT_STREQ(CameraName(withId.Record()), "10.0.0.30");
    // In the default mode a name must be a valid IP address, and the check returns 1.
    EXPECT_EQ(CheckCameraName("10.0.0.30"), 1);
    EXPECT_EQ(CheckCameraName("CAM30"), -1);

    ASSERT_EQ(qvparkSetCommunicateWay(2), 0);
    EXPECT_EQ(GetTargetIPCAMInfo(ip30), nullptr);
    EXPECT_EQ(GetTargetIPCAMInfo(id30), withId.Record());
    // An online camera may have an empty ID. It is then found by the empty name and still takes
    // its place in the listing below, as an empty entry.
    EXPECT_EQ(GetTargetIPCAMInfo(empty), noId.Record());
    EXPECT_STREQ(CameraName(withId.Record()), "CAM30");
    // In mode 2 the result is the ID length, 5 for CAM30, so callers cannot test for 1. An address
    // fails because '.' is not allowed in an ID.
    EXPECT_EQ(CheckCameraName("CAM30"), 5);
    EXPECT_EQ(CheckCameraName("10.0.0.30"), -1);
    char b0[16], b1[16], b2[16];
    char *names[3] = {b0, b1, b2};
    EXPECT_EQ(getQVCAMinfo(names, 3), 3);
    EXPECT_STREQ(b0, "CAM30");
    EXPECT_STREQ(b1, "");
    EXPECT_STREQ(b2, "10032");

    // A name that equals a device ID is found in mode 2 only by that ID.
    char id32[] = "10032";
    EXPECT_EQ(GetTargetIPCAMInfo(id32), ipAsId.Record());
    // The mode is read at each look-up, so switching back takes effect at once for cameras that
    // are already in the table.
    ASSERT_EQ(qvparkSetCommunicateWay(1), 0);
    EXPECT_EQ(GetTargetIPCAMInfo(id32), nullptr);
    EXPECT_STREQ(CameraName(nullptr), "");
}

TEST_F(Table, SlotIndexOf)
{
    EXPECT_EQ(SlotIndexOf(&g_ipInfo[0]), 0);
    EXPECT_EQ(SlotIndexOf(&g_ipInfo[QV_MAX_CAMERAS - 1]), QV_MAX_CAMERAS - 1);
    EXPECT_EQ(SlotIndexOf(nullptr), -1);
    _IPCAMInfo outside;
    EXPECT_EQ(SlotIndexOf(&outside), -1);
    // Points 4 bytes into slot 3: inside the array but not at the start of a record, so it must
    // not be rounded down to 3.
    const char *inside = reinterpret_cast<const char *>(&g_ipInfo[3]) + 4;
    EXPECT_EQ(SlotIndexOf(reinterpret_cast<const _IPCAMInfo *>(inside)), -1);
}

TEST(TableLock, RecursiveAndExclusive)
{
    EXPECT_FALSE(Ipinfo_Mutex_HeldByMe());
    EXPECT_EQ(Ipinfo_Mutex_Init(), 0);
    // A plain counter with a separate read and write loses updates when two threads overlap. Four
    // threads with 20000 rounds give exactly 80000 only if the lock keeps them apart.
    long counter = 0;
    auto work = [&counter] {
        for (int i = 0; i < 20000; ++i) {
            Ipinfo_Mutex_lock();
            Ipinfo_Mutex_lock();  // recursive for its owner
            long v = counter;
            counter = v + 1;
            // One unlock per lock: after the first, the thread still owns the mutex, and the
            // second lets the others in.
            Ipinfo_Mutex_unlock();
            Ipinfo_Mutex_unlock();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(work);
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(Ipinfo_Mutex_Destroy(), 0);  // never destroyed: still usable
    EXPECT_EQ(Ipinfo_Mutex_lock(), 0);
    EXPECT_EQ(Ipinfo_Mutex_unlock(), 0);
}

TEST(TableLock, UnlockByAnotherThreadIsRefused)
{
    Ipinfo_Mutex_lock();
    int result = 0;
    std::thread([&result] { result = Ipinfo_Mutex_unlock(); }).join();
    // Ownership is checked per thread: the foreign unlock gets -1 and the holder keeps the lock.
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(Ipinfo_Mutex_HeldByMe());
    EXPECT_EQ(Ipinfo_Mutex_unlock(), 0);
    EXPECT_FALSE(Ipinfo_Mutex_HeldByMe());
    // Unlocking a lock that nobody holds is reported as -1 too.
    EXPECT_EQ(Ipinfo_Mutex_unlock(), -1);
}

TEST(TableLock, ReleaseAllAndReacquire)
{
    // Depth 0 is a valid round trip, so code can release and reacquire around a callback without
    // knowing whether it holds the lock.
    EXPECT_EQ(Ipinfo_Mutex_ReleaseAll(), 0);  // not held: nothing to release
    Ipinfo_Mutex_Reacquire(0);
    EXPECT_FALSE(Ipinfo_Mutex_HeldByMe());

    Ipinfo_Mutex_lock();
    Ipinfo_Mutex_lock();
    Ipinfo_Mutex_lock();
    // Gives up all three levels at once and returns their number. The caller must keep it, as
    // Reacquire needs it to restore the same depth.
    int depth = Ipinfo_Mutex_ReleaseAll();
    EXPECT_EQ(depth, 3);
    EXPECT_FALSE(Ipinfo_Mutex_HeldByMe());
    // Another thread can take it meanwhile, as a callback's caller would.
    bool took = false;
    // If a single level were still held, this thread would block and the join would never return.
    std::thread([&took] {
        Ipinfo_Mutex_lock();
        took = Ipinfo_Mutex_HeldByMe();
        Ipinfo_Mutex_unlock();
    }).join();
    EXPECT_TRUE(took);
    Ipinfo_Mutex_Reacquire(depth);
    EXPECT_TRUE(Ipinfo_Mutex_HeldByMe());
    // Three unlocks are needed after Reacquire(3), which proves that the depth came back and not
    // just the ownership.
    EXPECT_EQ(Ipinfo_Mutex_unlock(), 0);
    EXPECT_EQ(Ipinfo_Mutex_unlock(), 0);
    EXPECT_TRUE(Ipinfo_Mutex_HeldByMe());
    EXPECT_EQ(Ipinfo_Mutex_unlock(), 0);
    EXPECT_FALSE(Ipinfo_Mutex_HeldByMe());
}

TEST_F(Table, ListingWaitsForTheTableLock)
{
    FakeCamera cam("10.0.0.40");
    std::atomic<bool> done{false};
    // Starts at a value that is neither the expected count nor the -1 of a refusal, so a result
    // that was never stored is recognisable.
    std::atomic<int> listed{-9};
    Ipinfo_Mutex_lock();
    std::thread lister([&] {
        char b[16];
        char *names[1] = {b};
        listed = getQVCAMinfo(names, 1);
        done = true;
    });
    // Gives the other thread time to reach the lock and block there. An unlocked scan of one
    // record would be finished long before 200 ms are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "getQVCAMinfo scanned without the table lock";
    // The lock has to be released before the join, otherwise both threads would wait for each
    // other.
    Ipinfo_Mutex_unlock();
    lister.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(listed.load(), 1);
}

TEST_F(Table, FakeCameraHelper)
{
    FakeCamera cam("10.0.0.50", QV_LINK_CONNECTED);
    ASSERT_TRUE(cam.Appended());
    EXPECT_EQ(cam.Record()->socketFd, cam.libraryFd());
    cam.SetLinkState(QV_LINK_ONLINE);
    cam.SetDeviceId("DEV50");
    EXPECT_EQ(cam.Record()->linkState, QV_LINK_ONLINE);
    EXPECT_STREQ(cam.Record()->deviceId, "DEV50");

    // What the library writes on the record's socket reaches ReadSent.
    const unsigned char frame[] = {0xFB, 0x01, 0xFE, 0x00, 0xFF};
    ASSERT_EQ(write(cam.libraryFd(), frame, sizeof frame), (ssize_t)sizeof frame);
    // A second write of two bytes shows that ReadSent gathers everything pending into one run of 5
    // + 2 = 7 bytes, without regard to the separate writes.
    ASSERT_EQ(write(cam.libraryFd(), frame, 2), 2);
    std::vector<unsigned char> got = cam.ReadSent();
    std::vector<unsigned char> expected(frame, frame + sizeof frame);
    expected.insert(expected.end(), frame, frame + 2);
    EXPECT_EQ(got, expected);
    // The first read drained the socket, so a further one comes back empty.
    EXPECT_TRUE(cam.ReadSent(20).empty());

    cam.Remove();
    EXPECT_EQ(g_cilentNum.load(), 0);
    // After removal the helper gives null instead of a pointer to a slot that may by then belong
    // to another camera.
    EXPECT_EQ(cam.Record(), nullptr);
    cam.Remove();  // twice is harmless
}
