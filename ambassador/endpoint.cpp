// The client endpoint: the listening socket, the start of the service, and the client listener
// thread, which accepts clients and reads their requests.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>

#include "ambassador/ambassador.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_comm.h"
#include "messages/buffer.h"
#include "platform/event_wait.h"
#include "platform/peer_credentials.h"

std::atomic<bool> ambassadorRunning{false};
std::atomic<bool> clientListenerRunning{false};
std::atomic<bool> clientTalkerRunning{false};

int listenSocket = -1;
int clientKqueue = -1;
MessageSender* clientSender = nullptr;
MessageGetter* clientGetter = nullptr;
EventQueue* toKernelQueue = nullptr;
EventQueue* toClientsQueue = nullptr;

std::thread clientListener;
std::thread clientTalker;
std::mutex clientThreadsLock;

namespace {

constexpr int CODEC_BUFFER_SIZE = 4096;
constexpr int LISTEN_BACKLOG = 5;
constexpr int WAIT_LIMIT_MS = 1000;
// Connections accepted in one pass at most; the level-triggered wait reports the rest at once,
// and other clients get their turn in between.
constexpr int ACCEPTS_PER_PASS = 64;

uint64_t clientSerial = 0;

void acceptClients()
{
    for (int accepted = 0; accepted < ACCEPTS_PER_PASS; ++accepted) {
        const int socket = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket == -1) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                logLine(stderr, "[quorind] ERROR (%d): couldn't accept client: %s\n", __LINE__, strerror(errno));
            }
            return;
        }
        if (prepareClientSocket(socket) == -1) {
            logLine(stderr, "[quorind] ERROR (%d): couldn't set up client socket: %s\n", __LINE__, strerror(errno));
            close(socket);
            continue;
        }
        addClient(socket);
    }
}

void runClientListener()
{
    const int wait = createEventWait();
    if (wait == -1) {
        logLine(stderr, "[quorind] ERROR (%d): kqueue: %s\n", __LINE__, strerror(errno));
    } else {
        // Under the lock: a shutdown that came first has closed the listening socket already.
        registryLock.lock();
        clientKqueue = wait;
        if (listenSocket != -1) {
            addReadWatch(wait, listenSocket, LISTEN_WATCH);
        }
        registryLock.unlock();
        clientListenerRunning = true;

        while (ambassadorRunning) {
            WaitEvent event{};
            const int count = waitForEvent(wait, &event, WAIT_LIMIT_MS);
            if (count == -1) {
                logLine(stderr, "[quorind] ERROR (%d): kevent: %s\n", __LINE__, strerror(errno));
                break;
            }
            if (count == 0) {
                continue;
            }
            registryLock.lock();
            // Once the shutdown has begun, its removal owns the clients: no new one is accepted
            // after it, and none is read.
            const bool end = !ambassadorRunning || handleWaitEvent(event);
            registryLock.unlock();
            if (end) {
                break;
            }
        }
    }

    clientListenerRunning = false;
    shutdownAmbassador();
    registryLock.lock();
    releaseClientWait(CLIENT_WAIT_LISTENER_DONE);
    registryLock.unlock();
    stopKEXTComm();
}

}  // namespace

bool handleWaitEvent(const WaitEvent& event)
{
    if (event.userData == LISTEN_WATCH) {
        if ((event.flags & WAIT_EOF) != 0) {
            return true;
        }
        if ((event.flags & WAIT_ERROR) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): Ambassador: listen sock error: %s\n", __LINE__,
                    strerror(static_cast<int>(event.data)));
            return true;
        }
        if (static_cast<int32_t>(event.data) >= 1) {
            acceptClients();
        }
        return false;
    }

    ClientRecord* client = clientOfWatch(event.userData);
    if (client == nullptr) {
        // The client talker removed this client between the wait and the lock.
        return false;
    }
    if ((event.flags & WAIT_EOF) != 0) {
        removeClient(client);
    } else if ((event.flags & WAIT_ERROR) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): Ambassador: client error: %s\n", __LINE__,
                strerror(static_cast<int>(event.data)));
        removeClient(client);
    } else if (readClientMessages(client) == REMOVE_CLIENT) {
        removeClient(client);
    }
    return false;
}

