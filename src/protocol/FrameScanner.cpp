// Cutting frames out of a camera's byte stream: frames decoded in place as
// their end is searched for, and pieces of a picture that come in order
// decoded straight into their place.
#include "protocol/FrameBody.h"
#include "messages/PieceStore.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdint.h>
#include <string.h>

static const int kChunkMax = 8303;                 // one receive
static const int kPendingMax = QV_FRAME_MAX - 1;   // unfinished frame kept

// A piece's header (its first four bytes the time stamp) names the picture
// that is open: a piece of another one is J_Command's to turn away.
static inline bool OfOpenPicture(const byte *h, const _IPCAMInfo *record)
{
    const unsigned int stamp = static_cast<unsigned int>(h[0]) << 24 |
                               static_cast<unsigned int>(h[1]) << 16 |
                               static_cast<unsigned int>(h[2]) << 8 | h[3];
    return stamp == record->imageTimeStamp;
}

// Test seam: false sends every piece through HandleDecoded.
static std::atomic<bool> g_placedPath{true};

void Frame_UsePlacedPath(bool on) { g_placedPath.store(on); }

// A frame that DecodeInPlace decoded into the place of the piece expected
// next: a valid piece there is stored without a Packet and the dispatch
// (most frames of a picture come this way).  Anything else, or any doubt,
// is left to HandleDecoded: false.
// Once stored, *next is the place of the piece expected next, as
// PlateResult_NextPiecePlace gives it (*nextIndex, *nextRoom).
__attribute__((always_inline)) static inline bool
TakePlaced(int n, unsigned int sum, int pairAt, byte *payload, _IPCAMInfo *record,
           SlotExtra *extra, int *result, byte **next, unsigned int *nextIndex,
           unsigned int *nextRoom)
{
    // UnPackDecoded's checks on the header in BufTmp, without filling a
    // Packet (that call costs as much again as the rest of this path).
    const byte *h = BufTmp;
    const unsigned int checksum = static_cast<unsigned int>(h[n - 2] << 8 | h[n - 1]);
    const unsigned int dataLength = static_cast<unsigned int>(h[9] << 8 | h[10]);
    const unsigned int count = static_cast<unsigned int>(h[5] << 8 | h[6]);
    const unsigned int index = static_cast<unsigned int>(h[7] << 8 | h[8]);
    if (((sum - h[n - 2] - h[n - 1]) & 0xFFFF) != checksum ||
        dataLength != static_cast<unsigned int>(n - 13) || index >= count ||
        !OfOpenPicture(h, record) ||
        record->linkState != QV_LINK_ONLINE || !g_placedPath.load(std::memory_order_relaxed))
        return false;
    if (!PlateResult_TakePlacedPiece(record, extra, index, count, dataLength, payload,
                                     PayloadPair(pairAt, static_cast<int>(dataLength)), next,
                                     nextIndex, nextRoom))
        return false;
    CountFrame(extra, true);
    ++extra->piecesPlaced;
    *result = 0;
    return true;
}

// How far the decode of the piece expected next got when the bytes ran out
// inside it, its header still in BufTmp: the next bytes may go on from
// there (see SlotExtra::resumeRaw).
struct PieceCut {
    bool open;
    unsigned int done;   // payload bytes written into the place
    unsigned int sum;    // of the header and those bytes
    int pair;            // first FF D9 in them, -1 none
};

// A piece's decode ran into the end of the bytes after k payload bytes:
// noted in *cut, unless a decoded 0xFF came last (it would pair with a 0xD9
// that has not come).  False when not noted.
static inline bool NoteCut(PieceCut *cut, const byte *place, int k, unsigned int sum, int pair)
{
    if (k > 0 && place[k - 1] == 0xFF)
        return false;
    cut->open = true;
    cut->done = static_cast<unsigned int>(k);
    cut->sum = sum;
    cut->pair = pair;
    return true;
}

