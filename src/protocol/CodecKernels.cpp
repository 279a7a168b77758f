// The byte loops of the receive path: checksum, unescape, the search for
// start and end bytes, the one pass that finds a frame's end while it
// unescapes and sums the body (and notes where a JPEG end marker lies in
// it), the same for a frame's header alone, and the search for a byte pair
// (the JPEG end of a picture).  Each has a plain form and an SSE2 form, the
// pair search and the one pass an AVX2 form too; the form is chosen once by
// a CPU check, so the i386 product build, compiled for processors without
// SSE2, still uses SSE2 and AVX2 where the processor has them.
#include "qvpark_internal.h"

#include <string.h>

#if defined(__i386__) || defined(__x86_64__)
#define QV_HAVE_X86 1
#include <immintrin.h>
#define QV_SSE2 __attribute__((target("sse2")))
#define QV_AVX2 __attribute__((target("avx2")))
#endif

// ---- plain forms -----------------------------------------------------------------

static inline bool IsEscapeSecond(byte b) { return b == 0xFC || b == 0xBB || b == 0xEE; }
static inline byte Unescaped(byte second)
{
    return second == 0xFC ? 0xFF : (second == 0xBB ? 0xFB : 0xFE);
}

// Writes the body byte at p, an escape decoded, adds it to s and moves p
// behind what it took; p[1] must be readable when *p is 0xFF.
static inline byte TakeByte(const byte *&p, byte *out, int &k, unsigned int &s)
{
    byte b = *p;
    if (b == 0xFF && IsEscapeSecond(p[1])) {
        b = Unescaped(p[1]);
        ++p;
    }
    out[k++] = b;
    s += b;
    ++p;
    return b;
}

static unsigned int SumPlain(const byte *p, int n)
{
    unsigned int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

// The runs between escape bytes are found with memchr and copied whole.
static int UnescapePlain(byte *out, int room, const byte *in, int length,
                         bool peek)
{
    int n = 0;
    int i = 0;
    while (i < length && n < room) {
        int avail = length - i;
        if (avail > room - n)
            avail = room - n;
        const byte *ff = static_cast<const byte *>(memchr(in + i, 0xFF, avail));
        int run = ff != nullptr ? static_cast<int>(ff - (in + i)) : avail;
        memcpy(out + n, in + i, run);
        i += run;
        n += run;
        if (i >= length || n >= room)
            break;
        // in[i] is 0xFF
        if (i + 1 < length || peek) {
            byte next = in[i + 1];
            if (IsEscapeSecond(next)) {
                out[n++] = Unescaped(next);
                i += 2;
                continue;
            }
        }
        out[n++] = 0xFF;
        ++i;
    }
    return n;
}

static const byte *FindStartOrEndPlain(const byte *from, const byte *end)
{
    for (const byte *p = from; p < end; ++p)
        if (*p == 0xFB || *p == 0xFE)
            return p;
    return nullptr;
}

static const byte *FindPairPlain(const byte *from, const byte *end, byte a,
                                 byte b)
{
    // memchr skips the runs without the first byte.
    const byte *p = from;
    while (end - p >= 2) {
        p = static_cast<const byte *>(memchr(p, a, end - 1 - p));
        if (p == nullptr)
            return nullptr;
        if (p[1] == b)
            return p;
        ++p;
    }
    return nullptr;
}

// Decodes the body bytes from p on, with n bytes already in out and their
// sum in *sum; stops as Codec_DecodeRun describes and notes its first pair
// the same way.
static const byte *DecodeTail(const byte *p, const byte *stop, byte *out,
                              int *n, unsigned int *sum, int pairFrom,
                              int *pairAt)
{
    int k = *n;
    unsigned int s = *sum;
    while (p < stop) {
        byte b = *p;
        if (b < 0xFB) {
            out[k++] = b;
            s += b;
            ++p;
            continue;
        }
        if (b == 0xFB || b == 0xFE)
            break;
        if (b == 0xFF && p + 1 >= stop)
            break;   // the next byte decides
        b = TakeByte(p, out, k, s);
        // A decoded 0xFF comes only through here; 0xD9 is never escaped.
        if (b == 0xFF && p < stop && *p == 0xD9 && *pairAt < 0 && k - 1 >= pairFrom)
            *pairAt = k - 1;
    }
    *n = k;
    *sum = s;
    return p;
}

// The first `want` bytes of a body, one at a time: a frame's header, which
// decides where the rest goes.
static const byte *QV_REGARGS DecodeHeadPlain(const byte *p, const byte *stop, byte *out,
                                   int want, int *n, unsigned int *sum)
{
    int k = 0;
    unsigned int s = 0;
    while (p < stop && k < want) {
        if (*p == 0xFB || *p == 0xFE || (*p == 0xFF && p + 1 >= stop))
            break;   // a start or end byte, or an 0xFF whose next byte decides
        TakeByte(p, out, k, s);
    }
    *n = k;
    *sum = s;
    return p;
}

static const byte *QV_REGARGS DecodeRunPlain(const byte *from, const byte *stop, byte *out,
                                  int *n, unsigned int *sum, int pairFrom,
                                  int *pairAt)
{
    *n = 0;
    *sum = 0;
    *pairAt = -1;
    return DecodeTail(from, stop, out, n, sum, pairFrom, pairAt);
}

// ---- SSE2 forms -----------------------------------------------------------------

#if defined(QV_HAVE_X86)
QV_SSE2 static unsigned int Sse2Total(__m128i acc)
{
    return static_cast<unsigned int>(_mm_cvtsi128_si32(acc)) +
           static_cast<unsigned int>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
}

// psadbw adds 8 bytes at a time into 64-bit lanes.
QV_SSE2 static unsigned int SumSse2(const byte *p, int n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
    }
    unsigned int sum = Sse2Total(acc);
    for (; i < n; ++i)
        sum += p[i];
    return sum;
}

