// config.cpp -- reads and checks qvparkd.toml.  Every fault is one line
// naming the key; unknown keys are faults too (a typo must not silently
// leave a default in force).
#include "config.h"
#include "http_tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <mosquitto.h>
#include <toml++/toml.h>

namespace qvgw {
namespace {

// A fault is one line whatever the file holds: keys and values may carry
// any byte (quoted TOML keys, strings with escapes).
std::string OneLine(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        // A newline comes out as the four characters \x0a. Bytes from 0x80 up pass unchanged, so
        // UTF-8 text stays readable; as signed chars they would be negative and be taken for
        // control characters.
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Typed access to the parsed file by dotted key. Each getter returns the default for a missing key
// and ends in Fail for a wrong type or range, so callers need no error path. Every lookup through
// Node also notes the key, and RejectUnknown later refuses the values nobody asked for. A new
// setting is therefore accepted only if it is read through this class, and a read that is skipped
// on some path makes its key unknown on that path.
class Reader {
public:
    // Keeps a reference to root, which must outlive the reader; ParseConfig declares the table
    // first for that.
    Reader(const toml::table &root, std::string file, bool offline)
        : root_(root), file_(std::move(file)), offline_(offline) {}
    // Offline leaves out host lookups and the reading of secret and certificate files. The
    // directory checks by DirProblem still run.
    bool offline() const { return offline_; }

    // With the line of the value when the file has it.
    [[noreturn]] void Fail(const std::string &key, const std::string &problem) const
    {
        // The key is looked up as a path, so "cameras.allow[2]" gives the line of that item. A
        // missing key has no node, and the message then goes without a line.
        std::string where;
        if (const toml::node *n = root_.at_path(key).node())
            if (n->source().begin.line) where = "line " + std::to_string(n->source().begin.line) + ": ";
        throw ConfigError(OneLine(file_ + ": " + where + key + ": " + problem));
    }

    // The key is noted even when the file lacks it, which does no harm: RejectUnknown goes through
    // the file's keys, not through this set.
    const toml::node *Node(const std::string &key)
    {
        seen_.insert(key);
        return root_.at_path(key).node();
    }

    bool Has(const std::string &key) { return Node(key) != nullptr; }

    // An empty string in the file is returned as such and does not bring back the default. For
    // history.path that difference matters: "" turns the history off.
    std::string String(const std::string &key, const std::string &def)
    {
        const toml::node *n = Node(key);
        if (!n) return def;
        if (!n->is_string()) Fail(key, "must be a string");
        return n->as_string()->get();
    }

    // Both bounds are inclusive and apply only to a value from the file. The default may lie
    // outside them, as -1 does for an area's capacity, and then marks a key that was not given.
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

    // "256M", "1G", "4096" or an integer; digits only (strtoull would take
    // "-1" as the largest number), at most kMaxSize.
    std::uint64_t Size(const std::string &key, std::uint64_t def, bool zeroOk = false)
    {
        constexpr std::uint64_t kMaxSize = 1ull << 50;
        const toml::node *n = Node(key);
        if (!n) return def;
        if (n->is_integer()) {
            std::int64_t v = n->as_integer()->get();
            if (v < (zeroOk ? 0 : 1)) Fail(key, zeroOk ? "must not be negative" : "must be positive");
            // The cast is sound because negative values have been refused just above.
            if (static_cast<std::uint64_t>(v) > kMaxSize) Fail(key, "too large (at most 1048576G)");
            return static_cast<std::uint64_t>(v);
        }
        if (!n->is_string()) Fail(key, "must be a size such as 256M");
        const std::string &s = n->as_string()->get();
        std::uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            // Tested after every digit: v is at most 2^50 before the next step, so v * 10 + 9
            // cannot overflow however long the string is.
            if (v > kMaxSize) Fail(key, "\"" + s + "\" is too large (at most 1048576G)");
        }
        std::string unit = s.substr(i);
        // A multiplier of 0 stands for an unknown unit. Units are upper case and a single letter,
        // so "256m" and "256MB" are refused.
        std::uint64_t mul = unit.empty() ? 1 : unit == "K" ? 1ull << 10 : unit == "M" ? 1ull << 20
                          : unit == "G" ? 1ull << 30 : 0;
        // Has to come before the division by mul below, which would otherwise divide by zero for
        // an unknown unit.
        if (i == 0 || mul == 0) Fail(key, "must be a size such as 256M (digits, then K, M or G)");
        if (v == 0 && !zeroOk) Fail(key, "must be positive");
        // Divides the limit instead of multiplying the value, so the test itself cannot overflow.
        // "256M" gives v = 256 and mul = 1048576, hence 268435456; with G, v may be at most
        // 1048576.
        if (v > kMaxSize / mul) Fail(key, "\"" + s + "\" is too large (at most 1048576G)");
        return v * mul;
    }

    // A secret given inline (key) or by file (key_file, first line).
    std::string Secret(const std::string &key, const std::string &fileKey)
    {
        // Both keys are read before any decision, so both are noted as known whichever one is
        // used.
        std::string inlineValue = String(key, "");
        std::string file = String(fileKey, "");
        if (!inlineValue.empty() && !file.empty()) Fail(key, "give " + key + " or " + fileKey + ", not both");
        if (file.empty()) return inlineValue;
        // Offline the file is not opened. The placeholder is not empty and meets the 16-character
        // minimum that ParseConfig sets for http.token.
        if (offline_) return std::string(32, 'x');
        std::ifstream in(file);
        if (!in) Fail(fileKey, "cannot read " + file);
        std::string line;
        // Only the first line counts, and a carriage return or spaces at its end are dropped;
        // leading spaces stay. An inline value is returned untrimmed.
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) Fail(fileKey, file + " is empty");
        return line;
    }

