// MD5 message digest (RFC 1321) of a white-list file: the header frame of a
// transfer carries it so that the camera can check what it received.
#include "qvpark_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Computes the 16-byte MD5 digest of a buffer in memory or of a file read in pieces. Both entry
// points run the same sequence on a state on their own stack: Md5Init, Md5Update as often as there
// is data, then Md5Final once. Md5Update gathers input in block and passes each full 64 bytes to
// Md5Transform, which folds them into abcd. Between calls used stays below 64, and the padding in
// Md5Final relies on that.
struct Md5State {
    uint32_t abcd[4];
    uint64_t bytes;          // message length so far
    unsigned char block[64]; // unprocessed tail
    unsigned int used;
};

// T[i] = floor(2^32 * |sin(i + 1)|)
static const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
static const unsigned int kS[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static inline uint32_t Rotl(uint32_t x, unsigned int n)
{
    // n must be 1 to 31, as a shift by 32 is undefined; kS supplies 4 to 23.
    return (x << n) | (x >> (32 - n));
}

static void Md5Transform(uint32_t abcd[4], const unsigned char block[64])
{
    uint32_t x[16];
    // Assembling the words by shifts, low byte first, gives the same result on hosts of either
    // byte order.
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
               ((uint32_t)block[4 * i + 2] << 16) |
               ((uint32_t)block[4 * i + 3] << 24);

    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Each round reads all 16 words once, in its own order: here step 16 takes word 1,
            // step 17 word 6.
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // a must still hold its old value here, so it is replaced only afterwards; the unsigned
        // sums wrap modulo 2^32 as MD5 requires.
        b = b + Rotl(a + f + x[k] + kT[i], kS[round][i % 4]);
        a = t;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

static void Md5Init(Md5State *s)
{
    s->abcd[0] = 0x67452301;
    s->abcd[1] = 0xefcdab89;
    s->abcd[2] = 0x98badcfe;
    s->abcd[3] = 0x10325476;
    s->bytes = 0;
    s->used = 0;
}

static void Md5Update(Md5State *s, const unsigned char *data, size_t length)
{
    s->bytes += length;
    while (length > 0) {
        // With 60 bytes pending and 10 new ones, 4 complete the block and the next pass stores the
        // other 6.
        size_t take = 64 - s->used;
        if (take > length)
            take = length;
        memcpy(s->block + s->used, data, take);
        s->used += (unsigned int)take;
        data += take;
        length -= take;
        if (s->used == 64) {
            Md5Transform(s->abcd, s->block);
            s->used = 0;
        }
    }
}

static void Md5Final(Md5State *s, unsigned char digest[16])
{
    // Taken before padding, because Md5Update adds the pad bytes to the count too.
    uint64_t bits = s->bytes * 8;
    // Padding takes 1 to 64 bytes: 55 pending need 1, but 56 leave no room for the length and need
    // 64, which fills a second block.
    unsigned char pad[72];
    memset(pad, 0, sizeof(pad));
    pad[0] = 0x80;
    // Pad to 56 bytes modulo 64, then the 64-bit bit count, low byte first.
    size_t padLen = (s->used < 56) ? 56 - s->used : 120 - s->used;
    unsigned char length[8];
    for (int i = 0; i < 8; i++)
        length[i] = (unsigned char)(bits >> (8 * i));
    Md5Update(s, pad, padLen);
    Md5Update(s, length, 8);
    for (int i = 0; i < 4; i++) {
        digest[4 * i] = (unsigned char)s->abcd[i];
        digest[4 * i + 1] = (unsigned char)(s->abcd[i] >> 8);
        digest[4 * i + 2] = (unsigned char)(s->abcd[i] >> 16);
        digest[4 * i + 3] = (unsigned char)(s->abcd[i] >> 24);
    }
}

void MD5Bytes(const unsigned char *data, size_t length, unsigned char *digest)
{
    Md5State s;
    Md5Init(&s);
    Md5Update(&s, data, length);
    Md5Final(&s, digest);
}

// Returns -1 with digest untouched on failure; an empty file yields the digest of an empty
// message.
int MD5File(char *path, unsigned char *digest)
{
    if (path == NULL || digest == NULL)
        return -1;
    FILE *f = fopen(path, "rbe");
    if (f == NULL)
        return -1;
    Md5State s;
    Md5Init(&s);
    unsigned char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        Md5Update(&s, buf, n);
    // The error flag must be read before fclose, since f is invalid afterwards.
    int failed = ferror(f);
    fclose(f);
    if (failed)
        return -1;   // a digest of part of the file would be wrong
    Md5Final(&s, digest);
    return 0;
}
