// mqtt_link.cpp -- see mqtt_link.h.
#include "mqtt_link.h"
#include "guard.h"
#include "metrics.h"
#include "spool.h"
#include "text_safe.h"
#include "util.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace qvgw {
namespace {
// Moves messages from the spool to an MQTT broker and hands incoming commands to the gateway, from
// one thread that runs Run. Run connects, polls the socket and a wake descriptor, and drives
// libmosquitto, whose callbacks run inside those calls on the same thread. Pump publishes from the
// spool up to this window, and OnPublish removes a message only once the broker acknowledges it.
// After a lost link Drop forgets what was in flight and rewinds, so unacknowledged messages go
// again and may arrive twice. Other threads use Reply, LastError, Wake and Stop.
constexpr size_t kWindow = 128;               // messages in flight at most
// The message in Run that reports this time-out says "10 s" in words, so the two must be changed
// together.
constexpr int kConnackTimeoutMs = 10000;

// libmosquitto must be initialised before any other call to it. The constructor of the global
// below does that during static initialisation, ahead of main.
struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};
LibInit g_libInit;

// Limits the memory of SetAside's record of topics already logged.
constexpr size_t kLoggedDeadMax = 1000;

// What the broker's reason code or libmosquitto's error means, in words.
// Reason codes from a packet of the broker are 0x80 and above (0 and 4 for
// a normal DISCONNECT); below that, rc is one of libmosquitto's errors.
std::string BrokerText(int rc, int savedErrno)
{
    // The order of the tests matters: codes from the broker and errors of the library are looked
    // up in different tables, and 0 would otherwise read as success.
    if (rc >= 0x80) return mosquitto_reason_string(rc);
    if (rc == 0) return "closed by the broker";
    if (rc == MOSQ_ERR_ERRNO) return savedErrno ? strerror(savedErrno) : "socket error";
    return mosquitto_strerror(rc);
}

// A bounded set of labels for refusals by the broker.
std::string RefusalLabel(int rc)
{
    switch (rc) {
    case MQTT_RC_UNSPECIFIED: return "unspecified";
    case MQTT_RC_IMPLEMENTATION_SPECIFIC: return "implementation_specific";
    case MQTT_RC_NOT_AUTHORIZED: return "not_authorized";
    case MQTT_RC_TOPIC_NAME_INVALID: return "topic_name_invalid";
    case MQTT_RC_PACKET_ID_IN_USE: return "packet_id_in_use";
    case MQTT_RC_QUOTA_EXCEEDED: return "quota_exceeded";
    case MQTT_RC_PAYLOAD_FORMAT_INVALID: return "payload_format_invalid";
    default: {
        // Codes without a name of their own keep their number, so 0x95 becomes "refused_0x95". The
        // mask keeps the set of labels finite whatever rc holds.
        char b[24];
        snprintf(b, sizeof b, "refused_0x%02x", rc & 0xFF);
        return b;
    }
    }
}

// Errors of mosquitto_publish_v5 that say the link is down (the message
// goes again on the next connection); every other error is the message's
// own and would repeat for ever.
bool LinkError(int rc)
{
    // MOSQ_ERR_NOMEM is here although it is no link fault: it can pass, so the message stays in
    // the spool and is tried again rather than set aside.
    switch (rc) {
    case MOSQ_ERR_NOMEM: case MOSQ_ERR_NO_CONN: case MOSQ_ERR_CONN_LOST: case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_KEEPALIVE: case MOSQ_ERR_TLS: case MOSQ_ERR_CONN_PENDING: case MOSQ_ERR_TIMEOUT:
        return true;
    default:
        return false;
    }
}

// Names the errors that LinkError does not claim. The names become metric labels, so whatever is
// not listed shares "publish_error".
std::string PublishErrorLabel(int rc)
{
    switch (rc) {
    case MOSQ_ERR_INVAL: return "invalid";
    case MOSQ_ERR_MALFORMED_UTF8: return "malformed_utf8";
    case MOSQ_ERR_OVERSIZE_PACKET: case MOSQ_ERR_PAYLOAD_SIZE: return "too_large";
    case MOSQ_ERR_QOS_NOT_SUPPORTED: return "qos_not_supported";
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED: return "retain_not_supported";
    default: return "publish_error";
    }
}
}  // namespace