// The two checksum bytes of a piece whose k payload bytes (k >= 2) were
// decoded into place from [from, at).  Taken from the input where they are
// not escaped: the bytes just written may still be on their way to the
// cache.
static inline void ChecksumBytes(const byte *from, const byte *at, const byte *place, int k,
                                 byte *c0, byte *c1)
{
    if (at - from >= 3 && at[-1] != 0xFF && at[-2] != 0xFF && at[-3] != 0xFF) {
        *c0 = at[-2];
        *c1 = at[-1];
    } else {
        *c0 = place[k - 2];
        *c1 = place[k - 1];
    }
}

// Codec_DecodeRun into BufTmp, for a frame that may be the picture piece
// expected next.  Its header is decoded into BufTmp first; when it is that
// piece, the rest of the body is decoded straight into the piece's place,
// *payload is the place and BufTmp holds the header and the checksum.
// Otherwise the body is in BufTmp as usual.  Nothing is written beyond the
// room of the place, nothing before it.
static const byte *DecodeInPlace(const byte *p, const byte *stop, byte *place,
                                 unsigned int index, unsigned int room, int *n,
                                 unsigned int *sum, int *pairAt, byte **payload,
                                 CodecHeadFun decodeHead, CodecRunFun decodeRun,
                                 PieceCut *cut)
{
    int head = 0;
    unsigned int headSum = 0;
    const byte *from = decodeHead(p, stop, BufTmp, kBodyHeader, &head, &headSum);
    // Byte by byte: a wider load of bytes stored one at a time would wait
    // for the stores, and with them for the last picture bytes written.
    if (head == kBodyHeader && BufTmp[4] == 0x4A && BufTmp[7] == (index >> 8) &&
        BufTmp[8] == (index & 0xFF)) {
        // The decode writes at most as many bytes as it reads.
        const byte *limit =
            static_cast<unsigned int>(stop - from) > room ? from + room : stop;
        int k = 0;
        unsigned int s = 0;
        int pair = -1;
        const byte *at = decodeRun(from, limit, place, &k, &s, 0, &pair);
        if (at < limit && *at == 0xFE && k >= 2) {
            *n = kBodyHeader + k;
            *sum = headSum + s;
            *pairAt = pair >= 0 ? pair + kBodyHeader : -1;
            ChecksumBytes(from, at, place, k, &BufTmp[*n - 2], &BufTmp[*n - 1]);
            *payload = place;
            return at;
        }
        // A new start, or the end of what was read: the caller needs no body.
        const bool ended = at < limit && *at == 0xFE;
        if (!ended && ((at < limit && *at == 0xFB) || limit == stop)) {
            if (at == stop && limit == stop)
                NoteCut(cut, place, k, headSum + s, pair);
            return at;
        }
        // Too short to be a piece, or cut by the room while the frame goes
        // on (near the end of the buffer, rare): decoded again where every
        // other body goes.
    }
    return decodeRun(p, stop, BufTmp, n, sum, kBodyHeader, pairAt);
}

// A header whose 11 bytes at p hold no start, end or escape byte is those
// bytes as they stand: copied into out, their sum in *sum, and p + 11
// returned, as decodeHead would.  Null for any other (decodeHead's to
// decode).  Read without a call: it comes once per piece.
#if defined(__SSE2__)
static inline const byte *PlainHeader(const byte *p, const byte *stop, byte *out,
                                      unsigned int *sum)
{
    if (stop - p < 16)
        return nullptr;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // 0xFB and above saturate at 0xFF once 4 is added.
    const __m128i hot = _mm_cmpeq_epi8(_mm_adds_epu8(v, _mm_set1_epi8(4)),
                                       _mm_set1_epi8(static_cast<char>(0xFF)));
    if ((_mm_movemask_epi8(hot) & 0x7FF) != 0)
        return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);   // out has 16 bytes of room
    // The first 11 bytes only: 8 in the low lane, 3 in the high one.
    const __m128i keep = _mm_set_epi32(0, 0x00FFFFFF, -1, -1);
    const __m128i s = _mm_sad_epu8(_mm_and_si128(v, keep), _mm_setzero_si128());
    *sum = static_cast<unsigned int>(_mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4));
    return p + kBodyHeader;
}
#else
// The bytes of w at or above 0xFB: their low seven bits plus 5 reach bit 7
// while bit 7 is set.
static inline uint32_t HotBytes(uint32_t w)
{
    return ((w & 0x7F7F7F7Fu) + 0x05050505u) & w & 0x80808080u;
}

