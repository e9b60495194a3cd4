// SPDX-License-Identifier: Apache-2.0
// The client group setting and the trust decision for a connected peer.

#include "ambassador/client_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/protocol.h"
#include "core/setting_file.h"
#include "wire/client_answers.h"

namespace {

// A group name with white space around it; group names are at most a few dozen bytes (256 with
// any name service), so a longer file is no setting of ours.
constexpr size_t SETTING_ROOM = 512;


// The name between the blanks at both ends: at least one byte, and no control character inside,
// so a second line, a NUL or a tab between two words is refused rather than looked up.
bool parseGroupName(const char* text, size_t length, std::string* name)
{
    size_t start = 0;
    size_t end = 0;
    trimSetting(text, length, &start, &end);
    if (start == end) {
        return false;
    }
    for (size_t i = start; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    name->assign(text + start, end - start);
    return true;
}

enum class Lookup { found, unknown, failed };

// getgrnam_r, with a buffer grown until the entry fits. Of the results, 0 with no entry and the
// error numbers that the manual lists for "not found" mean the group does not exist.
Lookup lookUpGroup(const std::string& name, gid_t* gid, int* error)
{
    const long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    for (;;) {
        struct group entry {};
        struct group* result = nullptr;
        const int status = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (status == EINTR) {
            continue;
        }
        if (status == ERANGE && buffer.size() < (size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status == 0 && result != nullptr) {
            *gid = result->gr_gid;
            return Lookup::found;
        }
        if (status == 0 || status == ENOENT || status == ESRCH || status == EBADF || status == EPERM) {
            return Lookup::unknown;
        }
        *error = status;
        return Lookup::failed;
    }
}

}  // namespace

int loadClientGroup(const char* path, gid_t* group)
{
    int lookupError = 0;
    gid_t found = 0;
    char text[SETTING_ROOM];
    size_t length = 0;
    const int read = readSettingFile(path, text, sizeof text, &length);
    if (read == -1) {
        QUORIND_ERROR("couldn't read client group setting %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (read == 1) {
        switch (lookUpGroup(DEFAULT_CLIENT_GROUP, &found, &lookupError)) {
        case Lookup::found:
            *group = found;
            return 0;
        case Lookup::unknown:
            *group = NO_CLIENT_GROUP;
            return 0;
        case Lookup::failed:
            QUORIND_ERROR("couldn't look up group %s: %s\n", DEFAULT_CLIENT_GROUP, strerror(lookupError));
            return -1;
        }
    }
    std::string name;
    if (length == sizeof text || !parseGroupName(text, length, &name)) {
        QUORIND_ERROR("client group setting %s is not one group name\n", path);
        return -1;
    }
    switch (lookUpGroup(name, &found, &lookupError)) {
    case Lookup::found:
        *group = found;
        return 0;
    case Lookup::unknown:
        QUORIND_ERROR("client group setting %s names unknown group %s\n", path, name.c_str());
        return -1;
    case Lookup::failed:
        QUORIND_ERROR("couldn't look up group %s: %s\n", name.c_str(), strerror(lookupError));
        return -1;
    }
    return -1;
}

bool isTrustedPeer(const PeerCredentials& credentials, gid_t trustedGroup)
{
    if (credentials.uid == 0) {
        return true;
    }
    if (trustedGroup == NO_CLIENT_GROUP) {
        return false;
    }
    if (credentials.gid == trustedGroup) {
        return true;
    }
    const size_t count = credentials.groupCount < credentials.groupRoom ? credentials.groupCount
                                                                         : credentials.groupRoom;
    for (size_t i = 0; i < count && credentials.groups != nullptr; ++i) {
        if (credentials.groups[i] == trustedGroup) {
            return true;
        }
    }
    return false;
}

int checkPeerTrust(int socket, gid_t trustedGroup, PeerCredentials* peer, bool* trusted)
{
    gid_t usual[PEER_GROUPS_USUAL];
    std::vector<gid_t> more;
    PeerCredentials taken;
    taken.groups = usual;
    taken.groupRoom = PEER_GROUPS_USUAL;
    int result = getPeerCredentials(socket, &taken);
    // The groups were fixed at connect, so one retry with the room the kernel asked for fits.
    if (result == -1 && errno == ERANGE) {
        more.resize(taken.groupCount);
        taken.groups = more.data();
        taken.groupRoom = more.size();
        result = getPeerCredentials(socket, &taken);
    }
    if (result == -1) {
        return -1;
    }
    *trusted = isTrustedPeer(taken, trustedGroup);
    peer->pid = taken.pid;
    peer->uid = taken.uid;
    peer->gid = taken.gid;
    peer->groups = nullptr;
    peer->groupRoom = 0;
    peer->groupCount = taken.groupCount;
    return 0;
}

void logUntrustedClient(int32_t pid, uid_t uid)
{
    QUORIND_ERROR("client pid %d uid %u is not trusted. removing it!\n", pid, static_cast<unsigned>(uid));
}

// ---- Untrusted peers: bounded, refused once, gone within their grace ----

namespace ambassador {

namespace {

// Why a member of the default group is refused, when that is the reason: the daemon found no
// group at its start (and no setting), and the group exists now. Looked up only when the
// rate-limited line is said.
std::string lateGroupNote(const Ambassador* service)
{
    if (service->clientGroup != NO_CLIENT_GROUP) {
        return std::string();
    }
    gid_t found = 0;
    int error = 0;
    if (lookUpGroup(DEFAULT_CLIENT_GROUP, &found, &error) != Lookup::found) {
        return std::string();
    }
    return std::string(" (group ") + DEFAULT_CLIENT_GROUP + " was made after quorind started, which admits only root " +
           "until it starts again: restart quorind to admit its members)";
}

}  // namespace

void logUntrustedEnded(Ambassador* service, int32_t pid, uid_t uid)
{
    UntrustedPeers& peers = service->untrustedPeers;
    ++peers.ended;
    const int64_t now = nowMs();
    if (peers.saidAtMs != -1 && now - peers.saidAtMs < UNTRUSTED_LOG_INTERVAL_MS) {
        ++peers.unsaid;
        return;
    }
    const std::string note = lateGroupNote(service);
    if (peers.unsaid == 0 && note.empty()) {
        logUntrustedClient(pid, uid);
    } else if (peers.unsaid == 0) {
        QUORIND_ERROR("client pid %d uid %u is not trusted%s. removing it!\n", pid, static_cast<unsigned>(uid),
                      note.c_str());
    } else {
        QUORIND_ERROR("client pid %d uid %u is not trusted%s. removing it! (%lld more since the last line)\n", pid,
                      static_cast<unsigned>(uid), note.c_str(), static_cast<long long>(peers.unsaid));
    }
    peers.saidAtMs = now;
    peers.unsaid = 0;
}

bool admitUntrustedPeer(Ambassador* service, int32_t pid, uid_t uid)
{
    UntrustedPeers& peers = service->untrustedPeers;
    const auto counted = peers.perUid.find(uid);
    if (static_cast<int32_t>(peers.admitted.size()) >= UNTRUSTED_TOTAL_LIMIT ||
        (counted != peers.perUid.end() && counted->second >= UNTRUSTED_PER_UID_LIMIT)) {
        logUntrustedEnded(service, pid, uid);
        return false;
    }
    return true;
}

void trackUntrustedClient(Ambassador* service, const ClientRecord* client)
{
    UntrustedPeers& peers = service->untrustedPeers;
    const uint64_t key = clientKey(client);
    if (!peers.admitted.emplace(key, client->peerUid).second) {
        return;
    }
    ++peers.perUid[client->peerUid];
    peers.graces.emplace_back(nowMs() + UNTRUSTED_GRACE_MS, key);
}

void forgetUntrustedClient(Ambassador* service, const ClientRecord* client)
{
    UntrustedPeers& peers = service->untrustedPeers;
    const auto found = peers.admitted.find(clientKey(client));
    if (found == peers.admitted.end()) {
        return;
    }
    const auto counted = peers.perUid.find(found->second);
    if (counted != peers.perUid.end() && --counted->second <= 0) {
        peers.perUid.erase(counted);
    }
    peers.admitted.erase(found);
    // Its grace entry stays until it comes up; the deque holds at most one per admission of the
    // last grace period, since the earliest are dropped as soon as they are looked at.
}

int64_t nextUntrustedDeadline(Ambassador* service)
{
    UntrustedPeers& peers = service->untrustedPeers;
    while (!peers.graces.empty() && peers.admitted.count(peers.graces.front().second) == 0) {
        peers.graces.pop_front();
    }
    return peers.graces.empty() ? -1 : peers.graces.front().first;
}

void endLateUntrustedClients(Ambassador* service, int64_t now)
{
    UntrustedPeers& peers = service->untrustedPeers;
    for (int64_t due = nextUntrustedDeadline(service); due != -1 && due <= now; due = nextUntrustedDeadline(service)) {
        const uint64_t key = peers.graces.front().second;
        peers.graces.pop_front();
        ClientRecord* client = clientOfKey(&service->registries, key);
        if (client == nullptr) {
            peers.admitted.erase(key);  // not expected: a removal gives its count back
            continue;
        }
        logUntrustedEnded(service, client->peerPid, client->peerUid);
        removeClient(service, client);
    }
}

size_t clientInputLimit(const ClientRecord* client)
{
    return client->trusted ? CLIENT_INPUT_LIMIT : UNTRUSTED_INPUT_LIMIT;
}

bool answerUntrusted(Ambassador* service, ClientRecord* client, const ReceivedRequest& received)
{
    const auto* protocol = std::get_if<ProtocolRequest>(&received.request);
    if (protocol != nullptr && received.error == WireError::NONE && client->protocol == 0 &&
        protocol->version == PROTOCOL_VERSION) {
        // Announcing the protocol grants nothing; it only lets the refusal of the next request
        // be a clear one.
        client->protocol = PROTOCOL_VERSION;
        return true;
    }
    switch (requestFunction(received.request)) {
    case FN_REGISTER_CLIENT:
    case FN_REGISTER_EVENT:
    case FN_MODIFY_EVENT:
        (void)sendQuietly(service, client, encodeConfirmation({-1}));  // the peer goes either way
        break;
    case FN_STATUS:
        // The same -1, in the status answer's own form.
        (void)sendQuietly(service, client, encodeStatusCount({-1}));
        break;
    default:
        break;
    }
    logUntrustedEnded(service, client->peerPid, client->peerUid);
    return false;
}

}  // namespace ambassador
