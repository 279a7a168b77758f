// The console's routes on the gateway's HTTP server: the page under
// /console/, its API under /api/console/.
//
// Reading needs a session; acting (every POST) needs a session and the
// session's CSRF token in X-CSRF-Token, and a browser's Origin, when it sends
// one, must be this server.  Logins, logouts and refusals go to the gateway's
// log here, commands and uploads there, all with the operator's name and
// address; passwords never do.
#include "console_assets.h"
#include "console_auth.h"
#include "console_stream.h"
#include "console_backend.h"

#include "http_router.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

using nlohmann::json;

namespace console {
namespace {

using qvgw::web::Request;
using qvgw::web::Response;

// Both CookieHeader and CookieToken build on this name, so the cookie that is set is the one that
// is looked for.
constexpr const char *kCookie = "qvconsole";
constexpr size_t kMaxUpload = 8u << 20;     // a CSV of a few hundred thousand plates
constexpr size_t kMaxEvents = 500;
// Counted over all sessions together, not per operator: the slots sit in the one Console that the
// routes share.
constexpr int kMaxStreams = 4;

// The actions an operator may run from the page; everything else the
// gateway's command topic knows (reconfiguration among them) stays with the
// central application.
const std::set<std::string> kActions = {"open",  "close", "compel-close", "normal",
                                        "capture", "led", "voice",       "whitelist"};

// What the routes share: one instance, held by shared_ptr in the handlers and in open streams. The
// backend is held by reference, so it must outlive them all.
struct Console {
    qvgw::ConsoleBackend &backend;
    qvgw::ConsoleConfig config;
    std::shared_ptr<AccountStore> store;    // none: the single password
    Sessions sessions;
    StreamSlots streams{kMaxStreams};

