// parking_app -- a small car-park gate application on libqvpark.
//
// It listens for cameras on a port, sends a white list to every camera that
// comes online, and for each plate result opens the gate, shows the plate on
// the LED display and greets the driver when the plate is in the white list;
// otherwise the display shows "非授权车辆" (vehicle not authorised).  At exit
// it prints a summary block that scripts can read.
//
// Uses only the public header and compiles as C++98.  Texts to and from the
// library are GB2312; this program prints UTF-8.
#include <qvpark.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The library's words for a result (GB2312 in this program's text mode),
// for a UTF-8 terminal.
std::string Words(const char *function, int rc)
{
    // qvparkErrorText's words are converted into this buffer; a negative result from the
    // conversion gives "?" so that callers always have something to print.
    char out[512];
    if (qvparkGb2312ToUtf8(qvparkErrorText(function, rc), out, sizeof out) < 0) return "?";
    return out;
}


// ---- options -----------------------------------------------------------------

struct Options {
    int port;
    std::string whiteList;
    std::string pictures;   // empty: pictures not saved
    std::string logDir;     // empty: the library's default directory
    int logLevel;
    std::string workDir;    // empty: a new directory under /tmp
    int duration;           // seconds; 0 = until Ctrl-C / SIGTERM
    int keepDays;           // retention of pictures and logs; 0 = no bound
    // MiB of pictures; 0 = no bound. If keepDays is 0 as well, main lifts the 1024 MiB bound on
    // the logs too; with only one of them 0 that bound stays.
    int keepMb;
    bool byId;
    bool quiet;
};

// The summary keys listed in this text are the ones PrintSummary prints, so a key added or renamed
// there has to change here too.
void Usage(FILE *out)
{
    fprintf(out,
"usage: parking_app [options] PORT WHITELIST.csv\n"
"\n"
"Listens for cameras on PORT.  Every camera that comes online gets the white\n"
"list WHITELIST.csv (a CSV export with a plate column titled \"车牌号码\" or\n"
"\"carPlate\", GB2312 text) and is asked for its signal and state flags.\n"
"For every plate result:\n"
"  registered plate    open the gate, show the plate on the LED display and\n"
"                      announce it;\n"
"  any other plate     show \"非授权车辆\" on the LED display.\n"
"\n"
"options:\n"
"  --pictures DIR   save every picture below DIR/CaptureImage/ (default: off)\n"
"  --log DIR        directory of the library's daily log file\n"
"                   (default: the Log directory beside this program)\n"
"  --log-level N    log level 1 (fatal only) to 7 (everything); default 4\n"
"  --keep-days N    remove the library's pictures and log files older than\n"
"                   N days (default 30; 0: keep them however old)\n"
"  --keep-mb N      and the oldest pictures beyond N MiB (default 20480;\n"
"                   0: no bound; the logs are kept below 1024 MiB)\n"
"  --work DIR       directory for the white-list copy and its converted TXT\n"
"                   form (default: a new directory under /tmp)\n"
"  --duration S     stop by itself after S seconds (default: run until\n"
"                   Ctrl-C or SIGTERM)\n"
"  --id             name cameras by device ID instead of IPv4 address\n"
"  --quiet          print only errors and the summary\n"
"  --help           this text\n"
"\n"
"At exit a block between \"[summary]\" and \"[end]\" lists, one key=value\n"
"per line: cameras, plates, registered, unregistered, gates_opened,\n"
"led_shown, announced, state_reports, pictures_saved, one picture= line per\n"
"saved picture, imports_started, imports_done, imports_refused,\n"
"imports_failed, and one import= line per camera.\n"
"Exit status: 0 after a clean stop, 1 when the server could not start or the\n"
"white list could not be read, 2 for a usage error.\n");
}

