// Replay of a recorded session and the comparison of the answers.
#include "replay.h"

#include "describe.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace camsim {

namespace {

using Clock = std::chrono::steady_clock;

// Plays the camera's side of a recorded session to a live server and lists where the server's
// answers differ from the record. Replay turns the recorded sends into steps, each held back until
// the server frames that preceded it have come and, unless fast is set, until the recorded gaps
// have passed. Collector gathers the server's frames through the camera's tap, with one mutex
// guarding what the tap calls and the waiting thread share. CompareAnswers then masks what may
// vary, groups the frames by kind and aligns each group, so order is checked within a kind but not
// between kinds.
double Since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

Answer Cut(const uint8_t *w, size_t n, double seconds)
{
    Answer a;
    a.seconds = seconds;
    a.decoded = DecodeFrame(w, n, &a.frame);
    // The frame is reset so that nothing of a failed decode stays in it. The raw bytes go into
    // wire, which Equal and Show use for such frames.
    if (!a.decoded) {
        a.frame = Frame();
        a.frame.wire.assign(w, w + n);
    }
    return a;
}

uint32_t Head(const Frame &f)
{
    const std::vector<uint8_t> &p = f.payload;
    // Too short for a head: the value returned matches none of the heads tested here.
    if (p.size() < 4) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Tells which frames keep their time stamp in the comparison; Normalised sets it to 0 for the
// others. Y and Z count only with the heads listed.
bool IsAnswer(const Frame &f)
{
    switch (f.command) {
    case kC: case kD: case kF: case kJ:
        return true;
    case kY:
        return Head(f) == 0x000B0001u || Head(f) == 0x000D0000u;
    case kZ:
        return Head(f) == 0x000F0002u || Head(f) == 0x000F0004u ||
               Head(f) == 0x000F0005u || Head(f) == 0x000F0006u;
    default:
        return false;
    }
}

// Turns digits into '0' and leaves other bytes alone, so a changed length or separator still shows
// as a difference. Bounds past the payload are cut, and from at or above to masks nothing.
void MaskDigits(std::vector<uint8_t> &p, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < p.size(); ++i)
        if (p[i] >= '0' && p[i] <= '9') p[i] = '0';
}

// The frame with what may legitimately vary set to fixed values.
Answer Normalised(const Answer &a)
{
    // Works on a copy, because the difference lines print the frames as they came.
    Answer n = a;
    if (!a.decoded) return n;
    Frame &f = n.frame;
    f.wire.clear();
    std::vector<uint8_t> &p = f.payload;
    if (!IsAnswer(f)) f.timeStamp = 0;
    // Masks 14 bytes right behind the four-byte head; the first Z case below masks 14 bytes from
    // offset 8.
    if (f.command == kY && Head(f) == 0x000B0001u) MaskDigits(p, 4, 18);
    if (f.command == kZ && Head(f) == 0x000F0002u) MaskDigits(p, 8, 22);
    if (f.command == kZ && Head(f) == 0x000F0004u) MaskDigits(p, 4, p.size());
    // The first two bytes select this case and stay compared; only the four behind them are
    // cleared.
    if (f.command == kG && p.size() == 6 && p[0] == 1 && p[1] == 1)
        std::fill(p.begin() + 2, p.end(), 0);
    if (f.command == kP && p.size() >= 25 && p[0] == 1) {
        // Item k has its start offset in byte 2k: item 1 in p[2], item 12 in p[24]. That is why
        // the payload must have at least 25 bytes.
        auto item = [&p](int k) { return static_cast<size_t>(p[1 + 2 * (k - 1) + 1]); };
        for (int k : {1, 2, 12}) {
            // An item ends where the next one starts, and item 12 runs to the end of the payload.
            size_t end = k < 12 ? item(k + 1) : p.size();
            MaskDigits(p, item(k), end);
        }
    }
    return n;
}

// Expects normalised answers. The arrival time is left out, so a late frame with the same content
// is equal.
bool Equal(const Answer &x, const Answer &y)
{
    if (x.decoded != y.decoded) return false;
    if (!x.decoded) return x.frame.wire == y.frame.wire;
    const Frame &a = x.frame, &b = y.frame;
    return a.timeStamp == b.timeStamp && a.command == b.command &&
           a.packetCount == b.packetCount && a.packetIndex == b.packetIndex &&
           a.payload == b.payload;
}

std::string GroupName(const Answer &a)
{
    if (!a.decoded) return "undecodable frames";
    const Frame &f = a.frame;
    char t[64];
    // Codes 0x41 to 0x5A print as their letter, so 0x59 gives "Y (59)"; others print as a decimal
    // number.
    if (f.command >= 0x41 && f.command <= 0x5A)
        snprintf(t, sizeof t, "%c (%02X)", f.command, f.command);
    else
        snprintf(t, sizeof t, "code %u", f.command);
    std::string g = t;
    // Y and Z frames are split further by their first four bytes, so each head is aligned in a
    // sequence of its own.
    if ((f.command == kY || f.command == kZ) && f.payload.size() >= 4)
        g += " " + Hex(std::vector<uint8_t>(f.payload.begin(), f.payload.begin() + 4));
    return g;
}

std::string Show(const Answer &a, const Answer *other)
{
    char t[160];
    if (!a.decoded) {
        snprintf(t, sizeof t, "at %.3f s, undecodable, %zu bytes: ", a.seconds,
                 a.frame.wire.size());
        return t + Hex(std::vector<uint8_t>(a.frame.wire.begin(),
                                            a.frame.wire.begin() +
                                                std::min<size_t>(a.frame.wire.size(), 24)));
    }
    const Frame &f = a.frame;
    snprintf(t, sizeof t, "at %.3f s, timeStamp %08x, count %u, index %u, %zu payload bytes",
             a.seconds, f.timeStamp, f.packetCount, f.packetIndex, f.payload.size());
    std::string s = t;
    // Show the payload from the first byte that differs from the other side.
    size_t from = 0;
    if (other != nullptr && other->decoded) {
        const std::vector<uint8_t> &q = other->frame.payload;
        while (from < f.payload.size() && from < q.size() && f.payload[from] == q[from]) ++from;
        if (from == f.payload.size() && from == q.size()) from = 0;
        from = from >= 8 ? from - 8 : 0;
    }
    if (!f.payload.empty()) {
        size_t to = std::min(f.payload.size(), from + 24);
        s += from ? ", from byte " + std::to_string(from) + ": " : ": ";
        s += Hex(std::vector<uint8_t>(f.payload.begin() + static_cast<long>(from),
                                      f.payload.begin() + static_cast<long>(to)));
        if (to < f.payload.size()) s += " ...";
    }
    // What the camera makes of it, texts decoded from GB2312, unless that
    // would only repeat the bytes.
    std::string reads = Describe(f);
    if (f.payload.empty() || reads.find(Hex(f.payload)) == std::string::npos)
        s += "; decoded: " + reads;
    return s;
}

// Difference lines of one group: a longest common subsequence, then the
// unmatched runs (paired where both sides have one).
void CompareGroup(const std::string &name, const std::vector<const Answer *> &rec,
                  const std::vector<const Answer *> &rep,
                  const std::vector<Answer> &recNorm, const std::vector<Answer> &repNorm,
                  const std::vector<size_t> &recIdx, const std::vector<size_t> &repIdx,
                  std::vector<std::string> *out, size_t *same)
{
    const size_t n = rec.size(), m = rep.size();
    std::vector<std::pair<int, int>> ops;   // (i, j); -1 for a missing side
    // i and j count within the group, while the normalised lists cover all groups; the index lists
    // translate between them.
    auto eq = [&](size_t i, size_t j) { return Equal(recNorm[recIdx[i]], repNorm[repIdx[j]]); };
    // 2000 frames on each side just fit. The limit keeps the table of 4-byte cells near 16 MB.
    if (static_cast<uint64_t>(n) * m <= 4u * 1000 * 1000) {
        // The extra row and column stay 0 and stand for a side that has run out.
        std::vector<uint32_t> L((n + 1) * (m + 1), 0);
        auto at = [&](size_t i, size_t j) -> uint32_t & { return L[i * (m + 1) + j]; };
        // Filled from the back, so a cell holds the longest match of everything from i and j
        // onward. The walk below can then go forward and choose by looking at the next cells.
        for (size_t i = n; i-- > 0;)
            for (size_t j = m; j-- > 0;)
                at(i, j) = eq(i, j) ? at(i + 1, j + 1) + 1
                                    : std::max(at(i + 1, j), at(i, j + 1));
        size_t i = 0, j = 0;
        // Equal frames are taken as a pair; otherwise the walk skips the side whose loss keeps the
        // longer match. On a tie the replayed frame is skipped first. The end tests come before
        // the cell reads, which would otherwise leave the table.
        while (i < n || j < m) {
            if (i < n && j < m && eq(i, j)) {
                ops.push_back({static_cast<int>(i++), static_cast<int>(j++)});
            } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
                ops.push_back({-1, static_cast<int>(j++)});
            } else {
                ops.push_back({static_cast<int>(i++), -1});
            }
        }
    } else {
        // Too long for the table: walk both in step; after a mismatch look
        // a little ahead on either side for the frame that fits.
        const size_t kAhead = 64;
        size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && eq(i, j)) {
                ops.push_back({static_cast<int>(i++), static_cast<int>(j++)});
                continue;
            }
            // At most one of the two gets set: the nearest fit wins, and at equal distance the one
            // found by skipping replayed frames.
            size_t skipRep = 0, skipRec = 0;
            for (size_t d = 1; d <= kAhead && !skipRep && !skipRec; ++d) {
                if (i < n && j + d < m && eq(i, j + d)) skipRep = d;
                else if (j < m && i + d < n && eq(i + d, j)) skipRec = d;
            }
            if (skipRep) {
                while (skipRep--) ops.push_back({-1, static_cast<int>(j++)});
            } else if (skipRec) {
                while (skipRec--) ops.push_back({static_cast<int>(i++), -1});
            } else {
                // No fit nearby: both frames are taken together although they differ, or one alone
                // when the other side has ended.
                ops.push_back({i < n ? static_cast<int>(i) : -1, j < m ? static_cast<int>(j) : -1});
                if (i < n) ++i;
                if (j < m) ++j;
            }
        }
    }
    for (size_t k = 0; k < ops.size();) {
        int i = ops[k].first, j = ops[k].second;
        // Having both indexes is not enough, since the walk in step also stores pairs that differ;
        // equality is tested again.
        if (i >= 0 && j >= 0 && eq(static_cast<size_t>(i), static_cast<size_t>(j))) {
            ++*same;
            ++k;
            continue;
        }
        // A run of unmatched frames: pair recorded with replayed ones.
        std::vector<int> rs, ps;
        while (k < ops.size() &&
               !(ops[k].first >= 0 && ops[k].second >= 0 &&
                 eq(static_cast<size_t>(ops[k].first), static_cast<size_t>(ops[k].second)))) {
            if (ops[k].first >= 0) rs.push_back(ops[k].first);
            if (ops[k].second >= 0) ps.push_back(ops[k].second);
            ++k;
        }
        // With recorded frames 3 and 4 unmatched against one replayed frame, 3 is reported as
        // differing and 4 as missing.
        for (size_t x = 0; x < std::max(rs.size(), ps.size()); ++x) {
            const Answer *r = x < rs.size() ? rec[static_cast<size_t>(rs[x])] : nullptr;
            const Answer *p = x < ps.size() ? rep[static_cast<size_t>(ps[x])] : nullptr;
            std::string d;
            // Frame numbers count from 1 within the group, not within the session.
            if (r && p)
                d = name + " frame " + std::to_string(rs[x] + 1) + " differs:\n  recorded " +
                    Show(*r, p) + "\n  replayed " + Show(*p, r);
            else if (r)
                d = name + " frame " + std::to_string(rs[x] + 1) +
                    " missing in the replay:\n  recorded " + Show(*r, nullptr);
            else
                d = name + " frame not in the record:\n  replayed " + Show(*p, nullptr);
            out->push_back(d);
        }
    }
}

