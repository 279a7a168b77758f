// The spool's segment files on their own: what a crash or a bad disk
// leaves (a torn tail, a cut record, a bad check in the middle), order and
// acknowledgements across restarts, segments deleted once nothing in them
// waits, an old segment kept by a few messages copied forward, the disk
// used beside the data, and a directory of the earlier layout (one file
// per message) read and published on the first start.
#include "gw_testkit.h"
#include "spool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace gwtest;
using qvgw::OutMessage;
using qvgw::Spool;

namespace {

OutMessage Event(const std::string &id, size_t payload = 500)
{
    OutMessage m;
    m.topic = "p/s/camera/c/plate";
    m.eventId = id;
    m.payload = "{\"event_id\":\"" + id + "\",\"pad\":\"" + std::string(payload, 'x') + "\"}";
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

std::vector<std::string> Ids(Spool &s)
{
    std::vector<std::string> ids;
    for (auto &m : All(s)) ids.push_back(m.msg.eventId + (m.msg.picture ? "p" : ""));
    return ids;
}

std::vector<std::string> Files(const std::string &dir, const std::string &ext)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) out.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t g_du;
// What du counts: the blocks every file holds.
std::uint64_t DiskUse(const std::string &dir)
{
    g_du = 0;
    nftw(dir.c_str(), [](const char *, const struct stat *st, int type, struct FTW *) {
        if (type == FTW_F) g_du += static_cast<std::uint64_t>(st->st_blocks) * 512;
        return 0;
    }, 16, FTW_PHYS);
    return g_du;
}

// "b<batch>-<i>", all of one length.
std::string Id(int batch, int i)
{
    char id[16];
    snprintf(id, sizeof id, "b%d-%03d", batch, i);
    return id;
}

// Three batches of 100 events, a segment each: 1 MiB cap, so segments of
// 64 KiB.
void WriteThreeSegments(const std::string &dir)
{
    Spool s(dir, 1 << 20, true);
    s.Open();
    for (int b = 0; b < 3; ++b) {
        std::vector<OutMessage> batch;
        for (int i = 0; i < 100; ++i) batch.push_back(Event(Id(b, i), 700));
        ASSERT_TRUE(s.Append({}, batch));
    }
}

std::vector<std::string> Expected(int segment, int upTo)   // events of one segment, [0, upTo)
{
    std::vector<std::string> ids;
    for (int i = 0; i < upTo; ++i) ids.push_back(Id(segment, i));
    return ids;
}

// A record is 20 bytes of frame and a body: where record i of a segment
// of equal records starts.
size_t RecordAt(const std::string &seg, int i)
{
    std::string data = ReadAll(seg);
    size_t size = data.size() / 100;
    EXPECT_EQ(data.size() % 100, 0u);
    return size * static_cast<size_t>(i);
}

TEST(SpoolSegments, DamageEndsItsSegmentOnlyAndIsNeverReadAsAMessage)
{
    struct Case {
        const char *name;
        int segment;                               // damaged segment (of three)
        std::function<void(const std::string &)> damage;
        int keptOfDamaged;                         // its first records still read
    };
    const std::vector<Case> cases = {
        {"garbage tail after a crash", 2, [](const std::string &p) {
             std::string d = ReadAll(p);
             WriteAll(p, d + std::string("QVR1\x10\0\0\0garbage that is no record at all", 40));
         }, 100},
        {"tail of zeros (space given, data never written)", 2, [](const std::string &p) {
             WriteAll(p, ReadAll(p) + std::string(4096, '\0'));
         }, 100},
        {"last record cut", 2, [](const std::string &p) {
             std::string d = ReadAll(p);
             WriteAll(p, d.substr(0, d.size() - 37));
         }, 99},
        {"cut inside a record's frame", 2, [](const std::string &p) {
             std::string d = ReadAll(p);
             WriteAll(p, d.substr(0, RecordAt(p, 60) + 11));
         }, 60},
        {"bad check in the middle of the first segment", 0, [](const std::string &p) {
             std::string d = ReadAll(p);
             d[RecordAt(p, 40) + 300] ^= 0x20;     // a payload byte: the record still looks whole
             WriteAll(p, d);
         }, 40},
        {"a length beyond the file in the middle segment", 1, [](const std::string &p) {
             std::string d = ReadAll(p);
             d[RecordAt(p, 10) + 7] = '\x7f';
             WriteAll(p, d);
         }, 10},
        {"sequence number altered", 1, [](const std::string &p) {
             std::string d = ReadAll(p);
             d[RecordAt(p, 70) + 8] ^= 1;
             WriteAll(p, d);
         }, 70},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = TempDir("spoolseg");
        WriteThreeSegments(dir);
        auto segs = Files(dir + "/msgs", ".seg");
        ASSERT_EQ(segs.size(), 3u);
        c.damage(segs[c.segment]);
        std::vector<std::string> want;
        for (int s = 0; s < 3; ++s) {
            auto part = Expected(s, s == c.segment ? c.keptOfDamaged : 100);
            want.insert(want.end(), part.begin(), part.end());
        }
        {
            Spool s(dir, 1 << 20, true);
            ASSERT_NO_THROW(s.Open());
            auto all = All(s);
            std::vector<std::string> ids;
            for (auto &m : all) {
                ids.push_back(m.msg.eventId);
                EXPECT_EQ(m.msg.payload, Event(m.msg.eventId, 700).payload);
            }
            EXPECT_EQ(ids, want);
            EXPECT_EQ(s.Counters().depth, want.size());
            // Written after the damage: readable after the next start too.
            ASSERT_TRUE(s.Append({}, {Event("after")}));
        }
        Spool s(dir, 1 << 20, true);
        s.Open();
        want.push_back("after");
        EXPECT_EQ(Ids(s), want);
    }
}

// Acknowledged before a restart: not published again; a segment whose
// messages all left the queue is deleted, with its note of acknowledgements.
TEST(SpoolSegments, OrderAndAcknowledgementsAcrossRestartsAndSegmentsDeleted)
{
    std::string dir = TempDir("spoolack");
    WriteThreeSegments(dir);
    std::vector<std::string> want;
    {
        Spool s(dir, 1 << 20, false);
        s.Open();
        for (auto &m : All(s)) {
            const std::string &id = m.msg.eventId;
            int i = std::stoi(id.substr(3));
            if (id[1] == '0' || i % 3 == 0) s.Remove(m.seq);   // all of the first segment, a third of the others
            else want.push_back(id);
        }
        EXPECT_EQ(s.Counters().depth, want.size());
        EXPECT_TRUE(WaitUntil([&] { return Files(dir + "/msgs", ".seg").size() == 2; }, 3000))
            << "the first segment, all acknowledged, is still there";
    }
    {
        Spool s(dir, 1 << 20, false);
        s.Open();
        EXPECT_EQ(Ids(s), want);
        ASSERT_TRUE(s.Append({{"n1", std::string(3000, 'j')}}, {Event("n1"), PictureMsg("n1")}));
        want.push_back("n1");
        want.push_back("n1p");
        EXPECT_EQ(Ids(s), want) << "a new message after every old one";
        auto all = All(s);
        EXPECT_GT(all.back().seq, all[all.size() - 3].seq);
        // The rest acknowledged: the old segments go; the open one stays.
        for (auto &m : all) s.Remove(m.seq);
        EXPECT_EQ(s.Counters().depth, 0u);
        EXPECT_EQ(s.Counters().bytes, 3000u) << "only the published picture, kept for HTTP";
        EXPECT_TRUE(WaitUntil([&] { return Files(dir + "/msgs", ".seg").size() == 1; }, 3000));
    }
    Spool s(dir, 1 << 20, false);
    s.Open();
    EXPECT_TRUE(All(s).empty());
    EXPECT_TRUE(Files(dir + "/msgs", ".seg").empty()) << "a segment with nothing waiting outlived a start";
    EXPECT_TRUE(Files(dir + "/msgs", ".ack").empty());
    EXPECT_TRUE(s.PictureBytes("n1"));
}

// A segment's acknowledgement notes have no check of their own: a damaged
// note must neither take away a later message that gets the number it
// names, nor push the numbering to where a start refuses it.
TEST(SpoolSegments, DamagedNotesTakeNothingFromLaterMessages)
{
    const struct { const char *name; std::uint64_t note; } cases[] = {
        {"names the next number", 301},            // three segments of 100 hold 1-300
        {"names a number near the end", (1ull << 62) - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = TempDir("spoolnote");
        WriteThreeSegments(dir);
        auto segs = Files(dir + "/msgs", ".seg");
        ASSERT_EQ(segs.size(), 3u);
        std::string ack = segs[0].substr(0, segs[0].size() - 4) + ".ack";
        std::string note(8, '\0');
        for (int k = 0; k < 8; ++k) note[k] = static_cast<char>(c.note >> (8 * k));
        FILE *f = fopen(ack.c_str(), "ab");
        ASSERT_TRUE(f);
        fwrite(note.data(), 1, note.size(), f);
        fclose(f);
        {
            Spool s(dir, 1 << 20, false);
            s.Open();
            ASSERT_TRUE(s.Append({}, {Event("late")}));
        }
        Spool s(dir, 1 << 20, false);
        s.Open();
        std::vector<std::string> want;
        for (int b = 0; b < 3; ++b)
            for (auto &id : Expected(b, 100)) want.push_back(id);
        want.push_back("late");
        EXPECT_EQ(Ids(s), want);
    }
}

// One old message the broker never acknowledged must not keep a whole
// segment: it is copied forward, keeps its number and order, and is
// published once.
TEST(SpoolSegments, AnOldSegmentKeptByAFewMessagesIsCopiedForward)
{
    std::string dir = TempDir("spoolfwd");
    std::uint64_t stuck = 0;
    WriteThreeSegments(dir);   // an earlier run's three segments
    Spool s(dir, 1 << 20, false);
    s.Open();
    ASSERT_TRUE(s.Append({}, {Event("new0", 700)}));   // the open segment to copy into
    auto segs = Files(dir + "/msgs", ".seg");
    ASSERT_EQ(segs.size(), 4u);
    for (auto &m : All(s)) {
        if (m.msg.eventId == "b0-057") stuck = m.seq;
        else if (m.msg.eventId[1] == '0') s.Remove(m.seq);
    }
    ASSERT_NE(stuck, 0u);
    EXPECT_TRUE(WaitUntil([&] { return access(segs[0].c_str(), F_OK) != 0; }, 8000))
        << "the first segment is kept for one message";
    auto first = s.Next(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, stuck);
    EXPECT_EQ(first->msg.payload, Event("b0-057", 700).payload);
    std::vector<std::string> want{"b0-057"};
    for (int b = 1; b < 3; ++b)
        for (auto &id : Expected(b, 100)) want.push_back(id);
    want.push_back("new0");
    EXPECT_EQ(Ids(s), want);
}

TEST(SpoolSegments, CopiedForwardMessagesAreReadOnceAfterARestart)
{
    std::string dir = TempDir("spoolfwd2");
    WriteThreeSegments(dir);
    std::vector<std::string> want;
    {
        Spool s(dir, 1 << 20, false);
        s.Open();
        ASSERT_TRUE(s.Append({}, {Event("new0", 700)}));
        auto segs = Files(dir + "/msgs", ".seg");
        ASSERT_EQ(segs.size(), 4u);
        for (auto &m : All(s)) {
            const std::string &id = m.msg.eventId;
            if (id[1] == '0' && id != "b0-003" && id != "b0-088") s.Remove(m.seq);
            else want.push_back(id);
        }
        ASSERT_TRUE(WaitUntil([&] { return access(segs[0].c_str(), F_OK) != 0; }, 8000));
    }
    Spool s(dir, 1 << 20, false);
    s.Open();
    EXPECT_EQ(Ids(s), want);
}

// A batch's pictures are renamed after its flush; a crash before their
// renames reached the disk leaves them as .tmp.  A whole one is the
// picture of its waiting message; a cut one is not published, counted.
TEST(SpoolSegments, PicturesLeftUnrenamedByACrashAreKeptOnlyWhenWhole)
{
    std::string dir = TempDir("spooltmp");
    {
        Spool s(dir, 1 << 20, true);
        s.Open();
        ASSERT_TRUE(s.Append({{"w", std::string(4000, 'w')}, {"c", std::string(4000, 'c')}},
                             {Event("w"), PictureMsg("w"), Event("c"), PictureMsg("c")}));
    }
    ASSERT_EQ(rename((dir + "/pictures/w.jpg").c_str(), (dir + "/pictures/w.jpg.tmp").c_str()), 0);
    ASSERT_EQ(unlink((dir + "/pictures/c.jpg").c_str()), 0);
    WriteAll(dir + "/pictures/c.jpg.tmp", std::string(1000, 'c'));
    WriteAll(dir + "/pictures/stray.jpg.tmp", std::string(4000, 's'));
    Spool s(dir, 1 << 20, true);
    s.Open();
    auto all = All(s);
    std::vector<std::string> ids;
    for (auto &m : all) ids.push_back(m.msg.eventId + (m.msg.picture ? "p" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"w", "wp", "c"}));
    EXPECT_EQ(all[1].msg.payload, std::string(4000, 'w'));
    EXPECT_EQ(s.Counters().droppedPictures, 1u);
    EXPECT_TRUE(s.PictureBytes("w"));
    EXPECT_FALSE(s.PictureBytes("c"));
    EXPECT_TRUE(Files(dir + "/pictures", ".tmp").empty());
}

// Bytes counted and blocks used, beside the data given (each message's
// topic, event id and payload, each picture): the blocks a file per
// message took are gone; what is left is at most one open segment's slack.
TEST(SpoolSegments, DiskUseStaysCloseToTheData)
{
    struct Case {
        const char *name;
        bool pictures;
        bool acknowledged;     // the broker takes everything at once
    };
    const Case cases[] = {{"events, broker away", false, false},
                          {"events and pictures, broker away", true, false},
                          {"events, broker there", false, true},
                          {"events and pictures, broker there", true, true}};
    const std::uint64_t cap = 16 << 20, segment = cap / 16;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = TempDir("spooldu");
        Spool s(dir, cap, false);
        s.Open();
        std::uint64_t data = 0, waiting = 0;
        const int plates = c.pictures ? 200 : 6000;
        for (int i = 0; i < plates; i += 20) {
            std::vector<Spool::Picture> pics;
            std::vector<OutMessage> msgs;
            for (int k = i; k < i + 20; ++k) {
                std::string id = "du" + std::to_string(k);
                msgs.push_back(Event(id, 470));
                std::uint64_t bytes = msgs.back().topic.size() + id.size() + msgs.back().payload.size();
                if (c.pictures) {
                    pics.push_back({id, std::string(30000, 'j')});
                    msgs.push_back(PictureMsg(id));
                    bytes += msgs.back().topic.size() + id.size() + 30000;
                }
                data += bytes;
                if (!c.acknowledged) waiting += bytes;
            }
            ASSERT_TRUE(s.Append(pics, msgs));
            if (c.acknowledged)
                for (auto &m : All(s)) s.Remove(m.seq);
        }
        auto counters = s.Counters();
        ASSERT_EQ(counters.droppedMessages + counters.droppedPictures, 0u);
        if (!c.acknowledged) {
            EXPECT_LE(counters.bytes, waiting * 11 / 10) << "counted " << counters.bytes << " for " << waiting;
            EXPECT_GE(counters.bytes, waiting);
        }
        // Published pictures stay (HTTP serves them); messages are gone.
        std::uint64_t kept = c.acknowledged ? (c.pictures ? plates * 30000ull : 0) : waiting;
        if (c.acknowledged) EXPECT_EQ(counters.bytes, kept);
        EXPECT_TRUE(WaitUntil([&] { return DiskUse(dir) <= kept * 11 / 10 + segment + 16384; }, 3000))
            << DiskUse(dir) << " bytes on disk for " << kept << " bytes kept (" << data << " written)";
    }
}