// Takes the whole text as one decimal number within lo..hi. "12x" fails because end stops at the
// x, an empty text because end never moves, and a number too long for a long through errno. On
// failure *out keeps its old value, so a default set before the call survives.
bool ParseInt(const char *text, int lo, int hi, int *out)
{
    char *end = 0;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a bad number.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// 0 parsed, 1 --help, 2 error (message printed).
int ParseOptions(int argc, char **argv, Options *o)
{
    // The string members need no default here: they start empty, and empty means the option was
    // not given.
    o->port = 0;
    o->logLevel = 4;
    o->duration = 0;
    o->keepDays = 30;
    o->keepMb = 20480;
    o->byId = false;
    o->quiet = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") return 1;
        if (a == "--id") { o->byId = true; continue; }
        if (a == "--quiet") { o->quiet = true; continue; }
        if (a == "--pictures" || a == "--log" || a == "--log-level" ||
            a == "--work" || a == "--duration" || a == "--keep-days" ||
            a == "--keep-mb") {
            if (!hasValue) {
                fprintf(stderr, "parking_app: %s needs a value\n", a.c_str());
                return 2;
            }
            // Steps past the value, so the loop never looks at it as an option: "--keep-days -1"
            // reaches ParseInt and gets the range message, not "unknown option".
            const char *v = argv[++i];
            if (a == "--pictures") o->pictures = v;
            else if (a == "--log") o->logDir = v;
            else if (a == "--work") o->workDir = v;
            else if (a == "--keep-days") {
                if (!ParseInt(v, 0, 36500, &o->keepDays)) {
                    fprintf(stderr, "parking_app: --keep-days must be 0 to 36500\n");
                    return 2;
                }
            } else if (a == "--keep-mb") {
                if (!ParseInt(v, 0, 2147483647, &o->keepMb)) {
                    fprintf(stderr, "parking_app: --keep-mb must be 0 or more\n");
                    return 2;
                }
            } else if (a == "--log-level") {
                if (!ParseInt(v, 1, 7, &o->logLevel)) {
                    fprintf(stderr, "parking_app: --log-level must be 1 to 7\n");
                    return 2;
                }
            } else if (!ParseInt(v, 1, 86400 * 365, &o->duration)) {
                // --duration is the one name of the list above without a branch of its own. An
                // option added to that list needs its branch before this one, or its value is read
                // as a duration. 0 is refused here; running without end is the default instead.
                fprintf(stderr, "parking_app: --duration must be a number of seconds\n");
                return 2;
            }
            continue;
        }
        // A lone "-" passes as a positional argument. Options and positionals may be mixed in any
        // order.
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "parking_app: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
        positional.push_back(a);
    }
    if (positional.size() != 2) {
        fprintf(stderr, "parking_app: expected PORT and WHITELIST.csv (see --help)\n");
        return 2;
    }
    if (!ParseInt(positional[0].c_str(), 1, 65535, &o->port)) {
        fprintf(stderr, "parking_app: PORT must be 1 to 65535\n");
        return 2;
    }
    o->whiteList = positional[1];
    return 0;
}

// ---- text helpers ---------------------------------------------------------------

std::string ToUtf8(const char *gb)
{
    if (!gb || !*gb) return std::string();
    char out[512];
    // A failed conversion leaves what was converted; good enough for display.
    gb2312Toutf8(const_cast<char *>(gb), (unsigned)strlen(gb), out, sizeof out - 1);
    // The converter was offered 511 bytes, so this last one is out of its reach and ends the
    // string even when the text was cut.
    out[sizeof out - 1] = '\0';
    return out;
}

// Unlike ToUtf8, a failed conversion gives an empty string and not the part converted so far,
// since the result is compared with list titles or spoken by a camera.
std::string ToGb2312(const char *utf8)
{
    char out[512];
    if (utf8Togb2312(const_cast<char *>(utf8), (int)strlen(utf8), out,
                     (int)sizeof out - 1) != 0)
        return std::string();
    out[sizeof out - 1] = '\0';
    return out;
}

