// mqtt_link.h -- the gateway's one MQTT connection (5, or 3.1.1 where
// the broker or a bridge has no MQTT 5: no properties then).
//
// Its thread owns the libmosquitto client and drives it with poll(): it
// publishes spooled messages in sequence order (QoS 1, a bounded window in
// flight), removes each from the spool on its acknowledgement, receives
// commands and sends their replies.  A lost connection throws the client
// away with everything in flight; the next one starts again from the oldest
// unacknowledged message, so the order is kept and nothing is skipped
// (a message may arrive twice: its event id tells).  A message the broker
// refuses (reason code 0x80 or above) or that cannot be published at all
// moves to the spool's dead/ and the queue goes on.  Reconnects back off
// exponentially between reconnect_min_ms and reconnect_max_ms and go round
// the configured brokers.
#ifndef QVPARKD_MQTT_LINK_H
#define QVPARKD_MQTT_LINK_H

#include "config.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace qvgw {

class Spool;
class Metrics;

struct IncomingCommand {
    std::string topic;
    std::string payload;
    std::string responseTopic;      // "" when the request named none
    std::string correlation;        // binary, may be empty
    std::int64_t receivedUs = 0;    // monotonic
    std::int64_t expiryS = -1;      // MQTT 5 message expiry left on arrival; -1 none
};

class MqttLink {
public:
    using CommandFn = std::function<void(IncomingCommand)>;
    MqttLink(const Config &config, Spool &spool, Metrics &metrics, CommandFn onCommand);
    ~MqttLink();

    void Start();
    // Publishes what the spool holds for up to drainMs, then "offline"
    // (retained) and disconnects cleanly.
    void Stop(int drainMs);
    void Wake();                                 // the spool has new messages
    // expiryS > 0: the reply's MQTT 5 message expiry.
    void Reply(const std::string &topic, const std::string &payload, const std::string &correlation,
               int expiryS = 0);
    bool Connected() const { return connected_; }
    std::string LastError();
    // Called on the link's thread with the event id of each plate event the
    // broker acknowledged (set before Start).
    void SetDeliveredHook(std::function<void(const std::string &eventId)> fn) { onDelivered_ = std::move(fn); }
    // Receipts from the centre ({base}receipt, subscribed when set): the
    // payload, on the link's thread (set before Start).
    void SetReceiptHook(std::function<void(const std::string &payload)> fn) { onReceipt_ = std::move(fn); }
    // {base}heartbeat, retained, every mqtt.heartbeat_s while connected (and
    // at once on connecting): the payload for sequence number seq.
    void SetHeartbeat(std::function<std::string(std::uint64_t seq)> fn) { heartbeat_ = std::move(fn); }

private:
    struct Pending { std::string topic, payload, correlation; int expiryS = 0; };
    void Run();
    bool Connect();
    void Drop(const std::string &why);
    void Pump();
    void SendReplies();
    void WaitWake(int ms);
    // Out of the queue into the spool's dead/, counted and logged.
    void SetAside(std::uint64_t seq, const std::string &topic, const std::string &reason, const std::string &detail);
    static void OnConnect(mosquitto *, void *, int rc, int flags, const mosquitto_property *);
    static void OnDisconnect(mosquitto *, void *, int rc, const mosquitto_property *);
    static void OnPublish(mosquitto *, void *, int mid, int rc, const mosquitto_property *);
    static void OnSubscribe(mosquitto *, void *, int mid, int count, const int *granted, const mosquitto_property *);
    static void OnMessage(mosquitto *, void *, const mosquitto_message *, const mosquitto_property *);
    static void OnLog(mosquitto *, void *, int level, const char *text);

    const Config cfg_;
    Spool &spool_;
    Metrics &metrics_;
    CommandFn onCommand_;
    std::function<void(const std::string &)> onDelivered_;
    std::function<void(const std::string &)> onReceipt_;
    std::function<std::string(std::uint64_t)> heartbeat_;
    std::uint64_t heartbeatSeq_ = 0;
    std::int64_t nextHeartbeatUs_ = 0;
    void Heartbeat();
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> drainMs_{0};
    int wakeFd_ = -1;
    mosquitto *mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    bool sessionUp_ = false;
    size_t brokerIndex_ = 0;
    int backoffMs_ = 0;
    std::int64_t connectStartUs_ = 0;
    std::uint64_t cursor_ = 0;                   // last sequence handed to the client
    struct InFlight { std::uint64_t seq; std::int64_t spooledUs; std::string topic; std::string eventId; };
    std::map<int, InFlight> inflight_;           // mid -> message
    int offlineMid_ = -1;
    int subscribeMid_ = -1;   // the commands' (and receipts') subscription of this connection
    bool offlineAcked_ = false;
    std::mutex mu_;
    std::deque<Pending> replies_;
    std::string lastError_;
    std::string tlsError_;
    bool loggedDown_ = false;
    std::set<std::string> loggedDead_;           // topics already named in the log
    std::int64_t lastReplyLogUs_ = -60000000;
    std::uint64_t backlog_ = 0;                  // spooled when the connection came
    std::int64_t backlogStartUs_ = 0;
};

}  // namespace qvgw

#endif
