// SPDX-License-Identifier: Apache-2.0
// The registries' lookups, the id counter, the path hash and the keys that name clients.

#include "ambassador/registries.h"

#include <climits>
#include <algorithm>
#include <cstring>

namespace ambassador {

// Any constant serves: the value only spreads the paths over the buckets.
constexpr uint32_t PATH_HASH_SEED = 0;

namespace {

// Rotates left. `bits` must stay between 1 and 31, because 0 would shift right by 32, which is
// undefined for a 32-bit value. Example: 0x80000001 rotated by 4 gives 0x00000018.
inline uint32_t rotate(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// Changes all three words in place. Each statement uses what the one before it left, so neither
// their order nor the rotation counts can change without changing every hash. Unsigned wrap-around
// is part of the arithmetic.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= rotate(c, 4);  c += b;
    b -= a; b ^= rotate(a, 6);  a += c;
    c -= b; c ^= rotate(b, 8);  b += a;
    a -= c; a ^= rotate(c, 16); c += b;
    b -= a; b ^= rotate(a, 19); a += c;
    c -= b; c ^= rotate(b, 4);  b += a;
}

// Runs once, after the tail is added, and spreads the last bytes into `c`, the only word
// hashlittle returns.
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
        // The cast comes before the shift: a byte of 0x80 or more, promoted to int, would overflow
        // when shifted by 24. Bytes 61 62 63 (hex) give 0x00636261.
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return word;
}

// Client events and kernel registrations draw on one number space, so an id taken in either map
// counts as used.
bool idInUse(const Registries* registries, int32_t id)
{
    return registries->clientEvents.count(id) != 0 || registries->kernelRegistrations.count(id) != 0;
}

}  // namespace

// Reads the key byte by byte, so neither its alignment nor the machine's byte order affects the
// result. A 30-byte key passes through mix twice and leaves a 6-byte tail for finalMix.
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
    // Only an empty key gets here with 0, as the loop leaves 1 to 12 bytes of any other.
    if (length == 0) {
        return c;
    }
    // The tail of 1 to 12 bytes, zero-padded, as the byte-wise reading of the algorithm has it.
    a += wordOf(k, length < 4 ? length : 4);
    if (length > 4) {
        // A 6-byte tail puts 4 bytes into `a` and 2 here; nothing past the key's end is read.
        b += wordOf(k + 4, length < 8 ? length - 4 : 4);
    }
    if (length > 8) {
        c += wordOf(k + 8, length - 8);
    }
    finalMix(a, b, c);
    return c;
}


// The id is not reserved: until the caller enters its record in a registry, only the counter keeps
// it from being given out again. The search ends only if some positive id is free.
int32_t newId(Registries* registries)
{
    // After INT32_MAX the counter starts again at 1 and passes over every id that a live record
    // still carries.
    int32_t& lastId = registries->lastId;
    do {
        // Comparing before adding avoids signed overflow.
        lastId = lastId == INT32_MAX ? 1 : lastId + 1;
    } while (idInUse(registries, lastId));
    return lastId;
}

// Asking for an unknown path creates an empty list for it. The caller must fill that list or call
// erasePath, since findRegistryFault reports empty lists.
std::vector<KernelRegistration*>& lookupPath(Registries* registries, const std::string& path)
{
    return registries->pathIndex[path];
}

// Drops the list and its pointers, not the registrations, which kernelRegistrations owns. A
// reference obtained from lookupPath for this path is dead afterwards.
void erasePath(Registries* registries, const std::string& path)
{
    registries->pathIndex.erase(path);
}

// The slot goes in the high half and the serial's low 32 bits in the low half: slot 2 with serial
// 5 gives 0x0000000200000005. Both must be set before the key is taken.
uint64_t clientKey(const ClientRecord* client)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(client->slot)) << 32 | static_cast<uint32_t>(client->serial);
}

// The serial check rejects stale keys: once slot 2 has passed from serial 5 to serial 9, the old
// key yields nullptr instead of the new client.
ClientRecord* clientOfKey(Registries* registries, uint64_t key)
{
    const auto slot = static_cast<size_t>(key >> 32);
    if (slot >= registries->clientSlots.size() || registries->clientSlots[slot] == nullptr) {
        return nullptr;
    }
    ClientRecord* client = registries->clientSlots[slot].get();
    return static_cast<uint32_t>(client->serial) == static_cast<uint32_t>(key) ? client : nullptr;
}

