// spool.cpp -- see spool.h.
#include "spool.h"
#include "parallel_for.h"
#include "spool_segment.h"
#include "text_safe.h"
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qvgw {
namespace {

// Ten seconds in microseconds: the spacing of drop reports, and of the error lines about a disk
// that fails and works by turns.
constexpr std::int64_t kDropLogIntervalUs = 10 * 1000000;
constexpr std::uint64_t kHeaderEstimate = 512;   // a message's header line, at most about
// A sealed segment less than half of which still waits, untouched this
// long, has its waiting records copied forward: a catch-up that is still
// acknowledging it does not copy what it is about to acknowledge.
constexpr std::int64_t kCompactQuietUs = 2 * 1000000;
// Added to the change time of a segment whose copy failed, so it qualifies again after these 60 s
// plus the quiet 2 s, 62 s in all.
constexpr std::int64_t kCompactRetryUs = 60 * 1000000;
// Bounds for the size at which a new segment is begun, a sixteenth of the cap or of the disk,
// whichever is smaller. On a large disk a cap of 160 MiB gives 10 MiB; 1 GiB would give 64 MiB and
// is held to 16 MiB.
constexpr std::uint64_t kMinSegment = 64 << 10, kMaxSegment = 16 << 20;
// A batch's picture files are written and renamed by up to this many
// threads, one for every few pictures.
constexpr unsigned kPictureThreads = 4;
// ParallelFor divides by this: 3 pictures stay on the calling thread, 10 use it and one helper, 16
// or more use four threads.
constexpr std::size_t kPicturesPerThread = 4;
// Numbers beyond this are damage (the count would wrap).
constexpr std::uint64_t kMaxSeq = 1ull << 62;

// An exhausted quota reads as a full disk, since either way space has to be freed before writes
// work.
std::string WriteWhy(int err)
{
    if (err == ENOSPC || err == EDQUOT) return "disk full";
    return std::string("write failed: ") + strerror(err);
}

// Creates each missing parent in turn: for "/a/b" first "/a", then "/a/b". An existing name is
// accepted, which is why Open() still probes whether it can write.
void MakeDir(const std::string &path)
{
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST)
                throw std::runtime_error("spool.dir: cannot create " + partial + ": " + strerror(errno));
        }
    }
}

// Names starting with a dot are left out, so a probe file left behind is not taken for a message.
// A directory that cannot be opened gives an empty list.
std::vector<std::string> List(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// A new file's name is an entry of its directory and is made durable by flushing that directory,
// not the file. Best effort: failures are not reported.
void SyncDir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// One line of JSON. Line ends inside a string are escaped by JSON, so the first one in the file
// marks the end of the header, which ParseHeader() relies on.
std::string Header(const OutMessage &m)
{
    nlohmann::json h = {{"topic", m.topic}, {"retain", m.retain}, {"event", m.eventId},
                        {"picture", m.picture}, {"ct", m.contentType}};
    return JsonDump(h) + "\n";
}

// A header line as both layouts store it; false when damaged.
bool ParseHeader(const char *data, size_t size, OutMessage *m, size_t *headerLen)
{
    const char *nl = static_cast<const char *>(memchr(data, '\n', size));
    if (!nl) return false;
    nlohmann::json h = nlohmann::json::parse(data, nl, nullptr, false);
    if (h.is_discarded() || !h.is_object()) return false;
    try {   // a header of the wrong types is as damaged as a cut one
        m->picture = h.value("picture", false);
        m->eventId = h.value("event", std::string());
        m->topic = h.value("topic", std::string());
        m->contentType = h.value("ct", std::string("application/json"));
        m->retain = h.value("retain", false);
    } catch (const nlohmann::json::exception &) {
        return false;
    }
    *headerLen = static_cast<size_t>(nl - data) + 1;
    // A message without a topic cannot be published, so its header counts as damaged.
    return !m->topic.empty();
}

// "<digits><ext>" -> the number; 0 when the name is not that.
std::uint64_t NumberedName(const std::string &n, const char *ext)
{
    // "00000000000000000042.seg" with ".seg" gives 42. Twenty digits can exceed 64 bits; strtoull
    // then returns its maximum, which the kMaxSeq test turns into 0.
    size_t el = strlen(ext);
    if (n.size() <= el || n.compare(n.size() - el, el, ext) != 0) return 0;
    std::string stem = n.substr(0, n.size() - el);
    if (stem.empty() || stem.size() > 20 || stem.find_first_not_of("0123456789") != std::string::npos) return 0;
    std::uint64_t v = strtoull(stem.c_str(), nullptr, 10);
    return v < kMaxSeq ? v : 0;
}

// A write may take part of the data, so the rest is offered again. One that takes nothing sets
// errno to EIO, because callers build their message from errno.
bool WriteAllFd(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads at a given offset without moving the file position. Reaching the end of the file before n
// bytes is a failure, so a cut file does not give a short result.
bool PreadAll(int fd, char *p, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// Opens the file for this one read, leaving alone the descriptor that ReadPayload() keeps for the
// publishing path.
bool ReadRange(const std::string &path, std::uint64_t at, std::uint64_t n, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->resize(n);
    bool ok = n == 0 || PreadAll(fd, &(*out)[0], n, static_cast<off_t>(at));
    close(fd);
    return ok;
}

}  // namespace

// The reaper starts with the object, before Open(); it finds its queues empty and waits on
// reaperCv_.
Spool::Spool(std::string dir, std::uint64_t maxBytes, bool sync, std::uint64_t reserve)
    : dir_(std::move(dir)), maxBytes_(maxBytes), sync_(sync), reserve_(reserve), reaper_([this] { ReaperLoop(); }) {}

// The reaper empties its queues before it returns, so acknowledgements and deletions queued by now
// still reach the disk. It is joined before segMu_ is taken, because its compaction needs that
// lock too.
Spool::~Spool()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        reaperStop_ = true;
        reaperCv_.notify_all();
    }
    reaper_.join();
    std::lock_guard<std::mutex> lock(segMu_);
    if (activeFd_ >= 0) close(activeFd_);
    if (readFd_ >= 0) close(readFd_);
}

