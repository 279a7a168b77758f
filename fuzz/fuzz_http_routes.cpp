// Any HTTP request into the console's and the gateway's own routes (the
// route table and the handlers, not the socket), with a fake gateway.  The
// first byte picks the method and which credentials are added; then come
// the path (with its query) up to a newline, header lines up to an empty
// line, and the body.  Properties: every answer is well formed (status,
// header lines, JSON where it says JSON); nothing reaches the gateway and
// no plate, camera or picture comes back without the token or a session.
#include "fuzz_gateway_http.h"

#include <memory>

using namespace fuzzgw;

static std::unique_ptr<Site> g_site;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_site.reset(new Site());
    return 0;
}

static int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX and '+' as the server decodes a query.
static std::string Decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    Site &site = *g_site;
    const uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    static const char *const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
    Request req;
    req.method = kMethods[flags & 3];
    req.remote_addr = (flags & 0x40) ? "10.0.0.7" : "127.0.0.1";
    size_t nl = text.find('\n');
    std::string target = text.substr(0, nl);
    size_t q = target.find('?');
    req.path = Decode(target.substr(0, q));
    if (q != std::string::npos) {
        std::string query = target.substr(q + 1);
        size_t pos = 0;
        while (pos <= query.size()) {
            size_t amp = query.find('&', pos);
            std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            size_t eq = kv.find('=');
            req.params.emplace_back(Decode(kv.substr(0, eq)),
                                    eq == std::string::npos ? "" : Decode(kv.substr(eq + 1)));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
    }
    size_t pos = nl == std::string::npos ? text.size() : nl + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) break;
        size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    if (pos < text.size()) req.body = text.substr(pos);

    const bool cookie = flags & 0x04, csrf = flags & 0x08, token = flags & 0x10;
    if (cookie) req.headers.emplace_back("Cookie", site.cookie);
    if (csrf) req.headers.emplace_back("X-CSRF-Token", site.csrf);
    if (token) req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    if (!(flags & 0x20)) req.headers.emplace_back("Host", "127.0.0.1:8080");

    size_t acted = site.gw.acted;
    Response res = Run(site.router, req);
    const bool open = req.path == "/healthz" || req.path == "/metrics" || req.path == "/api/console/login";
    if (!cookie && !token && !open && req.path.rfind("/api/", 0) == 0) {
        FUZZ_CHECK(res.status != 200);
        FUZZ_CHECK(res.body.find("京A") == std::string::npos);
    }
    // Acting needs the token, or a session with its CSRF token; the token
    // given by the fuzzer only through the flag (it cannot guess it).
    if (!token && !(cookie && csrf)) FUZZ_CHECK(site.gw.acted == acted);
    // A new password for the harness's own account ends its session: start
    // afresh, so that every input meets the same site.
    if (cookie && csrf && req.method == "POST" && req.path.rfind("/api/console/accounts/", 0) == 0)
        g_site.reset(new Site());
    return 0;
}