// Pairs of bytes of w added in its two 16-bit halves.
static inline uint32_t PairSums(uint32_t w)
{
    return (w & 0x00FF00FFu) + ((w >> 8) & 0x00FF00FFu);
}

static inline const byte *PlainHeader(const byte *p, const byte *stop, byte *out,
                                      unsigned int *sum)
{
    if (stop - p < kBodyHeader)
        return nullptr;
    // Whole words only, byte 7 in two of them: a word put together from
    // narrower stores would wait for them.
    uint32_t w0, w1, w2;
    memcpy(&w0, p, 4);
    memcpy(&w1, p + 4, 4);
    memcpy(&w2, p + 7, 4);
    if ((HotBytes(w0) | HotBytes(w1) | HotBytes(w2)) != 0)
        return nullptr;
    memcpy(out, p, kBodyHeader);
    const uint32_t t = PairSums(w0) + PairSums(w1) + PairSums(w2);   // 6 * 255 per half
    *sum = (t & 0xFFFF) + (t >> 16) - p[7];
    return p + kBodyHeader;
}
#endif

// Pieces that follow one another in order from the start byte at p: while
// each frame is the piece expected next and not the last one, it is decoded
// straight into its place and stored with the checks of TakePlaced, and the
// store hands back the next place (*place, *index, *room).  Returns the
// first byte not taken: the start byte of a frame left to the caller's own
// path (which then sees it from its start), or what follows the last piece
// stored.  A piece that runs into the end of the bytes is left open there:
// *open is its start byte and *cut says how far its decode got.
static const byte *TakePieceRun(const byte *p, const byte *end, _IPCAMInfo *record,
                                SlotExtra *extra, byte **place, unsigned int *index,
                                unsigned int *room, CodecHeadFun decodeHead,
                                CodecRunFun decodeRun, int *result, const byte **open,
                                PieceCut *cut)
{
    // Nothing a piece does changes these while the run goes on.
    if (record->linkState != QV_LINK_ONLINE || !g_placedPath.load(std::memory_order_relaxed))
        return p;
    byte *dest = *place;
    unsigned int want = *index, left = *room;
    PieceRun run;
    PieceRun_Start(&run, record, extra, dest, want);
    while (dest != nullptr && p < end && *p == 0xFB) {
        const byte *stop = end - p > kFrameLimit ? p + kFrameLimit : end;
        unsigned int headSum = 0;
        const byte *from = PlainHeader(p + 1, stop, BufTmp, &headSum);
        // A plain header's fields are read from the input: loads wider
        // than the stores that just wrote them would wait for those.
        const byte *h = from != nullptr ? p + 1 : BufTmp;
        if (from == nullptr) {
            int head = 0;
            from = decodeHead(p + 1, stop, BufTmp, kBodyHeader, &head, &headSum);
            if (head != kBodyHeader)
                break;
        }
        if (h[4] != 0x4A || h[7] != (want >> 8) || h[8] != (want & 0xFF) ||
            !OfOpenPicture(h, record))
            break;
        const unsigned int count = static_cast<unsigned int>(h[5] << 8 | h[6]);
        const unsigned int declared = static_cast<unsigned int>(h[9] << 8 | h[10]);
        if (want + 1 >= count)
            break;   // the last piece completes the picture: the dispatch's
        const byte *limit = static_cast<unsigned int>(stop - from) > left ? from + left : stop;
        int k = 0;
        unsigned int s = 0;
        int pair = -1;
        const byte *at = decodeRun(from, limit, dest, &k, &s, 0, &pair);
        if (at == end) {
            if (limit == stop && NoteCut(cut, dest, k, headSum + s, pair)) {
                *open = p;
                p = end;
            }
            break;
        }
        if (*at != 0xFE || k < 2 || declared != static_cast<unsigned int>(k - 2))
            break;
        byte c0, c1;
        ChecksumBytes(from, at, dest, k, &c0, &c1);
        if (((headSum + s - c0 - c1) & 0xFFFF) != static_cast<unsigned int>(c0 << 8 | c1))
            break;
        const int marker =
            PayloadPair(pair >= 0 ? pair + kBodyHeader : -1, static_cast<int>(declared));
        if (PieceRun_Take(&run, record, extra, want, count, declared, marker)) {
            dest += kPieceSize;
            left -= kPieceSize;
            ++want;
        } else {
            if (!PlateResult_TakePlacedPiece(record, extra, want, count, declared, dest,
                                             marker, &dest, &want, &left))
                break;
            PieceRun_Start(&run, record, extra, dest, want);
        }
        CountFrame(extra, true);
        ++extra->piecesPlaced;
        ++extra->piecesInRun;
        *result = 0;
        p = at + 1;
    }
    *place = dest;
    *index = want;
    *room = left;
    return p;
}

