// http_router.cpp -- requests, answers and the route table.
#include "http_router.h"

#include <arpa/inet.h>

#include <cctype>
#include <strings.h>

namespace qvgw {
namespace web {
namespace {

// Holds requests and answers as plain fields and picks the handler for a path. Handle runs the
// length limit, then the guards, then the routes in the order they were added; the first route
// that matches both path and method answers. Guards and routes are added without a lock, so
// registration has to be finished before requests are handled.
constexpr size_t kMaxPath = 1024;

// Returns the first match, as a pointer into f that lasts until f changes. The size test is there
// because strcasecmp stops at a NUL byte, which a std::string may contain.
const std::string *Find(const Fields &f, const std::string &name, bool nocase)
{
    for (const auto &kv : f)
        if (nocase ? strcasecmp(kv.first.c_str(), name.c_str()) == 0 && kv.first.size() == name.size()
                   : kv.first == name)
            return &kv.second;
    return nullptr;
}

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The host part of a Host header or URL authority, without port or brackets.
std::string HostName(std::string authority)
{
    // "Gate:8080/x" becomes "gate". The path goes first, so that a colon in it is not taken for
    // the port's.
    size_t slash = authority.find('/');
    if (slash != std::string::npos) authority.resize(slash);
    // An IPv6 address has colons of its own, so its brackets mark the end: "[::1]:8443" gives
    // "::1".
    if (!authority.empty() && authority[0] == '[') {
        size_t end = authority.find(']');
        return end == std::string::npos ? authority : authority.substr(1, end - 1);
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) authority.resize(colon);
    return Lower(authority);
}

}  // namespace

bool Request::has_header(const std::string &name) const { return Find(headers, name, true) != nullptr; }

std::string Request::get_header_value(const std::string &name) const
{
    const std::string *v = Find(headers, name, true);
    return v ? *v : std::string();
}

bool Request::has_param(const std::string &name) const { return Find(params, name, false) != nullptr; }

std::string Request::get_param_value(const std::string &name) const
{
    const std::string *v = Find(params, name, false);
    return v ? *v : std::string();
}

// Appends without replacing: setting a name twice keeps both, and get_header_value returns the
// first.
void Response::set_header(const std::string &name, const std::string &value) { headers.emplace_back(name, value); }

std::string Response::get_header_value(const std::string &name) const
{
    const std::string *v = Find(headers, name, true);
    return v ? *v : std::string();
}

void Response::set_content(std::string content, const std::string &type)
{
    body = std::move(content);
    content_type = type;
}

void Response::set_content(const char *data, size_t size, const std::string &type)
{
    body.assign(data, size);
    content_type = type;
}

void Response::set_redirect(const std::string &location)
{
    status = 302;
    set_header("Location", location);
}

void Response::set_stream(const std::string &type, Stream s)
{
    content_type = type;
    stream = std::make_shared<Stream>(std::move(s));
}

void Response::defer(std::function<void(Response &)> work) { deferred = std::move(work); }

// The regex is compiled here, so a bad pattern throws at registration and not during a request.
void Router::Get(const std::string &pattern, Handler h)
{
    routes_.push_back({"GET", std::regex(pattern), std::move(h)});
}

void Router::Post(const std::string &pattern, Handler h)
{
    routes_.push_back({"POST", std::regex(pattern), std::move(h)});
}

void Router::AddGuard(Guard g) { guards_.push_back(std::move(g)); }

void Router::Handle(Request &req, Response &res) const
{
    try {
        // std::regex recurses per character: a long path could exhaust the
        // stack, and no route of ours is anywhere near this long.
        if (req.path.size() > kMaxPath) {
            res.status = 414;
            res.set_content("path too long\n", "text/plain");
            return;
        }
        // A guard that returns false has already filled in the answer. Guards run before the route
        // lookup, so they cover unknown paths too.
        for (const Guard &g : guards_)
            if (!g(req, res)) return;
        bool pathKnown = false;
        // HEAD is answered as GET; the server leaves out the body.
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        for (const Route &r : routes_) {
            std::smatch m;
            // The whole path must match, not just a part of it.
            if (!std::regex_match(req.path, m, r.pattern)) continue;
            pathKnown = true;
            // The search goes on, since a later route may have the same path with the right
            // method. If none has, as for a POST to /healthz, the answer is 405 instead of 404.
            if (r.method != method) continue;
            // Copied as strings, because m only holds iterators into req.path. matches[0] is the
            // whole path and matches[1] the first group.
            req.matches.assign(m.begin(), m.end());
            r.handler(req, res);
            return;
        }
        res.status = pathKnown ? 405 : 404;
        res.set_content(pathKnown ? "method not allowed\n" : "not found\n", "text/plain");
    } catch (const std::exception &) {
        // Starts afresh, so headers or a body the handler had set before it threw do not leak into
        // the error.
        res = Response();
        res.status = 500;
        res.set_content("{\"error\":\"internal error\"}", "application/json");
    }
}

// Accepts a numeric address, localhost or the host of publicUrl, whatever the port. Numeric
// addresses pass because a rebinding page arrives under a DNS name.
bool KnownHost(const std::string &hostHeader, const std::string &publicUrl)
{
    std::string host = HostName(hostHeader);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
    if (host == "localhost") return true;
    size_t scheme = publicUrl.find("://");
    return !host.empty() && scheme != std::string::npos && host == HostName(publicUrl.substr(scheme + 3));
}

}  // namespace web
}  // namespace qvgw
