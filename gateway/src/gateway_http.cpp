// gateway_http.cpp -- what the gateway's HTTP routes read (health, metrics,
// settings), and its HTTP server started on them.
#include "gateway.h"
#include "http_api.h"
#include "http_server.h"
#include "http_tls.h"
#include "text_safe.h"
#include "util.h"

#include <qvpark.h>

#include <cstdio>
#include <cstring>

namespace qvgw {

using json = nlohmann::json;

// Builds the health, metrics and heartbeat answers from live counters of the spool, queue,
// cameras, receipts and history, and starts the HTTP server whose routes ask for them. Camera
// state is read under camMu_; the alarm limit, command size limit and public URL are read under
// cfgMu_. Link, receipts, history and occupancy may be absent, so each is tested before use.
// SetupHttp registers routes first, then loads the certificate, then listens, and throws
// std::runtime_error when the certificate or the listener fails.
json Gateway::health(int *status)
{
    std::string spoolError;
    // Asked once and kept, so that the status word, the error text and the HTTP code below all
    // follow from the same answer.
    bool spoolOk = spool_->Healthy(&spoolError);
    SpoolCounters sc = spool_->Counters();
    int online = 0;
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) online += c.second.online;
    }
    // Messages set aside (refused by the broker) need an operator: degraded.
    json j{{"status", sc.dead ? "degraded" : "ok"}, {"site", cfg_.site},
           {"broker_connected", link_ && link_->Connected()}, {"cameras_online", online},
           {"spool_messages", sc.depth}, {"spool_write_errors", sc.writeErrors}, {"dead_letter_messages", sc.dead}};
    BatchQueueStats q = queue_.Stats();
    j["queue_bytes"] = q.bytes;
    j["queue_max_bytes"] = q.maxBytes;
    j["queue_peak_bytes"] = q.peakBytes;
    j["queue_full_waits"] = q.waits;
    j["queue_waiting"] = q.waiting;
    // The key is present only while a link exists and is down; a gateway without a link shows
    // broker_connected false and no error.
    if (link_ && !link_->Connected()) j["broker_error"] = link_->LastError();
    // The gateway works (it spools) without a broker; a disk that refuses
    // writes now is what makes it unhealthy.
    if (!spoolOk) {
        // Replaces "ok" or "degraded": a disk that refuses writes outranks dead letters.
        j["status"] = "spool_failing";
        j["spool_error"] = spoolError;
    }
    *status = spoolOk ? 200 : 503;
    if (receipts_) {
        // The broker's acknowledgement covers one hop; only the centre's
        // receipt says an event got there.
        ReceiptStats r = receipts_->Stats();
        // oldestMs is 0 when nothing is outstanding, which gives age 0 rather than the time since
        // the epoch. The max keeps a clock that was set back from giving a negative age.
        std::int64_t ageMs = r.oldestMs ? std::max<std::int64_t>(0, NowMs() - r.oldestMs) : 0;
        j["undelivered_events"] = r.undelivered;
        // Integer division first cuts the age to tenths of a second: 12345 ms becomes 123, then
        // 12.3.
        j["undelivered_oldest_s"] = static_cast<double>(ageMs / 100) / 10.0;
        j["receipts_untracked"] = r.untracked;
        int alarmS;
        {
            // The limit is copied out under the lock, so the comparison and the message below use
            // the same value and the lock is not held while the text is built.
            std::lock_guard<std::mutex> lock(cfgMu_);
            alarmS = cfg_.receiptsAlarmAfterS;
        }
        // Strictly more than the limit: with 60 s, an age of 60000 ms passes and 60001 ms fails.
        // The cast makes the product 64-bit, so a large limit cannot overflow int. An overflow of
        // the tracker alarms at any age, since the oldest age no longer covers the dropped events.
        if (ageMs > static_cast<std::int64_t>(alarmS) * 1000 || r.overflowed) {
            j["receipts_error"] = r.overflowed
                ? "more events not receipted than receipts.max_tracked: the oldest are no longer tracked"
                : "events not receipted by the centre for more than " + std::to_string(alarmS) + " s";
            // "spool_failing" stays when both faults hold; receipts_error still tells of the
            // second one. "degraded" is replaced, but dead_letter_messages keeps its count.
            if (spoolOk) j["status"] = "undelivered";
            *status = 503;
        }
    }
    return j;
}

