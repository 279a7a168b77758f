// spool_bench -- the spool's write rate in plates per second and the disk
// it takes, against a baseline of the same run: the same bytes appended
// to one file, one write per batch and (sync on) one fdatasync per batch.
//
// A plate is an event of about 500 bytes and a picture of about 30 KB
// (its own file, as HTTP serves it), or the event only.  The broker is
// away: nothing is acknowledged, everything stays on disk.  disk/data: the
// blocks the spool directory holds per byte of the messages' topics,
// event ids, payloads and pictures.
#include "spool.h"
#include "util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times the spool and a plain-file baseline on generated plates, each run in a temporary directory
// that it removes at the end. main first compares RunSpool with RunBaseline for each load, sync
// setting and batch size, handing both the same Load so that their rates can be divided. It then
// calls RunGroupCommit, where the batch size is not chosen but follows from how many plates queue
// up while the writer is busy. A failed write or append aborts the program, so a printed rate
// stands for plates that were all accepted.
std::string TempDir()
{
    std::string t = "/tmp/qvgw-spoolbench-XXXXXX";
    if (!mkdtemp(&t[0])) abort();
    return t;
}

void RemoveTree(const std::string &dir)
{
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree. A failed remove() returns nonzero,
    // which ends the walk.
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Running total for DiskUse. nftw takes a plain function pointer, so its callback cannot capture a
// local; two DiskUse calls must not overlap.
std::uint64_t g_du;
std::uint64_t DiskUse(const std::string &dir)
{
    g_du = 0;
    nftw(dir.c_str(), [](const char *, const struct stat *st, int type, struct FTW *) {
        // st_blocks is in units of 512 bytes whatever the file system's block size, so a 500-byte
        // file on 4 KiB blocks counts as 4096. Directories are not counted.
        if (type == FTW_F) g_du += static_cast<std::uint64_t>(st->st_blocks) * 512;
        return 0;
    }, 16, FTW_PHYS);
    return g_du;
}

struct Load {
    bool pictures;
    int plates;
};

std::string EventPayload(int i)
{
    char head[96];
    snprintf(head, sizeof head, "{\"event_id\":\"1798115044148-cc55dc35-%06d\",\"plate\":\"A12345\",\"pad\":\"", i);
    std::string p = head;
    // Pads to 500 bytes in all, keeping 2 for the closing quote and brace: a 68-byte head gets 430
    // fill bytes. The head must stay below 498 bytes or the subtraction wraps round.
    p.append(500 - p.size() - 2, 'x');
    return p + "\"}";
}

struct Result {
    double rate;         // plates per second
    double diskRatio;    // blocks used / bytes given
};

Result RunSpool(const Load &l, bool sync, int batch)
{
    std::string dir = TempDir();
    std::string picture(30000, 'p');
    std::uint64_t data = 0;
    std::int64_t t0;
    {
        // The inner scope destroys the spool before the clock is read and the disk measured, so
        // whatever its destructor does is in both figures.
        qvgw::Spool s(dir, 1ull << 40, sync, 0);
        s.Open();
        // Taken after Open, so only appending and closing are timed.
        t0 = qvgw::MonoUs();
        for (int i = 0; i < l.plates; i += batch) {
            std::vector<qvgw::Spool::Picture> pics;
            std::vector<qvgw::OutMessage> msgs;
            // The second test shortens the last batch: 4000 plates in batches of 128 make 31 full
            // ones and one of 32.
            for (int k = i; k < i + batch && k < l.plates; ++k) {
                std::string id = "1798115044148-cc55dc35-" + std::to_string(k);
                qvgw::OutMessage m;
                m.topic = "qvpark/site/camera/127.0.0.1/plate";
                m.eventId = id;
                m.payload = EventPayload(k);
                data += m.topic.size() + id.size() + m.payload.size();
                msgs.push_back(m);
                if (l.pictures) {
                    pics.push_back({id, picture});
                    // A plate with a picture becomes two messages under one event id. The second
                    // has an empty payload and the picture flag; the bytes themselves travel in
                    // pics under the same id.
                    qvgw::OutMessage p = m;
                    p.topic += "/picture";
                    data += p.topic.size() + id.size() + picture.size();
                    p.picture = true;
                    p.payload.clear();
                    p.contentType = "image/jpeg";
                    msgs.push_back(p);
                }
            }
            if (!s.Append(pics, msgs)) abort();
        }
    }
    double secs = static_cast<double>(qvgw::MonoUs() - t0) / 1e6;
    // Divides by the bytes handed over, so 1.0 means no overhead and 1.5 means half as much again
    // on disk.
    Result r{l.plates / secs, static_cast<double>(DiskUse(dir)) / static_cast<double>(data)};
    RemoveTree(dir);
    return r;
}

// The same payload bytes (events and pictures) appended to one file.
double RunBaseline(const Load &l, bool sync, int batch)
{
    std::string dir = TempDir();
    std::string picture(30000, 'p');
    int fd = open((dir + "/all").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    std::int64_t t0 = qvgw::MonoUs();
    for (int i = 0; i < l.plates; i += batch) {
        std::string buf;
        for (int k = i; k < i + batch && k < l.plates; ++k) {
            buf += EventPayload(k);
            if (l.pictures) buf += picture;
        }
        // A short write counts as a failure too, because the baseline must hold all the bytes it
        // is credited with.
        if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) abort();
        if (sync && fdatasync(fd) != 0) abort();
    }
    double secs = static_cast<double>(qvgw::MonoUs() - t0) / 1e6;
    close(fd);
    RemoveTree(dir);
    return l.plates / secs;
}

// Group commit as the gateway does it: cameras' threads queue plates, one
// writer thread takes everything queued so far as one batch (what arrived
// during a flush goes into the next).  Four producers offering `offered`
// plates per second in all.
void RunGroupCommit(const Load &l, bool sync, int offered)
{
    std::string dir = TempDir();
    std::string picture(30000, 'p');
    qvgw::Spool s(dir, 1ull << 40, sync, 0);
    s.Open();
    std::mutex mu;
    std::condition_variable cv;
    // One entry per plate, holding its picture (if any) and its messages, so work.size() counts
    // plates and not messages.
    std::deque<std::pair<std::vector<qvgw::Spool::Picture>, std::vector<qvgw::OutMessage>>> queue;
    int batches = 0;
    const int kProducers = 4;
    std::int64_t t0 = qvgw::MonoUs();
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            // The producers share the plates by remainder: thread 1 takes 1, 5, 9 and so on.
            for (int k = t; k < l.plates; k += kProducers) {
                // Due times are fixed from t0, not from the previous plate, so a late producer
                // catches up instead of lowering the offered rate. At 10000 per second plate 4 is
                // due after 400 us.
                std::int64_t due = t0 + static_cast<std::int64_t>(k) * 1000000 / offered;
                std::int64_t now = qvgw::MonoUs();
                if (due > now) usleep(static_cast<useconds_t>(due - now));
                std::string id = "1798115044148-cc55dc35-" + std::to_string(k);
                std::pair<std::vector<qvgw::Spool::Picture>, std::vector<qvgw::OutMessage>> plate;
                qvgw::OutMessage m;
                m.topic = "qvpark/site/camera/127.0.0.1/plate";
                m.eventId = id;
                m.payload = EventPayload(k);
                plate.second.push_back(m);
                if (l.pictures) {
                    plate.first.push_back({id, picture});
                    m.topic += "/picture";
                    m.picture = true;
                    m.payload.clear();
                    plate.second.push_back(m);
                }
                std::lock_guard<std::mutex> lock(mu);
                queue.push_back(std::move(plate));
                cv.notify_one();
            }
        });
    }
    int written = 0;
    while (written < l.plates) {
        std::deque<std::pair<std::vector<qvgw::Spool::Picture>, std::vector<qvgw::OutMessage>>> work;
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return !queue.empty(); });
            // Swapping empties the queue in one step, so producers wait only for the swap and can
            // queue again while Append runs without the lock.
            work.swap(queue);
        }
        std::vector<qvgw::Spool::Picture> pics;
        std::vector<qvgw::OutMessage> msgs;
        for (auto &p : work) {
            for (auto &x : p.first) pics.push_back(std::move(x));
            for (auto &x : p.second) msgs.push_back(std::move(x));
        }
        if (!s.Append(pics, msgs)) abort();
        // The loop ends by this count, so each producer must queue every plate of its share or the
        // writer would wait for ever.
        written += static_cast<int>(work.size());
        ++batches;
    }
    // Read before the joins: the last plate is already written, and the threads' exit is not part
    // of the rate.
    double secs = static_cast<double>(qvgw::MonoUs() - t0) / 1e6;
    for (auto &t : producers) t.join();
    double rate = l.plates / secs;
    // The 2 % margin allows for the last batch, which is written after the last plate was due:
    // 10000 plates offered at 10000 per second may take up to about 1.02 s.
    printf("            %-22s %-5s %8d %12.0f %10.1f  %s\n", l.pictures ? "event 500 B + 30 KB" : "event 500 B only",
           sync ? "on" : "off", offered, rate, static_cast<double>(l.plates) / batches,
           rate >= 0.98 * offered ? "keeps up" : "falls behind");
    RemoveTree(dir);
}

}  // namespace

