// commands.cpp -- see commands.h.  Texts arrive in UTF-8 and go to the
// library in GB2312; a text GB2312 cannot hold is refused here, so nothing
// half-converted reaches a display.
#include "commands.h"
#include "util.h"

#include <qvpark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <vector>

namespace qvgw {
namespace {

using json = nlohmann::json;

// Turns one JSON command into one library call and words the outcome. RunCommand checks the body,
// action and camera, then picks the call; Text, Int and WhiteListPath read the arguments and throw
// Refused, which RunCommand turns into a reply with a null code. A call that was made replies with
// its result code, which Meaning looks up under the action first and in the shared list after
// that. An inline white list goes through StoreWhiteList, which prunes old uploads, writes the
// text under a random name and tries the library's conversion before the import is called.
std::string SharedMeaning(int code)
{
    switch (code) {
    case 0: return "sent";
    case -1: return "camera name fails the check or an argument is missing";
    case -2: return "no online camera of that name";
    case -3: return "the packet could not be built";
    case QV_ERR_SEND: return "the frame was not written in full; the camera was dropped";
    case QV_ERR_ENCODING: return "a text is not valid or not representable in GB2312";
    default: return "library result " + std::to_string(code);
    }
}

// Action-specific meanings of -4 and below.
const std::map<std::string, std::map<int, std::string>> kMeanings = {
    {"capture", {{-4, "no plate-result callback registered"}}},
    {"status", {{-4, "no device-state callback registered"}}},
    {"led_plate", {{-4, "the display record would pass 255 bytes"}}},
    {"led", {{-4, "content does not end with ';'"}, {-5, "content longer than 1019 bytes"}}},
    {"led_fixed", {{-4, "message outside 1..6 in mode 1"}, {-5, "mode other than 1 and 2"},
                   {-6, "colour outside 0..2"}}},
    {"voice", {{-4, "empty announcement"}, {-5, "interrupt outside 0..1"}, {-6, "announcement longer than 1017 bytes"}}},
    {"voice_setting", {{-4, "speed outside 1..10"}, {-5, "pitch outside 1..10"}, {-6, "volume outside 0..10"},
                       {-7, "gender outside 0..1"}, {-8, "source outside 0..1"}}},
    {"whitelist", {{-1, "no such file, or the name fails the check"}, {-4, "neither .csv nor .txt"},
                   {-5, "TXT file cannot be opened"}, {-6, "TXT file empty or larger than 2 MiB"},
                   {-7, "the CSV file could not be converted"}}},
    {"image_count", {{-4, "count outside 0..10"}}},
    {"server_port", {{-4, "port outside 1024..65535"}}},
    {"camera_ip", {{-4, "address missing"}, {-5, "address refused"}}},
    {"server_ip", {{-4, "address missing"}, {-5, "address refused"}}},
};

// The action's own table wins over the shared one: -1 for "whitelist" is worded as a missing file
// or bad name, while -1 for "led" has no entry there and falls through to SharedMeaning.
std::string Meaning(const std::string &action, int code)
{
    auto a = kMeanings.find(action);
    if (a != kMeanings.end()) {
        auto m = a->second.find(code);
        if (m != a->second.end()) return m->second;
    }
    return SharedMeaning(code);
}

// Thrown while arguments are being read, so the library call they were meant for has not been
// made. RunCommand catches it and puts why into the reply's "error".
struct Refused {
    std::string why;
};

// Returns the text in GB2312. An empty string is accepted when the key is present; whether it
// makes sense is left to the library, which has a code for an empty announcement, for instance.
std::string Text(const json &body, const char *key, bool required = true)
{
    auto it = body.find(key);
    if (it == body.end()) {
        if (required) throw Refused{std::string("\"") + key + "\" missing"};
        return "";
    }
    if (!it->is_string()) throw Refused{std::string("\"") + key + "\" must be a string"};
    // The library takes C strings: a NUL would silently cut the text.
    if (it->get_ref<const std::string &>().find('\0') != std::string::npos)
        throw Refused{std::string("\"") + key + "\" holds a NUL character (\\u0000)"};
    std::string gb;
    if (!Utf8ToGb2312(it->get<std::string>(), &gb))
        throw Refused{std::string("\"") + key +
                      "\" is not representable in GB2312 (characters only in GBK or Unicode, such as traditional forms or the euro sign, are refused)"};
    return gb;
}

// The default stands in only for a missing key: a present value of another type, 5.0 included, is
// refused. The range test keeps the cast to int exact and is no check of meaning; a voice speed of
// 11 passes here and is left to the library's own codes.
int Int(const json &body, const char *key, int def, bool required = false)
{
    auto it = body.find(key);
    if (it == body.end()) {
        if (required) throw Refused{std::string("\"") + key + "\" missing"};
        return def;
    }
    if (!it->is_number_integer()) throw Refused{std::string("\"") + key + "\" must be an integer"};
    long long v = it->get<long long>();
    if (v < -1000000000LL || v > 1000000000LL) throw Refused{std::string("\"") + key + "\" out of range"};
    return static_cast<int>(v);
}

// Actions the library accepts "ALL" for.
bool AllowsAll(const std::string &action) { return action == "capture" || action == "whitelist"; }

// Gives the path to import from one of three sources: "file" is a name with its extension,
// "upload" an id to which .csv is added, and "csv" the list itself, stored on the spot.
std::string WhiteListPath(const json &body, const CommandContext &ctx)
{
    // On an object count is 0 or 1, so the sum is the number of keys given. A key holding null
    // counts as given and then fails its string test.
    int given = body.count("file") + body.count("upload") + body.count("csv");
    if (given != 1) throw Refused{"give exactly one of \"file\", \"upload\" or \"csv\""};
    if (body.count("csv")) {
        if (!body["csv"].is_string()) throw Refused{"\"csv\" must be a string"};
        // A null "error" means the list was stored and "upload" holds its id; otherwise "upload"
        // is null and must not be read as a string.
        json stored = StoreWhiteList(ctx.whiteListDir, body["csv"].get<std::string>());
        if (!stored["error"].is_null()) throw Refused{"white list not convertible: " + stored["error"].get<std::string>()};
        return ctx.whiteListDir + "/" + stored["upload"].get<std::string>() + ".csv";
    }
    const char *key = body.count("file") ? "file" : "upload";
    if (!body[key].is_string()) throw Refused{std::string("\"") + key + "\" must be a string"};
    std::string name = body[key].get<std::string>();
    // Checked before the name is joined to the directory path below.
    if (!SafeName(name)) throw Refused{std::string("\"") + key + "\" must be a plain file name"};
    std::string path = ctx.whiteListDir + "/" + name;
    if (body.count("upload")) {
        path += ".csv";
    } else {
        // The name must be longer than its extension: "a.csv" gives ".csv", while a bare ".csv"
        // gives "" and is refused. The comparison is case-sensitive.
        std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
        if (ext != ".csv" && ext != ".txt") throw Refused{"\"file\" must end in .csv or .txt"};
    }
    // Opening a pipe or a device would hold every command behind this one.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // The reply then carries the library's code and meaning, whereas a missing "file" is
        // refused with a null code.
        if (body.count("upload")) return path;   // the library says it is not there
        throw Refused{"no white list " + name + " in the gateway's white-list directory"};
    }
    if (!S_ISREG(st.st_mode)) throw Refused{"white list " + name + " is not a regular file"};
    return path;
}

}  // namespace

