// spool.cpp -- see spool.h.
#include "spool.h"
#include "text_safe.h"
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qvgw {
namespace {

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

Spool::Spool(std::string dir, std::uint64_t maxBytes, bool sync)
    : dir_(std::move(dir)), maxBytes_(maxBytes), sync_(sync), reaper_([this] { ReaperLoop(); }) {}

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
        reaperCv_.wait(lock, [this] { return reaperStop_ || !unlinkQueue_.empty(); });
        if (unlinkQueue_.empty()) return;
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
        if (nl == std::string::npos || h.is_discarded() || !h.is_object()) {
            Log(kWarn, "spool: %s is damaged, removed", path.c_str());
            unlink(path.c_str());
            continue;
        }
        Entry e{data.size(), h.value("picture", false), h.value("event", std::string()), 0,
                h.value("topic", std::string()), h.value("ct", std::string("application/json")),
                h.value("retain", false), nl + 1};
        msgs_[seq] = e;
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
    {
        std::lock_guard<std::mutex> lock(mu_);
        first = nextSeq_;
        nextSeq_ += msgs.size();
    }
    std::vector<std::pair<std::string, std::uint64_t>> picsDone;
    for (auto &p : pictures) {
        if (WriteTemp(PicPath(p.eventId), p.jpeg)) {
            picsDone.emplace_back(p.eventId, p.jpeg.size());
        } else {
            Log(kError, "spool: cannot write picture of %s: %s", p.eventId.c_str(), strerror(errno));
            ok = false;
        }
    }
    std::vector<std::pair<std::uint64_t, Entry>> done;
    std::int64_t now = MonoUs();
    for (size_t i = 0; i < msgs.size(); ++i) {
        const OutMessage &m = msgs[i];
        std::string header = Header(m);
        std::string data = header + (m.picture ? std::string() : m.payload);
        if (WriteTemp(MsgPath(first + i), data)) {
            done.push_back({first + i, Entry{data.size(), m.picture, m.eventId, now, m.topic, m.contentType, m.retain,
                                             header.size()}});
        } else {
            Log(kError, "spool: cannot write %s: %s", m.topic.c_str(), strerror(errno));
            ok = false;
        }
    }
    if (sync_ && (!done.empty() || !picsDone.empty())) {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0) {
            Log(kError, "spool: cannot flush %s: %s", dir_.c_str(), strerror(errno));
            ok = false;
        }
        if (fd >= 0) close(fd);
    }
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
            if (!pics_.count(d.second.eventId)) {     // its picture could not be written
                unlink(MsgPath(d.first).c_str());
                continue;
            }
            picMsg_[d.second.eventId] = d.first;
        }
        msgs_[d.first] = d.second;
        c_.bytes += d.second.size;
    }
    if (!ok) c_.writeErrors++;
    EnforceCapLocked();
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
    return ok;
}

void Spool::DropPictureLocked(const std::string &id)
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
            msgs_.erase(e);
        }
        picMsg_.erase(m);
        c_.droppedPictures++;
        Log(kWarn, "spool: over %llu bytes, picture of %s dropped before it was published",
            static_cast<unsigned long long>(maxBytes_), id.c_str());
    }
}

void Spool::EnforceCapLocked()
{
    while (c_.bytes > maxBytes_ && !picOrder_.empty())
        DropPictureLocked(picOrder_.begin()->second);
    while (c_.bytes > maxBytes_ && !msgs_.empty()) {
        auto e = msgs_.begin();
        unlink(MsgPath(e->first).c_str());
        c_.bytes -= e->second.size;
        c_.droppedMessages++;
        Log(kWarn, "spool: over %llu bytes with no picture left, message %llu dropped unpublished",
            static_cast<unsigned long long>(maxBytes_), static_cast<unsigned long long>(e->first));
        msgs_.erase(e);
    }
    c_.depth = msgs_.size();
    c_.pictures = pics_.size();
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
            Log(kWarn, "spool: message %llu unreadable, skipped", static_cast<unsigned long long>(seq));
            unlink(MsgPath(seq).c_str());
            c_.bytes -= it->second.size;
            if (it->second.picture) picMsg_.erase(it->second.eventId);
            msgs_.erase(it);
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
    msgs_.erase(it);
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
    msgs_.erase(it);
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
        msgs_[seq] = e;
        if (e.picture) picMsg_[e.eventId] = seq;
        c_.bytes += e.size;
        ++n;
    }
    c_.dead = dead_.size();
    c_.depth = msgs_.size();
    EnforceCapLocked();
    return n;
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

}  // namespace qvgw