MqttLink::MqttLink(const Config &config, Spool &spool, Metrics &metrics, CommandFn onCommand)
    : cfg_(config), spool_(spool), metrics_(metrics), onCommand_(std::move(onCommand))
{
    // Non-blocking, so a read with nothing pending cannot hang the thread.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    backoffMs_ = cfg_.reconnectMinMs;
}

MqttLink::~MqttLink()
{
    // A std::thread destroyed while still joinable ends the process, so a link that was not
    // stopped is stopped here without drain time. The descriptor is closed only after the thread
    // that polls it is gone.
    if (thread_.joinable()) Stop(0);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void MqttLink::Start()
{
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qvparkd-mqtt");
        Run();
    });
}

void MqttLink::Stop(int drainMs)
{
    // Stored before stop_, because Run works out its deadline from it as soon as it sees the flag.
    drainMs_ = drainMs;
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
}

void MqttLink::Wake()
{
    // An eventfd adds up what is written to it, so several calls before the thread looks merge
    // into one wake-up. None is lost if it comes before the poll.
    std::uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
}

// Only queues the reply and wakes the thread; SendReplies publishes it while the link is up. The
// caller never waits for the network.
void MqttLink::Reply(const std::string &topic, const std::string &payload, const std::string &correlation,
                     int expiryS)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        replies_.push_back({topic, payload, correlation, expiryS});
    }
    Wake();
}

std::string MqttLink::LastError()
{
    std::lock_guard<std::mutex> lock(mu_);
    return lastError_;
}

// Sleeps for up to ms or until Wake. The read sets the eventfd back to zero, without which the
// next poll would return at once.
void MqttLink::WaitWake(int ms)
{
    pollfd p{wakeFd_, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        std::uint64_t v;
        ssize_t n = read(wakeFd_, &v, sizeof v);
        (void)n;
    }
}