    // Call it after the last read: a key that is read later would still be missing from seen_ and
    // be reported as unknown.
    void RejectUnknown()
    {
        CheckTable(root_, "");
    }

private:
    // Builds the same dotted names the getters use, such as "mqtt.tls.ca_file", and tests the
    // values at the ends of the tables. An array counts as one value, so the keys inside [[lanes]]
    // are not reached here and ParseOccupancy checks them itself.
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
    bool offline_;
    // Full dotted keys asked for so far, whether or not the file has them.
    std::set<std::string> seen_;
};

// The rule for the site and area names. It allows no '.', '/' or space, so such a name can stand
// in a topic level or a dotted key unchanged. The cast matters because isalnum is undefined for
// negative char values.
bool NameOk(const std::string &s)
{
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// What a broker takes as the start of a topic to publish to: no wildcard,
// valid UTF-8 without control characters (libmosquitto's own checks), not
// a '$' topic (brokers keep those for themselves and refuse clients).
const char *TopicProblem(const std::string &s)
{
    // The empty test must stay first: front and back are undefined on an empty string.
    if (s.empty() || s.front() == '/' || s.back() == '/') return "must not be empty nor start or end with '/'";
    if (s.front() == '$') return "must not start with '$' (the broker's own topics)";
    // The length is tested before the cast to int, and the NUL before c_str is handed on. The
    // returned texts are literals, so the caller may keep the pointer; nullptr means no problem.
    if (s.find('\0') != std::string::npos || s.size() > 1024 ||
        mosquitto_validate_utf8(s.c_str(), static_cast<int>(s.size())) != MOSQ_ERR_SUCCESS)
        return "must be UTF-8 text without control characters, at most 1024 bytes";
    if (mosquitto_pub_topic_check2(s.c_str(), s.size()) != MOSQ_ERR_SUCCESS) return "must not hold '#' or '+'";
    return nullptr;
}

// An address the HTTP server can bind: an IP literal, or a host name that
// resolves here.
bool ListenHostOk(const std::string &host, bool resolve)
{
    // Large enough for either family; the bytes are not used, only whether the text parses.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
    if (host.empty() || host.size() > 253) return false;
    // Length of the current label. A dot at the start or after another dot finds it at 0 and is
    // refused, while one at the very end is accepted, as in a fully qualified name. A label may
    // have 63 characters.
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-') || ++label > 63) return false;
    }
    // Without a lookup only the form of the name has been judged.
    if (!resolve) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

// Why the gateway could not make dir (with its parents) at start; "" when
// it can or when this user cannot tell (the check may run as another user
// than the service: permissions are left to the start, a read-only file
// system is not).
std::string DirProblem(const std::string &dir)
{
    // Climbs from dir to the nearest ancestor that exists and judges that one. If only /var/lib
    // exists, "/var/lib/a/b" is tried, then "/var/lib/a", then /var/lib, which is checked. A
    // relative name without a slash ends at ".".
    std::string p = dir;
    struct stat st;
    while (stat(p.c_str(), &st) != 0) {
        // ENOTDIR keeps climbing, so a plain file in the middle of the path is reached and
        // reported below as not a directory. Other errors, such as a parent that may not be
        // searched, leave the question open.
        if (errno != ENOENT && errno != ENOTDIR) return "";
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    }
    if (!S_ISDIR(st.st_mode)) return p + " is not a directory";
    // errno is read only after access has failed; a plain lack of permission gives EACCES and is
    // passed over.
    if (access(p.c_str(), W_OK) != 0 && errno == EROFS) return p + " is on a read-only file system";
    return "";
}

// [http] tls = false, or [http.tls] with cert_file and key_file, or dir
// for the certificate made at first start; plain HTTP on loopback only
// unless allow_plain_remote = true.
void ReadHttpTls(Reader &r, Config &c)
{
    // A boolean and a table are two spellings of one key. A wrong type has to be caught here,
    // since the lookups below it, such as http.tls.enabled, would simply find nothing and TLS
    // would take its defaults.
    if (const toml::node *n = r.Node("http.tls"); n && !n->is_table()) {
        if (!n->is_boolean()) r.Fail("http.tls", "must be true, false or a table ([http.tls] cert_file, key_file)");
        c.httpTls = n->as_boolean()->get();
    } else {
        c.httpTls = r.Bool("http.tls.enabled", true);
        c.httpCertFile = r.String("http.tls.cert_file", "");
        c.httpKeyFile = r.String("http.tls.key_file", "");
        c.httpTlsDir = r.String("http.tls.dir", c.httpTlsDir);
    }
    c.httpPlainRemote = r.Bool("http.allow_plain_remote", false);
    // c.httpHost must be set already, without its brackets, because the loopback test below uses
    // it.
    if (!c.httpTls) {
        // A certificate given while TLS is off is refused, not ignored, and the message names
        // whichever key was set.
        if (!c.httpCertFile.empty() || !c.httpKeyFile.empty())
            r.Fail(c.httpCertFile.empty() ? "http.tls.key_file" : "http.tls.cert_file",
                   "given while http.tls is off: remove it, or turn TLS on");
        // Passwords, session cookies and plates in clear text stay on this machine.
        if (!c.httpPlainRemote && !LoopbackHost(c.httpHost, !r.offline()))
            r.Fail("http.listen", "\"" + c.httpHost + "\" is not a loopback address: plain HTTP (http.tls = false) "
                                  "only on loopback, unless http.allow_plain_remote = true");
        return;
    }
    // True when exactly one of the two is given; the message names the missing one.
    if (c.httpCertFile.empty() != c.httpKeyFile.empty())
        r.Fail(c.httpCertFile.empty() ? "http.tls.cert_file" : "http.tls.key_file",
               "a certificate needs both cert_file and key_file");
    if (!c.httpCertFile.empty()) {
        if (r.offline()) return;
        TlsIdentity id;
        std::string why;
        bool certFault = false;
        // Loaded only to test the pair: id ends with this block, and Config keeps just the two
        // paths. certFault decides which key the message names.
        if (!LoadTlsIdentity(c.httpCertFile, c.httpKeyFile, &id, &why, &certFault))
            r.Fail(certFault ? "http.tls.cert_file" : "http.tls.key_file", why);
        return;
    }
    // Reached with TLS on and no certificate configured, so the directory is needed.
    if (c.httpTlsDir.empty()) r.Fail("http.tls.dir", "must not be empty");
    if (std::string problem = DirProblem(c.httpTlsDir); !problem.empty()) r.Fail("http.tls.dir", problem);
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
        // Only a default: a port in the URL replaces it further down.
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
        // *end is not zero when something follows the digits, so "1883x" is refused, as is a colon
        // with nothing after it.
        if (port.empty() || *end || p < 1 || p > 65535)
            throw ConfigError(key + ": \"" + text + "\" has a bad port");
        b.port = static_cast<int>(p);
        rest = rest.substr(0, colon);
    }
    // Only a host may be left, so a path or a user name in the URL is refused here.
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos)
        throw ConfigError(key + ": \"" + text + "\" has no host (user and password go in their own keys)");
    b.host = rest;
    return b;
}