// CSV fields of one line: quoted fields with "" for a quote, ',' separators.
std::vector<std::string> SplitCsv(const std::string &line)
{
    // Works on bytes, which suits GB2312: both bytes of a Chinese character are above 0x7F, so
    // neither can be taken for a comma or a quote. An empty line has no fields, and a comma at the
    // very end adds none: "A,,"  gives "A" and "". Callers must therefore check the size before
    // they index.
    std::vector<std::string> fields;
    size_t i = 0, n = line.size();
    while (i < n) {
        std::string f;
        if (line[i] == '"') {
            ++i;
            while (i < n) {
                if (line[i] == '"') {
                    // Two quotes inside a quoted field stand for one, so "a""b" reads as a"b. A
                    // single quote ends the field, and whatever follows it up to the comma is
                    // dropped.
                    if (i + 1 < n && line[i + 1] == '"') { f += '"'; i += 2; continue; }
                    ++i;
                    break;
                }
                f += line[i++];
            }
            while (i < n && line[i] != ',') ++i;
        } else {
            while (i < n && line[i] != ',') f += line[i++];
        }
        fields.push_back(f);
        if (i < n) ++i;   // the comma
    }
    return fields;
}

bool ReadFile(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    // After an error *out holds the part read so far.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteFile(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // in the test so that the file is closed even after a short fwrite.
    return fclose(f) == 0 && ok;
}

// Plates (GB2312 bytes) of the white list's plate column.
bool LoadPlates(const std::string &csv, std::set<std::string> *plates, std::string *err)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < csv.size()) {
        size_t nl = csv.find('\n', start);
        // A last line without a newline ends at the end of the text; start then goes past the size
        // and the loop stops.
        if (nl == std::string::npos) nl = csv.size();
        std::string line = csv.substr(start, nl - start);
        // Files with CR LF line ends would otherwise keep the CR in their last column, and a plate
        // there would never equal the one a camera reports.
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        lines.push_back(line);
        start = nl + 1;
    }
    if (lines.empty()) { *err = "the file is empty"; return false; }
    std::string titleCn = ToGb2312("车牌号码");
    std::vector<std::string> header = SplitCsv(lines[0]);
    int column = -1;
    // There is no break, so if several columns match, the last one is used.
    for (size_t k = 0; k < header.size(); ++k)
        if (header[k] == titleCn || header[k] == "carPlate") column = (int)k;
    if (column < 0) { *err = "no column titled 车牌号码 or carPlate"; return false; }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = SplitCsv(lines[i]);
        // Rows too short to have the column and rows with an empty plate are skipped; a plate
        // listed twice is stored once. A list with a header and no plates is still accepted, and
        // then no car is registered.
        if ((int)f.size() > column && !f[column].empty()) plates->insert(f[column]);
    }
    return true;
}

const char *ColourName(int code)
{
    switch (code) {
    case QV_PLATE_WHITE: return "white";
    case QV_PLATE_BLACK: return "black";
    case QV_PLATE_BLUE: return "blue";
    case QV_PLATE_YELLOW: return "yellow";
    case QV_PLATE_GREEN: return "green";
    default: return "unknown colour";
    }
}

const char *ImportStateName(int state)
{
    switch (state) {
    case QV_WL_NONE: return "none";
    case QV_WL_STARTED: return "started";
    case QV_WL_SENDING: return "sending";
    case QV_WL_REFUSED: return "refused by the camera";
    case QV_WL_DONE: return "done";
    case QV_WL_FAILED: return "failed";
    default: return "unknown";
    }
}

// ---- shared state (callbacks run on the library's receive thread) ---------------

struct ImportInfo {
    int state;       // last state seen (QV_WL_*)
    // Percent as given by the end callback; 0 until then, because PollImports prints what it reads
    // but does not store it here.
    int progress;
    // Last percentage PollImports printed; -1 at the start so that 0 % is printed once too.
    int lastPrinted;
    bool ended;      // the progress callback reported its end
};

struct Counters {
    int plates, registered, unregistered, gatesOpened, ledShown, announced;
    int stateReports, importsStarted;
};

// Guards the counters, g_pictures, g_imports, g_camerasSeen and the printed lines, which the main
// thread and the callbacks share. It is not recursive, and commands to cameras are sent without
// it, so a callback can take it while the main thread is inside such a call. g_opt, g_plates and
// g_welcomeGb need no lock: main fills them before SocketInit.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
Options g_opt;
std::set<std::string> g_plates;          // read-only once the server runs
std::string g_welcomeGb;                 // "欢迎光临" in GB2312
Counters g_count;
std::vector<std::string> g_pictures;
// By camera name, one entry each: a camera that comes back gets a fresh entry in place of its old
// one.
std::map<std::string, ImportInfo> g_imports;
// Every camera that has been online during the run, for the summary; the set of those online now
// is local to main.
std::set<std::string> g_camerasSeen;
volatile sig_atomic_t g_stop = 0;

