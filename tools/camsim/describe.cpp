// Readable rendering of the frames a camera receives from the library: gate
// and device commands, LED and voice contents, configuration changes,
// replies and white-list frames.
#include "describe.h"

#include <iconv.h>
#include <stdio.h>

#include <string>

namespace camsim {

namespace {

using Bytes_t = std::vector<uint8_t>;

// Returns 0 when either byte lies past the end, so a caller may read a field before it has checked
// the payload length. Bytes 00 0F give 0x000F.
unsigned Be16(const Bytes_t &p, size_t at)
{
    return at + 1 < p.size() ? (unsigned(p[at]) << 8 | p[at + 1]) : 0;
}

// The same rule for four bytes: a field that is not wholly present reads as 0. The first byte is
// widened before the shift because a plain int would overflow from 0x80 upwards.
uint32_t Be32(const Bytes_t &p, size_t at)
{
    return at + 3 < p.size() ? (uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 |
                                uint32_t(p[at + 2]) << 8 | p[at + 3])
                             : 0;
}

// The arguments arrive as long long, so fmt must use the ll forms (%lld, %llx) whatever type the
// caller holds. Output is cut at 159 characters, which is why callers append payload text and hex
// to the result instead of formatting them in.
std::string Format(const char *fmt, long long a, long long b = 0,
                   long long c = 0, long long d = 0)
{
    char text[160];
    snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

// Payload bytes [from, to) as text.
std::string Text(const Bytes_t &p, size_t from, size_t to)
{
    // Both ends are pulled inside the payload, so offsets taken from the frame itself can be
    // passed unchecked. A range that starts past the end, or runs backwards such as 20 to 10,
    // gives an empty text.
    if (from > p.size())
        from = p.size();
    if (to > p.size())
        to = p.size();
    if (to < from)
        to = from;
    return Gb2312ToUtf8(Bytes_t(p.begin() + from, p.begin() + to));
}

std::string HexPayload(const Bytes_t &p)
{
    return p.empty() ? std::string("no data") : Hex(p);
}

std::string Colour(unsigned code)
{
    switch (code) {
    case 0: return "red";
    case 1: return "two-colour";
    case 2: return "green";
    default: return Format("colour %lld", code);
    }
}

std::string Message(unsigned code)
{
    static const char *const texts[] = {"已满", "空位", "车位已满",
                                        "非授权车辆", "入车请让行",
                                        "出车请让行"};
    // Codes count from 1, so code 1 picks texts[0]. Code 0 and codes from 7 up are shown as a
    // number.
    if (code >= 1 && code <= 6)
        return texts[code - 1];
    return Format("message %lld", code);
}

// Address bytes d, c, b, a as "a.b.c.d".
std::string Address(const Bytes_t &p)
{
    if (p.size() < 4)
        return "?";
    return Format("%lld.%lld.%lld.%lld", p[3], p[2], p[1], p[0]);
}

// The P frame: 25-byte head of item start offsets, twelve items.
std::string DescribeP(const Bytes_t &p)
{
    // 25 bytes is the least that lets the loop below read its last offset, p[24].
    if (p.size() < 25 || p[0] != 0x01)
        return "LED: record, malformed (" + HexPayload(p) + ")";
    size_t start[13];
    // Each item has two head bytes, of which the second is used as its start: item 1 at p[2], item
    // 2 at p[4], item 12 at p[24].
    for (int k = 0; k < 12; ++k)
        start[k] = p[2 + 2 * k];
    // The payload end serves as a thirteenth start, so the last item needs no special case.
    start[12] = p.size();
    // Items count from 1 while start counts from 0: item 9 runs from start[8] up to start[9]. Text
    // limits offsets that are out of order or too large.
    auto item = [&](int k) { return Text(p, start[k - 1], start[k]); };
    std::string out = "LED: plate " + item(9);
    out += ", entry " + item(1) + ", exit " + item(2);
    out += ", " + item(3) + ", " + item(4) + ", " + item(5);
    // Items 6 and 8 are single bytes shown as numbers. They are left out when their offset is at
    // or past the end.
    if (start[5] < p.size())
        out += Format(", byte6 %lld", p[start[5]]);
    out += ", " + item(7);
    if (start[7] < p.size())
        out += Format(", byte8 %lld", p[start[7]]);
    out += ", " + item(10) + ", " + item(11) + ", " + item(12);
    return out;
}

std::string DescribeZ3(const Bytes_t &p)
{
    // Nine bytes cover the longest form, the free-space text in bytes 5 to 8, so the direct reads
    // below stay inside the payload.
    if (p.size() < 9)
        return "LED: malformed (" + HexPayload(p) + ")";
    std::string out = "LED: " + Colour(p[3]) + ", ";
    if (p[4] == 1)
        out += Message(p[5]);
    else if (p[4] == 2)
        out += "free spaces " + Text(p, 5, 9);
    else
        out += Format("mode %lld", p[4]);
    return out;
}

std::string DescribeZ(const Frame &f)
{
    const Bytes_t &p = f.payload;
    // This must come before the split into two 16-bit types. Byte 3 is the colour here, so colour
    // 2 would otherwise read as subtype 0x0102 and end up in the hex fallback.
    if (p.size() >= 3 && p[0] == 0x00 && p[1] == 0x03 && p[2] == 0x01)
        return DescribeZ3(p);
    unsigned mainType = Be16(p, 0), subType = Be16(p, 2);
    if (p.size() < 4)
        return "Z " + HexPayload(p);
    if (mainType == 0x000A && subType == 0x0002)
        return p.size() > 4 && p[4] == 1 ? "gate close"
                                         : "gate close (" + HexPayload(p) + ")";
    if (mainType == 0x000A && subType == 0x0001 && p.size() > 4)
        return p[4] == 1 ? "camera enable" : Format("camera disable (%lld)", p[4]);
    if (mainType == 0x000F) {
        // Where the contents start depends on the subtype: byte 5 for 1 and 2, byte 4 for 4, and
        // byte 7, after a length field, for 7.
        switch (subType) {
        case 0x0001:
            return "LED text: " + Text(p, 5, p.size());
        case 0x0002:
            return "time reply: " + Text(p, 5, p.size());
        case 0x0004:
            return "seconds reply: " + Text(p, 4, p.size());
        case 0x0005:
        case 0x0006:
            return Format("reply 000F-%04llx, %lld bytes", subType, p.size());
        case 0x0007: {
            // The length comes from bytes 5 and 6. If it claims more than the frame holds, Text
            // stops at the payload end.
            size_t length = Be16(p, 5);
            return Format("voice (interrupt %lld): ", p.size() > 4 ? p[4] : 0) +
                   Text(p, 7, 7 + length);
        }
        case 0x0009:
            // A shorter payload leaves the switch and is shown in hex by the last line of the
            // function, as are unknown subtypes.
            if (p.size() >= 9)
                return Format("voice setting: speed %lld, pitch %lld, volume %lld",
                              p[4], p[5], p[6]) +
                       (p[7] == 0 ? ", female" : p[7] == 1 ? ", male" : ", voice ?") +
                       (p[8] == 0 ? ", reads the display"
                                  : p[8] == 1 ? ", reads voice commands"
                                              : ", source ?");
            break;
        default:
            break;
        }
    }
    return Format("Z %04llx-%04llx: ", mainType, subType) + HexPayload(p);
}

std::string DescribeY(const Frame &f)
{
    const Bytes_t &p = f.payload;
    if (p.size() < 4)
        return "Y " + HexPayload(p);
    unsigned mainType = Be16(p, 0), subType = Be16(p, 2);
    if (mainType == 0x000A && subType == 0x0004)
        return "status query";
    if (mainType == 0x000A && subType == 0x0001 && p.size() > 4 && p[4] == 0x09)
        return "auxiliary device query";
    // The subtype is not looked at here, so 0x0005 gives this line with any subtype.
    if (mainType == 0x0005)
        return "stop recognition";
    // The time is the 14 bytes from 4 to 17. Anything after them is not shown.
    if (mainType == 0x000B && subType == 0x0001)
        return "time reply: " + Text(p, 4, 18);
    if (mainType == 0x000D && subType == 0x0000)
        return Format("capability reply: %lld, %lld", Be16(p, 4), Be16(p, 6));
    return Format("Y %04llx-%04llx: ", mainType, subType) + HexPayload(p);
}

std::string Describe151(const Frame &f)
{
    const Bytes_t &p = f.payload;
    // Frame 0 is the header and carries the total byte count at offset 2. Data frames count from
    // 1, so with packetCount 5 the second one reads "data frame 2 of 4". The first two bytes of a
    // data frame are not counted in its size.
    if (f.packetIndex == 0)
        return Format("white list: header, %lld bytes, %lld frames", Be32(p, 2),
                      f.packetCount);
    return Format("white list: data frame %lld of %lld, %lld bytes",
                  f.packetIndex, f.packetCount - 1,
                  p.size() >= 2 ? p.size() - 2 : 0);
}

}  // namespace

// Walks the bytes once, passing printable ASCII through and converting the rest in pairs. If iconv
// cannot be opened, the ASCII still comes out and the other bytes appear as escapes.
std::string Gb2312ToUtf8(const std::vector<uint8_t> &bytes)
{
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "GB2312");
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t b = bytes[i];
        if (b < 0x80) {
            // Control characters are escaped too, so a line feed in a payload cannot break the
            // one-line result.
            if (b >= 0x20 && b != 0x7F)
                out += static_cast<char>(b);
            else
                out += Format("\\x%02llx", b);
            ++i;
            continue;
        }
        // A two-byte character, converted on its own.
        bool done = false;
        // Going pair by pair limits the damage of a bad byte: it is escaped alone and the scan
        // resumes at the next one. D6 D0 becomes 中, while a lone D6 at the end becomes \xd6.
        if (cd != reinterpret_cast<iconv_t>(-1) && i + 1 < bytes.size()) {
            char in[2] = {static_cast<char>(bytes[i]), static_cast<char>(bytes[i + 1])};
            char conv[8];
            char *inp = in, *outp = conv;
            size_t inLeft = 2, outLeft = sizeof conv;
            // Puts the converter back in its initial state, so a failed pair has no effect on the
            // next.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) &&
                inLeft == 0) {
                out.append(conv, outp);
                i += 2;
                done = true;
            }
        }
        if (!done) {
            out += Format("\\x%02llx", b);
            ++i;
        }
    }
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
    return out;
}