// With `scratch`, out[n .. room) may be overwritten beyond the bytes
// written: whole blocks are stored and an escape is then decoded over them,
// so the loop stays in the vector form at escapes.  Without, only the bytes
// written are touched.
QV_SSE2 static int UnescapeSse2(byte *out, int room, const byte *in, int length,
                                bool peek, bool scratch)
{
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    int n = 0;
    int i = 0;
    // i + 17 <= length: the byte behind any 0xFF of the block is input.
    while (i + 17 <= length && n + 16 <= room) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, ff));
        if (scratch || mask == 0)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n), v);
        if (mask == 0) {
            i += 16;
            n += 16;
            continue;
        }
        int k = __builtin_ctz(static_cast<unsigned int>(mask));
        if (!scratch)
            memcpy(out + n, in + i, k);
        i += k;
        n += k;
        byte next = in[i + 1];
        if (IsEscapeSecond(next)) {
            out[n++] = Unescaped(next);
            i += 2;
        } else {
            out[n++] = 0xFF;
            ++i;
        }
    }
    return n + UnescapePlain(out + n, room - n, in + i, length - i, peek);
}

QV_SSE2 static const byte *FindStartOrEndSse2(const byte *from, const byte *end)
{
    const __m128i fb = _mm_set1_epi8(static_cast<char>(0xFB));
    const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const byte *p = from;
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, fb), _mm_cmpeq_epi8(v, fe)));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned int>(mask));
    }
    return FindStartOrEndPlain(p, end);
}

// Each block and the block one byte further on, compared at once.
QV_SSE2 static const byte *FindPairSse2(const byte *from, const byte *end,
                                        byte a, byte b)
{
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const byte *p = from;
    for (; end - p >= 33; p += 32) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 17));
        __m128i ma = _mm_and_si128(_mm_cmpeq_epi8(a0, va), _mm_cmpeq_epi8(a1, vb));
        __m128i mb = _mm_and_si128(_mm_cmpeq_epi8(b0, va), _mm_cmpeq_epi8(b1, vb));
        int mask = _mm_movemask_epi8(_mm_or_si128(ma, mb));
        if (mask == 0)
            continue;
        int lo = _mm_movemask_epi8(ma);
        if (lo != 0)
            return p + __builtin_ctz(static_cast<unsigned int>(lo));
        return p + 16 + __builtin_ctz(static_cast<unsigned int>(_mm_movemask_epi8(mb)));
    }
    for (; end - p >= 17; p += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        int mask = _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(v0, va), _mm_cmpeq_epi8(v1, vb)));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned int>(mask));
    }
    return FindPairPlain(p, end, a, b);
}

QV_AVX2 static const byte *FindPairAvx2(const byte *from, const byte *end,
                                        byte a, byte b)
{
    const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
    const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
    const byte *p = from;
    // 64 bytes a turn with one test: a picture's end is mostly far away.
    for (; end - p >= 65; p += 64) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 33));
        __m256i ma = _mm256_and_si256(_mm256_cmpeq_epi8(a0, va), _mm256_cmpeq_epi8(a1, vb));
        __m256i mb = _mm256_and_si256(_mm256_cmpeq_epi8(b0, va), _mm256_cmpeq_epi8(b1, vb));
        if (_mm256_testz_si256(_mm256_or_si256(ma, mb), _mm256_or_si256(ma, mb)))
            continue;
        unsigned int lo = static_cast<unsigned int>(_mm256_movemask_epi8(ma));
        if (lo != 0)
            return p + __builtin_ctz(lo);
        return p + 32 + __builtin_ctz(static_cast<unsigned int>(_mm256_movemask_epi8(mb)));
    }
    for (; end - p >= 33; p += 32) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        unsigned int mask = static_cast<unsigned int>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(v0, va), _mm256_cmpeq_epi8(v1, vb))));
        if (mask != 0)
            return p + __builtin_ctz(mask);
    }
    return FindPairSse2(p, end, a, b);
}

