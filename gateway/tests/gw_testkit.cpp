// gw_testkit.cpp -- see gw_testkit.h.
#include "gw_testkit.h"

#include "util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace gwtest {

int FreePort()
{
    // A port handed out is bound only later (by the gateway or the broker).
    // Ports the system hands to outgoing connections (the parallel tests
    // open hundreds) could take it meanwhile, so it comes from below that
    // range, at random, bindable now, and never twice in a process.
    static std::mutex mu;
    // Ports returned so far in this process; mu guards both this set and rng.
    static std::set<int> given;
    // The set cannot see other test processes, so pid and clock go into the seed to give each
    // process its own sequence of candidates.
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> lock(mu);
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    // With low at 32768 the pool is 10000 to 32767. A low of 12000 or less would leave a tiny or
    // empty pool, so the upper end falls back to 32767.
    const int from = 10000, to = low > 12000 ? low - 1 : 32767;
    for (;;) {
        int port = from + static_cast<int>(rng() % static_cast<unsigned>(to - from + 1));
        if (given.count(port)) continue;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The wildcard address makes the probe fail when the port is taken on any local IPv4
        // address, not just on loopback.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        // The probe socket never listened, so closing it frees the port at once for the process
        // that will use it.
        close(fd);
        if (ok && given.insert(port).second) return port;
    }
}

std::string TempDir(const std::string &tag)
{
    std::string t = "/tmp/qvgw-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen suffix over the X characters in t itself, hence the writable
    // pointer. The directory is not removed here.
    if (!mkdtemp(&t[0])) throw std::runtime_error("mkdtemp");
    return t;
}

// A missing file reads as an empty string, just like an empty one. Gateway::Start relies on this
// before the first run, when there is no log yet.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Replaces an existing file. The stream is closed on return, so a process spawned next can read
// the data.
void WriteAll(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Runs pred on the calling thread about every 20 ms. A slow pred is not interrupted, so the wait
// can exceed timeoutMs by the length of one call.
bool WaitUntil(std::function<bool()> pred, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and gives a timeout of 0 a single test.
    return pred();
}

// Starts argv[0], looked up in PATH, and returns without waiting for it. The caller owns the pid
// and has to reap it with WaitExit.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &logPath)
{
    pid_t pid = fork();
    if (pid == 0) {
        // O_APPEND keeps the output of earlier runs, which Gateway needs for its run offsets, and
        // lets stdout and stderr share one file without overwriting each other.
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers copied from the test
        // process; WaitExit then reports 127.
        _exit(127);
    }
    return pid;
}

// Returns the exit code, 128 plus the signal number for a killed process (SIGKILL, 9, gives 137),
// or -1 on timeout. Success reaps the child, so a second call for the same pid would find nothing
// and run into its timeout.
int WaitExit(pid_t pid, int timeoutMs)
{
    int status = 0;
    bool done = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes a real TCP connection and drops it at once, so the listener sees one short extra client
// per successful check.
bool PortOpen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// ---- broker --------------------------------------------------------------------

Broker::Broker(const std::string &dir, const std::string &extra) : dir_(dir), port_(FreePort())
{
    // The port and the config file are fixed here, before the broker runs, so a gateway can be
    // configured with the address first, and a Stop followed by Start comes back on the same port
    // with the same stored state.
    std::ostringstream c;
    // Listener options in extra apply to this listener, as mosquitto ties them to the last one
    // declared. The large queue limit lets messages pile up for an offline persistent session.
    c << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      // As root mosquitto would switch to its own user, which cannot write here.
      << "user " << (getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "root") << "\n"
      << extra << "\n"
      << "persistence true\npersistence_location " << dir_ << "/\n"
      << "autosave_interval 1\n"
      << "max_queued_messages 100000\n";
    WriteAll(dir_ + "/mosquitto.conf", c.str());
}

Broker::~Broker() { Stop(); }

// Returns once the port accepts connections, so clients can connect right away. If that takes over
// 5 s it throws with the broker's log; pid_ is already set then, so the destructor still ends the
// process.
void Broker::Start()
{
    pid_ = Spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
    if (!WaitUntil([&] { return PortOpen(port_); }, 5000))
        throw std::runtime_error("mosquitto did not start: " + ReadAll(dir_ + "/mosquitto.log"));
}

void Broker::Stop()
{
    // Makes a repeated Stop harmless, as when the destructor follows an explicit one. It also
    // keeps -1 away from kill, where it would mean every process we may signal.
    if (pid_ <= 0) return;
    // SIGTERM gives mosquitto the chance to write its persistence file; SIGKILL follows only after
    // 5 s without an exit.
    kill(pid_, SIGTERM);
    if (WaitExit(pid_, 5000) < 0) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, 2000);
    }
    pid_ = -1;
}

