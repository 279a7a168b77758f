// The simulated camera.  Its codec is written from the wire format alone and
// shares nothing with the library, so that both can be checked against each
// other.
#include "camsim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace camsim {

namespace {

// FB and FE mark the ends of a frame and FF starts an escape, so each of these in the body becomes
// a pair: a body byte FE goes out as FF EE. Neither marker can then appear between the ends.
void PutEscaped(std::vector<uint8_t> &out, uint8_t b)
{
    switch (b) {
    case 0xFF: out.push_back(0xFF); out.push_back(0xFC); break;
    case 0xFB: out.push_back(0xFF); out.push_back(0xBB); break;
    case 0xFE: out.push_back(0xFF); out.push_back(0xEE); break;
    default: out.push_back(b); break;
    }
}

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Be32(const uint8_t *p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// Builds the plain body first, then escapes it in a second pass. The wire field of the given frame
// is ignored.
std::vector<uint8_t> EncodeFrame(const Frame &f)
{
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(f.timeStamp >> 24));
    body.push_back(static_cast<uint8_t>(f.timeStamp >> 16));
    body.push_back(static_cast<uint8_t>(f.timeStamp >> 8));
    body.push_back(static_cast<uint8_t>(f.timeStamp));
    body.push_back(f.command);
    body.push_back(static_cast<uint8_t>(f.packetCount >> 8));
    body.push_back(static_cast<uint8_t>(f.packetCount));
    body.push_back(static_cast<uint8_t>(f.packetIndex >> 8));
    body.push_back(static_cast<uint8_t>(f.packetIndex));
    // The length counts payload bytes before escaping; 16 bits hold at most 65535.
    uint16_t n = static_cast<uint16_t>(f.payload.size());
    body.push_back(static_cast<uint8_t>(n >> 8));
    body.push_back(static_cast<uint8_t>(n));
    body.insert(body.end(), f.payload.begin(), f.payload.end());
    // The sum runs modulo 65536 over header and payload as they are before escaping, so a decoder
    // must unescape before it checks.
    uint16_t sum = 0;
    for (uint8_t b : body)
        sum = static_cast<uint16_t>(sum + b);
    body.push_back(static_cast<uint8_t>(sum >> 8));
    body.push_back(static_cast<uint8_t>(sum));

    std::vector<uint8_t> wire;
    wire.reserve(body.size() + 8);
    wire.push_back(0xFB);
    for (uint8_t b : body)
        PutEscaped(wire, b);
    wire.push_back(0xFE);
    return wire;
}

// Undoes the escapes, then checks size, sum and length in that order. *out is written only after
// all checks pass, so a refused frame leaves it as it was.
bool DecodeFrame(const uint8_t *wire, size_t n, Frame *out)
{
    if (wire == nullptr || out == nullptr || n < 2 || wire[0] != 0xFB ||
        wire[n - 1] != 0xFE)
        return false;
    std::vector<uint8_t> body;
    for (size_t i = 1; i + 1 < n; ++i) {
        uint8_t b = wire[i];
        // The bound keeps the closing FE from being taken as the second half of a pair. An FF with
        // no known partner falls through and is kept as a plain byte.
        if (b == 0xFF && i + 2 < n) {
            uint8_t next = wire[i + 1];
            if (next == 0xFC) { body.push_back(0xFF); ++i; continue; }
            if (next == 0xBB) { body.push_back(0xFB); ++i; continue; }
            if (next == 0xEE) { body.push_back(0xFE); ++i; continue; }
        }
        body.push_back(b);
    }
    // 11 header bytes and 2 sum bytes are the least a frame can have; the fixed offsets below rely
    // on it.
    if (body.size() < 13)
        return false;
    uint16_t sum = 0;
    for (size_t i = 0; i + 2 < body.size(); ++i)
        sum = static_cast<uint16_t>(sum + body[i]);
    if (sum != Be16(&body[body.size() - 2]))
        return false;
    uint16_t len = Be16(&body[9]);
    // A body of 16 bytes must announce a payload of 3.
    if (len != body.size() - 13)
        return false;
    out->timeStamp = Be32(&body[0]);
    out->command = body[4];
    out->packetCount = Be16(&body[5]);
    out->packetIndex = Be16(&body[7]);
    out->payload.assign(body.begin() + 11, body.begin() + 11 + len);
    out->wire.assign(wire, wire + n);
    return true;
}

std::string Hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(t, sizeof t, "%02x", bytes[i]);
        if (i)
            s += ' ';
        s += t;
    }
    return s;
}