// Does the slow file work the other methods merely queue under mu_: acknowledgement notes,
// deletions, and, when nothing is queued, copying thin segments forward. It leaves once it is told
// to stop and the queues are empty.
void Spool::ReaperLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (unlinkQueue_.empty() && ackQueue_.empty() && picUnlinkQueue_.empty() && !reaperStop_) {
            // Drops not logged yet are logged once their interval is over;
            // a segment waiting to be copied forward is looked at again.
            bool compactable = false;
            // The same size test as in CompactOne(), without the quiet time: a segment that would
            // qualify soon must make this a timed wait, as nothing else may wake the thread.
            for (auto &s : segs_)
                compactable |= s.second.sealed && s.second.live && s.second.liveBytes * 2 < s.second.fileSize;
            if (dropLog_.pictures || dropLog_.messages)
                reaperCv_.wait_for(lock, std::chrono::microseconds(kDropLogIntervalUs));
            else if (compactable)
                reaperCv_.wait_for(lock, std::chrono::microseconds(kCompactQuietUs / 2));
            else
                reaperCv_.wait(lock);
        }
        FlushDropLogLocked(reaperStop_);
        if (unlinkQueue_.empty() && ackQueue_.empty() && picUnlinkQueue_.empty()) {
            if (reaperStop_) return;
            lock.unlock();
            // CompactOne() takes segMu_ and then mu_, so mu_ must be free here. One segment is
            // copied per call until none qualifies.
            while (CompactOne()) {
            }
            lock.lock();
            continue;
        }
        std::deque<std::string> work;
        // The three queues are taken over in one locked step and worked off without mu_, so that
        // slow file calls do not stall appends and reads.
        work.swap(unlinkQueue_);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> acks;
        acks.swap(ackQueue_);
        std::vector<std::string> pictureFiles;
        pictureFiles.swap(picUnlinkQueue_);
        lock.unlock();
        // Acknowledgements first: a segment deleted after them takes its
        // note along (segment before note: a crash between leaves a note
        // without a segment, removed at the next start).
        std::sort(acks.begin(), acks.end());
        // Sorting has put the notes of one segment side by side, and they go out in one write:
        // (5,7), (9,12), (5,8) become 16 bytes for segment 5 and 8 bytes for segment 9.
        for (size_t i = 0; i < acks.size();) {
            size_t j = i;
            std::string buf;
            for (; j < acks.size() && acks[j].first == acks[i].first; ++j) {
                char b[8];
                // Lowest byte first; OpenSegmentsLocked() reads the eight bytes back in that
                // order.
                for (int k = 0; k < 8; ++k) b[k] = static_cast<char>(acks[j].second >> (8 * k));
                buf.append(b, 8);
            }
            int fd = open(SegPath(acks[i].first, ".ack").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (fd >= 0) {
                WriteAllFd(fd, buf.data(), buf.size());
                close(fd);
            }
            i = j;
        }
        for (auto &path : work) unlink(path.c_str());
        ParallelFor(pictureFiles.size(), kPictureThreads, kPicturesPerThread,
                    [&](std::size_t i) { unlink(pictureFiles[i].c_str()); });
        lock.lock();
    }
}

// Padded to twenty digits, enough for any 64-bit number, so names sort as the numbers do.
std::string Spool::MsgPath(std::uint64_t seq) const
{
    char name[32];
    snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return dir_ + "/msgs/" + name;
}

// A segment is named by the number of the first record written to it, in the same padded form as a
// message file.
std::string Spool::SegPath(std::uint64_t seg, const char *ext) const { return MsgPath(seg) + ext; }

std::string Spool::PicPath(const std::string &id) const { return dir_ + "/pictures/" + id + ".jpg"; }

std::string Spool::DeadPath(std::uint64_t seq) const
{
    char name[32];
    snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return dir_ + "/dead/" + name;
}

// Rebuilds the in-memory index from the directory and throws when it cannot create or write there.
// The order matters: dead numbers must be known before segments are read, and the segments tell
// which sizes the unrenamed pictures must have. The limits come last, once sizes and waiting
// messages are known.
void Spool::Open()
{
    std::lock_guard<std::mutex> lock(mu_);
    MakeDir(dir_ + "/msgs");
    MakeDir(dir_ + "/pictures");
    MakeDir(dir_ + "/dead");
    std::string probe = dir_ + "/msgs/.probe";
    if (!WriteFileAtomic(probe, "x", false))
        throw std::runtime_error("spool.dir: cannot write in " + dir_ + "/msgs: " + strerror(errno));
    unlink(probe.c_str());

    // Pictures: oldest first by modification time.
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::vector<std::string> unrenamed;
    for (auto &n : List(dir_ + "/pictures")) {
        std::string path = dir_ + "/pictures/" + n;
        struct stat st;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
            // Set aside until the segments have been read, since their picture records hold the
            // size that tells a whole file from an unfinished one.
            unrenamed.push_back(n);
            continue;
        }
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".jpg") != 0 || stat(path.c_str(), &st) != 0) continue;
        found.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           n.substr(0, n.size() - 4));
        // The order number 0 is a placeholder; it is set below, once the files are sorted by age.
        pics_[n.substr(0, n.size() - 4)] = Pic{0, static_cast<std::uint64_t>(st.st_size)};
        c_.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    std::sort(found.begin(), found.end());
    // Numbers are given from the oldest on, and eviction walks picOrder_ from the lowest, so the
    // oldest pictures go first after a restart too.
    for (auto &f : found) {
        pics_[f.second].order = nextPicOrder_;
        picOrder_[nextPicOrder_++] = f.second;
    }

    // Dead messages first: one the crash left in its segment too stays dead.
    for (auto &n : List(dir_ + "/dead")) {
        char *end = nullptr;
        unsigned long long seq = strtoull(n.c_str(), &end, 10);
        struct stat st;
        // Also passes over the reason files: for "42.why" the number ends at the dot, so *end is
        // not the end of the name.
        if (!end || *end || seq == 0 || seq >= kMaxSeq || stat((dir_ + "/dead/" + n).c_str(), &st) != 0) continue;
        dead_[seq] = static_cast<std::uint64_t>(st.st_size);
        c_.deadBytes += static_cast<std::uint64_t>(st.st_size);
        // New numbers start above the dead ones; a message given a dead number would be skipped as
        // dead at the next start.
        nextSeq_ = std::max<std::uint64_t>(nextSeq_, seq + 1);
    }

    std::vector<std::uint64_t> segs, acks;
    std::vector<std::string> oldFiles;
    for (auto &n : List(dir_ + "/msgs")) {
        if (std::uint64_t seg = NumberedName(n, ".seg")) {
            segs.push_back(seg);
        } else if (std::uint64_t seg = NumberedName(n, ".ack")) {
            acks.push_back(seg);
        } else if (n.find('.') != std::string::npos) {   // unfinished write of a crashed run
            unlink((dir_ + "/msgs/" + n).c_str());
        } else {
            oldFiles.push_back(n);
        }
    }
    std::unordered_map<std::string, std::uint64_t> pictureSizes;
    // Before the old files, so that a number found in both places is held by its segment record.
    OpenSegmentsLocked(segs, acks, &pictureSizes);
    OpenOldFilesLocked(oldFiles);
    // A batch's pictures are renamed after its one flush, the renames
    // flushed with the next batch: a crash between leaves a picture under
    // .tmp whose message is on disk.  Whole (its recorded size), it is the
    // picture; anything else is an unfinished write.
    for (auto &n : unrenamed) {
        std::string tmp = dir_ + "/pictures/" + n, id = n.substr(0, n.size() - 4);
        struct stat st;
        // "abc.jpg.tmp" has become "abc.jpg" above, and the sizes are looked up under "abc".
        auto want = pictureSizes.find(id.size() > 4 ? id.substr(0, id.size() - 4) : std::string());
        if (want != pictureSizes.end() && id.compare(id.size() - 4, 4, ".jpg") == 0 && !pics_.count(want->first) &&
            stat(tmp.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == want->second &&
            rename(tmp.c_str(), PicPath(want->first).c_str()) == 0) {
            // A recovered picture is numbered after those already in place, so it is among the
            // last to be evicted.
            pics_[want->first] = Pic{nextPicOrder_, want->second};
            picOrder_[nextPicOrder_++] = want->first;
            c_.bytes += want->second;
            continue;
        }
        unlink(tmp.c_str());
    }
    c_.dead = dead_.size();
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
    if (!msgs_.empty())
        Log(kInfo, "spool: %zu messages of an earlier run to publish", msgs_.size());
    if (!dead_.empty())
        Log(kWarn, "spool: %zu messages the broker would not take wait in %s/dead (re-queue: SIGUSR1)", dead_.size(),
            dir_.c_str());
    // The cap may be lower than in the last run, and the index has just been filled without regard
    // to it.
    EnforceCapLocked();
    // With nothing incoming this evicts just enough pictures to bring the reserve back, if free
    // space has fallen below it.
    MakeDiskRoomLocked(0);
    std::int64_t room;
    std::uint64_t block;
    if (DiskRoomLocked(&room, &block) && c_.bytes + static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0)) < maxBytes_)
        Log(kWarn, "spool: spool.max_bytes is %llu bytes, the file system of %s holds only %llu for the spool "
                   "(free space less the reserve): that is the limit, published pictures make room first",
            static_cast<unsigned long long>(maxBytes_), dir_.c_str(),
            static_cast<unsigned long long>(c_.bytes + static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0))));
}