void Broker::Signal(int sig)
{
    if (pid_ > 0) kill(pid_, sig);
}

// ---- gateway ---------------------------------------------------------------------

Gateway::Gateway(const std::string &dir, const std::string &tomlBody) : dir_(dir)
{
    WriteAll(config(), tomlBody);
}

Gateway::~Gateway()
{
    if (pid_ > 0) Kill9();
}

// Does not wait for the gateway to be ready; use WaitLog or a connection attempt for that. The
// binary comes from QVPARKD if set, otherwise from PATH.
void Gateway::Start()
{
    const char *bin = getenv("QVPARKD");
    starts_++;
    // Has to be taken before Spawn. The log is appended to, so its present size is where this run
    // begins; measured later, it could skip the first lines.
    runStart_ = Log().size();
    pid_ = Spawn({bin ? bin : "qvparkd", "--config", config()}, dir_ + "/qvparkd.log");
}

// Ends the process as a crash would, with no chance to flush or say goodbye. The config and the
// working directory stay, so Start can follow.
void Gateway::Kill9()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000);
    pid_ = -1;
}

// Returns the exit code of an orderly shutdown, or -1 if nothing was running or the process
// outlived 15 s and had to be killed.
int Gateway::Term()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int rc = WaitExit(pid_, 15000);
    if (rc < 0) Kill9();
    pid_ = -1;
    return rc;
}

int Gateway::Wait(int timeoutMs)
{
    if (pid_ <= 0) return -1;
    int rc = WaitExit(pid_, timeoutMs);
    // After a timeout pid_ is kept, so the process can still be signalled, waited for again or
    // stopped by the destructor.
    if (rc >= 0) pid_ = -1;
    return rc;
}

void Gateway::Signal(int sig)
{
    if (pid_ > 0) kill(pid_, sig);
}

// Holds the output of all runs in this directory, not just the current one.
std::string Gateway::Log() const { return ReadAll(dir_ + "/qvparkd.log"); }

// Searches from runStart_ only, so a line left by an earlier run cannot satisfy the wait. The file
// is read anew on every poll.
bool Gateway::WaitLog(const std::string &text, int timeoutMs) const
{
    return WaitUntil([&] { return Log().find(text, runStart_) != std::string::npos; }, timeoutMs);
}

// ---- MQTT client -------------------------------------------------------------------

struct Client::Impl {
    mosquitto *m = nullptr;
    // The callbacks run on mosquitto's network thread while tests call from their own, so mu
    // guards the shared state below; v311 is set before that thread starts.
    std::mutex mu;
    std::condition_variable cv;
    // Grows for the life of the client. WaitFor and Count look at all of it, including messages
    // received before the call.
    std::vector<Message> msgs;
    // Filters to subscribe again on each successful connect.
    std::vector<std::string> subs;
    bool connected = false;
    bool v311 = false;
    // Counts losses of an established connection, not failed attempts.
    int disconnects = 0;
    std::map<int, int> acks;          // mid -> reason code
};

namespace {
void OnMsg(mosquitto *, void *p, const mosquitto_message *msg, const mosquitto_property *props)
{
    auto *impl = static_cast<Client::Impl *>(p);
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    m.retain = msg->retain;
    char *name = nullptr, *value = nullptr;
    // The first read starts at the head of the list; later ones pass true to skip the property
    // just read, otherwise the loop would return the same pair forever.
    for (const mosquitto_property *q = mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         q; q = mosquitto_property_read_string_pair(q, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        if (std::string(name) == "event_id") m.eventId = value;
        // The library hands out allocated copies, which are ours to free on every round.
        free(name);
        free(value);
        name = value = nullptr;
    }
    void *cd = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &len, false)) {
        m.correlation.assign(static_cast<char *>(cd), len);
        free(cd);
    }
    char *ct = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &ct, false)) {
        m.contentType = ct;
        free(ct);
    }
    // The message is built before the lock is taken, so waiting tests are held up only for the
    // move into the list.
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->msgs.push_back(std::move(m));
    impl->cv.notify_all();
}