void setAmbassadorQueues(EventQueue* toKernel, EventQueue* toClients)
{
    toKernelQueue = toKernel;
    toClientsQueue = toClients;
}

int createClientCodec()
{
    if (clientSender == nullptr) {
        clientSender = createMessageSender(CODEC_BUFFER_SIZE, static_cast<int>(defaultByteOrder()), clientSend);
    }
    if (clientGetter == nullptr) {
        clientGetter = createMessageGetter(CODEC_BUFFER_SIZE, static_cast<int>(defaultByteOrder()), clientReceive);
    }
    return clientSender != nullptr && clientGetter != nullptr ? 0 : -1;
}

uint64_t clientWatchData(const ClientRecord* client)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(client->slot)) << 32 |
           static_cast<uint32_t>(client->serial);
}

ClientRecord* clientOfWatch(uint64_t userData)
{
    const size_t slot = static_cast<size_t>(userData >> 32);
    if (slot >= clientSlots.size() || clientSlots[slot] == nullptr) {
        return nullptr;
    }
    ClientRecord* client = clientSlots[slot];
    return static_cast<uint32_t>(client->serial) == static_cast<uint32_t>(userData) ? client : nullptr;
}

ClientRecord* addClient(int socket)
{
    auto* client = new ClientRecord;
    client->socket = socket;
    client->serial = ++clientSerial;
    if (getPeerPid(socket, &client->peerPid) == -1) {
        // Without the peer's pid no FN_REGISTER_CLIENT can match it, and each is refused.
        logLine(stderr, "[quorind] WARNING (%d): couldn't get client's pid: %s\n", __LINE__, strerror(errno));
        client->peerPid = 0;
    }

    size_t slot = 0;
    while (slot < clientSlots.size() && clientSlots[slot] != nullptr) {
        ++slot;
    }
    if (slot == clientSlots.size()) {
        clientSlots.push_back(client);
    } else {
        clientSlots[slot] = client;
    }
    client->slot = static_cast<int32_t>(slot);

    if (clientKqueue != -1) {
        addReadWatch(clientKqueue, socket, clientWatchData(client));
    }
    return client;
}

int openAmbassadorSocket()
{
    sockaddr_un address{};
    const size_t pathLength = strlen(CLIENT_SOCKET_PATH);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, CLIENT_SOCKET_PATH, pathLength + 1);
    // The family field and the path without its terminator (Linux has no length byte).
    const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);

    // Non-blocking so that the listener accepts until none is left without ever blocking.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't create domain socket: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    registryLock.lock();
    listenSocket = socket;
    registryLock.unlock();

    // An earlier run may have left its socket file behind.
    unlink(CLIENT_SOCKET_PATH);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), addressLength) == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't bind domain socket: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    if (listen(socket, LISTEN_BACKLOG) == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't listen on domain socket: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    chmod(CLIENT_SOCKET_PATH, 0777);

    registryLock.lock();
    const int result = createClientCodec();
    registryLock.unlock();
    if (result == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't create client sender and getter\n", __LINE__);
    }
    return result;
}

int startAmbassador(EventQueue* toKernel, EventQueue* toClients)
{
    setAmbassadorQueues(toKernel, toClients);
    registryLock.lock();
    resetClientWait();
    registryLock.unlock();
    ambassadorRunning = true;

    if (openAmbassadorSocket() == 0) {
        bool listenerStarted = false;
        try {
            std::lock_guard<std::mutex> guard(clientThreadsLock);
            clientListener = std::thread(runClientListener);
            listenerStarted = true;
            clientTalker = std::thread(runClientTalker);
            return 0;
        } catch (const std::system_error&) {
            if (!listenerStarted) {
                logLine(stderr, "[quorind] ERROR (%d): Ambassador: couldn't start listener!\n", __LINE__);
            } else {
                logLine(stderr, "[quorind] ERROR (%d): Ambassador: couldn't start talker!\n", __LINE__);
            }
        }
    }
    stopAmbassador();
    return -1;
}