// Indexes the records still waiting and reports the recorded size of each picture, then deletes
// segments that hold none. A record waits unless a newer copy was seen, its segment's note names
// it, or it is dead or damaged.
void Spool::OpenSegmentsLocked(const std::vector<std::uint64_t> &segs, const std::vector<std::uint64_t> &acks,
                               std::unordered_map<std::string, std::uint64_t> *pictureSizes)
{
    std::set<std::uint64_t> segSet(segs.begin(), segs.end());
    // A segment's notes name its own records only: a note that names
    // another number (damage, or a record copied forward since) must not
    // take away a later message that has it.
    std::map<std::uint64_t, std::set<std::uint64_t>> acked;
    for (std::uint64_t a : acks) {
        std::string path = SegPath(a, ".ack"), data;
        if (!segSet.count(a)) {   // its segment went before it
            unlink(path.c_str());
            continue;
        }
        if (!ReadFile(path, &data)) continue;
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {   // a cut last one is no note
            std::uint64_t seq = 0;
            // Built from the highest byte down, since the reaper writes the lowest first.
            for (int k = 7; k >= 0; --k) seq = seq << 8 | static_cast<unsigned char>(data[i + k]);
            // Notes only take records away: a damaged one must not move the
            // numbering (new messages would get numbers a start refuses).
            if (seq >= kMaxSeq) continue;
            acked[a].insert(seq);
        }
    }
    // Newest segment first: a record copied forward is its newest copy
    // (acknowledged or not there); an older copy left by a crash is not read.
    std::set<std::uint64_t> seen;
    for (auto segIt = segSet.rbegin(); segIt != segSet.rend(); ++segIt) {
        std::uint64_t seg = *segIt;
        nextSeq_ = std::max<std::uint64_t>(nextSeq_, seg + 1);   // a new segment never takes an old one's name
        std::string path = SegPath(seg, ".seg"), data;
        if (!ReadFile(path, &data)) continue;
        Segment &sg = segs_[seg];
        sg.fileSize = data.size();
        size_t sound = ScanSegment(data.data(), data.size(), [&](const RecordView &r) {
            if (r.seq >= kMaxSeq) {
                c_.droppedMessages++;
                NoteDropLocked("message", std::to_string(r.seq), "damaged in the spool, removed");
                return;
            }
            // Done before the record is judged, so the numbers of acknowledged and dead records
            // are not given out again.
            nextSeq_ = std::max<std::uint64_t>(nextSeq_, r.seq + 1);
            // The insert into seen comes before the note is consulted: an acknowledged newest copy
            // thereby hides an older copy whose own segment has no note of it.
            if (r.seq == 0 || !seen.insert(r.seq).second || acked[seg].count(r.seq) || dead_.count(r.seq) ||
                msgs_.count(r.seq))
                return;
            OutMessage m;
            size_t headerLen = 0;
            // A picture record carries no image, just the eight bytes of its file's size, so any
            // other payload length means damage.
            if (!ParseRecordHeader(data.data() + r.bodyOffset, r.bodyLen, &m, &headerLen) ||
                (m.picture && r.bodyLen - headerLen != 8)) {
                c_.droppedMessages++;
                NoteDropLocked("message", std::to_string(r.seq), "damaged in the spool, removed");
                return;
            }
            std::uint64_t size = kRecordHead + r.bodyLen;
            // The offset is that of the payload within the segment, past the record head and
            // header. The time spooled is 0, as a monotonic time of an earlier run means nothing
            // in this one.
            IndexMsgLocked(r.seq, Entry{size, m.picture, m.eventId, 0, m.topic, m.contentType, m.retain, seg,
                                        r.bodyOffset + headerLen, r.bodyLen - headerLen});
            if (m.picture) {
                picMsg_[m.eventId] = r.seq;
                std::uint64_t want = 0;
                for (int k = 7; k >= 0; --k)
                    want = want << 8 | static_cast<unsigned char>(data[r.bodyOffset + headerLen + k]);
                (*pictureSizes)[m.eventId] = want;
            }
            c_.bytes += size;
            sg.live++;
            sg.liveBytes += size;
        });
        if (sound < data.size())
            Log(kWarn, "spool: %s is cut or damaged at byte %zu: the %zu bytes from there are not read",
                path.c_str(), sound, data.size() - sound);
    }
    for (auto it = segs_.begin(); it != segs_.end();) {
        // Nothing here waits to be published. The segment goes before its note: the reverse, cut
        // by a crash, would bring acknowledged messages back.
        if (it->second.live == 0) {
            unlink(SegPath(it->first, ".seg").c_str());
            unlink(SegPath(it->first, ".ack").c_str());
            it = segs_.erase(it);
        } else {
            ++it;
        }
    }
}

// The layout of the earlier version: one file per message.
void Spool::OpenOldFilesLocked(const std::vector<std::string> &names)
{
    for (auto &n : names) {
        std::string path = dir_ + "/msgs/" + n;
        char *end = nullptr;
        unsigned long long seq = strtoull(n.c_str(), &end, 10);
        if (!end || *end || seq == 0 || seq >= kMaxSeq) continue;
        std::string data;
        if (!ReadFile(path, &data)) continue;
        OutMessage m;
        size_t headerLen = 0;
        if (msgs_.count(seq) || !ParseHeader(data.data(), data.size(), &m, &headerLen)) {
            unlink(path.c_str());
            c_.droppedMessages++;
            NoteDropLocked("message", n, "damaged in the spool, removed");
            continue;
        }
        // Segment 0 marks a message with a file of its own; the offset is then the header's
        // length, and the payload runs to the end of the file, so the length is left at 0.
        IndexMsgLocked(seq, Entry{data.size(), m.picture, m.eventId, 0, m.topic, m.contentType, m.retain, 0,
                                  headerLen, 0});
        if (m.picture) picMsg_[m.eventId] = seq;
        c_.bytes += data.size();
        nextSeq_ = std::max<std::uint64_t>(nextSeq_, seq + 1);
    }
}


