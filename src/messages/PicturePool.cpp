// Picture buffers kept for reuse.  A buffer freed after every picture goes
// back to the kernel and comes back with fresh page faults for the next
// one; a few finished buffers are kept instead.  The pool is bounded in
// buffers and bytes, so 200 cameras announcing the largest picture leave at
// most kPoolBytes behind once their pictures are done, and SocketClose
// empties it.
//
// A buffer from the pool holds bytes of an earlier picture: the picture
// transfer writes every byte of its size before anyone sees it (pieces as
// they come, zeros for what never came).
#include "qvpark_internal.h"

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

static const int kPoolSlots = 8;
static const size_t kPoolBytes = 2u << 20;
static const size_t kGranule = 64u << 10;   // sizes are rounded up to this

struct PoolEntry {
    unsigned char *buffer;
    size_t capacity;
};

static pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;
static PoolEntry g_pool[kPoolSlots];   // guarded by g_poolMutex
static int g_poolCount = 0;
static size_t g_poolBytes = 0;

unsigned char *PicturePool_Take(unsigned int size, size_t *capacity)
{
    *capacity = 0;
    if (size == 0)
        return nullptr;
    pthread_mutex_lock(&g_poolMutex);
    int best = -1;
    for (int i = 0; i < g_poolCount; ++i)
        if (g_pool[i].capacity >= size &&
            (best < 0 || g_pool[i].capacity < g_pool[best].capacity))
            best = i;
    if (best >= 0) {
        unsigned char *buffer = g_pool[best].buffer;
        *capacity = g_pool[best].capacity;
        g_poolBytes -= g_pool[best].capacity;
        g_pool[best] = g_pool[--g_poolCount];
        pthread_mutex_unlock(&g_poolMutex);
        return buffer;
    }
    pthread_mutex_unlock(&g_poolMutex);
    size_t rounded = (static_cast<size_t>(size) + kGranule - 1) / kGranule * kGranule;
    unsigned char *buffer = static_cast<unsigned char *>(malloc(rounded));
    if (buffer != nullptr)
        *capacity = rounded;
    return buffer;
}

void PicturePool_Give(unsigned char *buffer, size_t capacity)
{
    if (buffer == nullptr)
        return;
    // The allocator's own figure reads the block's header, long out of the
    // cache by the time a picture is done.
    if (capacity == 0)
        capacity = malloc_usable_size(buffer);
    pthread_mutex_lock(&g_poolMutex);
    if (g_poolCount < kPoolSlots && g_poolBytes + capacity <= kPoolBytes) {
        g_pool[g_poolCount].buffer = buffer;
        g_pool[g_poolCount].capacity = capacity;
        ++g_poolCount;
        g_poolBytes += capacity;
        buffer = nullptr;
    }
    pthread_mutex_unlock(&g_poolMutex);
    free(buffer);
}

void PicturePool_Drain()
{
    pthread_mutex_lock(&g_poolMutex);
    for (int i = 0; i < g_poolCount; ++i)
        free(g_pool[i].buffer);
    g_poolCount = 0;
    g_poolBytes = 0;
    pthread_mutex_unlock(&g_poolMutex);
}

size_t PicturePool_HeldBytes()
{
    pthread_mutex_lock(&g_poolMutex);
    size_t bytes = g_poolBytes;
    pthread_mutex_unlock(&g_poolMutex);
    return bytes;
}