// Composes one heartbeat as JSON text. The caller supplies seq; boot goes out beside it, so a
// receiver can tell a restarted count from a repeated one.
std::string Gateway::HeartbeatPayload(std::uint64_t seq)
{
    // Read once, so that time_ms, time and the age of the oldest undelivered event all refer to
    // the same instant.
    std::int64_t now = NowMs();
    int online = 0;
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) online += c.second.online;
    }
    json j{{"site", cfg_.site}, {"time_ms", now}, {"time", IsoTime(now)}, {"seq", seq}, {"boot", bootId_},
           {"interval_s", cfg_.heartbeatS}, {"cameras_online", online},
           {"spool_messages", spool_ ? spool_->Counters().depth : 0}};
    if (receipts_) {
        ReceiptStats r = receipts_->Stats();
        j["undelivered_events"] = r.undelivered;
        // Same rounding and clamping as in health(), but measured from the heartbeat's own time.
        j["undelivered_oldest_s"] = r.oldestMs ? static_cast<double>(std::max<std::int64_t>(0, now - r.oldestMs) / 100) / 10.0 : 0.0;
        // The number of ids asked for is fixed at 32, so a long backlog does not make the
        // heartbeat grow with it; undelivered_events still has the full count.
        j["undelivered_ids"] = receipts_->Oldest(32);
    } else {
        // Null says that receipts are not tracked here, which a receiver must not confuse with 0,
        // meaning that nothing is outstanding. No undelivered_ids key is sent in this case.
        j["undelivered_events"] = nullptr;
        j["undelivered_oldest_s"] = nullptr;
    }
    return JsonDump(j);
}

// Joins the text of several sources into one Prometheus page. Camera gauges are collected first
// and rendered after camMu_ is released; the blocks for history, occupancy and receipts appear
// only when those parts exist.
std::string Gateway::metricsText()
{
    std::vector<Metrics::CameraGauge> g;
    {
        // Held over the whole loop, library calls included, because c refers into cams_ and the
        // map must not change under it.
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) {
            Metrics::CameraGauge cg{c.first, c.second.online, 0, 0};
            {
                qvparkCameraStats st;
                memset(&st, 0, sizeof st);
                // Must follow the memset, which would wipe it.
                st.size = sizeof st;
                // When the library has no figures for the camera, both counters stay at the 0
                // given above and the camera is still listed with its online state.
                if (qvparkGetCameraStats(c.first.c_str(), &st) == 0) {
                    cg.piecesRerequested = st.piecesRerequested;
                    cg.badFrames = st.badFrames;
                }
            }
            g.push_back(cg);
        }
    }
    std::string text = metrics_.Render(g, spool_->Counters());
    BatchQueueStats q = queue_.Stats();
    // snprintf cuts off what does not fit without an error, so a metric added to this block needs
    // the buffer checked against the longer text.
    char qt[1024];
    // The casts match %llu whatever integer type the queue's counters have; a mismatch in a
    // variadic call is undefined behaviour.
    snprintf(qt, sizeof qt,
             "# HELP qvparkd_queue_bytes Bytes of events in memory on their way to the spool (estimated).\n"
             "# TYPE qvparkd_queue_bytes gauge\nqvparkd_queue_bytes %llu\n"
             "# HELP qvparkd_queue_max_bytes The bound of qvparkd_queue_bytes (spool.queue_max_bytes).\n"
             "# TYPE qvparkd_queue_max_bytes gauge\nqvparkd_queue_max_bytes %llu\n"
             "# HELP qvparkd_queue_peak_bytes The highest qvparkd_queue_bytes since the start.\n"
             "# TYPE qvparkd_queue_peak_bytes gauge\nqvparkd_queue_peak_bytes %llu\n"
             "# HELP qvparkd_queue_full_waits_total Plates whose callback waited for room in the queue.\n"
             "# TYPE qvparkd_queue_full_waits_total counter\nqvparkd_queue_full_waits_total %llu\n"
             "# HELP qvparkd_queue_full_wait_seconds_total Time the cameras' receive thread waited for room.\n"
             "# TYPE qvparkd_queue_full_wait_seconds_total counter\nqvparkd_queue_full_wait_seconds_total %.6f\n",
             static_cast<unsigned long long>(q.bytes), static_cast<unsigned long long>(q.maxBytes),
             static_cast<unsigned long long>(q.peakBytes), static_cast<unsigned long long>(q.waits), q.waitedSeconds);
    text += qt;
    if (history_) {
        HistoryStats h = history_->Stats();
        text += "# HELP qvparkd_history_events Plate events in the history.\n"
                "# TYPE qvparkd_history_events gauge\nqvparkd_history_events " + std::to_string(h.events) + "\n"
                "# HELP qvparkd_history_bytes Bytes of the history database in use.\n"
                "# TYPE qvparkd_history_bytes gauge\nqvparkd_history_bytes " + std::to_string(h.bytes) + "\n"
                "# HELP qvparkd_history_removed_total Plate events removed from the history by its retention.\n"
                "# TYPE qvparkd_history_removed_total counter\n"
                "qvparkd_history_removed_total{reason=\"age\"} " + std::to_string(h.removedAge) + "\n"
                "qvparkd_history_removed_total{reason=\"size\"} " + std::to_string(h.removedSize) + "\n"
                "# HELP qvparkd_history_write_errors_total Batches the history database refused.\n"
                "# TYPE qvparkd_history_write_errors_total counter\n"
                "qvparkd_history_write_errors_total " + std::to_string(h.writeErrors) + "\n";
    }
    if (occupancy_) text += occupancy_->MetricsText();
    if (receipts_) text += receipts_->MetricsText(NowMs());
    return text;
}