void OnConn(mosquitto *mq, void *p, int rc, int, const mosquitto_property *)
{
    auto *impl = static_cast<Client::Impl *>(p);
    std::lock_guard<std::mutex> lock(impl->mu);
    // The broker refused the connection: connected stays false and no waiter is woken.
    if (rc != 0) return;
    impl->connected = true;
    // A clean session loses its subscriptions with the connection, so all filters are sent again
    // after each reconnect, at QoS 1.
    for (auto &s : impl->subs) mosquitto_subscribe_v5(mq, nullptr, s.c_str(), 1, 0, nullptr);
    impl->cv.notify_all();
}

void OnDisc(mosquitto *, void *p, int, const mosquitto_property *)
{
    auto *impl = static_cast<Client::Impl *>(p);
    std::lock_guard<std::mutex> lock(impl->mu);
    // Checked before the flag is cleared, so only a connection that OnConn had accepted is
    // counted.
    if (impl->connected) impl->disconnects++;
    impl->connected = false;
    impl->cv.notify_all();
}

void OnPub(mosquitto *, void *p, int mid, int rc, const mosquitto_property *)
{
    auto *impl = static_cast<Client::Impl *>(p);
    std::lock_guard<std::mutex> lock(impl->mu);
    // Kept by message id even if nobody waits yet, since the acknowledgement can arrive before
    // PublishAcked gets to its wait.
    impl->acks[mid] = rc;
    impl->cv.notify_all();
}
}  // namespace

// Sets persistent by position, so it has to stay the first field of ClientOptions.
Client::Client(int port, const std::string &id, bool persistent) : Client(port, id, ClientOptions{persistent}) {}

Client::Client(int port, const std::string &id, const ClientOptions &o) : impl_(new Impl)
{
    mosquitto_lib_init();
    impl_->v311 = o.v311;
    impl_->m = mosquitto_new(id.c_str(), !o.persistent, impl_.get());
    // The protocol version, callbacks and credentials must be in place before connecting; the
    // network thread starts last, so no event can arrive without its handler.
    mosquitto_int_option(impl_->m, MOSQ_OPT_PROTOCOL_VERSION, o.v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    if (o.nodelay) mosquitto_int_option(impl_->m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_v5_callback_set(impl_->m, OnMsg);
    mosquitto_connect_v5_callback_set(impl_->m, OnConn);
    mosquitto_disconnect_v5_callback_set(impl_->m, OnDisc);
    mosquitto_publish_v5_callback_set(impl_->m, OnPub);
    // Retries at a steady one second, without backoff, which keeps reconnect tests short.
    mosquitto_reconnect_delay_set(impl_->m, 1, 1, false);
    if (!o.username.empty()) mosquitto_username_pw_set(impl_->m, o.username.c_str(), o.password.c_str());
    mosquitto_property *props = nullptr;
    // In MQTT 5 a session ends with the connection unless an expiry interval is given; here it
    // lives 3600 s. In 3.1.1 turning off clean session is enough.
    if (o.persistent && !o.v311) mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    // This does not wait for the broker's acceptance. Use WaitConnected before relying on the
    // connection.
    mosquitto_connect_bind_v5(impl_->m, "127.0.0.1", port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    mosquitto_loop_start(impl_->m);
}

// Publishes at QoS 1 and waits for the broker's answer. Returns its reason code, where 0 is
// success and MQTT 5 also has nonzero successes such as 16 for no matching subscribers, or -1 if
// the publish call failed or no answer came in time.
int Client::PublishAcked(const std::string &topic, const std::string &payload, bool retain, int expiryS, int timeoutMs)
{
    mosquitto_property *props = nullptr;
    // Message expiry is an MQTT 5 property; a 3.1.1 client sends without it.
    if (expiryS > 0 && !impl_->v311)
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>(expiryS));
    int mid = 0;
    int rc = mosquitto_publish_v5(impl_->m, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return -1;
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The predicate is tested before sleeping, so an acknowledgement that is already recorded
    // returns at once.
    if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return impl_->acks.count(mid) > 0; }))
        return -1;
    return impl_->acks[mid];
}

int Client::Disconnects()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->disconnects;
}

bool Client::Connected()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connected;
}

Client::~Client()
{
    // The order matters: disconnect, end the network thread, then free the handle. The callbacks
    // hold a raw pointer to impl_, which is destroyed only after this body.
    mosquitto_disconnect(impl_->m);
    mosquitto_loop_stop(impl_->m, true);
    mosquitto_destroy(impl_->m);
}

bool Client::WaitConnected(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    // Returns at once if already connected; a refused attempt just keeps waiting for a later one.
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return impl_->connected; });
}

void Client::Subscribe(const std::string &filter)
{
    // Storing the filter and testing connected under one lock closes the gap with OnConn: either
    // OnConn finds the filter in subs, or connected is already true and it is sent here.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->subs.push_back(filter);
    if (impl_->connected) mosquitto_subscribe_v5(impl_->m, nullptr, filter.c_str(), 1, 0, nullptr);
}