// Lanes name their camera as the gateway knows it (address or device ID,
// by cameras.naming) and an area; areas are plain names (a metric label,
// a URL path level, a JSON key).
static void ParseOccupancy(Reader &r, const toml::table &root, Config &c)
{
    // Lanes are read before areas: each lane enters its area in o.capacity, and the areas part
    // accepts only names found there. History settings must be in c already, for the last check.
    OccupancyConfig &o = c.occupancy;
    if (const toml::node *n = r.Node("lanes")) {
        // Once this holds, as_table below cannot return null.
        if (!n->is_array_of_tables()) r.Fail("lanes", "must be tables: [[lanes]] camera = \"...\" direction = \"entry\" area = \"P1\"");
        const toml::array &arr = *n->as_array();
        if (arr.size() > 256) r.Fail("lanes", "at most 256 lanes");
        for (size_t i = 0; i < arr.size(); ++i) {
            std::string key = "lanes[" + std::to_string(i) + "]";
            const toml::table &t = *arr[i].as_table();
            OccupancyLane lane;
            std::string dir;
            for (auto &&[k, v] : t) {
                std::string name(k.str());
                // Unknown keys in a lane are refused in this loop because RejectUnknown does not
                // look inside arrays. A value of the wrong type is reported first, under either
                // message.
                if (!v.is_string()) r.Fail(key, name == "camera" || name == "direction" || name == "area"
                                                    ? name + " must be a string" : "unknown key " + name);
                const std::string &text = v.as_string()->get();
                if (name == "camera") lane.camera = text;
                else if (name == "direction") dir = text;
                else if (name == "area") lane.area = text;
                else r.Fail(key, "unknown key " + name);
            }
            // A missing camera and an empty one look the same here and get the same message.
            if (lane.camera.empty() || lane.camera.size() > 64) r.Fail(key, "camera: missing (1 to 64 bytes)");
            if (dir == "entry") lane.entry = true;
            else if (dir == "exit") lane.entry = false;
            else r.Fail(key, "direction: must be \"entry\" or \"exit\"");
            if (!NameOk(lane.area)) r.Fail(key, "area: must be 1 to 64 letters, digits, '-' or '_'");
            // A camera counts for one lane only, so its direction and area are never in doubt. The
            // scan of all earlier lanes stays cheap with at most 256 of them.
            for (const OccupancyLane &l : o.lanes)
                if (l.camera == lane.camera) r.Fail(key, "camera " + lane.camera + " is given a lane twice");
            // -1 stands for no capacity given. emplace leaves an existing entry alone, so several
            // lanes can share an area. It has to come before the move below, which empties lane.
            o.capacity.emplace(lane.area, -1);
            o.lanes.push_back(std::move(lane));
        }
    }
    // Taken from root and not through the reader: for a table only the values inside are checked
    // against seen_, and r.Int notes those.
    if (const toml::node *n = root.get("areas")) {
        if (!n->is_table()) r.Fail("areas", "must be tables: [areas.P1] capacity = 120");
        for (auto &&[k, v] : *n->as_table()) {
            std::string name(k.str());
            std::string key = "areas." + name;
            if (!v.is_table()) r.Fail(key, "must be a table with capacity");
            // Also keeps the dotted key below sound: names that get past here went through NameOk
            // as a lane's area, so they hold no dot that would split the path.
            if (!o.capacity.count(name)) r.Fail(key, "no [[lanes]] counts for this area");
            // A table without capacity keeps -1, while 0 is a valid capacity.
            o.capacity[name] = static_cast<int>(r.Int(key + ".capacity", -1, 0, Occupancy::kMaxCount));
        }
    }
    o.unpairedAfterHours = static_cast<int>(r.Int("occupancy.unpaired_after_hours", 72, 1, 24 * 366));
    o.duplicateWithinS = static_cast<int>(r.Int("occupancy.duplicate_within_s", 300, 0, 86400));
    // Comes after both parts, since whether occupancy is in use is known only once the lanes are
    // read.
    if (o.enabled() && c.historyPath.empty())
        r.Fail("lanes", "occupancy keeps its stays in the history: history.path must not be \"\"");
}