int main()
{
    qvgw::SetLogLevel(qvgw::kError);
    printf("spool rate  plates/s written (broker away), spool and baseline (one file, one write [+ fdatasync] per "
           "batch)\n");
    printf("            %-22s %-5s %6s %12s %12s %7s %10s\n", "plate", "sync", "batch", "spool/s", "baseline/s",
           "ratio", "disk/data");
    const Load loads[] = {{true, 4000}, {false, 40000}};
    for (const Load &l : loads) {
        for (bool sync : {false, true}) {
            for (int batch : {1, 16, 128}) {
                Load run = l;
                // Changes the copy, so the other batch sizes keep the full count. Spool and
                // baseline both get the reduced load.
                if (sync && batch == 1) run.plates = l.pictures ? 400 : 2000;   // a flush each
                Result s = RunSpool(run, sync, batch);
                double b = RunBaseline(run, sync, batch);
                printf("            %-22s %-5s %6d %12.0f %12.0f %7.2f %10.3f\n",
                       l.pictures ? "event 500 B + 30 KB" : "event 500 B only", sync ? "on" : "off", batch, s.rate, b,
                       s.rate / b, s.diskRatio);
            }
        }
    }
    printf("group commit  4 camera threads offering plates at a rate, one writer taking what is queued\n");
    printf("            %-22s %-5s %8s %12s %10s\n", "plate", "sync", "offered", "written/s", "mean batch");
    // Sized so that offering takes about a second or less: 10000 plates take 1 s at 10000 per
    // second and 0.5 s at 20000.
    const Load paced[] = {{true, 10000}, {false, 20000}};
    for (const Load &l : paced)
        for (bool sync : {false, true})
            for (int offered : {10000, 20000}) RunGroupCommit(l, sync, offered);
    return 0;
}