    // Members are initialised in the order of their declaration, so store is copied from a before
    // a is moved into sessions. Declaring sessions above store would read a.store after the move.
    Console(qvgw::ConsoleBackend &b, const qvgw::ConsoleConfig &c, AuthSettings a)
        : backend(b), config(c), store(a.store), sessions(std::move(a)) {}
};

// SendJson calls this itself; a handler that sets its content in another way (asset, picture,
// stream) has to call it too.
void SecurityHeaders(Response &res)
{
    // There is no 'unsafe-inline' here, so the browser runs no inline script and applies no inline
    // style block: the page's code and styles must be files served from this origin.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
                   "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                   "base-uri 'none'; form-action 'self'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

void SendJson(Response &res, int status, const json &body)
{
    SecurityHeaders(res);
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // With the default error handler dump throws on invalid UTF-8; replace puts a substitute
    // character there, so one bad byte from a camera does not cost the whole reply.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
}

void SendError(Response &res, int status, const std::string &text)
{
    SendJson(res, status, json{{"error", text}});
}

// Walks the pairs of the Cookie header. In "a=1; qvconsole=abc" the first pair does not match, pos
// moves to the ';' at 3, the separators are skipped to 5, and "abc" is returned. The first match
// wins; without one the token is empty.
std::string CookieToken(const Request &req)
{
    std::string all = req.get_header_value("Cookie");
    std::string key = std::string(kCookie) + "=";
    size_t pos = 0;
    while (pos < all.size()) {
        while (pos < all.size() && (all[pos] == ' ' || all[pos] == ';')) pos++;
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        // The key includes the '=', so a cookie whose name merely starts the same way does not
        // match. The key holds no ';', so a match ends before end and the length below cannot
        // wrap.
        if (all.compare(pos, key.size(), key) == 0)
            return all.substr(pos + key.size(), end - pos - key.size());
        pos = end;
    }
    return {};
}

std::string CookieHeader(const Console &c, const std::string &value, bool clear)
{
    std::string h = std::string(kCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    // An https public URL: the gateway's own TLS (the configuration refuses
    // http:// with it) or a TLS proxy in front of plain loopback HTTP.
    if (c.config.urlBase.rfind("https:", 0) == 0) h += "; Secure";
    // Max-Age=0 makes the browser delete the cookie. Name and Path must be those of the login's
    // cookie, or the browser would take it for another one.
    if (clear) h += "; Max-Age=0";
    return h;
}

// A browser names the page's origin on every POST; one from elsewhere is a
// forged request even before the CSRF token is looked at.
bool SameOrigin(const Request &req)
{
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    return origin.substr(scheme + 3) == req.get_header_value("Host");
}

std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes from 0x80 up are where char is signed.
    for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A page that reached the gateway under a name of its own (DNS rebinding)
// is refused before anything is looked at: the Host must be an address,
// localhost, or the host of http.public_url.
bool KnownHost(const Console &c, const Request &req)
{
    return qvgw::web::KnownHost(req.get_header_value("Host"), c.config.urlBase);
}

// The session of the request, or an error reply.  `action`: also the CSRF
// token and the origin; `need`: the least role that may do it.
bool Allowed(Console &c, const Request &req, Response &res, bool action,
             Session *session, Role need = Role::Viewer)
{
    // On false the reply is already written and the caller must just return. The order matters:
    // the host comes before the session, and the CSRF token and role can be checked only once Find
    // has filled *session.
    if (!KnownHost(c, req)) {
        SendError(res, 403, "unknown host name: use the gateway's address or its http.public_url");
        return false;
    }
    if (!c.sessions.Find(CookieToken(req), session)) {
        SendError(res, 401, "not logged in");
        return false;
    }
    // A missing X-CSRF-Token reads as an empty string and is compared like any other value. Reads
    // pass action = false and skip this test.
    if (action && (!SameOrigin(req) || !SameSecret(req.get_header_value("X-CSRF-Token"),
                                                   session->csrf))) {
        c.backend.log("refused " + req.method + " " + req.path + " from " +
                      session->user + "@" + req.remote_addr + ": bad CSRF token or origin");
        SendError(res, 403, "bad CSRF token or origin");
        return false;
    }
    // Relies on Role being ordered from least to most power: a viewer who posts a command, which
    // needs Role::Operator, ends here with a 403 and a log line.
    if (session->role < need) {
        c.backend.log("refused " + req.method + " " + req.path + " to " + session->user + "@" +
                      req.remote_addr + " (" + RoleName(session->role) + ")");
        SendError(res, 403, std::string("this needs the role ") + RoleName(need) +
                                "; the account has " + RoleName(session->role));
        return false;
    }
    return true;
}

// The address is the one stored in the session, whereas the refusals in Allowed log the address of
// the request at hand.
std::string Who(const Session &s)
{
    return s.user + "@" + s.address;
}

// 1 to 32 bytes without control characters (it ends up in log lines).
bool GoodName(const std::string &name)
{
    if (name.empty() || name.size() > 32) return false;
    // The loop variable must be unsigned: as signed char the bytes of UTF-8 letters would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

bool ParseBody(const Request &req, Response &res, json *out)
{
    try {
        *out = json::parse(req.body);
    } catch (const json::exception &) {
        SendError(res, 400, "the request body is not JSON");
        return false;
    }
    // Valid JSON may still be a number, a string or an array; the handlers look up members by name
    // and count on an object.
    if (!out->is_object()) {
        SendError(res, 400, "the request body is not a JSON object");
        return false;
    }
    return true;
}

// A member as text, "" when it is missing or not a string (bodies come from
// browsers, replies from the gateway; neither may throw here).
std::string Str(const json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}


// ---- handlers ------------------------------------------------------------------

void ServeAsset(const char *name, Response &res)
{
    // No session is asked for, since the login page has to load before there is one. The name
    // serves here just as a key for FindAsset and for the content type.
    const Asset *a = FindAsset(name);
    if (!a) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    SecurityHeaders(res);
    // The browser may keep a copy but must ask again before it uses it, so a changed page or
    // script is not hidden by an old one.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char *>(a->data), a->size, AssetType(name));
}

void Login(Console &c, const Request &req, Response &res)
{
    json body;
    // Allowed cannot be used, as there is no session yet, so the host and origin checks are made
    // here, and the size is checked before anything is parsed.
    if (!KnownHost(c, req))
        return SendError(res, 403, "unknown host name: use the gateway's address or its http.public_url");
    if (!SameOrigin(req)) return SendError(res, 403, "bad origin");
    if (req.body.size() > 4096) return SendError(res, 413, "the login is larger than 4 KB");
    if (!ParseBody(req, res, &body)) return;
    std::string name = Str(body, "name");
    // A name that is missing, empty or not a string becomes "operator", so a login that sends just
    // a password still has a name for the checks and the log.
    if (name.empty()) name = "operator";
    // The null default makes a missing password look like one of the wrong type, and the is_string
    // test below answers both with a 400.
    const json pw = body.value("password", json());
    if (!GoodName(name)) return SendError(res, 400, "the name must be 1 to 32 characters");
    if (!pw.is_string()) return SendError(res, 400, "no password given");

    std::chrono::seconds retry{0};
    const std::string address = req.remote_addr;
    // Comes before any hashing, so a locked-out address or account costs no hash. Malformed
    // requests have been turned away above and never reach it.
    LoginResult r = c.sessions.Begin(name, address, &retry);
    switch (r) {
    case LoginResult::Ok:
        break;
    case LoginResult::LockedOut:
    case LoginResult::AccountLocked:
        c.backend.log("login of " + name + "@" + address + " refused: too many wrong passwords" +
                      (r == LoginResult::AccountLocked ? " for the account" : ""));
        // Begin has filled retry; the same number of seconds goes into the header and into the
        // body, where the page can read it.
        res.set_header("Retry-After", std::to_string(retry.count()));
        return SendJson(res, 429, json{{"error", LoginResultText(r)}, {"retry", retry.count()}});
    default:
        return SendError(res, 503, LoginResultText(r));
    }
    // The password hash takes a worker thread; the slow-down after a wrong
    // password takes none.
    auto started = std::chrono::steady_clock::now();
    // The lambda copies the name, address, password and start time and so needs nothing of req
    // when it runs. The Console is held by reference and must still exist then.
    res.defer([&c, name, address, password = pw.get<std::string>(), started](Response &out) {
        std::string token;
        Session s;
        LoginResult r = c.sessions.Finish(name, password, address, &token, &s);
        switch (r) {
        case LoginResult::Ok:
            c.backend.log(Who(s) + " logged in");
            // The session token goes out just in the HttpOnly cookie, which scripts cannot read;
            // the CSRF token goes in the body, because the page has to send it back as a header.
            out.set_header("Set-Cookie", CookieHeader(c, token, false));
            return SendJson(out, 200, json{{"name", s.user}, {"csrf", s.csrf},
                                           {"role", RoleName(s.role)},
                                           {"accounts", c.store != nullptr},
                                           {"site", c.config.siteName}});
        case LoginResult::WrongPassword:
            c.backend.log("wrong password for " + name + "@" + address);
            // The delay counts from before the hash, not after it: were it 1000 ms and the hash
            // took 300 ms, the reply would be held for another 700 ms.
            out.not_before = started + c.sessions.FailDelay();
            return SendError(out, 401, LoginResultText(r));
        default:
            return SendError(out, 503, LoginResultText(r));
        }
    });
}

void Logout(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s)) return;
    c.sessions.Logout(CookieToken(req));
    // s is a local copy, so it can still name the operator after the session itself has been
    // ended.
    c.backend.log(Who(s) + " logged out");
    res.set_header("Set-Cookie", CookieHeader(c, "", true));
    SendJson(res, 200, json{{"ok", true}});
}

void SessionInfo(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, false, &s)) return;
    // The same members as the login's reply: a reloaded page has lost its CSRF token and gets it
    // back here with the cookie alone.
    SendJson(res, 200, json{{"name", s.user}, {"csrf", s.csrf}, {"role", RoleName(s.role)},
                            {"accounts", c.store != nullptr}, {"site", c.config.siteName}});
}

void Cameras(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, false, &s)) return;
    SendJson(res, 200, c.backend.cameras());
}