// Makes a new client and opens the connection to the broker whose turn it is. True means only that
// the connection was opened and the request handed over; the session is up when OnConnect sets
// sessionUp_. On failure Drop has already cleaned up and waited, so Run can simply call again.
bool MqttLink::Connect()
{
    // The index only grows, and the remainder picks the broker: with two brokers, index 3 is the
    // second one.
    const BrokerUrl &b = cfg_.brokers[brokerIndex_ % cfg_.brokers.size()];
    // The second argument asks for a clean session. With a session expiry above 0 the broker is to
    // keep the session instead, which it finds again by the client id. The last argument comes
    // back as self in the callbacks.
    mosq_ = mosquitto_new(cfg_.clientId.c_str(), cfg_.sessionExpiryS == 0, this);
    if (!mosq_) {
        Drop("cannot create the MQTT client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, cfg_.mqtt311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    // Events are small and go one at a time: no Nagle delay behind a picture.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, OnPublish);
    mosquitto_subscribe_v5_callback_set(mosq_, OnSubscribe);
    mosquitto_message_v5_callback_set(mosq_, OnMessage);
    mosquitto_log_callback_set(mosq_, OnLog);
    std::string statusTopic = cfg_.topicBase() + "status";
    // The will has to be set before connecting, as it travels in the connect request. It is
    // retained, so a subscriber that comes later also learns that the site is down; 7 is the
    // length of "offline".
    mosquitto_will_set_v5(mosq_, statusTopic.c_str(), 7, "offline", 1, true, nullptr);
    if (!cfg_.username.empty())
        mosquitto_username_pw_set(mosq_, cfg_.username.c_str(), cfg_.password.empty() ? nullptr : cfg_.password.c_str());
    if (b.tls) {
        int rc = mosquitto_tls_set(mosq_, cfg_.caFile.c_str(), nullptr,
                                   cfg_.certFile.empty() ? nullptr : cfg_.certFile.c_str(),
                                   cfg_.keyFile.empty() ? nullptr : cfg_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Drop(std::string("TLS set-up failed: ") + mosquitto_strerror(rc));
            return false;
        }
        mosquitto_tls_insecure_set(mosq_, cfg_.tlsInsecure);
    }
    // Cleared for each attempt, so that an old fault is not given as the reason for a new one.
    tlsError_.clear();
    connectStartUs_ = MonoUs();
    mosquitto_property *connectProps = nullptr;
    if (cfg_.sessionExpiryS > 0)
        mosquitto_property_add_int32(&connectProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(cfg_.sessionExpiryS));
    int rc = mosquitto_connect_bind_v5(mosq_, b.host.c_str(), b.port, cfg_.keepalive, nullptr, connectProps);
    mosquitto_property_free_all(&connectProps);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        // A text caught by OnLog during the call says more than the library's general error, so it
        // wins.
        if (!tlsError_.empty()) why = tlsError_;
        Drop("cannot connect: " + why);
        return false;
    }
    return true;
}

// Ends the current connection and resets all that belonged to it, then waits out the back-off and
// moves on to the next broker. It blocks the link's thread for that time unless the link is
// stopping. Run comes back with mosq_ null and connects anew.
void MqttLink::Drop(const std::string &why)
{
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    bool was = connected_;
    connected_ = false;
    // Composed before brokerIndex_ moves on, so that it names the broker that failed.
    std::string line = cfg_.brokers[brokerIndex_ % cfg_.brokers.size()].text + ": " + why;
    sessionUp_ = false;
    metrics_.BrokerConnected(false);
    // The message ids belonged to the destroyed client. The messages themselves are still in the
    // spool, since only an acknowledgement or SetAside takes them out.
    inflight_.clear();
    cursor_ = 0;                 // start again from the oldest unacknowledged
    offlineMid_ = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        lastError_ = line;
    }
    // One line for each outage: the failed attempts after it stay quiet until OnConnect clears
    // loggedDown_. LastError still gives the latest reason.
    if (was || !loggedDown_) {
        Log(kWarn, "mqtt: %s; retrying in %d ms", line.c_str(), backoffMs_);
        loggedDown_ = true;
    }
    if (stop_) return;
    // Exponential back-off with a little jitter, so many gateways do not
    // come back in step after a broker restart.
    static thread_local std::mt19937 rng{std::random_device{}()};
    // Adds up to a fifth: a back-off of 1000 ms waits 1000 to 1200 ms. The + 1 also keeps the
    // divisor above zero when the back-off is under 5 ms.
    int wait = backoffMs_ + static_cast<int>(rng() % static_cast<unsigned>(backoffMs_ / 5 + 1));
    // A fixed end time, because a Wake for a reply cuts a sleep short and the loop then sleeps
    // only for what is left. The + 1 ms keeps the last sleep from being a time-out of zero.
    std::int64_t until = MonoUs() + static_cast<std::int64_t>(wait) * 1000;
    while (!stop_ && MonoUs() < until) WaitWake(static_cast<int>((until - MonoUs()) / 1000) + 1);
    // Doubled after the wait: 1000 ms is followed by 2000 and 4000, up to the configured maximum.
    // OnConnect sets it back.
    backoffMs_ = std::min(backoffMs_ * 2, cfg_.reconnectMaxMs);
    brokerIndex_++;
}