// Which recorded server frames a step need no longer wait for: those the
// replay has answered (a frame of the same group in that place, equal or
// not), those passed over (the replay has sent a frame equal to a later one
// of the group, or an answer equal to a later answer: the server answers the
// camera's frames in their order, so an earlier answer that has not come
// will not come), and those a step already waited for in vain.
class Progress {
public:
    explicit Progress(const std::vector<Answer> &recorded)
    {
        for (size_t i = 0; i < recorded.size(); ++i) {
            Entry e;
            e.norm = Normalised(recorded[i]);
            auto it = ids_.emplace(GroupName(recorded[i]), ids_.size()).first;
            e.group = it->second;
            if (e.group == groups_.size()) groups_.push_back(Group());
            e.rank = groups_[e.group].members.size();
            groups_[e.group].members.push_back(i);
            e.answer = recorded[i].decoded && IsAnswer(recorded[i].frame);
            if (e.answer) {
                e.answerRank = answers_.size();
                answers_.push_back(i);
            }
            entries_.push_back(std::move(e));
        }
    }

    void Arrived(const Answer &replayed)
    {
        const Answer n = Normalised(replayed);
        auto it = ids_.find(GroupName(replayed));
        if (it != ids_.end()) {
            // The frame takes the next place of its group, or passes over
            // to an equal frame a little further on.
            Group &g = groups_[it->second];
            size_t next = g.next + 1;
            for (size_t k = g.next; k < g.members.size() && k < g.next + kAhead; ++k)
                if (Equal(entries_[g.members[k]].norm, n)) {
                    next = k + 1;
                    break;
                }
            g.next = std::min(next, g.members.size());
        }
        if (n.decoded && IsAnswer(n.frame))
            for (size_t k = answersNext_; k < answers_.size() && k < answersNext_ + kAhead; ++k)
                if (Equal(entries_[answers_[k]].norm, n)) {
                    answersNext_ = k + 1;
                    break;
                }
    }

