// The JPEG tail record functions on caller buffers.  Test pictures come from
// the simulator (tools/camsim/picture.h), whose record writer shares nothing
// with the library.
#include "qvpark.h"

#include "picture.h"
#include "testjpeg.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each call copies the picture into a new vector, so a test can grow or overwrite its buffer
// without touching the shared array or another test.
Bytes Jpeg() { return Bytes(camsim::kTestJpeg, camsim::kTestJpeg + camsim::kTestJpegSize); }

// Fills every field with bytes that differ from zero and from their neighbours, so a field read
// from the wrong offset or in the wrong byte order shows. The major version and the block length
// keep their defaults; tests that need others set them on the returned value.
camsim::TailValues Values(int minor)
{
    camsim::TailValues v;
    v.minor = minor;
    for (int i = 0; i < 20; ++i)
        v.rawBlock[i] = static_cast<uint8_t>(0xA0 + i);
    v.leadValue = 0x01020304;
    // The first two coordinates are 300 and 200 in decimal, the form the later checks use. The
    // other two have the top bit set, so a signed or shortened read would change them.
    v.coord[0] = 0x0000012C;
    v.coord[1] = 0x000000C8;
    v.coord[2] = 0x80000001;
    v.coord[3] = 0xFFFFFFFF;
    for (int i = 0; i < 11; ++i)
        v.extBlock[i] = static_cast<uint8_t>(0x50 + i);
    v.extValue1 = 0x11223344;
    v.extValue2 = 0x55667788;
    v.extByte1 = 0x99;
    v.extByte2 = 0xAA;
    return v;
}

// Builds JPEG, gap zero bytes, record, then behind filler bytes. The record ends at b.size() only
// when behind is 0; a test that passes behind has to work out the record's end itself. Neither
// filler can form or complete a mark.
Bytes WithRecord(const camsim::TailValues &v, size_t gap = 0, size_t behind = 0)
{
    Bytes b = Jpeg();
    b.insert(b.end(), gap, 0x00);
    Bytes r = camsim::TailRecord(v);
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), behind, 0x33);
    return b;
}

// The library takes lengths as int, which is also why the tests can pass it negative ones.
int Len(const Bytes &b) { return static_cast<int>(b.size()); }

// The struct holds 20 bytes of version and length members, then the 61 block bytes in record
// order, then two 4-byte offsets: 20 + 61 + 8 = 89. A block member thus sits 20 bytes further on
// than in the record: extBlock is at block offset 40 and struct offset 60. Padding or a reordered
// member breaks this.
TEST(TailLayout, PackedAndInOrder)
{
    EXPECT_EQ(89u, sizeof(TailInfo));
    EXPECT_EQ(20u, offsetof(TailInfo, rawBlock));
    EXPECT_EQ(40u, offsetof(TailInfo, leadValue));
    EXPECT_EQ(44u, offsetof(TailInfo, plateCoord1));
    EXPECT_EQ(60u, offsetof(TailInfo, extBlock));
    EXPECT_EQ(71u, offsetof(TailInfo, extValue1));
    EXPECT_EQ(79u, offsetof(TailInfo, extByte1));
    EXPECT_EQ(81u, offsetof(TailInfo, jpegEndOffset));
    EXPECT_EQ(85u, offsetof(TailInfo, tailEndOffset));
}