void MqttLink::OnConnect(mosquitto *m, void *self, int rc, int, const mosquitto_property *)
{
    Guarded("mqtt connect", [&] {
        auto *l = static_cast<MqttLink *>(self);
        if (rc != 0) {
            // Held in tlsError_, which carries any better explanation to the Drop that follows,
            // not just those about TLS.
            l->tlsError_ = std::string("broker refused the connection: ") +
                           (rc >= 0x80 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
            return;   // the broker closes; the loop sees it
        }
        // sessionUp_ stays true until Drop, while OnDisconnect clears connected_ at once. That
        // difference is how Run notices that a session which was up has ended.
        l->sessionUp_ = true;
        l->connected_ = true;
        l->loggedDown_ = false;
        l->backoffMs_ = l->cfg_.reconnectMinMs;
        l->metrics_.BrokerConnected(true);
        std::uint64_t waiting = l->spool_.Counters().depth;
        l->backlog_ = waiting >= 100 ? waiting : 0;   // worth a line when it is done
        l->backlogStartUs_ = MonoUs();
        std::string base = l->cfg_.topicBase();
        // Retained on the same topic as the will, so it replaces the "offline" left there by a
        // lost connection.
        mosquitto_publish_v5(m, nullptr, (base + "status").c_str(), 6, "online", 1, true, nullptr);
        // "connected" is said once the broker has the subscriptions: from
        // then on a command sent to this site reaches it.
        std::vector<std::string> topics = {base + "camera/+/command", base + "command"};
        if (l->onReceipt_) topics.push_back(base + "receipt");
        std::vector<char *> subs;
        // The library wants an array of char pointers. They point into topics, which must not
        // change until the call below has returned.
        for (auto &t : topics) subs.push_back(&t[0]);
        l->subscribeMid_ = -1;
        int rcs = mosquitto_subscribe_multiple(m, &l->subscribeMid_, static_cast<int>(subs.size()), subs.data(), 1, 0,
                                               nullptr);
        if (rcs != MOSQ_ERR_SUCCESS)
            Log(kError, "mqtt: cannot subscribe to the command topics: %s", mosquitto_strerror(rcs));
        l->nextHeartbeatUs_ = 0;   // the centre sees the site back at once
    });
}

void MqttLink::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted, const mosquitto_property *)
{
    Guarded("mqtt subscription", [&] {
        auto *l = static_cast<MqttLink *>(self);
        // Only the answer to the subscription of this connection counts; its id was stored by
        // OnConnect.
        if (mid != l->subscribeMid_) return;
        const BrokerUrl &b = l->cfg_.brokers[l->brokerIndex_ % l->cfg_.brokers.size()];
        int refused = 0;
        // Each topic gets its own answer, and 0x80 and above is a refusal. The comparison adds 1
        // for each.
        for (int i = 0; i < count; ++i) refused += granted[i] >= 0x80;
        if (refused == 0)
            Log(kInfo, "mqtt: connected to %s", b.text.c_str());
        else
            Log(kError, "mqtt: connected to %s, but the broker refused %d of the %d command subscriptions "
                        "(its ACL?): commands to this site will not arrive", b.text.c_str(), refused, count);
    });
}

void MqttLink::OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *)
{
    Guarded("mqtt disconnect", [&] {
        auto *l = static_cast<MqttLink *>(self);
        l->connected_ = false;
        // Keeps a reason that is already there, since the first fault usually explains the ones
        // after it.
        if (rc != 0 && l->tlsError_.empty()) l->tlsError_ = "connection lost: " + BrokerText(rc, errno);
    });
}

void MqttLink::OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *)
{
    Guarded("mqtt acknowledgement", [&] {
        auto *l = static_cast<MqttLink *>(self);
        // Checked first, because the farewell "offline" is not in inflight_. offlineMid_ is -1
        // until Run sends it.
        if (mid == l->offlineMid_) {
            l->offlineAcked_ = true;
            return;
        }
        auto it = l->inflight_.find(mid);
        if (it == l->inflight_.end()) return;   // a reply or the status
        if (rc >= 128) {
            // Sent again it would be refused again: set aside, not deleted (the
            // fault is usually the broker's ACL, and fixed there).
            l->metrics_.BrokerRejected();
            l->SetAside(it->second.seq, it->second.topic, RefusalLabel(rc),
                        std::string("broker refused it: ") + mosquitto_reason_string(rc));
        } else {
            l->metrics_.PublishAck(it->second.spooledUs ? MonoUs() - it->second.spooledUs : 0);
            // Removed only now, after the broker has taken the message, so a crash or a lost link
            // before this point means sending it again rather than losing it.
            l->spool_.Remove(it->second.seq);
            // eventId is empty for pictures, as Pump leaves it out, so the callback hears of an
            // event once its own message is through and not for its picture.
            if (l->onDelivered_ && !it->second.eventId.empty()) l->onDelivered_(it->second.eventId);
        }
        l->inflight_.erase(it);
    });
}

