// The spool on its own: order and contents across a reopen (what a crash
// leaves), and the size cap: pictures go before metadata, published ones
// before those still waiting, oldest first; every loss counted.  And a
// small file system of its own: the disk's free space bounds the spool.
#include "gw_testkit.h"
#include "spool.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>

using namespace gwtest;
using qvgw::OutMessage;
using qvgw::Spool;

namespace {

OutMessage Event(const std::string &id, size_t payload = 200)
{
    OutMessage m;
    m.topic = "p/s/camera/c/plate";
    m.eventId = id;
    m.payload = "{\"event_id\":\"" + id + "\"," + std::string(payload, ' ') + "}";
    return m;
}

// What Next hands out, in order.
std::vector<qvgw::SpooledMessage> All(Spool &s)
{
    std::vector<qvgw::SpooledMessage> out;
    std::uint64_t after = 0;
    while (auto m = s.Next(after)) {
        after = m->seq;
        out.push_back(std::move(*m));
    }
    return out;
}

OutMessage PictureMsg(const std::string &id)
{
    OutMessage m;
    m.topic = "p/s/camera/c/plate/picture";
    m.eventId = id;
    m.picture = true;
    m.contentType = "image/jpeg";
    return m;
}

TEST(Spool, ReopenKeepsOrderPayloadsAndPictures)
{
    std::string dir = TempDir("spool");
    {
        Spool s(dir, 1 << 20, true);   // the flushed path: files renamed after the flush
        s.Open();
        for (int i = 0; i < 5; ++i) {
            std::string id = "e" + std::to_string(i);
            ASSERT_TRUE(s.Append({{id, std::string(1000 + i, static_cast<char>('a' + i))}}, {Event(id), PictureMsg(id)}));
        }
        auto first = s.Next(0);
        ASSERT_TRUE(first);
        s.Remove(first->seq);       // acknowledged before the "crash"
        // A write cut short by the crash.
        WriteAll(dir + "/msgs/00000000000000000099.tmp", "{\"topic\":");
    }
    Spool s(dir, 1 << 20, false);
    s.Open();
    EXPECT_EQ(s.Counters().depth, 9u);
    std::uint64_t after = 0;
    std::vector<std::string> order;
    for (const auto &m : All(s)) {
        order.push_back(m.msg.eventId + (m.msg.picture ? "p" : ""));
        if (m.msg.picture) {
            int i = m.msg.eventId[1] - '0';
            EXPECT_EQ(m.msg.payload, std::string(1000 + i, static_cast<char>('a' + i)));
            EXPECT_EQ(m.msg.contentType, "image/jpeg");
        } else {
            EXPECT_NE(m.msg.payload.find(m.msg.eventId), std::string::npos);
        }
        after = m.seq;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"e0p", "e1", "e1p", "e2", "e2p", "e3", "e3p", "e4", "e4p"}));
    EXPECT_TRUE(s.PictureBytes("e0").has_value()) << "a published picture stays for HTTP";
    EXPECT_FALSE(s.PictureBytes("../msgs/x").has_value());
    EXPECT_NE(access((dir + "/msgs/00000000000000000099.tmp").c_str(), F_OK), 0) << "partial write left behind";
    // New messages continue the sequence.
    ASSERT_TRUE(s.Append({}, {Event("e5")}));
    EXPECT_GT(s.Next(after)->seq, after);
}

TEST(Spool, OverTheCapPicturesGoFirstOldestFirstThenMetadata)
{
    std::string dir = TempDir("spoolcap");
    const size_t pic = 20000;
    Spool s(dir, 100000, false);
    s.Open();
    for (int i = 0; i < 8; ++i) {
        std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(s.Append({{id, std::string(pic, 'x')}}, {Event(id), PictureMsg(id)}));
    }
    auto c = s.Counters();
    EXPECT_LE(c.bytes, 100000u);
    // Every plate event is still there; only the oldest pictures went.
    std::vector<std::string> events, pictures;
    for (const auto &m : All(s))
        (m.msg.picture ? pictures : events).push_back(m.msg.eventId);
    EXPECT_EQ(events.size(), 8u);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back(), "p7");
    EXPECT_EQ(c.droppedPictures, 8u - pictures.size());
    EXPECT_EQ(c.droppedMessages, 0u);
    EXPECT_FALSE(s.PictureBytes("p0").has_value());
    EXPECT_TRUE(s.PictureBytes("p7").has_value());

    // With no picture left, the oldest metadata goes, counted.
    s.SetMaxBytes(65536);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(s.Append({}, {Event("m" + std::to_string(i), 400)}));
    c = s.Counters();
    EXPECT_LE(c.bytes, 65536u);
    EXPECT_EQ(c.pictures, 0u);
    EXPECT_GT(c.droppedMessages, 0u);
    auto oldest = s.Next(0);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->msg.eventId.substr(0, 1), "m");
    std::string last;
    for (const auto &m : All(s)) last = m.msg.eventId;
    EXPECT_EQ(last, "m399") << "the newest metadata must be kept";
}

