// The broker configuration shipped for gateways (gateway/dist/broker), on a
// real mosquitto with real accounts: what a site's credentials and the
// central account may do, each allowed or denied as documented.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace gwtest;
using json = nlohmann::json;

namespace {

constexpr int kNotAuthorized = 0x87;

// A PUBACK below 0x80 ("no matching subscribers" included).
bool Accepted(int rc) { return rc >= 0 && rc < 0x80; }

// Reads the shipped file itself from the source tree, so a change to it is tested without a copy
// to keep in step. Without QV_SOURCE_DIR the tests must run from the top of the tree.
std::string Dist(const std::string &name)
{
    const char *src = getenv("QV_SOURCE_DIR");
    return ReadAll(std::string(src ? src : ".") + "/gateway/dist/broker/" + name);
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, or the loop would never end.
std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// Starts a broker with the shipped configuration and three password accounts, two sites and the
// central one. As gives a client logged in as one of them; each account's password is "pw-" and
// its name.
class Acl : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir("acl");
        WriteAll(dir + "/qvpark.acl", Dist("qvpark.acl"));
        // -c creates the password file and overwrites an existing one, so it may be given for the
        // first account only; with it on each call just "central" would be left.
        bool first = true;
        for (const char *account : {"north", "south", "central"}) {
            std::string cmd = std::string("mosquitto_passwd ") + (first ? "-c " : "") + "-b " + dir + "/qvpark.passwd " +
                              account + " pw-" + account + " >/dev/null 2>&1";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            first = false;
        }
        std::string conf = Dist("mosquitto-qvpark.conf");
        ASSERT_NE(conf.find("acl_file"), std::string::npos) << "no broker configuration shipped";
        // The shipped configuration names its files under /etc/mosquitto/. Pointing those paths at
        // the test's directory makes the broker read the ACL and password files made above, with
        // the rules themselves unchanged.
        broker = std::make_unique<Broker>(dir, Replace(conf, "/etc/mosquitto/", dir + "/"));
        broker->Start();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the client is
    // handed back even when the login failed.
    std::unique_ptr<Client> As(const std::string &account, const std::string &clientId)
    {
        ClientOptions o;
        o.username = account;
        o.password = "pw-" + account;
        auto c = std::make_unique<Client>(broker->port(), clientId, o);
        EXPECT_TRUE(c->WaitConnected()) << account << " could not log in";
        return c;
    }

    std::string dir;
    std::unique_ptr<Broker> broker;
};

// One connection per account goes through the whole table, and the PUBACK code of each publish is
// the verdict. South never connects; its topics are only targets.
TEST_F(Acl, EachAccountPublishesOnlyWhereTheConfigurationSays)
{
    struct Row { const char *account, *what, *topic; bool retain, allowed; };
    const Row rows[] = {
        {"north", "its own plate", "qvpark/north/camera/127.0.0.2/plate", false, true},
        {"north", "its own picture (3.1.1 form)", "qvpark/north/camera/127.0.0.2/plate/picture/1-ab-000001", false, true},
        {"north", "a reply under its own subtree", "qvpark/north/reply/central", false, true},
        {"north", "its own retained occupancy", "qvpark/north/occupancy", true, true},
        {"north", "south's occupancy", "qvpark/south/occupancy", true, false},
        {"north", "a plate as south", "qvpark/south/camera/127.0.0.2/plate", false, false},
        {"north", "south's retained status", "qvpark/south/status", true, false},
        {"north", "south's reply", "qvpark/south/reply/central", false, false},
        {"north", "south's camera reply", "qvpark/south/camera/127.0.0.2/reply", false, false},
        {"north", "a reply in a shared central space", "central/central-app/replies", false, false},
        {"north", "a command to its own camera", "qvpark/north/camera/127.0.0.2/command", false, false},
        {"north", "a site command to south", "qvpark/south/command", false, false},
        {"north", "its own retained heartbeat", "qvpark/north/heartbeat", true, true},
        {"north", "south's heartbeat", "qvpark/south/heartbeat", true, false},
        {"north", "its bridge's state", "qvpark/north/bridge", true, true},
        {"north", "south's bridge state", "qvpark/south/bridge", true, false},
        {"north", "a receipt for itself", "qvpark/north/receipt", false, false},
        {"north", "a receipt for south", "qvpark/south/receipt", false, false},
        {"central", "a camera command", "qvpark/south/camera/127.0.0.2/command", false, true},
        {"central", "a site command", "qvpark/south/command", false, true},
        {"central", "clears a camera's retained status", "qvpark/south/camera/127.0.0.9/status", true, true},
        {"central", "clears a camera's retained state", "qvpark/south/camera/127.0.0.9/state", true, true},
        {"central", "clears a site's retained status", "qvpark/gone/status", true, true},
        {"central", "a receipt", "qvpark/south/receipt", false, true},
        {"central", "clears a site's retained heartbeat", "qvpark/gone/heartbeat", true, true},
        {"central", "a plate", "qvpark/south/camera/127.0.0.2/plate", false, false},
        {"central", "a site's reply", "qvpark/south/reply/central", false, false},
    };
    std::map<std::string, std::unique_ptr<Client>> clients;
    for (const char *a : {"north", "central"}) clients[a] = As(a, std::string("acl-") + a);
    for (const Row &r : rows) {
        // Retained rows are sent with an empty payload, which clears a retained message instead of
        // storing one, so no row leaves anything behind on the broker.
        int rc = clients[r.account]->PublishAcked(r.topic, r.retain ? "" : "{}", r.retain);
        // Nobody subscribes in this test, so an allowed publish may be answered with "no matching
        // subscribers", which Accepted lets pass.
        if (r.allowed) EXPECT_TRUE(Accepted(rc)) << r.account << ": " << r.what << " (" << r.topic << ") must be allowed";
        else EXPECT_EQ(rc, kNotAuthorized) << r.account << ": " << r.what << " (" << r.topic << ") must be denied";
    }
}

TEST_F(Acl, ASiteCannotReadAnotherSitesCommands)
{
    // Tries south's commands by exact topic, by camera wildcard and by site wildcard. Subscribe
    // returns no result, so the test judges by the messages that arrive.
    auto north = As("north", "acl-north-reader");
    north->Subscribe("qvpark/south/command");
    north->Subscribe("qvpark/south/camera/+/command");
    north->Subscribe("qvpark/+/command");
    north->Subscribe("qvpark/north/command");
    auto central = As("central", "acl-central");
    // Repeats the probe until north receives one. Only then is its subscription known to work, and
    // only then does the absence of south's commands mean anything.
    ASSERT_TRUE(WaitUntil([&] { return Accepted(central->PublishAcked("qvpark/north/command", "{\"probe\":0}")) &&
                                       north->Count([](const Message &m) { return m.topic == "qvpark/north/command"; }) > 0; },
                          5000));
    ASSERT_TRUE(Accepted(central->PublishAcked("qvpark/south/command", "{\"action\":\"requeue\"}")));
    ASSERT_TRUE(Accepted(central->PublishAcked("qvpark/south/camera/127.0.0.2/command", "{\"action\":\"open\"}")));
    ASSERT_TRUE(Accepted(central->PublishAcked("qvpark/north/command", "{\"marker\":1}")));
    // The marker comes after the others: what was to come has come.
    ASSERT_TRUE(north->WaitFor([](const Message &m) { return m.payload == "{\"marker\":1}"; }, 5000));
    // rfind with position 0 can match only at the start, so this is a prefix test that covers both
    // the site and the camera commands.
    EXPECT_EQ(north->Count([](const Message &m) { return m.topic.rfind("qvpark/south/", 0) == 0; }), 0u);
}

TEST_F(Acl, ASiteReadsOnlyItsOwnReceipts)
{
    auto north = As("north", "acl-north-receipts");
    // The wildcard matches the receipts of both sites, so the ACL has to sort out what is
    // delivered.
    north->Subscribe("qvpark/+/receipt");
    auto central = As("central", "acl-central");
    ASSERT_TRUE(Accepted(central->PublishAcked("qvpark/south/receipt", R"({"event_ids":["s-1"]})")));
    // Publishes again on each round, because a receipt sent before the subscription took effect
    // would not reach north.
    ASSERT_TRUE(WaitUntil([&] {
        central->PublishAcked("qvpark/north/receipt", R"({"event_ids":["n-1"]})");
        return north->Count([](const Message &m) { return m.topic == "qvpark/north/receipt"; }) > 0; }, 5000));
    EXPECT_EQ(north->Count([](const Message &m) { return m.topic == "qvpark/south/receipt"; }), 0u);
}

TEST_F(Acl, ASitesCredentialsCannotTakeOverAnotherSitesConnection)
{
    // In MQTT a new connection with a client id already in use makes the broker drop the older
    // one. Here the second connection uses another site's id but logs in with its own account.
    auto south = As("south", "qvparkd-south");
    south->Subscribe("qvpark/south/command");
    // north's credentials with south's client id: the broker takes the
    // account as the client id, so south stays connected.
    auto impostor = As("north", "qvparkd-south");
    auto central = As("central", "acl-central");
    // The marker reaching south shows that its session and subscription still work after the other
    // client has connected.
    ASSERT_TRUE(WaitUntil([&] {
        central->PublishAcked("qvpark/south/command", "{\"marker\":2}");
        return south->Count([](const Message &m) { return m.payload == "{\"marker\":2}"; }) > 0; }, 5000));
    EXPECT_EQ(south->Disconnects(), 0) << "south's gateway was knocked off";
    // Two clients sharing one id would keep pushing each other off as they reconnect, so neither
    // side may have lost a connection.
    EXPECT_EQ(impostor->Disconnects(), 0);
}

TEST_F(Acl, TheCentralAccountClearsARetainedStatusForGood)
{
    auto south = As("south", "acl-south");
    // The site itself leaves a retained status first, so that there is something for the central
    // account to clear.
    ASSERT_TRUE(Accepted(south->PublishAcked("qvpark/south/camera/127.0.0.9/status", "{\"online\":true}", true)));
    auto central = As("central", "acl-central");
    // An empty payload with the retain flag removes the message that the broker holds for this
    // topic.
    ASSERT_TRUE(Accepted(central->PublishAcked("qvpark/south/camera/127.0.0.9/status", "", true)));
    central.reset();   // one connection per account
    auto late = As("central", "acl-late");
    late->Subscribe("qvpark/south/camera/+/status");
    // Retained messages come first on a new subscription: after the marker
    // nothing retained can follow.
    ASSERT_TRUE(WaitUntil([&] {
        late->PublishAcked("qvpark/south/camera/marker/status", "{\"marker\":3}");
        return late->Count([](const Message &m) { return m.payload == "{\"marker\":3}"; }) > 0; }, 5000));
    // The broker sets the retain flag on messages it delivers because of a new subscription. The
    // marker is published without it and arrives live, so it does not count here.
    EXPECT_EQ(late->Count([](const Message &m) { return m.retain; }), 0u);
}

// The gateway itself under the shipped configuration: its events, its
// pictures and its replies all pass, nothing is set aside.
TEST_F(Acl, AGatewayWorksUnderItsOwnAccount)
{
    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "north", cameraPort, broker->port(), httpPort);
    // The credentials go in just before reconnect_min_ms so that they land in the same TOML table
    // as that key. If TomlFor stopped writing the key, find would give npos and insert would
    // throw.
    toml.insert(toml.find("reconnect_min_ms"), "username = \"north\"\npassword = \"pw-north\"\n");
    Gateway gw(dir, toml);
    gw.Start();
    ASSERT_TRUE(gw.WaitLog("mqtt: connected")) << gw.Log();
    auto central = As("central", "acl-central-app");
    // Subscribes before the camera sends anything, so the plate, its picture and the reply can all
    // be seen.
    central->Subscribe("qvpark/north/#");
    ASSERT_TRUE(central->WaitConnected());
    Lane lane("127.0.0.151");
    ASSERT_TRUE(lane.Connect(cameraPort));
    ASSERT_TRUE(lane.SendPlate(u8"粤B12345"));
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic.find("/plate/picture") != std::string::npos; },
                                 10000)) << gw.Log();
    // The response topic lies under qvpark/north/reply/ because the ACL lets the site publish its
    // replies there; the table above has a reply to a central/ topic denied.
    central->Publish("qvpark/north/camera/127.0.0.151/command", R"({"action":"open"})", "qvpark/north/reply/central-app",
                     "c1");
    Message reply;
    ASSERT_TRUE(central->WaitFor([](const Message &m) { return m.topic == "qvpark/north/reply/central-app"; }, 10000,
                                 &reply)) << gw.Log();
    EXPECT_EQ(json::parse(reply.payload)["code"], 0) << reply.payload;
    // The gateway must return the correlation data unchanged, since that is how the sender matches
    // a reply to its command.
    EXPECT_EQ(reply.correlation, "c1");
    int status = 0;
    json health = json::parse(HttpGet(httpPort, "/healthz", &status), nullptr, false);
    // The default of -1 makes a missing field fail the check instead of passing as zero.
    EXPECT_EQ(health.value("dead_letter_messages", -1), 0) << health.dump() << gw.Log();
}

}  // namespace
