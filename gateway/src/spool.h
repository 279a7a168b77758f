// spool.h -- the on-disk queue between the cameras and the broker.
//
// Messages are appended as records to segment files msgs/<seq>.seg (see
// spool_segment.h) before they are handed to the broker: one write and,
// with sync, one flush per batch.  An acknowledgement is kept in memory
// and noted in msgs/<seq>.ack of the message's segment (no flush: one
// lost means the message is published again); a segment nothing in is
// waiting for any more is deleted, and one old segment kept for a few
// messages has them copied forward into the newest.  Files msgs/<seq> of
// the earlier layout (a JSON header line, then the payload) are read and
// published as they are.  Pictures are files pictures/<event id>.jpg,
// kept after publishing so that HTTP can serve them, until the size cap
// or the disk needs their room.  Room is made in this order: published
// pictures (oldest first), then pictures not yet published (with their
// picture message), then, for the size cap only, the oldest messages.
// The disk's limit is its free space less a reserve, checked before every
// batch.  Sequence numbers keep their order across restarts.  Messages
// that can never be published wait in dead/ until re-queued; they are
// neither in the queue nor under its cap.
#ifndef QVPARKD_SPOOL_H
#define QVPARKD_SPOOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvgw {

struct OutMessage {
    std::string topic;
    std::string payload;          // empty for a picture message: the picture file is the payload
    bool retain = false;
    std::string eventId;          // plate events and their pictures
    bool picture = false;         // payload is pictures/<eventId>.jpg
    std::string contentType = "application/json";
};

struct SpooledMessage {
    std::uint64_t seq = 0;
    OutMessage msg;               // payload filled (picture read from its file)
    std::int64_t spooledUs = 0;   // monotonic time of the append (0 after a restart)
};

struct SpoolCounters {
    std::uint64_t depth = 0;            // messages waiting for an acknowledgement
    std::uint64_t bytes = 0;            // messages waiting and pictures kept, as stored (records that left
                                        // the queue are on disk until their segment goes: not counted)
    std::uint64_t pictures = 0;         // pictures kept
    std::uint64_t droppedPictures = 0;  // lost before publishing: not written, or removed for room
    std::uint64_t droppedMessages = 0;  // messages never published: not written, or removed for the cap
    std::uint64_t writeErrors = 0;      // batches the disk refused (in part)
    bool writeFailing = false;          // the last batch failed and no write has worked since
    std::string writeError;             // why, while writeFailing
    std::uint64_t dead = 0;             // messages in dead/ (not part of depth or bytes)
    std::uint64_t deadBytes = 0;
};

class Spool {
public:
    // reserve: bytes of the file system always left free; kAutoReserve is
    // 5 % of its size, at most 64 MiB.
    static constexpr std::uint64_t kAutoReserve = ~0ull;
    Spool(std::string dir, std::uint64_t maxBytes, bool sync, std::uint64_t reserve = kAutoReserve);
    ~Spool();
    // Creates the directories, reads what an earlier run left.  Throws
    // std::runtime_error with one line on failure.
    void Open();

    // One batch: pictures first, then the messages, one fsync per batch
    // when sync is on.  False (and counted) when the disk refused.  A
    // picture that could not be written loses its picture message, and
    // every other message of its event is first passed to the
    // picture-missing hook, which returns the payload to store instead.
    struct Picture { std::string eventId; std::string jpeg; };
    // beforeRecords: called once the pictures are written, before any of
    // the messages is (work that must precede them overlaps the pictures).
    bool Append(const std::vector<Picture> &pictures, const std::vector<OutMessage> &msgs,
                const std::function<void()> &beforeRecords = nullptr);
    using PictureMissingFn = std::function<std::string(const OutMessage &msg, const std::string &why)>;
    void SetPictureMissingHook(PictureMissingFn fn);

    // First message with a sequence number above after.
    std::optional<SpooledMessage> Next(std::uint64_t after);
    // The broker acknowledged it.  Gone from the index at once; noted on
    // disk by a thread of the spool, off the publishing path (a crash
    // before that publishes it again: at least once).
    void Remove(std::uint64_t seq);

    // A message the broker refused or that cannot be published at all: its
    // file moves to dead/ (with the reason in dead/<seq>.why), out of the
    // queue, so that the rest goes on.  False when it was not in the queue.
    bool DeadLetter(std::uint64_t seq, const std::string &reason);
    // Every message of dead/ back at the end of the queue, oldest first
    // (from the thread that appends, so that sequence numbers stay in order).
    // Returns how many; a picture message whose picture is gone meanwhile
    // cannot be published and is dropped (counted, logged).
    std::size_t Requeue();