// Works in four steps: number the messages and make room, write the picture files, append and
// flush the records, then rename the pictures and index everything. False means that something was
// refused or not flushed; other parts of the batch may still be queued. Locks are taken as segMu_
// before mu_, as in CompactOne().
bool Spool::Append(const std::vector<Picture> &pictures, const std::vector<OutMessage> &msgs,
                   const std::function<void()> &beforeRecords)
{
    // Pictures are files of their own, written outside the locks; the
    // messages are records appended in one write to the open segment.
    // With sync, one flush (the segment's data, or the file system's
    // when there are pictures), then the pictures' renames.
    bool ok = true;
    std::uint64_t first;
    std::int64_t pictureRoom = INT64_MAX;
    std::uint64_t block = 4096;
    std::uint64_t segmentSize = kMaxSegment;
    PictureMissingFn missingHook;
    std::unordered_map<std::string, std::uint64_t> pictureSizes;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The numbers are reserved in one step for the whole batch, and message i gets first + i.
        // A message dropped further down leaves a gap, which readers step over.
        first = nextSeq_;
        nextSeq_ += msgs.size();
        missingHook = pictureMissing_;
        for (auto &m : msgs) {   // pictures of an earlier batch (messages re-queued)
            auto p = m.picture ? pics_.find(m.eventId) : pics_.end();
            if (p != pics_.end()) pictureSizes[m.eventId] = p->second.size;
        }
        std::uint64_t msgBytes = 0, picBytes = 0;
        for (auto &m : msgs) msgBytes += m.payload.size() + kHeaderEstimate;
        for (auto &p : pictures) picBytes += p.jpeg.size();
        std::int64_t room;
        std::uint64_t total = 0;
        if (DiskRoomLocked(&room, &block, &total)) {
            // One block per picture is added for rounding, as a file occupies whole blocks on the
            // disk.
            MakeDiskRoomLocked(msgBytes + picBytes + pictures.size() * block);
            // Messages may use the reserve (they are small and each one is
            // an event); pictures never do.
            DiskRoomLocked(&room, &block);
            // Room for the messages is set aside first, so that pictures cannot take it. When the
            // file system cannot be asked the limit stays at INT64_MAX, and the write itself
            // decides.
            pictureRoom = room - static_cast<std::int64_t>(msgBytes);
        }
        // Segments small beside the cap and the disk: one kept by its
        // acknowledged records is little to carry.
        segmentSize = std::clamp(std::min(maxBytes_, total ? total : maxBytes_) / 16, kMinSegment, kMaxSegment);
    }
    std::unordered_map<std::string, std::string> missing;   // event id -> why its picture is not there
    std::int64_t refusedNeed = 0;                            // the largest picture refused for room
    std::vector<std::pair<std::string, std::uint64_t>> picsDone;
    std::string failure;
    // Room first, in order; then the files, a few at once (each one's
    // create, write and close is the file system's time, not the disk's).
    std::vector<const Picture *> toWrite;
    for (auto &p : pictures) {
        // Rounded up to whole blocks: 10000 bytes with blocks of 4096 need 3 blocks, 12288 bytes.
        std::int64_t need = static_cast<std::int64_t>((p.jpeg.size() + block - 1) / block * block);
        if (need > pictureRoom) {
            missing[p.eventId] = "disk full";
            if (failure.empty()) failure = "no room left beyond the disk reserve for pictures";
            refusedNeed = std::max(refusedNeed, need);
            // The loop goes on, since a smaller picture later in the batch may still fit.
            continue;
        }
        toWrite.push_back(&p);
        pictureRoom -= need;
    }
    // Under path.tmp, renamed once the batch is flushed.  The names are made
    // here: a helper that allocates gets a malloc arena of its own, which
    // keeps memory after a backlog.
    std::vector<std::string> tmpPaths;
    tmpPaths.reserve(toWrite.size());
    for (auto *p : toWrite) tmpPaths.push_back(PicPath(p->eventId) + ".tmp");
    // One slot per picture, so the threads share no element and need no lock; 0 means written,
    // which is why a failure without errno is stored as EIO.
    std::vector<int> writeErr(toWrite.size(), 0);
    ParallelFor(toWrite.size(), kPictureThreads, kPicturesPerThread, [&](std::size_t i) {
        if (!WriteFile(tmpPaths[i], toWrite[i]->jpeg, false)) writeErr[i] = errno ? errno : EIO;
    });
    for (std::size_t i = 0; i < toWrite.size(); ++i) {
        const Picture &p = *toWrite[i];
        if (!writeErr[i]) {
            picsDone.emplace_back(p.eventId, p.jpeg.size());
            pictureSizes[p.eventId] = p.jpeg.size();
        } else {
            missing[p.eventId] = WriteWhy(writeErr[i]);
            failure = "picture: " + missing[p.eventId];
        }
    }
    std::vector<std::pair<std::uint64_t, Entry>> done;
    std::vector<std::pair<std::string, std::string>> lost;    // messages not written: topic, why
    std::int64_t now = MonoUs();
    std::string batch;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const OutMessage &m = msgs[i];
        // An empty event id belongs to no picture and must not match an entry.
        auto miss = m.eventId.empty() ? missing.end() : missing.find(m.eventId);
        if (miss != missing.end() && m.picture) continue;   // nothing to publish: counted with its picture
        std::string header = RecordHeader(m);
        if (header.empty()) {
            lost.emplace_back(m.topic.substr(0, 200), "topic, event id or content type too long");
            continue;
        }
        std::string payload;
        if (!m.picture) {
            // The event itself is still published when its picture was refused; the hook, if set,
            // supplies the payload for that case from the message and the reason.
            payload = miss != missing.end() && missingHook ? missingHook(m, miss->second) : m.payload;
        } else {
            // The size its picture file must have: what a start after a
            // crash checks an unrenamed picture against.
            auto sz = pictureSizes.find(m.eventId);
            std::uint64_t n = sz == pictureSizes.end() ? 0 : sz->second;
            payload.resize(8);
            for (int k = 0; k < 8; ++k) payload[k] = static_cast<char>(n >> (8 * k));
        }
        std::size_t at = batch.size();
        std::size_t size = FrameRecord(&batch, first + i, header, payload);
        // The payload's offset is relative to the batch for now, and the segment is not known yet.
        // Both are filled in after the write: a batch appended at 1000 turns offset 40 into 1040.
        done.push_back({first + i, Entry{size, m.picture, m.eventId, now, m.topic, m.contentType, m.retain, 0,
                                         at + kRecordHead + header.size(), payload.size()}});
    }

    // Called with no lock held, after the picture files are written and before a record of this
    // batch reaches the segment.
    if (beforeRecords) beforeRecords();
    // Held to the end of the function, so neither another append nor a compaction can move
    // activeFd_, active_ or activeSize_ in between.
    std::lock_guard<std::mutex> segLock(segMu_);
    if (!done.empty()) {
        std::string why;
        // The size is tested before the batch is added and a batch is not split, so a segment may
        // end up larger than segmentSize by part of a batch.
        if (activeFd_ < 0 || activeSize_ >= segmentSize) {
            if (activeFd_ >= 0) close(activeFd_);
            std::uint64_t seg = done.front().first;
            activeFd_ = open(SegPath(seg, ".seg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
            if (activeFd_ < 0) why = WriteWhy(errno);
            {
                std::lock_guard<std::mutex> lock(mu_);
                auto old = segs_.find(active_);
                if (old != segs_.end()) {
                    // The active segment is kept even when nothing in it waits, because appends go
                    // there. Once sealed it no longer has that protection, so an empty one is
                    // deleted here.
                    old->second.sealed = true;
                    if (old->second.live == 0) DeleteSegmentLocked(active_);
                }
                active_ = 0;
                activeSize_ = 0;
                if (activeFd_ >= 0) {
                    active_ = seg;
                    Segment &s = segs_[seg];
                    s.sealed = false;
                    s.changedUs = now;
                }
            }
            // The new name lasts with the first flush of its directory.
            if (activeFd_ >= 0 && sync_) SyncDir(dir_ + "/msgs");
        }
        if (activeFd_ >= 0) {
            std::uint64_t base = activeSize_;
            if (!WriteAllFd(activeFd_, batch.data(), batch.size())) {
                why = WriteWhy(errno);
                // What the failed write left is cut off; if that fails too the
                // next batch starts a new segment, so that nothing follows it.
                if (ftruncate(activeFd_, static_cast<off_t>(base)) != 0)
                    Log(kWarn, "spool: cannot cut a failed write off segment %llu: %s",
                        static_cast<unsigned long long>(active_), strerror(errno));
                close(activeFd_);
                activeFd_ = -1;
            } else {
                activeSize_ += batch.size();
                for (auto &d : done) d.second.offset += base;
                // With pictures in the batch this is left to syncfs() below, which covers the
                // segment as well.
                if (sync_ && picsDone.empty() && fdatasync(activeFd_) != 0) {
                    failure = std::string("cannot flush: ") + strerror(errno);
                    close(activeFd_);   // what the disk makes of it is unknown: nothing more after it
                    activeFd_ = -1;
                }
            }
        }
        if (!why.empty()) {
            // The batch went out as one write, so its messages fail together, and clearing done
            // keeps them out of the index.
            for (auto &d : done) lost.emplace_back(d.second.topic, why);
            failure = "message: " + why;
            done.clear();
        }
    }
    // Flushes the file system once instead of each picture file. The renames come after it, so the
    // final name is not given to content that has not been through the flush.
    if (sync_ && !picsDone.empty()) {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0) failure = std::string("cannot flush: ") + strerror(errno);
        if (fd >= 0) close(fd);
    }
    ok = failure.empty();
    std::vector<std::pair<std::string, std::string>> renames;   // from, to
    renames.reserve(picsDone.size());
    for (auto &p : picsDone) renames.emplace_back(PicPath(p.first) + ".tmp", PicPath(p.first));
    ParallelFor(renames.size(), kPictureThreads, kPicturesPerThread,
                [&](std::size_t i) { rename(renames[i].first.c_str(), renames[i].second.c_str()); });
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : picsDone) {
        auto it = pics_.find(p.first);
        // The same event's picture written again replaces the file, so the old size and place in
        // the order are taken out first; otherwise its bytes would count twice.
        if (it != pics_.end()) {
            c_.bytes -= it->second.size;
            picOrder_.erase(it->second.order);
        }
        pics_[p.first] = Pic{nextPicOrder_, p.second};
        picOrder_[nextPicOrder_++] = p.first;
        c_.bytes += p.second;
    }
    auto seg = segs_.find(active_);
    for (auto &d : done) {
        d.second.seg = active_;
        // Counted before the picture test: a record noted as acknowledged at once still takes
        // space in the file, and the compaction test compares against that.
        if (seg != segs_.end()) seg->second.fileSize += d.second.size;
        if (d.second.picture) {
            if (!pics_.count(d.second.eventId)) {     // its picture went meanwhile
                // The note keeps a restart from bringing this record back; it is neither indexed
                // nor counted as live.
                ackQueue_.emplace_back(active_, d.first);
                continue;
            }
            picMsg_[d.second.eventId] = d.first;
        }
        // From here on Next() can find the message, after its record was written and its picture
        // renamed.
        IndexMsgLocked(d.first, d.second);
        c_.bytes += d.second.size;
        if (seg != segs_.end()) {
            seg->second.live++;
            seg->second.liveBytes += d.second.size;
        }
    }
    if (activeFd_ < 0 && seg != segs_.end()) {   // a failed write sealed it
        seg->second.sealed = true;
        if (seg->second.live == 0) DeleteSegmentLocked(active_);
        active_ = 0;
    }
    for (auto &m : missing) {
        c_.droppedPictures++;
        NoteDropLocked("picture", "of " + m.first, m.second);
    }
    for (auto &l : lost) {
        c_.droppedMessages++;
        NoteDropLocked("message", "on " + l.first, l.second);
    }
    if (!ok) {
        c_.writeErrors++;
        // A disk at its limit fails and works by turns: one line per interval.
        if (!c_.writeFailing && (stateLogUs_ == 0 || MonoUs() - stateLogUs_ >= kDropLogIntervalUs)) {
            Log(kError, "spool: the disk of %s refused a write (%s); pictures and messages that cannot be written "
                        "are counted as dropped until it works again", dir_.c_str(), failure.c_str());
            stateLogUs_ = MonoUs();
            failingLogged_ = true;
        }
        c_.writeFailing = true;
        c_.writeError = failure;
        // Healthy() waits until the disk has at least this much room again; 0 when the failure was
        // not a picture refused for room.
        refusedNeed_ = refusedNeed;
    } else if (c_.writeFailing) {
        WritesWorkLocked();
    }
    // Runs after the batch is indexed, so older published pictures, and in need older messages,
    // make way for it.
    EnforceCapLocked();
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
    if (!ackQueue_.empty() || !unlinkQueue_.empty() || !picUnlinkQueue_.empty()) reaperCv_.notify_one();
    return ok;
}

