// What end-to-end receipts cost the gateway: memory per tracked event,
// journal bytes per event, and the time to track and receipt an event
// against the time to serialise the plate event itself (the baseline,
// measured in the same run).
// Usage: qvgw_receipts_bench [events] [dir]
#include "receipts.h"
#include "text_safe.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {
// Makes the event ids, then times three passes over them: JSON serialisation as the baseline,
// tracking in batches of 100, and receipts in batches of 500. The passes must keep this order,
// since the receipts name ids that Published has been given. Memory is read on both sides of
// tracking and the journal is sized before the first receipt, so both figures leave receipts out.
// What is still undelivered at the end decides the exit status.
long Rss()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    // statm counts pages, hence the factor; an unreadable file gives 0.
    return resident * sysconf(_SC_PAGESIZE);
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 100000;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const std::string journal = dir + "/receipts-bench.journal";
    // A journal left by an earlier run must not add to the size measured below.
    unlink(journal.c_str());
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        char b[64];
        // The last part keeps ids unique where i % 1000 repeats: 234 and 1234 differ only in
        // 000234 and 001234.
        snprintf(b, sizeof b, "1799031157%03d-a1b2c3d4-%06d", i % 1000, i);
        ids.push_back(b);
    }

    // Baseline: the plate event as the gateway serialises it.
    auto t0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        nlohmann::json ev{{"event_id", ids[i]}, {"site", "north"}, {"camera", "127.0.0.2"},
                          {"time", "2027-01-04T03:00:00.000Z"}, {"plate", "粤B12345"}, {"color", "blue"},
                          {"color_code", 3}, {"confidence", 90}, {"box", {120, 410, 340, 480}}};
        bytes += qvgw::JsonDump(ev).size();
    }
    double baseline = Seconds(t0);

    // Read after the ids and the baseline exist, so their memory is not charged to tracking.
    long before = Rss();
    qvgw::Receipts r(journal, static_cast<std::size_t>(n));
    r.Open();
    t0 = std::chrono::steady_clock::now();
    // min() clips the last batch: 250 events go as 100, 100 and 50.
    for (int i = 0; i < n; i += 100)
        r.Published(std::vector<std::string>(ids.begin() + i, ids.begin() + std::min(n, i + 100)), 1799031157000LL + i);
    double track = Seconds(t0);
    long tracked = Rss() - before;
    struct stat st {};
    stat(journal.c_str(), &st);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i += 500) {
        // Building and dumping the batch is part of the receipt time.
        nlohmann::json batch{{"event_ids", std::vector<std::string>(ids.begin() + i, ids.begin() + std::min(n, i + 500))}};
        r.OnReceipt(batch.dump());
    }
    double receipt = Seconds(t0);
    qvgw::ReceiptStats s = r.Stats();
    printf("%d events tracked: %.0f bytes of memory each, %.0f journal bytes each (%zu bytes of event JSON each)\n", n,
           static_cast<double>(tracked) / n, static_cast<double>(st.st_size) / n, bytes / static_cast<std::size_t>(n));
    printf("track %.2f us, receipt %.2f us per event; serialising the event %.2f us: ratio %.2f\n", track * 1e6 / n,
           receipt * 1e6 / n, baseline * 1e6 / n, (track + receipt) / baseline);
    printf("left undelivered: %llu (0 expected)\n", static_cast<unsigned long long>(s.undelivered));
    unlink(journal.c_str());
    return s.undelivered == 0 ? 0 : 1;
}
