// gateway.cpp -- see gateway.h.
#include "gateway.h"
#include "command_request.h"
#include "commands.h"
#include "guard.h"
#include "text_safe.h"
#include "util.h"

#include <qvpark.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "http_server.h"

namespace qvgw {
namespace {

using json = nlohmann::json;

// PlateCb, StateCb and WhiteListCb have no user pointer and find the gateway here. Start sets it
// before it registers them, and Stop clears it after SocketClose; LinkCb gets its gateway through
// its user argument instead.
Gateway *g_gateway = nullptr;

// Bounds recent_, the newest plate events kept in memory for recentEvents; BuildPlate drops the
// oldest beyond it.
constexpr size_t kRecentMax = 500;
// Cameras that come and go under ever new IDs must not grow the table (and
// /api/cameras, the metrics) without end: beyond this many, the offline
// camera gone longest is forgotten.
constexpr size_t kCamerasKept = 1024;
// Used twice in WriterLoop: as the longest wait for work when occupancy is on, and as the least
// time between two expiry runs.
constexpr std::int64_t kExpireEveryMs = 60000;
// A writer's batch this large means plates waited: a backlog.
constexpr std::uint64_t kBacklogBytes = 8ull << 20;

// A code outside the list becomes "unknown"; the event carries the number as color_code beside it,
// so nothing is lost.
const char *ColorName(int code)
{
    switch (code) {
    case QV_PLATE_WHITE: return "white";
    case QV_PLATE_BLACK: return "black";
    case QV_PLATE_BLUE: return "blue";
    case QV_PLATE_YELLOW: return "yellow";
    case QV_PLATE_GREEN: return "green";
    default: return "unknown";
    }
}

// These words go out in the "reason" of a camera's status and into the history's link rows, so a
// changed word changes what subscribers and searches see.
const char *ReasonName(int reason)
{
    switch (reason) {
    case QV_REASON_HANDSHAKE: return "handshake";
    case QV_REASON_CLOSED: return "closed";
    case QV_REASON_SILENT: return "silent";
    case QV_REASON_TAKEN_OVER: return "taken_over";
    case QV_REASON_SEND_FAILED: return "send_failed";
    case QV_REASON_SERVER_STOPPED: return "server_stopped";
    case QV_REASON_DUPLICATE: return "duplicate";
    case QV_REASON_LIMIT: return "limit";
    case QV_REASON_HANDSHAKE_TIMEOUT: return "handshake_timeout";
    case QV_REASON_VERSION: return "version";
    case QV_REASON_NOT_ALLOWED: return "not_allowed";
    default: return "unknown";
    }
}

// Goes out as "state_text" next to the numeric state, so a state without a name here can still be
// told apart by its number.
const char *WhiteListStateName(int state)
{
    switch (state) {
    case QV_WL_NONE: return "none";
    case QV_WL_STARTED: return "started";
    case QV_WL_SENDING: return "sending";
    case QV_WL_REFUSED: return "refused";
    case QV_WL_DONE: return "done";
    case QV_WL_FAILED: return "failed";
    default: return "unknown";
    }
}

// A camera's text in GB2312 (read as GBK) into j[key] as UTF-8; bytes that
// do not convert are kept in j[key + "_hex"] (JsonPutText).
void PutGbText(json &j, const std::string &key, const std::string &gb)
{
    std::string utf8;
    if (GbToUtf8(gb, &utf8) && IsUtf8(utf8)) j[key] = utf8;
    else JsonPutText(j, key, gb);
}

// Callbacks of the library: nothing may leave them.
void PlateCb(char *camera, unsigned char *image, int imageSize, char *, int color, char *plate, int confidence,
             char *, int, int c1, int c2, int c3, int c4)
{
    // Guarded stands between the library's thread and the gateway: an exception must not travel up
    // into the library's frames. The four corner values are packed into the array that OnPlate
    // expects.
    Guarded("plate", [&] {
        int coords[4] = {c1, c2, c3, c4};
        if (g_gateway) g_gateway->OnPlate(camera, image, imageSize, color, plate, confidence, coords);
    });
}

void StateCb(char *camera, unsigned char *signals, unsigned char *states)
{
    Guarded("device state", [&] {
        if (g_gateway) g_gateway->OnDeviceState(camera, signals, states);
    });
}

void WhiteListCb(char *camera, int progress, int state)
{
    Guarded("white-list progress", [&] {
        if (g_gateway) g_gateway->OnWhiteListProgress(camera, progress, state);
    });
}

// dir with every missing parent; "" or why not.
std::string MakeDirs(const std::string &dir)
{
    // Starts at 1 so that a leading slash never yields an empty part. For /a/b it creates /a at i
    // = 2 and /a/b at i = 4, the end of the string. A directory that exists already is no error,
    // so the call can be repeated.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return "cannot create " + part + ": " + strerror(errno);
    }
    return "";
}

void LinkCb(const qvparkLinkEvent *e, void *user)
{
    // user is the this pointer that Start hands to qvparkSetLinkEventCallback, so link events do
    // not depend on g_gateway.
    Guarded("link event", [&] {
        static_cast<Gateway *>(user)->OnLink(e->event, e->reason, e->camera, e->address, e->version);
    });
}

// Appended to the spool directory; holds the cameras whose retained status may still say "online".
const char kOnlineFile[] = "/online.json";

}  // namespace

// The random boot ID goes into each event ID, so IDs of two runs differ even where time and
// counter agree.
Gateway::Gateway(Config config) : cfg_(std::move(config)), bootId_(RandomHex(4)) {}

// Also right after an explicit Stop or a Start that threw half-way: each step of Stop checks
// whether its part exists or its thread is joinable.
Gateway::~Gateway() { Stop(0); }

std::string Gateway::Topic(const std::string &camera, const std::string &leaf) const
{
    // TopicLevel makes the camera's name fit into one topic level. CameraOfLevel compares against
    // the same encoding to find the camera again, so the two must stay in step.
    return cfg_.topicBase() + "camera/" + TopicLevel(camera) + "/" + leaf;
}

// MQTT 3.1.1 has no user property for the event id: the picture's topic
// ends in it.
std::string Gateway::PictureTopic(const std::string &camera, const std::string &eventId) const
{
    return cfg_.mqtt311 ? Topic(camera, "plate/picture/" + TopicLevel(eventId)) : Topic(camera, "plate/picture");
}

std::string Gateway::NextEventId()
{
    char id[64];
    // Milliseconds, boot ID and counter, such as 1700000000000-<boot>-000042. The counter tells
    // plates of the same millisecond apart; %06llu pads it to at least six digits and does not cut
    // longer ones.
    snprintf(id, sizeof id, "%lld-%s-%06llu", static_cast<long long>(NowMs()), bootId_.c_str(),
             static_cast<unsigned long long>(++eventCounter_));
    return id;
}

std::string Gateway::Token()
{
    // Returns a copy made under the lock, because Reload may replace the token while requests are
    // being checked.
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.token;
}