void Events(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, false, &s)) return;
    std::string camera = req.get_param_value("camera");
    // The plate filter ignores case and matches any part: "ab1" finds "XAB123". The camera must
    // match exactly, and an empty filter lets everything through.
    std::string plate = Lower(req.get_param_value("plate"));
    size_t limit = 100;
    if (req.has_param("limit")) {
        try {
            limit = std::stoul(req.get_param_value("limit"));
        } catch (const std::exception &) {
            return SendError(res, 400, "limit must be a number");
        }
    }
    // A limit of 0 becomes 1 and 9999 becomes 500; without the parameter it is 100.
    limit = std::clamp<size_t>(limit, 1, kMaxEvents);
    // Asks for the full 500 whatever the limit, because limit counts the events that pass the
    // filters. With limit=10 the loop may have to look through far more than ten; a match beyond
    // those fetched is not found.
    json all = c.backend.recentEvents(kMaxEvents);
    json out = json::array();
    for (const json &e : all) {
        if (out.size() >= limit) break;
        if (!e.is_object()) continue;
        if (!camera.empty() && Str(e, "camera") != camera) continue;
        if (!plate.empty() &&
            Lower(Str(e, "plate")).find(plate) == std::string::npos)
            continue;
        out.push_back(e);
    }
    SendJson(res, 200, out);
}

