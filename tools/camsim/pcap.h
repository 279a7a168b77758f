// pcap.h -- classic libpcap capture files of camera connections: writing
// (the simulator records its own session as a capture, no root needed) and
// reading one camera's TCP connection back as a Session.
//
// Read: the classic format in both byte orders, micro- and nanosecond
// variants, and pcapng (as Wireshark and dumpcap write it); link types Ethernet (with VLAN tags), Linux cooked (v1 and v2),
// BSD/OpenBSD loopback and raw IP; IPv4 and TCP.  Each direction of the
// connection is put in sequence order (retransmissions and overlaps taken
// once, out-of-order segments held until the gap is filled).
#ifndef CAMSIM_PCAP_H
#define CAMSIM_PCAP_H

#include "camsim.h"
#include "session.h"

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace camsim {

enum PcapLinkType : uint32_t {
    kLinkNull = 0,         // BSD loopback: 4-byte address family, host order
    kLinkEthernet = 1,
    kLinkRaw = 101,        // bare IP packets
    kLinkLoop = 108,       // OpenBSD loopback: address family, big-endian
    kLinkLinuxSll = 113,
    kLinkLinuxSll2 = 276,
};

class PcapWriter {
public:
    ~PcapWriter();
    bool Open(const std::string &path, uint32_t linkType = kLinkEthernet);
    void Close();
    // One IPv4 TCP segment; seconds since 1970.
    void Segment(double seconds, const std::string &srcIp, uint16_t srcPort,
                 const std::string &dstIp, uint16_t dstPort, uint32_t seq,
                 uint32_t ack, uint8_t flags, const uint8_t *payload, size_t n);

private:
    FILE *file_ = nullptr;
    uint32_t linkType_ = kLinkEthernet;
    uint16_t ipId_ = 1;
};

enum : uint8_t { kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10 };

// One TCP connection written as segments with consistent sequence numbers:
// the three-way handshake, data either way (cut into segments of at most
// 16 KiB), and the closing FINs.
class PcapConnection {
public:
    PcapConnection(PcapWriter &writer, std::string cameraIp, uint16_t cameraPort,
                   std::string serverIp, uint16_t serverPort);
    void Open(double seconds);
    void FromCamera(double seconds, const std::vector<uint8_t> &bytes);
    void FromServer(double seconds, const std::vector<uint8_t> &bytes);
    // byServer: the server sends the first FIN.
    void Close(double seconds, bool byServer);

private:
    void Data(double seconds, bool fromCamera, const uint8_t *p, size_t n);
    PcapWriter &w_;
    std::string camIp_, srvIp_;
    uint16_t camPort_, srvPort_;
    uint32_t camSeq_ = 0x1000, srvSeq_ = 0x7000;
};

// Writes the session of a Camera as a capture while it goes on.
class PcapTap : public Tap {
public:
    bool Open(const std::string &path, uint32_t linkType = kLinkEthernet);
    void Connected(const std::string &localIp, uint16_t localPort,
                   const std::string &remoteIp, uint16_t remotePort) override;
    void Sent(const uint8_t *p, size_t n) override;
    void Received(const uint8_t *p, size_t n) override;
    void Closed(bool byServer) override;

private:
    double Now() const;
    std::mutex mu_;
    PcapWriter writer_;
    std::unique_ptr<PcapConnection> conn_;
    double wallStart_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// The connection choice.serverPort/cameraIp picks, from a capture file's bytes.
bool ReadPcapSession(const std::vector<uint8_t> &file, const CaptureChoice &choice,
                     Session *session, std::string *error);

}  // namespace camsim

#endif  // CAMSIM_PCAP_H
