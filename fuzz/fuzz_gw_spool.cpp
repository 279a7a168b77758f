// What the spool reads back at a start: any bytes as segment files.
// Input: one flag byte (bit 0: an acknowledgement note for the first
// segment, made of the second's first bytes), a 16-bit little-endian
// length of the first segment, then the first segment and the second.
// The scan keeps to whole records inside the bytes, in order; a start of
// the spool over them never crashes or hangs, hands out only payloads
// inside what was read, and writes after them readable at the next start.
#include "fuzz_common.h"

#include "spool.h"
#include "spool_segment.h"
#include "util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char t[] = "/tmp/fuzz-spool-XXXXXX";
    if (!mkdtemp(t)) abort();
    g_dir = t;
    qvgw::SetLogLevel(qvgw::kError);
    return 0;
}

static void Clear(const std::string &dir)
{
    for (const char *sub : {"/msgs", "/pictures", "/dead"}) {
        std::string d = dir + sub;
        DIR *h = opendir(d.c_str());
        if (!h) continue;
        while (dirent *e = readdir(h)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") unlink((d + "/" + n).c_str());
        }
        closedir(h);
    }
}

static void Write(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f);
    FUZZ_CHECK(fwrite(data.data(), 1, data.size(), f) == data.size());
    fclose(f);
}

static void CheckScan(const std::string &seg)
{
    size_t expect = 0;
    size_t end = qvgw::ScanSegment(seg.data(), seg.size(), [&](const qvgw::RecordView &r) {
        FUZZ_CHECK(r.offset == expect);
        FUZZ_CHECK(r.bodyOffset == r.offset + qvgw::kRecordHead);
        FUZZ_CHECK(r.bodyLen <= seg.size() - r.bodyOffset);
        expect = r.bodyOffset + r.bodyLen;
    });
    FUZZ_CHECK(end == expect && end <= seg.size());
    // A record re-framed from what was read is the bytes read.
    if (end > 0) {
        size_t at = 0;
        qvgw::ScanSegment(seg.data(), end, [&](const qvgw::RecordView &r) {
            std::string again;
            std::uint64_t seq = 0;
            for (int k = 7; k >= 0; --k) seq = seq << 8 | static_cast<unsigned char>(seg[r.offset + 8 + k]);
            FUZZ_CHECK(seq == r.seq);
            qvgw::FrameRecord(&again, r.seq, std::string(seg, r.bodyOffset, r.bodyLen), "");
            FUZZ_CHECK(again == seg.substr(r.offset, qvgw::kRecordHead + r.bodyLen));
            at = r.bodyOffset + r.bodyLen;
        });
        FUZZ_CHECK(at == end);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    unsigned flags = data[0];
    size_t lenA = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    std::string segA(reinterpret_cast<const char *>(data) + 3, lenA);
    std::string segB(reinterpret_cast<const char *>(data) + 3 + lenA, size - 3 - lenA);
    CheckScan(segA);
    CheckScan(segB);

    Clear(g_dir);
    mkdir((g_dir + "/msgs").c_str(), 0750);
    Write(g_dir + "/msgs/00000000000000000001.seg", segA);
    Write(g_dir + "/msgs/00000000000000000100.seg", segB);
    if (flags & 1) Write(g_dir + "/msgs/00000000000000000001.ack", segB.substr(0, 64));
    std::uint64_t last = 0;
    size_t n = 0;
    {
        qvgw::Spool s(g_dir, 1 << 20, false, 0);
        s.Open();
        auto c = s.Counters();
        FUZZ_CHECK(c.bytes <= size + 64);
        std::uint64_t after = 0;
        while (auto m = s.Next(after)) {
            FUZZ_CHECK(m->seq > after);
            FUZZ_CHECK(m->msg.payload.size() <= size);
            FUZZ_CHECK(!m->msg.topic.empty());
            after = m->seq;
            if (++n % 2) s.Remove(m->seq);
            FUZZ_CHECK(n <= size / qvgw::kRecordHead);
        }
        FUZZ_CHECK(s.Append({}, {qvgw::OutMessage{"t/after", "after", false, "", false, "application/json"}}));
        last = s.Next(after) ? s.Next(after)->seq : 0;
        FUZZ_CHECK(last > after);
    }
    qvgw::Spool s(g_dir, 1 << 20, false, 0);
    s.Open();
    std::uint64_t after = 0, seen = 0;
    while (auto m = s.Next(after)) {
        after = m->seq;
        if (m->msg.topic == "t/after") {
            FUZZ_CHECK(m->msg.payload == "after");
            seen = m->seq;
        }
    }
    FUZZ_CHECK(seen == last);
    return 0;
}
