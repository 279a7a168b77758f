// config.cpp -- reads and checks qvparkd.toml.  Every fault is one line
// naming the key; unknown keys are faults too (a typo must not silently
// leave a default in force).
#include "config.h"

#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace qvgw {
namespace {

class Reader {
public:
    Reader(const toml::table &root, std::string file) : root_(root), file_(std::move(file)) {}

    [[noreturn]] void Fail(const std::string &key, const std::string &problem) const
    {
        throw ConfigError(file_ + ": " + key + ": " + problem);
    }

    const toml::node *Node(const std::string &key)
    {
        seen_.insert(key);
        return root_.at_path(key).node();
    }

    bool Has(const std::string &key) { return Node(key) != nullptr; }

    std::string String(const std::string &key, const std::string &def)
    {
        const toml::node *n = Node(key);
        if (!n) return def;
        if (!n->is_string()) Fail(key, "must be a string");
        return n->as_string()->get();
    }

    std::int64_t Int(const std::string &key, std::int64_t def, std::int64_t lo, std::int64_t hi)
    {
        const toml::node *n = Node(key);
        if (!n) return def;
        if (!n->is_integer()) Fail(key, "must be an integer");
        std::int64_t v = n->as_integer()->get();
        if (v < lo || v > hi)
            Fail(key, "must be " + std::to_string(lo) + " to " + std::to_string(hi));
        return v;
    }

    bool Bool(const std::string &key, bool def)
    {
        const toml::node *n = Node(key);
        if (!n) return def;
        if (!n->is_boolean()) Fail(key, "must be true or false");
        return n->as_boolean()->get();
    }

    // "256M", "1G", "4096" or an integer.
    std::uint64_t Size(const std::string &key, std::uint64_t def)
    {
        const toml::node *n = Node(key);
        if (!n) return def;
        if (n->is_integer()) {
            if (n->as_integer()->get() < 1) Fail(key, "must be positive");
            return static_cast<std::uint64_t>(n->as_integer()->get());
        }
        if (!n->is_string()) Fail(key, "must be a size such as 256M");
        std::string s = n->as_string()->get();
        char *end = nullptr;
        unsigned long long v = strtoull(s.c_str(), &end, 10);
        std::string unit = end ? end : "";
        std::uint64_t mul = unit.empty() ? 1 : unit == "K" ? 1ull << 10 : unit == "M" ? 1ull << 20
                          : unit == "G" ? 1ull << 30 : 0;
        if (end == s.c_str() || mul == 0 || v == 0) Fail(key, "must be a size such as 256M (K, M, G)");
        return v * mul;
    }

    // A secret given inline (key) or by file (key_file, first line).
    std::string Secret(const std::string &key, const std::string &fileKey)
    {
        std::string inlineValue = String(key, "");
        std::string file = String(fileKey, "");
        if (!inlineValue.empty() && !file.empty()) Fail(key, "give " + key + " or " + fileKey + ", not both");
        if (file.empty()) return inlineValue;
        std::ifstream in(file);
        if (!in) Fail(fileKey, "cannot read " + file);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) Fail(fileKey, file + " is empty");
        return line;
    }

    void RejectUnknown()
    {
        CheckTable(root_, "");
    }

private:
    void CheckTable(const toml::table &t, const std::string &prefix)
    {
        for (auto &&[k, v] : t) {
            std::string key = prefix + std::string(k.str());
            if (v.is_table()) {
                CheckTable(*v.as_table(), key + ".");
                continue;
            }
            if (!seen_.count(key)) Fail(key, "unknown key");
        }
    }

    const toml::table &root_;
    std::string file_;
    std::set<std::string> seen_;
};

bool NameOk(const std::string &s)
{
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

bool TopicOk(const std::string &s)
{
    if (s.empty() || s.front() == '/' || s.back() == '/') return false;
    for (char c : s)
        if (c == '#' || c == '+' || c == '\0') return false;
    return true;
}

}  // namespace

