// http_api.cpp -- the gateway's HTTP routes: health and metrics (open),
// cameras, events and pictures (the access token or a console session),
// commands (the access token).  Every route checks the Host first.
#include "gateway.h"
#include "http_server.h"
#include "util.h"

#include <qvpark.h>

#include <openssl/crypto.h>


namespace qvgw {
namespace {

using json = nlohmann::json;

void SendJson(web::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

bool TokenOk(const web::Request &req, const std::string &token)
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
    router_ = std::make_unique<web::Router>();
    web::Router &s = *router_;
    using Req = const web::Request &;
    using Res = web::Response &;

    // A page that reached the gateway under a name of its own (DNS
    // rebinding) gets nothing, not even the health.
    s.AddGuard([this](Req req, Res res) {
        std::string url;
        {
            std::lock_guard<std::mutex> lock(cfgMu_);
            url = cfg_.publicUrl;
        }
        if (web::KnownHost(req.get_header_value("Host"), url)) return true;
        SendJson(res, 403, json{{"error", "unknown host name: use the gateway's address or its http.public_url"}});
        return false;
    });
    ConsoleSessionCheck consoleSession = [](Req) { return false; };
    if (cfg_.console.enabled) consoleSession = console_register(s, *this, cfg_.console);
    // Plates and pictures: the token, or the session of a logged-in operator.
    auto reader = [this, consoleSession](Req req, Res res) {
        std::string token = Token();
        if ((!token.empty() && TokenOk(req, token)) || consoleSession(req)) return true;
        res.set_header("WWW-Authenticate", "Bearer");
        SendJson(res, 401, json{{"error", token.empty() && !cfg_.console.enabled
                                              ? "reading events needs http.token in the configuration"
                                              : "missing or wrong access token"}});
        return false;
    };

    s.Get("/healthz", [this](Req, Res res) {
        SpoolCounters sc = spool_->Counters();
        int online = 0;
        {
            std::lock_guard<std::mutex> lock(camMu_);
            for (auto &c : cams_) online += c.second.online;
        }
        json j{{"status", "ok"}, {"site", cfg_.site}, {"broker_connected", link_ && link_->Connected()},
               {"cameras_online", online}, {"spool_messages", sc.depth}, {"spool_write_errors", sc.writeErrors}};
        if (link_ && !link_->Connected()) j["broker_error"] = link_->LastError();
        // The gateway works (it spools) without a broker; a disk that refuses
        // writes is what makes it unhealthy.
        SendJson(res, sc.writeErrors == 0 ? 200 : 503, j);
    });

    s.Get("/metrics", [this](Req, Res res) {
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

    s.Get("/api/cameras", [this, reader](Req req, Res res) {
        if (reader(req, res)) SendJson(res, 200, cameras());
    });

    s.Get("/api/events", [this, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        size_t n = 50;
        if (req.has_param("n")) n = static_cast<size_t>(std::max(1, std::min(500, atoi(req.get_param_value("n").c_str()))));
        SendJson(res, 200, recentEvents(n));
    });

    s.Get(R"(/api/events/([A-Za-z0-9._-]+)/picture\.jpg)", [this, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        auto pic = picture(req.matches[1]);
        if (!pic) {
            SendJson(res, 404, json{{"error", "no picture kept for this event"}});
            return;
        }
        res.set_header("Cache-Control", "private, max-age=86400, immutable");
        res.set_content(*pic, "image/jpeg");
    });

    s.Post(R"(/api/cameras/([^/]+)/command)", [this](Req req, Res res) {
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