std::vector<uint8_t> Bytes(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// partial_ keeps an unfinished frame between calls: FB 01 in one call and 02 FE in the next give
// one frame of four bytes. The pointer passed to out points into partial_, so it holds only during
// that call, and out must not feed or clear this cutter.
void FrameCutter::Feed(const uint8_t *p, size_t n,
                       const std::function<void(const uint8_t *, size_t)> &out)
{
    partial_.insert(partial_.end(), p, p + n);
    // SIZE_MAX stands for no open frame.
    size_t start = SIZE_MAX;
    for (size_t i = 0; i < partial_.size(); ++i) {
        if (partial_[i] == 0xFB) {
            start = i;
        } else if (partial_[i] == 0xFE && start != SIZE_MAX) {
            out(&partial_[start], i - start + 1);
            start = SIZE_MAX;
        }
    }
    // With no frame open, what is left is noise or already delivered. Otherwise the open frame
    // moves to the front and is scanned again from its start byte on the next call.
    if (start == SIZE_MAX || partial_.size() - start > (1u << 20))
        partial_.clear();
    else
        partial_.erase(partial_.begin(), partial_.begin() + start);
}

// ---- Camera -------------------------------------------------------------------

Camera::Camera(std::string sourceIp) : sourceIp_(std::move(sourceIp)) {}

// Close may still call the tap, so a tap must outlive its camera.
Camera::~Camera() { Close(); }

bool Camera::Connect(uint16_t port, int timeoutMs)
{
    Close();
    {
        std::lock_guard<std::mutex> lock(versionMu_);
        version_.clear();   // a new link answers after its own handshake
    }
    // The wake-up pipe comes first: once connected, the server's accept
    // may take any descriptor this process frees.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        StopReader();
        return false;
    }
    if (rcvBuf_ > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf_, sizeof rcvBuf_);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = 0;
    if (inet_pton(AF_INET, sourceIp_.c_str(), &src.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        close(fd);
        StopReader();
        return false;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        StopReader();
        return false;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, timeoutMs) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            StopReader();
            return false;
        }
    }
    fcntl(fd, F_SETFL, flags);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.clear();
        consumed_.clear();
        cutter_.Clear();
        closed_ = false;
        badFrames_ = 0;
    }
    if (tap_ != nullptr) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
        tap_->Connected(sourceIp_, ntohs(local.sin_port), "127.0.0.1", port);
        tapOpen_ = true;
    }
    fd_ = fd;
    stop_ = false;
    reader_ = std::thread(&Camera::ReaderLoop, this);
    return true;
}

// Also cleans up after a failed Connect, when no thread runs and only the pipe needs closing. Must
// not run on the reader thread, which would then join itself.
void Camera::StopReader()
{
    if (reader_.joinable()) {
        // Set before the wake-up byte is written, so the woken reader finds it and leaves.
        stop_ = true;
        char c = 1;
        (void)!write(wake_[1], &c, 1);
        reader_.join();
    }
    for (int &w : wake_) {
        if (w >= 0)
            close(w);
        w = -1;
    }
}