// Built once, on the first call, so the returned reference stays valid. Nothing ties the list to
// the chain of comparisons in RunCommand: an action added there has to be added here by hand.
const std::vector<std::string> &CommandActions()
{
    static const std::vector<std::string> actions = {
        "open", "close", "compel-open", "compel-close", "normal", "capture", "reboot", "status", "led", "led_plate",
        "led_fixed", "voice", "voice_setting", "whitelist", "image_count", "server_port", "camera_ip", "server_ip",
        "enable", "stop_discern"};
    return actions;
}

// The null "code" sets a refusal apart from a library result, and there is no "meaning". The
// action is "" when the body did not yield one.
json CommandError(const std::string &camera, const std::string &action, const std::string &error)
{
    return json{{"ok", false}, {"camera", camera}, {"action", action}, {"code", nullptr}, {"error", error}};
}

// The checks run from general to specific, and the first that fails decides the reply. An unknown
// action is found only at the end of the chain, so with an unknown camera as well the reply speaks
// of the camera.
json RunCommand(const std::string &camera, const json &body, const CommandContext &ctx)
{
    if (!body.is_object()) return CommandError(camera, "", "the body must be a JSON object");
    if (!body.contains("action") || !body["action"].is_string())
        return CommandError(camera, "", "\"action\" missing or not a string");
    std::string action = body["action"].get<std::string>();
    if (camera == "ALL" && !AllowsAll(action))
        return CommandError(camera, action, "\"ALL\" is accepted for capture and whitelist only");
    // knownCamera must be set: calling an empty std::function throws std::bad_function_call, which
    // the handler below does not catch.
    if (camera != "ALL" && !ctx.knownCamera(camera)) return CommandError(camera, action, "unknown camera");
    // The library reads the name as a C string: "ALL\0x" must not become "ALL".
    if (camera.size() > 15 || camera.find('\0') != std::string::npos)
        return CommandError(camera, action, "unknown camera");
    // The name has at most 15 bytes and no NUL by now, so it fits with its terminator and is not
    // cut.
    char target[32];
    snprintf(target, sizeof target, "%s", camera.c_str());

    int rc = 0;
    try {
        if (action == "open") rc = qvparkOpen(target);
        else if (action == "close") rc = qvparkClose(target);
        else if (action == "compel-open") rc = qvparkCompelOpen(target);
        else if (action == "compel-close") rc = qvparkCompelClose(target);
        else if (action == "normal") rc = qvparkRevert(target);
        else if (action == "capture") rc = CaptureImage(target);
        else if (action == "reboot") rc = qvparkReboot(target);
        else if (action == "status") rc = qvparkQueryStatus(target);
        else if (action == "led") {
            std::string text = Text(body, "text");
            // The library wants a closing ';' (its code -4), so "A" becomes "A;" and "A;" stays as
            // it is. Both bytes of a GB2312 pair are above 0x7f, so a last byte equal to ';'
            // really is that character.
            if (text.empty() || text.back() != ';') text += ';';
            rc = qvparkLedShow_ZF1(target, &text[0]);
        } else if (action == "led_plate") {
            std::string plate = Text(body, "plate");
            rc = qvparkLedShow(target, &plate[0]);
        } else if (action == "led_fixed") {
            // C++ does not fix the order in which arguments are evaluated, so when several are
            // bad, which one the reply names is open.
            rc = qvparkLedShow_Z3(target, Int(body, "color", 0), Int(body, "mode", 0, true), Int(body, "value", 0, true));
        } else if (action == "voice") {
            std::string text = Text(body, "text");
            rc = qvBroadcastContent(target, Int(body, "interrupt", 0), &text[0]);
        } else if (action == "voice_setting") {
            rc = qvVoiceSetting(target, Int(body, "speed", 5), Int(body, "pitch", 5), Int(body, "volume", 5),
                                Int(body, "gender", 0), Int(body, "source", 0));
        } else if (action == "whitelist") {
            // For an inline list this writes files, and they stay whatever the import returns,
            // until PruneUploads removes them.
            std::string path = WhiteListPath(body, ctx);
            rc = qvparkImportWhiteList(target, path.c_str());
        } else if (action == "image_count") {
            rc = qvparkUPloadImageCount(target, Int(body, "count", 0, true));
        } else if (action == "server_port") {
            rc = qvparkModifyServerPort(target, Int(body, "port", 0, true));
        } else if (action == "camera_ip" || action == "server_ip") {
            // The form of the address is not checked here; the library's -4 and -5 report on it.
            std::string ip = Text(body, "address");
            rc = action == "camera_ip" ? qvparkModifyCameraIP(target, &ip[0]) : qvparkModifyServerIP(target, &ip[0]);
        } else if (action == "enable") {
            auto it = body.find("enable");
            // Only a JSON boolean will do: 0, 1 and "true" are refused.
            if (it == body.end() || !it->is_boolean()) throw Refused{"\"enable\" must be true or false"};
            rc = qvparkEnableCamera(target, it->get<bool>() ? 1 : 0);
        } else if (action == "stop_discern") {
            rc = qvparkStopCameraDiscern(target);
        } else {
            return CommandError(camera, action, "unknown action");
        }
    } catch (const Refused &r) {
        return CommandError(camera, action, r.why);
    }
    return json{{"ok", rc == 0}, {"camera", camera}, {"action", action}, {"code", rc}, {"meaning", Meaning(action, rc)}};
}

