// spool.cpp -- see spool.h.
#include "spool.h"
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
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qvgw {
namespace {

constexpr std::int64_t kDropLogIntervalUs = 10 * 1000000;
constexpr std::uint64_t kHeaderEstimate = 512;   // a message file's header line, at most about

std::string WriteWhy(int err)
{
    if (err == ENOSPC || err == EDQUOT) return "disk full";
    return std::string("write failed: ") + strerror(err);
}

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

void SyncDir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

std::string Header(const OutMessage &m)
{
    nlohmann::json h = {{"topic", m.topic}, {"retain", m.retain}, {"event", m.eventId},
                        {"picture", m.picture}, {"ct", m.contentType}};
    return JsonDump(h) + "\n";
}

}  // namespace

Spool::Spool(std::string dir, std::uint64_t maxBytes, bool sync, std::uint64_t reserve)
    : dir_(std::move(dir)), maxBytes_(maxBytes), sync_(sync), reserve_(reserve), reaper_([this] { ReaperLoop(); }) {}

Spool::~Spool()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        reaperStop_ = true;
        reaperCv_.notify_all();
    }
    reaper_.join();
}

void Spool::ReaperLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (unlinkQueue_.empty() && !reaperStop_) {
            // Drops not logged yet are logged once their interval is over.
            if (dropLog_.pictures || dropLog_.messages)
                reaperCv_.wait_for(lock, std::chrono::microseconds(kDropLogIntervalUs));
            else
                reaperCv_.wait(lock);
        }
        FlushDropLogLocked(reaperStop_);
        if (unlinkQueue_.empty()) {
            if (reaperStop_) return;
            continue;
        }
        std::deque<std::string> work;
        work.swap(unlinkQueue_);
        lock.unlock();
        for (auto &path : work) unlink(path.c_str());
        lock.lock();
    }
}

std::string Spool::MsgPath(std::uint64_t seq) const
{
    char name[32];
    snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return dir_ + "/msgs/" + name;
}

std::string Spool::PicPath(const std::string &id) const { return dir_ + "/pictures/" + id + ".jpg"; }

std::string Spool::DeadPath(std::uint64_t seq) const
{
    char name[32];
    snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return dir_ + "/dead/" + name;
}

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
    for (auto &n : List(dir_ + "/pictures")) {
        std::string path = dir_ + "/pictures/" + n;
        struct stat st;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
            unlink(path.c_str());
            continue;
        }
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".jpg") != 0 || stat(path.c_str(), &st) != 0) continue;
        found.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           n.substr(0, n.size() - 4));
        pics_[n.substr(0, n.size() - 4)] = Pic{0, static_cast<std::uint64_t>(st.st_size)};
        c_.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    std::sort(found.begin(), found.end());
    for (auto &f : found) {
        pics_[f.second].order = nextPicOrder_;
        picOrder_[nextPicOrder_++] = f.second;
    }

    for (auto &n : List(dir_ + "/msgs")) {
        std::string path = dir_ + "/msgs/" + n;
        if (n.find('.') != std::string::npos) {   // unfinished write of a crashed run
            unlink(path.c_str());
            continue;
        }
        char *end = nullptr;
        unsigned long long seq = strtoull(n.c_str(), &end, 10);
        if (!end || *end || seq == 0) continue;
        std::string data;
        if (!ReadFile(path, &data)) continue;
        size_t nl = data.find('\n');
        nlohmann::json h = nlohmann::json::parse(data.substr(0, nl == std::string::npos ? 0 : nl), nullptr, false);
        Entry e{};
        bool sound = nl != std::string::npos && !h.is_discarded() && h.is_object();
        try {   // a header of the wrong types is as damaged as a cut one
            if (sound)
                e = Entry{data.size(), h.value("picture", false), h.value("event", std::string()), 0,
                          h.value("topic", std::string()), h.value("ct", std::string("application/json")),
                          h.value("retain", false), nl + 1};
        } catch (const nlohmann::json::exception &) {
            sound = false;
        }
        if (!sound || e.topic.empty()) {
            unlink(path.c_str());
            c_.droppedMessages++;
            NoteDropLocked("message", n, "damaged in the spool, removed");
            continue;
        }
        IndexMsgLocked(seq, e);
        if (e.picture) picMsg_[e.eventId] = seq;
        c_.bytes += data.size();
        nextSeq_ = std::max<std::uint64_t>(nextSeq_, seq + 1);
    }
    for (auto &n : List(dir_ + "/dead")) {
        char *end = nullptr;
        unsigned long long seq = strtoull(n.c_str(), &end, 10);
        struct stat st;
        if (!end || *end || seq == 0 || stat((dir_ + "/dead/" + n).c_str(), &st) != 0) continue;
        dead_[seq] = static_cast<std::uint64_t>(st.st_size);
        c_.deadBytes += static_cast<std::uint64_t>(st.st_size);
        nextSeq_ = std::max<std::uint64_t>(nextSeq_, seq + 1);
    }
    c_.dead = dead_.size();
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
    if (!msgs_.empty())
        Log(kInfo, "spool: %zu messages of an earlier run to publish", msgs_.size());
    if (!dead_.empty())
        Log(kWarn, "spool: %zu messages the broker would not take wait in %s/dead (re-queue: SIGUSR1)", dead_.size(),
            dir_.c_str());
    EnforceCapLocked();
    MakeDiskRoomLocked(0);
    std::int64_t room;
    std::uint64_t block;
    if (DiskRoomLocked(&room, &block) && c_.bytes + static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0)) < maxBytes_)
        Log(kWarn, "spool: spool.max_bytes is %llu bytes, the file system of %s holds only %llu for the spool "
                   "(free space less the reserve): that is the limit, published pictures make room first",
            static_cast<unsigned long long>(maxBytes_), dir_.c_str(),
            static_cast<unsigned long long>(c_.bytes + static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0))));
}

