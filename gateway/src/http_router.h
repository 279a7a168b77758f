// http_router.h -- the gateway's HTTP requests and answers, and the table of
// routes that turns one into the other.  No socket here: the server
// (http_server.h) fills a Request and sends the Response; the fuzzers and
// unit tests call Router::Handle directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qvgw {
namespace web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;        // "GET", "POST", ...
    std::string path;          // decoded, without the query
    std::string body;
    std::string remote_addr;   // the peer's address, no port
    Fields headers;            // as received; names compared without case
    Fields params;             // the query's NAME=VALUE pairs, decoded
    std::vector<std::string> matches;  // [0]: the path, then the route's groups

    bool has_header(const std::string &name) const;
    std::string get_header_value(const std::string &name) const;
    bool has_param(const std::string &name) const;
    std::string get_param_value(const std::string &name) const;
};

struct Response;

// A live answer (Server-Sent Events): next() appends what is ready to *out
// and returns false when the stream ends.  It is called on a server thread
// and must never wait; the server calls it again a little later when it
// gave nothing.  closed() runs once when the connection ends.
struct Stream {
    std::function<bool(std::string *out)> next;
    std::function<void()> closed;
};

struct Response {
    int status = 200;
    Fields headers;
    std::string body;
    std::string content_type;
    std::shared_ptr<Stream> stream;
    // Work too slow for a server thread (a password check): runs on the
    // server's worker threads and fills this answer.
    std::function<void(Response &)> deferred;
    // The answer is held back until then, without holding a thread (the
    // slow-down after a wrong password).
    std::chrono::steady_clock::time_point not_before{};

    void set_header(const std::string &name, const std::string &value);
    std::string get_header_value(const std::string &name) const;
    void set_content(std::string content, const std::string &type);
    void set_content(const char *data, size_t size, const std::string &type);
    void set_redirect(const std::string &location);
    void set_stream(const std::string &type, Stream s);
    void defer(std::function<void(Response &)> work);
};

using Handler = std::function<void(const Request &, Response &)>;
// Runs before every route; returns false when it has written a refusal.
using Guard = std::function<bool(const Request &, Response &)>;

class Router {
public:
    // `pattern` must match the whole path (std::regex, ECMAScript).
    void Get(const std::string &pattern, Handler h);
    void Post(const std::string &pattern, Handler h);
    void AddGuard(Guard g);

    // Answers one request: the guards, then the first route whose method and
    // pattern match; 404 or 405 otherwise.  A handler's exception becomes a
    // 500 here and never reaches the server's threads.
    void Handle(Request &req, Response &res) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::vector<Guard> guards_;
};

// Whether a Host header names this gateway (against DNS rebinding): an
// address, localhost, or the host of `publicUrl` (e.g. http://gate:8080).
bool KnownHost(const std::string &hostHeader, const std::string &publicUrl);

}  // namespace web
}  // namespace qvgw
