// camsim.h -- a simulated camera: a TCP client speaking the frame protocol.
//
// It has its own encoder and decoder (nothing is shared with the library's
// codec), so tests check the library against an independent reading of the
// wire format.  Each Camera binds its own 127.0.0.N source address before it
// connects, because the library names cameras by their address.
//
// A background reader thread collects every frame the library sends.  Tests
// wait for frames with WaitFor/WaitForCommand (each frame is handed out once)
// or look at everything with Received().
#ifndef CAMSIM_H
#define CAMSIM_H

#include <stdint.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace camsim {

// Command codes the simulator uses by name.
enum : uint8_t {
    kB = 0x42, kC = 0x43, kD = 0x44, kE = 0x45, kF = 0x46, kG = 0x47,
    kJ = 0x4A, kL = 0x4C, kM = 0x4D, kO = 0x4F, kP = 0x50, kQ = 0x51,
    kR = 0x52, kV = 0x56, kY = 0x59, kZ = 0x5A,
    k129 = 0x81, k130 = 0x82, k151 = 0x97,
};

struct Frame {
    uint32_t timeStamp = 0;
    uint8_t command = 0;
    uint16_t packetCount = 1, packetIndex = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> wire;   // bytes as received, 0xFB..0xFE (filled by the reader)
};

// 0xFB, escaped body (11-byte big-endian header, payload, 16-bit sum), 0xFE.
std::vector<uint8_t> EncodeFrame(const Frame &);
// wire must start with 0xFB and end with 0xFE.  False on a bad checksum, a
// length that disagrees with the header, or fewer than 13 body bytes.
// Fills out->wire with the given bytes.
bool DecodeFrame(const uint8_t *wire, size_t n, Frame *out);
// Cuts frames out of a byte stream as the library does: a start byte opens
// a frame (a second start abandons the first), an end byte closes it, bytes
// outside a frame are dropped.  An unfinished frame over 1 MiB is dropped.
class FrameCutter {
public:
    // Takes n more bytes; calls out(wire, size) for every complete frame.
    void Feed(const uint8_t *p, size_t n,
              const std::function<void(const uint8_t *, size_t)> &out);
    void Clear() { partial_.clear(); }

private:
    std::vector<uint8_t> partial_;
};

// Sees everything a Camera's connection carries, for recording.  Sent is
// called before the bytes go out and Received after they came in, so the
// order of the calls keeps cause before effect.  Calls come from the
// sending threads and the reader thread: implementations lock.
class Tap {
public:
    virtual ~Tap() = default;
    // local: the camera's address and port; remote: the server's.
    virtual void Connected(const std::string &localIp, uint16_t localPort,
                           const std::string &remoteIp, uint16_t remotePort) = 0;
    virtual void Sent(const uint8_t *p, size_t n) = 0;
    virtual void Received(const uint8_t *p, size_t n) = 0;
    // byServer: the server ended the connection (or it broke).
    virtual void Closed(bool byServer) = 0;
};

// "fb 00 01" (lower-case, one blank between bytes).
std::string Hex(const std::vector<uint8_t> &);
// Bytes of a text (no terminator).
std::vector<uint8_t> Bytes(const std::string &);

class Camera {
public:
    explicit Camera(std::string sourceIp = "127.0.0.2");
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Receive buffer size (SO_RCVBUF) for the next Connect; 0 keeps the
    // system default.  Small values make stall tests quick.
    void SetReceiveBuffer(int bytes) { rcvBuf_ = bytes; }

    // Tap for the next connections (not owned; nullptr: none).  Set it
    // before Connect.
    void SetTap(Tap *tap) { tap_ = tap; }

    // Binds SourceIp(), connects to 127.0.0.1:port and starts the reader.
    bool Connect(uint16_t port, int timeoutMs = 3000);
    void Close();   // orderly close (FIN)
    void Abort();   // RST (SO_LINGER 0)

    // timeStamp 0: the camera's own next serial.
    bool Send(uint8_t command, const std::vector<uint8_t> &payload,
              uint32_t timeStamp = 0, uint16_t packetCount = 1,
              uint16_t packetIndex = 0);
    bool SendFrame(const Frame &);
    bool SendRaw(const std::vector<uint8_t> &bytes);

    // C (4-byte payload), waits for the 00 04 00 reply and the V request;
    // V (2 bytes + version text); D with deviceId when not empty (waits for
    // its 00 reply).  True when every expected frame came.
    bool Handshake(const std::string &version = "HWE.CN.VE.A.1.0",
                   const std::string &deviceId = "", int timeoutMs = 3000);
    // After a handshake the camera answers every further version request
    // with its version, as a real one does (on by default; the request is
    // still recorded).
    void SetAnswerVersion(bool on) { answerVersion_ = on; }

    std::vector<Frame> Received() const;   // every frame so far
    // First unconsumed frame that matches; it is consumed.  Gives up at
    // once when the link is closed and no received frame matches.
    std::optional<Frame> WaitFor(std::function<bool(const Frame &)> pred,
                                 int timeoutMs = 3000);
    std::optional<Frame> WaitForCommand(uint8_t command, int timeoutMs = 3000);
    // True when nothing matching arrives within waitMs.
    bool NothingFor(std::function<bool(const Frame &)> pred, int waitMs);
    bool WaitClosed(int timeoutMs = 3000);  // the library closed the link
    bool IsClosed() const;
    void ClearReceived();
    void SetReading(bool on);               // stop/start reading the socket
    int BadFrames() const;                  // frames the decoder refused

    int Fd() const { return fd_; }
    const std::string &SourceIp() const { return sourceIp_; }

private:
    void ReaderLoop();
    void StopReader();

    std::string sourceIp_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int rcvBuf_ = 0;
    std::atomic<uint32_t> serial_{0};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> answerVersion_{true};
    std::mutex versionMu_;
    std::string version_;   // set when a handshake sent it

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::vector<bool> consumed_;
    FrameCutter cutter_;
    bool closed_ = false;
    int badFrames_ = 0;
    std::mutex sendMu_;
    Tap *tap_ = nullptr;
    std::atomic<bool> tapOpen_{false};   // Connected told, Closed not yet
};

}  // namespace camsim

#endif  // CAMSIM_H