std::vector<const KernelRegistration*> registrationsById(const Registries* registries)
{
    std::vector<const KernelRegistration*> registrations;
    registrations.reserve(registries->kernelRegistrations.size());
    for (const auto& entry : registries->kernelRegistrations) {
        registrations.push_back(entry.second.get());
    }
    std::sort(registrations.begin(), registrations.end(),
              [](const KernelRegistration* a, const KernelRegistration* b) { return a->id < b->id; });
    return registrations;
}

std::string findRegistryFault(const Registries* registries)
{
    const auto fault = [](const std::string& what, int32_t id) { return what + " (id " + std::to_string(id) + ")"; };
    size_t events = 0;
    std::vector<const ClientRecord*> clients;
    for (size_t slot = 0; slot < registries->clientSlots.size(); ++slot) {
        const ClientRecord* client = registries->clientSlots[slot].get();
        if (client == nullptr) {
            continue;
        }
        if (client->slot != static_cast<int32_t>(slot) || client->leaving) {
            return fault("client not at its slot", client->slot);
        }
        clients.push_back(client);
    }
    for (const auto& client : registries->leaving) {
        if (!client->leaving) {
            return fault("leaving client not marked so", client->slot);
        }
        clients.push_back(client.get());
    }
    for (const ClientRecord* client : clients) {
        for (const auto& event : client->events) {
            ++events;
            const auto found = registries->clientEvents.find(event->id);
            if (found == registries->clientEvents.end() || found->second != event.get()) {
                return fault("client event missing from clientEvents", event->id);
            }
            if (event->client != client) {
                return fault("client event names another client", event->id);
            }
            const KernelRegistration* registration = event->registration;
            if (registration == nullptr) {
                return fault("client event without registration", event->id);
            }
            const auto owner = registries->kernelRegistrations.find(registration->id);
            if (owner == registries->kernelRegistrations.end() || owner->second.get() != registration) {
                return fault("client event merged into an unknown registration", event->id);
            }
            if (std::count(registration->events.begin(), registration->events.end(), event.get()) != 1) {
                return fault("client event not once in its registration", event->id);
            }
        }
    }
    if (events != registries->clientEvents.size()) {
        return fault("clientEvents holds events no client owns", static_cast<int32_t>(registries->clientEvents.size()));
    }
    size_t indexed = 0;
    for (const auto& entry : registries->pathIndex) {
        if (entry.second.empty()) {
            return "empty list in pathIndex for " + entry.first;
        }
        for (const KernelRegistration* registration : entry.second) {
            ++indexed;
            if (registration->path != entry.first) {
                return fault("registration under another path", registration->id);
            }
            if (std::count(entry.second.begin(), entry.second.end(), registration) != 1) {
                return fault("registration twice under its path", registration->id);
            }
        }
    }
    if (indexed != registries->kernelRegistrations.size()) {
        return fault("pathIndex and kernelRegistrations differ", static_cast<int32_t>(indexed));
    }
    for (const auto& entry : registries->kernelRegistrations) {
        const KernelRegistration* registration = entry.second.get();
        if (registration->id != entry.first || registration->events.empty()) {
            return fault("registration with a wrong key or no event", registration->id);
        }
        int32_t merged = 0;
        for (const ClientEvent* event : registration->events) {
            if (event->registration != registration) {
                return fault("registration lists an event merged elsewhere", registration->id);
            }
            merged |= event->flags;
        }
        if (merged != registration->flags) {
            return fault("registration flags are not the OR of its events", registration->id);
        }
        const auto listed = registries->pathIndex.find(registration->path);
        if (listed == registries->pathIndex.end() ||
            std::count(listed->second.begin(), listed->second.end(), registration) != 1) {
            return fault("registration missing from pathIndex", registration->id);
        }
    }
    return "";
}

}  // namespace ambassador

size_t PathHash::operator()(const std::string& path) const
{
    // Up to the first NUL byte, so a path and its terminated copy hash alike.
    return ambassador::hashlittle(path.c_str(), strlen(path.c_str()), ambassador::PATH_HASH_SEED);
}