// A frame runs from its start byte to the next end byte; a start byte
// before the end restarts it, and bytes outside frames are ignored.  Cuts
// the frames out of buf and handles them in place: each body is decoded
// while its end is searched for.  The start of a frame left unfinished at
// the end is returned through *open (-1 when none).
static void ScanFrames(const byte *buf, int used, _IPCAMInfo *record,
                       SlotExtra *extra, int *result, int *open, PieceCut *cutOut)
{
    cutOut->open = false;
    const byte *end = buf + used;
    const byte *begin = nullptr;
    const byte *p = buf;
    const CodecHeadFun decodeHead = Codec_DecodeHeadFun();
    const CodecRunFun decodeRun = Codec_DecodeRunFun();
    // The place of the piece expected next, known when the last frame was
    // a piece stored from the decode (nothing else ran since).
    bool placeKnown = false;
    byte *place = nullptr;
    unsigned int index = 0, room = 0;
    // The run of in-order pieces stopped at the frame at begin.
    bool runDeclined = false;
    while (p < end) {
        if (begin == nullptr) {
            // End bytes outside a frame are ignored.  Mostly the next frame
            // starts right behind the last one.
            begin = *p == 0xFB ? p : static_cast<const byte *>(memchr(p, 0xFB, end - p));
            if (begin == nullptr)
                break;
            p = begin + 1;
        }
        if (!placeKnown)
            place = PlateResult_NextPiecePlace(record, extra, &index, &room);
        placeKnown = false;
        if (place != nullptr && !runDeclined) {
            const byte *openAt = nullptr;
            const byte *next = TakePieceRun(begin, end, record, extra, &place, &index, &room,
                                            decodeHead, decodeRun, result, &openAt, cutOut);
            if (openAt != nullptr) {
                begin = openAt;
                break;
            }
            if (next != begin) {
                placeKnown = true;
                // The frame it stopped at, if any, is this path's own.
                runDeclined = next < end && *next == 0xFB;
                begin = runDeclined ? next : nullptr;
                p = runDeclined ? next + 1 : next;
                continue;
            }
        }
        runDeclined = false;
        // An end byte further on than this makes the frame too long.
        const byte *stop = end - begin > kFrameLimit ? begin + kFrameLimit : end;
        int n = 0;
        unsigned int sum = 0;
        int pairAt = -1;
        byte *payload = nullptr;
        PieceCut cut;
        cut.open = false;
        const byte *at =
            place != nullptr
                ? DecodeInPlace(p, stop, place, index, room, &n, &sum, &pairAt, &payload,
                                decodeHead, decodeRun, &cut)
                : decodeRun(p, stop, BufTmp, &n, &sum, kBodyHeader, &pairAt);
        if (at < stop && *at != 0xFF) {
            if (*at == 0xFE) {
                placeKnown = payload != nullptr && TakePlaced(n, sum, pairAt, payload, record,
                                                              extra, result, &place, &index,
                                                              &room);
                if (!placeKnown)
                    HandleDecoded(const_cast<byte *>(begin),
                              static_cast<int>(at - begin) + 1, n, sum, pairAt,
                              payload, record, extra, result);
                begin = nullptr;
            } else {
                begin = at;   // a new start before the end byte
            }
            p = at + 1;
            continue;
        }
        if (stop == end) {
            *cutOut = cut;   // unfinished
            break;
        }
        // Too long to be taken: only its end or a new start matters.
        at = Codec_FindStartOrEnd(stop, end);
        if (at == nullptr)
            break;
        if (*at == 0xFE) {
            FrameLengthTaken(static_cast<int>(at - begin) + 1);
            begin = nullptr;
        } else {
            begin = at;
        }
        p = at + 1;
    }
    *open = begin != nullptr ? static_cast<int>(begin - buf) : -1;
}