// Builds from the inside out: directories, spool, history and occupancy, then the link object and
// the threads, then the library's callbacks, its allow list and the camera port, and at the end
// HTTP and the broker connection. Each stage may call into the ones before it, so the order
// matters. A failure throws with the configuration key at its front; threads already running are
// then ended by Stop.
void Gateway::Start()
{
    for (const auto &[key, dir] : {std::pair<const char *, std::string>{"whitelist.dir", cfg_.whiteListDir},
                                   {"cameras.log_dir", cfg_.logDir}, {"cameras.image_dir", cfg_.imageDir}}) {
        std::string why = dir.empty() ? "" : MakeDirs(dir);
        if (!why.empty()) throw std::runtime_error(std::string(key) + ": " + why);
    }
    spool_ = std::make_unique<Spool>(cfg_.spoolDir, cfg_.spoolMaxBytes, cfg_.spoolSync, cfg_.spoolReserveBytes);
    // Set before Open, so that it is in place whenever the spool finds that it cannot keep a
    // picture.
    spool_->SetPictureMissingHook([this](const OutMessage &m, const std::string &why) { return PictureMissing(m, why); });
    spool_->Open();
    if (!cfg_.historyPath.empty()) {
        size_t slash = cfg_.historyPath.rfind('/');
        // A path with no slash, or with its only slash at the front, has no directory of its own
        // to create.
        std::string why = slash == std::string::npos || slash == 0 ? "" : MakeDirs(cfg_.historyPath.substr(0, slash));
        if (!why.empty()) throw std::runtime_error("history.path: " + why);
        history_ = std::make_unique<EventStore>(cfg_.historyPath, cfg_.historySync,
                                                HistoryRetention{cfg_.historyMaxAgeDays, cfg_.historyMaxBytes});
        // Pictures of events that leave the history leave the spool too.
        history_->SetRemovedHook([this](const std::vector<std::string> &ids) {
            std::size_t n = 0;
            for (const std::string &id : ids) n += spool_->ForgetPublishedPicture(id);
            if (n) Log(kInfo, "history: %zu pictures of removed events removed from the spool", n);
        });
        history_->Open();
        // Occupancy needs the event store, so it exists only inside this branch. Everywhere else a
        // null occupancy_ means that nothing is counted.
        if (cfg_.occupancy.enabled()) {
            occupancy_ = std::make_unique<Occupancy>(*history_, cfg_.occupancy);
            occupancy_->Load(NowMs());
            lastExpireMs_ = NowMs();
        }
    }
    // The action names the metrics may count under their own name. The site commands are added by
    // hand because CommandActions does not supply them; a new site command must be added here and
    // in HandleMqttCommand.
    std::vector<std::string> actions = CommandActions();
    actions.push_back("requeue");   // the site commands
    actions.push_back("decommission");
    actions.push_back("set_occupancy");
    metrics_.SetKnownActions(actions);
    // Runs before the threads start: persistedOnline_ has no lock, and from then on the writer
    // thread alone uses it.
    LoadOnlineSet();
    // The link only queues a command and wakes the command thread, so a slow camera does not hold
    // up the broker connection. The waiting count raised here is lowered in CommandLoop.
    link_ = std::make_unique<MqttLink>(cfg_, *spool_, metrics_, [this](IncomingCommand c) {
        std::lock_guard<std::mutex> lock(cmdMu_);
        cmds_.push_back(std::move(c));
        metrics_.CommandsWaiting(1);
        cmdCv_.notify_one();
    });
    // Ties an acknowledged event back to its history row, which is where the "delivered" of a
    // search comes from.
    if (history_) link_->SetDeliveredHook([this](const std::string &id) { history_->MarkDelivered(id); });
    if (cfg_.receipts) {
        receipts_ = std::make_unique<Receipts>(cfg_.spoolDir + "/receipts.journal", cfg_.receiptsMaxTracked);
        receipts_->Open();
        link_->SetReceiptHook([this](const std::string &payload) { receipts_->OnReceipt(payload); });
    }
    link_->SetHeartbeat([this](std::uint64_t seq) { return HeartbeatPayload(seq); });
    writer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qvparkd-writer");   // for top -H and profiles
        WriterLoop();
    });
    plateThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qvparkd-plates");
        PlateLoop();
    });
    // From here on EmitAfterPlates sends its batches through the plate queue. Set once the thread
    // exists, so that nothing is put there without a reader.
    plateThreadUp_ = true;
    if (occupancy_) Emit(Batch{});   // the retained count as this start found it
    cmdThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qvparkd-command");
        CommandLoop();
    });

    // Must come before the callbacks are registered: they drop an event while this is null.
    g_gateway = this;
    qvparkSetConsoleOutput(0);   // the journal gets the gateway's own lines
    qvparkSetCommunicateWay(cfg_.naming);
    if (!cfg_.logDir.empty()) {
        // The library takes a plain char *, so it gets a writable copy and cfg_ keeps its own
        // string untouched.
        std::string d = cfg_.logDir;
        qvparkEnableSaveLog(2, cfg_.logLevel, QV_SENDER_SERVER | QV_SENDER_CLIENT | QV_SENDER_LED, &d[0]);
    }
    if (!cfg_.imageDir.empty()) {
        std::string d = cfg_.imageDir;
        qvparkEnableSaveImage(2, &d[0]);
    }
    qvparkSetRetention(cfg_.retentionDays, cfg_.retentionPicturesMb, cfg_.retentionLogsMb);
    InitQVRecvImageCallbackFun(PlateCb);
    InitQVQueryDeviceStateCallbackFun(StateCb);
    InitQVQueryWhiteListProgressCallbackFun(WhiteListCb);
    qvparkSetLinkEventCallback(LinkCb, this);
    // Before SocketInit, so that the very first connection is already checked against the list,
    // and before ClearRemovedLocked, which asks the library whether each name is still admitted.
    if (qvparkSetCameraAllowList(cfg_.cameraAllow.c_str()) != 0)
        throw std::runtime_error("cameras.allow: an entry is neither an IPv4 address, a network nor a device ID "
                                 "(or more than 256 entries)");
    {
        // Cameras online before a restart that the list no longer names.
        Batch batch;
        std::lock_guard<std::mutex> lock(camMu_);
        ClearRemovedLocked(batch);
        if (!batch.msgs.empty()) Emit(std::move(batch));
    }
    // Cameras can connect from this call on, so the queues, threads and callbacks that take their
    // events are all in place by now.
    int rc = SocketInit(cfg_.cameraPort);
    if (rc != 0) {
        throw std::runtime_error("cameras.port: the camera server did not start on port " +
                                 std::to_string(cfg_.cameraPort) + " (SocketInit " + std::to_string(rc) +
                                 (rc == -4 ? ": port in use" : "") + ")");
    }
    // Tells Stop that SocketClose is due; it stays unset when SocketInit failed.
    libraryStarted_ = true;
    SetupHttp();
    // Last, so that anyone who sees the gateway online finds its HTTP too.
    link_->Start();
    Log(kInfo, "site %s: cameras on port %d, broker %s, HTTP %s:%d %s", cfg_.site.c_str(), cfg_.cameraPort,
        cfg_.brokers[0].text.c_str(), cfg_.httpHost.c_str(), httpPort_, cfg_.httpTls ? "with TLS" : "plain");
}

// ---- retained state across restarts -------------------------------------------

void Gateway::LoadOnlineSet()
{
    std::string data;
    std::set<std::string> names;
    // A file that is missing or does not parse leaves the set empty. The gateway then starts as if
    // no camera had been online.
    if (ReadFile(cfg_.spoolDir + kOnlineFile, &data)) {
        json j = json::parse(data, nullptr, false);
        if (j.is_object() && j["online"].is_array()) {
            for (auto &h : j["online"]) {
                if (!h.is_string()) continue;
                std::string hex = h.get<std::string>(), raw;
                bool ok = hex.size() % 2 == 0;
                // Turns the hex back into the name's raw bytes: 4142 gives AB. An odd length is
                // refused at once. strtol alone would accept a blank or a sign as the first
                // character, so "+5" would pass as 5; the isxdigit test rules that out. A bad
                // second character leaves end short of the terminator. A bad entry is dropped, the
                // others still count.
                for (size_t i = 0; ok && i < hex.size(); i += 2) {
                    char *end = nullptr;
                    std::string byte = hex.substr(i, 2);
                    long v = strtol(byte.c_str(), &end, 16);
                    ok = end && *end == '\0' && isxdigit(static_cast<unsigned char>(byte[0]));
                    raw += static_cast<char>(v);
                }
                if (ok) names.insert(raw);
            }
        }
    }
    std::lock_guard<std::mutex> lock(camMu_);
    notBack_ = names;
    persistedOnline_ = names;
    // On the monotonic clock, so that a corrected wall clock neither shortens nor stretches the
    // wait. Milliseconds times 1000 gives microseconds: 30000 ms is 30000000. CommandLoop watches
    // this deadline.
    rejoinDeadlineUs_ = MonoUs() + static_cast<std::int64_t>(cfg_.rejoinTimeoutMs) * 1000;
    if (!names.empty())
        Log(kInfo, "%zu cameras were online before the restart; those not back within %d ms are published offline",
            names.size(), cfg_.rejoinTimeoutMs);
}

void Gateway::WriteOnlineSet(const std::set<std::string> &names)
{
    // Names are written as hex because a camera's name can hold bytes that are not UTF-8, which
    // JSON text cannot carry. LoadOnlineSet reverses it.
    json arr = json::array();
    for (auto &n : names) arr.push_back(HexOf(n));
    if (!WriteFileAtomic(cfg_.spoolDir + kOnlineFile, JsonDump(json{{"online", arr}}) + "\n", cfg_.spoolSync))
        Log(kError, "spool: cannot write %s%s: %s", cfg_.spoolDir.c_str(), kOnlineFile, strerror(errno));
    persistedOnline_ = names;
}

// Call with camMu_ held. The set is every camera online now plus those still awaited after the
// restart, whose retained "online" has not been corrected yet. The version rises under the same
// lock, so a higher number means a later state, even when batches reach the writer in another
// order.
void Gateway::SnapshotOnlineLocked(Batch &batch)
{
    batch.onlineSet = notBack_;
    for (auto &c : cams_)
        if (c.second.online) batch.onlineSet.insert(c.first);
    batch.onlineVersion = ++onlineVersion_;
}

// Call with camMu_ held, once the rejoin time is over. Cameras still missing are published
// offline, which corrects the "online" that the broker kept from before the restart.
void Gateway::RejoinTimeLocked(Batch &batch)
{
    for (auto &name : notBack_) {
        // Creates the entry for a camera not seen since the start, so it shows up in the camera
        // list as offline.
        CameraState &s = cams_[name];
        if (s.online) continue;
        s.sinceMs = NowMs();
        s.reason = "not_back_after_restart";
        PublishStatus(name, s, batch);
        Log(kWarn, "camera %s not back %d ms after the restart: published offline", name.c_str(), cfg_.rejoinTimeoutMs);
    }
    // Cleared before the snapshot, or the names would be saved as online once more. An empty set
    // also ends the timed wait in CommandLoop.
    notBack_.clear();
    SnapshotOnlineLocked(batch);
}