    // How many of the first count recorded frames a step still waits for.
    // A frame once settled stays so: the settled run at the start is not
    // looked at again.
    size_t Open(size_t count)
    {
        settledRun_ = std::max(settledRun_, givenUp_);
        while (settledRun_ < entries_.size() && Settled(settledRun_)) ++settledRun_;
        size_t open = 0;
        for (size_t i = settledRun_; i < count && i < entries_.size(); ++i) open += !Settled(i);
        return open;
    }
    // Frames given up are passed over: what comes later takes the places
    // behind them.
    void GiveUp(size_t count)
    {
        for (size_t i = givenUp_; i < count && i < entries_.size(); ++i) {
            const Entry &e = entries_[i];
            Group &g = groups_[e.group];
            g.next = std::max(g.next, e.rank + 1);
            if (e.answer) answersNext_ = std::max(answersNext_, e.answerRank + 1);
        }
        givenUp_ = std::max(givenUp_, count);
    }

private:
    bool Settled(size_t i) const
    {
        const Entry &e = entries_[i];
        return i < givenUp_ || e.rank < groups_[e.group].next ||
               (e.answer && e.answerRank < answersNext_);
    }

    static const size_t kAhead = 64;   // how far a frame may pass over
    struct Entry {
        Answer norm;
        size_t group = 0, rank = 0, answerRank = 0;
        bool answer = false;
    };
    struct Group {
        std::vector<size_t> members;   // recorded frames, in order
        size_t next = 0;               // rank the next arrival takes
    };
    std::map<std::string, size_t> ids_;   // group name to index
    std::vector<Entry> entries_;
    std::vector<Group> groups_;
    std::vector<size_t> answers_;
    size_t answersNext_ = 0;   // rank in answers_
    size_t givenUp_ = 0, settledRun_ = 0;   // recorded frames
};