namespace {
// Uploaded and inline lists are kept for the imports that name them; the
// oldest beyond this many go, so that the directory does not grow forever.
constexpr size_t kKeptUploads = 32;

// Looks only at names of the form wl-*.csv, the ones StoreWhiteList makes, so lists with other
// names in the directory are left alone. A directory that cannot be opened counts as empty.
void PruneUploads(const std::string &dir)
{
    std::vector<std::pair<long long, std::string>> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st;
            if (n.rfind("wl-", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".csv") == 0 &&
                stat((dir + "/" + n).c_str(), &st) == 0)
                found.emplace_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                                   n.substr(0, n.size() - 4));
        }
        closedir(d);
    }
    if (found.size() <= kKeptUploads) return;
    std::sort(found.begin(), found.end());
    // With 34 lists found, i takes 0 and 1, which leaves the newest 32.
    for (size_t i = 0; i + kKeptUploads < found.size(); ++i) {
        unlink((dir + "/" + found[i].second + ".csv").c_str());
        // The converted copy goes with its CSV. If there is none, unlink fails and nothing else
        // happens.
        unlink((dir + "/" + found[i].second + ".txt").c_str());
    }
}
}  // namespace

// Replies with the id, the count of data rows, the detected encoding and an error or null. Pruning
// comes before the write, so the new list cannot be removed by its own call and the directory may
// hold one more than kKeptUploads.
json StoreWhiteList(const std::string &dir, const std::string &content)
{
    PruneUploads(dir);
    bool ascii = true;
    for (unsigned char c : content) ascii = ascii && c < 0x80;
    // Text that is neither ASCII nor valid UTF-8 is taken for GB2312 and written unchanged. Only
    // UTF-8 needs converting.
    std::string encoding = ascii ? "ascii" : IsUtf8(content) ? "utf-8" : "gb2312";
    std::string gb = content;
    if (encoding == "utf-8" && !Utf8ToGb(content, &gb))
        return json{{"upload", nullptr}, {"rows", 0}, {"encoding", encoding},
                    {"error", "the text holds characters GB2312 cannot represent"}};
    // The "wl-" prefix is what PruneUploads looks for; change both together.
    std::string id = "wl-" + RandomHex(8);
    std::string csv = dir + "/" + id + ".csv";
    std::string txt = dir + "/" + id + ".txt";
    if (!WriteFileAtomic(csv, gb, false))
        return json{{"upload", nullptr}, {"rows", 0}, {"encoding", encoding},
                    {"error", "cannot write into the white-list directory " + dir}};
    // Zeroed, so that a failure without a message reads as an empty text and the number is
    // reported instead.
    char err[128] = {};
    int rc = Csv2Txt(csv.c_str(), txt.c_str(), err);
    json out{{"upload", id}, {"encoding", encoding}, {"error", nullptr}};
    std::string converted;
    ReadFile(txt, &converted);
    size_t rows = 0;
    for (char c : converted) rows += c == '\n';
    // A last line without a newline counts too: "title\nA\nB" has two newlines and three lines, so
    // two rows.
    if (!converted.empty() && converted.back() != '\n') rows++;
    // The first line of the camera's file is the title line, not a plate.
    out["rows"] = rows > 0 ? rows - 1 : 0;
    if (rc != 0) {
        std::string msg;
        if (!GbToUtf8(err, &msg)) msg = "conversion failed";
        out["error"] = msg.empty() ? "conversion failed (" + std::to_string(rc) + ")" : msg;
        // A list that does not convert leaves neither file behind, and the id is withdrawn because
        // it would name nothing.
        unlink(txt.c_str());
        unlink(csv.c_str());
        out["upload"] = nullptr;
    }
    return out;
}

}  // namespace qvgw
