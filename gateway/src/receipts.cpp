// receipts.cpp -- see receipts.h.
#include "receipts.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace qvgw {

using json = nlohmann::json;

// Besides bounding the length, this keeps spaces and line ends out of ids, and the journal depends
// on that: its fields are split at spaces and its records at line ends.
bool EventIdOk(const std::string &id)
{
    if (id.empty() || id.size() > kEventIdMaxBytes) return false;
    for (unsigned char c : id)
        if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// Refuses the message as a whole (error set, no ids) when it is too large, not JSON, without the
// list or with too long a list. A bad entry inside a good list is merely counted in skipped, so
// the ids beside it still take effect.
ReceiptParse ParseReceipt(const std::string &payload)
{
    ReceiptParse r;
    // Checked before parsing, so that an oversized message costs no parse.
    if (payload.size() > kReceiptMaxBytes) {
        r.error = "larger than " + std::to_string(kReceiptMaxBytes) + " bytes";
        return r;
    }
    // With exceptions switched off the parser hands back a discarded value for bad input, which
    // the next test looks for.
    json j = json::parse(payload, nullptr, false);
    if (j.is_discarded()) {
        r.error = "not JSON";
        return r;
    }
    if (!j.is_object() || !j.contains("event_ids") || !j["event_ids"].is_array()) {
        r.error = "no \"event_ids\" list";
        return r;
    }
    const json &ids = j["event_ids"];
    if (ids.size() > kReceiptMaxIds) {
        r.error = "more than " + std::to_string(kReceiptMaxIds) + " event ids";
        return r;
    }
    for (const json &e : ids) {
        if (e.is_string() && EventIdOk(e.get_ref<const std::string &>())) r.ids.push_back(e.get<std::string>());
        else r.skipped++;
    }
    return r;
}

// A bound of 0 is raised to 1; with 0 the trimming loop in Published() would give up each event as
// soon as it was added.
Receipts::Receipts(std::string journalPath, std::size_t maxTracked)
    : path_(std::move(journalPath)), maxTracked_(maxTracked ? maxTracked : 1)
{
}

Receipts::~Receipts()
{
    if (journal_) std::fclose(journal_);
}

// Replays the journal line by line into bySeq_ and seqOf_, trims to the bound, then has
// CompactLocked() rewrite the file with what is left and open it for appending. A journal that
// cannot be read leaves the set empty.
bool Receipts::Open()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string data;
    if (ReadFile(path_, &data)) {
        std::istringstream in(data);
        std::string line;
        while (std::getline(in, line)) {
            // "+ <ms> <id>", "- <id>", "!": a torn last line is skipped.
            if (line == "!") {
                stats_.overflowed = true;
                continue;
            }
            if (line.size() < 3 || line[1] != ' ') continue;
            if (line[0] == '+') {
                size_t sp = line.find(' ', 2);
                if (sp == std::string::npos) continue;
                std::string ms = line.substr(2, sp - 2), id = line.substr(sp + 1);
                // Eighteen digits fit a signed 64-bit number, so std::stoll cannot overflow and
                // throw. An id already tracked keeps its first place and time.
                if (ms.empty() || ms.size() > 18 || ms.find_first_not_of("0123456789") != std::string::npos ||
                    !EventIdOk(id) || seqOf_.count(id))
                    continue;
                std::uint64_t seq = nextSeq_++;
                auto &e = bySeq_[seq] = {id, std::stoll(ms)};
                // The key is a view of the string inside the bySeq_ node, not of the local id,
                // which is gone after this iteration.
                seqOf_[e.first] = seq;
            } else if (line[0] == '-') {
                auto it = seqOf_.find(std::string_view(line).substr(2));
                if (it == seqOf_.end()) continue;
                std::uint64_t seq = it->second;
                // The view goes before the node that holds its text; the other way round seqOf_
                // would hash freed memory.
                seqOf_.erase(it);
                bySeq_.erase(seq);
            }
        }
        while (bySeq_.size() > maxTracked_) {
            // No removal lines are collected here, since the compaction below rewrites the journal
            // from the trimmed set.
            Forget(bySeq_.begin()->first, nullptr);
            stats_.untracked++;
            stats_.overflowed = true;
        }
        if (bySeq_.empty()) stats_.overflowed = false;
        stats_.undelivered = bySeq_.size();
        stats_.oldestMs = bySeq_.empty() ? 0 : bySeq_.begin()->second.second;
        if (!bySeq_.empty())
            Log(kInfo, "receipts: %zu events spooled before the restart are not receipted yet", bySeq_.size());
    }
    CompactLocked();
    return journal_ != nullptr;
}

