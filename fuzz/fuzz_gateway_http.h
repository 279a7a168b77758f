// Shared by the gateway's HTTP harnesses: the console's and the gateway's
// own routes on one Router, with a fake gateway behind them, and a request
// run through it as the server would (deferred work, held answers and
// live streams included), with the checks that hold for every answer.
#ifndef QV_FUZZ_GATEWAY_HTTP_H
#define QV_FUZZ_GATEWAY_HTTP_H

#include "fuzz_common.h"

#include "console_auth.h"
#include "http_api.h"
#include "http_router.h"
#include "text_safe.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace fuzzgw {

using nlohmann::json;
using qvgw::web::Request;
using qvgw::web::Response;

constexpr const char *kPassword = "fuzz-Pa55";
constexpr const char *kToken = "fuzz-token-0123456789";

struct FakeGateway : qvgw::ApiSource {
    size_t acted = 0;   // commands and uploads that reached the gateway
    std::function<json(const std::string &)> upload = [](const std::string &) {
        return json{{"upload", "wl-1"}, {"rows", 1}, {"encoding", "ascii"}, {"error", nullptr}};
    };

    json cameras() override
    {
        return json::array({{{"camera", "127.0.0.2"}, {"online", true}}, {{"camera", "京A"}, {"online", false}}});
    }
    json recentEvents(std::size_t n) override
    {
        json a = json::array();
        for (size_t i = 0; i < n && i < 3; i++)
            a.push_back({{"event_id", "e" + std::to_string(i)}, {"camera", "127.0.0.2"}, {"plate", "京A12345"}});
        return a;
    }
    std::optional<std::string> picture(const std::string &id) override
    {
        if (id == "e0") return std::string("\xff\xd8jpeg\xff\xd9");
        return std::nullopt;
    }
    json command(const std::string &camera, const json &body, const std::string &) override
    {
        acted++;
        auto action = body.find("action");
        return {{"ok", true}, {"code", 0}, {"meaning", "sent"}, {"camera", camera},
                {"action", action != body.end() && action->is_string() ? *action : json("")}};
    }
    json setOccupancy(const std::string &area, const json &count, const std::string &) override
    {
        acted++;
        return {{"ok", true}, {"area", area}, {"count", count}, {"closed", 0}, {"added", 0}};
    }
    json whiteListUpload(const std::string &, const std::string &content, const std::string &) override
    {
        acted++;
        return upload(content);
    }
    std::uint64_t subscribe(qvgw::LiveListener) override { return 1; }
    void unsubscribe(std::uint64_t) override {}
    void log(const std::string &) override {}
    json health(int *status) override
    {
        *status = 200;
        return {{"status", "ok"}};
    }
    std::string metricsText() override { return "qvparkd_up 1\n"; }
    std::string accessToken() override { return kToken; }
    std::size_t commandMaxBytes() override { return 4096; }
    std::string publicUrl() override { return "http://gate.example:8080"; }
    std::size_t requeueDead(const std::string &) override { return 0; }
    bool historyEnabled() override { return true; }
    qvgw::HistoryPage searchEvents(const qvgw::HistoryQuery &q) override
    {
        if (!q.cursor.empty() && q.cursor[0] != 'c') throw std::invalid_argument("cursor: not one this gateway gave out");
        qvgw::HistoryPage p;
        for (size_t i = 0; i < q.n && i < 3; i++) {
            qvgw::HistoryPlate r;
            r.eventId = "e" + std::to_string(i);
            r.camera = q.camera.empty() ? "127.0.0.2" : q.camera;
            r.plate = q.plate.empty() ? "=京A12345" : q.plate;
            p.rows.push_back(r);
        }
        // Two pages at most: the export's loop over pages is what is tried.
        if (q.n > 3 && q.cursor.empty()) p.nextCursor = "c1_1";
        return p;
    }
    json historyEventJson(const qvgw::HistoryPlate &r) override
    {
        json j = json::object();
        qvgw::JsonPutText(j, "plate", r.plate);
        qvgw::JsonPutText(j, "camera", r.camera);
        j["event_id"] = r.eventId;
        return j;
    }
};

// The answer to `req` as a client would get it.
inline Response Run(const qvgw::web::Router &r, Request req)
{
    Response res;
    r.Handle(req, res);
    if (res.deferred) {
        auto work = std::move(res.deferred);
        res.deferred = nullptr;
        work(res);
        FUZZ_CHECK(!res.deferred);
    }
    if (res.stream) {
        std::string out;
        for (int i = 0; i < 3 && res.stream->next(&out); i++) {
        }
        if (res.stream->closed) res.stream->closed();
        res.body = out;
    }
    FUZZ_CHECK(res.status >= 100 && res.status <= 599);
    // Nothing from a request may break a header line of the answer.
    for (const auto &h : res.headers) {
        FUZZ_CHECK(h.first.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(h.second.find_first_of("\r\n") == std::string::npos);
    }
    if (res.content_type == "application/json" && !res.stream) FUZZ_CHECK(json::accept(res.body));
    return res;
}

struct Site {
    FakeGateway gw;
    qvgw::web::Router router;
    std::string cookie, csrf;

    Site()
    {
        qvgw::ConsoleConfig cfg;
        cfg.enabled = true;
        cfg.passwordHash = console::HashPassword(kPassword, console::kMinIterations);
        cfg.siteName = "fuzz";
        cfg.urlBase = "http://gate.example:8080";
        // Accounts in a database of its own: the password becomes the admin
        // account "fuzz"; hashes made by inputs stay cheap.
        cfg.accountsPath = ":memory:";
        cfg.user = "fuzz";
        cfg.iterations = console::kMinIterations;
        qvgw::ConsoleSessionCheck session = qvgw::console_register(router, gw, cfg);
        qvgw::AddApiRoutes(router, gw, session);
        Request login;
        login.method = "POST";
        login.path = "/api/console/login";
        login.remote_addr = "127.0.0.1";
        login.headers = {{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}};
        login.body = json{{"name", "fuzz"}, {"password", kPassword}}.dump();
        Response res = Run(router, login);
        FUZZ_CHECK(res.status == 200);
        std::string set = res.get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
        csrf = json::parse(res.body).value("csrf", "");
        FUZZ_CHECK(!cookie.empty() && !csrf.empty());
    }
};

}  // namespace fuzzgw

#endif  // QV_FUZZ_GATEWAY_HTTP_H