    std::optional<std::string> PictureBytes(const std::string &eventId);
    // The event's picture is no longer wanted (its event left the history):
    // removed when it was published; one still waiting stays.
    bool ForgetPublishedPicture(const std::string &eventId);
    SpoolCounters Counters();
    void SetMaxBytes(std::uint64_t maxBytes);
    // False while writes fail; after a failure, true again as soon as the
    // disk has room beyond the reserve and a probe file can be written.
    bool Healthy(std::string *why = nullptr);

private:
    // The header is kept here too, so that publishing reads only the payload.
    struct Entry {
        std::uint64_t size;       // on disk: its record, or its file
        bool picture;
        std::string eventId;
        std::int64_t spooledUs;
        std::string topic, contentType;
        bool retain;
        std::uint64_t seg;        // its segment; 0: a file msgs/<seq> of the earlier layout
        std::uint64_t offset;     // of the payload: in the segment, or in the file
        std::uint64_t length;     // of the payload (segments only)
    };
    struct Segment {
        std::uint64_t fileSize = 0;
        std::uint64_t liveBytes = 0;    // records still in the queue
        std::uint64_t live = 0;
        bool sealed = true;             // no longer appended to
        std::int64_t changedUs = 0;     // last record that left the queue
    };
    struct Pic { std::uint64_t order; std::uint64_t size; };
    std::string MsgPath(std::uint64_t seq) const;
    std::string SegPath(std::uint64_t seg, const char *ext) const;
    std::string PicPath(const std::string &id) const;
    // Every change of msgs_ goes through these: they keep waiting_.
    void IndexMsgLocked(std::uint64_t seq, const Entry &e);
    std::map<std::uint64_t, Entry>::iterator EraseMsgLocked(std::map<std::uint64_t, Entry>::iterator it);
    // Out of the queue for good (acknowledged, dropped, dead-lettered):
    // its bytes, its segment's count, the note on disk.
    std::map<std::uint64_t, Entry>::iterator ForgetMsgLocked(std::map<std::uint64_t, Entry>::iterator it);
    void SegmentLostOneLocked(std::uint64_t seg, std::uint64_t seq, std::uint64_t size);
    void DeleteSegmentLocked(std::uint64_t seg);
    // Header line and payload of a message, from its record or file.
    bool ReadBody(const Entry &e, std::uint64_t seq, std::string *body, std::size_t *headerLen) const;
    std::string DeadPath(std::uint64_t seq) const;
    // pictureSizes: event id -> the size a waiting picture message's picture has.
    void OpenSegmentsLocked(const std::vector<std::uint64_t> &segs, const std::vector<std::uint64_t> &acks,
                            std::unordered_map<std::string, std::uint64_t> *pictureSizes);
    void OpenOldFilesLocked(const std::vector<std::string> &names);
    void EnforceCapLocked();
    // Removes pictures, published ones first, oldest first, while
    // stillShort() says so.  freeNow: their files go at once (the disk needs
    // the room); otherwise the reaper removes them.
    void EvictPicturesLocked(const std::function<bool()> &stillShort, const char *why, bool freeNow);
    void DropPictureLocked(const std::string &id, bool unpublished, const char *why, bool freeNow);
    // Free bytes beyond the reserve (negative: short of it); false when
    // the file system cannot be asked.
    bool DiskRoomLocked(std::int64_t *room, std::uint64_t *blockSize, std::uint64_t *total = nullptr) const;
    void MakeDiskRoomLocked(std::uint64_t incoming);
    // Drops are logged at most once per interval, with the count since.
    void NoteDropLocked(const char *kind, const std::string &what, const std::string &why);
    void FlushDropLogLocked(bool force);
    void WritesWorkLocked();
    void ReaperLoop();
    // Copies the waiting records of one old, mostly acknowledged segment
    // into the one being appended to; false when there was none.
    bool CompactOne();

    std::string dir_;
    std::uint64_t maxBytes_;
    bool sync_;
    std::uint64_t reserve_;
    PictureMissingFn pictureMissing_;
    std::mutex mu_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextPicOrder_ = 1;
    std::map<std::uint64_t, Entry> msgs_;
    std::map<std::uint64_t, Segment> segs_;
    std::map<std::uint64_t, std::string> picOrder_;        // oldest first
    std::map<std::uint64_t, std::uint64_t> dead_;           // seq in dead/ -> file size
    std::unordered_map<std::string, Pic> pics_;
    std::unordered_map<std::string, std::uint64_t> picMsg_; // event id -> pending picture message
    std::unordered_map<std::string, unsigned> waiting_;     // event id -> its messages in msgs_
    SpoolCounters c_;
    struct DropLog {
        std::int64_t lastUs = 0;        // 0: nothing logged yet
        std::uint64_t pictures = 0, messages = 0;
        std::string first, why;         // the first drop since the last line
    } dropLog_;
    std::int64_t stateLogUs_ = 0;       // last "refused a write" line
    bool failingLogged_ = false;
    std::int64_t refusedNeed_ = 0;      // room the last failing batch lacked for a picture
    std::deque<std::string> unlinkQueue_;
    // Files of pictures no longer kept: on a file system that discards
    // freed blocks an unlink waits for the device, so not under mu_.
    std::vector<std::string> picUnlinkQueue_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ackQueue_;   // segment, seq
    std::condition_variable reaperCv_;
    bool reaperStop_ = false;
    // The segment being appended to; appends and copies forward hold
    // segMu_ (taken before mu_, never while holding it).
    std::mutex segMu_;
    std::uint64_t active_ = 0;
    int activeFd_ = -1;
    std::uint64_t activeSize_ = 0;
    // The segment the publisher reads, kept open (a deleted one still
    // reads: nothing it holds is waiting any more).
    std::mutex readMu_;
    std::uint64_t readSeg_ = 0;
    int readFd_ = -1;
    bool ReadPayload(std::uint64_t seg, std::uint64_t at, std::uint64_t n, std::string *out);
    std::thread reaper_;
};

}  // namespace qvgw

#endif