// Sends at QoS 1 without waiting for or reporting the result; PublishAcked is the one to use when
// that matters. An empty responseTopic or correlation and an expiryS of 0 or less leave their
// property out.
void Client::Publish(const std::string &topic, const std::string &payload, const std::string &responseTopic,
                     const std::string &correlation, int expiryS)
{
    mosquitto_property *props = nullptr;
    if (expiryS > 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>(expiryS));
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(impl_->m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                         props);
    // The library copies what it sends, so the list remains ours to free.
    mosquitto_property_free_all(&props);
}

std::vector<Message> Client::Messages()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Returns a copy, so the caller can walk it while new messages come in.
    return impl_->msgs;
}

// Gives the oldest matching message, which may have arrived before the call. pred runs with mu
// held, so it must not call this client's own methods: the mutex is not recursive and would
// deadlock.
bool Client::WaitFor(std::function<bool(const Message &)> pred, int timeoutMs, Message *out)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    bool ok = impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto &m : impl_->msgs)
            if (pred(m)) {
                if (out) *out = m;
                return true;
            }
        return false;
    });
    return ok;
}

size_t Client::Count(std::function<bool(const Message &)> pred)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    size_t n = 0;
    // Each match adds 1, as bool converts to 0 or 1. pred runs under mu here too.
    for (auto &m : impl_->msgs) n += pred(m);
    return n;
}

// ---- lanes ---------------------------------------------------------------------

Lane::Lane(const std::string &ip, const std::string &deviceId, const std::string &version)
    : ip_(ip), deviceId_(deviceId), version_(version) {}