void Picture(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, false, &s)) return;
    // The route's pattern admits no slash in the event id. An empty result means that no picture
    // is held and becomes a 404, not an empty image.
    std::optional<std::string> jpeg = c.backend.picture(req.matches[1]);
    if (!jpeg) return SendError(res, 404, "no picture kept for that event");
    SecurityHeaders(res);
    res.set_header("Cache-Control", "no-store");
    res.set_content(*jpeg, "image/jpeg");
}

void Command(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Operator)) return;
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string camera = req.matches[1];
    std::string action = Str(body, "action");
    // Sending a white list changes who the gate lets in: an admin's task.
    if (action == "whitelist" && s.role < Role::Admin) {
        c.backend.log("refused white list to " + Who(s) + " (" + RoleName(s.role) + ")");
        return SendError(res, 403, std::string("this needs the role admin; the account has ") +
                                       RoleName(s.role));
    }
    // A missing or non-string action arrives here as "" and is refused too. Just the action is
    // checked here; the rest of the body goes to the backend as it came.
    if (!kActions.count(action))
        return SendError(res, 400, "the console cannot run the action \"" + action + "\"");
    // The status is 200 whatever the reply says, so the page has to read the command's outcome
    // from the body.
    json reply = c.backend.command(camera, body, Who(s));
    // The gateway logs the command, its result and who gave it.
    SendJson(res, 200, reply);
}

void Upload(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Admin)) return;
    if (req.body.size() > kMaxUpload)
        return SendError(res, 413, "the file is larger than 8 MB");
    if (req.body.empty()) return SendError(res, 400, "the file is empty");
    // The body is the raw file, so its name comes as a request parameter. A bad or missing name is
    // replaced, not refused.
    std::string name = req.get_param_value("name");
    if (!GoodName(name)) name = "upload.csv";
    json reply = c.backend.whiteListUpload(name, req.body, Who(s));
    // The gateway logs the upload with who made it.
    SendJson(res, 200, reply);
}

// The operator's count of an area ({"count": N}), as over MQTT or with the
// token; the gateway checks it, logs it and puts it in the audit trail
// with the account.
void SetOccupancy(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Operator)) return;
    if (req.body.size() > 4096) return SendError(res, 413, "the request is larger than 4 KB");
    json body;
    if (!ParseBody(req, res, &body)) return;
    if (!body.contains("count")) return SendError(res, 400, "the body must be {\"count\": N}");
    json reply = c.backend.setOccupancy(req.matches[1], body["count"], Who(s));
    // Tests for an object first, since looking up a member of anything else would throw. A reply
    // without "ok", or with another value than true, gives a 400, unlike Command, which answers
    // 200.
    bool ok = reply.is_object() && reply.contains("ok") && reply["ok"] == true;
    SendJson(res, ok ? 200 : 400, reply);
}

// ---- accounts (admin) ------------------------------------------------------------

bool HaveStore(Console &c, Response &res)
{
    // Called after Allowed and joined with ||, so a caller without the role learns nothing about
    // the store and just one of the two writes a reply.
    if (c.store) return true;
    SendError(res, 409, "no accounts: the gateway keeps no history database (history.path)");
    return false;
}

void ListAccounts(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, false, &s, Role::Admin) || !HaveStore(c, res)) return;
    json out = json::array();
    // The hash itself stays here; the list gives just its iteration count.
    for (const Account &a : c.store->List())
        out.push_back({{"name", a.name}, {"role", RoleName(a.role)},
                       {"iterations", PasswordIterations(a.hash)}});
    SendJson(res, 200, out);
}

// Hashing takes a worker thread for a moment, as a login does.
void AddAccount(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Admin) || !HaveStore(c, res)) return;
    if (req.body.size() > 4096) return SendError(res, 413, "the request is larger than 4 KB");
    json body;
    if (!ParseBody(req, res, &body)) return;
    Account a;
    a.name = Str(body, "name");
    std::string password = Str(body, "password");
    if (!GoodName(a.name)) return SendError(res, 400, "the name must be 1 to 32 characters");
    if (!ParseRole(Str(body, "role"), &a.role))
        return SendError(res, 400, "the role must be viewer, operator or admin");
    if (password.empty()) return SendError(res, 400, "no password given");
    // The costly step, placed after the checks of name, role and password so that a bad request
    // does not pay for it.
    a.hash = HashPassword(password, c.config.iterations);
    std::string why;
    // An empty hash is the sign of failure and has to be caught before the account is stored.
    if (a.hash.empty()) return SendError(res, 503, "no random bytes from the system");
    if (!c.store->Add(a, &why)) return SendError(res, 409, why);
    c.backend.log(Who(s) + " added the account " + a.name + " (" + RoleName(a.role) + ")");
    SendJson(res, 200, json{{"ok", true}, {"name", a.name}, {"role", RoleName(a.role)}});
}

