// The registries of the client service, the id counter, the path hash, and the holds that queue
// items keep on registrations.

#include "ambassador/registries.h"

#include <climits>
#include <cstring>
#include <unordered_set>

#include "ambassador/service.h"

// Registrations that queue items (or a dispatch walk) still refer to, live or withdrawn. Defined
// first so that it outlives the registries below at exit.
std::unordered_set<KernelRegistration*> heldRegistrations;

// Constructed in this order, destroyed in the reverse one.
std::unordered_map<std::string, std::vector<KernelRegistration*>, PathHash> pathIndex(100);
std::unordered_map<int32_t, ClientEvent*> clientEvents(100);
std::unordered_map<int32_t, KernelRegistration*> kernelRegistrations(100);
std::map<int32_t, ClientRecord*> registeredPids;
std::vector<ClientRecord*> clientSlots;
PLock registryLock;

int32_t lastId = 0;

namespace {

// Any constant serves: the value only spreads the paths over the buckets.
constexpr uint32_t PATH_HASH_SEED = 0;

inline uint32_t rotate(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= rotate(c, 4);  c += b;
    b -= a; b ^= rotate(a, 6);  a += c;
    c -= b; c ^= rotate(b, 8);  b += a;
    a -= c; a ^= rotate(c, 16); c += b;
    b -= a; b ^= rotate(a, 19); a += c;
    c -= b; c ^= rotate(b, 4);  b += a;
}

inline void finalMix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= rotate(b, 14);
    a ^= c; a -= rotate(c, 11);
    b ^= a; b -= rotate(a, 25);
    c ^= b; c -= rotate(b, 16);
    a ^= c; a -= rotate(c, 4);
    b ^= a; b -= rotate(a, 14);
    c ^= b; c -= rotate(b, 24);
}

// Little-endian word of up to four bytes, the missing high bytes counted as zero.
inline uint32_t wordOf(const uint8_t* bytes, size_t count)
{
    uint32_t word = 0;
    for (size_t i = 0; i < count; ++i) {
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return word;
}

bool idInUse(int32_t id)
{
    if (clientEvents.count(id) != 0 || kernelRegistrations.count(id) != 0) {
        return true;
    }
    // A withdrawn registration's id may still travel to the kernel extension in a queued item.
    for (const KernelRegistration* registration : heldRegistrations) {
        if (registration->id == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval)
{
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
    uint32_t b = a;
    uint32_t c = a;

    // Every block but the last, which may be full, goes through mix.
    while (length > 12) {
        a += wordOf(k, 4);
        b += wordOf(k + 4, 4);
        c += wordOf(k + 8, 4);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        return c;
    }
    // The tail of 1 to 12 bytes, zero-padded, as the byte-wise reading of the algorithm has it.
    a += wordOf(k, length < 4 ? length : 4);
    if (length > 4) {
        b += wordOf(k + 4, length < 8 ? length - 4 : 4);
    }
    if (length > 8) {
        c += wordOf(k + 8, length - 8);
    }
    finalMix(a, b, c);
    return c;
}

size_t PathHash::operator()(const std::string& path) const
{
    // Up to the first NUL byte, so a path and its terminated copy hash alike.
    return hashlittle(path.c_str(), strlen(path.c_str()), PATH_HASH_SEED);
}

int32_t newId()
{
    // After INT32_MAX the counter starts again at 1 and passes over every id that a live record
    // or a held registration still carries.
    do {
        lastId = lastId == INT32_MAX ? 1 : lastId + 1;
    } while (idInUse(lastId));
    return lastId;
}

bool isRegisteredClientPid(int32_t pid)
{
    registryLock.lock();
    const bool found = registeredPids.count(pid) != 0;
    registryLock.unlock();
    return found;
}

std::vector<KernelRegistration*>& lookupPath(const std::string& path)
{
    return pathIndex[path];
}

void erasePath(const std::string& path)
{
    pathIndex.erase(path);
}

void holdRegistration(KernelRegistration* registration)
{
    if (registration->queuedItems++ == 0) {
        heldRegistrations.insert(registration);
    }
}

void dropRegistration(KernelRegistration* registration)
{
    if (--registration->queuedItems > 0) {
        return;
    }
    heldRegistrations.erase(registration);
    if (registration->withdrawn) {
        delete registration;
    }
}