// Takes one event out of both maps and, when journal is given, adds its removal line there for the
// caller to pass to Write(). An unknown number does nothing. The key in seqOf_ is erased first
// because it points into the bySeq_ node.
void Receipts::Forget(std::uint64_t seq, std::string *journal)
{
    auto it = bySeq_.find(seq);
    if (it == bySeq_.end()) return;
    if (journal) *journal += "- " + it->second.first + "\n";
    seqOf_.erase(std::string_view(it->second.first));
    bySeq_.erase(it);
}

// Appends prepared lines in one go; the caller holds mu_. After a failed write journal_ is null,
// and the lines are still counted, so that the compaction below is reached in time and tries the
// file again. With 1000 events live that is past 8096 lines.
void Receipts::Write(const std::string &lines)
{
    if (lines.empty()) return;
    journalLines_ += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    if (journal_ && (std::fwrite(lines.data(), 1, lines.size(), journal_) != lines.size() || std::fflush(journal_) != 0)) {
        Log(kError, "receipts: cannot write %s: %s; undelivered events are tracked in memory only until it can be "
            "written again", path_.c_str(), strerror(errno));
        writeFailed_ = true;
        std::fclose(journal_);
        journal_ = nullptr;
    }
    // Mostly removals: rewritten once the lines outnumber the live set well.
    if (journalLines_ > 4 * bySeq_.size() + 4096) CompactLocked();
}

// Writes the live set as a new file, oldest first so that a replay gives the same order, and
// reopens it for appending. The old handle is closed first, as it would go on writing to the
// replaced file. On failure journal_ stays null and tracking continues in memory.
void Receipts::CompactLocked()
{
    std::string snap = stats_.overflowed ? "!\n" : "";
    for (auto &e : bySeq_) snap += "+ " + std::to_string(e.second.second) + " " + e.second.first + "\n";
    if (journal_) {
        std::fclose(journal_);
        journal_ = nullptr;
    }
    journalLines_ = bySeq_.size();   // tried again after as many lines, not at every batch
    if (WriteFileAtomic(path_, snap, false)) journal_ = std::fopen(path_.c_str(), "ae");
    if (!journal_) {
        if (!writeFailed_)
            Log(kError, "receipts: cannot write %s: %s; undelivered events are tracked in memory only until it can be "
                "written again", path_.c_str(), strerror(errno));
        writeFailed_ = true;
        return;
    }
    if (writeFailed_) Log(kInfo, "receipts: %s written again", path_.c_str());
    writeFailed_ = false;
}