// Collects what the server sends during a replay.
class Collector : public Tap {
public:
    explicit Collector(const std::vector<Answer> &recorded) : progress_(recorded) {}

    void Connected(const std::string &, uint16_t, const std::string &, uint16_t) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        start_ = Clock::now();
    }
    void Sent(const uint8_t *, size_t) override {}
    void Received(const uint8_t *p, size_t n) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        double t = Since(start_);
        cutter_.Feed(p, n, [&](const uint8_t *w, size_t len) {
            frames_.push_back(Cut(w, len, t));
            arrivals_.push_back(Clock::now());
            progress_.Arrived(frames_.back());
        });
        cv_.notify_all();
    }
    void Closed(bool byServer) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        closedByServer_ = byServer;
        closed_ = true;
        closedAt_ = Since(start_);
        cv_.notify_all();
    }

    // Waits (at most waitMs) until none of the first count recorded frames
    // is still to come; true when so.  *last: when the last frame had come
    // (the connect if none); *open: how many were still to come.
    bool WaitSettled(size_t count, int waitMs, Clock::time_point *last, size_t *open)
    {
        std::unique_lock<std::mutex> lock(mu_);
        bool settled = cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
            return progress_.Open(count) == 0 || closed_;
        });
        *open = progress_.Open(count);
        *last = arrivals_.empty() ? start_ : arrivals_.back();
        return settled && *open == 0;
    }
    // The first count recorded frames are no longer waited for.
    void GiveUp(size_t count)
    {
        std::lock_guard<std::mutex> lock(mu_);
        progress_.GiveUp(count);
    }
    // Waits until no frame came for quietMs (at most maxMs in all).
    void WaitQuiet(int quietMs, int maxMs)
    {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(maxMs);
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            size_t had = frames_.size();
            Clock::time_point until =
                std::min(end, Clock::now() + std::chrono::milliseconds(quietMs));
            cv_.wait_until(lock, until, [&] { return frames_.size() != had || closed_; });
            if (frames_.size() == had || closed_ || Clock::now() >= end) return;
        }
    }
    bool WaitClosed(int waitMs)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return closed_; });
    }
    std::vector<Answer> Frames()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }
    bool ClosedByServer(double *at)
    {
        std::lock_guard<std::mutex> lock(mu_);
        *at = closedAt_;
        return closed_ && closedByServer_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    FrameCutter cutter_;
    Progress progress_;
    std::vector<Answer> frames_;
    std::vector<Clock::time_point> arrivals_;
    // Gives Since a usable base even before Connected has run.
    Clock::time_point start_ = Clock::now();
    bool closed_ = false, closedByServer_ = false;
    double closedAt_ = 0;
};

