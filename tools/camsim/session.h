// session.h -- one camera's recorded session: every chunk of bytes it sent
// and received, with the time since the connection was made.
//
// Two files hold a session: the simulator's text record (format below,
// written as the session goes by RecordTap) and a classic libpcap capture
// (pcap.h; pcapng is read too).  ReadSession reads any of them.
//
// Text record, one line per event, fields separated by one blank:
//
//   qvcamsim session 1                      first line, format version
//   camera 127.0.0.2 40312                  camera address and port
//   server 127.0.0.1 9000                   server address and port
//   0.000000 connect
//   0.000105 > fb 00 00 00 01 43 ...        bytes the camera sent (one write)
//   0.000890 < fb 00 00 00 01 43 ...        bytes the camera received (one read)
//   1.250000 close                          the camera closed the connection
//   1.250000 closed                         the server closed it (instead)
//
// Times are seconds since the connect, with microseconds.  Lines that start
// with '#' and empty lines are ignored.
#ifndef CAMSIM_SESSION_H
#define CAMSIM_SESSION_H

#include "camsim.h"

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace camsim {

struct SessionEvent {
    enum Kind { kSent, kReceived, kClosedByCamera, kClosedByServer };
    Kind kind = kSent;
    double seconds = 0;
    std::vector<uint8_t> bytes;
};

struct Session {
    std::string cameraIp, serverIp;
    uint16_t cameraPort = 0, serverPort = 0;
    std::vector<SessionEvent> events;
    std::vector<std::string> notes;   // what reading a capture passed over
};

// Writes the session as a text record; false when the file cannot be written.
bool WriteSessionText(const Session &session, const std::string &path);

// Which connection of a capture to take: the server's port (0: the port a
// connection was opened to, from its SYN) and the camera's address ("" any).
// The first connection that fits is taken.
struct CaptureChoice {
    uint16_t serverPort = 0;
    std::string cameraIp;
};

// A text record or a pcap file (told apart by the first bytes).  False with
// a reason in *error when the file cannot be read or holds no session.
bool ReadSession(const std::string &path, const CaptureChoice &choice,
                 Session *session, std::string *error);

// Writes the text record while a Camera's session goes on; each line is
// flushed, so a run that is cut short leaves what happened up to then.
class RecordTap : public Tap {
public:
    ~RecordTap() override;
    bool Open(const std::string &path);
    void Connected(const std::string &localIp, uint16_t localPort,
                   const std::string &remoteIp, uint16_t remotePort) override;
    void Sent(const uint8_t *p, size_t n) override;
    void Received(const uint8_t *p, size_t n) override;
    void Closed(bool byServer) override;

private:
    void Line(const char *what, const uint8_t *p, size_t n);
    std::mutex mu_;
    FILE *file_ = nullptr;
    std::chrono::steady_clock::time_point start_;
};

// Hands every call on to several taps (a text record and a capture at once).
class TeeTap : public Tap {
public:
    explicit TeeTap(std::vector<Tap *> taps) : taps_(std::move(taps)) {}
    void Connected(const std::string &localIp, uint16_t localPort,
                   const std::string &remoteIp, uint16_t remotePort) override
    {
        for (Tap *t : taps_) t->Connected(localIp, localPort, remoteIp, remotePort);
    }
    void Sent(const uint8_t *p, size_t n) override { for (Tap *t : taps_) t->Sent(p, n); }
    void Received(const uint8_t *p, size_t n) override { for (Tap *t : taps_) t->Received(p, n); }
    void Closed(bool byServer) override { for (Tap *t : taps_) t->Closed(byServer); }

private:
    std::vector<Tap *> taps_;
};

}  // namespace camsim

#endif  // CAMSIM_SESSION_H