// Shuts down in the direction the data flows: sources first, then the plate thread, the writer,
// the command thread, the link and at last the history. Each queue is closed only after those that
// fill it have ended, so that plates already accepted still reach the disk. drainMs is handed to
// the link.
void Gateway::Stop(int drainMs)
{
    // HTTP goes first, so that no request reaches parts that are being taken down.
    if (http_) {
        http_->Stop();
        http_.reset();
    }
    // A plate callback waiting for room goes in over the bound: its camera
    // has its answer already, so the plate is spooled with the rest.
    queue_.Release();
    plateQueue_.Release();
    if (libraryStarted_) {
        SocketClose();      // offline events of every camera come from here
        libraryStarted_ = false;
    }
    // After SocketClose, because the offline events it raises still need the link callback.
    if (g_gateway == this) {
        qvparkSetLinkEventCallback(nullptr, nullptr);
        g_gateway = nullptr;
    }
    // The offline events went through this queue behind the plates, so it may close only now.
    plateQueue_.Close();
    if (plateThread_.joinable()) plateThread_.join();   // every plate is in queue_ now
    // With the thread gone, EmitAfterPlates must hand its batches straight to the writer's queue.
    plateThreadUp_ = false;
    queue_.Close();
    if (writer_.joinable()) writer_.join();   // everything queued is on disk now
    {
        std::lock_guard<std::mutex> lock(cmdMu_);
        // Set under the mutex, so that the command thread cannot miss it between its test and its
        // wait. That thread returns only once cmds_ is empty, so commands already queued are still
        // handled.
        cmdStop_ = true;
        cmdCv_.notify_all();
    }
    if (cmdThread_.joinable()) cmdThread_.join();
    if (link_) {
        // After the writer, so the last spooled messages are there for the link to see.
        link_->Stop(drainMs);
        link_.reset();
    }
    if (history_) {
        // After the writer and the link, since both write to it: one commits rows, the other marks
        // deliveries.
        history_->Close();
        history_.reset();
    }
}

// Takes over what can change in a running gateway and collects the names of the rest. For those,
// cfg_ keeps its old value, so the running parts and cfg_ agree, and a later reload names the same
// keys again until a restart.
void Gateway::Reload(const Config &next)
{
    std::vector<std::string> restart;
    if (next.site != cfg_.site) restart.push_back("site");
    if (next.cameraPort != cfg_.cameraPort) restart.push_back("cameras.port");
    if (next.naming != cfg_.naming) restart.push_back("cameras.naming");
    if (next.cameraAllow != cfg_.cameraAllow) {
        // A list the library does not accept leaves cfg_ as it was and is named with the keys that
        // need a restart. After an accepted one, offline cameras no longer admitted lose their
        // retained topics at once; one still connected loses them in OnLink when its link ends.
        if (qvparkSetCameraAllowList(next.cameraAllow.c_str()) == 0) {
            cfg_.cameraAllow = next.cameraAllow;
            Batch batch;
            std::lock_guard<std::mutex> lock(camMu_);
            ClearRemovedLocked(batch);
            if (!batch.msgs.empty()) Emit(std::move(batch));
        } else {
            restart.push_back("cameras.allow");
        }
    }
    if (next.topicPrefix != cfg_.topicPrefix) restart.push_back("mqtt.topic_prefix");
    bool brokers = next.brokers.size() != cfg_.brokers.size();
    // Compares the brokers in order and stops at the first difference, so the same brokers in
    // another order count as a change too.
    for (size_t i = 0; !brokers && i < next.brokers.size(); ++i) brokers = next.brokers[i].text != cfg_.brokers[i].text;
    if (brokers || next.username != cfg_.username || next.password != cfg_.password || next.caFile != cfg_.caFile ||
        next.certFile != cfg_.certFile || next.keyFile != cfg_.keyFile || next.clientId != cfg_.clientId ||
        next.mqtt311 != cfg_.mqtt311 || next.sessionExpiryS != cfg_.sessionExpiryS || next.heartbeatS != cfg_.heartbeatS)
        restart.push_back("mqtt");
    if (next.receipts != cfg_.receipts || next.receiptsMaxTracked != cfg_.receiptsMaxTracked)
        restart.push_back("receipts");
    if (next.spoolDir != cfg_.spoolDir) restart.push_back("spool.dir");
    if (next.queueMaxBytes != cfg_.queueMaxBytes) restart.push_back("spool.queue_max_bytes");
    {
        // Lanes are compared one by one in their order, by camera, direction and area; the sizes
        // are checked first, so the index stays valid for both lists.
        auto same = [](const OccupancyConfig &a, const OccupancyConfig &b) {
            if (a.lanes.size() != b.lanes.size() || a.capacity != b.capacity ||
                a.unpairedAfterHours != b.unpairedAfterHours || a.duplicateWithinS != b.duplicateWithinS)
                return false;
            for (size_t i = 0; i < a.lanes.size(); ++i)
                if (a.lanes[i].camera != b.lanes[i].camera || a.lanes[i].entry != b.lanes[i].entry ||
                    a.lanes[i].area != b.lanes[i].area)
                    return false;
            return true;
        };
        if (!same(next.occupancy, cfg_.occupancy)) restart.push_back("lanes, areas, occupancy");
    }
    if (next.spoolReserveBytes != cfg_.spoolReserveBytes) restart.push_back("spool.reserve");
    if (next.httpHost != cfg_.httpHost || next.httpPort != cfg_.httpPort) restart.push_back("http.listen");
    bool tlsChanged = next.httpTls != cfg_.httpTls || next.httpCertFile != cfg_.httpCertFile ||
                      next.httpKeyFile != cfg_.httpKeyFile || next.httpTlsDir != cfg_.httpTlsDir;
    if (tlsChanged) restart.push_back("http.tls");
    if (next.console.enabled != cfg_.console.enabled || next.console.passwordHash != cfg_.console.passwordHash)
        restart.push_back("console");
    {
        // These fields are read by other threads, which take a copy under this lock. A field added
        // here must be read under it as well.
        std::lock_guard<std::mutex> lock(cfgMu_);
        cfg_.token = next.token;
        // Its scheme follows what the running server speaks.
        if (!tlsChanged) cfg_.publicUrl = next.publicUrl;
        cfg_.pictures = next.pictures;
        cfg_.whiteListDir = next.whiteListDir;
        cfg_.commandMaxBytes = next.commandMaxBytes;
        cfg_.commandTimeoutMs = next.commandTimeoutMs;
        cfg_.receiptsAlarmAfterS = next.receiptsAlarmAfterS;
        cfg_.spoolMaxBytes = next.spoolMaxBytes;
    }
    if (next.historyPath != cfg_.historyPath || next.historySync != cfg_.historySync) restart.push_back("history");
    if (history_) history_->SetRetention(HistoryRetention{next.historyMaxAgeDays, next.historyMaxBytes});
    if (std::string why = MakeDirs(next.whiteListDir); !why.empty()) Log(kError, "whitelist.dir: %s", why.c_str());
    // The spool holds its own cap, so the new value has to be passed on besides being stored in
    // cfg_.
    if (spool_) spool_->SetMaxBytes(next.spoolMaxBytes);
    qvparkSetRetention(next.retentionDays, next.retentionPicturesMb, next.retentionLogsMb);
    std::string list;
    // The empty test keeps the separator off the first key: "site" and "mqtt" become "site, mqtt".
    for (auto &r : restart) list += (list.empty() ? "" : ", ") + r;
    Log(kInfo, "reloaded %s: token, public URL, pictures, white-list directory, command size and time-out, spool cap, retention in force%s%s",
        next.path.c_str(), restart.empty() ? "" : "; needs a restart: ", list.c_str());
}

// ---- events out -------------------------------------------------------------

// What a batch holds in memory, roughly: the bytes of its texts and
// pictures, and a fixed share for its parsed JSON and history rows.
static std::uint64_t BatchBytes(const std::vector<Spool::Picture> &pictures, const std::vector<OutMessage> &msgs,
                                std::size_t live, std::size_t rows)
{
    // An estimate for the queue's bound, not an exact size. A plate with a 100000-byte picture,
    // one live event and one row counts 256 + 2 * 1024 + 100000 = 102304 bytes, plus its messages
    // and the event ID.
    std::uint64_t n = 256 + 1024 * (live + rows);
    for (auto &p : pictures) n += p.eventId.size() + p.jpeg.size();
    for (auto &m : msgs) n += sizeof(OutMessage) + m.topic.size() + m.payload.size() + m.eventId.size();
    return n;
}

void Gateway::Emit(Batch batch, bool mayWait)
{
    // Measured before the move, which empties the batch. The queue gets the same number to count
    // with; WriterLoop hands back the sum of what it took through Done.
    std::uint64_t bytes = BatchBytes(batch.pictures, batch.msgs, batch.live.size(), batch.plates.size() + batch.links.size());
    queue_.Push(std::move(batch), bytes, mayWait);
}