void Spool::WritesWorkLocked()
{
    // The failure line is limited to one per interval, so recovery is logged only when the failure
    // was, and the two stay paired.
    if (failingLogged_) Log(kInfo, "spool: writes to %s work again", dir_.c_str());
    failingLogged_ = false;
    c_.writeFailing = false;
    c_.writeError.clear();
}

void Spool::SetPictureMissingHook(PictureMissingFn fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Append() copies the function under the same lock and calls the copy later, so a change takes
    // effect with the next batch.
    pictureMissing_ = std::move(fn);
}

// Removes a picture and the picture message that would publish it, which has nothing to send
// without the file. With freeNow the file is deleted at once, because the caller needs the space
// now; otherwise the reaper does it. Unpublished pictures are counted and reported as drops.
void Spool::DropPictureLocked(const std::string &id, bool unpublished, const char *why, bool freeNow)
{
    auto it = pics_.find(id);
    if (it == pics_.end()) return;
    if (freeNow) {
        unlink(PicPath(id).c_str());
    } else {
        picUnlinkQueue_.push_back(PicPath(id));
        if (picUnlinkQueue_.size() == 1) reaperCv_.notify_one();
    }
    c_.bytes -= it->second.size;
    picOrder_.erase(it->second.order);
    pics_.erase(it);
    auto m = picMsg_.find(id);
    if (m != picMsg_.end()) {
        auto e = msgs_.find(m->second);
        // The link goes before the message is forgotten; m would be left dangling if
        // ForgetMsgLocked() erased it first.
        picMsg_.erase(m);
        if (e != msgs_.end()) ForgetMsgLocked(e);
    }
    if (unpublished) {
        c_.droppedPictures++;
        NoteDropLocked("picture", "of " + id, why);
    }
}

// Adds to waiting_ for a new number only: replacing an entry must not count its event twice, or
// the picture would be held as unpublished for good.
void Spool::IndexMsgLocked(std::uint64_t seq, const Entry &e)
{
    auto [it, added] = msgs_.insert_or_assign(seq, e);
    (void)it;
    if (added && !e.eventId.empty()) waiting_[e.eventId]++;
}

