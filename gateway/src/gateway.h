// gateway.h -- qvparkd's core: the library's callbacks become spooled MQTT
// messages, MQTT and HTTP requests become library calls.
#ifndef QVPARKD_GATEWAY_H
#define QVPARKD_GATEWAY_H

#include "batch_queue.h"
#include "config.h"
#include "console_backend.h"
#include "event_store.h"
#include "http_api.h"
#include "metrics.h"
#include "mqtt_link.h"
#include "occupancy.h"
#include "receipts.h"
#include "side_thread.h"
#include "spool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvgw::web { class Router; class Server; }

namespace qvgw {

class Gateway : public ApiSource {
public:
    explicit Gateway(Config config);
    ~Gateway() override;

    // Spool, library server, MQTT, HTTP.  Throws std::runtime_error with one
    // line when something cannot start.
    void Start();
    // Cameras closed, spooled events published for up to drainMs, "offline".
    void Stop(int drainMs = 3000);
    // What can change without a restart; the rest is logged as such.
    void Reload(const Config &next);
    // Messages set aside in the spool's dead/ back into the queue; then
    // every camera's current status again, so that a re-queued retained
    // message does not stay the last word.  Returns how many.
    std::size_t RequeueDead(const std::string &who);
    std::uint64_t DeadLetters();

    // ConsoleBackend
    nlohmann::json cameras() override;
    nlohmann::json recentEvents(std::size_t n) override;
    std::optional<std::string> picture(const std::string &eventId) override;
    nlohmann::json command(const std::string &camera, const nlohmann::json &body, const std::string &who) override;
    nlohmann::json whiteListUpload(const std::string &fileName, const std::string &content,
                                   const std::string &who) override;
    std::uint64_t subscribe(LiveListener listener) override;
    void unsubscribe(std::uint64_t handle) override;
    void log(const std::string &line) override;

    // ApiSource
    nlohmann::json health(int *status) override;
    std::string metricsText() override;
    std::string accessToken() override;
    std::size_t commandMaxBytes() override;
    std::string publicUrl() override;
    std::size_t requeueDead(const std::string &who) override { return RequeueDead(who); }
    bool historyEnabled() override { return history_ != nullptr; }
    HistoryPage searchEvents(const HistoryQuery &q) override { return history_->Search(q); }
    nlohmann::json historyEventJson(const HistoryPlate &p) override;
    nlohmann::json occupancy() override;
    nlohmann::json setOccupancy(const std::string &area, const nlohmann::json &count, const std::string &who) override;

    // Library callbacks (receive thread).
    void OnPlate(const char *camera, const unsigned char *image, int imageSize, int color, const char *plate,
                 int confidence, const int coords[4]);
    void OnDeviceState(const char *camera, const unsigned char *signals, const unsigned char *states);
    void OnWhiteListProgress(const char *camera, int progress, int state);
    void OnLink(int event, int reason, const char *camera, const char *address, const char *version);

    int HttpPort() const { return httpPort_; }

private:
    struct CameraState {
        bool online = false;
        std::int64_t sinceMs = 0;
        std::string address, version, reason;   // version: the camera's bytes
        nlohmann::json lastState;       // null until the first device state
        std::uint64_t plates = 0;
        nlohmann::json lastPlate;       // null until the first plate
        nlohmann::json whiteList;       // null until the first import
    };
    struct Batch {
        std::vector<Spool::Picture> pictures;
        std::vector<OutMessage> msgs;
        std::vector<std::pair<std::string, nlohmann::json>> live;
        std::vector<HistoryPlate> plates;     // for the history, committed before the spool append
        std::vector<HistoryLink> links;
        // onlineSet: the cameras to keep in online.json, as of onlineVersion
        // (batches of two receive threads may come in either order).
        std::uint64_t onlineVersion = 0;
        std::set<std::string> onlineSet;
        // Dead letters back into the queue first; how many, to the asker.
        std::shared_ptr<std::promise<std::size_t>> requeue;
    };

    // A plate as the library gave it: copied on its receive thread, made
    // into an event on the plate thread (digest, JSON, history row).
    // Or (passOn) a camera's other event, queued behind its plates so that
    // it does not overtake them, and never waiting for room.
    struct RawPlate {
        std::string camera, id, plate, image;
        std::int64_t timeMs = 0;
        int color = 0, confidence = 0;
        int coords[4] = {0, 0, 0, 0};
        bool passOn = false;
        Batch batch;
    };
    void PlateLoop();
    void BuildPlate(RawPlate raw);
    // A library callback's event other than a plate.
    void EmitAfterPlates(Batch batch);