BrokerUrl ParseBrokerUrl(const std::string &text, const std::string &key)
{
    BrokerUrl b;
    b.text = text;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        b.tls = true;
        b.port = 8883;
    } else {
        throw ConfigError(key + ": \"" + text + "\" must start with mqtt:// or mqtts://");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || p < 1 || p > 65535)
            throw ConfigError(key + ": \"" + text + "\" has a bad port");
        b.port = static_cast<int>(p);
        rest = rest.substr(0, colon);
    }
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos)
        throw ConfigError(key + ": \"" + text + "\" has no host (user and password go in their own keys)");
    b.host = rest;
    return b;
}

Config LoadConfig(const std::string &path)
{
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::ostringstream os;
        os << path << ": line " << e.source().begin.line << ": " << e.description();
        throw ConfigError(os.str());
    }
    Reader r(root, path);
    Config c;
    c.path = path;

    c.site = r.String("site", "");
    if (c.site.empty()) r.Fail("site", "missing (a name of letters, digits, '-' and '_')");
    if (!NameOk(c.site)) r.Fail("site", "must be 1 to 64 letters, digits, '-' or '_'");

    c.cameraPort = static_cast<int>(r.Int("cameras.port", 9000, 1, 65535));
    std::string naming = r.String("cameras.naming", "ip");
    if (naming == "ip") c.naming = 1;
    else if (naming == "id") c.naming = 2;
    else r.Fail("cameras.naming", "must be \"ip\" or \"id\"");
    c.imageDir = r.String("cameras.image_dir", "");
    c.logDir = r.String("cameras.log_dir", "");
    c.logLevel = static_cast<int>(r.Int("cameras.log_level", 4, 1, 7));
    c.rejoinTimeoutMs = static_cast<int>(r.Int("cameras.rejoin_timeout_ms", 30000, 0, 3600000));

    if (r.Has("mqtt.url") && r.Has("mqtt.urls")) r.Fail("mqtt.urls", "give mqtt.url or mqtt.urls, not both");
    if (const toml::node *n = r.Node("mqtt.urls")) {
        if (!n->is_array() || n->as_array()->empty()) r.Fail("mqtt.urls", "must be a non-empty list of URLs");
        size_t i = 0;
        for (auto &&e : *n->as_array()) {
            std::string key = "mqtt.urls[" + std::to_string(i++) + "]";
            if (!e.is_string()) r.Fail(key, "must be a string");
            try {
                c.brokers.push_back(ParseBrokerUrl(e.as_string()->get(), key));
            } catch (const ConfigError &err) {
                throw ConfigError(path + ": " + err.what());
            }
        }
    } else {
        std::string url = r.String("mqtt.url", "mqtt://127.0.0.1:1883");
        try {
            c.brokers.push_back(ParseBrokerUrl(url, "mqtt.url"));
        } catch (const ConfigError &err) {
            throw ConfigError(path + ": " + err.what());
        }
    }
    c.clientId = r.String("mqtt.client_id", "qvparkd-" + c.site);
    c.username = r.String("mqtt.username", "");
    c.password = r.Secret("mqtt.password", "mqtt.password_file");
    if (!c.password.empty() && c.username.empty()) r.Fail("mqtt.password", "needs mqtt.username");
    c.topicPrefix = r.String("mqtt.topic_prefix", "qvpark");
    if (!TopicOk(c.topicPrefix)) r.Fail("mqtt.topic_prefix", "must be a topic without '#', '+' or a '/' at either end");
    c.keepalive = static_cast<int>(r.Int("mqtt.keepalive", 30, 5, 3600));
    c.reconnectMinMs = static_cast<int>(r.Int("mqtt.reconnect_min_ms", 500, 10, 600000));
    c.reconnectMaxMs = static_cast<int>(r.Int("mqtt.reconnect_max_ms", 30000, 10, 3600000));
    if (c.reconnectMaxMs < c.reconnectMinMs) r.Fail("mqtt.reconnect_max_ms", "must not be below mqtt.reconnect_min_ms");
    c.caFile = r.String("mqtt.tls.ca_file", "");
    c.certFile = r.String("mqtt.tls.cert_file", "");
    c.keyFile = r.String("mqtt.tls.key_file", "");
    c.tlsInsecure = r.Bool("mqtt.tls.insecure", false);
    if (c.certFile.empty() != c.keyFile.empty())
        r.Fail(c.certFile.empty() ? "mqtt.tls.cert_file" : "mqtt.tls.key_file", "client certificate needs both cert_file and key_file");
    bool anyTls = false;
    for (auto &b : c.brokers) anyTls = anyTls || b.tls;
    if (anyTls && c.caFile.empty()) r.Fail("mqtt.tls.ca_file", "missing: an mqtts:// broker needs the CA that signed its certificate");
    for (const auto &[key, file] : {std::pair<std::string, std::string>{"mqtt.tls.ca_file", c.caFile},
                                    {"mqtt.tls.cert_file", c.certFile}, {"mqtt.tls.key_file", c.keyFile}}) {
        if (!file.empty() && !std::ifstream(file)) r.Fail(key, "cannot read " + file);
    }

    c.spoolDir = r.String("spool.dir", c.spoolDir);
    if (c.spoolDir.empty()) r.Fail("spool.dir", "must not be empty");
    c.spoolMaxBytes = r.Size("spool.max_bytes", c.spoolMaxBytes);
    if (c.spoolMaxBytes < 65536) r.Fail("spool.max_bytes", "must be at least 64K");
    c.spoolSync = r.Bool("spool.sync", true);

    std::string listen = r.String("http.listen", "127.0.0.1:8080");
    size_t colon = listen.rfind(':');
    char *end = nullptr;
    long hp = colon == std::string::npos ? -1 : strtol(listen.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon == 0 || hp < 0 || hp > 65535 || (end && *end))
        r.Fail("http.listen", "must be ADDRESS:PORT, e.g. 127.0.0.1:8080 (port 0: any free port)");
    c.httpHost = listen.substr(0, colon);
    c.httpPort = static_cast<int>(hp);
    c.token = r.Secret("http.token", "http.token_file");
    if (!c.token.empty() && c.token.size() < 16) r.Fail("http.token", "must be at least 16 characters");
    c.publicUrl = r.String("http.public_url", "http://" + listen);
    while (!c.publicUrl.empty() && c.publicUrl.back() == '/') c.publicUrl.pop_back();

    std::string pub = r.String("pictures.publish", "both");
    if (pub == "inline") c.pictures = PicturePublish::Inline;
    else if (pub == "url") c.pictures = PicturePublish::Url;
    else if (pub == "both") c.pictures = PicturePublish::Both;
    else r.Fail("pictures.publish", "must be \"inline\", \"url\" or \"both\"");

    c.whiteListDir = r.String("whitelist.dir", c.whiteListDir);
    c.commandMaxBytes = static_cast<size_t>(r.Int("commands.max_bytes", 65536, 256, 16 << 20));

    c.console.enabled = r.Bool("console.enabled", false);
    c.console.passwordFile = r.String("console.password_file", "");
    c.console.passwordHash = r.Secret("console.password_hash", "console.password_file");
    c.console.sessionMinutes = static_cast<int>(r.Int("console.session_minutes", 480, 1, 60 * 24 * 30));
    c.console.siteName = c.site;
    c.console.urlBase = c.publicUrl;
    if (c.console.enabled && c.console.passwordHash.empty())
        r.Fail("console.password_hash", "missing: the console needs an operator password (password_hash or password_file)");
    std::string why;
    if (c.console.enabled && !console_password_hash_ok(c.console.passwordHash, &why))
        r.Fail(c.console.passwordFile.empty() ? "console.password_hash" : "console.password_file", why);

    r.RejectUnknown();
    return c;
}

}  // namespace qvgw