// path.tmp, renamed once the batch is flushed.
static bool WriteTemp(const std::string &path, const std::string &data) { return WriteFile(path + ".tmp", data, false); }

bool Spool::Append(const std::vector<Picture> &pictures, const std::vector<OutMessage> &msgs)
{
    // Files are written outside the lock; only the index is shared.  With
    // sync, a batch costs two flushes whatever its size: the data of every
    // file (syncfs), then the renames (the directories).
    bool ok = true;
    std::uint64_t first;
    std::int64_t pictureRoom = INT64_MAX;
    std::uint64_t block = 4096;
    PictureMissingFn missingHook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        first = nextSeq_;
        nextSeq_ += msgs.size();
        missingHook = pictureMissing_;
        std::uint64_t msgBytes = 0, picBytes = 0;
        for (auto &m : msgs) msgBytes += m.payload.size() + kHeaderEstimate;
        for (auto &p : pictures) picBytes += p.jpeg.size();
        std::int64_t room;
        if (DiskRoomLocked(&room, &block)) {
            MakeDiskRoomLocked(msgBytes + picBytes + (msgs.size() + pictures.size()) * block);
            // Messages may use the reserve (they are small and each one is
            // an event); pictures never do.
            DiskRoomLocked(&room, &block);
            pictureRoom = room - static_cast<std::int64_t>(msgBytes + msgs.size() * block);
        }
    }
    std::unordered_map<std::string, std::string> missing;   // event id -> why its picture is not there
    std::int64_t refusedNeed = 0;                            // the largest picture refused for room
    std::vector<std::pair<std::string, std::uint64_t>> picsDone;
    std::string failure;
    for (auto &p : pictures) {
        std::int64_t need = static_cast<std::int64_t>((p.jpeg.size() + block - 1) / block * block);
        if (need > pictureRoom) {
            missing[p.eventId] = "disk full";
            if (failure.empty()) failure = "no room left beyond the disk reserve for pictures";
            refusedNeed = std::max(refusedNeed, need);
            continue;
        }
        if (WriteTemp(PicPath(p.eventId), p.jpeg)) {
            picsDone.emplace_back(p.eventId, p.jpeg.size());
            pictureRoom -= need;
        } else {
            missing[p.eventId] = WriteWhy(errno);
            failure = "picture: " + missing[p.eventId];
        }
    }
    std::vector<std::pair<std::uint64_t, Entry>> done;
    std::vector<std::pair<std::string, std::string>> lost;    // messages not written: topic, why
    std::int64_t now = MonoUs();
    for (size_t i = 0; i < msgs.size(); ++i) {
        const OutMessage &m = msgs[i];
        auto miss = m.eventId.empty() ? missing.end() : missing.find(m.eventId);
        if (miss != missing.end() && m.picture) continue;   // nothing to publish: counted with its picture
        std::string header = Header(m);
        std::string data = header;
        if (!m.picture) data += miss != missing.end() && missingHook ? missingHook(m, miss->second) : m.payload;
        if (WriteTemp(MsgPath(first + i), data)) {
            done.push_back({first + i, Entry{data.size(), m.picture, m.eventId, now, m.topic, m.contentType, m.retain,
                                             header.size()}});
        } else {
            lost.emplace_back(m.topic, WriteWhy(errno));
            failure = "message: " + lost.back().second;
        }
    }
    if (sync_ && (!done.empty() || !picsDone.empty())) {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0) failure = std::string("cannot flush: ") + strerror(errno);
        if (fd >= 0) close(fd);
    }
    ok = failure.empty();
    for (auto &p : picsDone) rename((PicPath(p.first) + ".tmp").c_str(), PicPath(p.first).c_str());
    for (auto &d : done) rename((MsgPath(d.first) + ".tmp").c_str(), MsgPath(d.first).c_str());
    if (sync_ && !done.empty()) {
        SyncDir(dir_ + "/msgs");
        if (!picsDone.empty()) SyncDir(dir_ + "/pictures");
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : picsDone) {
        auto it = pics_.find(p.first);
        if (it != pics_.end()) {
            c_.bytes -= it->second.size;
            picOrder_.erase(it->second.order);
        }
        pics_[p.first] = Pic{nextPicOrder_, p.second};
        picOrder_[nextPicOrder_++] = p.first;
        c_.bytes += p.second;
    }
    for (auto &d : done) {
        if (d.second.picture) {
            if (!pics_.count(d.second.eventId)) {     // its picture went meanwhile
                unlink(MsgPath(d.first).c_str());
                continue;
            }
            picMsg_[d.second.eventId] = d.first;
        }
        IndexMsgLocked(d.first, d.second);
        c_.bytes += d.second.size;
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
        refusedNeed_ = refusedNeed;
    } else if (c_.writeFailing) {
        WritesWorkLocked();
    }
    EnforceCapLocked();
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
    return ok;
}