    // mayWait: a plate's batch, which waits while the queue is full; the
    // rest (statuses, states, the HTTP and command threads) never waits.
    void Emit(Batch batch, bool mayWait = false);
    void WriterLoop();
    std::string PictureMissing(const OutMessage &m, const std::string &why);
    void MarkPictureMissing(nlohmann::json &event) const;
    void CommandLoop();
    void HandleMqttCommand(IncomingCommand c);
    std::string CameraOfLevel(const std::string &level);
    void SnapshotOnlineLocked(Batch &batch);
    void LoadOnlineSet();
    void WriteOnlineSet(const std::set<std::string> &names);
    void RejoinTimeLocked(Batch &batch);
    nlohmann::json CameraJson(const std::string &name, const CameraState &s) const;
    void PublishStatus(const std::string &name, const CameraState &s, Batch &batch);
    std::string NextEventId();
    std::string Topic(const std::string &camera, const std::string &leaf) const;
    std::string PictureTopic(const std::string &camera, const std::string &eventId) const;
    nlohmann::json Decommission(const nlohmann::json &body, const std::string &who);
    // Empty retained status and state for a camera, and forgotten.
    void ClearRetainedLocked(const std::string &name, Batch &batch);
    bool AdmittedLocked(const std::string &name, const std::string &address) const;
    // Every offline camera known here that cameras.allow no longer admits.
    void ClearRemovedLocked(Batch &batch);
    void SetupHttp();
    std::string HeartbeatPayload(std::uint64_t seq);
    void Audit(const std::string &who, const std::string &camera, const std::string &action, int code, bool ok,
               const std::string &result);
    std::string Token();
    // Writer thread: pairing of the batch's plates, their events amended,
    // the retained count when it moved.
    void OccupancyStep(Batch &all, bool expire);
    void AddStayFields(nlohmann::json &event, const std::map<std::string, nlohmann::json> &fields) const;

    Config cfg_;
    std::mutex cfgMu_;                     // the reloadable parts of cfg_
    Metrics metrics_;
    std::unique_ptr<Spool> spool_;
    std::unique_ptr<EventStore> history_;   // null when history.path is ""
    std::unique_ptr<Occupancy> occupancy_;  // null without [[lanes]]
    std::int64_t lastExpireMs_ = 0;         // writer thread
    std::unique_ptr<Receipts> receipts_;    // null unless receipts.enabled
    std::unique_ptr<MqttLink> link_;
    std::unique_ptr<web::Router> router_;
    std::unique_ptr<web::Server> http_;
    int httpPort_ = 0;

    std::mutex camMu_;
    std::map<std::string, CameraState> cams_;
    std::deque<nlohmann::json> recent_;
    // Published online by the last run and not back yet; offline when
    // rejoinDeadlineUs_ passes.
    std::set<std::string> notBack_;
    std::int64_t rejoinDeadlineUs_ = 0;
    std::uint64_t onlineVersion_ = 0;         // under camMu_
    std::set<std::string> persistedOnline_;   // writer thread only
    std::uint64_t persistedVersion_ = 0;      // writer thread only

    BatchQueue<Batch> queue_{cfg_.queueMaxBytes};
    std::thread writer_;
    // Plates between the receive thread and the plate thread: a sixteenth
    // of queue_'s bound, 4 MB at most, so that a full queue_ still holds
    // the cameras back at once.
    BatchQueue<RawPlate> plateQueue_{std::min<std::uint64_t>(cfg_.queueMaxBytes / 16, 4ull << 20)};
    std::thread plateThread_;
    std::atomic<bool> plateThreadUp_{false};
    std::map<std::string, std::string> missingPictures_;   // writer thread: event id -> why, of the batch
    SideThread historyThread_{"qvparkd-histcom"};   // the writer's history commits

    std::mutex cmdMu_;
    std::condition_variable cmdCv_;
    std::deque<IncomingCommand> cmds_;
    bool cmdStop_ = false;
    std::thread cmdThread_;
    std::set<std::string> loggedReplyRefused_;   // command thread only

    std::mutex liveMu_;
    std::map<std::uint64_t, LiveListener> listeners_;
    std::uint64_t nextListener_ = 1;

    std::string bootId_;
    std::atomic<std::uint64_t> eventCounter_{0};
    bool libraryStarted_ = false;
};

}  // namespace qvgw

#endif
