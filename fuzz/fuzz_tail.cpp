// JPEG tail record on a caller's buffer of any content.  Properties: no
// read or write outside the buffer; offsets found lie inside it; a record
// that reads back is rewritten byte for byte by SetInfo with what was read;
// a record appended into spare bytes reads back with the same members.
#include "fuzz_common.h"

#include "qvpark.h"

#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static bool SameMembers(const TailInfo &a, const TailInfo &b)
{
    return a.leadValue == b.leadValue && a.plateCoord1 == b.plateCoord1 &&
           a.plateCoord2 == b.plateCoord2 && a.plateCoord3 == b.plateCoord3 &&
           a.plateCoord4 == b.plateCoord4 &&
           memcmp(a.rawBlock, b.rawBlock, sizeof a.rawBlock) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // Exactly sized heap copies: a read one byte too far is caught.
    std::vector<unsigned char> buf(data, data + size);
    unsigned char *p = size ? buf.data() : nullptr;
    int len = static_cast<int>(size);

    int jpegEnd = JPEGTailInfo_GetJPEGEndAddr(p, len);
    FUZZ_CHECK(jpegEnd == -1 || (jpegEnd >= 5 && jpegEnd <= len));
    int from = size ? data[0] % (len + 2) - 1 : 0;
    int markEnd = JPEGTailInfo_GetTailInfoEndAddr(p, len, from);
    FUZZ_CHECK(markEnd == -1 || (markEnd >= 7 && markEnd <= len &&
                                 memcmp(p + markEnd - 7, "QVIMAGE", 7) == 0));

    TailInfo t;
    memset(&t, 0xA5, sizeof t);
    int r = JPEGTailInfo_GetInfo(p, len, &t);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == 0) {
        FUZZ_CHECK(t.jpegEndOffset == jpegEnd);
        FUZZ_CHECK(t.tailEndOffset > t.jpegEndOffset && t.tailEndOffset <= len);
        FUZZ_CHECK(t.majorVersion == 0 && t.minorVersion >= 0 && t.minorVersion <= 2);
        FUZZ_CHECK(t.expectedLength == JPEGTailInfo_VerLen(0, t.minorVersion));
        FUZZ_CHECK(t.tailEndOffset - t.plateDataLength - 12 >= t.jpegEndOffset);

        std::vector<unsigned char> again(buf);
        TailInfo w = t;
        FUZZ_CHECK(JPEGTailInfo_SetInfo(again.data(), len, &w) == 0);
        FUZZ_CHECK(again == buf);
    }

    // Append a record of the version chosen by the input into spare bytes
    // behind it (SetInfo writes into an existing record when there is one).
    int minor = size ? data[size - 1] % 3 : 0;
    TailInfo n;
    FUZZ_CHECK(JPEGTailInfo_Initial(0, minor, &n) == 0);
    n.plateCoord1 = 11;
    n.plateCoord2 = 22;
    n.plateCoord3 = 33;
    n.plateCoord4 = 44;
    n.leadValue = 0x01020304;
    for (int i = 0; i < 20; ++i)
        n.rawBlock[i] = static_cast<unsigned char>(i);
    int total = JPEGTailInfo_TotalLen(0, minor);
    FUZZ_CHECK(total == JPEGTailInfo_VerLen(0, minor) + 12);
    std::vector<unsigned char> ext(buf);
    ext.resize(size + total, 0);
    std::vector<unsigned char> before(ext);
    int sr = JPEGTailInfo_SetInfo(ext.data(), static_cast<int>(ext.size()), &n);
    FUZZ_CHECK(sr == 0 || sr == -1);
    if (sr != 0) {
        FUZZ_CHECK(ext == before);   // a refused write changes nothing
    } else {
        TailInfo back;
        FUZZ_CHECK(JPEGTailInfo_GetInfo(ext.data(), static_cast<int>(ext.size()), &back) == 0);
        FUZZ_CHECK(SameMembers(n, back));
        FUZZ_CHECK(back.tailEndOffset == n.tailEndOffset);
    }

    // Arguments out of range never touch anything.
    FUZZ_CHECK(JPEGTailInfo_GetInfo(p, len, nullptr) == -1);
    FUZZ_CHECK(JPEGTailInfo_SetInfo(p, len, nullptr) == -1);
    FUZZ_CHECK(JPEGTailInfo_GetTailInfoEndAddr(p, len, -1 - (size & 7)) == -1);
    return 0;
}
