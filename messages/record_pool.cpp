// SPDX-License-Identifier: Apache-2.0
// The per-thread caches of freed records and string blocks: the parts that run once per thread,
// when it first frees one and when it ends.

#include "messages/record_pool.h"

namespace record_pool {

constinit thread_local Caches caches{};

namespace {

void freeRecord(void* record, size_t size)
{
    reveal(record, size);
    free(record);
}

// Empties the thread's cache when the thread ends and closes it, so that records released by
// destructors that run later still reach the system allocator.
struct CacheCloser {
    CacheCloser() = default;
    CacheCloser(const CacheCloser&) = delete;
    CacheCloser& operator=(const CacheCloser&) = delete;
    ~CacheCloser()
    {
        Caches& cache = caches;
        cache.state = CACHE_CLOSED;
        while (cache.smallCount > 0) {
            freeRecord(cache.small[--cache.smallCount], SMALL_RECORD_SIZE);
        }
        while (cache.listCount > 0) {
            freeRecord(cache.lists[--cache.listCount], sizeof(ListRecord));
        }
        while (cache.stringCount > 0) {
            freeRecord(cache.strings[--cache.stringCount], STRING_BLOCK_SIZE);
        }
    }
};

void openCache()
{
    Caches& cache = caches;
    if (cache.state == CACHE_UNUSED) {
        // Made on the thread's first release; its destructor runs when the thread ends.
        static thread_local CacheCloser closer;
        cache.state = CACHE_OPEN;
    }
}

}  // namespace

void keepStringSlow(char* block)
{
    openCache();
    if (!cacheString(caches, block)) {
        free(block);
    }
}

void keepSlow(void* record, size_t size)
{
    openCache();
    Caches& cache = caches;
    if (cache.state == CACHE_OPEN) {
        if (size == SMALL_RECORD_SIZE && cache.smallCount < SMALL_RECORDS_CACHED) {
            hide(record, size);
            cache.small[cache.smallCount++] = record;
            return;
        }
        if (size == sizeof(ListRecord) && cache.listCount < LIST_RECORDS_CACHED) {
            hide(record, size);
            cache.lists[cache.listCount++] = record;
            return;
        }
    }
    free(record);
}

}  // namespace record_pool