// Only sets the flag: locking a mutex or printing is not allowed in a signal handler. The main
// loop looks at the flag and does the stopping.
void OnSignal(int) { g_stop = 1; }

// One output line with a time prefix; callers hold g_mu.
void Say(const char *format, ...)
{
    // --quiet silences these lines only; errors go to stderr and PrintSummary uses printf
    // directly. The line is put out in several calls, so without g_mu two threads could mix
    // theirs.
    if (g_opt.quiet) return;
    time_t now = time(0);
    struct tm tmv;
    localtime_r(&now, &tmv);
    printf("[%02d:%02d:%02d] ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// Decides, sends the camera its commands, and only then takes g_mu once to count and print. The
// results wait in locals until that point, so the main thread is not held up while commands are
// under way.
void OnPlate(char *camera, unsigned char *image, int imageSize,
                        char *imagePath, int plateColor, char *plateNumber,
                        int plateConfidence, char *plateHeaderText,
                        int plateExtraByte, int c1, int c2, int c3, int c4)
{
    (void)image; (void)plateHeaderText; (void)plateExtraByte;
    std::string plate = plateNumber ? plateNumber : "";
    // An empty plate is never registered. The comparison is byte by byte, which works because the
    // list and the camera's text are both GB2312.
    bool registered = !plate.empty() && g_plates.count(plate) > 0;
    std::string action;
    int opened = 0, shown = 0, spoken = 0;
    // Commands may be sent right here, on the library's thread.
    if (registered) {
        // The three commands do not depend on each other: a gate that fails to open still gets its
        // display and its announcement, and each success is counted on its own.
        int rc = qvparkOpen(camera);
        if (rc == 0) { opened = 1; action = "gate opened"; }
        else { char t[48]; snprintf(t, sizeof t, "gate open failed (%d)", rc); action = t; }
        if (qvparkLedShow(camera, plateNumber) == 0) { shown = 1; action += ", LED shows the plate"; }
        // Joined as GB2312 on both sides; converting one half to UTF-8 would give the camera a
        // mixed text.
        std::string words = plate + g_welcomeGb;
        if (qvBroadcastContent(camera, 0, const_cast<char *>(words.c_str())) == 0) {
            spoken = 1;
            action += ", announced";
        }
    } else {
        if (qvparkLedShow_Z3(camera, 0, 1, 4) == 0) { shown = 1; action = "LED shows 非授权车辆"; }
        else action = "not authorised (LED command failed)";
    }
    struct stat st;
    // A path alone is not enough: the picture is listed in the summary only if the file is there
    // now.
    bool saved = imagePath && imagePath[0] && stat(imagePath, &st) == 0;

    pthread_mutex_lock(&g_mu);
    g_count.plates++;
    if (registered) g_count.registered++; else g_count.unregistered++;
    g_count.gatesOpened += opened;
    g_count.ledShown += shown;
    g_count.announced += spoken;
    if (saved) g_pictures.push_back(imagePath);
    // ToUtf8 returns a temporary string that lives until this call ends, so its c_str() may be
    // used here but must not be kept.
    Say("plate %s %s (%s, confidence %d, %d bytes, position %d,%d,%d,%d) %s: %s",
        camera, plate.empty() ? "(none)" : ToUtf8(plate.c_str()).c_str(),
        ColourName(plateColor), plateConfidence, imageSize, c1, c2, c3, c4,
        registered ? "registered" : "not registered", action.c_str());
    if (saved) Say("  picture %s", imagePath);
    pthread_mutex_unlock(&g_mu);
}

// Counts and prints one report. CameraOnline asks for one with qvparkQueryStatus whenever a camera
// comes online.
void OnDeviceState(char *camera, unsigned char *signalFlags,
                              unsigned char *stateFlags)
{
    pthread_mutex_lock(&g_mu);
    g_count.stateReports++;
    Say("state %s: signals %d %d %d %d, states %d %d", camera, signalFlags[0],
        signalFlags[1], signalFlags[2], signalFlags[3], stateFlags[0], stateFlags[1]);
    pthread_mutex_unlock(&g_mu);
}

void OnWhiteListEnd(char *camera, int progress, int state)
{
    pthread_mutex_lock(&g_mu);
    ImportInfo &info = g_imports[camera];
    info.state = state;
    info.progress = progress;
    // From here on PollImports leaves this camera out, so no progress line follows the final one.
    info.ended = true;
    Say("white list %s: %s at %d%%", camera, ImportStateName(state), progress);
    pthread_mutex_unlock(&g_mu);
}

// ---- main loop ------------------------------------------------------------------------

void CameraOnline(char *name, const std::string &whiteListCopy)
{
    // Starts empty, so if no version is filled in the line below prints "?".
    char version[20] = "";
    qvparkGetVersion(name, version);
    // The import may end (its callback) before this function returns:
    // the entry is made first, under the lock the callback takes too.
    pthread_mutex_lock(&g_mu);
    g_camerasSeen.insert(name);
    Say("camera %s online (firmware %s)", name, version[0] ? version : "?");
    ImportInfo info;
    info.state = QV_WL_STARTED;
    info.progress = 0;
    info.lastPrinted = -1;
    info.ended = false;
    // Replaces the entry of an earlier connection. A camera that drops out and returns may thus
    // count twice in imports_started and still have one import= line, that of its latest import.
    g_imports[name] = info;
    pthread_mutex_unlock(&g_mu);
    // Called without g_mu, because OnWhiteListEnd takes it on the library's thread and may run
    // before this call returns.
    int rc = qvparkImportWhiteList(name, whiteListCopy.c_str());
    pthread_mutex_lock(&g_mu);
    // An import that never started must not stay in the map: PollImports would keep asking about
    // it and the summary would count it as failed.
    if (rc != 0)
        g_imports.erase(name);
    if (rc == 0) {
        g_count.importsStarted++;
        Say("white list %s: import started", name);
    } else {
        int sys = qvparkLastSystemError();
        Say("white list %s: import not started (%d): %s%s%s", name, rc,
            Words("qvparkImportWhiteList", rc).c_str(), sys != 0 ? ": " : "",
            sys != 0 ? strerror(sys) : "");
    }
    pthread_mutex_unlock(&g_mu);
    qvparkQueryStatus(name);
}

void PollImports()
{
    // Collects the names under the lock and asks the library without it, so callbacks are not held
    // up while the cameras are queried one by one.
    std::vector<std::string> names;
    pthread_mutex_lock(&g_mu);
    for (std::map<std::string, ImportInfo>::iterator it = g_imports.begin();
         it != g_imports.end(); ++it)
        if (!it->second.ended) names.push_back(it->first);
    pthread_mutex_unlock(&g_mu);
    for (size_t i = 0; i < names.size(); ++i) {
        int progress = 0, state = 0;
        if (qvparkQueryWhiteListProgress(const_cast<char *>(names[i].c_str()),
                                         &progress, &state) != 0)
            continue;
        pthread_mutex_lock(&g_mu);
        // The entry still exists, since only CameraOnline erases entries and it runs on this same
        // thread.
        ImportInfo &info = g_imports[names[i]];
        // Checked again because the end callback may have run since the names were collected. Only
        // changes are printed: readings of 0, 0, 35, 35 and 80 give three lines.
        if (!info.ended && progress != info.lastPrinted &&
            (state == QV_WL_STARTED || state == QV_WL_SENDING)) {
            info.lastPrinted = progress;
            Say("white list %s: %s, %d%%", names[i].c_str(), ImportStateName(state), progress);
        }
        pthread_mutex_unlock(&g_mu);
    }
}

void PrintSummary()
{
    pthread_mutex_lock(&g_mu);
    int done = 0, refused = 0, failed = 0;
    for (std::map<std::string, ImportInfo>::iterator it = g_imports.begin();
         it != g_imports.end(); ++it) {
        // Sorts each entry into exactly one of the three, so done, refused and failed add up to
        // the number of import= lines. An import still running at exit has state QV_WL_STARTED and
        // counts as failed.
        if (it->second.state == QV_WL_DONE) done++;
        else if (it->second.state == QV_WL_REFUSED) refused++;
        else failed++;   // failed, or never finished
    }
    // Plain printf and not Say, so the block appears with --quiet too and without time prefixes
    // that a script would have to strip.
    printf("[summary]\n");
    printf("cameras=%d\n", (int)g_camerasSeen.size());
    printf("plates=%d\n", g_count.plates);
    printf("registered=%d\n", g_count.registered);
    printf("unregistered=%d\n", g_count.unregistered);
    printf("gates_opened=%d\n", g_count.gatesOpened);
    printf("led_shown=%d\n", g_count.ledShown);
    printf("announced=%d\n", g_count.announced);
    printf("state_reports=%d\n", g_count.stateReports);
    printf("pictures_saved=%d\n", (int)g_pictures.size());
    for (size_t i = 0; i < g_pictures.size(); ++i) printf("picture=%s\n", g_pictures[i].c_str());
    printf("imports_started=%d\n", g_count.importsStarted);
    printf("imports_done=%d\n", done);
    printf("imports_refused=%d\n", refused);
    printf("imports_failed=%d\n", failed);
    for (std::map<std::string, ImportInfo>::iterator it = g_imports.begin();
         it != g_imports.end(); ++it)
        printf("import=%s state=%d progress=%d\n", it->first.c_str(),
               it->second.state, it->second.progress);
    printf("[end]\n");
    fflush(stdout);
    pthread_mutex_unlock(&g_mu);
}

int ServerError(int rc)
{
    // Read before anything is printed, so that no later call can change it.
    int sys = qvparkLastSystemError();
    fprintf(stderr, "parking_app: cannot listen on port %d: %s (%d)%s%s\n", g_opt.port,
            Words("SocketInit", rc).c_str(), rc, sys != 0 ? ": " : "",
            sys != 0 ? strerror(sys) : "");
    return 1;
}

}  // namespace

// The order matters: the plates, the greeting and the callbacks are in place before SocketInit,
// since a camera may report as soon as the port is open. After that the main thread only compares
// the list of cameras about once a second, while plates are handled on the library's thread.
int main(int argc, char **argv)
{
    // Line by line even into a pipe or a file, where stdout would otherwise be held back in
    // blocks. It must come before the first output.
    setvbuf(stdout, 0, _IOLBF, 0);
    int parsed = ParseOptions(argc, argv, &g_opt);
    if (parsed == 1) { Usage(stdout); return 0; }
    if (parsed != 0) return 2;
    memset(&g_count, 0, sizeof g_count);
    g_welcomeGb = ToGb2312("欢迎光临");

    // The white list: our own copy in the work directory, so the TXT file the
    // library converts it into lands there and never goes stale.
    std::string csv, err;
    // Read once; the plates checked at the gate and the copy sent to the cameras come from the
    // same bytes, even if the file is edited meanwhile.
    if (!ReadFile(g_opt.whiteList, &csv)) {
        fprintf(stderr, "parking_app: cannot read %s: %s\n", g_opt.whiteList.c_str(), strerror(errno));
        return 1;
    }
    if (!LoadPlates(csv, &g_plates, &err)) {
        fprintf(stderr, "parking_app: %s: %s\n", g_opt.whiteList.c_str(), err.c_str());
        return 1;
    }
    std::string work = g_opt.workDir;
    if (work.empty()) {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/parking_app.XXXXXX";
        if (!mkdtemp(tmpl)) { perror("parking_app: mkdtemp"); return 1; }
        work = tmpl;
    } else if (mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "parking_app: cannot make %s: %s\n", work.c_str(), strerror(errno));
        return 1;
    }
    std::string copy = work + "/whitelist.csv";
    // A --work directory from an earlier run may still hold the TXT form of an older list. Usually
    // there is none, so the result is not checked.
    unlink((work + "/whitelist.txt").c_str());
    if (!WriteFile(copy, csv)) {
        fprintf(stderr, "parking_app: cannot write %s\n", copy.c_str());
        return 1;
    }

    // The TXT twin of the white list lands next to our copy.
    if (qvparkSetWhiteListWorkDir(work.c_str()) != 0) {
        fprintf(stderr, "parking_app: white-list work directory %s: %s\n", work.c_str(),
                strerror(qvparkLastSystemError()));
        return 1;
    }
    InitQVRecvImageCallbackFun(OnPlate);
    InitQVQueryDeviceStateCallbackFun(OnDeviceState);
    InitQVQueryWhiteListProgressCallbackFun(OnWhiteListEnd);
    if (g_opt.byId) qvparkSetCommunicateWay(QV_NAME_BY_ID);
    qvparkEnableSaveLog(1, g_opt.logLevel, QV_SENDER_SERVER | QV_SENDER_CLIENT,
                        g_opt.logDir.empty() ? 0 : const_cast<char *>(g_opt.logDir.c_str()));
    if (!g_opt.pictures.empty()) {
        // The result is ignored because the directory often exists already; if it could not be
        // made, the next call reports it.
        mkdir(g_opt.pictures.c_str(), 0755);
        if (qvparkEnableSaveImage(1, const_cast<char *>(g_opt.pictures.c_str())) < 0) {
            fprintf(stderr, "parking_app: picture directory %s does not exist\n",
                    g_opt.pictures.c_str());
            return 1;
        }
    }

    // A lane writes a few GB of pictures a month: bounded unless asked not to.
    qvparkSetRetention(g_opt.keepDays, g_opt.keepMb,
                       g_opt.keepDays == 0 && g_opt.keepMb == 0 ? 0 : 1024);

    // Installed before SocketInit, so a Ctrl-C during the start only sets g_stop: the loop below
    // is skipped, and the server is still closed and the summary printed.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, 0);
    sigaction(SIGTERM, &sa, 0);
    // Writing to a pipe or socket whose other end has closed would otherwise end the whole
    // process; ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);

    int rc = SocketInit(g_opt.port);
    if (rc != 0) return ServerError(rc);
    pthread_mutex_lock(&g_mu);
    Say("%s listening on port %d; white list %s with %d registered plates",
        qvparkGetSDKVersion(), g_opt.port, g_opt.whiteList.c_str(), (int)g_plates.size());
    pthread_mutex_unlock(&g_mu);

    // Names found in the previous round. It starts empty, so each camera in the first round counts
    // as new and gets the white list.
    std::set<std::string> online;
    time_t started = time(0);
    while (!g_stop) {
        if (g_opt.duration > 0 && time(0) - started >= g_opt.duration) break;
        static char buffers[QV_MAX_CAMERAS][16];
        char *names[QV_MAX_CAMERAS];
        for (int i = 0; i < QV_MAX_CAMERAS; ++i) names[i] = buffers[i];
        int n = getQVCAMinfo(names, QV_MAX_CAMERAS);
        std::set<std::string> now;
        for (int i = 0; i < n; ++i) {
            now.insert(names[i]);
            if (!online.count(names[i])) CameraOnline(names[i], copy);
        }
        for (std::set<std::string>::iterator it = online.begin(); it != online.end(); ++it)
            if (!now.count(*it)) {
                pthread_mutex_lock(&g_mu);
                Say("camera %s offline", it->c_str());
                pthread_mutex_unlock(&g_mu);
            }
        online = now;
        PollImports();
        // About a second between rounds, in ten slices: a signal handled on another thread does
        // not interrupt this sleep, but the flag is seen within about 100 ms.
        for (int t = 0; t < 10 && !g_stop; ++t) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, 0);
        }
    }

    pthread_mutex_lock(&g_mu);
    Say(g_stop ? "stopping (signal)" : "stopping (duration reached)");
    pthread_mutex_unlock(&g_mu);
    SocketClose();   // waits for the library's threads: no callback after this
    // Comes after SocketClose so that the counters no longer change and the totals agree with the
    // lines listed below them.
    PrintSummary();
    return 0;
}