// Keeps the unfinished frame buf[open..used) for the next chunk when it is
// short enough to still become a frame.
static void KeepPending(const byte *buf, int used, int open, _IPCAMInfo *record,
                        SlotExtra *extra, const PieceCut &cut)
{
    const bool kept = open >= 0 && used - open <= kPendingMax;
    if (kept) {
        memmove(record->pendingBytes, buf + open, used - open);
        record->pendingLength = used - open;
    }
    if (extra == nullptr)
        return;
    extra->resumeRaw = kept && cut.open ? used - open : 0;
    if (extra->resumeRaw == 0)
        return;
    extra->resumeSerial = extra->picSerial;
    extra->resumeIndex = extra->picNext;
    extra->resumeDone = cut.done;
    extra->resumeSum = cut.sum;
    extra->resumePair = cut.pair;
    memcpy(extra->resumeHead, BufTmp, kBodyHeader);
}

// What ResumePiece did with the bytes.
enum { kResumeNo, kResumeStored, kResumeGoesOn };

// The piece kept unfinished in pendingBytes while it was decoded into its
// place (SlotExtra::resumeRaw) goes on with the next `part` bytes, as if
// they had been joined behind it: up to its end byte, where it is stored,
// or through all of them.  *taken: the bytes used.  Anything else (a new
// start, a piece the quick checks refuse, the frame too long) is kResumeNo
// with nothing changed but the place, which the join then decodes again.
static int ResumePiece(const byte *in, int part, _IPCAMInfo *record, SlotExtra *x,
                       int *result, int *taken)
{
    const int pending = record->pendingLength;
    if (x == nullptr || x->resumeRaw != pending || pending >= kFrameLimit ||
        !g_placedPath.load(std::memory_order_relaxed))
        return kResumeNo;
    unsigned int index = 0, room = 0;
    byte *place = PlateResult_NextPiecePlace(record, x, &index, &room);
    const unsigned int done = x->resumeDone;
    if (place == nullptr || index != x->resumeIndex || x->picSerial != x->resumeSerial ||
        room <= done)
        return kResumeNo;
    // The end byte may lie at most this far on: the frame's limit.
    const int left = kFrameLimit - pending;
    const byte *stop = in + (part < left ? part : left);
    const byte *limit =
        static_cast<unsigned int>(stop - in) > room - done ? in + (room - done) : stop;
    int k = 0;
    unsigned int s = 0;
    int pair = -1;
    const byte *at = Codec_DecodeRunFun()(in, limit, place + done, &k, &s, 0, &pair);
    const unsigned int total = done + static_cast<unsigned int>(k);
    const int firstPair = x->resumePair >= 0 ? x->resumePair
                          : pair >= 0       ? static_cast<int>(done) + pair
                                            : -1;
    if (at < limit && *at == 0xFE) {
        if (total < 2)
            return kResumeNo;
        const int n = kBodyHeader + static_cast<int>(total);
        memcpy(BufTmp, x->resumeHead, kBodyHeader);
        BufTmp[n - 2] = place[total - 2];
        BufTmp[n - 1] = place[total - 1];
        if (!TakePlaced(n, x->resumeSum + s, firstPair >= 0 ? firstPair + kBodyHeader : -1,
                        place, record, x, result, &place, &index, &room))
            return kResumeNo;
        record->pendingLength = 0;
        x->resumeRaw = 0;
        *taken = static_cast<int>(at - in) + 1;
        return kResumeStored;
    }
    if (at != in + part || limit != stop || (total > 0 && place[total - 1] == 0xFF))
        return kResumeNo;
    memcpy(record->pendingBytes + pending, in, part);
    record->pendingLength = pending + part;
    x->resumeRaw = record->pendingLength;
    x->resumeDone = total;
    x->resumeSum += s;
    x->resumePair = firstPair;
    *taken = part;
    return kResumeGoesOn;
}