struct Step {
    double seconds;           // when the camera sent it
    size_t answersBefore;     // server frames complete before it
    double lastAnswerAt;      // when the last of them came (0: the connect)
    // Points into the session's events, so the session must outlive the steps and stay unchanged.
    const std::vector<uint8_t> *bytes;
};

}  // namespace

std::vector<Answer> RecordedAnswers(const Session &s)
{
    std::vector<Answer> out;
    FrameCutter cutter;
    for (const SessionEvent &e : s.events)
        if (e.kind == SessionEvent::kReceived)
            cutter.Feed(e.bytes.data(), e.bytes.size(), [&](const uint8_t *w, size_t n) {
                // A frame split over several chunks gets the time of the chunk that completes it.
                out.push_back(Cut(w, n, e.seconds));
            });
    return out;
}

std::vector<std::string> CompareAnswers(const std::vector<Answer> &recorded,
                                        const std::vector<Answer> &replayed, size_t *same)
{
    // Same order and length as the inputs, so one index serves both the original and the
    // normalised frame.
    std::vector<Answer> recNorm, repNorm;
    for (const Answer &a : recorded) recNorm.push_back(Normalised(a));
    for (const Answer &a : replayed) repNorm.push_back(Normalised(a));
    // Groups in the order they first occur.
    std::vector<std::string> order;
    // For each group, the indexes of its recorded frames first, then those of its replayed frames.
    std::map<std::string, std::pair<std::vector<size_t>, std::vector<size_t>>> groups;
    for (size_t i = 0; i < recorded.size(); ++i) {
        std::string g = GroupName(recorded[i]);
        // Must be tested before the next statement, which creates the group by indexing the map.
        if (!groups.count(g)) order.push_back(g);
        groups[g].first.push_back(i);
    }
    for (size_t i = 0; i < replayed.size(); ++i) {
        std::string g = GroupName(replayed[i]);
        if (!groups.count(g)) order.push_back(g);
        groups[g].second.push_back(i);
    }
    std::vector<std::string> out;
    size_t equal = 0;
    for (const std::string &g : order) {
        const auto &idx = groups[g];
        std::vector<const Answer *> rec, rep;
        for (size_t i : idx.first) rec.push_back(&recorded[i]);
        for (size_t i : idx.second) rep.push_back(&replayed[i]);
        CompareGroup(g, rec, rep, recNorm, repNorm, idx.first, idx.second, &out, &equal);
    }
    if (same) *same = equal;
    return out;
}

bool Replayable(const Session &s, std::string *why)
{
    bool found = false;
    Frame first;
    FrameCutter cutter;
    for (const SessionEvent &e : s.events) {
        if (e.kind != SessionEvent::kSent || found) continue;
        cutter.Feed(e.bytes.data(), e.bytes.size(), [&](const uint8_t *w, size_t n) {
            if (!found) found = DecodeFrame(w, n, &first);
        });
    }
    if (!found) {
        *why = "the camera sent no frame in this session: nothing to replay";
        return false;
    }
    if (first.command != kC) {
        char t[240];
        snprintf(t, sizeof t,
                 "the session lacks the camera's handshake (its first frame is code %u, "
                 "not the connection message C): the capture began after the camera had "
                 "connected; capture from before the camera connects (or restart it)",
                 first.command);
        *why = t;
        return false;
    }
    return true;
}