// The reader is joined before the socket is closed, so it cannot poll or recv on a descriptor
// number that has been reused. A second call finds nothing left to do.
void Camera::Close()
{
    StopReader();
    if (tap_ != nullptr && tapOpen_.exchange(false))
        tap_->Closed(false);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void Camera::Abort()
{
    if (fd_ >= 0) {
        // Linger on with zero seconds makes close drop unsent data and reset the connection.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Close();
}

void Camera::ReaderLoop()
{
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        // Not reading: leave the socket out (a hang-up would wake us in a loop).
        pollfd p[2] = {{reading_ ? fd_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = poll(p, 2, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (stop_)
            break;
        if (!reading_ || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (tap_ != nullptr && n > 0)
            tap_->Received(buf.data(), static_cast<size_t>(n));
        if (tap_ != nullptr && n <= 0 && tapOpen_.exchange(false))
            tap_->Closed(true);
        std::vector<uint32_t> versionRequests;
        std::string version;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (n <= 0) {
                closed_ = true;
                cv_.notify_all();
                break;
            }
            cutter_.Feed(buf.data(), static_cast<size_t>(n),
                         [this, &versionRequests](const uint8_t *w, size_t len) {
                Frame f;
                if (DecodeFrame(w, len, &f)) {
                    if (f.command == kV && f.payload.empty())
                        versionRequests.push_back(f.timeStamp);
                    frames_.push_back(std::move(f));
                    consumed_.push_back(false);
                } else {
                    ++badFrames_;
                }
            });
            // Read before the frames can be seen: a handshake that takes its
            // own request sets the version only after that.
            if (!versionRequests.empty()) {
                std::lock_guard<std::mutex> vlock(versionMu_);
                version = version_;
            }
            cv_.notify_all();
        }
        if (answerVersion_ && !version.empty()) {
            for (size_t k = 0; k < versionRequests.size(); ++k) {
                std::vector<uint8_t> v(2, 0x00);
                for (char c : version)
                    v.push_back(static_cast<uint8_t>(c));
                Send(kV, v);
            }
        }
    }
}

bool Camera::SendRaw(const std::vector<uint8_t> &bytes)
{
    // Held for the whole buffer, so frames sent by several threads do not mix on the wire even
    // when send takes only part of one.
    std::lock_guard<std::mutex> lock(sendMu_);
    if (fd_ < 0)
        return false;
    if (tap_ != nullptr && !bytes.empty())
        tap_->Sent(bytes.data(), bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed link into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done,
                         MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Camera::SendFrame(const Frame &f) { return SendRaw(EncodeFrame(f)); }

bool Camera::Send(uint8_t command, const std::vector<uint8_t> &payload,
                  uint32_t timeStamp, uint16_t packetCount,
                  uint16_t packetIndex)
{
    Frame f;
    f.timeStamp = timeStamp != 0 ? timeStamp : ++serial_;
    f.command = command;
    f.packetCount = packetCount;
    f.packetIndex = packetIndex;
    f.payload = payload;
    return SendFrame(f);
}

bool Camera::Handshake(const std::string &version, const std::string &deviceId,
                       int timeoutMs)
{
    {
        // No answers of our own while the handshake runs.
        std::lock_guard<std::mutex> lock(versionMu_);
        version_.clear();
    }
    uint32_t ts = ++serial_;
    if (!Send(kC, {0x00, 0x00, 0x00, 0x00}, ts))
        return false;
    auto reply = WaitFor([ts](const Frame &f) {
        return f.command == kC && f.timeStamp == ts;
    }, timeoutMs);
    if (!reply || reply->payload != std::vector<uint8_t>{0x00, 0x04, 0x00})
        return false;
    auto request = WaitFor([](const Frame &f) {
        return f.command == kV && f.payload.empty();
    }, timeoutMs);
    if (!request)
        return false;
    std::vector<uint8_t> v(2, 0x00);   // two bytes the library does not read
    for (char c : version)
        v.push_back(static_cast<uint8_t>(c));
    if (!Send(kV, v))
        return false;
    {
        std::lock_guard<std::mutex> lock(versionMu_);
        version_ = version;
    }
    if (deviceId.empty())
        return true;
    uint32_t dts = ++serial_;
    if (!Send(kD, Bytes(deviceId), dts))
        return false;
    auto dReply = WaitFor([dts](const Frame &f) {
        return f.command == kD && f.timeStamp == dts;
    }, timeoutMs);
    return dReply && dReply->payload == std::vector<uint8_t>{0x00};
}

std::vector<Frame> Camera::Received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

// Scans from the oldest frame, so matches come out in order of arrival. pred runs with mu_ held
// and must not call methods of this camera that lock it.
std::optional<Frame> Camera::WaitFor(std::function<bool(const Frame &)> pred,
                                     int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (size_t i = 0; i < frames_.size(); ++i) {
            if (!consumed_[i] && pred(frames_[i])) {
                consumed_[i] = true;
                return frames_[i];
            }
        }
        // Checked after the scan, so frames that came before the link closed are still handed out.
        if (closed_)
            return std::nullopt;   // nothing more can come
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a frame may have been stored between the timeout and getting the lock
            // back.
            for (size_t i = 0; i < frames_.size(); ++i) {
                if (!consumed_[i] && pred(frames_[i])) {
                    consumed_[i] = true;
                    return frames_[i];
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<Frame> Camera::WaitForCommand(uint8_t command, int timeoutMs)
{
    return WaitFor([command](const Frame &f) { return f.command == command; },
                   timeoutMs);
}

// Consumes nothing. A matching frame that is already waiting unconsumed makes it return false at
// once.
bool Camera::NothingFor(std::function<bool(const Frame &)> pred, int waitMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(waitMs);
    auto any = [&] {
        for (size_t i = 0; i < frames_.size(); ++i)
            if (!consumed_[i] && pred(frames_[i]))
                return true;
        return false;
    };
    return !cv_.wait_until(lock, deadline, any);
}

// closed_ is set by the reader when recv reports the end or an error, so with reading switched off
// the close goes unnoticed.
bool Camera::WaitClosed(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return closed_; });
}

bool Camera::IsClosed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}

// Both lists are emptied together, since they share their indexes. A half-received frame in the
// cutter stays and can still complete.
void Camera::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
    consumed_.clear();
}

void Camera::SetReading(bool on)
{
    // Changed before the wake-up, so the reader builds its next poll set from the new value
    // instead of waiting out the 200 ms.
    reading_ = on;
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

int Camera::BadFrames() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return badFrames_;
}

}  // namespace camsim
