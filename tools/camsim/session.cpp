// Text records of a camera session, and reading a session from a record or
// a capture.
#include "session.h"

#include "pcap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace camsim {

namespace {

// Converts a camera session to and from text, and writes that text live. WriteSessionText and
// RecordTap share WriteLine, so both give the form ReadText takes apart. ReadSession empties the
// caller's Session, looks at the first bytes and hands the file to ReadText or to the capture
// reader. RecordTap needs Open before the session starts; Connected then sets the zero of the
// clock that later lines are timed by.
const char kMagic[] = "qvcamsim session 1";

void WriteLine(FILE *f, double seconds, const char *what, const uint8_t *p, size_t n)
{
    fprintf(f, "%.6f %s", seconds, what);
    for (size_t i = 0; i < n; ++i)
        fprintf(f, " %02x", p[i]);
    fputc('\n', f);
}

// Appends to *out, so bytes before a bad token stay there. An event line without bytes is accepted
// and leaves *out empty.
bool ParseHex(std::istringstream &in, std::vector<uint8_t> *out)
{
    std::string h;
    while (in >> h) {
        char *end = nullptr;
        unsigned long v = strtoul(h.c_str(), &end, 16);
        // The length test refuses "5" and "0fb". The range test is needed as well: strtoul turns
        // "-1" into a huge value rather than stopping at the sign.
        if (h.size() != 2 || *end != '\0' || v > 0xFF) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool ReadText(const std::string &text, Session *session, std::string *error)
{
    std::istringstream lines(text);
    std::string line;
    int no = 0;
    // no counts blank and comment lines too, so the number in the message is the one an editor
    // shows.
    auto fail = [&](const std::string &why) {
        if (error) *error = "line " + std::to_string(no) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++no;
        // getline leaves the carriage return of a CRLF file in place, and the exact comparison
        // with kMagic below would fail on it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (no == 1) {
            if (line != kMagic) return fail("not a qvcamsim session record");
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string first, what;
        in >> first;
        if (first == "camera" || first == "server") {
            std::string ip;
            unsigned port = 0;
            if (!(in >> ip >> port) || port > 65535) return fail("bad " + first + " line");
            (first == "camera" ? session->cameraIp : session->serverIp) = ip;
            (first == "camera" ? session->cameraPort : session->serverPort) =
                static_cast<uint16_t>(port);
            continue;
        }
        char *end = nullptr;
        double t = strtod(first.c_str(), &end);
        if (end == first.c_str() || *end != '\0' || !(in >> what)) return fail("bad event line");
        SessionEvent e;
        e.seconds = t;
        // The connect is no event: it is only the zero the other times count from, and
        // WriteSessionText puts the line back by itself.
        if (what == "connect") continue;
        if (what == ">" || what == "<") {
            e.kind = what == ">" ? SessionEvent::kSent : SessionEvent::kReceived;
            if (!ParseHex(in, &e.bytes)) return fail("bad hex byte");
        } else if (what == "close") {
            e.kind = SessionEvent::kClosedByCamera;
        } else if (what == "closed") {
            e.kind = SessionEvent::kClosedByServer;
        } else {
            return fail("unknown event " + what);
        }
        // Events go straight into the caller's session, so after a failure on a later line it
        // still holds the events read before.
        session->events.push_back(std::move(e));
    }
    if (no == 0) return fail("empty file");
    return true;
}

}  // namespace

bool WriteSessionText(const Session &s, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s\ncamera %s %u\nserver %s %u\n0.000000 connect\n", kMagic,
            s.cameraIp.c_str(), s.cameraPort, s.serverIp.c_str(), s.serverPort);
    for (const SessionEvent &e : s.events) {
        const char *what = e.kind == SessionEvent::kSent       ? ">"
                           : e.kind == SessionEvent::kReceived ? "<"
                           : e.kind == SessionEvent::kClosedByCamera ? "close"
                                                                     : "closed";
        WriteLine(f, e.seconds, what, e.bytes.data(), e.bytes.size());
    }
    // A full disk may show only when the buffer is written out, so both results count. ok stands
    // on the right of && so that fclose runs even after a failed flush.
    bool ok = fflush(f) == 0;
    return fclose(f) == 0 && ok;
}

bool ReadSession(const std::string &path, const CaptureChoice &choice, Session *session,
                 std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    *session = Session();
    // Compares 18 bytes, without the terminating zero. This only picks the reader: a first line
    // ending in "session 10" gets through here and is refused by ReadText.
    if (bytes.size() >= sizeof kMagic - 1 &&
        memcmp(bytes.data(), kMagic, sizeof kMagic - 1) == 0)
        return ReadText(std::string(bytes.begin(), bytes.end()), session, error);
    return ReadPcapSession(bytes, choice, session, error);
}

// ---- RecordTap --------------------------------------------------------------------

RecordTap::~RecordTap()
{
    if (file_ != nullptr) fclose(file_);
}

bool RecordTap::Open(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ != nullptr) fclose(file_);
    file_ = fopen(path.c_str(), "w");
    if (file_ == nullptr) return false;
    fprintf(file_, "%s\n", kMagic);
    fflush(file_);
    return true;
}

// The caller holds mu_. Locking here again would deadlock, as std::mutex is not recursive.
void RecordTap::Line(const char *what, const uint8_t *p, size_t n)
{
    if (file_ == nullptr) return;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    WriteLine(file_, t, what, p, n);
    fflush(file_);
}

void RecordTap::Connected(const std::string &localIp, uint16_t localPort,
                          const std::string &remoteIp, uint16_t remotePort)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ == nullptr) return;
    // Set before the connect line is written, so that line's own time comes out close to zero.
    start_ = std::chrono::steady_clock::now();
    fprintf(file_, "camera %s %u\nserver %s %u\n", localIp.c_str(), localPort,
            remoteIp.c_str(), remotePort);
    Line("connect", nullptr, 0);
}

void RecordTap::Sent(const uint8_t *p, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    Line(">", p, n);
}

void RecordTap::Received(const uint8_t *p, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    Line("<", p, n);
}

void RecordTap::Closed(bool byServer)
{
    std::lock_guard<std::mutex> lock(mu_);
    Line(byServer ? "closed" : "close", nullptr, 0);
}

}  // namespace camsim