// Chooses by command code. Commands with a plain meaning get fixed words, those with contents go
// to their own functions, and an unknown code falls through to a hex dump, so no frame goes
// unreported.
std::string Describe(const Frame &f)
{
    const Bytes_t &p = f.payload;
    switch (f.command) {
    case kR: return "gate open";
    case kL: return "gate forced open";
    case kM: return "gate forced close";
    case kO: return "gate back to normal";
    case kB: return "reboot";
    case kG:
        // The number sits in bytes 2 to 5, hence the minimum of six.
        return p.size() >= 6 ? Format("capture (number %lld)", Be32(p, 2))
                             : "capture (" + HexPayload(p) + ")";
    case kV: return "version request";
    case kP: return DescribeP(p);
    case kZ: return DescribeZ(f);
    case kY: return DescribeY(f);
    case kE:
        return p.size() == 1 ? Format("pictures per capture: %lld", p[0])
                             : "E " + HexPayload(p);
    case 0x4E: return "new camera address " + Address(p);
    case 0x55: return "new server address " + Address(p);
    case 0x58: return Format("new server port %lld", Be32(p, 0));
    case kC: return "reply to connection message: " + HexPayload(p);
    case kD: return "reply to device ID: " + HexPayload(p);
    case kF: return "reply to F: " + HexPayload(p);
    case kJ:
        // An empty payload has a meaning of its own here, so it is tested before the hex form.
        if (p.empty())
            return "plate result: picture complete";
        return "plate result reply: " + HexPayload(p);
    case k151: return Describe151(f);
    default:
        return Format("code 0x%02llx: ", f.command) + HexPayload(p);
    }
}

}  // namespace camsim
