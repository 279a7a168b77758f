// config.h -- qvparkd.toml: everything the gateway is told at start.
#ifndef QVPARKD_CONFIG_H
#define QVPARKD_CONFIG_H

#include "console_backend.h"
#include "occupancy.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvgw {

// A broker address from an mqtt:// or mqtts:// URL.
struct BrokerUrl {
    std::string text;
    std::string host;
    int port = 1883;
    bool tls = false;
};

enum class PicturePublish { Inline, Url, Both };

struct Config {
    std::string path;                 // the file read

    std::string site;
    // [cameras]
    int cameraPort = 9000;
    int naming = 1;                   // QV_NAME_BY_IP / QV_NAME_BY_ID
    std::string imageDir;             // library's own picture files ("" off)
    std::string logDir;               // library's log ("" off)
    int logLevel = 4;
    // The library's retention of those pictures and logs (0: no bound).
    int retentionDays = 30;
    int retentionPicturesMb = 20480;
    int retentionLogsMb = 1024;
    std::string cameraAllow;          // allowed addresses, networks, IDs ("" all)
    // After a restart, cameras published online by the last run that are not
    // back within this time are published offline.
    int rejoinTimeoutMs = 30000;
    // [mqtt]
    std::vector<BrokerUrl> brokers;
    std::string clientId;
    std::string username;
    std::string password;             // loaded from password_file when given
    std::string topicPrefix = "qvpark";
    // MQTT 3.1.1 for brokers and bridges without MQTT 5: what MQTT 5 says
    // in properties goes in the payload or the topic instead.
    bool mqtt311 = false;
    // > 0: the broker keeps the gateway's session (and the commands sent
    // while it is away) this long; such commands must carry an MQTT 5
    // message expiry.  0: a clean session.
    int sessionExpiryS = 0;
    int keepalive = 30;
    // {prefix}/{site}/heartbeat (retained) this often; 0 none.
    int heartbeatS = 10;
    int reconnectMinMs = 500;
    int reconnectMaxMs = 30000;
    std::string caFile, certFile, keyFile;
    bool tlsInsecure = false;         // skip host name check (tests only)
    // [spool]
    std::string spoolDir = "/var/lib/qvparkd/spool";
    std::uint64_t spoolMaxBytes = 256ull << 20;
    std::uint64_t spoolReserveBytes = ~0ull;   // left free on its file system; ~0: 5 %, at most 64M
    bool spoolSync = true;            // fsync each batch (survives power loss)
    std::uint64_t queueMaxBytes = 64ull << 20;   // in memory before the spool; plates wait beyond
    // [history] ("" path: none); beside the spool unless told
    std::string historyPath;
    bool historySync = true;          // commits survive power loss (else a crash)
    int historyMaxAgeDays = 365;      // 0: no bound
    std::uint64_t historyMaxBytes = 4ull << 30;   // 0: no bound
    // [http]
    std::string httpHost = "127.0.0.1";
    int httpPort = 8080;
    std::string token;                // loaded from token_file when given
    std::string publicUrl;            // base of picture URLs
    // [http.tls]: on unless http.tls = false.  A certificate given by
    // cert_file and key_file, or one made at first start and kept in dir.
    bool httpTls = true;
    std::string httpCertFile, httpKeyFile;
    std::string httpTlsDir = "/var/lib/qvparkd/tls";
    // Plain HTTP on an address other than loopback (http.allow_plain_remote).
    bool httpPlainRemote = false;
    // [pictures]
    PicturePublish pictures = PicturePublish::Both;
    // [whitelist]
    std::string whiteListDir = "/var/lib/qvparkd/whitelists";
    // [commands]
    std::size_t commandMaxBytes = 65536;
    // A command not handled within this time (or its message expiry) gets
    // a time-out reply instead of acting late.
    int commandTimeoutMs = 10000;
    // [receipts]: the centre confirms the plate events it handled; what it
    // has not confirmed is undelivered (unhealthy past alarmAfterS).
    bool receipts = false;
    int receiptsAlarmAfterS = 120;
    std::size_t receiptsMaxTracked = 100000;   // about 210 bytes of memory each
    // [console]
    ConsoleConfig console;
    // [[lanes]], [areas.NAME], [occupancy]: needs the history
    OccupancyConfig occupancy;

    std::string topicBase() const { return topicPrefix + "/" + site + "/"; }
};

// One line: "<file>: <key>: <problem>".
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Config LoadConfig(const std::string &path);
// The same from the text of a file.  offline: what lies outside the text
// is not looked at (host names are not resolved, secret and TLS files not
// read): for the fuzz harness.
Config ParseConfig(const std::string &text, const std::string &path, bool offline = false);
BrokerUrl ParseBrokerUrl(const std::string &text, const std::string &key);

}  // namespace qvgw

#endif
