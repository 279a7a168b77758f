// http_api.cpp -- the gateway's HTTP routes: health, metrics, cameras,
// pictures by event id, and commands (access token required).
#include "gateway.h"
#include "text_safe.h"
#include "util.h"

#include <qvpark.h>

#include <openssl/crypto.h>

#include <httplib.h>

#include <chrono>
#include <thread>

namespace qvgw {
namespace {

using json = nlohmann::json;

void SendJson(httplib::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(JsonDump(j), "application/json");
}

bool TokenOk(const httplib::Request &req, const std::string &token)
{
    std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (token.empty() || auth.rfind(bearer, 0) != 0) return false;
    std::string given = auth.substr(bearer.size());
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace


void Gateway::SetupHttp()
{
    if (cfg_.httpPort == 0 && cfg_.httpHost.empty()) return;
    http_ = std::make_unique<httplib::Server>();
    httplib::Server &s = *http_;
    s.set_payload_max_length(8u << 20);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);

    s.Get("/healthz", [this](const httplib::Request &, httplib::Response &res) {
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
        // writes is what makes it unhealthy.
        SendJson(res, sc.writeErrors == 0 ? 200 : 503, j);
    });

    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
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
        res.set_content(metrics_.Render(g, spool_->Counters()), "text/plain; version=0.0.4");
    });

    s.Get("/api/cameras", [this](const httplib::Request &, httplib::Response &res) { SendJson(res, 200, cameras()); });

    s.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
        size_t n = 50;
        if (req.has_param("n")) n = static_cast<size_t>(std::max(1, std::min(500, atoi(req.get_param_value("n").c_str()))));
        SendJson(res, 200, recentEvents(n));
    });

    s.Get(R"(/api/events/([A-Za-z0-9._-]+)/picture\.jpg)", [this](const httplib::Request &req, httplib::Response &res) {
        auto pic = picture(req.matches[1]);
        if (!pic) {
            SendJson(res, 404, json{{"error", "no picture kept for this event"}});
            return;
        }
        res.set_header("Cache-Control", "private, max-age=86400, immutable");
        res.set_content(*pic, "image/jpeg");
    });

    s.Post("/api/dead-letter/requeue", [this](const httplib::Request &req, httplib::Response &res) {
        std::string token = Token();
        if (token.empty() || !TokenOk(req, token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendJson(res, token.empty() ? 403 : 401, json{{"error", "needs http.token and its bearer token"}});
            return;
        }
        std::size_t n = RequeueDead("http:" + req.remote_addr);
        SendJson(res, 200, json{{"ok", true}, {"requeued", n}});
    });

    s.Post(R"(/api/cameras/([^/]+)/command)", [this](const httplib::Request &req, httplib::Response &res) {
        std::string token = Token();
        if (token.empty()) {
            SendJson(res, 403, json{{"error", "commands over HTTP need http.token in the configuration"}});
            return;
        }
        if (!TokenOk(req, token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendJson(res, 401, json{{"error", "missing or wrong access token"}});
            return;
        }
        size_t maxBytes;
        {
            std::lock_guard<std::mutex> lock(cfgMu_);
            maxBytes = cfg_.commandMaxBytes;
        }
        if (req.body.size() > maxBytes) {
            SendJson(res, 413, json{{"ok", false}, {"code", nullptr},
                                    {"error", "payload of " + std::to_string(req.body.size()) + " bytes is over the " +
                                                  std::to_string(maxBytes) + "-byte limit"}});
            return;
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            SendJson(res, 400, json{{"ok", false}, {"error", "malformed JSON"}, {"code", nullptr}});
            return;
        }
        json reply = command(req.matches[1], body, "http:" + req.remote_addr);
        SendJson(res, reply["code"].is_null() ? 400 : 200, reply);
    });

    if (cfg_.console.enabled) console_register(s, *this, cfg_.console);

    if (cfg_.httpPort == 0) {
        httpPort_ = s.bind_to_any_port(cfg_.httpHost.c_str());
    } else {
        httpPort_ = s.bind_to_port(cfg_.httpHost.c_str(), cfg_.httpPort) ? cfg_.httpPort : -1;
    }
    if (httpPort_ <= 0)
        throw std::runtime_error("http.listen: cannot listen on " + cfg_.httpHost + ":" + std::to_string(cfg_.httpPort));
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    // Until it accepts: a stop() before that would be lost and the join
    // would wait for ever; and READY must mean that HTTP answers.
    for (int i = 0; i < 2000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace qvgw