void Spool::WritesWorkLocked()
{
    if (failingLogged_) Log(kInfo, "spool: writes to %s work again", dir_.c_str());
    failingLogged_ = false;
    c_.writeFailing = false;
    c_.writeError.clear();
}

void Spool::SetPictureMissingHook(PictureMissingFn fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    pictureMissing_ = std::move(fn);
}

void Spool::DropPictureLocked(const std::string &id, bool unpublished, const char *why)
{
    auto it = pics_.find(id);
    if (it == pics_.end()) return;
    unlink(PicPath(id).c_str());
    c_.bytes -= it->second.size;
    picOrder_.erase(it->second.order);
    pics_.erase(it);
    auto m = picMsg_.find(id);
    if (m != picMsg_.end()) {
        auto e = msgs_.find(m->second);
        if (e != msgs_.end()) {
            unlink(MsgPath(e->first).c_str());
            c_.bytes -= e->second.size;
            EraseMsgLocked(e);
        }
        picMsg_.erase(m);
    }
    if (unpublished) {
        c_.droppedPictures++;
        NoteDropLocked("picture", "of " + id, why);
    }
}

void Spool::IndexMsgLocked(std::uint64_t seq, const Entry &e)
{
    auto [it, added] = msgs_.insert_or_assign(seq, e);
    (void)it;
    if (added && !e.eventId.empty()) waiting_[e.eventId]++;
}

