// SPDX-License-Identifier: Apache-2.0
/*
 * Internal to the codec: where the records of holders, messages and lists, and the storage of
 * short strings, come from. A decoded event report alone needs a dozen records and a few strings,
 * so each thread keeps a small cache of the records and string blocks it has freed and hands them
 * out again before it asks the system allocator. The caches are bounded (SMALL_RECORDS_CACHED,
 * LIST_RECORDS_CACHED and STRING_BLOCKS_CACHED per thread), and every record and block in them is
 * a block of the system allocator, so one may be freed on another thread than the one that made
 * it, or with free() itself. A thread's cache is emptied when the thread ends; a record released after
 * that goes straight back to the system allocator.
 *
 * Used by data_holder.cpp, array_list.cpp and the getter. Each thread touches only its own cache,
 * so nothing here takes a lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>

#include "messages/array_list.h"
#include "messages/data_holder.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORIN_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIN_POOL_POISON 1
#endif
#endif

#if defined(QUORIN_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace record_pool {

// Holders and messages share one size of record.
inline constexpr size_t SMALL_RECORD_SIZE = sizeof(DataHolder) > sizeof(Message) ? sizeof(DataHolder) : sizeof(Message);

// A list record carries room for the element holders of a small mixed list, so that such a list
// needs no storage block of its own; a larger one, and every fixed-type list, has its storage
// elsewhere.
inline constexpr int32_t LIST_INLINE_SLOTS = 16;
struct ListRecord {
    ArrayList list;
    DataHolder* slots[LIST_INLINE_SLOTS];
};

inline constexpr int32_t SMALL_RECORDS_CACHED = 32;
inline constexpr int32_t LIST_RECORDS_CACHED = 8;

// Short strings (paths, mostly) get blocks of one size, so that a freed one can be cached and
// handed out again for any other short string.
inline constexpr size_t STRING_BLOCK_SIZE = 64;
inline constexpr int32_t STRING_BLOCKS_CACHED = 32;

enum CacheState : int32_t {
    CACHE_UNUSED = 0,  // the thread has not freed a record yet
    CACHE_OPEN = 1,    // the cache takes records; it is emptied when the thread ends
    CACHE_CLOSED = 2,  // the thread is ending: records go straight back to the system allocator
};

// Trivially constructed and destroyed, so that reaching it costs no guard on any path and it stays
// usable while the thread's other destructors run.
struct Caches {
    void* small[SMALL_RECORDS_CACHED];
    void* lists[LIST_RECORDS_CACHED];
    char* strings[STRING_BLOCKS_CACHED];
    int32_t smallCount;
    int32_t listCount;
    int32_t stringCount;
    int32_t state;
};

extern constinit thread_local Caches caches;

// Keeps a freed record in this thread's cache when the cache is open and has room; otherwise
// opens the cache on its first use, or frees the record.
void keepSlow(void* record, size_t size);
// The same for a string block (that the cache did not take while it was open).
void keepStringSlow(char* block);

inline void hide(void* record, size_t size)
{
#if defined(QUORIN_POOL_POISON)
    // A record in the cache is as dead as a freed one: touching it is reported.
    __asan_poison_memory_region(record, size);
#else
    static_cast<void>(record);
    static_cast<void>(size);
#endif
}

inline void reveal(void* record, size_t size)
{
#if defined(QUORIN_POOL_POISON)
    __asan_unpoison_memory_region(record, size);
#else
    static_cast<void>(record);
    static_cast<void>(size);
#endif
}

// An uninitialised record for a holder or a message, or null when memory cannot be had.
inline void* takeSmall()
{
    Caches& cache = caches;
    if (cache.smallCount > 0) {
        void* record = cache.small[--cache.smallCount];
        reveal(record, SMALL_RECORD_SIZE);
        return record;
    }
    return malloc(SMALL_RECORD_SIZE);
}

// Lets go of a record from takeSmall (or of any block of at least SMALL_RECORD_SIZE bytes from
// the system allocator).
inline void giveSmall(void* record)
{
    Caches& cache = caches;
    if (cache.state == CACHE_OPEN && cache.smallCount < SMALL_RECORDS_CACHED) {
        hide(record, SMALL_RECORD_SIZE);
        cache.small[cache.smallCount++] = record;
        return;
    }
    keepSlow(record, SMALL_RECORD_SIZE);
}

// An uninitialised list record, or null when memory cannot be had.
inline ListRecord* takeList()
{
    Caches& cache = caches;
    if (cache.listCount > 0) {
        void* record = cache.lists[--cache.listCount];
        reveal(record, sizeof(ListRecord));
        return static_cast<ListRecord*>(record);
    }
    return static_cast<ListRecord*>(malloc(sizeof(ListRecord)));
}

inline void giveList(ArrayList* list)
{
    Caches& cache = caches;
    if (cache.state == CACHE_OPEN && cache.listCount < LIST_RECORDS_CACHED) {
        hide(list, sizeof(ListRecord));
        cache.lists[cache.listCount++] = list;
        return;
    }
    keepSlow(list, sizeof(ListRecord));
}

// Storage for a string of `size` bytes, its terminator included, from the system allocator, or
// null: a short one gets a block of STRING_BLOCK_SIZE bytes, from the cache when it has one.
inline char* takeString(size_t size)
{
    if (size > STRING_BLOCK_SIZE) {
        return static_cast<char*>(malloc(size));
    }
    Caches& cache = caches;
    if (cache.stringCount > 0) {
        char* block = cache.strings[--cache.stringCount];
        reveal(block, STRING_BLOCK_SIZE);
        return block;
    }
    return static_cast<char*>(malloc(STRING_BLOCK_SIZE));
}

// Keeps a string block in the open cache when there is room and the allocator says it can hold a
// short string, so that a string that did not come from takeString is never handed out as a
// longer one; false when the block is not kept.
inline bool cacheString(Caches& cache, char* string)
{
    if (cache.state != CACHE_OPEN || cache.stringCount >= STRING_BLOCKS_CACHED ||
        malloc_usable_size(string) < STRING_BLOCK_SIZE) {
        return false;
    }
    hide(string, STRING_BLOCK_SIZE);
    cache.strings[cache.stringCount++] = string;
    return true;
}

// Lets go of a string from the system allocator (takeString's or any other, or null).
inline void giveString(char* string)
{
    if (string != nullptr && !cacheString(caches, string)) {
        keepStringSlow(string);
    }
}

// Makes a record from takeSmall (or null) a holder of type code `type` with refCount 1, a zero
// value and no known string size.
inline DataHolder* startHolder(void* record, int8_t type)
{
    auto* holder = static_cast<DataHolder*>(record);
    if (holder != nullptr) {
        holder->type = type;
        holder->value.longValue = 0;
        holder->refCount = 1;
        holder->stringSize = 0;
    }
    return holder;
}

// Takes and gives holder records in a loop with the cache's count kept in a local, so that one
// step does not wait for the store of the step before. While a run is open the thread's cache
// must not be used except through it: pause() before anything else that may take or give a
// record (a release, a decode), resume() after it. The count is written back when the run ends.
class SmallRun {
public:
    SmallRun() : cache_(caches), count_(cache_.smallCount), open_(cache_.state == CACHE_OPEN) {}
    ~SmallRun() { pause(); }
    SmallRun(const SmallRun&) = delete;
    SmallRun& operator=(const SmallRun&) = delete;

    void* take()
    {
        if (count_ > 0) {
            void* record = cache_.small[--count_];
            reveal(record, SMALL_RECORD_SIZE);
            return record;
        }
        return malloc(SMALL_RECORD_SIZE);
    }

    DataHolder* newHolder(int8_t type) { return startHolder(take(), type); }

    void give(void* record)
    {
        if (open_ && count_ < SMALL_RECORDS_CACHED) {
            hide(record, SMALL_RECORD_SIZE);
            cache_.small[count_++] = record;
            return;
        }
        pause();
        keepSlow(record, SMALL_RECORD_SIZE);
        resume();
    }

    void pause() { cache_.smallCount = count_; }
    void resume()
    {
        count_ = cache_.smallCount;
        open_ = cache_.state == CACHE_OPEN;
    }

private:
    Caches& cache_;
    int32_t count_;
    bool open_;
};

// The element slots inside a list's own record. Only compared against `storage`, never read
// through unless the two are equal, so it may be asked of any list.
inline DataHolder** inlineSlots(const ArrayList* list)
{
    static_assert(offsetof(ListRecord, list) == 0);
    auto address = reinterpret_cast<uintptr_t>(list) + offsetof(ListRecord, slots);
    return reinterpret_cast<DataHolder**>(address);
}

inline bool hasInlineStorage(const ArrayList* list)
{
    return list->storage == static_cast<void*>(inlineSlots(list));
}

// A new holder of type code `type` with refCount 1 and a zero value, or null.
inline DataHolder* newHolder(int8_t type)
{
    return startHolder(takeSmall(), type);
}

// A new message of type NULL without function id, with refCount 1, or null.
inline Message* newNullMessage()
{
    auto* message = static_cast<Message*>(takeSmall());
    if (message == nullptr) {
        return nullptr;
    }
    message->holder = newHolder(TYPE_NULL);
    if (message->holder == nullptr) {
        giveSmall(message);
        return nullptr;
    }
    message->header = static_cast<uint8_t>(TYPE_NULL);
    message->functionID = 0;
    message->refCount = 1;
    return message;
}

// Destroys a holder whose last reference is gone: its string, or its reference on its list, then
// the record, which goes back through the run. The type the holder has at this moment decides, as
// the getter may have changed it.
inline void destroyHolder(DataHolder* holder, SmallRun& run)
{
    if (holder->type == TYPE_ARRAYLIST) {
        if (holder->value.listValue != nullptr) {
            run.pause();
            releaseArrayList(&holder->value.listValue);
            run.resume();
        }
    } else if (holder->type == TYPE_STRING) {
        giveString(holder->value.stringValue);
    }
    run.give(holder);
}

}  // namespace record_pool