void SetAccountPassword(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Admin) || !HaveStore(c, res)) return;
    if (req.body.size() > 4096) return SendError(res, 413, "the request is larger than 4 KB");
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string name = req.matches[1];
    std::string password = Str(body, "password");
    if (password.empty()) return SendError(res, 400, "no password given");
    std::string hash = HashPassword(password, c.config.iterations);
    if (hash.empty()) return SendError(res, 503, "no random bytes from the system");
    // The name from the path is not checked beforehand; an account that does not exist shows up
    // here, after the hash was computed.
    if (!c.store->SetHash(name, hash)) return SendError(res, 404, "no such account");
    c.backend.log(Who(s) + " set a new password for the account " + name);
    SendJson(res, 200, json{{"ok", true}});
}

void RemoveAccount(Console &c, const Request &req, Response &res)
{
    Session s;
    if (!Allowed(c, req, res, true, &s, Role::Admin) || !HaveStore(c, res)) return;
    std::string name = req.matches[1];
    // The last admin would leave nobody to manage accounts but the shell.
    Account a;
    if (!c.store->Get(name, &a)) return SendError(res, 404, "no such account");
    // Just the removal of an admin needs the count. With two admins it is 2 and the removal goes
    // on; with one it is 1 and the answer is a 409. Other roles skip this.
    if (a.role == Role::Admin) {
        size_t admins = 0;
        for (const Account &o : c.store->List()) admins += o.role == Role::Admin;
        if (admins <= 1) return SendError(res, 409, "the last admin account cannot be removed");
    }
    // Can still fail after the Get above, for instance when another request removed the account in
    // between.
    if (!c.store->Remove(name)) return SendError(res, 404, "no such account");
    c.backend.log(Who(s) + " removed the account " + name);
    SendJson(res, 200, json{{"ok", true}});
}

// Takes the shared_ptr, not a reference like the other handlers, because the stream's callbacks
// keep the Console long after this returns.
void Stream(const std::shared_ptr<Console> &c, const Request &req,
            Response &res)
{
    Session s;
    if (!Allowed(*c, req, res, false, &s)) return;
    // Taken last of the checks, so a refused request holds no slot; from here on the slot is given
    // back by closed.
    if (!c->streams.Take())
        return SendError(res, 503, "too many live views open; close one and reload");
    auto client = std::make_shared<LiveClient>();
    // The callback has its own share of the client, so an event that arrives while the connection
    // is closing still finds a live queue.
    std::uint64_t handle = c->backend.subscribe(
        [client](const std::string &type, const json &data) { client->Push(type, data); });
    // A first event, so that the page knows it is live before it loads the
    // state that later events change.
    client->Push("hello", json{{"name", s.user}});
    // Copied because next runs when the request is over. It is looked up at every step, so a
    // logout ends the stream at its next turn.
    std::string token = CookieToken(req);
    auto lastWrite = std::make_shared<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::now());
    SecurityHeaders(res);
    res.set_header("Cache-Control", "no-store");
    // Asks a reverse proxy that knows this header not to buffer the reply, which would hold events
    // back.
    res.set_header("X-Accel-Buffering", "no");
    qvgw::web::Stream stream;
    stream.next = [c, client, token, lastWrite](std::string *out) {
        return StreamStep(*client, out, [&] { return c->sessions.Find(token, nullptr, false); },
                          lastWrite.get());
    };
    // Undoes both the subscription and the slot. It has to run once per stream: never would leave
    // the slot taken, twice would raise the cap.
    stream.closed = [c, handle] {
        c->backend.unsubscribe(handle);
        c->streams.Give();
    };
    res.set_stream("text/event-stream", std::move(stream));
}

}  // namespace
}  // namespace console

