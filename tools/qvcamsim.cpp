// qvcamsim -- simulated licence-plate cameras on the command line.
//
// Each simulated camera connects to the SDK's server from its own 127.0.0.N
// address, goes through the connection handshake, sends plate results with a
// real JPEG picture and its tail record, re-sends lost pieces when asked,
// asks for the time, reports its signal and state flags, receives and
// verifies white lists, and prints every command it gets in readable form.
// At the end it prints a summary, with machine-readable key=value lines.
#include "camsim.h"
#include "describe.h"
#include "pcap.h"
#include "picture.h"
#include "replay.h"
#include "session.h"
#include "whitelist.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace camsim;
using Clock = std::chrono::steady_clock;

namespace {

// ---- options -----------------------------------------------------------------

struct Options {
    // Zero marks the option as not given: ParseOptions accepts 1 to 65535 and refuses to finish
    // while this is still 0.
    int port = 0;
    int cameras = 1;
    std::string firstIp = "127.0.0.2";
    bool oneAddress = false;
    std::string idPrefix;
    std::string version = "HWE.CN.VE.A.1.0";
    double rate = 1.0;          // plate results per second per camera
    // SimCamera::Run compares this with the number of plates started, not the number delivered,
    // and capture commands are served even when it is used up.
    long plates = -1;           // per camera; -1 no limit
    double duration = 10.0;     // seconds
    std::vector<std::string> plateTexts;   // UTF-8
    // A wish, not a promise: SendPlate raises it to the smallest picture that holds the JPEG and
    // tail record, and caps it at 1023 pieces.
    size_t pictureSize = 20000;
    std::vector<uint8_t> jpeg;  // the pictures' JPEG; empty: the 16x16 test one
    double loss = 0.0;
    double stateEvery = 5.0;
    double timeEvery = 5.0;
    double progressEvery = 5.0;
    int gateWaitMs = 500;
    unsigned seed = 1;
    bool quiet = false;
    std::string record;         // --record FILE
    std::string replay;         // --replay FILE
    bool fast = false;
    int answerWaitMs = 3000;
    // 0 means no port was chosen; RunReplay passes it on as it is.
    int capturePort = 0;
    std::string captureCamera;
};

// These texts are UTF-8 and are used only when no --plate was given. Each is one Chinese character
// and six ASCII characters, so 8 bytes in GB2312, inside the 14 that main allows.
const char *const kDefaultPlates[] = {"京A12345", "粤B12345", "沪C54321", "苏E99887",
                                      "浙A6K789", "川A0G123", "鲁B77777", "豫A52B01"};

void Usage(FILE *out)
{
    // The text is a printf format without arguments, so a literal percent sign added to it has to
    // be written twice.
    fprintf(out,
"usage: qvcamsim --port PORT [options]\n"
"\n"
"Simulates licence-plate cameras that connect to the SDK server on\n"
"127.0.0.1:PORT.  Camera k connects from its own address (the first address\n"
"plus k - 1), answers the handshake with its version text, then until the\n"
"end of the run sends plate results, asks for the time, reports its flags,\n"
"receives white lists and prints every command it gets.\n"
"\n"
"options:\n"
"  --port PORT         the server's port (required)\n"
"  --cameras N         number of cameras, 1 to 200 (default 1)\n"
"  --first-ip ADDR     address of camera 1 (default 127.0.0.2); camera k uses\n"
"                      ADDR + k - 1, all in 127.0.0.0/8\n"
"  --one-address       every camera connects from the first address (only\n"
"                      useful with --id-prefix: the server then tells cameras\n"
"                      apart by device ID)\n"
"  --id-prefix TEXT    camera k announces the device ID TEXT followed by k as\n"
"                      two digits (upper-case letters and digits, at most 11\n"
"                      characters in all); without it no ID is announced and\n"
"                      cameras are named by address\n"
"  --version TEXT      firmware version text (default HWE.CN.VE.A.1.0)\n"
"  --rate R            plate results per second per camera (default 1; 0 sends\n"
"                      plates only when the server triggers a capture)\n"
"  --plates N          plate results per camera, then only commands are served\n"
"                      (default: no limit)\n"
"  --duration S        length of the run in seconds (default 10)\n"
"  --plate TEXT        a plate text (UTF-8; sent as GB2312), may be repeated;\n"
"                      the cameras cycle through the list (default: eight\n"
"                      plates, 京A12345 粤B12345 沪C54321 苏E99887 浙A6K789\n"
"                      川A0G123 鲁B77777 豫A52B01)\n"
"  --jpeg FILE         the JPEG of every picture (default: a 16x16 test\n"
"                      picture); at most 1000000 bytes\n"
"  --picture-size B    bytes of each picture, JPEG and tail record (default\n"
"                      20000)\n"
"  --loss F            share of the picture pieces, 0 to 1, left out of the first\n"
"                      send; the camera sends them again when the server lists\n"
"                      them as missing (default 0)\n"
"  --state-every S     send a state report every S seconds (default 5; 0: only\n"
"                      when asked by a status query)\n"
"  --time-every S      ask for the time (Y and both Z forms) every S seconds and\n"
"                      check the answers (default 5; 0: never)\n"
"  --progress-every S  print a progress line every S seconds (default 5; 0: none)\n"
"  --gate-wait MS      after a delivered picture, wait up to MS ms for the\n"
"                      application's reaction before the next plate (default\n"
"                      500)\n"
"  --seed N            seed of the loss pattern (default 1)\n"
"  --quiet             do not print the commands received\n"
"  --record FILE       write each camera's session to FILE: what it sent and\n"
"                      received, with timing; a text record, or a capture\n"
"                      (classic pcap, readable by tcpdump and Wireshark) when\n"
"                      FILE ends in .pcap; with several cameras camera k\n"
"                      writes FILE with -k before the extension\n"
"  --help              this text\n"
"\n"
"replay (instead of simulating):\n"
"  --replay FILE       play the camera's side of a recorded session (a text\n"
"                      record, or a pcap or pcapng capture holding the\n"
"                      camera's TCP connection) from\n"
"                      --first-ip against the server on --port, answering\n"
"                      nothing on its own, and report where the server's\n"
"                      answers differ from the recorded ones\n"
"  --fast              do not keep the recorded pacing (each step still waits\n"
"                      for the server frames it waited for in the record)\n"
"  --answer-wait MS    longest wait for such frames (default 3000)\n"
"  --capture-port P    in a capture: the server's port (default: the port the\n"
"                      first connection in it was opened to)\n"
"  --capture-camera A  in a capture: take the connection of the camera at\n"
"                      address A (default: the first one)\n"
"  A replay ends with \"[qvcamsim replay]\" key=value lines: steps,\n"
"  steps_sent, answers_recorded, answers_replayed, answers_same, differences,\n"
"  then \"[end]\"; exit status 0 when the answers are the same, 1 when not,\n"
"  2 when FILE cannot be read or holds no session to replay (none that\n"
"  begins with the camera's handshake).\n"
"\n"
"The summary at the end holds, between \"[qvcamsim summary]\" and \"[end]\",\n"
"key=value lines: cameras, online, plates_sent, plates_delivered,\n"
"pieces_lost, pieces_resent, gate_open, led, voice, commands, state_reports,\n"
"status_queries, time_ok, time_bad, whitelists_verified, whitelists_bad,\n"
"latency_count, latency_median_ms, latency_p99_ms (plate-to-gate: from the\n"
"last piece of a picture sent to the gate-open command received), then one\n"
"camera= line and one whitelist= line per received white list.\n"
"Exit status: 0 when every camera came online, 1 otherwise, 2 for a usage\n"
"error.\n");
}

// Accepts text only when all of it is a number within lo to hi. On failure *out keeps its old
// value, so a default survives.
bool ParseDouble(const char *text, double lo, double hi, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // The range test is written as a negation because strtod also reads "nan": every comparison
    // with NaN is false, so the negated form refuses it, where v < lo || v > hi would let it
    // through.
    if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// Decimal counterpart of ParseDouble, with the same rule for *out. A number too large for long
// comes back from strtol as the largest long, which the range test refuses when hi is smaller than
// that.
bool ParseLong(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0 parsed, 1 help, 2 error.
int ParseOptions(int argc, char **argv, Options *o)
{
    // Prints the message and yields the error code, so a failed check can end parsing with a
    // single return statement.
    auto bad = [](const std::string &what) {
        fprintf(stderr, "qvcamsim: %s (see --help)\n", what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options without a value are handled first; whatever gets past them takes the next
        // argument. Help wins as soon as it is reached, but an error in an earlier argument is
        // reported instead.
        if (a == "--help" || a == "-h") return 1;
        if (a == "--quiet") { o->quiet = true; continue; }
        if (a == "--one-address") { o->oneAddress = true; continue; }
        if (a == "--fast") { o->fast = true; continue; }
        // At the end of the line a known option lacking its value and an unknown option look the
        // same here, hence the double wording.
        if (i + 1 >= argc) return bad(a + " needs a value or is unknown");
        // The next argument is consumed whatever it looks like: in "--port --quiet" the text
        // --quiet becomes the port's value and fails the number check.
        const char *v = argv[++i];
        long l = 0;
        if (a == "--port") {
            if (!ParseLong(v, 1, 65535, &l)) return bad("--port must be 1 to 65535");
            o->port = static_cast<int>(l);
        } else if (a == "--cameras") {
            if (!ParseLong(v, 1, 200, &l)) return bad("--cameras must be 1 to 200");
            o->cameras = static_cast<int>(l);
        } else if (a == "--first-ip") {
            in_addr addr;
            if (inet_pton(AF_INET, v, &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127)
                return bad("--first-ip must be an address in 127.0.0.0/8");
            o->firstIp = v;
        } else if (a == "--id-prefix") {
            o->idPrefix = v;
        } else if (a == "--version") {
            o->version = v;
        } else if (a == "--rate") {
            if (!ParseDouble(v, 0, 1000, &o->rate)) return bad("--rate must be 0 to 1000");
        } else if (a == "--plates") {
            // Parsed straight into the option because it is a long already. A value of 0 passes
            // and stops the timed plates altogether.
            if (!ParseLong(v, 0, 100000000, &o->plates)) return bad("--plates must be 0 or more");
        } else if (a == "--duration") {
            if (!ParseDouble(v, 0.1, 86400.0 * 30, &o->duration))
                return bad("--duration must be a positive number of seconds");
        } else if (a == "--plate") {
            o->plateTexts.push_back(v);
        } else if (a == "--jpeg") {
            FILE *f = fopen(v, "rb");
            if (!f) return bad(std::string("--jpeg: cannot read ") + v);
            uint8_t buf[65536];
            size_t n;
            o->jpeg.clear();
            // The size test ends the loop once the limit is passed, so a huge file is not loaded
            // whole: at most one buffer of 65536 bytes goes beyond the 1000000, and the check
            // below then refuses it.
            while ((n = fread(buf, 1, sizeof buf, f)) > 0 && o->jpeg.size() <= 1000000)
                o->jpeg.insert(o->jpeg.end(), buf, buf + n);
            fclose(f);
            const std::vector<uint8_t> &j = o->jpeg;
            // The length test has to come first, since the marker tests index the first two and
            // last two bytes.
            if (j.size() < 4 || j.size() > 1000000 || j[0] != 0xFF || j[1] != 0xD8 ||
                j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9)
                return bad("--jpeg must be a JPEG file (FF D8 ... FF D9) of at most 1000000 bytes");
        } else if (a == "--picture-size") {
            // 1047552 is 1023 times 1024, in step with the limit of 1023 pieces that SendPlate
            // applies.
            if (!ParseLong(v, 1, 1047552, &l)) return bad("--picture-size must be at most 1047552");
            o->pictureSize = static_cast<size_t>(l);
        } else if (a == "--loss") {
            if (!ParseDouble(v, 0, 1, &o->loss)) return bad("--loss must be 0 to 1");
        } else if (a == "--state-every") {
            if (!ParseDouble(v, 0, 86400, &o->stateEvery)) return bad("--state-every must be 0 or more");
        } else if (a == "--time-every") {
            if (!ParseDouble(v, 0, 86400, &o->timeEvery)) return bad("--time-every must be 0 or more");
        } else if (a == "--progress-every") {
            if (!ParseDouble(v, 0, 86400, &o->progressEvery)) return bad("--progress-every must be 0 or more");
        } else if (a == "--gate-wait") {
            if (!ParseLong(v, 0, 60000, &l)) return bad("--gate-wait must be 0 to 60000");
            o->gateWaitMs = static_cast<int>(l);
        } else if (a == "--record") {
            o->record = v;
        } else if (a == "--replay") {
            o->replay = v;
        } else if (a == "--answer-wait") {
            if (!ParseLong(v, 1, 600000, &l)) return bad("--answer-wait must be 1 to 600000");
            o->answerWaitMs = static_cast<int>(l);
        } else if (a == "--capture-port") {
            if (!ParseLong(v, 1, 65535, &l)) return bad("--capture-port must be 1 to 65535");
            o->capturePort = static_cast<int>(l);
        } else if (a == "--capture-camera") {
            in_addr addr;
            if (inet_pton(AF_INET, v, &addr) != 1) return bad("--capture-camera must be an IPv4 address");
            o->captureCamera = v;
        } else if (a == "--seed") {
            if (!ParseLong(v, 0, 0x7fffffff, &l)) return bad("--seed must be a number");
            o->seed = static_cast<unsigned>(l);
        } else {
            return bad("unknown option " + a);
        }
    }
    // Checks that involve several options wait until the loop is over, so the order on the command
    // line does not matter.
    if (o->port == 0) return bad("--port is required");
    if (!o->replay.empty() && !o->record.empty()) return bad("--replay and --record exclude each other");
    if (!o->idPrefix.empty()) {
        if (o->idPrefix.size() > 9) return bad("--id-prefix may have at most 9 characters");
        for (char c : o->idPrefix)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return bad("--id-prefix may hold only A to Z and 0 to 9");
    }
    // With a shared address the ID is the only thing that differs between cameras; without one
    // they would all have the same name.
    if (o->oneAddress && o->idPrefix.empty()) return bad("--one-address needs --id-prefix");
    in_addr first;
    inet_pton(AF_INET, o->firstIp.c_str(), &first);
    if (!o->oneAddress && (ntohl(first.s_addr) & 0xff) + o->cameras - 1 > 254 &&
        ((ntohl(first.s_addr) >> 8) & 0xff) == 255)
        return bad("not enough addresses after --first-ip");
    // One --plate replaces the whole default list. After this step the list is not empty, which
    // SendPlate needs because it takes the plate number modulo the list's size.
    if (o->plateTexts.empty())
        for (const char *p : kDefaultPlates) o->plateTexts.push_back(p);
    return 0;
}

// ---- helpers ------------------------------------------------------------------

std::string Utf8ToGb2312(const std::string &in)
{
    // Both callers rely on the result: main to refuse plates without a GB2312 form, SendPlate to
    // fill the header.
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == (iconv_t)-1) return in;
    // GB2312 needs no more bytes than UTF-8 (ASCII one for one, a Chinese character two for
    // three), so twice the input leaves ample room and the output cannot run out of space.
    std::string out(in.size() * 2 + 4, '\0');
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = &out[0];
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // An empty result stands for text that cannot be converted; main turns it into a usage error
    // before any camera starts.
    if (rc == (size_t)-1) return std::string();
    // Cuts off the unused part. "京A12345" has 9 bytes, so the buffer gets 22; 8 are written, 14
    // are left, and the string ends up 8 long.
    out.resize(out.size() - dstLeft);
    return out;
}

// first must be a valid dotted address, which ParseOptions has checked; the result of inet_pton is
// not looked at here.
std::string AddressPlus(const std::string &first, int k)
{
    in_addr a;
    inet_pton(AF_INET, first.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(k));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Keeps the fraction, which the latency figures need: 1500 microseconds give 1.5.
double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Big-endian 16-bit value at offset at, or 0 when the bytes are not there. HandleCommand can
// therefore read the types of a short payload without a length check: 0 matches none of the types
// it looks for.
uint16_t Be16(const std::vector<uint8_t> &p, size_t at)
{
    return p.size() >= at + 2 ? static_cast<uint16_t>(p[at] << 8 | p[at + 1]) : 0;
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double> &sorted, double q)
{
    // The caller must have sorted the values. For 200 values and q = 0.99 the rank is 198, so
    // element 197 is returned; an empty list gives 0, which the summary prints as it is.
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(std::ceil(q * sorted.size()));
    // q = 0 would give rank 0 and an index below the start; the min in the next statement guards
    // the other end.
    if (rank < 1) rank = 1;
    return sorted[std::min(rank, sorted.size()) - 1];
}

// Keeps lines from the camera threads and the progress thread whole. It is not recursive:
// PrintSummary and the end of RunReplay hold it and use printf directly, since calling Print there
// would deadlock.
std::mutex g_printMu;
// Set by the signal handler and polled by each camera's main loop, so an interrupted run still
// drains, closes its connections and prints the summary.
std::atomic<bool> g_stop{false};

// Does nothing but store the flag: printing or taking a lock is not allowed in a signal handler.
void OnSignal(int) { g_stop = true; }

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lock(g_printMu);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    // Flushed per line, so that a program reading the output through a pipe sees each event at
    // once and not when a buffer fills.
    fflush(stdout);
}

// ---- one camera -------------------------------------------------------------------

struct WhiteListResult {
    uint32_t headerSize = 0;
    // Data frames only; the header frame is not counted.
    uint16_t frames = 0;
    size_t bytes = 0;
    bool sizeOk = false;
    bool md5Ok = false;
    // Set when a new header arrived or the run ended before the last frame. Such a transfer counts
    // as bad even if size and digest agree.
    bool interrupted = false;
    std::string md5;
    // The first rule broken in this transfer, empty when there was none.
    std::string problem;
};

// Written by the camera's own thread through Update and copied out by Snapshot, so the progress
// thread can read while the camera is running.
struct Stats {
    // connected is set once the TCP connection stands, online only after the handshake, the
    // capability exchange and the time probe have all succeeded.
    bool connected = false, online = false, closedByServer = false;
    long platesSent = 0, platesDelivered = 0, piecesLost = 0, piecesResent = 0;
    long gateOpen = 0, led = 0, voice = 0, commands = 0, captures = 0;
    long stateReports = 0, statusQueries = 0, timeOk = 0, timeBad = 0;
    // Milliseconds from the last piece of a delivered picture to the first gate-open command after
    // it, in arrival order; Add sorts its own merged copy.
    std::vector<double> latencies;
    std::vector<WhiteListResult> whiteLists;
};

// One camera, driven by one thread that calls Run. Only stats_ is shared with other threads and
// guarded by mu_; the remaining changing members belong to the Run thread and need no lock. Record
// has to be called before that thread starts.
class SimCamera {
public:
    // camera_ is built from ip_, which works because ip_ is declared before it. Each lane gets its
    // own random sequence from the common seed: seed 1 and lane 3 give 7922, so a run with the
    // same seed draws the same losses.
    SimCamera(const Options &opt, int lane)
        : opt_(opt), lane_(lane),
          ip_(opt.oneAddress ? opt.firstIp : AddressPlus(opt.firstIp, lane - 1)),
          camera_(ip_), rng_(opt.seed * 7919u + static_cast<unsigned>(lane))
    {
        // The lane is padded to two digits: prefix GATE and lane 3 give GATE03. Without a prefix
        // id_ stays empty, and the address serves as the name.
        if (!opt.idPrefix.empty()) {
            char id[16];
            snprintf(id, sizeof id, "%s%02d", opt.idPrefix.c_str(), lane);
            id_ = id;
        }
        name_ = id_.empty() ? ip_ : id_;
    }

    // Blocks until the run time is over, the server closes the connection or a signal arrives, and
    // closes the camera itself on every path after a successful connect.
    void Run();
    // Writes the session to path (a capture when it ends in .pcap).
    bool Record(const std::string &path)
    {
        // The name has to be longer than the extension, so a file called just ".pcap" gets a text
        // record.
        bool pcap = path.size() > 5 && path.compare(path.size() - 5, 5, ".pcap") == 0;
        if (pcap) {
            // Held in a local pointer until it is open, so a failed Open leaves tap_ empty and
            // camera_ without a tap.
            auto t = std::make_unique<PcapTap>();
            if (!t->Open(path)) return false;
            tap_ = std::move(t);
        } else {
            auto t = std::make_unique<RecordTap>();
            if (!t->Open(path)) return false;
            tap_ = std::move(t);
        }
        // The camera gets a plain pointer; tap_ stays the owner.
        camera_.SetTap(tap_.get());
        return true;
    }
    // Returns a copy made under the lock, vectors included, so the caller can work on it while the
    // camera goes on counting.
    Stats Snapshot() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return stats_;
    }
    const std::string &Name() const { return name_; }
    const std::string &Ip() const { return ip_; }
    int Lane() const { return lane_; }

private:
    // Runs f with mu_ held. f must not call Update or Snapshot, since the mutex would be locked
    // twice by the same thread.
    template <typename F> void Update(F f)
    {
        std::lock_guard<std::mutex> lock(mu_);
        f(stats_);
    }
    // Silenced by --quiet. The failures in Run that end a camera before it is online go through
    // Print instead, so they appear in any case.
    void Say(const std::string &what)
    {
        if (!opt_.quiet) Print("lane %d (%s): %s", lane_, name_.c_str(), what.c_str());
    }

    bool SendPlate();
    void SendStateReport();
    void AskTime();
    bool ExchangeCapabilities();
    bool Probe();
    void ServeFrames(int waitMs);
    void HandleCommand(const Frame &f);
    void HandleWhiteList(const Frame &f);
    void FinishWhiteList(bool interrupted);

    // A reference, so the Options object must outlive the camera; main keeps it until all threads
    // are joined.
    const Options &opt_;
    int lane_;
    std::string ip_, id_, name_;
    std::unique_ptr<Tap> tap_;   // outlives camera_, which calls it
    Camera camera_;
    std::mt19937 rng_;
    mutable std::mutex mu_;
    Stats stats_;

    // Plates started, including failed and triggered ones. It picks the plate text and is what the
    // --plates limit is compared with.
    long plateNo_ = 0;
    uint32_t askNo_ = 0;
    // Stamp of the latest plate; together with lastCompleted_ it decides whether the next plate
    // may use the same second again.
    uint32_t lastStamp_ = 0;
    bool lastCompleted_ = true;
    int capturesDue_ = 0;       // capture commands not yet answered
    unsigned long serveCalls_ = 0;
    static constexpr size_t kKeepFrames = 20000;
    // True from a delivered plate until the next gate-open command. If no gate opens, the next
    // delivered plate restarts the measurement.
    bool gatePending_ = false;
    Clock::time_point gateStart_;

    // Exists only once the camera is online, and is replaced after each finished transfer.
    // ServeFrames uses it without a check, so it must not run earlier.
    std::unique_ptr<WhiteListReceiver> wl_;
    // Number of problems the receiver had noted when the header was handled; FinishWhiteList
    // reports the first one after these.
    size_t wlProblemBase_ = 0;
    bool wlActive_ = false;
};

// Goes through four stages: connect and prove that the server accepts the camera, run the timed
// work, drain late commands, close. The early returns leave online false, and that is what makes
// main's exit status 1.
void SimCamera::Run()
{
    if (!camera_.Connect(static_cast<uint16_t>(opt_.port))) {
        Print("lane %d (%s): cannot connect to 127.0.0.1:%d", lane_, ip_.c_str(), opt_.port);
        return;
    }
    Update([](Stats &s) { s.connected = true; });
    if (!camera_.Handshake(opt_.version, id_)) {
        Print("lane %d (%s): handshake not completed (version %s refused?)", lane_,
              name_.c_str(), opt_.version.c_str());
        camera_.Close();
        return;
    }
    // The server says nothing when it accepts a version; a refused camera
    // is disconnected when a later read brings its next frame (frames read
    // together with the version are still answered).  A time request sent
    // after the capability exchange was answered comes in a later read, so
    // its answer tells that the camera is online.
    if (!ExchangeCapabilities() || !Probe()) {
        Print("lane %d (%s): not accepted by the server (version %s%s)", lane_,
              name_.c_str(), opt_.version.c_str(),
              id_.empty() ? "" : ", or its device ID is already online");
        camera_.Close();
        return;
    }
    Update([](Stats &s) { s.online = true; });
    Say("online, version " + opt_.version);
    // Created before the first call of ServeFrames, which reads white-list frames through it.
    wl_.reset(new WhiteListReceiver(camera_));

    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::microseconds(static_cast<long long>(opt_.duration * 1e6));
    auto every = [](double s) { return std::chrono::microseconds(static_cast<long long>(s * 1e6)); };
    // Lanes start their plates spread over the first interval.
    Clock::time_point nextPlate = start;
    // With 4 cameras at rate 1 the lanes start at 0, 0.25, 0.5 and 0.75 s, so the server sees an
    // even stream instead of four plates at once.
    if (opt_.rate > 0)
        nextPlate += every((lane_ - 1) % std::max(1, opt_.cameras) / (opt_.rate * opt_.cameras));
    Clock::time_point nextState = start + every(opt_.stateEvery);
    // Half an interval ahead, so that with the default 5 s for both the time requests (2.5 s, 7.5
    // s) fall between the state reports (5 s, 10 s).
    Clock::time_point nextTime = start + every(opt_.timeEvery / 2);

    // Each pass does at most one job and starts over, so stop flag, end time and connection are
    // looked at again between jobs. Plates come before state reports, and those before time
    // requests.
    while (!g_stop && Clock::now() < end) {
        if (camera_.IsClosed()) {
            Update([](Stats &s) { s.closedByServer = true; });
            Say("the server closed the connection");
            break;
        }
        Clock::time_point now = Clock::now();
        bool platesLeft = opt_.plates < 0 || plateNo_ < opt_.plates;
        // A capture command is served whatever the rate, the schedule or the plate limit say; this
        // is how rate 0 still yields plates.
        if (capturesDue_ > 0 || (opt_.rate > 0 && platesLeft && now >= nextPlate)) {
            bool triggered = capturesDue_ > 0;
            if (triggered) capturesDue_--;
            // The schedule moves on from its previous point and not from now, so small delays do
            // not lower the average rate. A triggered plate does not move it, and a failed one
            // leaves it due.
            if (SendPlate()) {
                if (!triggered) nextPlate += every(1.0 / opt_.rate);
                if (gatePending_) ServeFrames(opt_.gateWaitMs);
            }
            // A delay of up to a second is made up by sending the next plates sooner; beyond that
            // the backlog is dropped.
            if (!triggered && nextPlate < Clock::now() - std::chrono::seconds(1))
                nextPlate = Clock::now();   // far behind: do not burst
            continue;
        }
        if (opt_.stateEvery > 0 && now >= nextState) {
            SendStateReport();
            nextState += every(opt_.stateEvery);
            continue;
        }
        if (opt_.timeEvery > 0 && now >= nextTime) {
            AskTime();
            nextTime += every(opt_.timeEvery);
            continue;
        }
        // Sleeps until the earliest job that is switched on, or the end of the run.
        Clock::time_point wake = end;
        if (opt_.rate > 0 && platesLeft) wake = std::min(wake, nextPlate);
        if (opt_.stateEvery > 0) wake = std::min(wake, nextState);
        if (opt_.timeEvery > 0) wake = std::min(wake, nextTime);
        // The cap of 200 ms bounds how long a stop signal or a closed connection goes unnoticed;
        // the lower bound keeps an overdue job from giving a negative wait.
        double waitMs = std::min(200.0, std::max(0.0, Ms(wake - Clock::now())));
        ServeFrames(static_cast<int>(waitMs));
    }
    // Take what the application still sends in answer to the last plates:
    // until a quiet moment, for two seconds at most.
    const Clock::time_point drainEnd = Clock::now() + std::chrono::seconds(2);
    auto notJ = [](const Frame &f) { return f.command != kJ; };
    // NothingFor has already done the waiting, so ServeFrames only needs to collect. Capture
    // commands that arrive now are counted but no longer answered with a plate.
    while (!camera_.IsClosed() && Clock::now() < drainEnd &&
           !camera_.NothingFor(notJ, 300))
        ServeFrames(0);
    // A transfer still open at the end is recorded as interrupted, so it shows up in the summary
    // instead of vanishing.
    if (wlActive_) FinishWhiteList(true);
    camera_.Close();
}

// Waits up to waitMs for the first frame from the server, then handles every
// frame that is there.  J answers are taken by the transfer itself.
void SimCamera::ServeFrames(int waitMs)
{
    auto notJ = [](const Frame &f) { return f.command != kJ; };
    // The wait covers white-list frames as well as commands, since both kinds are handled below.
    if (camera_.NothingFor(notJ, waitMs)) return;
    // Frames sit in two groups, white-list frames taken by the receiver and everything else. The
    // loop goes on until a pass finds neither, because more may arrive while one is being handled.
    for (;;) {
        bool any = false;
        while (auto f = wl_->NextFrame(0)) {
            HandleWhiteList(*f);
            any = true;
        }
        // White-list frames are left out here because the receiver has to see each of them to put
        // the file together; J frames stay for WaitAnswer.
        if (auto f = camera_.WaitFor([](const Frame &x) {
                return x.command != kJ && x.command != k151; }, 0)) {
            HandleCommand(*f);
            any = true;
        }
        if (!any) break;
    }
    // The camera keeps every frame it received; on long runs drop them once
    // in a while, at a moment when nothing is waiting to be handled.
    if (++serveCalls_ % 1000 == 0 && camera_.Received().size() > kKeepFrames &&
        camera_.NothingFor([](const Frame &) { return true; }, 0))
        camera_.ClearReceived();
}

// Sends the header, waits for its answer, then sends the pieces in rounds until the server answers
// the last piece with an empty payload. True only in that case. It blocks, and commands that
// arrive meanwhile wait for the next ServeFrames.
bool SimCamera::SendPlate()
{
    const std::string &plateUtf8 = opt_.plateTexts[plateNo_ % opt_.plateTexts.size()];
    // Raised after the text was picked, so the first plate uses list entry 0 while the values
    // below count from 1.
    plateNo_++;
    PlateHeader h;
    h.headerText = "QVCAMSIM LANE " + std::to_string(lane_);
    // Cycles through 1 to 5: plate 1 of lane 1 gives 1 + 2 % 5 = 3.
    h.color = static_cast<uint8_t>(1 + (plateNo_ + lane_) % 5);
    h.plate = Utf8ToGb2312(plateUtf8);
    // Stays within 80 to 99: plate 1 of lane 1 gives 80 + 8 = 88.
    h.confidence = static_cast<uint16_t>(80 + (plateNo_ * 7 + lane_) % 20);
    h.extraByte = static_cast<uint8_t>(lane_);
    TailValues tail;
    tail.minor = 2;
    tail.leadValue = static_cast<uint32_t>(plateNo_);
    // The coordinates depend on the lane, so results can be told apart: lane 3 gives 130, 400,
    // 350, 470.
    tail.coord[0] = 100 + 10 * static_cast<uint32_t>(lane_);
    tail.coord[1] = 400;
    tail.coord[2] = tail.coord[0] + 220;
    tail.coord[3] = 470;
    const std::vector<uint8_t> *jpeg = opt_.jpeg.empty() ? nullptr : &opt_.jpeg;
    // First raised so that JPEG and tail record fit, then capped at 1023 pieces.
    size_t size = std::max(opt_.pictureSize, MinPictureSize(&tail, jpeg));
    size = std::min<size_t>(size, 1023 * kPieceSize);
    std::vector<uint8_t> picture = BuildPicture(size, &tail, jpeg);
    // Taken from the finished picture and not from the option, because the size may have been
    // adjusted.
    h.imageSize = static_cast<uint32_t>(picture.size());
    std::vector<uint8_t> header = LongHeader(h);

    // The capture time in seconds; a restarted stamp would tell the server
    // to start the same picture again, so an unfinished one never repeats it.
    uint32_t stamp = static_cast<uint32_t>(time(nullptr));
    // If the plate with stamp 1000 was not finished and the clock still says 1000, this one gets
    // 1001. After a finished plate the same second may be used again.
    if (stamp <= lastStamp_ && !lastCompleted_) stamp = lastStamp_ + 1;
    lastStamp_ = stamp;
    // Stays false on every early return below, so a plate broken off halfway counts as unfinished
    // for the next stamp.
    lastCompleted_ = false;
    // Index 0 is the header, so the picture's pieces have the indexes 1 to count - 1.
    const uint16_t count = PacketCountFor(picture.size());
    const uint16_t last = static_cast<uint16_t>(count - 1);

    // Counted before anything is sent, so plates_sent minus plates_delivered shows the failures of
    // any kind.
    Update([](Stats &s) { s.platesSent++; });
    if (!SendHeader(camera_, stamp, count, header)) return false;
    // Without the single byte 00 in answer no piece is sent. The wait is at most 3 seconds.
    auto answer = WaitAnswer(camera_, stamp, 0, 3000);
    if (!answer || answer->payload != std::vector<uint8_t>{0x00}) {
        Say("plate " + plateUtf8 + ": the header was not answered with 00");
        return false;
    }
    std::bernoulli_distribution lose(opt_.loss);
    std::vector<uint16_t> toSend;
    // The last piece is kept out of the list: it closes every round and is not subject to loss,
    // because its answer is what tells the camera which pieces are missing.
    for (uint16_t i = 1; i < last; ++i) toSend.push_back(i);
    long lost = 0, resent = 0;
    bool first = true;
    Clock::time_point lastSent;
    // One first send and at most seven re-sends, so a server that keeps listing missing pieces
    // cannot hold the camera here for ever.
    for (int round = 0; round < 8; ++round) {
        for (uint16_t i : toSend) {
            // Loss applies to the first round only, and a random number is drawn only there, one
            // per piece. That keeps the pattern repeatable for a seed, however many re-sends
            // follow.
            if (first && lose(rng_)) { lost++; continue; }
            if (!first) resent++;
            if (!SendPiece(camera_, stamp, count, i, picture)) return false;
        }
        first = false;
        if (!SendPiece(camera_, stamp, count, last, picture)) return false;
        // Overwritten in each round, so the latency starts at the send that completed the picture,
        // not at the first attempt.
        lastSent = Clock::now();
        auto reply = WaitAnswer(camera_, stamp, last, 3000);
        if (!reply) break;
        // An empty payload means that the picture is complete; anything else has to be a list of
        // missing pieces.
        if (reply->payload.empty()) {
            lastCompleted_ = true;
            break;
        }
        // A list has a length divisible by 3; other lengths end the attempt before parsing.
        if (reply->payload.size() % 3 != 0) break;
        auto missing = ParseMissingList(reply->payload);
        if (!missing) break;
        // The next round sends just the pieces the server named, followed by the last one again.
        toSend = *missing;
    }
    Update([&](Stats &s) {
        s.piecesLost += lost;
        s.piecesResent += resent;
        if (lastCompleted_) s.platesDelivered++;
    });
    char line[200];
    snprintf(line, sizeof line, "plate %s sent: %zu bytes in %u pieces%s", plateUtf8.c_str(),
             picture.size(), count - 1u,
             lastCompleted_ ? (lost ? ", lost pieces re-sent" : "") : ", NOT completed");
    Say(line);
    if (lastCompleted_) {
        // Set only for delivered pictures, so a gate opened after a failed one does not start a
        // measurement of its own.
        gatePending_ = true;
        gateStart_ = lastSent;
    }
    return lastCompleted_;
}

// Used both for the timed reports and to answer a status query; the frame is the same.
void SimCamera::SendStateReport()
{
    // Entry type 0: signal flags; type 1: state flags.
    uint8_t signals = static_cast<uint8_t>((lane_ & 1) | 0x04);
    uint8_t states = 0x01;
    // The first four bytes are the types 0x000A and 0x0004, the pair that HandleCommand recognises
    // as a status query. The signal value depends on the lane: odd lanes send 0x05, even ones
    // 0x04.
    std::vector<uint8_t> p = {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, signals, 0x01, states};
    if (camera_.Send(kY, p)) Update([](Stats &s) { s.stateReports++; });
}

// False only when the request could not be sent or got no answer in 3 seconds. An answer with
// other content is reported but does not keep the camera from going online.
bool SimCamera::ExchangeCapabilities()
{
    // Each kind of request has its own range of stamps (0x40000000 here, 0x48000000 in Probe,
    // 0x50000000 in AskTime), so an answer is matched by its stamp and a late one is not taken for
    // another's.
    uint32_t ts = static_cast<uint32_t>(0x40000000u + lane_);
    if (!camera_.Send(kY, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, ts)) return false;
    auto r = camera_.WaitFor([ts](const Frame &f) { return f.command == kY && f.timeStamp == ts; }, 3000);
    if (!r) return false;
    bool ok = r->payload.size() == 200 && Be16(r->payload, 4) == 1 && Be16(r->payload, 6) == 2;
    Say(ok ? "capability exchange answered with 1, 2"
           : "capability exchange: unexpected answer " + Hex(r->payload));
    return true;
}

// Must follow ExchangeCapabilities, so that its request reaches the server in a later read than
// the version text. The content of the answer does not matter here; AskTime checks that.
bool SimCamera::Probe()
{
    uint32_t ts = static_cast<uint32_t>(0x48000000u + lane_);
    if (!camera_.Send(kY, {0x00, 0x0B, 0x00, 0x01}, ts)) return false;
    auto r = camera_.WaitFor([ts](const Frame &f) { return f.command == kY && f.timeStamp == ts; }, 3000);
    return r.has_value() && !camera_.IsClosed();
}

// Seconds between a "YYYYMMDDhhmmss" local time text and now.
bool TimeTextNearNow(const std::string &t)
{
    // Guards the fixed-width fields below; sscanf alone would accept shorter text, such as a
    // single digit for the seconds.
    if (t.size() < 14) return false;
    struct tm tmv = {};
    if (sscanf(t.c_str(), "%4d%2d%2d%2d%2d%2d", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday,
               &tmv.tm_hour, &tmv.tm_min, &tmv.tm_sec) != 6)
        return false;
    // struct tm counts years from 1900 and months from 0: 20240131 becomes year 124, month 0, day
    // 31.
    tmv.tm_year -= 1900;
    tmv.tm_mon -= 1;
    // Lets mktime find out whether summer time applies; with the 0 left by the initialiser, a
    // summer time would come out an hour off and fail the comparison.
    tmv.tm_isdst = -1;
    time_t when = mktime(&tmv);
    // Up to 5 seconds either way are accepted. Server and simulator have to use the same time
    // zone, since the text is local time.
    return when != (time_t)-1 && std::labs(static_cast<long>(when - time(nullptr))) <= 5;
}

// Asks in three forms one after the other, waiting for each answer before the next request, and
// counts each as good or bad. A failed send ends the round without counting.
void SimCamera::AskTime()
{
    struct Ask {
        uint8_t command;
        std::vector<uint8_t> payload;
    };
    const Ask asks[] = {{kY, {0x00, 0x0B, 0x00, 0x01}},
                        {kZ, {0x00, 0x0F, 0x00, 0x02, 0x07}},
                        {kZ, {0x00, 0x0F, 0x00, 0x04}}};
    for (size_t k = 0; k < 3; ++k) {
        // The lane sits above bit 20 and a running number below it: the first request of lane 2
        // has stamp 0x50200000. Even lane 200 stays below 2 to the 32nd, and the number wraps
        // within its 20 bits.
        uint32_t ts = 0x50000000u + (static_cast<uint32_t>(lane_) << 20) + (askNo_++ & 0xFFFFFu);
        if (!camera_.Send(asks[k].command, asks[k].payload, ts)) return;
        uint8_t cmd = asks[k].command;
        auto r = camera_.WaitFor([ts, cmd](const Frame &f) {
            return f.command == cmd && f.timeStamp == ts; }, 3000);
        bool ok = false;
        if (r) {
            const std::vector<uint8_t> &p = r->payload;
            // An answer repeats the two types of its request. The size test comes first, because
            // std::equal reads four bytes of p.
            bool head = p.size() >= 4 && std::equal(asks[k].payload.begin(),
                                                    asks[k].payload.begin() + 4, p.begin());
            // The first form has its 14 digits at offset 4. The second is 23 bytes: four of types,
            // 07, "01|", 14 digits and ";". In both, the size is tested before the text is cut
            // out, so the iterators stay inside the payload.
            if (k == 0)
                ok = head && p.size() == 200 &&
                     TimeTextNearNow(std::string(p.begin() + 4, p.begin() + 18));
            else if (k == 1)
                ok = head && p.size() == 23 && p[4] == 0x07 && p[5] == '0' && p[6] == '1' &&
                     p[7] == '|' && p[22] == ';' &&
                     TimeTextNearNow(std::string(p.begin() + 8, p.begin() + 22));
            else {
                // The third form gives seconds since 1970 as decimal text ending at a zero byte.
                // The loop also stops at the end of the payload, so a missing zero does no harm.
                std::string digits;
                for (size_t i = 4; i < p.size() && p[i]; ++i) digits += static_cast<char>(p[i]);
                ok = head && p.size() == 15 && !digits.empty() &&
                     std::labs(atol(digits.c_str()) - static_cast<long>(time(nullptr))) <= 5;
            }
        }
        // An unanswered request counts as bad too, since ok starts out false.
        Update([ok](Stats &s) { ok ? s.timeOk++ : s.timeBad++; });
        if (!ok) Say(r ? "time answer not as expected: " + Hex(r->payload) : "time request not answered");
    }
}

// Counts one command, prints it, and answers it where an answer is due. White-list frames do not
// come here.
void SimCamera::HandleCommand(const Frame &f)
{
    std::string text = Describe(f);
    const std::vector<uint8_t> &p = f.payload;
    uint16_t mainType = Be16(p, 0), subType = Be16(p, 2);
    // Taken before the lock and the printing, so that waiting for other threads does not add to
    // the latency.
    Clock::time_point now = Clock::now();
    Update([&](Stats &s) {
        s.commands++;
        if (f.command == kR) {
            s.gateOpen++;
            // A gate opened without a preceding plate is counted but gives no latency value.
            if (gatePending_) s.latencies.push_back(Ms(now - gateStart_));
        } else if (f.command == kP || (f.command == kZ && mainType == 0x0003) ||
                   (f.command == kZ && mainType == 0x000F && subType == 0x0001)) {
            s.led++;
        } else if (f.command == kZ && mainType == 0x000F && (subType == 0x0007 || subType == 0x0009)) {
            s.voice++;
        } else if (f.command == kY && mainType == 0x000A && subType == 0x0004) {
            s.statusQueries++;
        } else if (f.command == kG) {
            s.captures++;
        }
    });
    // Cleared by the first gate-open command, so a second one for the same plate adds no latency.
    // No lock is needed, as only this thread uses the flag.
    if (f.command == kR) gatePending_ = false;
    Say(text);
    // Only the bare query of four bytes is answered; a longer payload with the same types is
    // counted but gets no report.
    if (f.command == kY && mainType == 0x000A && subType == 0x0004 && p.size() == 4)
        SendStateReport();
    // The plate is only noted here and sent by the next pass of Run's loop, so SendPlate, which
    // waits for answers of its own, does not run in the middle of serving frames.
    if (f.command == kG) capturesDue_++;
}

// Called for each frame that the receiver has already taken in; it opens a result at the header,
// answers the frame and closes the result at the last one.
void SimCamera::HandleWhiteList(const Frame &f)
{
    if (f.packetIndex == 0) {
        if (wlActive_) FinishWhiteList(true);
        wlActive_ = true;
        wlProblemBase_ = wl_->Problems().size();
        Say(Describe(f));
    }
    // Nobody calls SetStatus here, so the answer is the default 0, 0. It goes out before the
    // digest is computed, which keeps the server from waiting for that.
    wl_->Ack(f);
    // With a count of 5 the last index is 4. The sum is done in int, so index 65535 does not wrap
    // to 0.
    bool last = f.packetIndex != 0 && f.packetIndex + 1 == f.packetCount;
    if (last && wlActive_) FinishWhiteList(false);
}

// Turns the receiver's state into a result, stores and prints it, then starts a fresh receiver.
// Everything has to be read from wl_ before that replacement.
void SimCamera::FinishWhiteList(bool interrupted)
{
    WhiteListResult r;
    r.headerSize = wl_->HeaderSize();
    r.frames = static_cast<uint16_t>(wl_->FrameSizes().size());
    r.bytes = wl_->Data().size();
    r.sizeOk = wl_->HaveHeader() && r.bytes == r.headerSize;
    // Computed over the bytes as they arrived and compared with the header's digest; without a
    // header neither check can pass.
    r.md5Ok = wl_->HaveHeader() && Md5(wl_->Data()) == wl_->HeaderDigest();
    r.md5 = Md5Hex(wl_->Data());
    r.interrupted = interrupted;
    const std::vector<std::string> &problems = wl_->Problems();
    // Only the first problem is kept, as later ones are often consequences of it.
    if (problems.size() > wlProblemBase_) r.problem = problems[wlProblemBase_];
    Update([&](Stats &s) { s.whiteLists.push_back(r); });
    char line[300];
    // snprintf cuts an overlong problem text to fit the buffer; the stored result keeps all of it.
    snprintf(line, sizeof line, "white list %s: %zu of %u bytes in %u data frames, size %s, MD5 %s%s%s",
             interrupted ? "interrupted" : "received", r.bytes, r.headerSize, r.frames,
             r.sizeOk ? "ok" : "WRONG", r.md5Ok ? "ok" : "WRONG", r.problem.empty() ? "" : "; ",
             r.problem.c_str());
    Say(line);
    wlActive_ = false;
    // A new receiver drops the old file, header and problems. The reference problems points into
    // the old one and must not be used after this.
    wl_.reset(new WhiteListReceiver(camera_));
    wlProblemBase_ = 0;
}

// ---- summary ---------------------------------------------------------------------

struct Totals {
    int online = 0;
    Stats sum;
    // Every recorded transfer falls into exactly one of the two; an interrupted one or one with a
    // problem is bad.
    int wlVerified = 0, wlBad = 0;
};

// Takes the snapshots one after the other, so during a run the totals may mix slightly different
// moments. After the threads are joined they are exact.
Totals Add(const std::vector<std::unique_ptr<SimCamera>> &cams)
{
    Totals t;
    for (const auto &c : cams) {
        Stats s = c->Snapshot();
        t.online += s.online;
        t.sum.platesSent += s.platesSent;
        t.sum.platesDelivered += s.platesDelivered;
        t.sum.piecesLost += s.piecesLost;
        t.sum.piecesResent += s.piecesResent;
        t.sum.gateOpen += s.gateOpen;
        t.sum.led += s.led;
        t.sum.voice += s.voice;
        t.sum.commands += s.commands;
        t.sum.stateReports += s.stateReports;
        t.sum.statusQueries += s.statusQueries;
        t.sum.timeOk += s.timeOk;
        t.sum.timeBad += s.timeBad;
        t.sum.latencies.insert(t.sum.latencies.end(), s.latencies.begin(), s.latencies.end());
        for (const auto &w : s.whiteLists)
            (w.sizeOk && w.md5Ok && !w.interrupted && w.problem.empty()) ? t.wlVerified++ : t.wlBad++;
    }
    // Percentile needs sorted values, and PrintSummary takes the last one as the maximum.
    std::sort(t.sum.latencies.begin(), t.sum.latencies.end());
    return t;
}

void PrintSummary(const std::vector<std::unique_ptr<SimCamera>> &cams, double seconds)
{
    // Totals are gathered before the print lock is taken, so the two kinds of lock are not held
    // together.
    Totals t = Add(cams);
    std::lock_guard<std::mutex> lock(g_printMu);
    const std::vector<double> &lat = t.sum.latencies;
    printf("\nqvcamsim: %.1f s, %d of %zu cameras online, %ld plates sent, %ld delivered, "
           "%ld gates opened, %d white lists verified\n",
           seconds, t.online, cams.size(), t.sum.platesSent, t.sum.platesDelivered,
           t.sum.gateOpen, t.wlVerified);
    // lat.back() is undefined on an empty list; the key=value lines further down print 0 in that
    // case.
    if (!lat.empty())
        printf("qvcamsim: plate-to-gate latency over %zu gates: median %.2f ms, p99 %.2f ms, "
               "max %.2f ms\n", lat.size(), Percentile(lat, 0.5), Percentile(lat, 0.99), lat.back());
    printf("[qvcamsim summary]\n");
    printf("seconds=%.1f\n", seconds);
    printf("cameras=%zu\n", cams.size());
    printf("online=%d\n", t.online);
    printf("plates_sent=%ld\n", t.sum.platesSent);
    printf("plates_delivered=%ld\n", t.sum.platesDelivered);
    printf("pieces_lost=%ld\n", t.sum.piecesLost);
    printf("pieces_resent=%ld\n", t.sum.piecesResent);
    printf("gate_open=%ld\n", t.sum.gateOpen);
    printf("led=%ld\n", t.sum.led);
    printf("voice=%ld\n", t.sum.voice);
    printf("commands=%ld\n", t.sum.commands);
    printf("state_reports=%ld\n", t.sum.stateReports);
    printf("status_queries=%ld\n", t.sum.statusQueries);
    printf("time_ok=%ld\n", t.sum.timeOk);
    printf("time_bad=%ld\n", t.sum.timeBad);
    printf("whitelists_verified=%d\n", t.wlVerified);
    printf("whitelists_bad=%d\n", t.wlBad);
    printf("latency_count=%zu\n", lat.size());
    printf("latency_median_ms=%.3f\n", Percentile(lat, 0.5));
    printf("latency_p99_ms=%.3f\n", Percentile(lat, 0.99));
    for (const auto &c : cams) {
        Stats s = c->Snapshot();
        // Each camera line is followed by its own white-list lines, so a reader can also relate
        // them by position.
        printf("camera=%s lane=%d address=%s online=%d plates_sent=%ld plates_delivered=%ld "
               "gate_open=%ld led=%ld voice=%ld whitelists=%zu\n",
               c->Name().c_str(), c->Lane(), c->Ip().c_str(), s.online ? 1 : 0, s.platesSent,
               s.platesDelivered, s.gateOpen, s.led, s.voice, s.whiteLists.size());
        for (const auto &w : s.whiteLists)
            printf("whitelist=%s size=%u bytes=%zu frames=%u size_ok=%d md5_ok=%d verified=%d md5=%s\n",
                   c->Name().c_str(), w.headerSize, w.bytes, w.frames, w.sizeOk ? 1 : 0,
                   w.md5Ok ? 1 : 0,
                   (w.sizeOk && w.md5Ok && !w.interrupted && w.problem.empty()) ? 1 : 0,
                   w.md5.c_str());
    }
    printf("[end]\n");
    fflush(stdout);
}

// FILE for camera lane of cameras: FILE itself for one camera, else with
// "-lane" before the extension.
std::string RecordPath(const std::string &file, int lane, int cameras)
{
    // A single camera keeps the name exactly as given.
    if (cameras == 1) return file;
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    // A dot counts as the start of an extension only inside the file name and not as its first
    // character. For lane 2, "out.pcap" becomes "out-2.pcap", which Record still sees as a
    // capture; "run.d/out" becomes "run.d/out-2" and ".rec" becomes ".rec-2".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return file + "-" + std::to_string(lane);
    return file.substr(0, dot) + "-" + std::to_string(lane) + file.substr(dot);
}

// Reads the recording, checks that it can be replayed, plays it and compares. No SimCamera is
// involved. Status 2 stands for an unusable file and is returned before anything is sent.
int RunReplay(const Options &opt)
{
    Session session;
    std::string error;
    CaptureChoice choice;
    choice.serverPort = static_cast<uint16_t>(opt.capturePort);
    choice.cameraIp = opt.captureCamera;
    if (!ReadSession(opt.replay, choice, &session, &error)) {
        fprintf(stderr, "qvcamsim: %s: %s\n", opt.replay.c_str(), error.c_str());
        return 2;
    }
    for (const std::string &n : session.notes) Print("replay: note: %s", n.c_str());
    if (!Replayable(session, &error)) {
        fprintf(stderr, "qvcamsim: %s: %s\n", opt.replay.c_str(), error.c_str());
        return 2;
    }
    ReplayOptions ro;
    ro.port = static_cast<uint16_t>(opt.port);
    ro.sourceIp = opt.firstIp;
    ro.fast = opt.fast;
    ro.answerWaitMs = opt.answerWaitMs;
    size_t steps = 0;
    // Adds 1 for each event the camera sent; the comparison yields 0 for the others.
    for (const SessionEvent &e : session.events) steps += e.kind == SessionEvent::kSent;
    Print("replay: %s, camera %s to server port %u: %zu steps, %zu server frames recorded; "
          "from %s to 127.0.0.1:%d%s", opt.replay.c_str(), session.cameraIp.c_str(),
          session.serverPort, steps, RecordedAnswers(session).size(), opt.firstIp.c_str(),
          opt.port, opt.fast ? ", fast" : ", recorded pacing");
    // Progress messages obey --quiet, while the differences and the result below are printed in
    // any case.
    ReplayResult r = Replay(session, ro, [&opt](const std::string &s) {
        if (!opt.quiet) Print("replay: %s", s.c_str());
    });
    for (const std::string &d : r.differences) Print("replay: DIFFERENCE: %s", d.c_str());
    Print("replay: %s: %zu of %zu server frames the same, %zu replayed, %zu differences",
          r.Same() ? "same answers" : "answers DIFFER", r.sameFrames, r.recordedFrames,
          r.replayedFrames, r.differences.size());
    // From here on printf is used directly, because Print would try to take the same lock; in
    // return the block stays in one piece.
    std::lock_guard<std::mutex> lock(g_printMu);
    printf("[qvcamsim replay]\nsteps=%zu\nsteps_sent=%zu\nanswers_recorded=%zu\n"
           "answers_replayed=%zu\nanswers_same=%zu\ndifferences=%zu\n[end]\n",
           r.chunksTotal, r.chunksSent, r.recordedFrames, r.replayedFrames, r.sameFrames,
           r.differences.size());
    fflush(stdout);
    return r.Same() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == 1) { Usage(stdout); return 0; }
    if (parsed != 0) return 2;
    // Checked here once, so that SendPlate can convert the same texts later without looking for
    // failure.
    for (const std::string &p : opt.plateTexts)
        if (Utf8ToGb2312(p).empty() || Utf8ToGb2312(p).size() > 14) {
            fprintf(stderr, "qvcamsim: plate %s has no GB2312 form of 1 to 14 bytes\n", p.c_str());
            return 2;
        }
    struct sigaction sa = {};
    // The same handler serves both signals; the rest of sa is zero, so no flags are set.
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the server has closed then fails with an error that the camera can
    // handle, instead of killing the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!opt.replay.empty()) return RunReplay(opt);

    Print("qvcamsim: %d camera(s) to 127.0.0.1:%d for %.1f s, %.2f plates/s each, "
          "loss %.2f", opt.cameras, opt.port, opt.duration, opt.rate, opt.loss);
    std::vector<std::unique_ptr<SimCamera>> cams;
    // All cameras and their record files are set up before any thread starts, so a file that
    // cannot be written ends the program before the first connection.
    for (int k = 1; k <= opt.cameras; ++k) {
        cams.emplace_back(new SimCamera(opt, k));
        std::string path = RecordPath(opt.record, k, opt.cameras);
        if (!opt.record.empty() && !cams.back()->Record(path)) {
            fprintf(stderr, "qvcamsim: cannot write %s\n", path.c_str());
            return 2;
        }
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    // Each thread holds a reference to an element of cams, so the vector must not grow or shrink
    // until the threads are joined.
    for (auto &c : cams) threads.emplace_back([&c] { c->Run(); });

    std::atomic<bool> done{false};
    // Wakes every 50 ms instead of sleeping a whole interval, so the join at the end does not have
    // to wait for the next progress line. With an interval of 0 it only watches for done.
    std::thread progress([&] {
        Clock::time_point next = start + std::chrono::milliseconds(
            static_cast<long long>(opt.progressEvery * 1000));
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (opt.progressEvery <= 0 || Clock::now() < next) continue;
            next += std::chrono::milliseconds(static_cast<long long>(opt.progressEvery * 1000));
            Totals t = Add(cams);
            Print("progress %.0f s: %d/%zu online, %ld plates sent, %ld delivered, %ld gates "
                  "opened, %d white lists verified", Ms(Clock::now() - start) / 1000, t.online,
                  cams.size(), t.sum.platesSent, t.sum.platesDelivered, t.sum.gateOpen,
                  t.wlVerified);
        }
    });
    // The order matters: the cameras finish first, then the progress thread is told to stop and
    // joined, so no progress line can appear after the summary.
    for (auto &t : threads) t.join();
    done = true;
    progress.join();
    PrintSummary(cams, Ms(Clock::now() - start) / 1000);
    Totals t = Add(cams);
    // Judges only whether the cameras came online; lost plates or bad white lists show in the
    // summary but do not change the exit status.
    return t.online == static_cast<int>(cams.size()) ? 0 : 1;
}