// The usual way out of the queue: adjusts the bytes, leaves a trace on disk so that a restart does
// not bring the message back, and returns the next entry.
std::map<std::uint64_t, Spool::Entry>::iterator Spool::ForgetMsgLocked(std::map<std::uint64_t, Entry>::iterator it)
{
    c_.bytes -= it->second.size;
    if (it->second.picture) {
        auto p = picMsg_.find(it->second.eventId);
        // The event may by now be linked to another picture message, for instance a re-queued one;
        // that link must stay.
        if (p != picMsg_.end() && p->second == it->first) picMsg_.erase(p);
    }
    if (it->second.seg == 0) {
        unlinkQueue_.push_back(MsgPath(it->first));
    } else {
        SegmentLostOneLocked(it->second.seg, it->first, it->second.size);
    }
    reaperCv_.notify_one();
    auto next = EraseMsgLocked(it);
    c_.depth = msgs_.size();
    return next;
}

// Queues the note for the record and restarts the segment's quiet time, which puts off compaction
// while acknowledgements keep coming. An emptied segment is deleted only if sealed, since the
// active one still takes appends.
void Spool::SegmentLostOneLocked(std::uint64_t seg, std::uint64_t seq, std::uint64_t size)
{
    ackQueue_.emplace_back(seg, seq);
    auto s = segs_.find(seg);
    if (s == segs_.end()) return;
    s->second.live--;
    s->second.liveBytes -= size;
    s->second.changedUs = MonoUs();
    if (s->second.live == 0 && s->second.sealed) DeleteSegmentLocked(seg);
}

// The files go through the reaper, segment first, and it writes pending notes before it deletes.
// References and iterators to this entry of segs_ are invalid afterwards.
void Spool::DeleteSegmentLocked(std::uint64_t seg)
{
    unlinkQueue_.push_back(SegPath(seg, ".seg"));
    unlinkQueue_.push_back(SegPath(seg, ".ack"));
    segs_.erase(seg);
    reaperCv_.notify_one();
}

// Returns header and payload together, with the length of the header. For a record the entry holds
// the payload's place, so the read starts earlier: a body of 250 bytes with a payload of 200
// begins 50 bytes before the offset.
bool Spool::ReadBody(const Entry &e, std::uint64_t seq, std::string *body, std::size_t *headerLen) const
{
    if (e.seg == 0) {
        *headerLen = e.offset;
        return ReadFile(MsgPath(seq), body) && body->size() >= e.offset;
    }
    std::uint64_t bodyLen = e.size - kRecordHead;
    *headerLen = bodyLen - e.length;
    return ReadRange(SegPath(e.seg, ".seg"), e.offset - *headerLen, bodyLen, body);
}

// The counterpart of IndexMsgLocked(): touches just the index and the count of waiting messages
// per event. Bytes, links and files are up to the caller.
std::map<std::uint64_t, Spool::Entry>::iterator Spool::EraseMsgLocked(std::map<std::uint64_t, Entry>::iterator it)
{
    if (!it->second.eventId.empty()) {
        auto w = waiting_.find(it->second.eventId);
        if (w != waiting_.end() && --w->second == 0) waiting_.erase(w);
    }
    return msgs_.erase(it);
}

// The first pass takes pictures whose event has nothing waiting, oldest first; the second takes
// the others and reports them as lost. The condition is asked again before each picture, so
// eviction ends as soon as enough is gone.
void Spool::EvictPicturesLocked(const std::function<bool()> &stillShort, const char *why, bool freeNow)
{
    if (picOrder_.empty() || !stillShort()) return;
    // An event with a message still waiting has its picture unpublished:
    // its picture message, or the plate event that names its URL.
    for (int pass = 0; pass < 2; ++pass) {
        bool unpublished = pass == 1;
        for (auto it = picOrder_.begin(); it != picOrder_.end() && stillShort();) {
            std::string id = it->second;   // a copy: the drop erases the node
            ++it;
            if ((waiting_.count(id) > 0) == unpublished) DropPictureLocked(id, unpublished, why, freeNow);
        }
    }
}

// Gives the free space less the reserve, which is negative once the reserve is being used. Returns
// false, leaving the outputs alone, when the file system cannot be asked.
bool Spool::DiskRoomLocked(std::int64_t *room, std::uint64_t *blockSize, std::uint64_t *totalBytes) const
{
    struct statvfs fs;
    if (statvfs(dir_.c_str(), &fs) != 0) return false;
    std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (unit == 0) unit = 4096;
    std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * unit;
    std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    // The automatic reserve is a twentieth of the disk, at most 64 MiB: 51.2 MiB on a disk of 1
    // GiB, 64 MiB on one of 10 GiB.
    std::uint64_t reserve = reserve_ == kAutoReserve ? std::min<std::uint64_t>(total / 20, 64ull << 20) : reserve_;
    *room = static_cast<std::int64_t>(avail) - static_cast<std::int64_t>(reserve);
    *blockSize = unit;
    if (totalBytes) *totalBytes = total;
    return true;
}

void Spool::MakeDiskRoomLocked(std::uint64_t incoming)
{
    std::int64_t room;
    std::uint64_t block;
    if (!DiskRoomLocked(&room, &block)) return;
    // With 5 MB coming and 2 MB of room, 3 MB must go. Negative room adds to the need, so the
    // reserve is restored as well.
    std::int64_t need = static_cast<std::int64_t>(incoming) - room;
    if (need <= 0) return;
    // File sizes, not blocks: a little more goes than the disk needs.
    std::uint64_t before = c_.bytes;
    // Progress is measured by the fall of c_.bytes, not by asking the disk again. The files are
    // deleted at once because the caller is about to write.
    EvictPicturesLocked([&] { return static_cast<std::int64_t>(before - c_.bytes) < need; }, "disk full", true);
}

// Pictures go first, and messages from the lowest number up only if that was not enough. Exactly
// maxBytes_ is still allowed.
void Spool::EnforceCapLocked()
{
    EvictPicturesLocked([this] { return c_.bytes > maxBytes_; }, "over spool.max_bytes", false);
    while (c_.bytes > maxBytes_ && !msgs_.empty()) {
        auto e = msgs_.begin();
        c_.droppedMessages++;
        NoteDropLocked("message", "on " + e->second.topic, "over spool.max_bytes");
        ForgetMsgLocked(e);
    }
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
}

void Spool::NoteDropLocked(const char *kind, const std::string &what, const std::string &why)
{
    (std::strcmp(kind, "picture") == 0 ? dropLog_.pictures : dropLog_.messages)++;
    // Only the first drop since the last report is named; later ones add to the counts.
    if (dropLog_.first.empty()) {
        dropLog_.first = std::string(kind) + " " + what;
        dropLog_.why = why;
    }
    FlushDropLogLocked(false);
    reaperCv_.notify_all();   // the reaper logs the rest when the interval is over
}

// Reports at once when the last report is old enough or there was none. If one went out at second
// 100, drops at 103 and 108 are counted and appear together from second 110 on.
void Spool::FlushDropLogLocked(bool force)
{
    DropLog &d = dropLog_;
    if (!d.pictures && !d.messages) return;
    std::int64_t now = MonoUs();
    if (!force && d.lastUs != 0 && now - d.lastUs < kDropLogIntervalUs) return;
    Log(kWarn, "spool: %llu pictures, %llu messages dropped unpublished%s (first: %s: %s)",
        static_cast<unsigned long long>(d.pictures), static_cast<unsigned long long>(d.messages),
        d.lastUs ? " since the last report" : "", d.first.c_str(), d.why.c_str());
    d.pictures = d.messages = 0;
    d.first.clear();
    d.why.clear();
    d.lastUs = now;
}