// Reads the whole file into memory and leaves the rest to ParseConfig, which needs the path only
// for its messages.
Config LoadConfig(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()))
        throw ConfigError(OneLine(path + ": cannot read: " + strerror(errno)));
    return ParseConfig(text.str(), path);
}

// Reads the settings section by section into a Config and throws ConfigError at the first fault,
// so a file with several faults shows them one at a time. The order matters in places: spool comes
// before history, which takes its defaults from it; http.listen before TLS, and TLS before the
// public URL; history before the console and occupancy; the search for unknown keys last.
Config ParseConfig(const std::string &text, const std::string &path, bool offline)
{
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        // Turns the parser's error into the same kind of one-line ConfigError as the other faults,
        // so callers have one type to catch.
        std::ostringstream os;
        os << path << ": line " << e.source().begin.line << ": " << e.description();
        throw ConfigError(OneLine(os.str()));
    }
    Reader r(root, path, offline);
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
    // The gateway makes them at start; the library takes at most 198 bytes.
    for (const auto &[key, dir] : {std::pair<std::string, std::string>{"cameras.image_dir", c.imageDir},
                                   {"cameras.log_dir", c.logDir}}) {
        // An empty directory setting is accepted and has nothing to check.
        if (dir.empty()) continue;
        if (dir.size() > 198) r.Fail(key, "longer than 198 bytes");
        std::string problem = DirProblem(dir);
        if (!problem.empty()) r.Fail(key, problem);
    }
    c.logLevel = static_cast<int>(r.Int("cameras.log_level", 4, 1, 7));
    c.retentionDays = static_cast<int>(r.Int("cameras.retention_days", 30, 0, 36500));
    c.retentionPicturesMb =
        static_cast<int>(r.Int("cameras.retention_pictures_mb", 20480, 0, 2147483647));
    c.retentionLogsMb = static_cast<int>(r.Int("cameras.retention_logs_mb", 1024, 0, 2147483647));
    if (const toml::node *n = r.Node("cameras.allow")) {
        if (!n->is_array()) r.Fail("cameras.allow", "must be a list of addresses, networks (a.b.c.d/n) or device IDs");
        size_t i = 0;
        for (auto &&e : *n->as_array()) {
            std::string key = "cameras.allow[" + std::to_string(i++) + "]";
            if (!e.is_string()) r.Fail(key, "must be a string");
            std::string item = e.as_string()->get();
            // The library splits its list at these; one item is one entry.
            if (item.empty() || item.find_first_of(",; \t\r\n") != std::string::npos)
                r.Fail(key, "must be one address, network or device ID");
            // The items are joined into one string: "A1" and "B2" become "A1,B2". An empty list
            // leaves it empty, just as a missing key does.
            c.cameraAllow += (c.cameraAllow.empty() ? "" : ",") + item;
        }
    }
    c.rejoinTimeoutMs = static_cast<int>(r.Int("cameras.rejoin_timeout_ms", 30000, 0, 3600000));

    // Tested before either is read, as the branches below use only one of them and would ignore
    // the other.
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
                // ParseBrokerUrl has already named the key, so only the file is put in front, and
                // OneLine escapes what the URL may hold.
                throw ConfigError(OneLine(path + ": " + err.what()));
            }
        }
    } else {
        std::string url = r.String("mqtt.url", "mqtt://127.0.0.1:1883");
        try {
            c.brokers.push_back(ParseBrokerUrl(url, "mqtt.url"));
        } catch (const ConfigError &err) {
            throw ConfigError(OneLine(path + ": " + err.what()));
        }
    }
    // The default contains the site, which keeps gateways of different sites apart: an MQTT broker
    // drops the older connection when a second client uses the same ID.
    c.clientId = r.String("mqtt.client_id", "qvparkd-" + c.site);
    c.username = r.String("mqtt.username", "");
    c.password = r.Secret("mqtt.password", "mqtt.password_file");
    if (!c.password.empty() && c.username.empty()) r.Fail("mqtt.password", "needs mqtt.username");
    c.topicPrefix = r.String("mqtt.topic_prefix", "qvpark");
    if (const char *problem = TopicProblem(c.topicPrefix)) r.Fail("mqtt.topic_prefix", problem);
    std::string protocol = r.String("mqtt.protocol", "5");
    if (protocol == "3.1.1") c.mqtt311 = true;
    else if (protocol != "5") r.Fail("mqtt.protocol", "must be \"5\" or \"3.1.1\"");
    c.sessionExpiryS = static_cast<int>(r.Int("mqtt.session_expiry_s", 0, 0, 86400));
    if (c.sessionExpiryS > 0 && c.mqtt311)
        r.Fail("mqtt.session_expiry_s", "needs mqtt.protocol \"5\" (3.1.1 has no message expiry to bound queued commands)");
    c.keepalive = static_cast<int>(r.Int("mqtt.keepalive", 30, 5, 3600));
    c.heartbeatS = static_cast<int>(r.Int("mqtt.heartbeat_s", 10, 0, 3600));
    c.reconnectMinMs = static_cast<int>(r.Int("mqtt.reconnect_min_ms", 500, 10, 600000));
    c.reconnectMaxMs = static_cast<int>(r.Int("mqtt.reconnect_max_ms", 30000, 10, 3600000));
    // Equal values are accepted and give a constant bound.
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
        // The temporary stream only tests that the file opens. A path that is set must be readable
        // even when no broker uses TLS.
        if (!file.empty() && !r.offline() && !std::ifstream(file)) r.Fail(key, "cannot read " + file);
    }

    c.spoolDir = r.String("spool.dir", c.spoolDir);
    if (c.spoolDir.empty()) r.Fail("spool.dir", "must not be empty");
    if (std::string problem = DirProblem(c.spoolDir); !problem.empty()) r.Fail("spool.dir", problem);
    c.spoolMaxBytes = r.Size("spool.max_bytes", c.spoolMaxBytes);
    if (c.spoolMaxBytes < 65536) r.Fail("spool.max_bytes", "must be at least 64K");
    // Zero is allowed here, unlike for the two sizes around it.
    c.spoolReserveBytes = r.Size("spool.reserve", c.spoolReserveBytes, true);
    c.spoolSync = r.Bool("spool.sync", true);
    c.queueMaxBytes = r.Size("spool.queue_max_bytes", c.queueMaxBytes);
    if (c.queueMaxBytes < 65536) r.Fail("spool.queue_max_bytes", "must be at least 64K");

    {
        // Finds the directory beside the spool for the default history file: "/data/spool/" gives
        // "/data/history.db", "/spool" gives "/history.db" and "spool" gives "./history.db".
        // Trailing slashes go first, or the file would land inside the spool.
        std::string spool = c.spoolDir;
        while (spool.size() > 1 && spool.back() == '/') spool.pop_back();
        size_t slash = spool.rfind('/');
        std::string beside = slash == std::string::npos ? "." : slash == 0 ? "" : spool.substr(0, slash);
        c.historyPath = r.String("history.path", beside + "/history.db");
        // An explicit "" means no history, so there is no directory to check.
        if (!c.historyPath.empty()) {
            size_t s = c.historyPath.rfind('/');
            std::string parent = s == std::string::npos ? "." : s == 0 ? "/" : c.historyPath.substr(0, s);
            if (c.historyPath.back() == '/') r.Fail("history.path", "must name a file, not a directory");
            if (std::string problem = DirProblem(parent); !problem.empty()) r.Fail("history.path", problem);
        }
    }
    // Follows spool.sync unless it is given itself, so it has to be read after it.
    c.historySync = r.Bool("history.sync", c.spoolSync);
    c.historyMaxAgeDays = static_cast<int>(r.Int("history.max_age_days", 365, 0, 36500));
    c.historyMaxBytes = r.Size("history.max_bytes", 4ull << 30, true);
    // 0 must be let through before the minimum is applied, because it means no bound.
    if (c.historyMaxBytes != 0 && c.historyMaxBytes < (256u << 10))
        r.Fail("history.max_bytes", "must be 0 (no bound) or at least 256K");

    std::string listen = r.String("http.listen", "127.0.0.1:8080");
    // Split at the last colon, so the colons inside a bracketed IPv6 address stay with the host.
    size_t colon = listen.rfind(':');
    std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
    // Stays -1 when the port is missing, too long or not all digits, and the range test then
    // refuses it. Five digits at most keep strtol far from overflow; "99999" parses and fails the
    // range.
    long hp = -1;
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos)
        hp = strtol(port.c_str(), nullptr, 10);
    if (colon == std::string::npos || colon == 0 || hp < 0 || hp > 65535)
        r.Fail("http.listen", "must be ADDRESS:PORT, e.g. 127.0.0.1:8080 (port 0: any free port)");
    c.httpHost = listen.substr(0, colon);
    // "[::1]" becomes "::1", the form inet_pton takes. A bare "[]" is left as it is and refused by
    // ListenHostOk.
    if (c.httpHost.size() > 2 && c.httpHost.front() == '[' && c.httpHost.back() == ']')
        c.httpHost = c.httpHost.substr(1, c.httpHost.size() - 2);
    if (!ListenHostOk(c.httpHost, !r.offline()))
        r.Fail("http.listen", "\"" + c.httpHost + "\" is neither an IP address nor a host name known here");
    c.httpPort = static_cast<int>(hp);
    c.token = r.Secret("http.token", "http.token_file");
    // The minimum applies only to a token that is set; an empty one passes this test.
    if (!c.token.empty() && c.token.size() < 16) r.Fail("http.token", "must be at least 16 characters");
    ReadHttpTls(r, c);
    // The default needs httpTls from the line above for its scheme and uses listen as written, so
    // an IPv6 address keeps its brackets and the port is included.
    c.publicUrl = r.String("http.public_url", (c.httpTls ? "https://" : "http://") + listen);
    while (!c.publicUrl.empty() && c.publicUrl.back() == '/') c.publicUrl.pop_back();
    // Picture URLs and the console's cookies follow this scheme: one that
    // says http:// while the server speaks TLS gives out links that fail.
    if (c.httpTls && c.publicUrl.rfind("http://", 0) == 0)
        r.Fail("http.public_url", "starts with http:// but the gateway serves HTTPS: write https://, or set "
                                  "http.tls = false for plain HTTP");

    std::string pub = r.String("pictures.publish", "both");
    if (pub == "inline") c.pictures = PicturePublish::Inline;
    else if (pub == "url") c.pictures = PicturePublish::Url;
    else if (pub == "both") c.pictures = PicturePublish::Both;
    else r.Fail("pictures.publish", "must be \"inline\", \"url\" or \"both\"");

    c.whiteListDir = r.String("whitelist.dir", c.whiteListDir);
    if (c.whiteListDir.empty()) r.Fail("whitelist.dir", "must not be empty");
    if (std::string problem = DirProblem(c.whiteListDir); !problem.empty()) r.Fail("whitelist.dir", problem);
    c.commandMaxBytes = static_cast<size_t>(r.Int("commands.max_bytes", 65536, 256, 16 << 20));
    c.commandTimeoutMs = static_cast<int>(r.Int("commands.timeout_ms", 10000, 100, 600000));
    c.receipts = r.Bool("receipts.enabled", false);
    c.receiptsAlarmAfterS = static_cast<int>(r.Int("receipts.alarm_after_s", 120, 1, 7 * 86400));
    c.receiptsMaxTracked = static_cast<std::size_t>(r.Int("receipts.max_tracked", 100000, 10, 10000000));

    c.console.enabled = r.Bool("console.enabled", false);
    // Read on its own as well as inside Secret, so that a bad hash found below can be reported
    // under the key it came from.
    c.console.passwordFile = r.String("console.password_file", "");
    c.console.passwordHash = r.Secret("console.password_hash", "console.password_file");
    c.console.sessionMinutes = static_cast<int>(r.Int("console.session_minutes", 480, 1, 60 * 24 * 30));
    c.console.user = r.String("console.user", "admin");
    // The limit counts bytes, not characters. The cast lets bytes from 0x80 up pass, so a UTF-8
    // name is accepted.
    if (c.console.user.empty() || c.console.user.size() > 32 ||
        std::any_of(c.console.user.begin(), c.console.user.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
        r.Fail("console.user", "must be 1 to 32 characters without control characters");
    // Copies of settings checked above; publicUrl has lost its trailing slashes by now.
    c.console.siteName = c.site;
    c.console.urlBase = c.publicUrl;
    // Accounts live in the history database; without one, the single password.
    c.console.accountsPath = c.historyPath;
    // Either a password or a history database is enough, so this fails only when both are absent.
    if (c.console.enabled && c.console.passwordHash.empty() && c.console.accountsPath.empty())
        r.Fail("console.password_hash", "missing: the console needs an operator password (password_hash or password_file) or accounts in the history database");
    std::string why;
    // The hash is examined only when the console is on; with it off, a malformed one does not stop
    // the start.
    if (c.console.enabled && !c.console.passwordHash.empty() &&
        !console_password_hash_ok(c.console.passwordHash, &why))
        r.Fail(c.console.passwordFile.empty() ? "console.password_hash" : "console.password_file", why);

    // Uses c.historyPath, and has to run before RejectUnknown so that the lane, area and occupancy
    // keys are noted.
    ParseOccupancy(r, root, c);

    r.RejectUnknown();
    return c;
}

}  // namespace qvgw