// The one thread that writes the spool's batches. It takes all that is queued, merges it and works
// in a fixed order: online file, occupancy, history, spool, online file again, then waiting
// callers, link and live listeners. Much of its state has no lock because nothing else touches it
// while the thread runs: persistedOnline_, persistedVersion_, missingPictures_ and lastExpireMs_.
void Gateway::WriterLoop()
{
    bool trimDue = false;
    for (;;) {
        std::deque<Batch> work;
        std::uint64_t workBytes = 0;
        // Old entries expire with no plate coming in too.
        if (!queue_.TakeAll(&work, &workBytes, std::chrono::milliseconds(occupancy_ ? kExpireEveryMs : -1))) return;
        // Remembered across rounds, as the trim has to wait until the queue has shrunk again.
        trimDue = trimDue || workBytes >= kBacklogBytes;
        // The time is checked on each round, not only after a time-out, so a steady flow of plates
        // does not keep entries from expiring.
        bool expire = occupancy_ && NowMs() - lastExpireMs_ >= kExpireEveryMs;
        if (work.empty() && !expire) continue;
        // Everything queued meanwhile becomes one spool batch: one fsync.
        Batch all;
        // Callers waiting in RequeueDead. They are answered further down, after the append.
        std::vector<std::shared_ptr<std::promise<std::size_t>>> requeues;
        for (auto &b : work) {
            for (auto &p : b.pictures) all.pictures.push_back(std::move(p));
            for (auto &m : b.msgs) all.msgs.push_back(std::move(m));
            for (auto &l : b.live) all.live.push_back(std::move(l));
            for (auto &p : b.plates) all.plates.push_back(std::move(p));
            for (auto &l : b.links) all.links.push_back(std::move(l));
            // Only the newest snapshot counts: with versions 7 and 9 in the work, the set of 9 is
            // kept, whichever came first.
            if (b.onlineVersion > all.onlineVersion) {
                all.onlineVersion = b.onlineVersion;
                all.onlineSet = std::move(b.onlineSet);
            }
            if (b.requeue) requeues.push_back(std::move(b.requeue));
        }
        // Before the append, so that the current status messages that came with the request are
        // spooled behind the old ones. Several requests in one round share a single run and get
        // the same number.
        std::size_t requeued = requeues.empty() ? 0 : spool_->Requeue();
        // A camera joins online.json before its "online" is spooled and
        // leaves it after its "offline" is: after a crash anywhere between,
        // the next start still knows which retained "online" to correct.
        bool newer = all.onlineVersion > persistedVersion_;
        // An example: with A and B on file and B and C online now, the file first becomes A, B, C,
        // and B, C once the messages are spooled. A snapshot no newer than the last one written is
        // ignored.
        if (newer) {
            std::set<std::string> before = persistedOnline_;
            before.insert(all.onlineSet.begin(), all.onlineSet.end());
            if (before != persistedOnline_) WriteOnlineSet(before);
        }
        // Must run before the history and the spool: it adds direction, area and stay to the rows
        // and to the message texts, and both are written next.
        if (occupancy_) OccupancyStep(all, expire);
        // In the history before the spool has it (and so before the broker
        // can acknowledge it), while the batch's pictures are written.  A
        // history that fails is counted and logged; delivery goes on
        // without it.
        bool historyAside = history_ && !all.plates.empty() && !all.pictures.empty() &&
                            historyThread_.Start([&] { Guarded("history", [&] { history_->Commit(all.plates, all.links); }); });
        // Covers a batch without pictures, and a helper thread that did not start: the rows are
        // then committed here, before the append.
        if (history_ && !historyAside) history_->Commit(all.plates, all.links);
        // Waits for the helper, which reads the rows of all by reference, so all must not change
        // before this. Append receives it as a callback; the direct call afterwards covers the
        // case that Append did not use it. The cleared flag makes a second call do nothing.
        auto historyIn = [&] {
            if (historyAside) historyThread_.Wait();
            historyAside = false;
        };
        // Tracked before the link can publish them (a receipt may come back
        // within milliseconds); an event the disk refused stays undelivered,
        // which it is.
        std::vector<std::string> ids;
        // A picture message carries the ID of its event, so it is left out and each event is
        // listed once. The list also gives the number for the spooled-plates metric.
        for (auto &m : all.msgs)
            if (!m.eventId.empty() && !m.picture) ids.push_back(m.eventId);
        if (receipts_) receipts_->Published(ids, NowMs());
        bool appended = spool_->Append(all.pictures, all.msgs, historyIn);
        historyIn();
        // The second half of the update: now that the offline messages have been handed to the
        // spool, cameras that left can leave the file too.
        if (newer) {
            if (all.onlineSet != persistedOnline_) WriteOnlineSet(all.onlineSet);
            persistedVersion_ = all.onlineVersion;
        }
        if (appended) metrics_.PlatesSpooled(ids.size());
        // Filled by PictureMissing through the spool's hook. The spooled text is corrected there;
        // the other copies of the event follow here: history row, live event, recent list and the
        // camera's last plate. Cleared afterwards, so a reason belongs to one round.
        if (!missingPictures_.empty()) {
            if (history_)
                for (auto &m : missingPictures_) history_->MarkPictureMissing(m.first);
            for (auto &l : all.live) MarkPictureMissing(l.second);
            std::lock_guard<std::mutex> lock(camMu_);
            for (auto &e : recent_) MarkPictureMissing(e);
            for (auto &c : cams_) MarkPictureMissing(c.second.lastPlate);
            missingPictures_.clear();
        }
        // Answered after the append, so a caller that gets its number knows that this round has
        // gone through the spool.
        for (auto &r : requeues) r->set_value(requeued);
        if (link_) link_->Wake();
        {
            // The listeners run with liveMu_ held, so a listener must not subscribe or unsubscribe
            // from inside its call: the mutex is not recursive. A slow listener holds up the
            // writer. Guarded keeps one that throws from stopping the others.
            std::lock_guard<std::mutex> lock(liveMu_);
            for (auto &l : all.live)
                for (auto &f : listeners_) Guarded("live listener", [&] { f.second(l.first, l.second); });
        }
        // The memory is given up before Done reports the bytes as free; otherwise new batches
        // could come in while the old ones still take their room.
        work.clear();
        all = Batch{};
        queue_.Done(workBytes);
        // After a backlog, its freed blocks go back to the system (malloc
        // keeps them otherwise, and the process stays at its peak).
        if (trimDue && queue_.Stats().bytes < kBacklogBytes / 8) {
            // Only once less than 1 MiB is queued (8 MiB / 8), so that a trim does not run in the
            // middle of the backlog.
            malloc_trim(0);
            trimDue = false;
        }
    }
}

// Runs on the writer thread. Apply returns extra fields for each counted event, keyed by event ID,
// and these are then added to every copy of the event: history row, message, live event and the
// lists in memory.
void Gateway::OccupancyStep(Batch &all, bool expire)
{
    if (expire) {
        lastExpireMs_ = NowMs();
        occupancy_->Expire(lastExpireMs_);
    }
    std::map<std::string, json> fields = occupancy_->Apply(all.plates);
    if (!fields.empty()) {
        // The history keeps them with the event, for searches after a restart.
        for (HistoryPlate &p : all.plates) {
            auto it = fields.find(p.eventId);
            if (it == fields.end()) continue;
            const json &f = it->second;
            p.direction = f.value("direction", "");
            p.area = f.value("area", "");
            // A missing or non-integer stay leaves the row as it was, without one. A stay whose
            // entry is unknown has a null entry_event_id; the row keeps that as an empty string,
            // and historyEventJson turns it back into null.
            if (f.contains("stay") && f["stay"].is_number_integer()) {
                p.stay = f["stay"].get<std::int64_t>();
                auto entry = f.find("entry_event_id");
                p.entryEventId = entry != f.end() && entry->is_string() ? entry->get<std::string>() : "";
            }
        }
        for (auto &m : all.msgs) {
            // Picture messages have no JSON text, and status messages have no event ID, so what is
            // left are the plate events that occupancy knows something about.
            if (m.picture || m.eventId.empty() || !fields.count(m.eventId)) continue;
            json ev = json::parse(m.payload, nullptr, false);
            if (!ev.is_object()) continue;
            AddStayFields(ev, fields);
            m.payload = JsonDump(ev);
        }
        for (auto &l : all.live)
            if (l.first == "plate") AddStayFields(l.second, fields);
        std::lock_guard<std::mutex> lock(camMu_);
        // BuildPlate puts an event into these lists before the writer sees it, so they still lack
        // the fields.
        for (auto &e : recent_) AddStayFields(e, fields);
        for (auto &c : cams_) AddStayFields(c.second.lastPlate, fields);
    }
    // Built here, in the writer's order: a later count never goes out
    // before an earlier one.
    if (occupancy_->TakeChanged()) {
        // Retained, so that a new subscriber gets the present count at once. It has no event ID
        // and is therefore not counted or tracked as a plate.
        json j{{"site", cfg_.site}, {"time", IsoTime(NowMs())}};
        j.update(occupancy_->Snapshot());
        OutMessage m;
        m.topic = cfg_.topicBase() + "occupancy";
        m.payload = JsonDump(j);
        m.retain = true;
        all.msgs.push_back(std::move(m));
        all.live.emplace_back("occupancy", j);
    }
}

void Gateway::AddStayFields(json &event, const std::map<std::string, json> &fields) const
{
    // Leaves anything that is not an event alone, such as the null last plate of a camera that has
    // had none.
    if (!event.is_object() || !event.contains("event_id") || !event["event_id"].is_string()) return;
    auto it = fields.find(event["event_id"].get<std::string>());
    if (it != fields.end()) event.update(it->second);
}

