// gateway.cpp -- see gateway.h.
#include "gateway.h"
#include "command_request.h"
#include "commands.h"
#include "guard.h"
#include "text_safe.h"
#include "util.h"

#include <qvpark.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "http_server.h"

namespace qvgw {
namespace {

using json = nlohmann::json;

Gateway *g_gateway = nullptr;

constexpr size_t kRecentMax = 500;
// Cameras that come and go under ever new IDs must not grow the table (and
// /api/cameras, the metrics) without end: beyond this many, the offline
// camera gone longest is forgotten.
constexpr size_t kCamerasKept = 1024;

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
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return "cannot create " + part + ": " + strerror(errno);
    }
    return "";
}

void LinkCb(const qvparkLinkEvent *e, void *user)
{
    Guarded("link event", [&] {
        static_cast<Gateway *>(user)->OnLink(e->event, e->reason, e->camera, e->address, e->version);
    });
}

const char kOnlineFile[] = "/online.json";

}  // namespace

Gateway::Gateway(Config config) : cfg_(std::move(config)), bootId_(RandomHex(4)) {}

Gateway::~Gateway() { Stop(0); }

std::string Gateway::Topic(const std::string &camera, const std::string &leaf) const
{
    return cfg_.topicBase() + "camera/" + TopicLevel(camera) + "/" + leaf;
}

std::string Gateway::NextEventId()
{
    char id[64];
    snprintf(id, sizeof id, "%lld-%s-%06llu", static_cast<long long>(NowMs()), bootId_.c_str(),
             static_cast<unsigned long long>(++eventCounter_));
    return id;
}

std::string Gateway::Token()
{
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.token;
}

