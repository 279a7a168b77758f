// The spool on its own: order and contents across a reopen (what a crash
// leaves), and the size cap: pictures go before metadata, oldest first.
#include "gw_testkit.h"
#include "spool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    while (auto m = s.Next(after)) {
        order.push_back(m->msg.eventId + (m->msg.picture ? "p" : ""));
        if (m->msg.picture) {
            int i = m->msg.eventId[1] - '0';
            EXPECT_EQ(m->msg.payload, std::string(1000 + i, static_cast<char>('a' + i)));
            EXPECT_EQ(m->msg.contentType, "image/jpeg");
        } else {
            EXPECT_NE(m->msg.payload.find(m->msg.eventId), std::string::npos);
        }
        after = m->seq;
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
    for (std::uint64_t after = 0; auto m = s.Next(after); after = m->seq)
        (m->msg.picture ? pictures : events).push_back(m->msg.eventId);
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
    for (std::uint64_t after = 0; auto m = s.Next(after); after = m->seq) last = m->msg.eventId;
    EXPECT_EQ(last, "m399") << "the newest metadata must be kept";
}

}  // namespace