json Gateway::occupancy()
{
    if (!occupancy_) return nullptr;
    return occupancy_->Snapshot();
}

json Gateway::setOccupancy(const std::string &area, const json &count, const std::string &who)
{
    // Null occupancy_ covers both a configuration without lanes and one without a history.
    if (!occupancy_) return json{{"ok", false}, {"error", "no lanes are configured"}};
    json r = occupancy_->Set(area, count, NowMs());
    // The same text serves the log and the audit trail: the new count, the stays closed and the
    // entries added, or the error as it came from Set.
    std::string result = r["ok"] == true ? "count " + std::to_string(r["count"].get<std::int64_t>()) + ", " +
                                               std::to_string(r["closed"].get<std::int64_t>()) + " stays closed, " +
                                               std::to_string(r["added"].get<std::int64_t>()) + " added"
                                         : r["error"].get<std::string>();
    Log(r["ok"] == true ? kInfo : kWarn, "occupancy of area %s set by %s: %s", LogText(area).c_str(),
        LogText(who).c_str(), LogText(result).c_str());
    Audit(who, "", "set_occupancy " + area, r["ok"] == true ? 0 : 1, r["ok"] == true, result);
    // The writer publishes the new count (and commits the audit line).
    Emit(Batch{});
    return r;
}

// A plate event whose picture could not be kept says so instead of naming
// a size, digest and URL that nothing can deliver.
void Gateway::MarkPictureMissing(json &event) const
{
    // Safe to call on every event the writer holds: it changes only those whose ID is in
    // missingPictures_, and a null or foreign object passes through as it is.
    if (!event.is_object() || !event.contains("event_id") || !event["event_id"].is_string()) return;
    auto it = missingPictures_.find(event["event_id"].get<std::string>());
    if (it == missingPictures_.end()) return;
    event["picture"] = nullptr;
    event["picture_missing"] = it->second;
}

// Called by the spool with the event's message when its picture cannot be kept. It returns the
// text to store instead, with a null picture and the reason.
std::string Gateway::PictureMissing(const OutMessage &m, const std::string &why)
{
    // Recorded first, because MarkPictureMissing looks the reason up here, and WriterLoop uses it
    // later for the other copies.
    missingPictures_[m.eventId] = why;
    json ev = json::parse(m.payload, nullptr, false);
    if (!ev.is_object()) return m.payload;
    MarkPictureMissing(ev);
    // The replace handler puts a substitute for bytes that are not UTF-8; the default would throw
    // in the middle of an append.
    return ev.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Gateway::CameraJson(const std::string &name, const CameraState &s) const
{
    json j = json::object();
    JsonPutText(j, "camera", name);
    j["online"] = s.online;
    // Zero means that no link event has come for this camera yet, for instance when a device state
    // created its entry; that is shown as null, not as 1970.
    j["since"] = s.sinceMs ? json(IsoTime(s.sinceMs)) : json(nullptr);
    JsonPutText(j, "address", s.address);
    PutGbText(j, "version", s.version);
    j["plates"] = s.plates;
    j["last_plate"] = s.lastPlate;
    j["whitelist"] = s.whiteList;
    j["reason"] = s.online ? json(nullptr) : json(s.reason);
    return j;
}

// Call with camMu_ held. The retained message leaves out the plate count, last plate and white
// list, which change without a new status and would go stale at the broker. Live listeners get the
// full object.
void Gateway::PublishStatus(const std::string &name, const CameraState &s, Batch &batch)
{
    json j = CameraJson(name, s);
    j.erase("last_plate");
    j.erase("whitelist");
    j.erase("plates");
    j["time"] = IsoTime(NowMs());
    OutMessage m;
    m.topic = Topic(name, "status");
    m.payload = JsonDump(j);
    m.retain = true;
    batch.msgs.push_back(std::move(m));
    batch.live.emplace_back("camera", CameraJson(name, s));
}

void Gateway::OnLink(int event, int reason, const char *camera, const char *address, const char *version)
{
    // A refused connection is only logged and gets no entry in cams_, so strangers cannot fill the
    // table.
    if (!camera || event == QV_EVENT_REFUSED) {
        if (camera)
            Log(kInfo, "camera %s (%s) refused: %s", camera, address ? address : "", ReasonName(reason));
        return;
    }
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(camMu_);
        CameraState &s = cams_[camera];
        s.online = event == QV_EVENT_ONLINE;
        s.sinceMs = NowMs();
        // Address and version are kept when an event does not bring them, so an offline status
        // still shows the last known ones.
        if (address) s.address = address;
        if (version && *version) s.version = version;
        s.reason = s.online ? "" : ReasonName(reason);
        // Added before a possible clearing below, so the empty retained messages follow this
        // status in the batch and have the last word.
        PublishStatus(camera, s, batch);
        batch.links.push_back(HistoryLink{s.sinceMs, JsonText(camera), JsonText(s.address), s.online,
                                          s.online ? "" : s.reason});
        // It is back in time, so the rejoin deadline must not publish it offline. Done before the
        // snapshot, which counts it through its online flag from now on.
        if (s.online) notBack_.erase(camera);
        // Taken off the list while it was connected: gone with its link.
        if (!s.online && !AdmittedLocked(camera, s.address)) {
            // Erases the camera's entry, so s must not be used beyond this call.
            ClearRetainedLocked(camera, batch);
            Log(kInfo, "camera %s is no longer in cameras.allow: its retained status and state are cleared", camera);
        }
        SnapshotOnlineLocked(batch);
        // With 1025 entries one has to go: the offline camera with the earliest sinceMs. Those
        // online or still awaited after a restart are passed over; if no other is left, the table
        // stays larger than its bound.
        while (cams_.size() > kCamerasKept) {
            auto oldest = cams_.end();
            for (auto it = cams_.begin(); it != cams_.end(); ++it)
                if (!it->second.online && !notBack_.count(it->first) &&
                    (oldest == cams_.end() || it->second.sinceMs < oldest->second.sinceMs))
                    oldest = it;
            if (oldest == cams_.end()) break;
            cams_.erase(oldest);
        }
    }
    Log(kInfo, "camera %s %s%s%s", camera, event == QV_EVENT_ONLINE ? "online" : "offline",
        event == QV_EVENT_ONLINE ? "" : ": ", event == QV_EVENT_ONLINE ? "" : ReasonName(reason));
    // Through the plate queue, so that "offline" does not overtake plates the camera sent before
    // it. Called after camMu_ is released.
    EmitAfterPlates(std::move(batch));
}

// The receive thread serves every camera: it only copies the plate.
void Gateway::OnPlate(const char *camera, const unsigned char *image, int imageSize, int color, const char *plate,
                      int confidence, const int coords[4])
{
    RawPlate raw;
    raw.camera = camera ? camera : "";
    // ID and time are taken on arrival, so a plate that waits in a queue still shows when it came
    // and keeps its place in the order.
    raw.id = NextEventId();
    raw.timeMs = NowMs();
    raw.plate = plate ? plate : "";
    // The library's buffer is copied, since the work on it happens later on another thread. A null
    // or empty image leaves the string empty, and the event then has a null picture.
    if (image && imageSize > 0) raw.image.assign(reinterpret_cast<const char *>(image), static_cast<size_t>(imageSize));
    raw.color = color;
    raw.confidence = confidence;
    for (int k = 0; k < 4; ++k) raw.coords[k] = coords[k];
    // A flat 512 bytes for the fields plus the picture, which makes up nearly all of the size.
    // With true as the last argument the receive thread waits here when the queue is full, so a
    // burst slows the cameras instead of filling the memory.
    std::uint64_t bytes = 512 + raw.image.size();
    plateQueue_.Push(std::move(raw), bytes, true);
}

// Does the costly part of a plate, such as the digest and the JSON, away from the receive thread.
// One thread in queue order keeps plates and passed-on batches in sequence. An exception costs the
// one plate, not the loop.
void Gateway::PlateLoop()
{
    for (;;) {
        std::deque<RawPlate> work;
        std::uint64_t bytes = 0;
        if (!plateQueue_.TakeAll(&work, &bytes, std::chrono::milliseconds(-1))) return;
        for (auto &raw : work) {
            if (raw.passOn) Emit(std::move(raw.batch));
            else Guarded("plate", [&] { BuildPlate(std::move(raw)); });
        }
        work.clear();
        plateQueue_.Done(bytes);
    }
}

// Keeps the order between plates and other events of a camera: the batch rides in a RawPlate with
// passOn set, and PlateLoop hands it on when its turn comes. It is pushed without waiting, so a
// full plate queue does not block link and state events.
void Gateway::EmitAfterPlates(Batch batch)
{
    if (!plateThreadUp_) {
        Emit(std::move(batch));
        return;
    }
    RawPlate r;
    r.passOn = true;
    std::uint64_t bytes = BatchBytes(batch.pictures, batch.msgs, batch.live.size(), batch.plates.size() + batch.links.size());
    r.batch = std::move(batch);
    plateQueue_.Push(std::move(r), bytes, false);
}