// The byte a vector loop stopped at: an escape (or a lone 0xFF) is taken
// and a JPEG end behind it noted.  False at a start or end byte, or at an
// 0xFF whose next byte is not here.
static inline bool TakeHot(const byte *&p, const byte *stop, byte *out, int &k,
                           unsigned int &s, int pairFrom, int &pair)
{
    if (*p != 0xFF || p + 1 >= stop)
        return false;
    byte b = TakeByte(p, out, k, s);
    if (b == 0xFF && p < stop && *p == 0xD9 && pair < 0 && k - 1 >= pairFrom)
        pair = k - 1;
    return true;
}

// 16 bytes of 0xFF then 16 of 0: loaded at 16 - k, the first k bytes pass.
alignas(16) static const byte kPrefixMask[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Every block is stored whole before it is looked at; a block without
// 0xFB, 0xFE or 0xFF is summed and passed, otherwise its bytes up to the
// first of them are summed, that byte handled, and the loop goes on behind
// it.  Writes at most stop - from bytes: the output never runs ahead of the
// input.
QV_SSE2 static const byte *QV_REGARGS DecodeRunSse2(const byte *from, const byte *stop,
                                         byte *out, int *n, unsigned int *sum,
                                         int pairFrom, int *pairAt)
{
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i fb = _mm_set1_epi8(static_cast<char>(0xFB));
    const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    unsigned int s = 0;
    int k = 0;
    int pair = -1;
    const byte *p = from;
    while (stop - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), v);
        __m128i hot = _mm_or_si128(_mm_cmpeq_epi8(v, ff),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, fb),
                                                _mm_cmpeq_epi8(v, fe)));
        int mask = _mm_movemask_epi8(hot);
        if (mask == 0) {
            acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
            p += 16;
            k += 16;
            continue;
        }
        int at = __builtin_ctz(static_cast<unsigned int>(mask));
        __m128i keep = _mm_loadu_si128(
            reinterpret_cast<const __m128i *>(kPrefixMask + 16 - at));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(v, keep), zero));
        p += at;
        k += at;
        if (!TakeHot(p, stop, out, k, s, pairFrom, pair))
            break;
    }
    s += Sse2Total(acc);
    *n = k;
    *sum = s;
    *pairAt = pair;
    if (p < stop && (*p == 0xFB || *p == 0xFE))
        return p;   // a frame's end: nothing left for the byte loop
    return DecodeTail(p, stop, out, n, sum, pairFrom, pairAt);
}

// 32 bytes of 0xFF then 32 of 0: loaded at 32 - k, the first k bytes pass.
alignas(32) static const byte kPrefixMask32[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

QV_AVX2 static unsigned int Avx2Total(__m256i acc)
{
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return static_cast<unsigned int>(_mm_cvtsi128_si32(half)) +
           static_cast<unsigned int>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
}

// The SSE2 form's loop on 32-byte blocks; the last 31 bytes or fewer go to
// the SSE2 form.  Between escapes (every 85 bytes of a picture, on average)
// half as many turns of the loop.
QV_AVX2 static const byte *QV_REGARGS DecodeRunAvx2(const byte *from, const byte *stop,
                                         byte *out, int *n, unsigned int *sum,
                                         int pairFrom, int *pairAt)
{
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i fb = _mm256_set1_epi8(static_cast<char>(0xFB));
    const __m256i fe = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = zero;
    unsigned int s = 0;
    int k = 0;
    int pair = -1;
    const byte *p = from;
    while (stop - p >= 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), v);
        __m256i hot = _mm256_or_si256(_mm256_cmpeq_epi8(v, ff),
                                      _mm256_or_si256(_mm256_cmpeq_epi8(v, fb),
                                                      _mm256_cmpeq_epi8(v, fe)));
        unsigned int mask = static_cast<unsigned int>(_mm256_movemask_epi8(hot));
        if (mask == 0) {
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(v, zero));
            p += 32;
            k += 32;
            continue;
        }
        int at = __builtin_ctz(mask);
        __m256i keep = _mm256_loadu_si256(
            reinterpret_cast<const __m256i *>(kPrefixMask32 + 32 - at));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_and_si256(v, keep), zero));
        p += at;
        k += at;
        if (!TakeHot(p, stop, out, k, s, pairFrom, pair))
            break;
    }
    s += Avx2Total(acc);
    if (p < stop && (*p == 0xFB || *p == 0xFE)) {
        *n = k;
        *sum = s;
        *pairAt = pair;
        return p;   // a frame's end: nothing left for the other forms
    }
    int restN = 0, restPair = -1;
    unsigned int restSum = 0;
    const byte *at = DecodeRunSse2(p, stop, out + k, &restN, &restSum, pairFrom - k, &restPair);
    *n = k + restN;
    *sum = s + restSum;
    *pairAt = pair >= 0 ? pair : (restPair >= 0 ? restPair + k : -1);
    return at;
}

