// kill -9 of the gateway while plates are being spooled with the broker
// away, again and again; then the broker comes: every plate the spool had
// taken before a kill is published at least once, always under its one
// event id, and nothing a torn write left is published as a message.  And
// a spool directory of the earlier layout is published on the first start.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// The size test keeps size() - 6 from wrapping below zero on a short topic. Because the match is
// on the end of the topic, "…/camera/c/plate" counts and "…/plate/picture" does not.
bool IsPlate(const Message &m) { return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/plate") == 0; }

// The name is matched between a line break and a space, so a longer name that merely begins the
// same, or a comment line mentioning it, is not taken. The + 2 skips those two characters to reach
// the value. Without such a line the result is -1, which a wait for 0 cannot mistake for a started
// gateway.
long Metric(int httpPort, const std::string &name)
{
    std::string m = HttpGet(httpPort, "/metrics");
    size_t p = m.find("\n" + name + " ");
    return p == std::string::npos ? -1 : atol(m.c_str() + p + name.size() + 2);
}

TEST(SpoolCrash, KillNineWhileSpoolingWithTheBrokerAwayLosesNoSpooledPlate)
{
    std::string dir = TempDir("spool-crash");
    Broker broker(dir);   // started only at the end
    int cameraPort = FreePort(), httpPort = FreePort();
    // One Gateway on one directory serves all rounds, so what was spooled before each kill is
    // still waiting at the next start.
    Gateway gw(dir, TomlFor(dir, "crash", cameraPort, broker.port(), httpPort));
    std::mt19937 rng(20270104);
    std::set<std::string> taken, sent;   // plates the spool had taken; every plate sent
    std::mutex sentMu;
    const int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        gw.Start();
        // The count has to start again at 0 in each new process, although the spool still holds
        // plates of earlier rounds; the wait for exactly 20 below relies on that.
        ASSERT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_plates_spooled_total") == 0; }, 10000))
            << gw.Log();
        // Taken for certain: the spool counted them before the kill.
        {
            Lane lane("127.0.0." + std::to_string(71 + round));
            ASSERT_TRUE(lane.Connect(cameraPort));
            for (int i = 0; i < 20; ++i) {
                // Numbers never repeat between rounds: round 2, i = 5 gives 12005. The sets can
                // therefore tell every plate apart.
                std::string plate = u8"京A" + std::to_string(10000 + round * 1000 + i);
                ASSERT_TRUE(lane.SendPlate(plate, 3000));
                taken.insert(plate);
                sent.insert(plate);
            }
            ASSERT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_plates_spooled_total") == 20; }, 10000));
        }
        // Killed while more are being received and written.
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int l = 0; l < 2; ++l) {
            // The lane number l is copied because the loop changes it; everything else is shared
            // by reference and outlives the threads, which are joined within the round.
            senders.emplace_back([&, l] {
                Lane lane("127.0.0." + std::to_string(81 + round * 2 + l));
                if (!lane.Connect(cameraPort)) return;
                for (int i = 0; !stop && i < 300; ++i) {
                    // Round 1, l = 1, i = 7 gives 101407. With i below 300, the two lanes' ranges,
                    // 0-299 and 400-699 within a round, cannot meet.
                    std::string plate = u8"京B" + std::to_string(100000 + round * 1000 + l * 400 + i);
                    {
                        std::lock_guard<std::mutex> lock(sentMu);
                        // Noted before sending: the kill may make SendPlate fail for a plate the
                        // gateway had already spooled, and its later publication must still count
                        // as a plate that was sent.
                        sent.insert(plate);
                    }
                    if (!lane.SendPlate(plate, 2000 + 500 * l)) return;
                }
            });
        }
        // The threshold runs from 20 to 79 and includes the 20 plates already counted, so k = 20
        // kills at once and k = 50 after 30 more.
        long k = 20 + static_cast<long>(rng() % 60);
        // A failure here must not leave the function, as an ASSERT would: destroying threads that
        // were not joined ends the whole test program.
        EXPECT_TRUE(WaitUntil([&] { return Metric(httpPort, "qvparkd_plates_spooled_total") >= k; }, 10000));
        gw.Kill9();
        stop = true;
        for (auto &t : senders) t.join();
    }

    broker.Start();
    Client rec(broker.port(), "recorder", true);
    ASSERT_TRUE(rec.WaitConnected());
    // Subscribed before the gateway starts, so that the backlog has a listener when it is
    // published.
    rec.Subscribe("qvpark/#");
    gw.Start();
    // Yields distinct plates, so repeats collapse. Payloads that do not parse are passed over here
    // and fail the test in the loop further down. The set's sorted order is what std::includes
    // needs.
    auto arrived = [&] {
        std::set<std::string> got;
        for (auto &m : rec.Messages()) {
            if (!IsPlate(m)) continue;
            json j = json::parse(m.payload, nullptr, false);
            if (j.is_object() && j.contains("plate") && j["plate"].is_string()) got.insert(j["plate"].get<std::string>());
        }
        return got;
    };
    EXPECT_TRUE(WaitUntil([&] {
        auto got = arrived();
        return std::includes(got.begin(), got.end(), taken.begin(), taken.end());
    }, 30000)) << gw.Log();
    // Waits for the rest of the backlog too, including plates caught by a kill. The default of -1
    // keeps an answer without the field from passing for an empty spool.
    ASSERT_TRUE(WaitUntil([&] {
        auto j = json::parse(HttpGet(httpPort, "/healthz"), nullptr, false);
        return j.is_object() && j.value("spool_messages", -1) == 0;
    }, 20000));

    std::map<std::string, std::string> idOf;   // plate -> event id
    size_t plates = 0;
    for (auto &m : rec.Messages()) {
        if (!IsPlate(m)) continue;
        ++plates;
        json j = json::parse(m.payload, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "a damaged record published: " << m.payload.substr(0, 200);
        std::string plate = j.value("plate", ""), id = j.value("event_id", "");
        EXPECT_TRUE(sent.count(plate)) << "published a plate never sent: " << plate;
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(m.eventId, id);
        // emplace leaves an existing entry alone, so a plate published twice is compared with the
        // id it had first; repeats are allowed, a second id is not.
        auto [it, added] = idOf.emplace(plate, id);
        if (!added) EXPECT_EQ(it->second, id) << plate << " published again under another event id";
    }
    auto got = arrived();
    for (auto &p : taken) EXPECT_TRUE(got.count(p)) << "spooled before a kill, never published: " << p;
    // Counts messages rather than distinct plates, hence at least and not equal.
    EXPECT_GE(plates, taken.size());
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

// What the earlier version left in spool/msgs (a file per message: a JSON
// header line, then the payload) reaches the broker on the first start.
TEST(SpoolCrash, ASpoolOfTheEarlierLayoutIsPublishedOnTheFirstStart)
{
    std::string dir = TempDir("spool-upgrade");
    Broker broker(dir);
    broker.Start();
    Client sub(broker.port(), "observer");
    ASSERT_TRUE(sub.WaitConnected());
    sub.Subscribe("qvpark/#");
    for (const char *d : {"/spool", "/spool/msgs", "/spool/pictures"}) mkdir((dir + d).c_str(), 0750);
    const int kOld = 40;
    for (int i = 0; i < kOld; ++i) {
        std::string id = "1798000000000-0ld0-" + std::to_string(1000 + i);
        json h{{"topic", "qvpark/north/camera/127.0.0.90/plate"}, {"retain", false}, {"event", id},
               {"picture", false}, {"ct", "application/json"}};
        json ev{{"event_id", id}, {"plate", u8"粤Z" + std::to_string(1000 + i)}};
        char name[32];
        // Padded to 20 digits, so that sorting by name is sorting by number: the files run from 3
        // to 42.
        snprintf(name, sizeof name, "%020d", 3 + i);
        // dump() without indentation puts no line break in the header, so the first one in the
        // file separates it from the payload.
        WriteAll(dir + "/spool/msgs/" + name, h.dump() + "\n" + ev.dump());
    }
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, TomlFor(dir, "north", cameraPort, broker.port(), httpPort));
    gw.Start();
    EXPECT_TRUE(WaitUntil([&] { return sub.Count(IsPlate) >= kOld; }, 10000)) << gw.Log();
    Lane lane("127.0.0.91");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(lane.SendPlate(u8"粤Z9999"));
    // Exactly one more than before: an old message published twice by now would overshoot the
    // count and fail the wait.
    EXPECT_TRUE(WaitUntil([&] { return sub.Count(IsPlate) == kOld + 1; }, 10000)) << gw.Log();
    auto msgs = sub.Messages();
    std::vector<std::string> plates;
    for (auto &m : msgs)
        if (IsPlate(m)) plates.push_back(json::parse(m.payload, nullptr, false).value("plate", ""));
    ASSERT_EQ(plates.size(), static_cast<size_t>(kOld + 1));
    for (int i = 0; i < kOld; ++i) EXPECT_EQ(plates[i], u8"粤Z" + std::to_string(1000 + i)) << "out of order";
    EXPECT_EQ(plates.back(), u8"粤Z9999");
    EXPECT_EQ(gw.Term(), 0) << gw.Log();
}

}  // namespace