ReplayResult Replay(const Session &session, const ReplayOptions &opt,
                    const std::function<void(const std::string &)> &say)
{
    auto note = [&](const std::string &s) { if (say) say(s); };
    ReplayResult result;
    const std::vector<Answer> recorded = RecordedAnswers(session);
    result.recordedFrames = recorded.size();

    // The camera's steps and what each waited for in the record.
    std::vector<Step> steps;
    {
        FrameCutter cutter;
        size_t complete = 0;
        double lastAt = 0;
        for (const SessionEvent &e : session.events) {
            if (e.kind == SessionEvent::kReceived) {
                size_t before = complete;
                cutter.Feed(e.bytes.data(), e.bytes.size(),
                            [&](const uint8_t *, size_t) { ++complete; });
                if (complete != before) lastAt = e.seconds;
            } else if (e.kind == SessionEvent::kSent) {
                steps.push_back({e.seconds, complete, lastAt, &e.bytes});
            }
        }
    }
    result.chunksTotal = steps.size();
    bool recordedServerClose = false;
    double recordedEnd = steps.empty() ? 0 : steps.back().seconds;
    for (const SessionEvent &e : session.events) {
        if (e.kind == SessionEvent::kClosedByServer) recordedServerClose = true;
        recordedEnd = std::max(recordedEnd, e.seconds);
    }

    Collector collector(recorded);
    Camera camera(opt.sourceIp);
    camera.SetTap(&collector);
    if (!camera.Connect(opt.port)) {
        result.differences.push_back("cannot connect from " + opt.sourceIp +
                                     " to 127.0.0.1:" + std::to_string(opt.port));
        return result;
    }
    result.connected = true;
    const Clock::time_point t0 = Clock::now();
    Clock::time_point prevSent = t0;
    double prevRecorded = 0;
    auto at = [](Clock::time_point base, double seconds) {
        return base + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(std::max(0.0, seconds)));
    };
    // Frames that did not come when a step waited for them are not waited
    // for again.
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step &s = steps[k];
        Clock::time_point last;
        size_t open = 0;
        if (!collector.WaitSettled(s.answersBefore, opt.answerWaitMs, &last, &open)) {
            char t[160];
            snprintf(t, sizeof t,
                     "step %zu: %zu of the %zu server frames the record had before it came",
                     k + 1, s.answersBefore - open, s.answersBefore);
            note(t);
            collector.GiveUp(s.answersBefore);
        }
        if (!opt.fast) {
            Clock::time_point a = at(last, s.seconds - s.lastAnswerAt);
            Clock::time_point b = at(prevSent, s.seconds - prevRecorded);
            std::this_thread::sleep_until(std::max(a, b));
        }
        if (!camera.SendRaw(*s.bytes)) {
            char t[120];
            snprintf(t, sizeof t, "the connection ended before step %zu of %zu (at %.3f s)",
                     k + 1, steps.size(), Since(t0));
            result.differences.push_back(t);
            break;
        }
        result.chunksSent++;
        prevSent = Clock::now();
        prevRecorded = s.seconds;
    }
    // The rest of the answers, then a quiet moment for any extra ones.
    {
        Clock::time_point last;
        size_t open = 0;
        collector.WaitSettled(recorded.size(), opt.answerWaitMs, &last, &open);
    }
    if (!opt.fast) std::this_thread::sleep_until(at(prevSent, recordedEnd - prevRecorded));
    collector.WaitQuiet(300, opt.answerWaitMs);
    double closedAt = 0;
    if (recordedServerClose) {
        if (!collector.WaitClosed(opt.answerWaitMs))
            result.differences.push_back(
                "the server closed the connection in the record, not in the replay");
    } else if (collector.ClosedByServer(&closedAt)) {
        char t[120];
        snprintf(t, sizeof t, "the server closed the connection at %.3f s (not in the record)",
                 closedAt);
        result.differences.push_back(t);
    }
    camera.Close();
    const std::vector<Answer> replayed = collector.Frames();
    result.replayedFrames = replayed.size();
    std::vector<std::string> d = CompareAnswers(recorded, replayed, &result.sameFrames);
    result.differences.insert(result.differences.end(), d.begin(), d.end());
    return result;
}

}  // namespace camsim