// Copies the message into a command of its own, since libmosquitto frees msg after the callback.
// onReceipt_ and onCommand_ are called on the link's thread, so a slow handler holds up publishing
// and the keepalive.
void MqttLink::OnMessage(mosquitto *, void *self, const mosquitto_message *msg, const mosquitto_property *props)
{
    Guarded("mqtt message", [&] {
        auto *l = static_cast<MqttLink *>(self);
        IncomingCommand c;
        c.topic = msg->topic ? msg->topic : "";
        if (msg->payload && msg->payloadlen > 0)
            c.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
        char *rt = nullptr;
        // The property readers return allocated copies, which have to be freed here. Under MQTT
        // 3.1.1 there are no properties, and the fields stay as they were.
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) && rt) {
            c.responseTopic = rt;
            free(rt);
        }
        void *cd = nullptr;
        uint16_t cdLen = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &cdLen, false) && cd) {
            c.correlation.assign(static_cast<const char *>(cd), cdLen);
            free(cd);
        }
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
            c.expiryS = expiry;
        c.receivedUs = MonoUs();
        // Stands before the test for retained messages, so a retained receipt is still handled
        // where a retained command is dropped.
        if (l->onReceipt_ && c.topic == l->cfg_.topicBase() + "receipt") {
            l->onReceipt_(c.payload);
            return;
        }
        if (msg->retain) return;   // a command left retained on the broker is stale by definition
        l->onCommand_(std::move(c));
    });
}

void MqttLink::OnLog(mosquitto *, void *self, int level, const char *text)
{
    Guarded("mqtt log", [&] {
        auto *l = static_cast<MqttLink *>(self);
        if (!text) return;
        // libmosquitto reports TLS faults only through its log.
        if (strstr(text, "OpenSSL Error") || strstr(text, "certificate")) {
            std::string t = text;
            // OpenSSL puts the readable part last: "error:0A000086:SSL routines::certificate
            // verify failed" is cut to "certificate verify failed". A text without "::" is kept
            // whole.
            size_t p = t.rfind("::");
            std::string why = p != std::string::npos ? t.substr(p + 2) : t;
            if (l->tlsError_.empty())
                l->tlsError_ = "TLS handshake failed: " + why + " (check mqtt.tls.ca_file and the broker's certificate)";
        }
        (void)level;
    });
}

// Publishes from the spool, in its order, until the window is full or nothing is left. cursor_ is
// the last message dealt with on this connection, which keeps those still waiting for an
// acknowledgement from being sent twice.
void MqttLink::Pump()
{
    while (connected_ && inflight_.size() < kWindow) {
        auto m = spool_.Next(cursor_);
        if (!m) {
            // An empty spool ahead is not enough: the backlog is done only when the last messages
            // sent have been acknowledged too.
            if (backlog_ && inflight_.empty()) {
                Log(kInfo, "mqtt: %llu waiting messages published in %.0f ms",
                    static_cast<unsigned long long>(backlog_), static_cast<double>(MonoUs() - backlogStartUs_) / 1000.0);
                backlog_ = 0;
            }
            return;
        }
        // In 3.1.1 the topic says the content type and the event carries its
        // id (its picture's topic ends in it).
        mosquitto_property *props = nullptr;
        if (!cfg_.mqtt311) {
            mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, m->msg.contentType.c_str());
            if (!m->msg.eventId.empty())
                mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "event_id", m->msg.eventId.c_str());
        }
        int mid = 0;
        int rc = mosquitto_publish_v5(mosq_, &mid, m->msg.topic.c_str(), static_cast<int>(m->msg.payload.size()),
                                      m->msg.payload.data(), 1, m->msg.retain, props);
        // The publish call copies the properties and does not take them over, so they are freed
        // whether it worked or not.
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            // cursor_ has not moved, so the same message is the next one tried.
            if (LinkError(rc)) return;   // the loop notices the broken link
            std::string detail = std::string("cannot be published: ") + mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE)
                detail += " (" + std::to_string(m->msg.payload.size()) + " bytes)";
            SetAside(m->seq, m->msg.topic, PublishErrorLabel(rc), detail);
            // Moved on even if the message could not be set aside, so that one bad message does
            // not hold up those behind it.
            cursor_ = m->seq;
            continue;
        }
        // Recorded after the publish call without a race: the acknowledgement is only read later,
        // by this same thread in Run. A picture's event id is left empty for OnPublish.
        inflight_[mid] = InFlight{m->seq, m->spooledUs, m->msg.topic, m->msg.picture ? "" : m->msg.eventId};
        cursor_ = m->seq;
    }
}

