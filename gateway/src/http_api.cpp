// http_api.cpp -- the gateway's HTTP routes: health and metrics (open),
// cameras, events and pictures (the access token or a console session),
// commands (the access token).  Every route checks the Host first.
#include "http_api.h"
#include "event_query.h"
#include "events_csv.h"
#include "http_router.h"
#include "text_safe.h"

#include <openssl/crypto.h>

#include <algorithm>


namespace qvgw {
namespace {

using json = nlohmann::json;

// Maps HTTP requests onto ApiSource calls and turns the results into JSON, CSV, text or JPEG
// answers. AddApiRoutes registers a host guard and the routes; reading routes go through the
// shared reader check, while the POST routes insist on the bearer token. A check that fails writes
// the error answer itself, and the handler then just returns. The handlers keep a reference to the
// ApiSource, so it must outlive the router.
void SendJson(web::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(JsonDump(j), "application/json");
}

// An empty configured token matches nothing, so "Bearer " with nothing after it does not get in.
// The prefix is compared exactly: "Bearer abc" yields "abc", while "bearer abc" is refused.
bool TokenOk(const web::Request &req, const std::string &token)
{
    std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (token.empty() || auth.rfind(bearer, 0) != 0) return false;
    std::string given = auth.substr(bearer.size());
    // The lengths must agree first, since CRYPTO_memcmp reads token.size() bytes from both. It
    // takes the same time wherever the first difference lies, so timing does not give away a
    // matching prefix.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Adapts a request to the lookup the query parser takes: false and an untouched *v when the
// parameter is absent, true even when it is present but empty. The function refers to req, so it
// must not outlive the request.
ParamFn Param(const web::Request &req)
{
    return [&req](const std::string &name, std::string *v) {
        if (!req.has_param(name)) return false;
        *v = req.get_param_value(name);
        return true;
    };
}

// False when the answer is already an error.
bool Search(ApiSource &src, const HistoryQuery &q, web::Response &res, HistoryPage *page)
{
    // std::invalid_argument has to be caught before its base std::exception; otherwise a bad
    // cursor would be reported as a server error instead of the client's.
    try {
        *page = src.searchEvents(q);
        return true;
    } catch (const std::invalid_argument &e) {
        SendJson(res, 400, json{{"error", e.what()}});
    } catch (const std::exception &e) {
        SendJson(res, 500, json{{"error", std::string("history search failed: ") + e.what()}});
    }
    return false;
}

}  // namespace


// Call it once per router, before requests are served. src is held by reference and session by
// copy.
void AddApiRoutes(web::Router &s, ApiSource &src, ConsoleSessionCheck session)
{
    using Req = const web::Request &;
    using Res = web::Response &;

    // A page that reached the gateway under a name of its own (DNS
    // rebinding) gets nothing, not even the health.
    s.AddGuard([&src](Req req, Res res) {
        // publicUrl() is asked for on every request, so a changed setting takes effect without
        // registering the routes again.
        if (web::KnownHost(req.get_header_value("Host"), src.publicUrl())) return true;
        SendJson(res, 403, json{{"error", "unknown host name: use the gateway's address or its http.public_url"}});
        return false;
    });
    // Calling an empty std::function throws, so it is replaced by one that refuses. This must come
    // before reader copies it.
    if (!session) session = [](Req) { return false; };
    // Plates and pictures: the token, or the session of a logged-in operator.
    auto reader = [&src, session](Req req, Res res) {
        // Fetched once, so the test for empty and the comparison see the same token. Without a
        // configured token only a console session opens these routes.
        std::string token = src.accessToken();
        if ((!token.empty() && TokenOk(req, token)) || session(req)) return true;
        res.set_header("WWW-Authenticate", "Bearer");
        SendJson(res, 401, json{{"error", "missing or wrong access token or console session"}});
        return false;
    };

    s.Get("/healthz", [&src](Req, Res res) {
        int status = 200;
        // The body is sent with 503 as well, so a failed probe still shows the reason.
        json j = src.health(&status);
        SendJson(res, status, j);
    });

    s.Get("/metrics", [&src](Req, Res res) { res.set_content(src.metricsText(), "text/plain; version=0.0.4"); });

    s.Get("/api/cameras", [&src, reader](Req req, Res res) {
        if (reader(req, res)) SendJson(res, 200, src.cameras());
    });

    // Newest first.  Without filters the same array as ever; the next page's
    // cursor, when there is one, in X-Next-Cursor.
    s.Get("/api/events", [&src, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        HistoryQuery q;
        bool filtered = false;
        // 50 rows unless told, at most 500. filtered reports whether the request asked for more
        // than the plain latest list.
        std::string problem = ParseHistoryQuery(Param(req), 50, 500, &q, &filtered);
        if (!problem.empty()) return SendJson(res, 400, json{{"error", problem}});
        if (!src.historyEnabled()) {
            // Filters cannot be applied without the history, so this is an error rather than an
            // unfiltered list that looks like a result. A plain request still gets the recent
            // events.
            if (filtered) return SendJson(res, 503, json{{"error", "no event history here (history.path is \"\")"}});
            return SendJson(res, 200, src.recentEvents(q.n));
        }
        HistoryPage page;
        // Search has already written the 400 or 500 answer.
        if (!Search(src, q, res, &page)) return;
        json arr = json::array();
        for (const HistoryPlate &p : page.rows) arr.push_back(src.historyEventJson(p));
        if (!page.nextCursor.empty()) res.set_header("X-Next-Cursor", page.nextCursor);
        SendJson(res, 200, arr);
    });

    // The same search as a spreadsheet: up to n rows (10000 unless told, at
    // most 100000), the rest from X-Next-Cursor.
    s.Get("/api/events.csv", [&src, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        HistoryQuery q;
        bool filtered = false;
        std::string problem = ParseHistoryQuery(Param(req), 10000, 100000, &q, &filtered);
        if (!problem.empty()) return SendJson(res, 400, json{{"error", problem}});
        if (!src.historyEnabled()) return SendJson(res, 503, json{{"error", "no event history here (history.path is \"\")"}});
        // Reads the rows in pages of up to 1000, each starting at the cursor of the one before.
        // For n=2500 the pages ask for 1000, 1000 and 500, and the loop ends with left at 0. A
        // page must not hold more rows than q.n, because left is unsigned and would wrap round.
        std::size_t left = q.n;
        std::string csv = EventsCsvHeader(), next;
        while (left > 0) {
            q.n = std::min<std::size_t>(left, 1000);
            HistoryPage page;
            // An error on a later page replaces the whole answer: the CSV so far is still a local
            // string, so no client receives a cut file with status 200.
            if (!Search(src, q, res, &page)) return;
            for (const HistoryPlate &p : page.rows) csv += EventsCsvRow(p);
            left -= page.rows.size();
            next = page.nextCursor;
            if (next.empty() || page.rows.empty()) break;   // a cursor with no rows would never end
            q.cursor = next;
        }
        // Set when n was used up and more rows remain; the client passes it back to get the rest.
        if (!next.empty()) res.set_header("X-Next-Cursor", next);
        res.set_header("Content-Disposition", "attachment; filename=\"events.csv\"");
        res.status = 200;
        res.set_content(csv, "text/csv; charset=utf-8");
    });

    // The pattern lets only letters, digits, dot, underscore and hyphen into the id, so picture()
    // never gets one with a slash.
    s.Get(R"(/api/events/([A-Za-z0-9._-]+)/picture\.jpg)", [&src, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        auto pic = src.picture(req.matches[1]);
        if (!pic) {
            SendJson(res, 404, json{{"error", "no picture kept for this event"}});
            return;
        }
        // private keeps shared caches from storing a picture that needed a login; a browser may
        // reuse it for a day without asking again.
        res.set_header("Cache-Control", "private, max-age=86400, immutable");
        res.set_content(*pic, "image/jpeg");
    });

    s.Post("/api/dead-letter/requeue", [&src](Req req, Res res) {
        std::string token = src.accessToken();
        // A console session is not enough here. With no token configured the answer is 403, as no
        // credential could help; with one configured it is 401.
        if (token.empty() || !TokenOk(req, token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendJson(res, token.empty() ? 403 : 401, json{{"error", "needs http.token and its bearer token"}});
            return;
        }
        std::size_t n = src.requeueDead("http:" + req.remote_addr);
        SendJson(res, 200, json{{"ok", true}, {"requeued", n}});
    });

    s.Get("/api/occupancy", [&src, reader](Req req, Res res) {
        if (!reader(req, res)) return;
        json j = src.occupancy();
        // Null means no lanes, which is told apart from lanes whose areas are empty.
        if (j.is_null()) SendJson(res, 404, json{{"error", "no lanes are configured"}});
        else SendJson(res, 200, j);
    });

    // The operator's count of an area: {"count": N}.
    s.Post(R"(/api/occupancy/([^/]+))", [&src](Req req, Res res) {
        std::string token = src.accessToken();
        if (token.empty() || !TokenOk(req, token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendJson(res, token.empty() ? 403 : 401, json{{"error", "needs http.token and its bearer token"}});
            return;
        }
        if (req.body.size() > src.commandMaxBytes()) {
            SendJson(res, 413, json{{"ok", false}, {"error", "body over the command size limit"}});
            return;
        }
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so falls into the same 400 below.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("count")) {
            SendJson(res, 400, json{{"ok", false}, {"error", "body must be JSON {\"count\": N}"}});
            return;
        }
        // The type and range of count are not checked here; the value goes on as it came, and a
        // refusal comes back as ok other than true.
        json reply = src.setOccupancy(req.matches[1], body["count"], "http:" + req.remote_addr);
        SendJson(res, reply["ok"] == true ? 200 : 400, reply);
    });

    s.Post(R"(/api/cameras/([^/]+)/command)", [&src](Req req, Res res) {
        std::string token = src.accessToken();
        if (token.empty()) {
            SendJson(res, 403, json{{"error", "commands over HTTP need http.token in the configuration"}});
            return;
        }
        if (!TokenOk(req, token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendJson(res, 401, json{{"error", "missing or wrong access token"}});
            return;
        }
        size_t maxBytes = src.commandMaxBytes();
        // Checked before parsing, so an oversized body costs no parse.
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
        json reply = src.command(req.matches[1], body, "http:" + req.remote_addr);
        // The HTTP code tells only whether the reply carries a result code: a missing or null code
        // gives 400, and a numeric one gives 200 even if it reports a failure.
        SendJson(res, reply["code"].is_null() ? 400 : 200, reply);
    });
}

}  // namespace qvgw
