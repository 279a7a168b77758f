// console_backend.h -- what the lane console reaches of the gateway.
//
// The console (gateway/console/) is a module of its own: pages, login,
// sessions, CSRF and its API routes.  It talks to the rest of qvparkd only
// through this interface, so that both sides can change inside without
// touching each other.  The gateway calls console_register() once, before
// its HTTP server starts listening, when [console] enabled = true.
//
// Threads: every ConsoleBackend method may be called from any HTTP worker
// thread at any time and returns quickly (nothing waits for a camera).
// Listeners run on gateway threads (the camera receive thread among them):
// they must not block; copy the event and hand it to your own queue.
//
// JSON shapes (the same ones the gateway publishes on MQTT, see
// docs/gateway.md):
//   camera   {"camera","online","since","address","version","reason",
//             "plates","last_plate":{plate event}|null,"whitelist":{...}|null}
//   plate    {"event_id","site","camera","time","plate","color","color_code",
//             "confidence","box":[x1,y1,x2,y2],"picture":{"size","sha256",
//             "url"}|null}
//   command  reply {"ok","code","meaning","action","camera"} or
//                  {"ok":false,"error":"...","code":null}
#ifndef QVPARKD_CONSOLE_BACKEND_H
#define QVPARKD_CONSOLE_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvgw::web { class Router; struct Request; }

namespace qvgw {

// [console] of the configuration file.
struct ConsoleConfig {
    bool enabled = false;
    // The operator password as stored, never the password itself: the
    // console defines the hash format and checks it.  Either given inline
    // (password_hash) or read from the first line of password_file; the
    // gateway has already loaded the file into passwordHash when it starts.
    std::string passwordHash;
    std::string passwordFile;
    int sessionMinutes = 480;        // session_minutes
    // Accounts with roles and their sessions live in this SQLite file (the
    // history database); "": the single password above, no roles.  A file
    // with no accounts yet takes passwordHash as the admin account `user`.
    std::string accountsPath;
    std::string user = "admin";      // user
    int iterations = 600000;         // PBKDF2 iterations of new hashes
    std::string siteName;            // the gateway's site, for page titles
    std::string urlBase;             // e.g. "https://127.0.0.1:8080" (no '/' at end)
};

// Live events pushed to the console.  type is one of
//   "camera"    data: camera JSON (status changed: online, offline)
//   "plate"     data: plate event JSON
//   "whitelist" data: {"camera","progress","state","state_text","done"}
//   "state"     data: {"camera","signals":[4 ints],"states":[2 ints]}
using LiveListener = std::function<void(const std::string &type,
                                        const nlohmann::json &data)>;

struct ConsoleBackend {
    virtual ~ConsoleBackend() = default;

    // Every camera known since the start, online or not (array of camera JSON).
    virtual nlohmann::json cameras() = 0;
    // The last n plate events, newest first (array of plate JSON).
    virtual nlohmann::json recentEvents(std::size_t n) = 0;
    // JPEG bytes of an event's picture while the gateway keeps it.
    virtual std::optional<std::string> picture(const std::string &eventId) = 0;

    // Runs one command, exactly as one received over MQTT on
    // camera/{camera}/command ("ALL" where the library allows it); body is
    // the same JSON ({"action":"open"}, {"action":"led","text":"..."},
    // {"action":"whitelist","upload":"<id>"}, ...).  who names the operator
    // for the gateway's log.  Returns the reply JSON.
    virtual nlohmann::json command(const std::string &camera,
                                   const nlohmann::json &body,
                                   const std::string &who) = 0;

    // Keeps an uploaded white-list CSV (GB2312 or UTF-8 bytes) and converts
    // it once to check it.  Returns {"upload":"<id>","rows":N,
    // "encoding":"utf-8"|"gb2312","error":null|"first conversion error"};
    // send it with command(camera, {"action":"whitelist","upload":id}).
    virtual nlohmann::json whiteListUpload(const std::string &fileName,
                                           const std::string &content,
                                           const std::string &who) = 0;

    // Live events; returns a handle for unsubscribe.
    virtual std::uint64_t subscribe(LiveListener listener) = 0;
    virtual void unsubscribe(std::uint64_t handle) = 0;

    // One line into the gateway's log (console actions, failed logins).
    virtual void log(const std::string &line) = 0;

    // Cars inside each area ({"areas": {name: {"count","capacity",
    // "updated"}}}); null without lanes.  The operator's correction of an
    // area's count (count: the JSON given, checked there), audited with who:
    // {"ok":true,"area","count","closed","added"} or {"ok":false,"error"}.
    virtual nlohmann::json occupancy() { return nullptr; }
    virtual nlohmann::json setOccupancy(const std::string &area, const nlohmann::json &count,
                                        const std::string &who)
    {
        (void)area, (void)count, (void)who;
        return nlohmann::json{{"ok", false}, {"error", "no lanes are configured"}};
    }
};

// Whether a request carries a live console session (the gateway's own read
// API accepts one as well as its token).
using ConsoleSessionCheck = std::function<bool(const web::Request &)>;

// Implemented by the console module: adds its pages and API routes to the
// gateway's HTTP routes.  The gateway's own routes are /healthz, /metrics
// and /api/... outside /api/console/; the console keeps to "/", "/console/"
// and "/api/console/".
ConsoleSessionCheck console_register(web::Router &server, ConsoleBackend &backend,
                                     const ConsoleConfig &config);

// Implemented by the console module: whether a stored operator password
// hash has the form the console checks logins against (the configuration
// refuses one that has not, naming the key); why gets the problem.
bool console_password_hash_ok(const std::string &hash, std::string *why);

}  // namespace qvgw

#endif  // QVPARKD_CONSOLE_BACKEND_H