void Gateway::Start()
{
    for (const auto &[key, dir] : {std::pair<const char *, std::string>{"whitelist.dir", cfg_.whiteListDir},
                                   {"cameras.log_dir", cfg_.logDir}, {"cameras.image_dir", cfg_.imageDir}}) {
        std::string why = dir.empty() ? "" : MakeDirs(dir);
        if (!why.empty()) throw std::runtime_error(std::string(key) + ": " + why);
    }
    spool_ = std::make_unique<Spool>(cfg_.spoolDir, cfg_.spoolMaxBytes, cfg_.spoolSync, cfg_.spoolReserveBytes);
    spool_->SetPictureMissingHook([this](const OutMessage &m, const std::string &why) { return PictureMissing(m, why); });
    spool_->Open();
    std::vector<std::string> actions = CommandActions();
    actions.push_back("requeue");   // the site command
    metrics_.SetKnownActions(actions);
    LoadOnlineSet();
    link_ = std::make_unique<MqttLink>(cfg_, *spool_, metrics_, [this](IncomingCommand c) {
        std::lock_guard<std::mutex> lock(cmdMu_);
        cmds_.push_back(std::move(c));
        cmdCv_.notify_one();
    });
    writer_ = std::thread([this] { WriterLoop(); });
    cmdThread_ = std::thread([this] { CommandLoop(); });

    g_gateway = this;
    qvparkSetConsoleOutput(0);   // the journal gets the gateway's own lines
    qvparkSetCommunicateWay(cfg_.naming);
    if (!cfg_.logDir.empty()) {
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
    if (qvparkSetCameraAllowList(cfg_.cameraAllow.c_str()) != 0)
        throw std::runtime_error("cameras.allow: an entry is neither an IPv4 address, a network nor a device ID "
                                 "(or more than 256 entries)");
    int rc = SocketInit(cfg_.cameraPort);
    if (rc != 0) {
        throw std::runtime_error("cameras.port: the camera server did not start on port " +
                                 std::to_string(cfg_.cameraPort) + " (SocketInit " + std::to_string(rc) +
                                 (rc == -4 ? ": port in use" : "") + ")");
    }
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
    if (ReadFile(cfg_.spoolDir + kOnlineFile, &data)) {
        json j = json::parse(data, nullptr, false);
        if (j.is_object() && j["online"].is_array()) {
            for (auto &h : j["online"]) {
                if (!h.is_string()) continue;
                std::string hex = h.get<std::string>(), raw;
                bool ok = hex.size() % 2 == 0;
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
    rejoinDeadlineUs_ = MonoUs() + static_cast<std::int64_t>(cfg_.rejoinTimeoutMs) * 1000;
    if (!names.empty())
        Log(kInfo, "%zu cameras were online before the restart; those not back within %d ms are published offline",
            names.size(), cfg_.rejoinTimeoutMs);
}

void Gateway::WriteOnlineSet(const std::set<std::string> &names)
{
    json arr = json::array();
    for (auto &n : names) arr.push_back(HexOf(n));
    if (!WriteFileAtomic(cfg_.spoolDir + kOnlineFile, JsonDump(json{{"online", arr}}) + "\n", cfg_.spoolSync))
        Log(kError, "spool: cannot write %s%s: %s", cfg_.spoolDir.c_str(), kOnlineFile, strerror(errno));
    persistedOnline_ = names;
}

void Gateway::SnapshotOnlineLocked(Batch &batch)
{
    batch.onlineSet = notBack_;
    for (auto &c : cams_)
        if (c.second.online) batch.onlineSet.insert(c.first);
    batch.onlineVersion = ++onlineVersion_;
}

void Gateway::RejoinTimeLocked(Batch &batch)
{
    for (auto &name : notBack_) {
        CameraState &s = cams_[name];
        if (s.online) continue;
        s.sinceMs = NowMs();
        s.reason = "not_back_after_restart";
        PublishStatus(name, s, batch);
        Log(kWarn, "camera %s not back %d ms after the restart: published offline", name.c_str(), cfg_.rejoinTimeoutMs);
    }
    notBack_.clear();
    SnapshotOnlineLocked(batch);
}

void Gateway::Stop(int drainMs)
{
    if (http_) {
        http_->Stop();
        http_.reset();
    }
    if (libraryStarted_) {
        SocketClose();      // offline events of every camera come from here
        libraryStarted_ = false;
    }
    if (g_gateway == this) {
        qvparkSetLinkEventCallback(nullptr, nullptr);
        g_gateway = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(qMu_);
        writerStop_ = true;
        qCv_.notify_all();
    }
    if (writer_.joinable()) writer_.join();   // everything queued is on disk now
    {
        std::lock_guard<std::mutex> lock(cmdMu_);
        cmdStop_ = true;
        cmdCv_.notify_all();
    }
    if (cmdThread_.joinable()) cmdThread_.join();
    if (link_) {
        link_->Stop(drainMs);
        link_.reset();
    }
}

void Gateway::Reload(const Config &next)
{
    std::vector<std::string> restart;
    if (next.site != cfg_.site) restart.push_back("site");
    if (next.cameraPort != cfg_.cameraPort) restart.push_back("cameras.port");
    if (next.naming != cfg_.naming) restart.push_back("cameras.naming");
    if (next.cameraAllow != cfg_.cameraAllow) {
        if (qvparkSetCameraAllowList(next.cameraAllow.c_str()) == 0) cfg_.cameraAllow = next.cameraAllow;
        else restart.push_back("cameras.allow");
    }
    if (next.topicPrefix != cfg_.topicPrefix) restart.push_back("mqtt.topic_prefix");
    bool brokers = next.brokers.size() != cfg_.brokers.size();
    for (size_t i = 0; !brokers && i < next.brokers.size(); ++i) brokers = next.brokers[i].text != cfg_.brokers[i].text;
    if (brokers || next.username != cfg_.username || next.password != cfg_.password || next.caFile != cfg_.caFile ||
        next.certFile != cfg_.certFile || next.keyFile != cfg_.keyFile || next.clientId != cfg_.clientId)
        restart.push_back("mqtt");
    if (next.spoolDir != cfg_.spoolDir) restart.push_back("spool.dir");
    if (next.spoolReserveBytes != cfg_.spoolReserveBytes) restart.push_back("spool.reserve");
    if (next.httpHost != cfg_.httpHost || next.httpPort != cfg_.httpPort) restart.push_back("http.listen");
    bool tlsChanged = next.httpTls != cfg_.httpTls || next.httpCertFile != cfg_.httpCertFile ||
                      next.httpKeyFile != cfg_.httpKeyFile || next.httpTlsDir != cfg_.httpTlsDir;
    if (tlsChanged) restart.push_back("http.tls");
    if (next.console.enabled != cfg_.console.enabled || next.console.passwordHash != cfg_.console.passwordHash)
        restart.push_back("console");
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        cfg_.token = next.token;
        // Its scheme follows what the running server speaks.
        if (!tlsChanged) cfg_.publicUrl = next.publicUrl;
        cfg_.pictures = next.pictures;
        cfg_.whiteListDir = next.whiteListDir;
        cfg_.commandMaxBytes = next.commandMaxBytes;
        cfg_.spoolMaxBytes = next.spoolMaxBytes;
    }
    if (std::string why = MakeDirs(next.whiteListDir); !why.empty()) Log(kError, "whitelist.dir: %s", why.c_str());
    if (spool_) spool_->SetMaxBytes(next.spoolMaxBytes);
    qvparkSetRetention(next.retentionDays, next.retentionPicturesMb, next.retentionLogsMb);
    std::string list;
    for (auto &r : restart) list += (list.empty() ? "" : ", ") + r;
    Log(kInfo, "reloaded %s: token, public URL, pictures, white-list directory, command size, spool cap, retention in force%s%s",
        next.path.c_str(), restart.empty() ? "" : "; needs a restart: ", list.c_str());
}

// ---- events out -------------------------------------------------------------

void Gateway::Emit(Batch batch)
{
    std::lock_guard<std::mutex> lock(qMu_);
    queue_.push_back(std::move(batch));
    qCv_.notify_one();
}

void Gateway::WriterLoop()
{
    for (;;) {
        std::deque<Batch> work;
        {
            std::unique_lock<std::mutex> lock(qMu_);
            qCv_.wait(lock, [this] { return writerStop_ || !queue_.empty(); });
            if (queue_.empty() && writerStop_) return;
            work.swap(queue_);
        }
        // Everything queued meanwhile becomes one spool batch: one fsync.
        Batch all;
        std::vector<std::shared_ptr<std::promise<std::size_t>>> requeues;
        for (auto &b : work) {
            for (auto &p : b.pictures) all.pictures.push_back(std::move(p));
            for (auto &m : b.msgs) all.msgs.push_back(std::move(m));
            for (auto &l : b.live) all.live.push_back(std::move(l));
            if (b.onlineVersion > all.onlineVersion) {
                all.onlineVersion = b.onlineVersion;
                all.onlineSet = std::move(b.onlineSet);
            }
            if (b.requeue) requeues.push_back(std::move(b.requeue));
        }
        std::size_t requeued = requeues.empty() ? 0 : spool_->Requeue();
        // A camera joins online.json before its "online" is spooled and
        // leaves it after its "offline" is: after a crash anywhere between,
        // the next start still knows which retained "online" to correct.
        bool newer = all.onlineVersion > persistedVersion_;
        if (newer) {
            std::set<std::string> before = persistedOnline_;
            before.insert(all.onlineSet.begin(), all.onlineSet.end());
            if (before != persistedOnline_) WriteOnlineSet(before);
        }
        bool appended = spool_->Append(all.pictures, all.msgs);
        if (newer) {
            if (all.onlineSet != persistedOnline_) WriteOnlineSet(all.onlineSet);
            persistedVersion_ = all.onlineVersion;
        }
        if (appended) {
            std::uint64_t plates = 0;
            for (auto &m : all.msgs) plates += !m.eventId.empty() && !m.picture;
            metrics_.PlatesSpooled(plates);
        }
        if (!missingPictures_.empty()) {
            for (auto &l : all.live) MarkPictureMissing(l.second);
            std::lock_guard<std::mutex> lock(camMu_);
            for (auto &e : recent_) MarkPictureMissing(e);
            for (auto &c : cams_) MarkPictureMissing(c.second.lastPlate);
            missingPictures_.clear();
        }
        for (auto &r : requeues) r->set_value(requeued);
        if (link_) link_->Wake();
        std::lock_guard<std::mutex> lock(liveMu_);
        for (auto &l : all.live)
            for (auto &f : listeners_) Guarded("live listener", [&] { f.second(l.first, l.second); });
    }
}

// A plate event whose picture could not be kept says so instead of naming
// a size, digest and URL that nothing can deliver.
void Gateway::MarkPictureMissing(json &event) const
{
    if (!event.is_object() || !event.contains("event_id") || !event["event_id"].is_string()) return;
    auto it = missingPictures_.find(event["event_id"].get<std::string>());
    if (it == missingPictures_.end()) return;
    event["picture"] = nullptr;
    event["picture_missing"] = it->second;
}

std::string Gateway::PictureMissing(const OutMessage &m, const std::string &why)
{
    missingPictures_[m.eventId] = why;
    json ev = json::parse(m.payload, nullptr, false);
    if (!ev.is_object()) return m.payload;
    MarkPictureMissing(ev);
    return ev.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Gateway::CameraJson(const std::string &name, const CameraState &s) const
{
    json j = json::object();
    JsonPutText(j, "camera", name);
    j["online"] = s.online;
    j["since"] = s.sinceMs ? json(IsoTime(s.sinceMs)) : json(nullptr);
    JsonPutText(j, "address", s.address);
    PutGbText(j, "version", s.version);
    j["plates"] = s.plates;
    j["last_plate"] = s.lastPlate;
    j["whitelist"] = s.whiteList;
    j["reason"] = s.online ? json(nullptr) : json(s.reason);
    return j;
}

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
        if (address) s.address = address;
        if (version && *version) s.version = version;
        s.reason = s.online ? "" : ReasonName(reason);
        PublishStatus(camera, s, batch);
        if (s.online) notBack_.erase(camera);
        SnapshotOnlineLocked(batch);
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
    Emit(std::move(batch));
}

void Gateway::OnPlate(const char *camera, const unsigned char *image, int imageSize, int color, const char *plate,
                      int confidence, const int coords[4])
{
    std::string cam = camera ? camera : "";
    std::string id = NextEventId();
    std::int64_t now = NowMs();
    PicturePublish mode;
    std::string publicUrl;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        mode = cfg_.pictures;
        publicUrl = cfg_.publicUrl;
    }
    json ev{{"event_id", id}, {"site", cfg_.site}};
    JsonPutText(ev, "camera", cam);
    ev["time"] = IsoTime(now);
    PutGbText(ev, "plate", plate ? plate : "");
    ev["color"] = ColorName(color);
    ev["color_code"] = color;
    ev["confidence"] = confidence;
    ev["box"] = {coords[0], coords[1], coords[2], coords[3]};
    Batch batch;
    if (image && imageSize > 0) {
        json pic{{"size", imageSize}, {"sha256", Sha256Hex(image, static_cast<size_t>(imageSize))}};
        if (mode != PicturePublish::Inline) pic["url"] = publicUrl + "/api/events/" + id + "/picture.jpg";
        if (mode != PicturePublish::Url) pic["topic"] = Topic(cam, "plate/picture");
        ev["picture"] = pic;
        batch.pictures.push_back({id, std::string(reinterpret_cast<const char *>(image), static_cast<size_t>(imageSize))});
    } else {
        ev["picture"] = nullptr;
    }
    OutMessage m;
    m.topic = Topic(cam, "plate");
    m.payload = JsonDump(ev);
    m.eventId = id;
    batch.msgs.push_back(std::move(m));
    if (image && imageSize > 0 && mode != PicturePublish::Url) {
        OutMessage p;
        p.topic = Topic(cam, "plate/picture");
        p.eventId = id;
        p.picture = true;
        p.contentType = "image/jpeg";
        batch.msgs.push_back(std::move(p));
    }
    batch.live.emplace_back("plate", ev);
    {
        std::lock_guard<std::mutex> lock(camMu_);
        CameraState &s = cams_[cam];
        s.plates++;
        s.lastPlate = ev;
        recent_.push_front(ev);
        if (recent_.size() > kRecentMax) recent_.pop_back();
    }
    metrics_.Plate(cam);
    Emit(std::move(batch));
}

void Gateway::OnDeviceState(const char *camera, const unsigned char *signals, const unsigned char *states)
{
    if (!camera || !signals || !states) return;
    json j = json::object();
    JsonPutText(j, "camera", camera);
    j["time"] = IsoTime(NowMs());
    j["signals"] = {signals[0], signals[1], signals[2], signals[3]};
    j["states"] = {states[0], states[1]};
    {
        std::lock_guard<std::mutex> lock(camMu_);
        cams_[camera].lastState = j;
    }
    Batch batch;
    OutMessage m;
    m.topic = Topic(camera, "state");
    m.payload = JsonDump(j);
    m.retain = true;
    batch.msgs.push_back(std::move(m));
    batch.live.emplace_back("state", j);
    Emit(std::move(batch));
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
    m.topic = Topic(camera, "whitelist");
    m.payload = JsonDump(j);
    batch.msgs.push_back(std::move(m));
    batch.live.emplace_back("whitelist", j);
    Emit(std::move(batch));
}

// ---- commands in --------------------------------------------------------------

void Gateway::CommandLoop()
{
    for (;;) {
        IncomingCommand c;
        bool rejoinCheck = false;
        {
            std::unique_lock<std::mutex> lock(cmdMu_);
            std::int64_t deadline;
            {
                std::lock_guard<std::mutex> cl(camMu_);
                deadline = notBack_.empty() ? 0 : rejoinDeadlineUs_;
            }
            auto ready = [this] { return cmdStop_ || !cmds_.empty(); };
            if (deadline) {
                std::int64_t waitUs = deadline - MonoUs();
                if (waitUs > 0) cmdCv_.wait_for(lock, std::chrono::microseconds(waitUs), ready);
                rejoinCheck = MonoUs() >= deadline;
            } else {
                cmdCv_.wait(lock, ready);
            }
            if (!rejoinCheck) {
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
    }
}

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

void Gateway::HandleMqttCommand(IncomingCommand c)
{
    size_t maxBytes;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        maxBytes = cfg_.commandMaxBytes;
    }
    CommandRequest req = ParseCommandRequest(cfg_.topicBase(), c.topic, c.payload, maxBytes);
    if (req.kind == CommandRequest::kNone) return;
    json reply;
    std::string replyTopic = c.responseTopic;
    if (req.kind == CommandRequest::kSite) {
        // Site commands: what concerns the gateway, not one camera.
        if (replyTopic.empty()) replyTopic = cfg_.topicBase() + "reply";
        std::string action = req.body.is_object() ? req.body.value("action", json()).is_string()
                                                        ? req.body["action"].get<std::string>() : "" : "";
        if (!req.error.empty()) {
            reply = json{{"ok", false}, {"action", ""}, {"code", nullptr}, {"error", req.error}};
        } else if (action == "requeue") {
            std::size_t n = RequeueDead(req.who);
            reply = json{{"ok", true}, {"action", action}, {"code", 0}, {"requeued", n}};
        } else {
            reply = json{{"ok", false}, {"action", action}, {"code", nullptr},
                         {"error", "site commands: \"requeue\"; camera commands go to camera/{name}/command"}};
        }
        metrics_.CommandResult(action.empty() ? "invalid" : action == "requeue" ? "requeue" : "other",
                               reply["ok"] == true ? 0 : 1);
        link_->Reply(replyTopic, JsonDump(reply), c.correlation);
        return;
    }
    std::string camera = CameraOfLevel(req.level);
    if (replyTopic.empty()) replyTopic = Topic(camera, "reply");
    if (!req.error.empty()) reply = CommandError(camera, "", req.error);
    else reply = command(camera, req.body, req.who);
    if (!reply.contains("action") || !reply["action"].is_string() || reply["action"].get<std::string>().empty())
        metrics_.CommandResult("invalid", 1);
    link_->Reply(replyTopic, JsonDump(reply), c.correlation);
}

std::size_t Gateway::RequeueDead(const std::string &who)
{
    // The writer thread re-queues: it alone hands out sequence numbers in
    // the order the publisher walks them.  The current state goes after
    // them: a re-queued retained status must not be the last word.
    Batch batch;
    batch.requeue = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> done = batch.requeue->get_future();
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) {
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
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        Log(kWarn, "dead letters: re-queue asked by %s not done within 10 s", who.c_str());
        return 0;
    }
    std::size_t n = done.get();
    Log(kInfo, "dead letters re-queued by %s: %zu", who.c_str(), n);
    return n;
}

std::uint64_t Gateway::DeadLetters() { return spool_ ? spool_->Counters().dead : 0; }

nlohmann::json Gateway::command(const std::string &camera, const nlohmann::json &body, const std::string &who)
{
    CommandContext ctx;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        ctx.whiteListDir = cfg_.whiteListDir;
    }
    ctx.knownCamera = [this](const std::string &name) {
        std::lock_guard<std::mutex> lock(camMu_);
        return cams_.count(name) > 0;
    };
    json reply = RunCommand(camera, body, ctx);
    JsonPutText(reply, "camera", camera);
    std::string action = reply.value("action", "");
    if (!action.empty()) metrics_.CommandResult(action, reply["code"].is_number() ? reply["code"].get<int>() : 1);
    Log(kInfo, "command %s on %s by %s: %s", action.empty() ? "?" : action.c_str(), camera.c_str(), who.c_str(),
        reply["code"].is_number() ? (std::to_string(reply["code"].get<int>()) + " " + reply.value("meaning", "")).c_str()
                                  : ("refused: " + reply.value("error", "")).c_str());
    return reply;
}

nlohmann::json Gateway::whiteListUpload(const std::string &fileName, const std::string &content, const std::string &who)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(cfgMu_);
        dir = cfg_.whiteListDir;
    }
    json r = StoreWhiteList(dir, content);
    Log(kInfo, "white list %s uploaded by %s: %s rows%s%s", fileName.c_str(), who.c_str(),
        std::to_string(r.value("rows", 0)).c_str(), r["error"].is_null() ? "" : ", error: ",
        r["error"].is_null() ? "" : r["error"].get<std::string>().c_str());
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
    for (size_t i = 0; i < recent_.size() && i < n; ++i) arr.push_back(recent_[i]);
    return arr;
}

std::optional<std::string> Gateway::picture(const std::string &eventId) { return spool_->PictureBytes(eventId); }

std::uint64_t Gateway::subscribe(LiveListener listener)
{
    std::lock_guard<std::mutex> lock(liveMu_);
    listeners_[nextListener_] = std::move(listener);
    return nextListener_++;
}

void Gateway::unsubscribe(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(liveMu_);
    listeners_.erase(handle);
}

void Gateway::log(const std::string &line) { Log(kInfo, "console: %s", line.c_str()); }

}  // namespace qvgw
