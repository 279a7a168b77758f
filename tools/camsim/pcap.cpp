// Capture files: the simulator's own writer and a reader for what tcpdump
// or the simulator wrote.
#include "pcap.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>

#include <cmath>
#include <map>

namespace camsim {

namespace {

// High byte first, which is network order. The packet headers are built with these two helpers,
// while the capture file's own headers are written in machine order.
void Put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void Put32(std::vector<uint8_t> &v, uint32_t x)
{
    Put16(v, static_cast<uint16_t>(x >> 16));
    Put16(v, static_cast<uint16_t>(x));
}

// Addresses are held in host order inside this code, so they can be compared directly with what
// Rd32 reads from a packet and written with Put32.
uint32_t Ip4(const std::string &text)
{
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

std::string Ip4Text(uint32_t ip)
{
    in_addr a{};
    a.s_addr = htonl(ip);
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// Internet checksum over the given bytes, starting from sum.
uint16_t InetSum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    // Adds 16-bit big-endian words. An odd last byte counts as the high half of a word whose low
    // half is zero.
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // Folds the carries back in until none is left. One pass may not be enough: 0x1FFFF becomes
    // 0x10000, and only the second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

double WallNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

}  // namespace

// ---- writing ------------------------------------------------------------------

PcapWriter::~PcapWriter() { Close(); }

// Closes a file that is still open, then replaces whatever is at path. The link type is kept
// because Segment needs it to frame each packet the way the header promises.
bool PcapWriter::Open(const std::string &path, uint32_t linkType)
{
    Close();
    file_ = fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        return false;
    linkType_ = linkType;
    // Written in this machine's byte order, as libpcap does.
    struct {
        uint32_t magic;
        uint16_t major, minor;
        int32_t zone;
        uint32_t sigfigs, snaplen, link;
    } h = {0xA1B2C3D4u, 2, 4, 0, 0, 262144, linkType};
    // The fields add up to 24 bytes without padding, the header size ClassicPackets skips.
    fwrite(&h, sizeof h, 1, file_);
    // Flushed here and after each record, so the file can be read while the simulator is still
    // running.
    fflush(file_);
    return true;
}

void PcapWriter::Close()
{
    if (file_ != nullptr)
        fclose(file_);
    file_ = nullptr;
}

// Builds one packet from the inside out: TCP segment, IPv4 header, link header, then the capture
// record. Each layer needs the finished size of the one within it. Without an open file nothing is
// written, so callers need not check. The payload must fit one IPv4 packet, whose length field has
// 16 bits; PcapConnection::Data does the splitting.
void PcapWriter::Segment(double seconds, const std::string &srcIp, uint16_t srcPort,
                         const std::string &dstIp, uint16_t dstPort, uint32_t seq,
                         uint32_t ack, uint8_t flags, const uint8_t *payload, size_t n)
{
    if (file_ == nullptr)
        return;
    std::vector<uint8_t> tcp;
    Put16(tcp, srcPort);
    Put16(tcp, dstPort);
    Put32(tcp, seq);
    Put32(tcp, ack);
    // The header length in 32-bit words goes in the upper four bits: 5 words are 20 bytes, so
    // there are no options.
    tcp.push_back(5 << 4);
    tcp.push_back(flags);
    Put16(tcp, 65535);   // window
    Put16(tcp, 0);       // checksum, below
    Put16(tcp, 0);
    tcp.insert(tcp.end(), payload, payload + n);
    const uint32_t src = Ip4(srcIp), dst = Ip4(dstIp);
    // The TCP checksum also covers a pseudo header that is not sent: both addresses, the protocol
    // number and the TCP length. Its sum is the starting value for the sum over the segment.
    std::vector<uint8_t> pseudo;
    Put32(pseudo, src);
    Put32(pseudo, dst);
    Put16(pseudo, 6);
    Put16(pseudo, static_cast<uint16_t>(tcp.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2)
        sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    // The checksum field must still be zero at this point. Bytes 16 and 17 are filled in
    // afterwards.
    uint16_t tsum = InetSum(tcp.data(), tcp.size(), sum);
    tcp[16] = static_cast<uint8_t>(tsum >> 8);
    tcp[17] = static_cast<uint8_t>(tsum);

    std::vector<uint8_t> ip;
    // Version 4 with a header of five words, 20 bytes. That is also the 20 added to the total
    // length below.
    ip.push_back(0x45);
    ip.push_back(0);
    Put16(ip, static_cast<uint16_t>(20 + tcp.size()));
    Put16(ip, ipId_++);
    Put16(ip, 0x4000);   // don't fragment
    ip.push_back(64);
    ip.push_back(6);
    Put16(ip, 0);
    Put32(ip, src);
    Put32(ip, dst);
    // The IP checksum covers the header alone, so it is taken before the TCP bytes are appended.
    uint16_t isum = InetSum(ip.data(), ip.size());
    ip[10] = static_cast<uint8_t>(isum >> 8);
    ip[11] = static_cast<uint8_t>(isum);
    ip.insert(ip.end(), tcp.begin(), tcp.end());

    std::vector<uint8_t> link;
    // The link header must match the type announced in the file header, or readers will look for
    // the IP packet at the wrong place. LinkPayload skips the same sizes: 4 bytes for null and
    // loop, 16 for SLL, 20 for SLL2, 14 for Ethernet and none for raw.
    switch (linkType_) {
    case kLinkNull: {
        // This type keeps the family in machine order, unlike the loop type below, where it is
        // big-endian.
        uint32_t family = AF_INET;   // host order
        link.resize(4);
        memcpy(link.data(), &family, 4);
        break;
    }
    case kLinkLoop:
        Put32(link, AF_INET);
        break;
    case kLinkLinuxSll:
        Put16(link, 0);           // sent to us
        Put16(link, 772);         // loopback device
        Put16(link, 6);
        link.insert(link.end(), 8, 0);
        Put16(link, 0x0800);
        break;
    case kLinkLinuxSll2:
        Put16(link, 0x0800);
        Put16(link, 0);
        Put32(link, 1);           // interface index
        Put16(link, 772);
        link.push_back(0);
        link.push_back(6);
        link.insert(link.end(), 8, 0);
        break;
    case kLinkRaw:
        break;
    default:                      // Ethernet, zero addresses as on lo
        link.insert(link.end(), 12, 0);
        Put16(link, 0x0800);
        break;
    }
    link.insert(link.end(), ip.begin(), ip.end());

    uint32_t rec[4];
    // The record time is split into whole seconds and microseconds. Rounding in the double could
    // bring the fraction to a full million, which is not a valid microsecond count, hence the cap.
    rec[0] = static_cast<uint32_t>(seconds);
    rec[1] = static_cast<uint32_t>((seconds - rec[0]) * 1e6);
    if (rec[1] > 999999)
        rec[1] = 999999;
    // Captured and original length are the same because packets are written whole.
    rec[2] = rec[3] = static_cast<uint32_t>(link.size());
    fwrite(rec, sizeof rec, 1, file_);
    fwrite(link.data(), 1, link.size(), file_);
    fflush(file_);
}

PcapConnection::PcapConnection(PcapWriter &writer, std::string cameraIp,
                               uint16_t cameraPort, std::string serverIp,
                               uint16_t serverPort)
    : w_(writer), camIp_(std::move(cameraIp)), srvIp_(std::move(serverIp)),
      camPort_(cameraPort), srvPort_(serverPort)
{
}

// Writes the three-way handshake. A SYN uses up one sequence number, so the server acknowledges
// camSeq_ + 1 and both counters move on by one before the final ACK. Data must come after this, or
// its sequence numbers will not follow the SYN.
void PcapConnection::Open(double t)
{
    w_.Segment(t, camIp_, camPort_, srvIp_, srvPort_, camSeq_, 0, kTcpSyn, nullptr, 0);
    w_.Segment(t, srvIp_, srvPort_, camIp_, camPort_, srvSeq_, camSeq_ + 1,
               kTcpSyn | kTcpAck, nullptr, 0);
    ++camSeq_;
    ++srvSeq_;
    w_.Segment(t, camIp_, camPort_, srvIp_, srvPort_, camSeq_, srvSeq_, kTcpAck, nullptr, 0);
}

// Writes the bytes as one or more segments and moves the sender's counter on by the length of
// each, which the other side's next segment then acknowledges. An empty buffer writes nothing.
void PcapConnection::Data(double t, bool fromCamera, const uint8_t *p, size_t n)
{
    // Keeps each packet well inside the 65535-byte IPv4 limit. 40000 bytes become segments of
    // 16384, 16384 and 7232.
    const size_t kMax = 16384;
    for (size_t off = 0; off < n; off += kMax) {
        size_t len = std::min(kMax, n - off);
        if (fromCamera) {
            w_.Segment(t, camIp_, camPort_, srvIp_, srvPort_, camSeq_, srvSeq_,
                       kTcpAck | kTcpPsh, p + off, len);
            camSeq_ += static_cast<uint32_t>(len);
        } else {
            w_.Segment(t, srvIp_, srvPort_, camIp_, camPort_, srvSeq_, camSeq_,
                       kTcpAck | kTcpPsh, p + off, len);
            srvSeq_ += static_cast<uint32_t>(len);
        }
    }
}

void PcapConnection::FromCamera(double t, const std::vector<uint8_t> &b)
{
    Data(t, true, b.data(), b.size());
}

void PcapConnection::FromServer(double t, const std::vector<uint8_t> &b)
{
    Data(t, false, b.data(), b.size());
}

// The side that closes sends the first FIN. The other side's FIN acknowledges it in the same
// segment, which works because a FIN uses one sequence number, like a SYN. The order matters on
// reading: ReadPcapSession takes the first FIN as the one that closed the connection.
void PcapConnection::Close(double t, bool byServer)
{
    if (byServer) {
        w_.Segment(t, srvIp_, srvPort_, camIp_, camPort_, srvSeq_, camSeq_,
                   kTcpFin | kTcpAck, nullptr, 0);
        ++srvSeq_;
        w_.Segment(t, camIp_, camPort_, srvIp_, srvPort_, camSeq_, srvSeq_,
                   kTcpFin | kTcpAck, nullptr, 0);
        ++camSeq_;
    } else {
        w_.Segment(t, camIp_, camPort_, srvIp_, srvPort_, camSeq_, srvSeq_,
                   kTcpFin | kTcpAck, nullptr, 0);
        ++camSeq_;
        w_.Segment(t, srvIp_, srvPort_, camIp_, camPort_, srvSeq_, camSeq_,
                   kTcpFin | kTcpAck, nullptr, 0);
        ++srvSeq_;
    }
}

bool PcapTap::Open(const std::string &path, uint32_t linkType)
{
    std::lock_guard<std::mutex> lock(mu_);
    return writer_.Open(path, linkType);
}

// Wall time at the connection's start plus steady-clock time since then, so a change of the system
// clock during a session cannot make packet times jump or run backwards. It does not lock; the
// callers in this class already hold mu_ when they use it.
double PcapTap::Now() const
{
    return wallStart_ +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void PcapTap::Connected(const std::string &localIp, uint16_t localPort,
                        const std::string &remoteIp, uint16_t remotePort)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Both clocks must be set before Open, which stamps the handshake with Now().
    wallStart_ = WallNow();
    start_ = std::chrono::steady_clock::now();
    conn_.reset(new PcapConnection(writer_, localIp, localPort, remoteIp, remotePort));
    conn_->Open(Now());
}

// The local end of the tapped connection plays the camera, so bytes sent go in as camera data and
// bytes received as server data. Without a current connection the bytes are dropped.
void PcapTap::Sent(const uint8_t *p, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_)
        conn_->FromCamera(Now(), std::vector<uint8_t>(p, p + n));
}

void PcapTap::Received(const uint8_t *p, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_)
        conn_->FromServer(Now(), std::vector<uint8_t>(p, p + n));
}

void PcapTap::Closed(bool byServer)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_)
        conn_->Close(Now(), byServer);
    // After this, traffic is ignored until the next Connected, which starts a new connection in
    // the same file.
    conn_.reset();
}