// A header without start, end or escape bytes (nearly every one) is taken
// as one block; any other goes to the byte loop.
QV_SSE2 static const byte *QV_REGARGS DecodeHeadSse2(const byte *p, const byte *stop, byte *out,
                                          int want, int *n, unsigned int *sum)
{
    if (want < 0 || want > 15 || stop - p < 16)
        return DecodeHeadPlain(p, stop, out, want, n, sum);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hot = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xFF))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xFB))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xFE)))));
    const unsigned int lanes = (1u << want) - 1;
    if ((static_cast<unsigned int>(_mm_movemask_epi8(hot)) & lanes) != 0)
        return DecodeHeadPlain(p, stop, out, want, n, sum);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);   // out has 16 bytes of room
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPrefixMask + 16 - want));
    *sum = Sse2Total(_mm_sad_epu8(_mm_and_si128(v, keep), _mm_setzero_si128()));
    *n = want;
    return p + want;
}
#endif

// ---- choice ---------------------------------------------------------------------

// 0 plain, 1 SSE2, 2 SSE2 and AVX2; -1 not chosen yet.  A race on the first
// call only chooses the same value twice.
static std::atomic<int> g_codecLevel{-1};
static std::atomic<int> g_codecLimit{-1};   // test seam; -1 no limit

static int DetectLevel()
{
#if defined(QV_HAVE_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return 2;
    if (__builtin_cpu_supports("sse2"))
        return 1;
#endif
    return 0;
}

int Codec_Level()
{
    int level = g_codecLevel.load(std::memory_order_relaxed);
    if (level < 0) {
        level = DetectLevel();
        int limit = g_codecLimit.load();
        if (limit >= 0 && limit < level)
            level = limit;
        g_codecLevel.store(level, std::memory_order_relaxed);
    }
    return level;
}

void Codec_LimitLevel(int level)
{
    g_codecLimit.store(level < 0 ? -1 : level);
    g_codecLevel.store(-1);
}

unsigned int Codec_Sum(const byte *p, int n)
{
#if defined(QV_HAVE_X86)
    if (Codec_Level() > 0)
        return SumSse2(p, n);
#endif
    return SumPlain(p, n);
}

int Codec_Unescape(byte *out, int room, const byte *in, int length, bool peek,
                   bool scratch)
{
    if (length <= 0 || room <= 0)
        return 0;
#if defined(QV_HAVE_X86)
    if (Codec_Level() > 0)
        return UnescapeSse2(out, room, in, length, peek, scratch);
#endif
    return UnescapePlain(out, room, in, length, peek);
}

const byte *Codec_FindStartOrEnd(const byte *from, const byte *end)
{
#if defined(QV_HAVE_X86)
    if (Codec_Level() > 0)
        return FindStartOrEndSse2(from, end);
#endif
    return FindStartOrEndPlain(from, end);
}

CodecRunFun Codec_DecodeRunFun()
{
#if defined(QV_HAVE_X86)
    int level = Codec_Level();
    if (level > 1)
        return DecodeRunAvx2;
    if (level > 0)
        return DecodeRunSse2;
#endif
    return DecodeRunPlain;
}

CodecHeadFun Codec_DecodeHeadFun()
{
#if defined(QV_HAVE_X86)
    if (Codec_Level() > 0)
        return DecodeHeadSse2;
#endif
    return DecodeHeadPlain;
}

const byte *Codec_DecodeRun(const byte *from, const byte *stop, byte *out,
                            int *n, unsigned int *sum, int pairFrom, int *pairAt)
{
    return Codec_DecodeRunFun()(from, stop, out, n, sum, pairFrom, pairAt);
}

const byte *Codec_DecodeHead(const byte *from, const byte *stop, byte *out,
                             int want, int *n, unsigned int *sum)
{
    return Codec_DecodeHeadFun()(from, stop, out, want, n, sum);
}

const byte *Codec_FindPair(const byte *from, const byte *end, byte a, byte b)
{
#if defined(QV_HAVE_X86)
    int level = Codec_Level();
    if (level > 1)
        return FindPairAvx2(from, end, a, b);
    if (level > 0)
        return FindPairSse2(from, end, a, b);
#endif
    return FindPairPlain(from, end, a, b);
}
