// The registries' lookups, the id counter, the path hash and the keys that name clients.

#include "ambassador/registries.h"

#include <climits>
#include <cstring>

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

bool idInUse(const Registries* registries, int32_t id)
{
    return registries->clientEvents.count(id) != 0 || registries->kernelRegistrations.count(id) != 0;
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

int32_t newId(Registries* registries)
{
    // After INT32_MAX the counter starts again at 1 and passes over every id that a live record
    // still carries.
    int32_t& lastId = registries->lastId;
    do {
        lastId = lastId == INT32_MAX ? 1 : lastId + 1;
    } while (idInUse(registries, lastId));
    return lastId;
}

std::vector<KernelRegistration*>& lookupPath(Registries* registries, const std::string& path)
{
    return registries->pathIndex[path];
}

void erasePath(Registries* registries, const std::string& path)
{
    registries->pathIndex.erase(path);
}

uint64_t clientKey(const ClientRecord* client)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(client->slot)) << 32 | static_cast<uint32_t>(client->serial);
}

ClientRecord* clientOfKey(Registries* registries, uint64_t key)
{
    const auto slot = static_cast<size_t>(key >> 32);
    if (slot >= registries->clientSlots.size() || registries->clientSlots[slot] == nullptr) {
        return nullptr;
    }
    ClientRecord* client = registries->clientSlots[slot].get();
    return static_cast<uint32_t>(client->serial) == static_cast<uint32_t>(key) ? client : nullptr;
}