bool Lane::Connect(int port)
{
    cam_ = std::make_unique<camsim::Camera>(ip_);
    // Retries while the gateway is still starting up. The pauses alone add up to 10 s (100 times
    // 100 ms), on top of the time spent in the attempts.
    for (int i = 0; i < 100; ++i) {
        if (cam_->Connect(static_cast<uint16_t>(port), 2000) && cam_->Handshake(version_, deviceId_))
            return true;
        // A failed attempt may leave the camera half connected, so each retry begins with a fresh
        // one from the same address.
        cam_ = std::make_unique<camsim::Camera>(ip_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool Lane::SendPlate(const std::string &plateUtf8, size_t size, uint8_t color, uint16_t confidence)
{
    std::string gb;
    qvgw::Utf8ToGb(plateUtf8, &gb);
    // From here on both ways of sending are the same; SendPlateBytes itself takes the plate bytes
    // unconverted.
    return SendPlateBytes(gb, size, color, confidence);
}

bool Lane::SendPlateBytes(const std::string &plate, size_t size, uint8_t color, uint16_t confidence)
{
    camsim::TailValues tail;
    tail.minor = 2;
    tail.coord[0] = 120;
    tail.coord[1] = 410;
    tail.coord[2] = 340;
    tail.coord[3] = 480;
    // size is a lower limit only: a request for 0 bytes still yields the smallest picture that can
    // hold the tail. The picture stays in picture_ until the next send.
    picture_ = camsim::BuildPicture(std::max(size, camsim::MinPictureSize(&tail)), &tail);
    camsim::PlateHeader h;
    h.headerText = "GW TEST";
    h.color = color;
    h.plate = plate;
    h.confidence = confidence;
    // Taken from the picture actually built, not from size, which may have been raised.
    h.imageSize = static_cast<uint32_t>(picture_.size());
    // Needs a successful Connect first, as cam_ is dereferenced. Each send uses a new stamp.
    auto r = camsim::SendPicture(*cam_, ++stamp_, camsim::LongHeader(h), picture_);
    return r.completed;
}

std::string Sha256(const std::string &data) { return qvgw::Sha256Hex(data.data(), data.size()); }

// An empty result can mean an empty body or no answer at all; only status tells them apart, with
// -1 for no answer. An empty token sends no Authorization header.
std::string HttpGet(int port, const std::string &path, int *status, const std::string &token)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(3, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c.Get(path.c_str(), h);
    if (status) *status = r ? r->status : -1;
    return r ? r->body : "";
}

// A TCP connection to 127.0.0.1:port from address `from`; -1 on failure.
int Dial(const std::string &from, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in a stays 0, so the kernel picks the source port. The address must be a local one;
    // on Linux any 127.x.x.x will do, which lets one host pose as several peers.
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // send may take only part: if 4096 of 10000 bytes go out, the next round offers the other
        // 5904. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the server closes, or until `timeoutMs` passes.
std::string ReadToEnd(int fd, int timeoutMs)
{
    // 1500 ms becomes 1 s and 500000 us. The limit applies to a single recv, and 0 would mean no
    // limit.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Close, timeout and error all end the loop alike; the caller gets whatever had arrived.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string Request(const std::string &method, const std::string &path, const std::string &host,
                    const std::string &extra, const std::string &body)
{
    // "Connection: close" makes the server end the stream, which is how ReadToEnd knows the answer
    // is complete. Each header line in extra must bring its own CRLF.
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra;
    if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

Answer ParseAnswer(const std::string &raw)
{
    Answer a;
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it.
    // Anything else leaves status at its default.
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) a.status = atoi(raw.c_str() + 9);
    size_t end = raw.find("\r\n\r\n");
    // Without a blank line end is npos, so all of raw becomes the head and the body stays empty.
    // The body is kept as received, with no decoding of chunks.
    a.head = raw.substr(0, end);
    if (end != std::string::npos) a.body = raw.substr(end + 4);
    return a;
}

// One request from `from`; the answer must come within `timeoutMs`.
Answer Exchange(const std::string &from, int port, const std::string &request, int timeoutMs)
{
    int fd = Dial(from, port);
    if (fd < 0) return {};
    Answer a;
    // If sending fails, the default Answer is returned, the same as for a failed connection.
    if (SendAll(fd, request)) a = ParseAnswer(ReadToEnd(fd, timeoutMs));
    close(fd);
    return a;
}

Answer TlsExchange(int port, const std::string &request, const std::string &caFile, std::string *fingerprint,
                   std::string *tlsError, int timeoutMs, const std::string &from)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto fail = [&](const std::string &why) {
        if (tlsError) {
            char buf[256] = "";
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            *tlsError = why + ": " + buf;
        }
        // Drops the remaining queued errors, so a later call on this thread does not report them
        // as its own.
        ERR_clear_error();
        return Answer{};
    };
    if (!ctx) return fail("SSL_CTX_new");
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return fail("load " + caFile);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), "127.0.0.1");
    }
    int fd = Dial(from, port);
    if (fd < 0) return fail("connect");
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The handshake's last flight and the request are two small writes:
    // with Nagle the second waits for the server's delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // SSL_new takes over the context's settings, so the verification rules have to be set before
    // this point.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    Answer a;
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result separates a rejected certificate from other handshake failures, for
        // which it reads "ok".
        a = fail("handshake (verify: " +
                 std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()))) + ")");
        // SSL_set_fd does not pass ownership, so SSL_free leaves the socket open and each path
        // closes it itself.
        close(fd);
        return a;
    }
    if (fingerprint) {
        fingerprint->clear();
        if (X509 *peer = SSL_get1_peer_certificate(ssl.get())) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            X509_digest(peer, EVP_sha256(), md, &n);
            // Room for a colon, two hex digits and the terminator. The 32 bytes of SHA-256 give 95
            // characters in the form "0A:FF:...".
            char hex[4];
            for (unsigned i = 0; i < n; ++i) {
                snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
                *fingerprint += hex;
            }
            X509_free(peer);
        }
    }
    std::string raw;
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    a = ParseAnswer(raw);
    // Sends our close notice without waiting for the server's, since the answer has already been
    // read.
    SSL_shutdown(ssl.get());
    close(fd);
    return a;
}

}  // namespace gwtest

namespace gwtest {
// Values are pasted in without escaping, so site and dir must not contain quotes or backslashes.
// The HTTP side is plain and needs the token, which tests pass to HttpGet.
std::string TomlFor(const std::string &dir, const std::string &site, int cameraPort, int brokerPort, int httpPort,
                    const std::string &extra)
{
    std::ostringstream t;
    // site has to precede the first table header, or it would become a key of that table. For the
    // same reason bare keys at the start of extra land in [whitelist]; other settings need their
    // own header, and TOML does not allow repeating one used here.
    t << "site = \"" << site << "\"\n"
      << "[cameras]\nport = " << cameraPort << "\n"
      << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << brokerPort << "\"\nreconnect_min_ms = 100\nreconnect_max_ms = 800\n"
      << "[spool]\ndir = \"" << dir << "/spool\"\nsync = false\n"
      << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\ntls = false\ntoken = \"test-token-0123456789\"\n"
      << "[whitelist]\ndir = \"" << dir << "/wl\"\n"
      << extra;
    return t.str();
}
}  // namespace gwtest