// Turns one raw plate into a single batch with picture, messages, live event and history row, so
// that they reach the writer together and cannot be split between two rounds.
void Gateway::BuildPlate(RawPlate raw)
{
    // References into raw: its picture is moved away below, but camera and ID stay in place until
    // the end.
    const std::string &cam = raw.camera;
    const std::string &id = raw.id;
    std::int64_t now = raw.timeMs;
    int imageSize = static_cast<int>(raw.image.size());   // the library's int
    int color = raw.color, confidence = raw.confidence;
    const int *coords = raw.coords;
    PicturePublish mode;
    std::string publicUrl;
    {
        // Both settings are copied at once, so a reload in between cannot mix an old mode with a
        // new URL.
        std::lock_guard<std::mutex> lock(cfgMu_);
        mode = cfg_.pictures;
        publicUrl = cfg_.publicUrl;
    }
    json ev{{"event_id", id}, {"site", cfg_.site}};
    JsonPutText(ev, "camera", cam);
    ev["time"] = IsoTime(now);
    PutGbText(ev, "plate", raw.plate);
    ev["color"] = ColorName(color);
    ev["color_code"] = color;
    ev["confidence"] = confidence;
    ev["box"] = {coords[0], coords[1], coords[2], coords[3]};
    Batch batch;
    if (imageSize > 0) {
        // Size and digest are taken while the bytes are still here; they move into the batch a few
        // lines down. Inline gives only a topic, Url only a URL, and any other mode gives both.
        json pic{{"size", imageSize}, {"sha256", Sha256Hex(raw.image.data(), raw.image.size())}};
        if (mode != PicturePublish::Inline) pic["url"] = publicUrl + "/api/events/" + id + "/picture.jpg";
        if (mode != PicturePublish::Url) pic["topic"] = PictureTopic(cam, id);
        ev["picture"] = pic;
        batch.pictures.push_back({id, std::move(raw.image)});
    } else {
        ev["picture"] = nullptr;
    }
    OutMessage m;
    m.topic = Topic(cam, "plate");
    m.payload = JsonDump(ev);
    m.eventId = id;
    batch.msgs.push_back(std::move(m));
    if (imageSize > 0 && mode != PicturePublish::Url) {
        // Has no payload of its own: the bytes are in batch.pictures under the same event ID. So
        // the picture is held once, and BatchBytes counts it once.
        OutMessage p;
        p.topic = PictureTopic(cam, id);
        p.eventId = id;
        p.picture = true;
        p.contentType = "image/jpeg";
        batch.msgs.push_back(std::move(p));
    }
    batch.live.emplace_back("plate", ev);
    HistoryPlate h;
    h.eventId = id;
    // Camera and plate are read back from the event, so the history holds the same converted text
    // that was published, along with the hex form when there is one.
    h.camera = ev["camera"].get<std::string>();
    h.timeMs = now;
    h.plate = ev["plate"].get<std::string>();
    if (ev.contains("plate_hex")) h.plateHex = ev["plate_hex"].get<std::string>();
    h.color = ColorName(color);
    h.colorCode = color;
    h.confidence = confidence;
    for (int k = 0; k < 4; ++k) h.box[k] = coords[k];
    if (imageSize > 0) {
        h.picture = id + ".jpg";
        h.pictureSize = imageSize;
        h.pictureSha256 = ev["picture"]["sha256"].get<std::string>();
    }
    {
        std::lock_guard<std::mutex> lock(camMu_);
        CameraState &s = cams_[cam];
        // The lane is the camera's address as last reported by its link, and stays empty when none
        // is known.
        h.lane = JsonText(s.address);
        s.plates++;
        s.lastPlate = ev;
        // Newest at the front, as recentEvents reads it. The writer adds stay fields to this copy
        // later.
        recent_.push_front(ev);
        if (recent_.size() > kRecentMax) recent_.pop_back();
    }
    metrics_.Plate(cam);
    batch.plates.push_back(std::move(h));
    // The one Emit here that may wait: when the disk falls behind, this thread stops, its own
    // queue fills up, and the receive thread is held in turn.
    Emit(std::move(batch), true);
}

void Gateway::OnDeviceState(const char *camera, const unsigned char *signals, const unsigned char *states)
{
    // The library must supply at least four signal bytes and two state bytes; the lengths are not
    // passed and cannot be checked here.
    if (!camera || !signals || !states) return;
    json j = json::object();
    JsonPutText(j, "camera", camera);
    j["time"] = IsoTime(NowMs());
    j["signals"] = {signals[0], signals[1], signals[2], signals[3]};
    j["states"] = {states[0], states[1]};
    {
        std::lock_guard<std::mutex> lock(camMu_);
        // Kept so that RequeueDead can publish the current state again behind re-queued older
        // ones.
        cams_[camera].lastState = j;
    }
    Batch batch;
    OutMessage m;
    m.topic = Topic(camera, "state");
    m.payload = JsonDump(j);
    m.retain = true;
    batch.msgs.push_back(std::move(m));
    batch.live.emplace_back("state", j);
    EmitAfterPlates(std::move(batch));
}

void Gateway::OnWhiteListProgress(const char *camera, int progress, int state)
{
    if (!camera) return;
    json j = json::object();
    JsonPutText(j, "camera", camera);
    j.update(json{{"time", IsoTime(NowMs())},
           {"progress", progress},
           {"state", state},
           {"state_text", WhiteListStateName(state)},
           {"done", state == QV_WL_DONE || state == QV_WL_FAILED || state == QV_WL_REFUSED}});
    {
        std::lock_guard<std::mutex> lock(camMu_);
        cams_[camera].whiteList = j;
    }
    Log(kInfo, "camera %s white list: %s (%d%%)", camera, WhiteListStateName(state), progress);
    Batch batch;
    OutMessage m;
    // Not retained: progress is of interest while it runs, and the last one can be read from the
    // camera's entry.
    m.topic = Topic(camera, "whitelist");
    m.payload = JsonDump(j);
    batch.msgs.push_back(std::move(m));
    batch.live.emplace_back("whitelist", j);
    EmitAfterPlates(std::move(batch));
}

// ---- commands in --------------------------------------------------------------

void Gateway::CommandLoop()
{
    // One thread runs the commands one after another and also watches the rejoin deadline, which
    // saves a timer thread.
    for (;;) {
        IncomingCommand c;
        bool rejoinCheck = false;
        {
            std::unique_lock<std::mutex> lock(cmdMu_);
            std::int64_t deadline;
            {
                // Takes camMu_ while holding cmdMu_. No code may take them the other way round, or
                // two threads could block each other. Zero stands for no camera awaited.
                std::lock_guard<std::mutex> cl(camMu_);
                deadline = notBack_.empty() ? 0 : rejoinDeadlineUs_;
            }
            auto ready = [this] { return cmdStop_ || !cmds_.empty(); };
            if (deadline) {
                // Waits no longer than the deadline; a deadline already past skips the wait. The
                // check after it also applies when a command caused the wake-up: the rejoin work
                // then goes first and the command stays queued for the next round.
                // RejoinTimeLocked empties notBack_, so this happens once.
                std::int64_t waitUs = deadline - MonoUs();
                if (waitUs > 0) cmdCv_.wait_for(lock, std::chrono::microseconds(waitUs), ready);
                rejoinCheck = MonoUs() >= deadline;
            } else {
                cmdCv_.wait(lock, ready);
            }
            if (!rejoinCheck) {
                // The order of the two tests lets commands that were queued before the stop run
                // out first.
                if (cmds_.empty() && cmdStop_) return;
                if (cmds_.empty()) continue;
                c = std::move(cmds_.front());
                cmds_.pop_front();
            }
        }
        if (rejoinCheck) {
            Batch batch;
            {
                std::lock_guard<std::mutex> lock(camMu_);
                RejoinTimeLocked(batch);
            }
            Emit(std::move(batch));
            continue;
        }
        Guarded("command", [&] { HandleMqttCommand(std::move(c)); });
        // Outside Guarded, so the count goes down even when the command threw.
        metrics_.CommandsWaiting(-1);
    }
}

// Turns a topic level into a camera name. A known camera is found by encoding its name the same
// way Topic does; otherwise the level is decoded, and one that cannot be decoded is used as it
// stands.
std::string Gateway::CameraOfLevel(const std::string &level)
{
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_)
            if (TopicLevel(c.first) == level) return c.first;
    }
    std::string raw;
    return TopicLevelDecode(level, &raw) ? raw : level;
}