std::map<std::uint64_t, Spool::Entry>::iterator Spool::EraseMsgLocked(std::map<std::uint64_t, Entry>::iterator it)
{
    if (!it->second.eventId.empty()) {
        auto w = waiting_.find(it->second.eventId);
        if (w != waiting_.end() && --w->second == 0) waiting_.erase(w);
    }
    return msgs_.erase(it);
}

void Spool::EvictPicturesLocked(const std::function<bool()> &stillShort, const char *why)
{
    if (picOrder_.empty() || !stillShort()) return;
    // An event with a message still waiting has its picture unpublished:
    // its picture message, or the plate event that names its URL.
    for (int pass = 0; pass < 2; ++pass) {
        bool unpublished = pass == 1;
        for (auto it = picOrder_.begin(); it != picOrder_.end() && stillShort();) {
            std::string id = it->second;   // a copy: the drop erases the node
            ++it;
            if ((waiting_.count(id) > 0) == unpublished) DropPictureLocked(id, unpublished, why);
        }
    }
}

bool Spool::DiskRoomLocked(std::int64_t *room, std::uint64_t *blockSize) const
{
    struct statvfs fs;
    if (statvfs(dir_.c_str(), &fs) != 0) return false;
    std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (unit == 0) unit = 4096;
    std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * unit;
    std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    std::uint64_t reserve = reserve_ == kAutoReserve ? std::min<std::uint64_t>(total / 20, 64ull << 20) : reserve_;
    *room = static_cast<std::int64_t>(avail) - static_cast<std::int64_t>(reserve);
    *blockSize = unit;
    return true;
}

void Spool::MakeDiskRoomLocked(std::uint64_t incoming)
{
    std::int64_t room;
    std::uint64_t block;
    if (!DiskRoomLocked(&room, &block)) return;
    std::int64_t need = static_cast<std::int64_t>(incoming) - room;
    if (need <= 0) return;
    // File sizes, not blocks: a little more goes than the disk needs.
    std::uint64_t before = c_.bytes;
    EvictPicturesLocked([&] { return static_cast<std::int64_t>(before - c_.bytes) < need; }, "disk full");
}

void Spool::EnforceCapLocked()
{
    EvictPicturesLocked([this] { return c_.bytes > maxBytes_; }, "over spool.max_bytes");
    while (c_.bytes > maxBytes_ && !msgs_.empty()) {
        auto e = msgs_.begin();
        unlink(MsgPath(e->first).c_str());
        c_.bytes -= e->second.size;
        c_.droppedMessages++;
        if (e->second.picture) picMsg_.erase(e->second.eventId);
        NoteDropLocked("message", "on " + e->second.topic, "over spool.max_bytes");
        EraseMsgLocked(e);
    }
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
}

void Spool::NoteDropLocked(const char *kind, const std::string &what, const std::string &why)
{
    (std::strcmp(kind, "picture") == 0 ? dropLog_.pictures : dropLog_.messages)++;
    if (dropLog_.first.empty()) {
        dropLog_.first = std::string(kind) + " " + what;
        dropLog_.why = why;
    }
    FlushDropLogLocked(false);
    reaperCv_.notify_all();   // the reaper logs the rest when the interval is over
}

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
            ok = ReadFile(PicPath(e.eventId), &out.msg.payload);
        } else {
            ok = ReadFile(MsgPath(seq), &out.msg.payload) && out.msg.payload.size() >= e.headerLen;
            if (ok) out.msg.payload.erase(0, e.headerLen);
        }
        if (ok) return out;
        // Dropped meanwhile (cap) or damaged: skip it.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = msgs_.find(seq);
        if (it != msgs_.end()) {
            // Counted like any loss: a picture message whose picture went, a
            // message file cut or removed behind the spool's back.
            if (it->second.picture) {
                c_.droppedPictures++;
                NoteDropLocked("picture", "of " + it->second.eventId, "unreadable in the spool");
            } else {
                c_.droppedMessages++;
                NoteDropLocked("message", "on " + it->second.topic, "unreadable in the spool");
            }
            unlink(MsgPath(seq).c_str());
            c_.bytes -= it->second.size;
            if (it->second.picture) picMsg_.erase(it->second.eventId);
            EraseMsgLocked(it);
            c_.depth = msgs_.size();
        }
        after = seq;
    }
}