// Received bytes behind the record's unfinished frame.  Only while a frame
// is open from an earlier call are the bytes taken in pieces of one
// receive (joined behind it, up to their first end byte); the rest is cut
// in place, however long.
static int DealBytes(const byte *in, int count, _IPCAMInfo *record, int result)
{
    // Records move only on this thread, between calls.
    SlotExtra *extra = SlotExtraOf(record);
    if (count < 0)
        count = 0;
    PieceCut cut;
    while (count > 0 && record->pendingLength > 0) {
        int part = count > kChunkMax ? kChunkMax : count;
        int taken = 0;
        if (ResumePiece(in, part, record, extra, &result, &taken) != kResumeNo) {
            in += taken;
            count -= taken;
            continue;
        }
        int pending = record->pendingLength;
        if (pending > kPendingMax)
            pending = kPendingMax;
        record->pendingLength = 0;
        // Only the pending bytes and the piece up to its first end byte are
        // joined: at that end byte no frame is open any more.
        const byte *fe = static_cast<const byte *>(memchr(in, 0xFE, part));
        int head = fe != nullptr ? static_cast<int>(fe - in) + 1 : part;
        byte buf[kPendingMax + kChunkMax];
        memcpy(buf, record->pendingBytes, pending);
        memcpy(buf + pending, in, head);
        int used = pending + head;
        int open = -1;
        ScanFrames(buf, used, record, extra, &result, &open, &cut);
        in += head;
        count -= head;
        if (fe != nullptr)
            break;
        KeepPending(buf, used, open, record, extra, cut);
    }
    if (count <= 0)
        return result;
    int open = -1;
    ScanFrames(in, count, record, extra, &result, &open, &cut);
    KeepPending(in, count, open, record, extra, cut);
    return result;
}

int DealCommand(char *bytes, int count, _IPCAMInfo *record)
{
    if (record == nullptr || count < 0 || (bytes == nullptr && count > 0))
        return -1;
    Ipinfo_Mutex_lock();
    if (SlotExtra *extra = SlotExtraOf(record))
        extra->bytesIn += static_cast<unsigned int>(count);
    // A caller may hand over more than one receive: take it in receive-sized
    // pieces, as if each had been received alone.
    const byte *in = reinterpret_cast<const byte *>(bytes);
    int result = 0;
    int done = 0;
    do {
        int part = count - done;
        if (part > kChunkMax)
            part = kChunkMax;
        result = DealBytes(in + done, part, record, result);
        done += part;
    } while (done < count);
    Ipinfo_Mutex_unlock();
    return result;
}

int DealReceived(const byte *bytes, int count, _IPCAMInfo *record)
{
    if (record == nullptr || count <= 0 || bytes == nullptr)
        return -1;
    Ipinfo_Mutex_lock();
    if (SlotExtra *extra = SlotExtraOf(record))
        extra->bytesIn += static_cast<unsigned int>(count);
    int result = DealBytes(bytes, count, record, 0);
    Ipinfo_Mutex_unlock();
    return result;
}
