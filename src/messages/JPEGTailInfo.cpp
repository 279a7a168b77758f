// The record a camera appends behind a picture's JPEG data: found from the
// JPEG end marker and the "QVIMAGE" mark, read into and written from a
// TailInfo.  Everything works on the caller's buffer; no state, no output.
#include "qvpark_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

static_assert(sizeof(TailInfo) == 89, "TailInfo is 89 bytes without padding");

// Plate data block length per minor version.
static const int TailInfoPlateMinorVerDataLen[3] = {40, 51, 61};

static const unsigned char kMark[7] = {'Q', 'V', 'I', 'M', 'A', 'G', 'E'};
static const int kTrailerLen = 12;   // length field, version byte, mark

static unsigned int GetBe32(const unsigned char *p)
{
    return static_cast<unsigned int>(p[0]) << 24 |
           static_cast<unsigned int>(p[1]) << 16 |
           static_cast<unsigned int>(p[2]) << 8 | static_cast<unsigned int>(p[3]);
}

static void PutBe32(unsigned char *p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Whether a block length suits its minor version: the table length for
// minors 0 to 2, more than 61 for newer minors (read as minor 2).
static bool LengthFitsMinor(int minor, int length)
{
    if (minor >= 0 && minor <= 2)
        return length == TailInfoPlateMinorVerDataLen[minor];
    if (minor > 2)
        return length > TailInfoPlateMinorVerDataLen[2];
    return false;
}

// Block start of a record that ends at E with block length L, in 64 bits so
// that any length from the wire can be compared without overflow.
static long long BlockStart(int end, int length)
{
    return static_cast<long long>(end) - length - kTrailerLen;
}

extern "C" int JPEGTailInfo_GetJPEGEndAddr(unsigned char *data, int length)
{
    if (data == nullptr || length <= 4)
        return -1;
    if (data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return -1;
    // The first FF D9 from offset 3 on.
    const unsigned char *ff = Codec_FindPair(data + 3, data + length, 0xFF, 0xD9);
    return ff != nullptr ? static_cast<int>(ff - data) + 2 : -1;
}

extern "C" int JPEGTailInfo_GetTailInfoEndAddr(unsigned char *data, int length,
                                               int searchFrom)
{
    if (data == nullptr || length <= 0 || searchFrom < 0)
        return -1;
    if (searchFrom >= length - 6)
        return -1;
    // The first whole mark: memchr finds each candidate 'Q' that has room
    // for the six bytes behind it.
    const unsigned char *p = data + searchFrom;
    const unsigned char *stop = data + length - 6;   // last start + 1
    while (p < stop) {
        const unsigned char *q =
            static_cast<const unsigned char *>(memchr(p, kMark[0], stop - p));
        if (q == nullptr)
            return -1;
        if (memcmp(q + 1, kMark + 1, sizeof kMark - 1) == 0)
            return static_cast<int>(q - data) + 7;
        p = q + 1;
    }
    return -1;
}

// What JPEGTailInfo_GetJPEGEndAddr gives, from a search made while the
// picture came in: jpegEnd -1 there is no marker, -2 not known (searched
// now).
static int JpegEnd(unsigned char *data, int length, int jpegEnd)
{
    if (jpegEnd == -2)
        return JPEGTailInfo_GetJPEGEndAddr(data, length);
    if (data == nullptr || length <= 4 || jpegEnd > length)
        return -1;
    if (data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return -1;
    return jpegEnd;
}

// The JPEG end and the end of the tail record behind it (-1 when there is
// none); false when the buffer holds no JPEG end.
static bool FindEnds(unsigned char *data, int length, TailInfo *tail,
                     int jpegEnd = -2)
{
    tail->jpegEndOffset = JpegEnd(data, length, jpegEnd);
    if (tail->jpegEndOffset == -1)
        return false;
    tail->tailEndOffset =
        JPEGTailInfo_GetTailInfoEndAddr(data, length, tail->jpegEndOffset);
    return true;
}

extern "C" int JPEGTailInfo_GetInfo(unsigned char *data, int length,
                                    TailInfo *tail)
{
    return TailInfo_Read(data, length, -2, tail);
}

int TailInfo_Read(unsigned char *data, int length, int jpegEnd, TailInfo *tail)
{
    if (tail != nullptr) {
        memset(tail, 0, sizeof *tail);
        tail->jpegEndOffset = -1;
        tail->tailEndOffset = -1;
    }
    if (data == nullptr || length <= 0 || tail == nullptr)
        return -1;
    if (!FindEnds(data, length, tail, jpegEnd) || tail->tailEndOffset == -1)
        return -1;

    // The mark lies behind a JPEG of at least 5 bytes, so E >= 12 and the
    // trailer is inside the buffer.
    const int E = tail->tailEndOffset;
    tail->versionByte = data[E - 8];
    tail->plateDataLength = static_cast<int>(GetBe32(data + E - 12));
    tail->majorVersion = (tail->versionByte >> 4) & 0x0F;
    tail->minorVersion = tail->versionByte & 0x0F;

    const long long start = BlockStart(E, tail->plateDataLength);
    if (start < tail->jpegEndOffset)
        return -1;
    if (tail->majorVersion != 0)
        return -1;
    if (!LengthFitsMinor(tail->minorVersion, tail->plateDataLength))
        return -1;
    if (tail->minorVersion > 2)
        tail->minorVersion = 2;
    tail->expectedLength = TailInfoPlateMinorVerDataLen[tail->minorVersion];

    // The block lies between the JPEG end and the trailer, and holds at
    // least the bytes of its minor version.
    const unsigned char *b = data + start;
    memcpy(tail->rawBlock, b, sizeof tail->rawBlock);
    tail->leadValue = GetBe32(b + 20);
    tail->plateCoord1 = GetBe32(b + 24);
    tail->plateCoord2 = GetBe32(b + 28);
    tail->plateCoord3 = GetBe32(b + 32);
    tail->plateCoord4 = GetBe32(b + 36);
    if (tail->minorVersion >= 1)
        memcpy(tail->extBlock, b + 40, sizeof tail->extBlock);
    if (tail->minorVersion >= 2) {
        tail->extValue1 = GetBe32(b + 51);
        tail->extValue2 = GetBe32(b + 55);
        tail->extByte1 = b[59];
        tail->extByte2 = b[60];
    }
    return 0;
}

extern "C" int JPEGTailInfo_SetInfo(unsigned char *data, int length,
                                    TailInfo *tail)
{
    if (tail != nullptr) {
        tail->jpegEndOffset = -1;
        tail->tailEndOffset = -1;
    }
    if (data == nullptr || length <= 0 || tail == nullptr)
        return -1;
    if (!FindEnds(data, length, tail))
        return -1;

    int E, L, recVersionByte, recMajor, recMinor;
    if (tail->tailEndOffset != -1) {
        E = tail->tailEndOffset;
        recVersionByte = data[E - 8];
        L = static_cast<int>(GetBe32(data + E - 12));
        recMajor = (recVersionByte >> 4) & 0x0F;
        recMinor = recVersionByte & 0x0F;
    } else {
        // A new record at the end of the buffer.  Its versions must fit the
        // 4-bit halves of the version byte, or it would read back otherwise.
        if (tail->majorVersion < 0 || tail->majorVersion > 15 ||
            tail->minorVersion < 0 || tail->minorVersion > 15)
            return -1;
        E = length;
        tail->tailEndOffset = length;
        recMajor = tail->majorVersion;
        recMinor = tail->minorVersion;
        recVersionByte = recMajor * 16 + recMinor;
        L = tail->expectedLength;
    }

    const long long start = BlockStart(E, L);
    if (start < tail->jpegEndOffset)
        return -1;
    tail->versionByte = recVersionByte;
    tail->plateDataLength = L;
    if (tail->majorVersion != recMajor || tail->minorVersion > recMinor ||
        recMajor != 0 || !LengthFitsMinor(recMinor, L))
        return -1;

    // start >= jpegEndOffset >= 0 and L covers every byte written below.
    unsigned char *b = data + start;
    memcpy(b, tail->rawBlock, sizeof tail->rawBlock);
    PutBe32(b + 20, tail->leadValue);
    PutBe32(b + 24, tail->plateCoord1);
    PutBe32(b + 28, tail->plateCoord2);
    PutBe32(b + 32, tail->plateCoord3);
    PutBe32(b + 36, tail->plateCoord4);
    if (tail->minorVersion >= 1)
        memcpy(b + 40, tail->extBlock, sizeof tail->extBlock);
    if (tail->minorVersion >= 2) {
        PutBe32(b + 51, tail->extValue1);
        PutBe32(b + 55, tail->extValue2);
        b[59] = tail->extByte1;
        b[60] = tail->extByte2;
    }
    PutBe32(data + E - 12, static_cast<unsigned int>(L));
    data[E - 8] = static_cast<unsigned char>(recVersionByte);
    memcpy(data + E - 7, kMark, sizeof kMark);
    return 0;
}

extern "C" int JPEGTailInfo_Initial(int major, int minor, TailInfo *tail)
{
    if (tail == nullptr)
        return -1;
    memset(tail, 0, sizeof *tail);
    if (major != 0 || minor < 0 || minor > 2)
        return -1;
    tail->majorVersion = major;
    tail->minorVersion = minor;
    tail->versionByte = major * 16 + minor;
    tail->plateDataLength = TailInfoPlateMinorVerDataLen[minor];
    tail->expectedLength = TailInfoPlateMinorVerDataLen[minor];
    tail->jpegEndOffset = -1;
    tail->tailEndOffset = -1;
    return 0;
}

extern "C" int JPEGTailInfo_VerLen(int major, int minor)
{
    if (major != 0 || minor < 0 || minor > 2)
        return 0;
    return TailInfoPlateMinorVerDataLen[minor];
}

extern "C" int JPEGTailInfo_TotalLen(int major, int minor)
{
    int len = JPEGTailInfo_VerLen(major, minor);
    return len != 0 ? len + kTrailerLen : 0;
}