std::string Gateway::accessToken() { return Token(); }

// Read anew for each request under cfgMu_, so the routes hold no copy of their own that could go
// stale.
std::size_t Gateway::commandMaxBytes()
{
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.commandMaxBytes;
}

// Returns a copy made while the lock is held; a reference would be read after the lock is gone.
std::string Gateway::publicUrl()
{
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.publicUrl;
}

void Gateway::SetupHttp()
{
    // HTTP is off only when both are unset. A host with port 0 goes on, and httpPort_ then holds
    // whatever port Start reports.
    if (cfg_.httpPort == 0 && cfg_.httpHost.empty()) return;
    router_ = std::make_unique<web::Router>();
    ConsoleSessionCheck session;
    // The console's routes go in before the API's, and the router takes the first match, so a
    // console pattern would win over an equal API one. With the console disabled, session stays
    // empty and AddApiRoutes treats that as nobody logged in.
    if (cfg_.console.enabled) session = console_register(*router_, *this, cfg_.console);
    AddApiRoutes(*router_, *this, session);
    // Listening when this returns: READY must mean that HTTP answers.
    http_ = std::make_unique<web::Server>(*router_);
    std::string why;
    if (cfg_.httpTls) {
        TlsIdentity id;
        bool made = false;
        std::string reason;
        // A configured certificate file takes precedence; the generated identity is used only when
        // none is set.
        if (!cfg_.httpCertFile.empty()) {
            // Tells which of the two files was at fault, so that the exception names the setting
            // the operator has to correct.
            bool certFault = false;
            if (!LoadTlsIdentity(cfg_.httpCertFile, cfg_.httpKeyFile, &id, &why, &certFault))
                throw std::runtime_error(std::string(certFault ? "http.tls.cert_file: " : "http.tls.key_file: ") + why);
        } else if (!GeneratedTlsIdentity(cfg_.httpTlsDir, CertificateNames(cfg_.httpHost, cfg_.publicUrl), &id,
                                         &made, &reason, &why)) {
            throw std::runtime_error("http.tls.dir: " + why);
        }
        std::string source = !cfg_.httpCertFile.empty() ? cfg_.httpCertFile
                             : made ? "made now in " + GeneratedCertPath(cfg_.httpTlsDir) + " (" + reason + ")"
                                    : GeneratedCertPath(cfg_.httpTlsDir);
        // What an operator compares with the browser's or curl's view of it.
        Log(kInfo, "https: certificate SHA-256 fingerprint %s, public key sha256//%s, valid until %s, from %s",
            id.fingerprint.c_str(), id.spkiSha256.c_str(), id.notAfter.c_str(), source.c_str());
        // The site's own certificate: the name clients are given must be in it.
        if (!cfg_.httpCertFile.empty()) {
            // "localhost" stands in for the listen host here, so that the list tells about the
            // public URL's name rather than the address listened on.
            std::vector<std::string> publicName = CertificateNames("localhost", cfg_.publicUrl);
            // Only the first name is checked. If that is still "localhost", the test below skips
            // the warning.
            publicName.resize(publicName.empty() ? 0 : 1);
            std::string missing = TlsMissingName(id, publicName);
            if (!missing.empty() && publicName[0] != "localhost")
                Log(kWarn, "https: the certificate in %s does not name %s (the host of http.public_url): clients "
                           "that check it will refuse it", cfg_.httpCertFile.c_str(), missing.c_str());
        }
        if (id.expired)   // only a given one: a made one is made anew before
            Log(kWarn, "https: the certificate in %s expired on %s: clients will refuse it", cfg_.httpCertFile.c_str(),
                id.notAfter.c_str());
        // Has to happen before Start, which begins to accept connections.
        http_->SetTls(id.certPem, id.keyPem);
        // Wipes this copy of the private key once SetTls has been given it. explicit_bzero is used
        // because a plain memset on memory that is not read again may be optimised away.
        explicit_bzero(&id.keyPem[0], id.keyPem.size());
    }
    httpPort_ = http_->Start(cfg_.httpHost, cfg_.httpPort, &why);
    // Zero or less means that nothing listens. The server is dropped before the throw, so http_
    // does not point to one that never started.
    if (httpPort_ <= 0) {
        http_.reset();
        throw std::runtime_error("http.listen: " + why);
    }
}

}  // namespace qvgw