TEST(TailLengths, Table)
{
    // ver is the block length alone; total adds the 12 bytes behind the block, which are a 4-byte
    // length, the version byte and the 7-byte mark. For 0.1 that is 51 + 12 = 63. An unknown
    // version gives 0 for both, not -1.
    struct Case { int major, minor, ver, total; };
    const Case cases[] = {
        {0, 0, 40, 52}, {0, 1, 51, 63}, {0, 2, 61, 73},
        {0, 3, 0, 0},   {1, 0, 0, 0},   {0, -1, 0, 0}, {-1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        EXPECT_EQ(c.ver, JPEGTailInfo_VerLen(c.major, c.minor));
        EXPECT_EQ(c.total, JPEGTailInfo_TotalLen(c.major, c.minor));
    }
}

TEST(TailJpegEnd, Table)
{
    struct Case { const char *name; Bytes data; int end; };
    // The expected end is the offset just behind FF D9. In "smallest" the FF at 3 and the D9 at 4
    // give 5, so no buffer under 5 bytes can succeed. Bytes behind the first marker do not move
    // the result: "first marker counts" finds it at 4 and gives 6, although another follows at 7.
    const Case cases[] = {
        {"4 bytes", {0xFF, 0xD8, 0xFF, 0xD9}, -1},
        {"no SOI", {0xFF, 0xD9, 0xFF, 0xE0, 0xFF, 0xD9}, -1},
        {"FF D8 00", {0xFF, 0xD8, 0x00, 0xE0, 0xFF, 0xD9}, -1},
        {"smallest", {0xFF, 0xD8, 0xFF, 0xFF, 0xD9}, 5},
        {"end at length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0xFF, 0xD9}, 7},
        {"first marker counts", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9, 0x00, 0xFF, 0xD9}, 6},
        {"marker cut at the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0xFF}, -1},
        {"no marker", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0x00}, -1},
        // The SOI's own FF D8 FF is not searched: the search starts at 3.
        {"D9 right after SOI", {0xFF, 0xD8, 0xFF, 0xD9, 0x00}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = c.data;
        EXPECT_EQ(c.end, JPEGTailInfo_GetJPEGEndAddr(d.data(), Len(d)));
    }
    EXPECT_EQ(-1, JPEGTailInfo_GetJPEGEndAddr(nullptr, 10));
    Bytes j = Jpeg();
    // The other tests lean on this: the first end marker of the test picture is its last two
    // bytes, so whatever is appended lies behind the JPEG end.
    EXPECT_EQ(Len(j), JPEGTailInfo_GetJPEGEndAddr(j.data(), Len(j)));
    EXPECT_EQ(-1, JPEGTailInfo_GetJPEGEndAddr(j.data(), 0));
    EXPECT_EQ(-1, JPEGTailInfo_GetJPEGEndAddr(j.data(), -5));

    // Nothing behind the JPEG: no record either.
    TailInfo t;
    EXPECT_EQ(-1, JPEGTailInfo_GetInfo(j.data(), Len(j), &t));
    // The members are packed and may be unaligned, and the gtest macros take their arguments by
    // reference. The unary plus makes a temporary copy that a reference can bind to. Although the
    // call failed, the JPEG end is filled in; a tail end of -1 beside it tells that the picture
    // was found but no mark.
    EXPECT_EQ(Len(j), +t.jpegEndOffset);
    EXPECT_EQ(-1, +t.tailEndOffset);
}

TEST(TailMark, Search)
{
    // The marks cover offsets 1 to 7 and 9 to 15, and the result is the offset behind the mark, so
    // 8 or 16. A search from 1 still finds the first mark; from 2 its Q is already passed and the
    // second one counts.
    Bytes b = {'x', 'Q', 'V', 'I', 'M', 'A', 'G', 'E', 'y', 'Q', 'V', 'I', 'M', 'A', 'G', 'E'};
    EXPECT_EQ(8, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), 0));
    EXPECT_EQ(8, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), 1));
    EXPECT_EQ(16, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), 2));
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), 10));
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(b.data(), 15, 2));   // mark cut
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), -1));
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(nullptr, 16, 0));
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(b.data(), 0, 0));
    // A start behind the end of the data gives -1, just as a negative one does.
    EXPECT_EQ(-1, JPEGTailInfo_GetTailInfoEndAddr(b.data(), Len(b), 1000));
}