// Checks in sequence: topic, reply topic, expiry, time spent waiting, and only then the command
// itself. Each refusal sends a reply and returns before anything is passed to a camera.
void Gateway::HandleMqttCommand(IncomingCommand c)
{
    size_t maxBytes;
    int timeoutMs;
    {
        // Copied once, so one command is judged by the same limits throughout, even if a reload
        // comes in between.
        std::lock_guard<std::mutex> lock(cfgMu_);
        maxBytes = cfg_.commandMaxBytes;
        timeoutMs = cfg_.commandTimeoutMs;
    }
    CommandRequest req = ParseCommandRequest(cfg_.topicBase(), c.topic, c.payload, maxBytes);
    if (req.kind == CommandRequest::kNone) return;
    std::string camera = req.kind == CommandRequest::kCamera ? CameraOfLevel(req.level) : "";
    std::string ownReply = req.kind == CommandRequest::kSite ? cfg_.topicBase() + "reply" : Topic(camera, "reply");
    // The property first; the body's "reply_to" where the path to us has
    // no MQTT 5.
    std::string replyTopic = !c.responseTopic.empty() ? c.responseTopic : !req.replyTo.empty() ? req.replyTo : ownReply;
    std::string action = req.body.is_object() && req.body.contains("action") && req.body["action"].is_string()
                             ? req.body["action"].get<std::string>() : "";
    // What the reply must take back, whatever becomes of the command.
    auto send = [&](json reply, const std::string &topic) {
        // The body's correlation goes back in the body, and the MQTT property goes back as a
        // property, so senders of either kind can match the reply.
        if (req.hasCorrelation) reply["correlation"] = JsonText(req.correlation);
        // Rounds up to whole seconds: 1500 ms gives 2, and 200 ms gives 1 instead of 0.
        int expiryS = (timeoutMs + 999) / 1000;
        link_->Reply(topic, JsonDump(reply), c.correlation, expiryS);
    };
    // Builds and counts the refusal but does not send it, because the caller chooses the topic and
    // may add to it, as the time-out case does.
    auto refuse = [&](const std::string &why) {
        json r = req.kind == CommandRequest::kSite
                     ? json{{"ok", false}, {"action", action}, {"code", nullptr}, {"error", why}}
                     : CommandError(camera, action, why);
        if (req.kind == CommandRequest::kCamera) JsonPutText(r, "camera", camera);
        metrics_.CommandResult(action.empty() ? "invalid" : action, 1);
        return r;
    };
    if (!ReplyTopicAllowed(cfg_.topicBase(), replyTopic)) {
        // Not acted on: a reply nobody may receive would leave the sender
        // guessing.  The refusal goes to the site's own reply topic.
        if (loggedReplyRefused_.size() < 1000 && loggedReplyRefused_.insert(replyTopic).second)
            Log(kWarn, "command on %s refused: its response topic %s is not a topic under %sreply/ (further refusals "
                "for it are not logged)", c.topic.c_str(), replyTopic.c_str(), cfg_.topicBase().c_str());
        metrics_.ReplyUndelivered("response_topic_refused");
        send(refuse("response topic outside " + cfg_.topicBase() + "reply/ (or camera/{name}/reply): refused, nothing sent"),
             ownReply);
        return;
    }
    // A kept session delivers what was sent while the gateway was away: only
    // a command with a message expiry says how late it may still act.
    if (cfg_.sessionExpiryS > 0 && c.expiryS < 0) {
        send(refuse("no message expiry: with mqtt.session_expiry_s set, commands must carry one (nothing sent)"),
             replyTopic);
        return;
    }
    // Late is worse than not at all for a gate: past its bound (or its
    // message expiry) a command gets a time-out reply and is not run.
    std::int64_t boundUs = static_cast<std::int64_t>(timeoutMs) * 1000;
    // The shorter one wins: a 5000 ms time-out and an expiry of 3 s give 3000000 microseconds. A
    // negative expiryS means that the message had none.
    if (c.expiryS >= 0) boundUs = std::min<std::int64_t>(boundUs, c.expiryS * 1000000LL);
    // Without a receive time the wait counts as zero, so the command is not timed out here.
    std::int64_t waitedUs = c.receivedUs ? MonoUs() - c.receivedUs : 0;
    if (waitedUs > boundUs) {
        Log(kWarn, "command %s on %s timed out after %lld ms in the gateway's queue; not run", action.c_str(),
            c.topic.c_str(), static_cast<long long>(waitedUs / 1000));
        json r = refuse("timed out: not handled within " + std::to_string(boundUs / 1000) + " ms, nothing sent");
        r["timeout"] = true;
        metrics_.CommandTimedOut();
        send(r, replyTopic);
        return;
    }
    json reply;
    if (req.kind == CommandRequest::kSite) {
        // Site commands: what concerns the gateway, not one camera.
        if (!req.error.empty()) {
            reply = json{{"ok", false}, {"action", ""}, {"code", nullptr}, {"error", req.error}};
        } else if (action == "requeue") {
            std::size_t n = RequeueDead(req.who);
            reply = json{{"ok", true}, {"action", action}, {"code", 0}, {"requeued", n}};
        } else if (action == "decommission") {
            reply = Decommission(req.body, req.who);
        } else if (action == "set_occupancy") {
            const json &b = req.body;
            if (!b.contains("area") || !b["area"].is_string() || !b.contains("count")) {
                reply = json{{"ok", false}, {"error", "set_occupancy needs \"area\" (a string) and \"count\""}};
            } else {
                reply = setOccupancy(b["area"].get<std::string>(), b["count"], req.who);
            }
            // setOccupancy also answers callers other than MQTT and does not set these two, so
            // they are added here to give site replies one shape.
            reply["action"] = action;
            reply["code"] = reply["ok"] == true ? json(0) : json(nullptr);
        } else {
            reply = json{{"ok", false}, {"action", action}, {"code", nullptr},
                         {"error", "site commands: \"requeue\", \"decommission\", \"set_occupancy\"; camera commands go to camera/{name}/command"}};
        }
        // Unknown names are counted together as "other"; taken as they come, any sender could add
        // new labels to the metrics.
        metrics_.CommandResult(action.empty() ? "invalid" : action == "requeue" || action == "decommission" || action == "set_occupancy" ? action : "other",
                               reply["ok"] == true ? 0 : 1);
        send(reply, replyTopic);
        return;
    }
    if (!req.error.empty()) reply = CommandError(camera, action, req.error);
    else reply = command(camera, req.body, req.who);
    // command counts a reply by its action, so one without an action has not been counted yet.
    if (!reply.contains("action") || !reply["action"].is_string() || reply["action"].get<std::string>().empty())
        metrics_.CommandResult("invalid", 1);
    send(reply, replyTopic);
}

// Call with camMu_ held. Erases the camera's entries, so name must not be a reference to a key
// inside cams_ or notBack_; ClearRemovedLocked collects copies for that reason.
void Gateway::ClearRetainedLocked(const std::string &name, Batch &batch)
{
    auto c = cams_.find(name);
    if (c != cams_.end()) cams_.erase(c);
    notBack_.erase(name);      // or the rejoin bound would publish it again
    SnapshotOnlineLocked(batch);
    // An empty retained message removes the broker's copy; spooled
    // behind the camera's last status, so nothing older outlives it.
    for (const char *leaf : {"status", "state"}) {
        OutMessage m;
        m.topic = Topic(name, leaf);
        m.retain = true;
        batch.msgs.push_back(std::move(m));
    }
}

// When cameras are named by address, the name itself serves as the address and no ID is passed.
// When they are named by ID, an unknown address goes in as an empty string and the ID has to
// decide.
bool Gateway::AdmittedLocked(const std::string &name, const std::string &address) const
{
    bool byId = cfg_.naming == QV_NAME_BY_ID;
    std::string ip = !address.empty() ? address : byId ? "" : name;
    return qvparkCameraAllowed(ip.c_str(), byId ? name.c_str() : "") != 0;
}

void Gateway::ClearRemovedLocked(Batch &batch)
{
    // The names are collected first because ClearRetainedLocked erases from both containers and
    // would break the loops. Online cameras are left for OnLink, which clears them when their link
    // ends.
    std::vector<std::string> gone;
    for (auto &c : cams_)
        if (!c.second.online && !AdmittedLocked(c.first, c.second.address)) gone.push_back(c.first);
    for (auto &n : notBack_)
        if (!cams_.count(n) && !AdmittedLocked(n, "")) gone.push_back(n);
    for (auto &n : gone) {
        ClearRetainedLocked(n, batch);
        Log(kInfo, "camera %s is no longer in cameras.allow: its retained status and state are cleared", n.c_str());
    }
}

json Gateway::Decommission(const json &body, const std::string &who)
{
    auto refused = [](const std::string &why) {
        return json{{"ok", false}, {"action", "decommission"}, {"code", nullptr}, {"error", why}};
    };
    auto it = body.find("camera");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return refused("\"camera\" missing: the camera's name as in its status");
    std::string name = it->get<std::string>();
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(camMu_);
        auto c = cams_.find(name);
        // An online camera would publish its status again right after the clearing. A name the
        // gateway does not know is accepted, so topics left over from an earlier time can be
        // removed as well.
        if (c != cams_.end() && c->second.online)
            return refused("camera is online: take it off the site (or out of cameras.allow) first");
        ClearRetainedLocked(name, batch);
    }
    // Read from the batch before it is moved away; these are the topics that ClearRetainedLocked
    // has just added.
    json cleared = json::array();
    for (auto &m : batch.msgs) cleared.push_back(m.topic);
    Log(kInfo, "camera %s decommissioned by %s: its retained status and state are cleared", name.c_str(),
        who.c_str());
    Emit(std::move(batch));
    json r{{"ok", true}, {"action", "decommission"}, {"code", 0}, {"cleared", cleared}};
    JsonPutText(r, "camera", name);
    return r;
}