// Adds new ids at the end of the order; a malformed id or one already tracked is skipped, so
// publishing again does not reset its age.
void Receipts::Published(const std::vector<std::string> &ids, std::int64_t nowMs)
{
    if (ids.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    std::string lines;
    for (const std::string &id : ids) {
        if (!EventIdOk(id) || seqOf_.count(id)) continue;
        std::uint64_t seq = nextSeq_++;
        auto &e = bySeq_[seq] = {id, nowMs};
        seqOf_[e.first] = seq;
        lines += "+ " + std::to_string(nowMs) + " " + id + "\n";
    }
    bool was = stats_.overflowed;
    // Can reach into the batch just added: with a bound of 2, three new ids on an empty set leave
    // the last two. The removal lines follow the additions in the same text, so a replay ends with
    // the same set.
    while (bySeq_.size() > maxTracked_) {
        Forget(bySeq_.begin()->first, &lines);
        stats_.untracked++;
        stats_.overflowed = true;
    }
    if (stats_.overflowed && !was) {
        lines += "!\n";
        Log(kWarn, "receipts: more than %zu events not receipted; the oldest are no longer tracked (counted in "
            "qvparkd_receipts_untracked_total)", maxTracked_);
    }
    stats_.undelivered = bySeq_.size();
    stats_.oldestMs = bySeq_.empty() ? 0 : bySeq_.begin()->second.second;
    Write(lines);
}

// Parsing is done before the lock is taken, so a large message does not hold up Published().
// Matched ids leave the set and are journalled together in one write.
std::size_t Receipts::OnReceipt(const std::string &payload)
{
    ReceiptParse p = ParseReceipt(payload);
    std::lock_guard<std::mutex> lock(mu_);
    if (!p.error.empty()) {
        // Tests the old value, so the warning appears for a refused message only while nothing
        // invalid has been counted before, skipped entries included.
        if (stats_.invalid++ == 0) Log(kWarn, "receipts: a receipt refused: %s (further ones are counted only)", p.error.c_str());
        return 0;
    }
    stats_.invalid += p.skipped;
    std::string lines;
    std::size_t matched = 0;
    for (const std::string &id : p.ids) {
        auto it = seqOf_.find(id);
        if (it == seqOf_.end()) {
            stats_.unknown++;   // a duplicate receipt, or given up beyond the bound
            continue;
        }
        Forget(it->second, &lines);
        matched++;
    }
    stats_.receipted += matched;
    stats_.undelivered = bySeq_.size();
    stats_.oldestMs = bySeq_.empty() ? 0 : bySeq_.begin()->second.second;
    if (bySeq_.empty() && stats_.overflowed) {
        stats_.overflowed = false;
        Log(kInfo, "receipts: every tracked event receipted again");
    }
    Write(lines);
    return matched;
}

std::vector<std::string> Receipts::Oldest(std::size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    for (auto it = bySeq_.begin(); it != bySeq_.end() && ids.size() < n; ++it) ids.push_back(it->second.first);
    return ids;
}

ReceiptStats Receipts::Stats()
{
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

std::string Receipts::MetricsText(std::int64_t nowMs)
{
    // Stats() takes the lock and returns a copy, so the text is built without holding mu_.
    ReceiptStats s = Stats();
    // A wall clock set back would give a negative age, which is held at 0. An event of 10000 ms
    // seen at 12500 ms gives 2.500.
    double age = s.oldestMs ? static_cast<double>(std::max<std::int64_t>(0, nowMs - s.oldestMs)) / 1000.0 : 0.0;
    char ageText[32];
    snprintf(ageText, sizeof ageText, "%.3f", age);
    return "# HELP qvparkd_undelivered_events Plate events spooled and not receipted by the centre.\n"
           "# TYPE qvparkd_undelivered_events gauge\nqvparkd_undelivered_events " + std::to_string(s.undelivered) + "\n"
           "# HELP qvparkd_undelivered_oldest_seconds Age of the oldest plate event not receipted (0: none).\n"
           "# TYPE qvparkd_undelivered_oldest_seconds gauge\nqvparkd_undelivered_oldest_seconds " + ageText + "\n"
           "# HELP qvparkd_receipts_total Event ids in receipts from the centre, by what they matched.\n"
           "# TYPE qvparkd_receipts_total counter\n"
           "qvparkd_receipts_total{result=\"matched\"} " + std::to_string(s.receipted) + "\n"
           "qvparkd_receipts_total{result=\"unknown\"} " + std::to_string(s.unknown) + "\n"
           "qvparkd_receipts_total{result=\"invalid\"} " + std::to_string(s.invalid) + "\n"
           "# HELP qvparkd_receipts_untracked_total Events given up beyond receipts.max_tracked.\n"
           "# TYPE qvparkd_receipts_untracked_total counter\nqvparkd_receipts_untracked_total " +
           std::to_string(s.untracked) + "\n";
}

}  // namespace qvgw
