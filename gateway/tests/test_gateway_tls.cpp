// TLS to the broker: a CA made here signs the broker's certificate; the
// gateway trusts that CA and connects, and refuses a broker signed by
// another CA with one clear line.
#include "gw_testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include <unistd.h>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// A non-zero exit marks the test failed, but ASSERT_EQ returns only from this helper, so the
// caller goes on to its next step. The command reaches the shell unquoted, so paths and names must
// hold no spaces or shell characters.
void Shell(const std::string &cmd)
{
    ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

void MakeCa(const std::string &dir, const std::string &name)
{
    // With -x509 the certificate is self-signed, which makes it a root; -nodes leaves the key
    // unencrypted, so openssl never stops to ask for a passphrase.
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

TEST(Tls, BrokerCertificateFromTheConfiguredCaOnlyOtherwiseOneClearLine)
{
    std::string dir = TempDir("tls");
    MakeCa(dir, "siteca");
    MakeCa(dir, "otherca");
    // The gateway dials an IP address, so the certificate needs that address as a subject
    // alternative name. The signing step reads it from this file, because the request does not
    // carry it.
    WriteAll(dir + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
    Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + dir +
        "/broker.key -out " + dir + "/broker.csr");
    Shell("openssl x509 -req -in " + dir + "/broker.csr -CA " + dir + "/siteca.crt -CAkey " + dir +
        "/siteca.key -CAcreateserial -days 2 -extfile " + dir + "/san.ext -out " + dir + "/broker.crt");

    int plainPort = FreePort();
    Broker broker(dir, "cafile " + dir + "/siteca.crt\ncertfile " + dir + "/broker.crt\nkeyfile " + dir +
                           "/broker.key\nlistener " + std::to_string(plainPort) + " 127.0.0.1\n");
    broker.Start();
    Client observer(plainPort, "observer");
    ASSERT_TRUE(observer.WaitConnected());
    observer.Subscribe("qvpark/#");

    int cameraPort = FreePort(), httpPort = FreePort();
    auto toml = [&](const std::string &ca) {
        std::string t = TomlFor(dir, "tls", cameraPort, broker.port(), httpPort);
        size_t p = t.find("mqtt://");
        t.replace(p, 7, "mqtts://");
        return t + "[mqtt.tls]\nca_file = \"" + dir + "/" + ca + "\"\n";
    };
    {
        // The scope ends this gateway before the next one takes the same directory and ports.
        Gateway gw(dir, toml("siteca.crt"));
        gw.Start();
        ASSERT_TRUE(gw.WaitLog("mqtt: connected to mqtts://")) << gw.Log();
        EXPECT_TRUE(observer.WaitFor([](const Message &m) { return m.topic == "qvpark/tls/status" && m.payload == "online"; },
                                     5000));
        Lane lane("127.0.0.51");
        ASSERT_TRUE(lane.Connect(cameraPort));
        ASSERT_TRUE(lane.SendPlate(u8"苏E99887"));
        Message ev;
        ASSERT_TRUE(observer.WaitFor([](const Message &m) { return m.topic == "qvpark/tls/camera/127.0.0.51/plate"; }, 5000, &ev));
        EXPECT_EQ(json::parse(ev.payload)["plate"], u8"苏E99887");
        EXPECT_EQ(gw.Term(), 0);
    }
    {
        Gateway gw(dir + "", toml("otherca.crt"));
        // Drops the first run's log, whose "mqtt: connected" line would break the check below that
        // this run never connected.
        unlink((dir + "/qvparkd.log").c_str());
        gw.Start();
        ASSERT_TRUE(gw.WaitLog("certificate verify failed")) << gw.Log();
        std::string log = gw.Log();
        size_t at = log.find("certificate verify failed");
        // Cuts out the whole line around the match. On the log's first line rfind gives npos,
        // which wraps to start 0 and a length equal to the newline's position.
        std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
        EXPECT_NE(line.find("mqtts://127.0.0.1:" + std::to_string(broker.port())), std::string::npos) << line;
        EXPECT_NE(line.find("mqtt.tls.ca_file"), std::string::npos) << line;
        EXPECT_EQ(log.find("mqtt: connected"), std::string::npos);
        // The broker link starts before the HTTP server listens.
        int status = 0;
        ASSERT_TRUE(WaitUntil([&] { HttpGet(httpPort, "/healthz", &status); return status == 200; }, 5000));
        // The health check answers 200 even with the broker refused; the link's state is told only
        // in the body.
        json health = json::parse(HttpGet(httpPort, "/healthz"));
        EXPECT_EQ(health["broker_connected"], false);
        EXPECT_NE(health["broker_error"].get<std::string>().find("certificate verify failed"), std::string::npos);
        EXPECT_EQ(gw.Term(), 0);
    }
}

}  // namespace