std::size_t Gateway::RequeueDead(const std::string &who)
{
    // The writer thread re-queues: it alone hands out sequence numbers in
    // the order the publisher walks them.  The current state goes after
    // them: a re-queued retained status must not be the last word.
    Batch batch;
    batch.requeue = std::make_shared<std::promise<std::size_t>>();
    // Fetched before the batch is moved to the writer, which fulfils the promise after its append.
    std::future<std::size_t> done = batch.requeue->get_future();
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) {
            // A camera without any link event has no status to repeat.
            if (c.second.sinceMs) PublishStatus(c.first, c.second, batch);
            if (!c.second.lastState.is_null()) {
                OutMessage m;
                m.topic = Topic(c.first, "state");
                m.payload = JsonDump(c.second.lastState);
                m.retain = true;
                batch.msgs.push_back(std::move(m));
            }
        }
    }
    Emit(std::move(batch));
    // Bounded, so a stuck disk does not hold the caller for good. After a time-out the request is
    // still queued; the writer shares ownership of the promise, so answering late does no harm.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        Log(kWarn, "dead letters: re-queue asked by %s not done within 10 s", who.c_str());
        return 0;
    }
    std::size_t n = done.get();
    Log(kInfo, "dead letters re-queued by %s: %zu", who.c_str(), n);
    Audit(who, "", "requeue", 0, true, std::to_string(n) + " re-queued");
    return n;
}

std::uint64_t Gateway::DeadLetters() { return spool_ ? spool_->Counters().dead : 0; }

// The common path for camera commands, whatever way they came in. It runs the command, then
// counts, logs and audits the result under the name in who.
nlohmann::json Gateway::command(const std::string &camera, const nlohmann::json &body, const std::string &who)
{
    CommandContext ctx;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        ctx.whiteListDir = cfg_.whiteListDir;
    }
    // The lock is taken for the lookup alone and not held while the command runs, so link events
    // and plates go on meanwhile.
    ctx.knownCamera = [this](const std::string &name) {
        std::lock_guard<std::mutex> lock(camMu_);
        return cams_.count(name) > 0;
    };
    json reply = RunCommand(camera, body, ctx);
    JsonPutText(reply, "camera", camera);
    std::string action = reply.value("action", "");
    // A reply without a numeric code is a refusal: it counts as 1 in the metrics and as -1 in the
    // audit trail, where it cannot be mistaken for a code from the library.
    if (!action.empty()) metrics_.CommandResult(action, reply["code"].is_number() ? reply["code"].get<int>() : 1);
    Log(kInfo, "command %s on %s by %s: %s", action.empty() ? "?" : action.c_str(), camera.c_str(), who.c_str(),
        reply["code"].is_number() ? (std::to_string(reply["code"].get<int>()) + " " + reply.value("meaning", "")).c_str()
                                  : ("refused: " + reply.value("error", "")).c_str());
    bool coded = reply["code"].is_number();
    Audit(who, camera, action, coded ? reply["code"].get<int>() : -1, coded && reply["code"].get<int>() == 0,
          coded ? reply.value("meaning", "") : "refused: " + reply.value("error", ""));
    return reply;
}

nlohmann::json Gateway::whiteListUpload(const std::string &fileName, const std::string &content, const std::string &who)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        dir = cfg_.whiteListDir;
    }
    // The client's file name serves for the log alone; StoreWhiteList gets only the directory and
    // the content. A null "error" in its answer means success.
    json r = StoreWhiteList(dir, content);
    Log(kInfo, "white list %s uploaded by %s: %s rows%s%s", fileName.c_str(), who.c_str(),
        std::to_string(r.value("rows", 0)).c_str(), r["error"].is_null() ? "" : ", error: ",
        r["error"].is_null() ? "" : r["error"].get<std::string>().c_str());
    Audit(who, "", "whitelist_upload", r["error"].is_null() ? 0 : -1, r["error"].is_null(),
          std::to_string(r.value("rows", 0)) + " rows" +
              (r["error"].is_null() ? "" : ", error: " + r["error"].get<std::string>()));
    return r;
}

// ---- reads -----------------------------------------------------------------

nlohmann::json Gateway::cameras()
{
    json arr = json::array();
    std::lock_guard<std::mutex> lock(camMu_);
    for (auto &c : cams_) {
        json j = CameraJson(c.first, c.second);
        {
            // Zeroed with its own size filled in before the call. A camera for which the call does
            // not return 0 simply has no "stats" in its object.
            qvparkCameraStats st;
            memset(&st, 0, sizeof st);
            st.size = sizeof st;
            if (qvparkGetCameraStats(c.first.c_str(), &st) == 0) {
                j["stats"] = {{"bytes_in", st.bytesIn}, {"bytes_out", st.bytesOut}, {"frames_in", st.framesIn},
                              {"bad_frames", st.badFrames}, {"plates_delivered", st.platesDelivered},
                              {"pieces_rerequested", st.piecesRerequested}, {"commands_sent", st.commandsSent},
                              {"commands_failed", st.commandsFailed}, {"last_rx_age_ms", st.lastRxAgeMs}};
            }
        }
        arr.push_back(j);
    }
    return arr;
}

nlohmann::json Gateway::recentEvents(std::size_t n)
{
    json arr = json::array();
    std::lock_guard<std::mutex> lock(camMu_);
    // Newest first; an n beyond what is kept returns all there is.
    for (size_t i = 0; i < recent_.size() && i < n; ++i) arr.push_back(recent_[i]);
    return arr;
}

// The audit trail: "http:<address>" (the token), "mqtt:<who>" and the
// console's "<user>@<address>" as who and from where.
void Gateway::Audit(const std::string &who, const std::string &camera, const std::string &action, int code, bool ok,
                    const std::string &result)
{
    if (!history_) return;
    HistoryCommand c;
    c.timeMs = NowMs();
    // rfind with position 0 tests for the prefix only. The @ is searched from the end, so a user
    // name that contains one stays whole: op@x@desk gives user op@x from desk. Text of no known
    // form becomes the user, with no origin.
    if (who.rfind("http:", 0) == 0) {
        c.who = "token";
        c.from = who.substr(5);
    } else if (who.rfind("mqtt:", 0) == 0) {
        c.who = who.substr(5);
        c.from = "mqtt";
    } else if (size_t at = who.rfind('@'); at != std::string::npos) {
        c.who = who.substr(0, at);
        c.from = who.substr(at + 1);
    } else {
        c.who = who;
    }
    // The texts can come from a client, so each one is made valid UTF-8 before it is stored.
    c.who = JsonText(c.who);
    c.from = JsonText(c.from);
    c.camera = JsonText(camera);
    c.action = JsonText(action);
    c.code = code;
    c.ok = ok;
    c.result = JsonText(result);
    history_->AddCommand(std::move(c));
}

// Rebuilds an event from its history row in the shape BuildPlate gave it, with lane and delivered
// added. URL and topic follow the settings in force now, not those of the day the event went out.
nlohmann::json Gateway::historyEventJson(const HistoryPlate &p)
{
    std::string publicUrl;
    PicturePublish mode;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        publicUrl = cfg_.publicUrl;
        mode = cfg_.pictures;
    }
    json ev{{"event_id", p.eventId}, {"site", cfg_.site}, {"camera", p.camera}};
    ev["time"] = IsoTime(p.timeMs);
    ev["plate"] = p.plate;
    if (!p.plateHex.empty()) ev["plate_hex"] = p.plateHex;
    ev["color"] = p.color;
    ev["color_code"] = p.colorCode;
    ev["confidence"] = p.confidence;
    ev["box"] = {p.box[0], p.box[1], p.box[2], p.box[3]};
    if (!p.picture.empty()) {
        json pic{{"size", p.pictureSize}, {"sha256", p.pictureSha256}};
        if (mode != PicturePublish::Inline) pic["url"] = publicUrl + "/api/events/" + p.eventId + "/picture.jpg";
        if (mode != PicturePublish::Url) pic["topic"] = cfg_.topicBase() + "camera/" + TopicLevel(p.camera) + "/plate/picture";
        ev["picture"] = pic;
    } else {
        ev["picture"] = nullptr;
    }
    ev["lane"] = p.lane;
    ev["delivered"] = p.delivered;
    // As the event went out: on a counted lane its area and direction, on
    // a paired exit its stay.
    if (!p.direction.empty()) ev["direction"] = p.direction;
    if (!p.area.empty()) ev["area"] = p.area;
    // Zero is a valid stay; a negative value stands for none, and both fields are then left out.
    if (p.stay >= 0) {
        ev["stay"] = p.stay;
        ev["entry_event_id"] = p.entryEventId.empty() ? json(nullptr) : json(p.entryEventId);
    }
    return ev;
}

std::optional<std::string> Gateway::picture(const std::string &eventId) { return spool_->PictureBytes(eventId); }

std::uint64_t Gateway::subscribe(LiveListener listener)
{
    std::lock_guard<std::mutex> lock(liveMu_);
    listeners_[nextListener_] = std::move(listener);
    // Returns the number just used and moves on to the next, so handles do not repeat.
    return nextListener_++;
}

void Gateway::unsubscribe(std::uint64_t handle)
{
    // The writer calls listeners under the same lock, so once this returns the listener is neither
    // running nor called again, and its owner may free what it uses.
    std::lock_guard<std::mutex> lock(liveMu_);
    listeners_.erase(handle);
}

void Gateway::log(const std::string &line) { Log(kInfo, "console: %s", line.c_str()); }

}  // namespace qvgw
