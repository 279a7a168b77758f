// The spool's limits seen from outside: a size cap while the broker is
// away, and a file system smaller than the cap.  Every picture an event
// announces arrives with that digest; every one that does not is counted
// and its event says why; health follows the disk without a restart.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

using namespace gwtest;
using json = nlohmann::json;

namespace {

long Metric(int httpPort, const std::string &series)
{
    std::string m = HttpGet(httpPort, "/metrics");
    size_t p = m.find("\n" + series + " ");
    return p == std::string::npos ? -1 : atol(m.c_str() + p + series.size() + 2);
}

std::string WithSpoolKey(std::string toml, const std::string &line)
{
    size_t p = toml.find("[spool]\n");
    toml.insert(p + 8, line + "\n");
    return toml;
}

// What the central application saw: plate events by id, pictures by id.
struct Seen {
    std::map<std::string, json> events;
    std::map<std::string, std::string> pictures;   // event id -> SHA-256
};

Seen Collect(Client &c)
{
    Seen s;
    for (auto &m : c.Messages()) {
        if (m.topic.size() > 8 && m.topic.compare(m.topic.size() - 8, 8, "/picture") == 0) {
            s.pictures[m.eventId] = Sha256(m.payload);
        } else {
            json j = json::parse(m.payload, nullptr, false);
            if (j.is_object() && j.contains("event_id")) s.events[j.value("event_id", "")] = j;
        }
    }
    return s;
}

// Each event either names its picture, and that picture arrived with that
// digest, or says it is missing and why; returns those missing, and the
// announced ones that never came.
void Check(const Seen &s, size_t *missing, size_t *announcedNotArrived)
{
    *missing = *announcedNotArrived = 0;
    for (auto &[id, ev] : s.events) {
        if (ev["picture"].is_object()) {
            auto p = s.pictures.find(id);
            if (p == s.pictures.end()) {
                ++*announcedNotArrived;
                continue;
            }
            EXPECT_EQ(p->second, ev["picture"]["sha256"].get<std::string>()) << id;
            EXPECT_FALSE(ev.contains("picture_missing")) << ev.dump();
        } else {
            ASSERT_TRUE(ev.contains("picture_missing")) << "no picture and no reason: " << ev.dump();
            EXPECT_EQ(ev["picture_missing"], "disk full") << ev.dump();
            EXPECT_FALSE(s.pictures.count(id)) << "said missing yet published: " << id;
            ++*missing;
        }
    }
}

size_t Lines(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
}

// Broker away, 1 MiB cap, 120 pictures of 20 KB: the cap takes whole
// pictures, counts each, and the gateway survives it (this is where a
// freed index entry was read: under ASan the gateway died here).
TEST(Disk, CapWithTheBrokerAwayCountsEveryPictureItTakes)
{
    std::string dir = TempDir("diskcap");
    Broker broker(dir);
    broker.Start();
    Client central(broker.port(), "central-diskcap", true);
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/capsite/camera/+/plate");
    central.Subscribe("qvpark/capsite/camera/+/plate/picture");
    // Subscribed for sure before the broker goes: a message of its own came back.
    central.Publish("qvpark/capsite/camera/probe/plate", "{}");
    ASSERT_TRUE(central.WaitFor([](const Message &m) { return m.topic.find("/probe/") != std::string::npos; }, 5000));
    broker.Stop();

    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, WithSpoolKey(TomlFor(dir, "capsite", cameraPort, broker.port(), httpPort), "max_bytes = \"1M\""));
    gw.Start();
    Lane lane("127.0.0.61");
    ASSERT_TRUE(lane.Connect(cameraPort)) << gw.Log();
    const int kPlates = 120;
    for (int i = 0; i < kPlates; ++i) ASSERT_TRUE(lane.SendPlate(u8"京C" + std::to_string(10000 + i), 20000)) << i;
    ASSERT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_plates_spooled_total") == kPlates; }, 20000))
        << gw.Log();
    long dropped = Metric(httpPort, "qvparkd_spool_dropped_total{kind=\"picture\"}");
    EXPECT_GT(dropped, 0) << "2.4 MB of pictures cannot fit in 1 MiB";
    EXPECT_EQ(Metric(httpPort, "qvparkd_spool_dropped_total{kind=\"message\"}"), 0) << "plate events go last";

    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return Collect(central).events.size() == static_cast<size_t>(kPlates); }, 60000))
        << Collect(central).events.size() << " events\n" << gw.Log();
    ASSERT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_spool_messages") == 0; }, 20000)) << gw.Log();
    Seen seen = Collect(central);
    size_t missing, notArrived;
    Check(seen, &missing, &notArrived);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(seen.pictures.size() + static_cast<size_t>(dropped), static_cast<size_t>(kPlates))
        << "pictures lost without being counted";
    EXPECT_EQ(notArrived, static_cast<size_t>(dropped));
    std::string log = gw.Log();
    EXPECT_GE(Lines(log, "dropped unpublished"), 1u) << log;
    EXPECT_LE(Lines(log, "dropped unpublished"), 3u) << "drops are logged once per interval, not one by one";
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