// Broker away, 1 MiB cap, 120 events with their pictures: the cap must
// take whole pictures (with their picture message), count each one, and
// leave no picture message whose picture is gone.
TEST(Spool, CapDropsOfUnpublishedPicturesAreCountedAndLeaveNoOrphan)
{
    std::string dir = TempDir("spooluaf");
    Spool s(dir, 1 << 20, false);
    s.Open();
    const int kEvents = 120;
    for (int i = 0; i < kEvents; ++i) {
        // Ids as long as the gateway's, so that the text is on the heap.
        char id[64];
        snprintf(id, sizeof id, "1798115044148-cc55dc35-%06d", i);
        ASSERT_TRUE(s.Append({{id, std::string(20000, static_cast<char>('a' + i % 26))}}, {Event(id), PictureMsg(id)}));
    }
    auto c = s.Counters();
    EXPECT_LE(c.bytes, 1u << 20);
    std::set<std::string> events, pictures;
    for (const auto &m : All(s)) {
        if (!m.msg.picture) {
            events.insert(m.msg.eventId);
            continue;
        }
        pictures.insert(m.msg.eventId);
        EXPECT_EQ(m.msg.payload.size(), 20000u);
        EXPECT_TRUE(s.PictureBytes(m.msg.eventId).has_value());
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(kEvents)) << "no plate event may go while pictures can";
    EXPECT_GT(pictures.size(), 0u);
    EXPECT_EQ(pictures.size() + c.droppedPictures, static_cast<size_t>(kEvents)) << "a picture went uncounted";
    EXPECT_EQ(c.pictures, pictures.size()) << "pictures kept without their message, or messages without picture";
    EXPECT_EQ(s.Counters().depth, events.size() + pictures.size()) << "an unreadable message was skipped";
}

// What the disk lost behind the spool's back (a picture file gone, a
// header of the wrong types) is counted as lost, and the start survives it.
TEST(Spool, DamageFoundAtReopenIsCountedAndSkipped)
{
    std::string dir = TempDir("spooldamage");
    {
        Spool s(dir, 1 << 20, false);
        s.Open();
        for (const char *id : {"d0", "d1", "d2"}) ASSERT_TRUE(s.Append({{id, std::string(5000, 'd')}}, {Event(id), PictureMsg(id)}));
    }
    ASSERT_EQ(unlink((dir + "/pictures/d1.jpg").c_str()), 0);
    WriteAll(dir + "/msgs/00000000000000000050", "{\"topic\":5,\"picture\":\"yes\"}\n{}");
    WriteAll(dir + "/msgs/00000000000000000051", "no header line");
    Spool s(dir, 1 << 20, false);
    ASSERT_NO_THROW(s.Open());
    std::vector<std::string> order;
    for (const auto &m : All(s)) order.push_back(m.msg.eventId + (m.msg.picture ? "p" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"d0", "d0p", "d1", "d2", "d2p"}));
    auto c = s.Counters();
    EXPECT_EQ(c.droppedPictures, 1u) << "the picture of d1";
    EXPECT_EQ(c.droppedMessages, 2u) << "the two damaged files";
    EXPECT_EQ(c.depth, 5u);
}

// Published pictures (kept only for HTTP) make room before any picture
// that has not reached the broker, even newer ones; the plate event that
// names a picture by URL (no picture message) keeps it unpublished too.
TEST(Spool, PublishedPicturesMakeRoomBeforeUnpublishedOnes)
{
    std::string dir = TempDir("spoolorder");
    const size_t pic = 20000;
    Spool s(dir, 200000, false);
    s.Open();
    std::map<std::string, std::uint64_t> pictureSeq, eventSeq;
    auto add = [&](const std::string &id, bool pictureMessage) {
        std::vector<OutMessage> msgs{Event(id)};
        if (pictureMessage) msgs.push_back(PictureMsg(id));
        ASSERT_TRUE(s.Append({{id, std::string(pic, 'x')}}, msgs));
    };
    for (int i = 0; i < 8; ++i) add("a" + std::to_string(i), i % 2 == 0);
    for (const auto &m : All(s))
        (m.msg.picture ? pictureSeq : eventSeq)[m.msg.eventId] = m.seq;
    // The broker acknowledged a4..a7 (event and picture); the older a0..a3
    // wait (a lane whose messages were refused, say).
    for (int i = 4; i < 8; ++i) {
        std::string id = "a" + std::to_string(i);
        s.Remove(eventSeq[id]);
        if (pictureSeq.count(id)) s.Remove(pictureSeq[id]);
    }
    // Newer pictures push the spool over its cap, four times over.
    for (int i = 0; i < 4; ++i) add("b" + std::to_string(i), true);
    auto c = s.Counters();
    EXPECT_LE(c.bytes, 200000u);
    EXPECT_FALSE(s.PictureBytes("a4")) << "the oldest published picture should have made room";
    int publishedGone = 0;
    for (int i = 4; i < 8; ++i) publishedGone += !s.PictureBytes("a" + std::to_string(i));
    EXPECT_GE(publishedGone, 3);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(s.PictureBytes("a" + std::to_string(i))) << "unpublished a" << i << " went before a published one";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.PictureBytes("b" + std::to_string(i)));
    EXPECT_EQ(c.droppedPictures, 0u) << "published pictures leaving is no loss";
}