// Returns the first readable message numbered above after, or nothing. The message stays queued
// until Remove() or DeadLetter(). The entry is copied and its file read without mu_, so the data
// may have moved or gone by then, and the code after the read sorts out which.
std::optional<SpooledMessage> Spool::Next(std::uint64_t after)
{
    for (;;) {
        std::uint64_t seq;
        Entry e;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = msgs_.upper_bound(after);
            if (it == msgs_.end()) return std::nullopt;
            seq = it->first;
            e = it->second;
        }
        SpooledMessage out;
        out.seq = seq;
        out.spooledUs = e.spooledUs;
        out.msg.topic = e.topic;
        out.msg.retain = e.retain;
        out.msg.eventId = e.eventId;
        out.msg.picture = e.picture;
        out.msg.contentType = e.contentType;
        bool ok;
        if (e.picture) {
            // The payload of a picture message is the picture file itself; its record holds just
            // the size.
            ok = ReadFile(PicPath(e.eventId), &out.msg.payload);
        } else if (e.seg) {
            ok = ReadPayload(e.seg, e.offset, e.length, &out.msg.payload);
        } else {
            ok = ReadFile(MsgPath(seq), &out.msg.payload) && out.msg.payload.size() >= e.offset;
            if (ok) out.msg.payload.erase(0, e.offset);
        }
        if (ok) return out;
        // Dropped meanwhile (cap) or damaged: skip it.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = msgs_.find(seq);
        if (it != msgs_.end()) {
            // A picture message is exempt, because its payload is not in the segment and a moved
            // record does not explain a failed read.
            if (!e.picture && (it->second.seg != e.seg || it->second.offset != e.offset))
                continue;   // copied forward meanwhile: read it where it is now
            // Counted like any loss: a picture message whose picture went, a
            // message cut or removed behind the spool's back.
            if (it->second.picture) {
                c_.droppedPictures++;
                NoteDropLocked("picture", "of " + it->second.eventId, "unreadable in the spool");
            } else {
                c_.droppedMessages++;
                NoteDropLocked("message", "on " + it->second.topic, "unreadable in the spool");
            }
            ForgetMsgLocked(it);
        }
        // Whether it was just forgotten or had already left the queue, the search goes on behind
        // it and cannot loop on the same number.
        after = seq;
    }
}

// Keeps the last segment open, as consecutive messages mostly share one. On POSIX an open file can
// still be read after it is deleted, so a removal by the reaper does not disturb a read. After a
// failed open readFd_ is negative and the next call tries again.
bool Spool::ReadPayload(std::uint64_t seg, std::uint64_t at, std::uint64_t n, std::string *out)
{
    std::lock_guard<std::mutex> lock(readMu_);
    if (readSeg_ != seg || readFd_ < 0) {
        if (readFd_ >= 0) close(readFd_);
        readFd_ = open(SegPath(seg, ".seg").c_str(), O_RDONLY | O_CLOEXEC);
        readSeg_ = seg;
        if (readFd_ < 0) return false;
    }
    out->resize(n);
    return n == 0 || PreadAll(readFd_, &(*out)[0], n, static_cast<off_t>(at));
}

void Spool::Remove(std::uint64_t seq)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = msgs_.find(seq);
    // The message may have left the queue already, for example evicted over the cap while it was
    // being sent.
    if (it == msgs_.end()) return;
    ForgetMsgLocked(it);
}

// Takes a message out of the queue and keeps it as a file under dead/, with the reason beside it.
// False means it was not in the queue; true is returned even when the move failed, because the
// queue can go on.
bool Spool::DeadLetter(std::uint64_t seq, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = msgs_.find(seq);
    if (it == msgs_.end()) return false;
    std::string why = reason + "\n";
    WriteFile(DeadPath(seq) + ".why", why, false);
    bool moved;
    std::uint64_t size = it->second.size;
    if (it->second.seg == 0) {
        moved = rename(MsgPath(seq).c_str(), DeadPath(seq).c_str()) == 0;
    } else {
        // dead/ keeps one file per message as the earlier layout had them.
        std::string body, payload;
        std::size_t headerLen;
        OutMessage m;
        m.topic = it->second.topic;
        m.retain = it->second.retain;
        m.eventId = it->second.eventId;
        m.picture = it->second.picture;
        m.contentType = it->second.contentType;
        moved = ReadBody(it->second, seq, &payload, &headerLen);
        if (moved) {
            // For a picture message just the header is kept; the image stays under pictures/, and
            // Requeue() checks whether it is still there.
            body = Header(m) + (m.picture ? std::string() : payload.substr(headerLen));
            moved = WriteFile(DeadPath(seq), body, sync_);
        }
        size = body.size();
    }
    if (!moved) {
        // Cannot move it: it still must not stop the queue.  It stays on
        // disk under msgs/ and is published again after a restart.
        Log(kError, "spool: cannot move message %llu to dead/: %s", static_cast<unsigned long long>(seq),
            strerror(errno));
        c_.bytes -= it->second.size;
        if (it->second.picture) picMsg_.erase(it->second.eventId);
        if (it->second.seg) {   // no note: it comes back after a restart
            auto s = segs_.find(it->second.seg);
            if (s != segs_.end()) {
                // Counted down by hand, not through SegmentLostOneLocked(), which would queue a
                // note and keep the message from coming back.
                s->second.live--;
                s->second.liveBytes -= it->second.size;
                if (!s->second.live && s->second.sealed) segs_.erase(s);   // kept on disk, not deleted
            }
        }
        EraseMsgLocked(it);
        c_.depth = msgs_.size();
        return true;
    }
    dead_[seq] = size;
    c_.deadBytes += size;
    if (it->second.seg == 0) {   // renamed away: nothing left to unlink
        c_.bytes -= it->second.size;
        if (it->second.picture) picMsg_.erase(it->second.eventId);
        EraseMsgLocked(it);
        c_.depth = msgs_.size();
    } else {
        // The note is queued after the dead file is written. After a crash in between the message
        // exists in both places, and Open() lets the dead one win.
        ForgetMsgLocked(it);
    }
    c_.dead = dead_.size();
    return true;
}

