// http_api.h -- the gateway's own HTTP routes over what they read and do.
#pragma once

#include "console_backend.h"
#include "event_store.h"

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qvgw {
namespace web { class Router; }

// What the routes reach of the gateway (a fake in the fuzzer).  Called from
// HTTP threads; every method returns quickly.
struct ApiSource : ConsoleBackend {
    // /healthz's body; *status: 200, or 503 when the gateway is unwell.
    virtual nlohmann::json health(int *status) = 0;
    virtual std::string metricsText() = 0;
    virtual std::string accessToken() = 0;     // http.token; "" when none
    virtual std::size_t commandMaxBytes() = 0;
    virtual std::string publicUrl() = 0;       // http.public_url
    // Messages set aside in the spool's dead/ back into the queue; how many.
    virtual std::size_t requeueDead(const std::string &who) = 0;
    // The event history; searchEvents throws std::invalid_argument for a
    // bad cursor.  historyEventJson: a row as the event's JSON.
    virtual bool historyEnabled() = 0;
    virtual HistoryPage searchEvents(const HistoryQuery &q) = 0;
    virtual nlohmann::json historyEventJson(const HistoryPlate &p) = 0;
    // occupancy() and setOccupancy(): see ConsoleBackend.
};

// /healthz and /metrics (open), /api/cameras, /api/events (a history search
// when there is one), /api/events.csv and pictures (the
// token, or a console session by `session`), commands (the token); the Host
// check as a guard before every route of `r`, the console's too.
void AddApiRoutes(web::Router &r, ApiSource &src, ConsoleSessionCheck session);

}  // namespace qvgw