// A 3 MiB tmpfs under the spool (root only; CI runs as root).
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("disksmall");
        spool_ = dir_ + "/spool";
        mkdir(spool_.c_str(), 0750);
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (mount("tmpfs", spool_.c_str(), "tmpfs", 0, "size=3m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_) umount2(spool_.c_str(), MNT_DETACH);
    }
    std::uint64_t Avail() const
    {
        struct statvfs fs;
        statvfs(spool_.c_str(), &fs);
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    std::string dir_, spool_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, PicturesNeverAnnouncedUnwrittenAndHealthFollowsTheDisk)
{
    Broker broker(dir_);
    broker.Start();
    Client central(broker.port(), "central-disksmall");
    ASSERT_TRUE(central.WaitConnected());
    central.Subscribe("qvpark/small/camera/+/plate");
    central.Subscribe("qvpark/small/camera/+/plate/picture");
    int cameraPort = FreePort(), httpPort = FreePort();
    // The default cap (256M) is far more than the disk holds.
    Gateway gw(dir_, TomlFor(dir_, "small", cameraPort, broker.port(), httpPort));
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    Lane lane("127.0.0.62");
    ASSERT_TRUE(lane.Connect(cameraPort)) << gw.Log();
    int sent = 0;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(lane.SendPlate(u8"沪D" + std::to_string(10000 + sent++), 30000));
    };
    auto all = [&] {
        return WaitUntil([&] { return Collect(central).events.size() == static_cast<size_t>(sent); }, 30000);
    };

    // 4.5 MB of published pictures through 3 MiB: the older ones make room.
    send(150);
    ASSERT_TRUE(all()) << gw.Log();
    ASSERT_TRUE(WaitUntil([&] { return Collect(central).pictures.size() == 150; }, 20000)) << gw.Log();
    size_t missing, notArrived;
    Check(Collect(central), &missing, &notArrived);
    EXPECT_EQ(missing + notArrived, 0u);
    EXPECT_EQ(Metric(httpPort, "qvparkd_spool_dropped_total{kind=\"picture\"}"), 0);
    int status = 0;
    HttpGet(httpPort, "/healthz", &status);
    EXPECT_EQ(status, 200);

    // Someone else takes every byte the spool frees, into its reserve.
    std::string filler = spool_ + "/filler";
    const std::uint64_t reserveAuto = 3 * 1024 * 1024 / 20;
    auto fill = [&] {
        FILE *f = fopen(filler.c_str(), "a");
        ASSERT_TRUE(f);
        std::string block(4096, 'f');
        while (Avail() > reserveAuto * 3 / 4 && fwrite(block.data(), 1, block.size(), f) == block.size()) fflush(f);
        fclose(f);
    };
    for (int i = 0; i < 120; ++i) {
        fill();
        send(1);
    }
    ASSERT_TRUE(all()) << "plate events still fit: " << Collect(central).events.size() << "\n" << gw.Log();
    std::string body = HttpGet(httpPort, "/healthz", &status);
    EXPECT_EQ(status, 503) << body;
    Seen seen = Collect(central);
    Check(seen, &missing, &notArrived);
    EXPECT_GT(missing, 0u) << "with the disk full some picture must be missing";
    // A picture taken for room while already in flight may still arrive.
    long dropped = Metric(httpPort, "qvparkd_spool_dropped_total{kind=\"picture\"}");
    EXPECT_GE(static_cast<size_t>(dropped), missing + notArrived) << "a picture lost was not counted";
    EXPECT_LE(static_cast<size_t>(dropped), missing + notArrived + 4);
    std::string log = gw.Log();
    EXPECT_LE(Lines(log, "dropped unpublished"), 3u) << "one line per interval, not per failed write";
    EXPECT_LE(Lines(log, "refused a write"), 1u) << log;

    // The disk has room again: healthy with no restart, pictures again.
    unlink(filler.c_str());
    EXPECT_TRUE(WaitUntil([&] { HttpGet(httpPort, "/healthz", &status); return status == 200; }, 10000))
        << HttpGet(httpPort, "/healthz");
    send(1);
    ASSERT_TRUE(all());
    std::string lastSha = Sha256(std::string(lane.lastPicture().begin(), lane.lastPicture().end()));
    EXPECT_TRUE(WaitUntil([&] {
        Seen s = Collect(central);
        for (auto &[id, ev] : s.events)
            if (ev["picture"].is_object() && ev["picture"]["sha256"] == lastSha) return s.pictures[id] == lastSha;
        return false;
    }, 10000)) << "the picture after the recovery did not arrive";
    EXPECT_EQ(gw.Term(), 0);
}

}  // namespace