// Takes the dead messages out of the index under mu_, appends them without it, since Append()
// locks mu_ itself, and then settles the files. Returns the number re-queued, 0 when the append
// failed.
std::size_t Spool::Requeue()
{
    std::vector<std::uint64_t> olds;
    std::vector<OutMessage> msgs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = dead_.begin(); it != dead_.end();) {
            std::uint64_t old = it->first;
            c_.deadBytes -= it->second;
            it = dead_.erase(it);
            std::string data;
            if (!ReadFile(DeadPath(old), &data)) {
                unlink((DeadPath(old) + ".why").c_str());
                continue;
            }
            OutMessage m;
            size_t headerLen = 0;
            if (!ParseHeader(data.data(), data.size(), &m, &headerLen)) {
                Log(kWarn, "spool: dead message %llu is damaged, removed", static_cast<unsigned long long>(old));
                unlink(DeadPath(old).c_str());
                unlink((DeadPath(old) + ".why").c_str());
                continue;
            }
            // Once dead, a picture message no longer protects its picture from eviction, so the
            // picture may be gone, and then there is nothing to publish.
            if (m.picture && !pics_.count(m.eventId)) {
                Log(kWarn, "spool: dead picture message of %s dropped: its picture is no longer kept",
                    m.eventId.c_str());
                c_.droppedPictures++;
                unlink(DeadPath(old).c_str());
                unlink((DeadPath(old) + ".why").c_str());
                continue;
            }
            if (!m.picture) m.payload = data.substr(headerLen);
            olds.push_back(old);
            msgs.push_back(std::move(m));
        }
        c_.dead = dead_.size();
    }
    if (msgs.empty()) return 0;
    // Appended under new numbers, at the end of the queue; their files in
    // dead/ go only once the new records are written.
    bool ok = Append({}, msgs);
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < olds.size(); ++i) {
        if (ok) {
            unlink(DeadPath(olds[i]).c_str());
            unlink((DeadPath(olds[i]) + ".why").c_str());
        } else {
            struct stat st;
            if (stat(DeadPath(olds[i]).c_str(), &st) != 0) continue;
            // The entries were erased above, so after a failed append they are entered again from
            // the files still in dead/, for a later attempt.
            dead_[olds[i]] = static_cast<std::uint64_t>(st.st_size);
            c_.deadBytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    c_.dead = dead_.size();
    if (!ok) {
        Log(kError, "spool: re-queueing %zu dead messages failed (%s); they stay in dead/", olds.size(),
            c_.writeError.c_str());
        return 0;
    }
    return olds.size();
}

// Copies the waiting records of one thin segment to the end of the active one, points the index
// there and has the old file deleted. True means a segment was moved and another may qualify; the
// reaper calls it until it returns false.
bool Spool::CompactOne()
{
    std::uint64_t from = 0;
    auto pick = [&] {
        std::int64_t now = MonoUs();
        for (auto &s : segs_) {
            // Less than half must be waiting: of a 16 MiB file 7 MiB qualifies, 8 MiB does not. So
            // a copy writes less than the deletion frees.
            if (s.second.sealed && s.second.live && s.second.liveBytes * 2 < s.second.fileSize &&
                now - s.second.changedUs >= kCompactQuietUs)
                return s.first;
        }
        return std::uint64_t{0};
    };
    {
        // Looked at without segMu_ first: an append may hold it through a flush.
        std::lock_guard<std::mutex> lock(mu_);
        if (reaperStop_ || !pick()) return false;
    }
    std::lock_guard<std::mutex> segLock(segMu_);
    std::vector<std::pair<std::uint64_t, Entry>> moving;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (activeFd_ < 0 || reaperStop_) return false;
        // Picked again, because between the two locks the first choice may have been emptied,
        // deleted or changed.
        from = pick();
        if (!from) return false;
        for (auto &m : msgs_)
            if (m.second.seg == from) moving.push_back(m);
    }
    // Records are copied as they are: their numbers and checks stay.
    std::string batch, record;
    std::vector<std::uint64_t> at;
    for (auto &m : moving) {
        std::uint64_t bodyLen = m.second.size - kRecordHead;
        // Steps back from the payload over the header and the record head to where the record
        // begins.
        std::uint64_t start = m.second.offset - (bodyLen - m.second.length) - kRecordHead;
        if (!ReadRange(SegPath(from, ".seg"), start, m.second.size, &record)) return false;
        at.push_back(batch.size());
        batch += record;
    }
    std::uint64_t base = activeSize_;
    // Flushed whether or not sync_ is set: the old segment is deleted after this, and until the
    // flush it holds the copy known to be on disk.
    if (!WriteAllFd(activeFd_, batch.data(), batch.size()) || fdatasync(activeFd_) != 0) {
        Log(kWarn, "spool: cannot copy segment %llu forward: %s", static_cast<unsigned long long>(from),
            strerror(errno));
        if (ftruncate(activeFd_, static_cast<off_t>(base)) != 0)
            Log(kWarn, "spool: cannot cut a failed copy off segment %llu: %s", static_cast<unsigned long long>(active_),
                strerror(errno));
        close(activeFd_);
        // As after a failed append, the next batch opens a new segment, so nothing is written
        // behind a damaged end.
        activeFd_ = -1;
        std::lock_guard<std::mutex> lock(mu_);
        auto s = segs_.find(active_);
        if (s != segs_.end()) {
            s->second.sealed = true;
            s->second.changedUs = MonoUs();   // not at once again
            if (!s->second.live) DeleteSegmentLocked(active_);
        }
        auto f = segs_.find(from);
        if (f != segs_.end()) f->second.changedUs = MonoUs() + kCompactRetryUs;   // a full disk: not every 2 s
        active_ = 0;
        return false;
    }
    activeSize_ += batch.size();
    std::lock_guard<std::mutex> lock(mu_);
    Segment &to = segs_[active_];
    to.fileSize += batch.size();
    for (size_t i = 0; i < moving.size(); ++i) {
        std::uint64_t seq = moving[i].first;
        auto it = msgs_.find(seq);
        // mu_ was free during the copy, so a message may have been acknowledged or dropped. The
        // note goes to the new segment, because at the next start that copy would count as the
        // newest.
        if (it == msgs_.end() || it->second.seg != from) {
            ackQueue_.emplace_back(active_, seq);   // left the queue meanwhile: the copy is not waiting either
            continue;
        }
        Entry &e = it->second;
        std::uint64_t headerLen = e.size - kRecordHead - e.length;
        e.seg = active_;
        // The copy starts at base + at[i], and the payload follows its record head and header.
        // With base 5000 and at[i] 300 the record begins at 5300.
        e.offset = base + at[i] + kRecordHead + headerLen;
        to.live++;
        to.liveBytes += e.size;
    }
    auto f = segs_.find(from);
    // The entry may be gone already if the last waiting message left during the copy.
    if (f != segs_.end()) DeleteSegmentLocked(from);
    reaperCv_.notify_one();
    return true;
}

// False when the picture is not kept or a message of its event still waits, so an unpublished
// picture is not removed this way. The removal is not counted as a drop.
bool Spool::ForgetPublishedPicture(const std::string &eventId)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!pics_.count(eventId) || waiting_.count(eventId)) return false;
    DropPictureLocked(eventId, false, "history retention", false);
    return true;
}

std::optional<std::string> Spool::PictureBytes(const std::string &eventId)
{
    // The id becomes part of a file name, so it is checked before a path is built from it.
    if (!SafeName(eventId)) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!pics_.count(eventId)) return std::nullopt;
    }
    std::string data;
    // Read without mu_, so the picture may be evicted after the look-up; that gives the same empty
    // result as an unknown id.
    if (!ReadFile(PicPath(eventId), &data)) return std::nullopt;
    return data;
}

SpoolCounters Spool::Counters()
{
    std::lock_guard<std::mutex> lock(mu_);
    return c_;
}

void Spool::SetMaxBytes(std::uint64_t maxBytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    maxBytes_ = maxBytes;
    // A lower cap takes effect at once: pictures, and then messages, are dropped before this
    // returns.
    EnforceCapLocked();
}

bool Spool::Healthy(std::string *why)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::int64_t room;
    std::uint64_t block;
    // Healthy again once the disk could take what it last refused.
    if (c_.writeFailing && DiskRoomLocked(&room, &block) && room > 0 && room >= refusedNeed_) {
        // Room alone does not prove that the disk takes writes, so a one-byte file is tried before
        // the failure is cleared. This lets the spool recover without waiting for the next batch.
        std::string probe = dir_ + "/msgs/.probe";
        if (WriteFile(probe, "x", false)) {
            unlink(probe.c_str());
            WritesWorkLocked();
        }
    }
    if (why) *why = c_.writeError;
    return !c_.writeFailing;
}

}  // namespace qvgw