void Spool::Remove(std::uint64_t seq)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = msgs_.find(seq);
    if (it == msgs_.end()) return;
    unlinkQueue_.push_back(MsgPath(seq));
    reaperCv_.notify_one();
    c_.bytes -= it->second.size;
    if (it->second.picture) picMsg_.erase(it->second.eventId);
    EraseMsgLocked(it);
    c_.depth = msgs_.size();
}

bool Spool::DeadLetter(std::uint64_t seq, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = msgs_.find(seq);
    if (it == msgs_.end()) return false;
    std::string why = reason + "\n";
    WriteFile(DeadPath(seq) + ".why", why, false);
    if (rename(MsgPath(seq).c_str(), DeadPath(seq).c_str()) != 0) {
        // Cannot move it: it still must not stop the queue.  It stays on
        // disk under msgs/ and is published again after a restart.
        Log(kError, "spool: cannot move message %llu to dead/: %s", static_cast<unsigned long long>(seq),
            strerror(errno));
    } else {
        dead_[seq] = it->second.size;
        c_.deadBytes += it->second.size;
    }
    c_.bytes -= it->second.size;
    if (it->second.picture) picMsg_.erase(it->second.eventId);
    EraseMsgLocked(it);
    c_.depth = msgs_.size();
    c_.dead = dead_.size();
    return true;
}

std::size_t Spool::Requeue()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (auto it = dead_.begin(); it != dead_.end();) {
        std::uint64_t old = it->first;
        c_.deadBytes -= it->second;
        it = dead_.erase(it);
        std::string data;
        unlink((DeadPath(old) + ".why").c_str());
        if (!ReadFile(DeadPath(old), &data)) continue;
        size_t nl = data.find('\n');
        nlohmann::json h = nlohmann::json::parse(data.substr(0, nl == std::string::npos ? 0 : nl), nullptr, false);
        if (nl == std::string::npos || h.is_discarded() || !h.is_object()) {
            Log(kWarn, "spool: dead message %llu is damaged, removed", static_cast<unsigned long long>(old));
            unlink(DeadPath(old).c_str());
            continue;
        }
        Entry e{data.size(), h.value("picture", false), h.value("event", std::string()), 0,
                h.value("topic", std::string()), h.value("ct", std::string("application/json")),
                h.value("retain", false), nl + 1};
        if (e.picture && !pics_.count(e.eventId)) {
            Log(kWarn, "spool: dead picture message of %s dropped: its picture is no longer kept", e.eventId.c_str());
            c_.droppedPictures++;
            unlink(DeadPath(old).c_str());
            continue;
        }
        std::uint64_t seq = nextSeq_++;
        if (rename(DeadPath(old).c_str(), MsgPath(seq).c_str()) != 0) continue;
        IndexMsgLocked(seq, e);
        if (e.picture) picMsg_[e.eventId] = seq;
        c_.bytes += e.size;
        ++n;
    }
    c_.dead = dead_.size();
    c_.depth = msgs_.size();
    EnforceCapLocked();
    return n;
}

bool Spool::ForgetPublishedPicture(const std::string &eventId)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!pics_.count(eventId) || waiting_.count(eventId)) return false;
    DropPictureLocked(eventId, false, "history retention");
    return true;
}

std::optional<std::string> Spool::PictureBytes(const std::string &eventId)
{
    if (!SafeName(eventId)) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!pics_.count(eventId)) return std::nullopt;
    }
    std::string data;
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
    EnforceCapLocked();
}

bool Spool::Healthy(std::string *why)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::int64_t room;
    std::uint64_t block;
    // Healthy again once the disk could take what it last refused.
    if (c_.writeFailing && DiskRoomLocked(&room, &block) && room > 0 && room >= refusedNeed_) {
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
