// gateway_http.cpp -- what the gateway's HTTP routes read (health, metrics,
// settings), and its HTTP server started on them.
#include "gateway.h"
#include "http_api.h"
#include "http_server.h"

#include <qvpark.h>

#include <cstring>

namespace qvgw {

using json = nlohmann::json;

json Gateway::health(int *status)
{
    std::string spoolError;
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
    if (link_ && !link_->Connected()) j["broker_error"] = link_->LastError();
    // The gateway works (it spools) without a broker; a disk that refuses
    // writes now is what makes it unhealthy.
    if (!spoolOk) {
        j["status"] = "spool_failing";
        j["spool_error"] = spoolError;
    }
    *status = spoolOk ? 200 : 503;
    return j;
}

std::string Gateway::metricsText()
{
    std::vector<Metrics::CameraGauge> g;
    {
        std::lock_guard<std::mutex> lock(camMu_);
        for (auto &c : cams_) {
            Metrics::CameraGauge cg{c.first, c.second.online, 0, 0};
            {
                qvparkCameraStats st;
                memset(&st, 0, sizeof st);
                st.size = sizeof st;
                if (qvparkGetCameraStats(c.first.c_str(), &st) == 0) {
                    cg.piecesRerequested = st.piecesRerequested;
                    cg.badFrames = st.badFrames;
                }
            }
            g.push_back(cg);
        }
    }
    std::string text = metrics_.Render(g, spool_->Counters());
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
    return text;
}

std::string Gateway::accessToken() { return Token(); }

std::size_t Gateway::commandMaxBytes()
{
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.commandMaxBytes;
}

std::string Gateway::publicUrl()
{
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_.publicUrl;
}

void Gateway::SetupHttp()
{
    if (cfg_.httpPort == 0 && cfg_.httpHost.empty()) return;
    router_ = std::make_unique<web::Router>();
    ConsoleSessionCheck session;
    if (cfg_.console.enabled) session = console_register(*router_, *this, cfg_.console);
    AddApiRoutes(*router_, *this, session);
    // Listening when this returns: READY must mean that HTTP answers.
    http_ = std::make_unique<web::Server>(*router_);
    std::string why;
    httpPort_ = http_->Start(cfg_.httpHost, cfg_.httpPort, &why);
    if (httpPort_ <= 0) {
        http_.reset();
        throw std::runtime_error("http.listen: " + why);
    }
}

}  // namespace qvgw