TEST(TailGetInfo, MinorTwoFillsEveryMember)
{
    Bytes b = WithRecord(Values(2), 5, 9);   // bytes between and behind are ignored
    const int jpegEnd = static_cast<int>(camsim::kTestJpegSize);
    // E is the offset just behind the mark. The record is addressed backwards from there: length
    // at E - 12, version byte at E - 8, mark from E - 7. The 9 filler bytes start at E.
    const int E = jpegEnd + 5 + 73;
    // The record as bytes: length 00 00 00 3D, version byte 02.
    EXPECT_EQ(0x00, b[E - 12]);
    // The length is stored high byte first and counts only the block: 0x3D is 61, not the 73 of
    // the whole record.
    EXPECT_EQ(0x3D, b[E - 9]);
    EXPECT_EQ(0x02, b[E - 8]);

    TailInfo t;
    ASSERT_EQ(0, JPEGTailInfo_GetInfo(b.data(), Len(b), &t));
    EXPECT_EQ(2, +t.versionByte);
    EXPECT_EQ(61, +t.plateDataLength);
    EXPECT_EQ(0, +t.majorVersion);
    EXPECT_EQ(2, +t.minorVersion);
    EXPECT_EQ(61, +t.expectedLength);
    camsim::TailValues v = Values(2);
    EXPECT_EQ(0, memcmp(t.rawBlock, v.rawBlock, 20));
    EXPECT_EQ(0x01020304u, +t.leadValue);
    EXPECT_EQ(300u, +t.plateCoord1);
    EXPECT_EQ(200u, +t.plateCoord2);
    EXPECT_EQ(0x80000001u, +t.plateCoord3);
    EXPECT_EQ(0xFFFFFFFFu, +t.plateCoord4);
    EXPECT_EQ(0, memcmp(t.extBlock, v.extBlock, 11));
    EXPECT_EQ(0x11223344u, +t.extValue1);
    EXPECT_EQ(0x55667788u, +t.extValue2);
    EXPECT_EQ(0x99, t.extByte1);
    EXPECT_EQ(0xAA, t.extByte2);
    EXPECT_EQ(jpegEnd, +t.jpegEndOffset);
    EXPECT_EQ(E, +t.tailEndOffset);
}

TEST(TailGetInfo, OlderMinorsReadOnlyTheirFields)
{
    for (int minor : {0, 1}) {
        SCOPED_TRACE(minor);
        Bytes b = WithRecord(Values(minor));
        // t is not initialised, so the zeros expected below for fields the record lacks must be
        // written by JPEGTailInfo_GetInfo.
        TailInfo t;
        ASSERT_EQ(0, JPEGTailInfo_GetInfo(b.data(), Len(b), &t));
        EXPECT_EQ(minor, +t.minorVersion);
        EXPECT_EQ(minor == 0 ? 40 : 51, +t.expectedLength);
        EXPECT_EQ(300u, +t.plateCoord1);
        EXPECT_EQ(0xFFFFFFFFu, +t.plateCoord4);
        // extBlock came with minor 1, the values and bytes behind it with minor 2.
        EXPECT_EQ(minor == 1 ? 0x50 : 0x00, t.extBlock[0]);
        EXPECT_EQ(0u, +t.extValue1);
        EXPECT_EQ(0, t.extByte2);
    }
}