namespace qvgw {

// Uses the same parser as console_register, so a hash accepted here is not turned down there; why
// receives the reason for a refusal.
bool console_password_hash_ok(const std::string &hash, std::string *why)
{
    return console::ParsePasswordHash(hash, why);
}

// Unusable credentials are logged but do not stop the routes from being registered. The backend
// must outlive the router's handlers and the returned check.
ConsoleSessionCheck console_register(web::Router &server, ConsoleBackend &backend,
                                     const ConsoleConfig &config)
{
    using namespace console;
    AuthSettings auth;
    auth.passwordHash = config.passwordHash;
    // Zero or a negative setting becomes one minute.
    auth.idleLimit = std::chrono::minutes(std::max(1, config.sessionMinutes));
    std::string why;
    if (!auth.passwordHash.empty() && !ParsePasswordHash(auth.passwordHash, &why)) {
        backend.log("the operator password hash is unusable (" + why +
                    "); nobody can log in");
        auth.passwordHash.clear();
    }
    auth.iterations = config.iterations;
    if (!config.accountsPath.empty()) {
        auto store = std::make_shared<AccountStore>(config.accountsPath);
        if (!store->Open(&why)) {
            backend.log("the console's accounts in " + config.accountsPath +
                        " are unusable (" + why + "); nobody can log in");
            // Cleared so that accounts that cannot be opened do not bring the single password back
            // into force.
            auth.passwordHash.clear();
        } else {
            // A site moving from the single password: it becomes the first
            // admin account, once.
            if (store->Count() > 0 && !auth.passwordHash.empty()) {
                backend.log("console.password_hash is not read while accounts exist; "
                            "it may be removed from the configuration");
            } else if (!auth.passwordHash.empty()) {
                Account first{config.user.empty() ? "admin" : config.user, Role::Admin,
                              auth.passwordHash};
                if (store->Add(first, &why))
                    backend.log("the console's password is now the admin account " + first.name +
                                "; manage accounts with qvparkd-passwd or the console");
                else
                    backend.log("the console's password could not become an account (" + why + ")");
            }
            // Counted anew, because the branch above may just have added the first account.
            if (store->Count() == 0)
                backend.log("the console has no accounts; add one with qvparkd-passwd add");
            auth.store = std::move(store);
        }
    }
    auto c = std::make_shared<Console>(backend, config, std::move(auth));

    using Req = const Request &;
    using Res = Response &;
    server.Get("/", [](Req, Res res) { res.set_redirect("/console/"); });
    server.Get("/console", [](Req, Res res) { res.set_redirect("/console/"); });
    server.Get("/console/", [](Req, Res res) { ServeAsset("index.html", res); });
    // The pattern has no slash, so a name is a single path segment. The temporary string lives
    // until ServeAsset returns, which is as long as its pointer is used.
    server.Get(R"(/console/([A-Za-z0-9_.-]+))", [](Req req, Res res) {
        ServeAsset(std::string(req.matches[1]).c_str(), res);
    });

    // Each handler copies the shared_ptr, so the Console lives as long as the router keeps any of
    // them.
    server.Post("/api/console/login", [c](Req req, Res res) { Login(*c, req, res); });
    server.Post("/api/console/logout", [c](Req req, Res res) { Logout(*c, req, res); });
    server.Get("/api/console/session", [c](Req req, Res res) { SessionInfo(*c, req, res); });
    server.Get("/api/console/cameras", [c](Req req, Res res) { Cameras(*c, req, res); });
    server.Get("/api/console/events", [c](Req req, Res res) { Events(*c, req, res); });
    server.Get(R"(/api/console/events/([A-Za-z0-9_.:-]+)/picture\.jpg)",
               [c](Req req, Res res) { Picture(*c, req, res); });
    server.Post(R"(/api/console/cameras/([^/]+)/command)",
                [c](Req req, Res res) { Command(*c, req, res); });
    server.Post("/api/console/whitelist", [c](Req req, Res res) { Upload(*c, req, res); });
    server.Post(R"(/api/console/occupancy/([^/]+))",
                [c](Req req, Res res) { SetOccupancy(*c, req, res); });
    server.Get("/api/console/stream", [c](Req req, Res res) { Stream(c, req, res); });
    server.Get("/api/console/accounts", [c](Req req, Res res) { ListAccounts(*c, req, res); });
    server.Post("/api/console/accounts", [c](Req req, Res res) { AddAccount(*c, req, res); });
    server.Post(R"(/api/console/accounts/([^/]+)/password)",
                [c](Req req, Res res) { SetAccountPassword(*c, req, res); });
    server.Post(R"(/api/console/accounts/([^/]+)/remove)",
                [c](Req req, Res res) { RemoveAccount(*c, req, res); });
    // Answers just whether the cookie names a live session; role, host and CSRF token are not part
    // of it.
    return [c](Req req) { return c->sessions.Find(CookieToken(req), nullptr); };
}

}  // namespace qvgw