void MqttLink::SetAside(std::uint64_t seq, const std::string &topic, const std::string &reason,
                        const std::string &detail)
{
    // Counted and logged only if the spool really moved the message.
    if (!spool_.DeadLetter(seq, reason + ": " + detail)) return;
    metrics_.DeadLettered(reason);
    // Once per topic: a refusing ACL must not flood the journal.
    if (loggedDead_.size() < kLoggedDeadMax && loggedDead_.insert(topic).second)
        Log(kError, "mqtt: message %llu on %s %s; set aside in the spool's dead/ (re-queue: SIGUSR1 or the requeue "
            "command)", static_cast<unsigned long long>(seq), topic.c_str(), detail.c_str());
}

void MqttLink::SendReplies()
{
    // The queue is swapped out under the lock and published without it, so Reply on other threads
    // does not wait for the network.
    std::deque<Pending> todo;
    {
        std::lock_guard<std::mutex> lock(mu_);
        todo.swap(replies_);
    }
    for (auto &r : todo) {
        // Replies are not spooled: the requester's time-out covers one lost
        // with the link.  Counted, so that it is not silent.
        if (!connected_) {
            metrics_.ReplyUndelivered("not_connected");
            continue;
        }
        mosquitto_property *props = nullptr;
        if (!cfg_.mqtt311) {
            mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "application/json");
            if (!r.correlation.empty())
                mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                              static_cast<uint16_t>(r.correlation.size()));
            if (r.expiryS > 0)
                mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>(r.expiryS));
        }
        int rc = mosquitto_publish_v5(mosq_, nullptr, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                      r.payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A broken link counts as "not_connected" and is not logged here, as Drop reports it.
            // Other errors are counted under their own label.
            metrics_.ReplyUndelivered(LinkError(rc) ? "not_connected" : PublishErrorLabel(rc));
            // A requester naming a bad response topic again and again gets
            // one line a minute.
            std::int64_t now = MonoUs();
            if (!LinkError(rc) && now - lastReplyLogUs_ > 60000000) {
                lastReplyLogUs_ = now;
                Log(kWarn, "mqtt: reply to %s not sent: %s", r.topic.c_str(), mosquitto_strerror(rc));
            }
        }
    }
}

void MqttLink::Heartbeat()
{
    // Off without a heartbeat function or with an interval of 0.
    if (!heartbeat_ || cfg_.heartbeatS <= 0 || !sessionUp_) return;
    std::int64_t now = MonoUs();
    if (now < nextHeartbeatUs_) return;
    // Counted from now rather than from the last due time, so beats missed during an outage are
    // not made up in a burst. OnConnect sets it to 0, which makes one due at once.
    nextHeartbeatUs_ = now + static_cast<std::int64_t>(cfg_.heartbeatS) * 1000000;
    std::string payload = heartbeat_(++heartbeatSeq_);
    std::string topic = cfg_.topicBase() + "heartbeat";
    // Not spooled: a heartbeat that cannot go is what the centre should see.
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
                         nullptr);
}