// A directory the earlier version left: a file per message, a picture, a
// dead message.  Read and published on the first start, in order, before
// anything new; new messages go to segments, and once the old ones are
// acknowledged no file of the earlier layout is left.
TEST(SpoolSegments, TheEarlierLayoutIsReadAndPublishedOnTheFirstStart)
{
    std::string dir = TempDir("spoolold");
    mkdir(dir.c_str(), 0750);
    for (const char *sub : {"/msgs", "/pictures", "/dead"}) mkdir((dir + sub).c_str(), 0750);
    auto oldFile = [&](const std::string &sub, int seq, const OutMessage &m) {
        nlohmann::json h = {{"topic", m.topic}, {"retain", m.retain}, {"event", m.eventId},
                            {"picture", m.picture}, {"ct", m.contentType}};
        char name[32];
        snprintf(name, sizeof name, "%020d", seq);
        WriteAll(dir + sub + name, h.dump() + "\n" + m.payload);
    };
    OutMessage status;
    status.topic = "p/s/camera/c/status";
    status.retain = true;
    status.payload = "{\"online\":true}";
    oldFile("/msgs/", 7, status);
    oldFile("/msgs/", 8, Event("old1", 50));
    oldFile("/msgs/", 9, PictureMsg("old1"));
    oldFile("/msgs/", 12, Event("old2", 50));
    WriteAll(dir + "/pictures/old1.jpg", std::string(2500, 'o'));
    oldFile("/dead/", 10, Event("olddead", 50));
    WriteAll(dir + "/dead/00000000000000000010.why", "not authorized\n");

    Spool s(dir, 1 << 20, true);
    s.Open();
    ASSERT_TRUE(s.Append({}, {Event("new1")}));
    auto all = All(s);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].seq, 7u);
    EXPECT_EQ(all[0].msg.topic, "p/s/camera/c/status");
    EXPECT_TRUE(all[0].msg.retain);
    EXPECT_EQ(all[0].msg.payload, "{\"online\":true}");
    EXPECT_EQ(all[1].msg.payload, Event("old1", 50).payload);
    EXPECT_TRUE(all[2].msg.picture);
    EXPECT_EQ(all[2].msg.payload, std::string(2500, 'o'));
    EXPECT_EQ(all[2].msg.contentType, "image/jpeg");
    EXPECT_EQ(all[3].msg.eventId, "old2");
    EXPECT_EQ(all[4].msg.eventId, "new1");
    EXPECT_GT(all[4].seq, 12u) << "numbers go on after the old files and dead/";
    EXPECT_EQ(s.Counters().dead, 1u);
    EXPECT_EQ(Files(dir + "/msgs", ".seg").size(), 1u) << "new messages go to a segment";
    // Re-queued: the old dead message joins the end of the queue.
    EXPECT_EQ(s.Requeue(), 1u);
    EXPECT_EQ(Ids(s), (std::vector<std::string>{"", "old1", "old1p", "old2", "new1", "olddead"}));
    EXPECT_NE(access((dir + "/dead/00000000000000000010").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/dead/00000000000000000010.why").c_str(), F_OK), 0);
    for (auto &m : All(s))
        if (m.msg.eventId.rfind("old", 0) == 0 || m.msg.eventId.empty()) s.Remove(m.seq);
    EXPECT_TRUE(WaitUntil([&] {
        for (int seq : {7, 8, 9, 12}) {
            char name[32];
            snprintf(name, sizeof name, "/msgs/%020d", seq);
            if (access((dir + name).c_str(), F_OK) == 0) return false;
        }
        return true;
    }, 3000)) << "a file of the earlier layout outlived its acknowledgement";
    EXPECT_EQ(Ids(s), std::vector<std::string>{"new1"});
}

}  // namespace