// A tmpfs of 3 MiB as the spool's file system (root only: CI runs as root).
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("spooldisk");
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=3m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    std::uint64_t Avail() const
    {
        struct statvfs fs;
        statvfs(dir_.c_str(), &fs);
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    std::string dir_;
    bool mounted_ = false;
};

// The cap of 256M cannot be reached on 3 MiB: published pictures make room
// and the reserve stays free.  When even that is not enough, the pictures
// are not written, their events say so, each one is counted, and health
// comes back without a restart once the disk has room again.
TEST_F(SmallDisk, FreeSpaceLessTheReserveBoundsTheSpool)
{
    const std::uint64_t reserve = 512 << 10;
    Spool s(dir_ + "/spool", 256ull << 20, false, reserve);
    std::map<std::string, std::string> missing;
    s.SetPictureMissingHook([&](const OutMessage &m, const std::string &why) {
        missing[m.eventId] = why;
        return "{\"event_id\":\"" + m.eventId + "\",\"picture\":null,\"picture_missing\":\"" + why + "\"}";
    });
    s.Open();
    const size_t pic = 60000;
    // Published at once, as with the broker there: 150 pictures, 9 MB.
    for (int i = 0; i < 150; ++i) {
        std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(s.Append({{id, std::string(pic, 'p')}}, {Event(id), PictureMsg(id)})) << i;
        for (const auto &m : All(s)) s.Remove(m.seq);
        EXPECT_GE(Avail() + 64 * 1024, reserve) << "the reserve was used at " << i;
    }
    EXPECT_TRUE(s.PictureBytes("p149")) << "the newest picture must be kept";
    EXPECT_FALSE(s.PictureBytes("p0"));
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(s.Healthy());

    // Someone else takes every byte the spool frees, down into the reserve;
    // the broker is away.  Pictures make room for newer ones until none is
    // left; then they are not written, and their events say so.
    std::string filler = dir_ + "/filler";
    auto fill = [&] {
        FILE *f = fopen(filler.c_str(), "a");
        ASSERT_TRUE(f);
        std::string block(4096, 'f');
        while (Avail() > reserve * 3 / 4 && fwrite(block.data(), 1, block.size(), f) == block.size()) fflush(f);
        fclose(f);
    };
    const int kWaiting = 60;
    for (int i = 0; i < kWaiting; ++i) {
        fill();
        std::string id = "q" + std::to_string(i);
        s.Append({{id, std::string(pic, 'q')}}, {Event(id), PictureMsg(id)});
    }
    auto c = s.Counters();
    std::set<std::string> events, pictures;
    for (const auto &m : All(s)) {
        if (m.msg.picture) {
            pictures.insert(m.msg.eventId);
            EXPECT_EQ(m.msg.payload, std::string(pic, 'q')) << "a picture message without its whole picture";
        } else {
            events.insert(m.msg.eventId);
            EXPECT_EQ(m.msg.payload.find("picture_missing") != std::string::npos, missing.count(m.msg.eventId) > 0)
                << m.msg.payload;
        }
    }
    EXPECT_FALSE(missing.empty()) << "with the disk full some picture must be missing";
    for (auto &m : missing) {
        EXPECT_EQ(m.second, "disk full");
        EXPECT_FALSE(pictures.count(m.first)) << m.first << " said missing yet published";
    }
    EXPECT_EQ(pictures.size() + c.droppedPictures, static_cast<size_t>(kWaiting)) << "a picture went uncounted";
    EXPECT_GE(c.droppedPictures, missing.size());
    EXPECT_EQ(events.size() + c.droppedMessages, static_cast<size_t>(kWaiting)) << "an event went uncounted";
    EXPECT_EQ(events.size(), static_cast<size_t>(kWaiting)) << "plate events may use the reserve";
    EXPECT_FALSE(s.Healthy());
    EXPECT_TRUE(c.writeFailing);

    // The disk gets its room back: healthy again, with no new write.
    unlink(filler.c_str());
    std::string why;
    EXPECT_TRUE(s.Healthy(&why)) << why;
    EXPECT_FALSE(s.Counters().writeFailing);
    ASSERT_TRUE(s.Append({{"r0", std::string(pic, 'r')}}, {Event("r0"), PictureMsg("r0")}));
    EXPECT_TRUE(s.PictureBytes("r0"));
}

}  // namespace