TEST(TailGetInfo, RecordCases)
{
    struct Case {
        const char *name;
        int major, minor, blockLength;   // record as written
        int result, minorRead, expected;
    };
    // Minors 0 to 2 need exactly their own block length. A higher minor is read as minor 2, but
    // only if its block is longer than 61 bytes: 62 passes and 61 does not. Major versions other
    // than 0 are refused. On refusal minorRead is the minor as written and expected is 0.
    const Case cases[] = {
        {"minor 3 length 70: read as minor 2", 0, 3, 70, 0, 2, 61},
        {"minor 15 length 62", 0, 15, 62, 0, 2, 61},
        {"minor 3 length 61", 0, 3, 61, -1, 3, 0},
        {"major 1", 1, 0, 40, -1, 0, 0},
        {"minor 1 length 40", 0, 1, 40, -1, 1, 0},
        {"minor 0 length 41", 0, 0, 41, -1, 0, 0},
        {"minor 2 length 51", 0, 2, 51, -1, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camsim::TailValues v = Values(c.minor);
        v.major = c.major;
        v.blockLength = c.blockLength;
        Bytes b = WithRecord(v);
        TailInfo t;
        EXPECT_EQ(c.result, JPEGTailInfo_GetInfo(b.data(), Len(b), &t));
        // The major version is the high half of the byte and the minor the low half: 1.0 gives 16,
        // 0.15 gives 15. The byte is reported as stored, even where minorVersion is lowered to 2.
        EXPECT_EQ(c.major * 16 + c.minor, +t.versionByte);
        EXPECT_EQ(c.blockLength, +t.plateDataLength);
        EXPECT_EQ(c.major, +t.majorVersion);
        EXPECT_EQ(c.minorRead, +t.minorVersion);
        EXPECT_EQ(c.expected, +t.expectedLength);
        // A refused record leaves every block member zero.
        EXPECT_EQ(c.result == 0 ? 300u : 0u, +t.plateCoord1);
        EXPECT_EQ(c.result == 0 ? 0xA0 : 0x00, t.rawBlock[0]);
        // The mark was found in every case, so the tail end is set for refused records too.
        EXPECT_EQ(static_cast<int>(b.size()), +t.tailEndOffset);
    }
}

// Length fields that reach in front of the JPEG end or outside the buffer
// are refused without reading there (AddressSanitizer builds check that).
TEST(TailGetInfo, LengthFieldOutOfReach)
{
    // Only 62 matches the record. 200 would start the block 138 bytes in front of the JPEG end.
    // The values from 0x80000000 up are negative as int, and 0xFFFFFFF4 is -12, which adds up to 0
    // with the 12 bytes behind the block. 0 is too short for minor 3.
    const unsigned int lengths[] = {62, 200, 0x7FFFFFFFu, 0x80000000u,
                                    0xFFFFFFFFu, 0xFFFFFFF4u, 0};
    for (unsigned int L : lengths) {
        SCOPED_TRACE(L);
        // A minor-3 record of 62 bytes; the length field is then rewritten.
        camsim::TailValues v = Values(3);
        v.blockLength = 62;
        Bytes b = WithRecord(v);
        const int E = Len(b);
        b[E - 12] = static_cast<unsigned char>(L >> 24);
        b[E - 11] = static_cast<unsigned char>(L >> 16);
        b[E - 10] = static_cast<unsigned char>(L >> 8);
        b[E - 9] = static_cast<unsigned char>(L);
        // An exact-size heap copy, so a stray read would be outside it.
        std::vector<unsigned char> exact(b);
        TailInfo t;
        int r = JPEGTailInfo_GetInfo(exact.data(), Len(exact), &t);
        EXPECT_EQ(L == 62 ? 0 : -1, r);
        // The stored length is handed out even when it is refused, so 0xFFFFFFFF reads as -1. A
        // caller must look at the result before using it.
        EXPECT_EQ(static_cast<int>(L), +t.plateDataLength);
    }
}

TEST(TailGetInfo, FirstMarkCountsAndMarkInsideJpegIgnored)
{
    // A mark inside the JPEG data (before its end) is not searched.
    Bytes b = Jpeg();
    const char mark[] = "QVIMAGE";
    // Copies 7 characters without the terminating zero. The JPEG end moves by the same 7 bytes,
    // which the last check of this test adds.
    b.insert(b.begin() + 20, mark, mark + 7);
    Bytes r1 = camsim::TailRecord(Values(0));
    camsim::TailValues second = Values(2);
    // Differs from the 300 in the first record, so reading the second one would show.
    second.coord[0] = 777;
    Bytes r2 = camsim::TailRecord(second);
    b.insert(b.end(), r1.begin(), r1.end());
    b.insert(b.end(), r2.begin(), r2.end());
    TailInfo t;
    ASSERT_EQ(0, JPEGTailInfo_GetInfo(b.data(), Len(b), &t));
    EXPECT_EQ(0, +t.minorVersion);
    EXPECT_EQ(300u, +t.plateCoord1);
    // The first record is a minor-0 one of 52 bytes and starts right at the moved JPEG end; the
    // tail end lies behind it, not at the end of the buffer.
    EXPECT_EQ(static_cast<int>(camsim::kTestJpegSize) + 7 + 52, +t.tailEndOffset);
}

TEST(TailGetInfo, BadArgumentsLeaveDefinedState)
{
    Bytes b = WithRecord(Values(2));
    TailInfo t;
    // The fill pattern makes any member the function fails to reset visible. Even when the buffer
    // is refused, both offsets must become -1 and the rest 0.
    memset(&t, 0x5A, sizeof t);
    EXPECT_EQ(-1, JPEGTailInfo_GetInfo(nullptr, Len(b), &t));
    EXPECT_EQ(-1, +t.jpegEndOffset);
    EXPECT_EQ(-1, +t.tailEndOffset);
    EXPECT_EQ(0, +t.versionByte);
    EXPECT_EQ(0u, +t.plateCoord1);
    memset(&t, 0x5A, sizeof t);
    EXPECT_EQ(-1, JPEGTailInfo_GetInfo(b.data(), 0, &t));
    EXPECT_EQ(-1, +t.jpegEndOffset);
    EXPECT_EQ(-1, JPEGTailInfo_GetInfo(b.data(), Len(b), nullptr));

    // Without a JPEG start there is no JPEG end, so the mark search has nowhere to begin and both
    // offsets stay unset.
    Bytes notJpeg(100, 0x00);
    memset(&t, 0x5A, sizeof t);
    EXPECT_EQ(-1, JPEGTailInfo_GetInfo(notJpeg.data(), Len(notJpeg), &t));
    EXPECT_EQ(-1, +t.jpegEndOffset);
    EXPECT_EQ(0, +t.minorVersion);
}

TEST(TailSetInfo, NewRecordFillsSpareBytesAndReadsBack)
{
    TailInfo w;
    // Sets the version and both lengths and marks the offsets as unknown; the block fields start
    // at zero and are the caller's to fill.
    ASSERT_EQ(0, JPEGTailInfo_Initial(0, 1, &w));
    EXPECT_EQ(1, +w.versionByte);
    EXPECT_EQ(51, +w.plateDataLength);
    EXPECT_EQ(51, +w.expectedLength);
    EXPECT_EQ(-1, +w.jpegEndOffset);
    EXPECT_EQ(-1, +w.tailEndOffset);
    for (int i = 0; i < 20; ++i)
        w.rawBlock[i] = static_cast<unsigned char>(i + 1);
    w.leadValue = 9;
    w.plateCoord1 = 10;
    w.plateCoord2 = 20;
    w.plateCoord3 = 30;
    w.plateCoord4 = 40;
    for (int i = 0; i < 11; ++i)
        w.extBlock[i] = static_cast<unsigned char>(0xE0 + i);
    w.extValue1 = 0xDEAD;   // not part of minor 1: not written

    Bytes b = Jpeg();
    const int jpegEnd = Len(b);
    // Leaves exactly the 51 + 12 = 63 bytes a minor-1 record needs, the smallest room in which a
    // new one can be written.
    b.insert(b.end(), JPEGTailInfo_TotalLen(0, 1), 0x00);
    ASSERT_EQ(63, Len(b) - jpegEnd);
    // With no mark behind the JPEG a new record is written at the JPEG end. The call also stores
    // the two offsets in w, which the comparison with the read-back struct relies on.
    ASSERT_EQ(0, JPEGTailInfo_SetInfo(b.data(), Len(b), &w));
    EXPECT_EQ(jpegEnd, +w.jpegEndOffset);
    EXPECT_EQ(Len(b), +w.tailEndOffset);

    // The bytes as a camera writes them.
    camsim::TailValues v;
    v.minor = 1;
    for (int i = 0; i < 20; ++i)
        v.rawBlock[i] = static_cast<uint8_t>(i + 1);
    v.leadValue = 9;
    v.coord[0] = 10; v.coord[1] = 20; v.coord[2] = 30; v.coord[3] = 40;
    for (int i = 0; i < 11; ++i)
        v.extBlock[i] = static_cast<uint8_t>(0xE0 + i);
    Bytes expected = Jpeg();
    Bytes rec = camsim::TailRecord(v);
    expected.insert(expected.end(), rec.begin(), rec.end());
    // Compares the whole buffer, so the picture in front of the record is checked as well.
    EXPECT_EQ(expected, b);

    TailInfo r;
    ASSERT_EQ(0, JPEGTailInfo_GetInfo(b.data(), Len(b), &r));
    TailInfo expectedRead = w;
    expectedRead.extValue1 = 0;   // a minor-1 record has no such field
    // Comparing raw bytes works because the packed struct has no padding, whose content would be
    // undefined.
    EXPECT_EQ(0, memcmp(&r, &expectedRead, sizeof r));
}

// A tail with a lower minor than the record writes only the block bytes its own minor has, here
// the first 40 of 61.
TEST(TailSetInfo, OlderTailUpdatesOnlyItsFields)
{
    Bytes b = WithRecord(Values(2));
    const Bytes before = b;
    TailInfo w;
    ASSERT_EQ(0, JPEGTailInfo_Initial(0, 0, &w));
    w.plateCoord1 = 1;
    w.plateCoord4 = 4;
    ASSERT_EQ(0, JPEGTailInfo_SetInfo(b.data(), Len(b), &w));
    // The call copies the record's version byte and length into w, replacing the 0 and 40 that
    // JPEGTailInfo_Initial set.
    EXPECT_EQ(2, +w.versionByte);          // the record keeps its version
    EXPECT_EQ(61, +w.plateDataLength);
    const size_t start = b.size() - 73;
    for (size_t i = 0; i < b.size(); ++i) {
        // The 40 bytes of a minor-0 block at the front of the 73-byte record; everything outside,
        // including length, version byte and mark, has to stay.
        bool inBase = i >= start && i < start + 40;
        if (!inBase)
            EXPECT_EQ(before[i], b[i]) << "byte " << i;
    }
    TailInfo r;
    ASSERT_EQ(0, JPEGTailInfo_GetInfo(b.data(), Len(b), &r));
    EXPECT_EQ(1u, +r.plateCoord1);
    EXPECT_EQ(4u, +r.plateCoord4);
    // The caller never set leadValue, yet its zero replaced 0x01020304: all fields of the tail's
    // minor are written, not just changed ones. To keep the others, read the record first and
    // change that struct.
    EXPECT_EQ(0u, +r.leadValue);
    EXPECT_EQ(0x11223344u, +r.extValue1);   // minor-2 fields stay
    EXPECT_EQ(0x50, r.extBlock[0]);
}

TEST(TailSetInfo, RefusalsLeaveBufferUnchanged)
{
    struct Case { const char *name; Bytes buffer; int major, minor; int expectedLength; };
    // 10 spare bytes are too few even for the smallest record of 52.
    Bytes roomless = Jpeg();
    roomless.insert(roomless.end(), 10, 0x00);
    // The buffers with 100 spare bytes have room for the largest record asked for, 70 + 12 = 82,
    // so they are refused for version or length alone. Minor 16 does not fit the low half of the
    // version byte: 0 * 16 + 16 is the byte of version 1.0. A major-1 record is refused even for a
    // major-1 tail.
    const Case cases[] = {
        {"newer tail on a minor-0 record", WithRecord(Values(0)), 0, 2, 61},
        {"major 1 tail on a record", WithRecord(Values(2)), 1, 0, 40},
        {"record of major 1", [] { auto v = Values(0); v.major = 1; return WithRecord(v); }(), 1, 0, 40},
        {"no room for a new record", roomless, 0, 0, 40},
        {"new record with minor 16", [] { Bytes x = Jpeg(); x.insert(x.end(), 100, 0); return x; }(), 0, 16, 70},
        {"new record with minor 3 and length 61", [] { Bytes x = Jpeg(); x.insert(x.end(), 100, 0); return x; }(), 0, 3, 61},
        {"new record with negative length", [] { Bytes x = Jpeg(); x.insert(x.end(), 100, 0); return x; }(), 0, 0, -20},
        {"not a JPEG", Bytes(100, 0x00), 0, 0, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.buffer;
        TailInfo w;
        // The struct is filled by hand because JPEGTailInfo_Initial refuses several of these
        // versions and would leave it zero.
        memset(&w, 0, sizeof w);
        w.majorVersion = c.major;
        w.minorVersion = c.minor;
        w.expectedLength = c.expectedLength;
        w.plateCoord1 = 0x12345678;
        EXPECT_EQ(-1, JPEGTailInfo_SetInfo(b.data(), Len(b), &w));
        // Every check has to come before the first write; a partly written block would show here
        // through the coordinate set above.
        EXPECT_EQ(c.buffer, b);
    }
    TailInfo w;
    JPEGTailInfo_Initial(0, 0, &w);
    EXPECT_EQ(-1, JPEGTailInfo_SetInfo(nullptr, 10, &w));
    EXPECT_EQ(-1, +w.jpegEndOffset);
    Bytes b = WithRecord(Values(0));
    EXPECT_EQ(-1, JPEGTailInfo_SetInfo(b.data(), Len(b), nullptr));
}

TEST(TailSetInfo, NewerRecordKeepsItsOwnVersion)
{
    // A minor-3 record of 70 bytes is written as minor 2; its last 9 block
    // bytes and its version byte stay.
    camsim::TailValues v = Values(3);
    v.blockLength = 70;
    Bytes b = WithRecord(v);
    // The block's last 9 bytes, offsets 61 to 69, lie just in front of the 12 bytes of length,
    // version byte and mark. The pattern shows whether a minor-2 write runs past its 61 bytes.
    for (size_t i = b.size() - 12 - 9; i < b.size() - 12; ++i)
        b[i] = 0x77;
    const Bytes before = b;
    TailInfo w;
    ASSERT_EQ(0, JPEGTailInfo_Initial(0, 2, &w));
    w.extByte2 = 0x01;
    ASSERT_EQ(0, JPEGTailInfo_SetInfo(b.data(), Len(b), &w));
    EXPECT_EQ(3, +w.versionByte);
    EXPECT_EQ(70, +w.plateDataLength);
    const size_t start = b.size() - 82;
    // The record is 70 + 12 = 82 bytes long, and extByte2 is the last minor-2 byte, at block
    // offset 60. From offset 61 on nothing may change.
    EXPECT_EQ(0x01, b[start + 60]);
    for (size_t i = start + 61; i < b.size(); ++i)
        EXPECT_EQ(before[i], b[i]) << "byte " << i;
}

TEST(TailInitial, Table)
{
    struct Case { int major, minor, result, length; };
    const Case cases[] = {{0, 0, 0, 40}, {0, 1, 0, 51}, {0, 2, 0, 61},
                          {0, 3, -1, 0}, {1, 0, -1, 0}, {0, -1, -1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        TailInfo t;
        memset(&t, 0x5A, sizeof t);
        EXPECT_EQ(c.result, JPEGTailInfo_Initial(c.major, c.minor, &t));
        if (c.result == 0) {
            // Holds because the major version is 0 in each accepted case, which leaves just the
            // minor in the version byte.
            EXPECT_EQ(c.minor, +t.versionByte);
            EXPECT_EQ(c.minor, +t.minorVersion);
            EXPECT_EQ(c.length, +t.plateDataLength);
            EXPECT_EQ(c.length, +t.expectedLength);
            EXPECT_EQ(-1, +t.jpegEndOffset);
            EXPECT_EQ(-1, +t.tailEndOffset);
            EXPECT_EQ(0u, +t.plateCoord1);
        } else {
            // A refused version clears the whole struct, so here the offsets are 0, not the -1
            // that an accepted version or a failed JPEGTailInfo_GetInfo leaves.
            TailInfo zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, memcmp(&zero, &t, sizeof t));
        }
    }
    EXPECT_EQ(-1, JPEGTailInfo_Initial(0, 0, nullptr));
}

}  // namespace