// The link's thread. Each pass connects if needed, sends what is due, waits up to 100 ms for the
// socket or a Wake, then lets libmosquitto read, write and do its upkeep. Faults end in Drop, and
// the next pass starts afresh. A stop first drains the spool within drainMs_, then says goodbye.
void MqttLink::Run()
{
    std::int64_t stopDeadline = 0;
    for (;;) {
        // Set once, when the stop is first seen, so the deadline does not slide along with the
        // passes.
        if (stop_ && stopDeadline == 0) stopDeadline = MonoUs() + static_cast<std::int64_t>(drainMs_) * 1000;
        // Draining ends when the link is down, the time is up, or nothing is unsent or
        // unacknowledged. With drainMs_ 0 the deadline has passed at once.
        if (stop_ && (!connected_ || MonoUs() >= stopDeadline || (inflight_.empty() && !spool_.Next(cursor_))))
            break;
        if (!mosq_) {
            // stop_ may have been set since the test above; no new connection is opened then.
            if (stop_) break;
            Connect();
            continue;
        }
        if (!sessionUp_ && MonoUs() - connectStartUs_ > kConnackTimeoutMs * 1000LL) {
            Drop("no answer from the broker within 10 s");
            continue;
        }
        if (connected_) {
            Pump();
            SendReplies();
            Heartbeat();
        }
        // libmosquitto reports -1 once it has closed the socket itself.
        int fd = mosquitto_socket(mosq_);
        if (fd < 0) {
            Drop(tlsError_.empty() ? "connection lost" : tlsError_);
            continue;
        }
        // Writability is asked for only while output is queued. A socket is writable nearly all
        // the time, so asking always would turn the loop into a busy one.
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                       {wakeFd_, POLLIN, 0}};
        // The time-out keeps heartbeats, the keepalive and the deadlines above running when
        // nothing arrives.
        int n = poll(p, 2, 100);
        if (n < 0 && errno != EINTR) {
            Drop(std::string("poll: ") + strerror(errno));
            continue;
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t v;
            ssize_t r = read(wakeFd_, &v, sizeof v);
            (void)r;
        }
        int rc = MOSQ_ERR_SUCCESS;
        // Hang-ups and errors go to the read as well, which turns them into an error code for
        // Drop.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // One packet per call: take every acknowledgement that is there
            // before publishing more.
            pollfd more{fd, POLLIN, 0};
            int packets = 0;
            // Stops after 512 packets, so that a steady stream of input cannot keep Pump and the
            // heartbeat waiting.
            do {
                rc = mosquitto_loop_read(mosq_, 1);
            } while (rc == MOSQ_ERR_SUCCESS && mosq_ && ++packets < 512 && poll(&more, 1, 0) > 0 &&
                     (more.revents & POLLIN));
        }
        if (rc == MOSQ_ERR_SUCCESS && mosq_ && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
        // Sends the keepalive pings and notices when the broker no longer answers them.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        // The second test catches a session that OnDisconnect has ended although the calls above
        // returned success.
        if (rc != MOSQ_ERR_SUCCESS || (!connected_ && sessionUp_)) {
            std::string why = !tlsError_.empty() ? tlsError_
                              : rc == MOSQ_ERR_ERRNO ? std::string("connection lost: ") + strerror(errno)
                              : rc == MOSQ_ERR_SUCCESS ? std::string("connection lost: closed by the broker")
                                                       : std::string("connection lost: ") + mosquitto_strerror(rc);
            Drop(why);
        }
    }
    if (mosq_ && connected_) {
        // "offline" explicitly: a clean disconnect does not send the will.
        offlineAcked_ = false;
        std::string statusTopic = cfg_.topicBase() + "status";
        mosquitto_publish_v5(mosq_, &offlineMid_, statusTopic.c_str(), 7, "offline", 1, true, nullptr);
        // At most 2 s for the broker to acknowledge "offline", in steps of up to 50 ms. OnPublish
        // sets offlineAcked_ from inside mosquitto_loop.
        std::int64_t until = MonoUs() + 2000000;
        while (!offlineAcked_ && connected_ && MonoUs() < until) {
            if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect_v5(mosq_, 0, nullptr);
        // Gives the disconnect request a last chance to leave before the client is destroyed.
        mosquitto_loop(mosq_, 50, 1);
    }
    // Also reached without the farewell above, when the stop came before the broker had accepted
    // the connection.
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
    metrics_.BrokerConnected(false);
}

}  // namespace qvgw
