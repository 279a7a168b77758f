// receipts.h -- end-to-end receipts: which plate events the centre has
// confirmed it handled.
//
// The broker's acknowledgement only covers the first hop; a site broker's
// bridge can still drop what it acknowledged.  So the central consumer
// sends the event ids it handled back to {prefix}/{site}/receipt, and
// everything spooled and not receipted counts as undelivered, with the age
// of the oldest.  The set is kept in a journal beside the spool (one line
// per change, compacted now and then; not synced: a power loss may forget
// the last changes, a crash or restart does not), so the count survives a
// restart.  At most maxTracked events are tracked: beyond that the oldest
// is given up, counted as untracked, and health says so until the
// undelivered count is back to 0.
#ifndef QVPARKD_RECEIPTS_H
#define QVPARKD_RECEIPTS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvgw {

constexpr std::size_t kReceiptMaxBytes = 1u << 20;
constexpr std::size_t kReceiptMaxIds = 10000;
constexpr std::size_t kEventIdMaxBytes = 128;

struct ReceiptParse {
    std::vector<std::string> ids;   // well-formed ids, in order
    std::size_t skipped = 0;        // entries that are not an event id
    std::string error;              // "" when the message as a whole was readable
};

// {"event_ids": ["...", ...]} from the centre; any bytes.
ReceiptParse ParseReceipt(const std::string &payload);
// What an id of ours looks like: 1 to 128 of [0-9A-Za-z._-].
bool EventIdOk(const std::string &id);

struct ReceiptStats {
    std::uint64_t undelivered = 0;
    std::int64_t oldestMs = 0;       // wall clock of the oldest undelivered; 0 none
    std::uint64_t receipted = 0;     // ids that matched an undelivered event
    std::uint64_t unknown = 0;       // well-formed ids not (or no longer) undelivered
    std::uint64_t invalid = 0;       // messages or entries that could not be read
    std::uint64_t untracked = 0;     // given up beyond the bound
    bool overflowed = false;         // untracked since the count was last 0
};

class Receipts {
public:
    Receipts(std::string journalPath, std::size_t maxTracked);
    ~Receipts();
    // Reads the journal (what was undelivered before a restart) and opens
    // it for appending.  Returns false (logged) when it cannot be written:
    // tracking goes on in memory.
    bool Open();
    // Spooled plate events (writer thread).
    void Published(const std::vector<std::string> &ids, std::int64_t nowMs);
    // A receipt message from the centre (link thread); returns the ids matched.
    std::size_t OnReceipt(const std::string &payload);
    ReceiptStats Stats();
    // The n oldest undelivered ids: the heartbeat names them, so that the
    // centre can receipt again what it has (a receipt sent while this
    // gateway was away from its broker is lost with its clean session).
    std::vector<std::string> Oldest(std::size_t n);
    std::string MetricsText(std::int64_t nowMs);

private:
    void Forget(std::uint64_t seq, std::string *journal);
    void Write(const std::string &lines);
    void CompactLocked();

    const std::string path_;
    const std::size_t maxTracked_;
    std::mutex mu_;
    // In publishing order; seqOf_'s keys are views of the ids in bySeq_'s
    // nodes (which never move), so each id is stored once.
    std::map<std::uint64_t, std::pair<std::string, std::int64_t>> bySeq_;
    std::unordered_map<std::string_view, std::uint64_t> seqOf_;
    std::uint64_t nextSeq_ = 1;
    std::FILE *journal_ = nullptr;
    std::uint64_t journalLines_ = 0;
    bool writeFailed_ = false;        // logged once until it works again
    ReceiptStats stats_;
};

}  // namespace qvgw

#endif