// ---- reading ------------------------------------------------------------------

namespace {

// One TCP segment taken out of a capture, whatever the file format or link type was. Addresses and
// ports are in host order, and the payload is a copy. Seconds is the time stored in the capture;
// ReadPcapSession makes it relative.
struct Packet {
    double seconds = 0;
    uint32_t src = 0, dst = 0;
    uint16_t srcPort = 0, dstPort = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> payload;
};

uint16_t Rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Rd32(const uint8_t *p) { return static_cast<uint32_t>(Rd16(p)) << 16 | Rd16(p + 2); }

// The IPv4 packet inside a link-layer frame, or false.
bool LinkPayload(uint32_t link, const uint8_t *p, size_t n, const uint8_t **ip, size_t *ipLen)
{
    size_t off = 0;
    switch (link) {
    case kLinkNull:
    case kLinkLoop: {
        if (n < 4) return false;
        // The family may have been written in either byte order, depending on the link type and on
        // the machine that captured it, so it is read both ways and either match is accepted.
        uint32_t le = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
                      static_cast<uint32_t>(p[3]) << 24;
        if (le != AF_INET && Rd32(p) != AF_INET) return false;
        off = 4;
        break;
    }
    case kLinkEthernet: {
        if (n < 14) return false;
        off = 12;
        uint16_t type = Rd16(p + off);
        // Steps over VLAN tags of four bytes each, also when they are stacked. The length test
        // makes sure the next type field is there before it is read.
        while ((type == 0x8100 || type == 0x88A8) && n >= off + 6) {
            off += 4;
            type = Rd16(p + off);
        }
        if (type != 0x0800) return false;
        off += 2;
        break;
    }
    case kLinkLinuxSll:
        if (n < 16 || Rd16(p + 14) != 0x0800) return false;
        off = 16;
        break;
    case kLinkLinuxSll2:
        if (n < 20 || Rd16(p) != 0x0800) return false;
        off = 20;
        break;
    case kLinkRaw:
    case 12:   // raw IP on some systems
        off = 0;
        break;
    default:
        return false;
    }
    // Nothing behind the link header means there is no packet. This also keeps the length handed
    // on from being zero.
    if (off >= n) return false;
    *ip = p + off;
    *ipLen = n - off;
    return true;
}

bool ParseTcp(const uint8_t *ip, size_t n, Packet *out)
{
    if (n < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return false;
    size_t ihl = (ip[0] & 0x0F) * 4u;
    // The IP total length, not the frame size, decides where the payload ends. A 40-byte packet
    // padded to 46 bytes by Ethernet would otherwise bring six bytes of padding into the stream.
    size_t total = Rd16(ip + 2);
    if (ihl < 20 || total < ihl + 20 || total > n) {
        if (total > n && n >= ihl + 20) total = n;   // cut by the snap length
        else return false;
    }
    // The mask takes in the more-fragments bit and the fragment offset but not the don't-fragment
    // bit, which the writer above sets. Fragments are not put together again; they are skipped.
    if ((Rd16(ip + 6) & 0x3FFF) != 0) return false;   // a fragment
    const uint8_t *tcp = ip + ihl;
    // The upper four bits count 32-bit words: 0x50 means 20 bytes. Options are passed over by
    // starting the payload behind the whole header.
    size_t tcpHdr = (tcp[12] >> 4) * 4u;
    if (tcpHdr < 20 || ihl + tcpHdr > total) return false;
    out->src = Rd32(ip + 12);
    out->dst = Rd32(ip + 16);
    out->srcPort = Rd16(tcp);
    out->dstPort = Rd16(tcp + 2);
    out->seq = Rd32(tcp + 4);
    out->flags = tcp[13];
    out->payload.assign(tcp + tcpHdr, ip + total);
    return true;
}

// One direction of a connection put back in order.
struct Direction {
    // Stays false until the first SYN or data segment fixes the starting point, so a capture that
    // begins in the middle of a connection can still be read.
    bool haveSeq = false;
    // Sequence number of the next byte to hand out. All bytes before it have been delivered or
    // passed over.
    uint32_t next = 0;
    // Segments that arrived early. The key is the segment's own sequence number, not a distance,
    // so it stays valid as next moves on.
    std::map<uint32_t, std::vector<uint8_t>> ahead;   // by offset from next at arrival

    // New in-order bytes that this segment brings.
    std::vector<uint8_t> Take(uint32_t seq, uint8_t flags, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> out;
        // A SYN sets the numbering afresh, and the first data byte follows one after it. Any
        // payload in the SYN segment itself is not used.
        if (flags & kTcpSyn) {
            haveSeq = true;
            next = seq + 1;
            return out;
        }
        if (data.empty()) return out;
        if (!haveSeq) {
            haveSeq = true;
            next = seq;
        }
        Put(seq, data, &out);
        // Held segments that now fit.
        for (bool moved = true; moved;) {
            moved = false;
            // The map is sorted by plain number, which is not stream order once sequence numbers
            // wrap past 2^32, so the whole map is searched. Delivering one segment can make
            // another fit, and erasing ends the use of the iterator, so the search starts again
            // after each hit.
            for (auto it = ahead.begin(); it != ahead.end(); ++it) {
                int32_t d = static_cast<int32_t>(it->first - next);
                if (d <= 0) {
                    std::vector<uint8_t> held = std::move(it->second);
                    uint32_t s = it->first;
                    ahead.erase(it);
                    Put(s, held, &out);
                    moved = true;
                    break;
                }
            }
        }
        return out;
    }

    // Adds the part of a segment that is new to out and moves next on, or stores the segment if it
    // starts beyond next.
    void Put(uint32_t seq, const std::vector<uint8_t> &data, std::vector<uint8_t> *out)
    {
        // The signed difference stays right across the wrap: with next at 0xFFFFFFF0, sequence
        // number 0x10 is 32 bytes ahead, not far behind.
        int32_t d = static_cast<int32_t>(seq - next);
        if (d > 0) {
            ahead[seq] = data;
            return;
        }
        // A retransmission may overlap bytes already delivered. With next at 1000, 30 bytes from
        // 990 have a skip of 10, so 20 bytes are added and next becomes 1020.
        size_t skip = static_cast<size_t>(-static_cast<int64_t>(d));
        if (skip >= data.size()) return;   // all seen before
        out->insert(out->end(), data.begin() + static_cast<long>(skip), data.end());
        next += static_cast<uint32_t>(data.size() - skip);
    }

    // Bytes still held behind a gap, with the size of the gap.
    std::vector<uint8_t> Flush(size_t *gap)
    {
        // Called once the packets have run out, when the missing bytes can no longer arrive. With
        // next at 100 and ten bytes held at each of 150 and 170, the gap is 50 + 10 = 60 and 20
        // bytes are returned.
        std::vector<uint8_t> out;
        *gap = 0;
        while (!ahead.empty()) {
            // Finds the earliest held segment in stream order, again by signed difference because
            // of the wrap.
            auto it = ahead.begin();
            for (auto j = ahead.begin(); j != ahead.end(); ++j)
                if (static_cast<int32_t>(j->first - it->first) < 0) it = j;
            int32_t d = static_cast<int32_t>(it->first - next);
            if (d > 0) {
                *gap += static_cast<size_t>(d);
                // Jumping over the hole makes the segment fit, so the Put below delivers it
                // instead of storing it again.
                next = it->first;
            }
            std::vector<uint8_t> held = std::move(it->second);
            uint32_t s = it->first;
            ahead.erase(it);
            Put(s, held, &out);
        }
        return out;
    }
};

// Byte order of a file: big-endian fields unless swap.
struct Order {
    // Set from the file's magic number or section header. It applies to the capture file's own
    // fields; the packets inside are in network order and are read with Rd16 and Rd32.
    bool little = false;
    uint16_t U16(const uint8_t *p) const
    {
        return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : Rd16(p);
    }
    uint32_t U32(const uint8_t *p) const
    {
        return little ? static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
                            static_cast<uint32_t>(p[3]) << 24
                      : Rd32(p);
    }
};

// Packets that are not whole IPv4 TCP segments are dropped without a note, since a capture may
// well hold other traffic.
void TakePacket(uint32_t link, double seconds, const uint8_t *p, size_t n,
                std::vector<Packet> *packets)
{
    Packet pk;
    pk.seconds = seconds;
    const uint8_t *ip = nullptr;
    size_t ipLen = 0;
    if (LinkPayload(link, p, n, &ip, &ipLen) && ParseTcp(ip, ipLen, &pk))
        packets->push_back(std::move(pk));
}

// Classic libpcap: a 24-byte header, then 16-byte record headers.
bool ClassicPackets(const std::vector<uint8_t> &file, std::vector<Packet> *packets,
                    Session *session, std::string *why)
{
    Order o;
    bool nano;
    // The magic is read as big-endian, so a file from a little-endian machine shows it reversed,
    // D4C3B2A1. The second pair of values marks nanosecond instead of microsecond times. The
    // caller has already made sure of the 24 header bytes.
    switch (Rd32(file.data())) {
    case 0xA1B2C3D4: nano = false; break;
    case 0xA1B23C4D: nano = true; break;
    case 0xD4C3B2A1: o.little = true; nano = false; break;
    case 0x4D3CB2A1: o.little = true; nano = true; break;
    default:
        *why = "neither a pcap nor a pcapng file";
        return false;
    }
    // The link type is in the lower bits of this field; the top four are masked off.
    const uint32_t link = o.U32(file.data() + 20) & 0x0FFFFFFF;
    for (size_t off = 24; off + 16 <= file.size();) {
        const uint8_t *r = file.data() + off;
        uint32_t incl = o.U32(r + 8);
        // The loop condition guarantees the record header is there, so this subtraction cannot go
        // below zero. A cut-off last packet ends the reading with a note, and the packets before
        // it are kept.
        if (incl > file.size() - off - 16) {
            session->notes.push_back("capture ends inside a packet");
            break;
        }
        TakePacket(link, o.U32(r) + o.U32(r + 4) / (nano ? 1e9 : 1e6), r + 16, incl, packets);
        off += 16 + incl;
    }
    return true;
}

// pcapng: blocks; section headers set the byte order, interface blocks the
// link type and time resolution of the packet blocks that name them.
bool PcapngPackets(const std::vector<uint8_t> &file, std::vector<Packet> *packets,
                   Session *session, std::string *why)
{
    struct Interface {
        uint32_t link;
        double unit;   // seconds per timestamp step
    };
    std::vector<Interface> ifaces;
    Order o;
    for (size_t off = 0; off + 12 <= file.size();) {
        const uint8_t *b = file.data() + off;
        // This block type reads the same in both byte orders, so a section header is recognised
        // before the order is known. Its next field but one then settles the order for the length
        // read below.
        if (Rd32(b) == 0x0A0D0D0A) {
            if (off + 12 > file.size()) break;
            uint32_t bom = Rd32(b + 8);
            if (bom == 0x1A2B3C4D) o.little = false;
            else if (bom == 0x4D3C2B1A) o.little = true;
            else { *why = "pcapng section with an unknown byte order"; return false; }
            // Packet blocks name interfaces by their position within the section, so the list
            // starts again with each section.
            ifaces.clear();
        }
        uint32_t type = o.U32(b), len = o.U32(b + 4);
        // Twelve bytes are the type, the length and its repetition at the end of the block.
        // Refusing anything shorter also guarantees that off moves forward and the loop ends.
        if (len < 12 || len % 4 != 0 || len > file.size() - off) {
            session->notes.push_back("capture ends inside a block");
            break;
        }
        const uint8_t *body = b + 8;
        const size_t bodyLen = len - 12;
        if (type == 1 && bodyLen >= 8) {              // interface description
            // Microseconds are the default when no resolution option is given.
            Interface itf{o.U16(body), 1e-6};
            // Options follow the eight fixed bytes as code, length and value, until code 0 or the
            // end of the block.
            for (size_t q = 8; q + 4 <= bodyLen;) {
                uint16_t code = o.U16(body + q), olen = o.U16(body + q + 2);
                if (code == 0 || q + 4 + olen > bodyLen) break;
                if (code == 9 && olen >= 1) {          // if_tsresol
                    uint8_t v = body[q + 4];
                    // The top bit chooses the base: 6 means 10^-6 seconds, 0x8A means 2^-10.
                    itf.unit = (v & 0x80) ? std::pow(2.0, -(v & 0x7F)) : std::pow(10.0, -v);
                }
                // Values are padded to four bytes, so an option with a one-byte value takes 4 + 4
                // = 8 bytes in all.
                q += 4 + ((olen + 3u) & ~3u);
            }
            // Added even for link types that LinkPayload does not know, so that later interface
            // numbers still match.
            ifaces.push_back(itf);
        } else if (type == 6 && bodyLen >= 20) {      // enhanced packet
            uint32_t id = o.U32(body), cap = o.U32(body + 12);
            // A packet that names an undeclared interface or claims more bytes than its block
            // holds is skipped, and reading goes on with the next block.
            if (id < ifaces.size() && cap <= bodyLen - 20) {
                uint64_t ts = static_cast<uint64_t>(o.U32(body + 4)) << 32 | o.U32(body + 8);
                TakePacket(ifaces[id].link, static_cast<double>(ts) * ifaces[id].unit,
                           body + 20, cap, packets);
            }
        } else if (type == 3 && bodyLen >= 4 && !ifaces.empty()) {   // simple packet
            // A simple packet block holds no interface number and no time, so the first interface
            // and time 0 are used. Its length field is the original size, which the block may hold
            // only in part.
            size_t cap = std::min<size_t>(o.U32(body), bodyLen - 4);
            TakePacket(ifaces[0].link, 0, body + 4, cap, packets);
        }
        off += len;
    }
    return true;
}

}  // namespace

// Reads the packets into one list, picks a single connection, then replays its segments through a
// Direction for each side to get the bytes in order. The result is a list of sent, received and
// close events, with notes on what was missing or left out. The caller may pass a null error.
bool ReadPcapSession(const std::vector<uint8_t> &file, const CaptureChoice &choice,
                     Session *session, std::string *error)
{
    auto fail = [error](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    // 24 bytes are needed for the classic header and are more than the first read of a pcapng
    // block takes.
    if (file.size() < 24) return fail("not a capture file (too short)");
    std::vector<Packet> packets;
    std::string why;
    bool read = Rd32(file.data()) == 0x0A0D0D0A ? PcapngPackets(file, &packets, session, &why)
                                                : ClassicPackets(file, &packets, session, &why);
    if (!read) return fail(why);
    if (packets.empty()) return fail("no IPv4 TCP packets in the capture");

    // The connection: its server port and camera side.
    uint16_t serverPort = choice.serverPort;
    const uint32_t wantCamera = choice.cameraIp.empty() ? 0 : Ip4(choice.cameraIp);
    // One past the last index stands for "nothing found" and is tested after the loop.
    size_t first = packets.size();
    bool cameraIsSrc = true;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet &p = packets[i];
        // Without a given port the connection must be seen to start. Only a SYN without ACK will
        // do: it comes from the side that connects, the camera, while a SYN with ACK would show
        // the two sides swapped.
        if (serverPort == 0) {
            if ((p.flags & (kTcpSyn | kTcpAck)) != kTcpSyn) continue;
            if (wantCamera && p.src != wantCamera) continue;
            serverPort = p.dstPort;
            first = i;
            cameraIsSrc = true;
            break;
        }
        // With a given port any packet to or from it will do, so the capture may start in the
        // middle of the connection. The direction of that packet tells which side is the camera.
        if (p.dstPort == serverPort && (!wantCamera || p.src == wantCamera)) {
            first = i;
            cameraIsSrc = true;
            break;
        }
        if (p.srcPort == serverPort && (!wantCamera || p.dst == wantCamera)) {
            first = i;
            cameraIsSrc = false;
            break;
        }
    }
    if (serverPort == 0)
        return fail("no connection start (SYN) in the capture: give the server port");
    if (first == packets.size())
        return fail("no connection to port " + std::to_string(serverPort) +
                    (choice.cameraIp.empty() ? "" : " from " + choice.cameraIp));
    const Packet &p0 = packets[first];
    const uint32_t cam = cameraIsSrc ? p0.src : p0.dst, srv = cameraIsSrc ? p0.dst : p0.src;
    const uint16_t camPort = cameraIsSrc ? p0.srcPort : p0.dstPort;
    session->cameraIp = Ip4Text(cam);
    session->serverIp = Ip4Text(srv);
    session->cameraPort = camPort;
    session->serverPort = serverPort;
    // Only the events are cleared. The notes stay, because the packet readers above may already
    // have added some.
    session->events.clear();

    Direction up, down;   // camera to server, server to camera
    // sawEnd notes that a FIN or RST was seen, after which a new SYN on the same ports ends the
    // replay. closed makes sure only the first of them is reported, since the other side normally
    // sends its own FIN.
    bool closed = false, sawEnd = false;
    const double t0 = p0.seconds;
    size_t others = 0;
    for (size_t i = first; i < packets.size(); ++i) {
        const Packet &p = packets[i];
        // All four of addresses and ports must match. Other traffic on the server port is counted
        // for a note, the rest is ignored.
        bool fromCamera = p.src == cam && p.srcPort == camPort && p.dst == srv &&
                          p.dstPort == serverPort;
        bool fromServer = p.src == srv && p.srcPort == serverPort && p.dst == cam &&
                          p.dstPort == camPort;
        if (!fromCamera && !fromServer) {
            if (p.dstPort == serverPort || p.srcPort == serverPort) ++others;
            continue;
        }
        // The same ports opened again: a new connection, not this one.
        if (sawEnd && fromCamera && (p.flags & (kTcpSyn | kTcpAck)) == kTcpSyn) break;
        Direction &d = fromCamera ? up : down;
        std::vector<uint8_t> fresh = d.Take(p.seq, p.flags, p.payload);
        // Pure acknowledgements, repeats and segments held behind a gap bring no new bytes and
        // make no event. When a gap is filled, the held bytes come out in one event with the time
        // of the segment that filled it.
        if (!fresh.empty()) {
            SessionEvent e;
            e.kind = fromCamera ? SessionEvent::kSent : SessionEvent::kReceived;
            e.seconds = p.seconds - t0;
            e.bytes = std::move(fresh);
            session->events.push_back(std::move(e));
        }
        // Handled after the payload, so data carried in the FIN segment comes before the close
        // event.
        if (p.flags & (kTcpFin | kTcpRst)) {
            sawEnd = true;
            if (!closed) {
                closed = true;
                SessionEvent e;
                e.kind = fromCamera ? SessionEvent::kClosedByCamera
                                    : SessionEvent::kClosedByServer;
                e.seconds = p.seconds - t0;
                session->events.push_back(std::move(e));
            }
        }
    }
    // Bytes still stuck behind a gap are handed out at the end instead of being lost, and a note
    // gives the number missing.
    for (Direction *d : {&up, &down}) {
        size_t gap = 0;
        std::vector<uint8_t> rest = d->Flush(&gap);
        if (gap)
            session->notes.push_back(std::to_string(gap) + " bytes " +
                                     (d == &up ? "from the camera" : "from the server") +
                                     " missing from the capture (passed over)");
        if (!rest.empty()) {
            SessionEvent e;
            e.kind = d == &up ? SessionEvent::kSent : SessionEvent::kReceived;
            // Their own arrival times were not kept, so they take the time of the last event,
            // which keeps them from going back before it.
            e.seconds = session->events.empty() ? 0 : session->events.back().seconds;
            e.bytes = std::move(rest);
            session->events.push_back(std::move(e));
        }
    }
    if (others)
        session->notes.push_back(std::to_string(others) +
                                 " packets of other connections to the port left out");
    return true;
}

}  // namespace camsim
