// gw_testkit.h -- what the gateway tests drive: a mosquitto broker, the
// qvparkd process, an MQTT 5 client that records what it receives, and
// simulated cameras sending plates.
#ifndef GW_TESTKIT_H
#define GW_TESTKIT_H

#include "camsim.h"
#include "picture.h"

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace gwtest {

int FreePort();
std::string TempDir(const std::string &tag);
std::string ReadAll(const std::string &path);
void WriteAll(const std::string &path, const std::string &data);
bool WaitUntil(std::function<bool()> pred, int timeoutMs);
// A child process with stdout and stderr in logPath.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &logPath);
// Exit status (or 128 + signal); -1 when it did not end in time.
int WaitExit(pid_t pid, int timeoutMs);

class Broker {
public:
    // extra: config lines added to the listener (TLS files and so on).
    explicit Broker(const std::string &dir, const std::string &extra = "");
    ~Broker();
    void Start();
    void Stop();
    void Signal(int sig);             // SIGHUP: mosquitto reads its ACL file again
    int port() const { return port_; }
private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

class Gateway {
public:
    Gateway(const std::string &dir, const std::string &tomlBody);
    ~Gateway();
    void Start();
    void Kill9();
    int Term();                       // exit status
    int Wait(int timeoutMs);          // exit status once it ends by itself; -1: still running
    void Signal(int sig);
    std::string Log() const;
    // In what the current run wrote (since the last Start): the log file
    // holds every run's lines.
    bool WaitLog(const std::string &text, int timeoutMs = 10000) const;
    std::string config() const { return dir_ + "/qvparkd.toml"; }
    pid_t pid() const { return pid_; }
private:
    std::string dir_;
    pid_t pid_ = -1;
    int starts_ = 0;
    size_t runStart_ = 0;            // where the current run's lines begin in the log
};

struct Message {
    std::string topic, payload, eventId, correlation, contentType;
    bool retain = false;
};

struct ClientOptions {
    // A session kept by the broker (clean start off), so that QoS 1
    // messages wait for it while it is away (MQTT 5 only).
    bool persistent = false;
    bool v311 = false;                // MQTT 3.1.1: no properties
    std::string username, password;
    bool nodelay = false;             // TCP_NODELAY on its socket
};

class Client {
public:
    Client(int port, const std::string &id, bool persistent = false);
    Client(int port, const std::string &id, const ClientOptions &options);
    ~Client();
    void Subscribe(const std::string &filter);
    // expiryS > 0: an MQTT 5 message expiry.
    void Publish(const std::string &topic, const std::string &payload, const std::string &responseTopic = "",
                 const std::string &correlation = "", int expiryS = 0);
    bool WaitConnected(int timeoutMs = 5000);
    // QoS 1; the broker's PUBACK reason code (0 accepted, 0x87 not
    // authorized, ...), -1 when none came within timeoutMs.
    int PublishAcked(const std::string &topic, const std::string &payload, bool retain = false, int expiryS = 0,
                     int timeoutMs = 5000);
    int Disconnects();                // connections lost since the start
    bool Connected();
    std::vector<Message> Messages();
    // First message (from index from on) that matches.
    bool WaitFor(std::function<bool(const Message &)> pred, int timeoutMs, Message *out = nullptr);
    size_t Count(std::function<bool(const Message &)> pred);

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// A simulated lane camera on 127.0.0.N.
class Lane {
public:
    // deviceId: announced after the version (any bytes; the gateway's
    // naming mode "id" names the camera by it).
    explicit Lane(const std::string &ip, const std::string &deviceId = "",
                  const std::string &version = "HWE.CN.VE.A.1.0");
    bool Connect(int port);
    // Sends one plate (plate text UTF-8); the picture it sent is kept.
    bool SendPlate(const std::string &plateUtf8, size_t size = 6000, uint8_t color = 3, uint16_t confidence = 90);
    // The plate text's bytes as the camera sends them (GB2312 or anything).
    bool SendPlateBytes(const std::string &plate, size_t size = 6000, uint8_t color = 3, uint16_t confidence = 90);
    const std::vector<uint8_t> &lastPicture() const { return picture_; }
    camsim::Camera &camera() { return *cam_; }
    const std::string &ip() const { return ip_; }
private:
    std::string ip_, deviceId_, version_;
    std::unique_ptr<camsim::Camera> cam_;
    uint32_t stamp_ = 1000;
    std::vector<uint8_t> picture_;
};

// Something listens on 127.0.0.1:port.
bool PortOpen(int port);
std::string Sha256(const std::string &data);
// Plain HTTP/1.1 over a socket of its own, from a chosen 127.0.0.N: for
// clients that misbehave on purpose (idle, slow, many addresses).
// A connection to 127.0.0.1:port from `from`; -1 on failure.
int Dial(const std::string &from, int port);
bool SendAll(int fd, const std::string &data);
// Everything until the server closes, or until timeoutMs passes.
std::string ReadToEnd(int fd, int timeoutMs);
// A request with "Connection: close" (and the length and type of a POST body).
std::string Request(const std::string &method, const std::string &path, const std::string &host,
                    const std::string &extra = "", const std::string &body = "");
struct Answer {
    int status = -1;          // -1: none
    std::string head, body;
};
Answer ParseAnswer(const std::string &raw);
// One request from `from`; the answer must come within timeoutMs.
Answer Exchange(const std::string &from, int port, const std::string &request, int timeoutMs = 5000);

// One request over TLS to 127.0.0.1:port (from 127.0.0.N `from`).  caFile: the server's certificate
// must chain to it and name 127.0.0.1 ("": not checked).  *fingerprint gets
// the SHA-256 of the certificate the server sent ("AB:CD:..."), *tlsError
// why the handshake failed.
Answer TlsExchange(int port, const std::string &request, const std::string &caFile,
                   std::string *fingerprint = nullptr, std::string *tlsError = nullptr, int timeoutMs = 5000,
                   const std::string &from = "127.0.0.1");

// The access token of TomlFor's configuration.
constexpr const char *kTestToken = "test-token-0123456789";
// GET from 127.0.0.1; `token`: sent as "Authorization: Bearer".
std::string HttpGet(int port, const std::string &path, int *status = nullptr, const std::string &token = "");

}  // namespace gwtest

#endif

namespace gwtest {
// A configuration for the tests: spool and white lists under dir.
std::string TomlFor(const std::string &dir, const std::string &site, int cameraPort, int brokerPort, int httpPort,
                    const std::string &extra = "");
}
