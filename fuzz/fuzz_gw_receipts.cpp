// Receipt messages from the centre and the receipt journal read at start,
// from any bytes.  The input is a receipt payload for a tracker that has
// published a few events, and then the contents of a journal it starts
// from: what is tracked stays well-formed and bounded, and every event is
// either still undelivered or matched exactly once.
#include "fuzz_common.h"

#include "receipts.h"
#include "util.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char t[] = "/tmp/qvgw-fuzz-receipts-XXXXXX";
    if (mkdtemp(t)) g_dir = t;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);

    qvgw::ReceiptParse p = qvgw::ParseReceipt(in);
    FUZZ_CHECK(p.ids.size() <= qvgw::kReceiptMaxIds);
    if (!p.error.empty()) FUZZ_CHECK(p.ids.empty() && p.skipped == 0);
    if (size > qvgw::kReceiptMaxBytes) FUZZ_CHECK(!p.error.empty());
    for (const std::string &id : p.ids) FUZZ_CHECK(qvgw::EventIdOk(id));

    const std::string journal = g_dir + "/receipts.journal";
    {
        unlink(journal.c_str());
        qvgw::Receipts r(journal, 16);
        r.Open();
        std::vector<std::string> ids;
        // Ids the input may well name: short ones, as a fuzzer finds them.
        for (const char *id : {"1", "a", "1-ab-000001", "x.y_z", "b"}) ids.push_back(id);
        r.Published(ids, 1000);
        r.Published({"1"}, 2000);   // already tracked: not twice
        std::size_t matched = r.OnReceipt(in);
        qvgw::ReceiptStats s = r.Stats();
        FUZZ_CHECK(matched <= ids.size());
        FUZZ_CHECK(s.undelivered + s.receipted == ids.size());
        FUZZ_CHECK(s.untracked == 0 && !s.overflowed);
        FUZZ_CHECK((s.undelivered == 0) == (s.oldestMs == 0));
        std::string text = r.MetricsText(3000);
        FUZZ_CHECK(text.find("qvparkd_undelivered_events " + std::to_string(s.undelivered) + "\n") != std::string::npos);
    }
    {
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << in;
        qvgw::Receipts r(journal, 16);
        r.Open();
        qvgw::ReceiptStats s = r.Stats();
        FUZZ_CHECK(s.undelivered <= 16);
        // What it keeps it writes back in its own form: read again, the same.
        qvgw::Receipts again(journal, 16);
        again.Open();
        qvgw::ReceiptStats t = again.Stats();
        FUZZ_CHECK(t.undelivered == s.undelivered && t.oldestMs == s.oldestMs);
        std::string back;
        FUZZ_CHECK(qvgw::ReadFile(journal, &back));
        for (char c : back) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7f));
    }
    return 0;
}
