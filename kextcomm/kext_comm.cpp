// The kernel channel's connection, handshake and stop.
//
// Stop discipline. A stop may run on any thread, at any moment of the start or of the running
// channel, and several may run at once. The first close (closeKEXTChannel) is decided by one
// exchange of kextCommRunning; the rest of a stop (joining the kernel threads, clearing
// keepRunning, waking main) is done once by whoever first exchanges stopClaimed after the
// channel was started. No lock is held while a thread is joined. The kernel listener is not
// joined by a stop while it waits for the client threads inside stopAmbassador, since the
// client listener's own stop is what it waits for; main joins it at the end (reapKEXTComm).

#include "kextcomm/kext_comm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include "core/lifecycle.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "platform/kernel_control.h"
#include "platform/run_command.h"

std::atomic<bool> kextCommRunning{false};
std::atomic<bool> kextListenerRunning{false};
std::atomic<bool> kextTalkerRunning{false};

namespace kextcomm {

std::mutex channelLock;
int sendSocket = -1;
int receiveSocket = -1;
int currentReceiveSocket = -1;
MessageSender* kextSender = nullptr;
MessageGetter* kextGetter = nullptr;
int32_t ownPid = 0;
uint32_t handshakeMask = DEFAULT_HANDSHAKE_MASK;
EventQueue* toKernelQueue = nullptr;
EventQueue* toClientsQueue = nullptr;
std::atomic<int> channelUsers{0};
KernelThread kextTalkerThread;
KernelThread kextListenerThread;
std::atomic<bool> listenerAwaitsClients{false};
std::atomic<int> corruptBudget{CORRUPT_BUDGET};

namespace {

// Set (under channelLock, with kextCommRunning) when a start begins; a stop before it does nothing.
std::atomic<bool> channelStarted{false};
// Whoever exchanges it first after the channel closed finishes the stop.
std::atomic<bool> stopClaimed{false};
// The control address, filled by openKEXTSockets and used by both connects.
ControlAddress controlAddress{};

// Shuts down the descriptors that are open; channelLock held. A connection shut down for both
// directions wakes a receive blocked on it (close alone does not on Linux) and shows the peer
// the end of the stream.
void shutDownSockets()
{
    if (sendSocket != -1) {
        shutdown(sendSocket, SHUT_RDWR);
    }
    if (receiveSocket != -1) {
        shutdown(receiveSocket, SHUT_RDWR);
    }
}

// A descriptor made during the start joins the channel only while the start has not been
// stopped; otherwise it is closed at once and the start fails at this step.
bool adoptSocket(int* slot, int socket)
{
    std::lock_guard<std::mutex> guard(channelLock);
    if (!kextCommRunning) {
        close(socket);
        return false;
    }
    *slot = socket;
    return true;
}

// After a connect: a stop that came while the socket was still unconnected could not shut it
// down, so the start does it itself and fails.
bool stillOpening()
{
    std::lock_guard<std::mutex> guard(channelLock);
    if (!kextCommRunning) {
        shutDownSockets();
        return false;
    }
    return true;
}

bool mayJoin(const KernelThread& thread)
{
    return thread.started && thread.id != std::this_thread::get_id();
}

void joinThread(KernelThread& thread)
{
    if (mayJoin(thread) && !thread.joinClaimed.exchange(true)) {
        thread.handle.join();
    }
}

enum class ThreadStart { Started, Stopped, Failed };

// Starts one kernel thread that holds a use of the channel, unless a stop came first.
ThreadStart startKernelThread(KernelThread& thread, void (*entry)())
{
    std::lock_guard<std::mutex> guard(channelLock);
    if (!kextCommRunning) {
        return ThreadStart::Stopped;
    }
    channelUsers.fetch_add(1);
    try {
        thread.handle = std::thread(entry);
    } catch (const std::system_error&) {
        channelUsers.fetch_sub(1);
        return ThreadStart::Failed;
    }
    thread.id = thread.handle.get_id();
    thread.started = true;
    return ThreadStart::Started;
}

int sendNumber(int type, const void* value, int function)
{
    Message* message = createMessage(type, value);
    if (message == nullptr) {
        return -1;
    }
    setMessageFunction(message, function);
    const int result = sendMessage(kextSender, message);
    releaseMessage(&message);
    return result;
}

}  // namespace

bool closeKEXTChannel()
{
    {
        std::lock_guard<std::mutex> guard(channelLock);
        if (!kextCommRunning.exchange(false)) {
            return false;
        }
        shutDownSockets();
    }
    runShellCommand(KEXT_UNLOAD_COMMAND);
    return true;
}

void leaveKEXTChannel()
{
    if (channelUsers.fetch_sub(1) != 1) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(channelLock);
        if (sendSocket != -1) {
            close(sendSocket);
        }
        if (receiveSocket != -1) {
            close(receiveSocket);
        }
        sendSocket = -1;
        receiveSocket = -1;
        currentReceiveSocket = -1;
    }
    if (kextSender != nullptr) {
        releaseMessageSender(&kextSender);
    }
    if (kextGetter != nullptr) {
        releaseMessageGetter(&kextGetter);
    }
    kextSender = nullptr;
    kextGetter = nullptr;
}

int performHandshake()
{
    const int32_t protocol = KEXT_PROTOCOL_VERSION;
    if (sendNumber(TYPE_INT, &protocol, FN_PROTOCOL) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): handshake send proto\n", __LINE__);
        return -1;
    }
    int32_t challenge = 0;
    if (getMessageNumber(kextGetter, TYPE_INT, &challenge) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): handshake get challenge\n", __LINE__);
        return -1;
    }
    const int32_t response = static_cast<int32_t>(static_cast<uint32_t>(challenge) | handshakeMask);
    if (sendNumber(TYPE_INT, &response, FN_HANDSHAKE_RESPONSE) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): handshake send response\n", __LINE__);
        return -1;
    }
    int8_t result = 0;
    if (getMessageNumber(kextGetter, TYPE_BYTE, &result) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): handshake get result\n", __LINE__);
        return -1;
    }
    if (result != 1) {
        logLine(stderr, "[quorind] ERROR (%d): handshake denied\n", __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace kextcomm

using namespace kextcomm;

int openKEXTSockets()
{
    const int sendFd = createControlSocket();
    if (sendFd == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't create send socket: %s\n", __LINE__,
                strerror(errno));
        return -1;
    }
    if (!adoptSocket(&sendSocket, sendFd)) {
        return -1;
    }
    const int receiveFd = createControlSocket();
    if (receiveFd == -1) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't create recv socket: %s\n", __LINE__,
                strerror(errno));
        return -1;
    }
    if (!adoptSocket(&receiveSocket, receiveFd)) {
        return -1;
    }

    controlAddress = ControlAddress{};
    if (lookupControl(sendSocket, KEXT_CONTROL_NAME, &controlAddress) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): ioctl couldn't get ID for kernel control: %s\n",
                __LINE__, strerror(errno));
        return -1;
    }
    controlAddress.unit = 0;
    if (connectControl(sendSocket, &controlAddress) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): failed to connect sendsock to kern ctl: %s\n",
                __LINE__, strerror(errno));
        return -1;
    }
    if (!stillOpening()) {
        return -1;
    }

    kextSender = createMessageSender(KEXT_BUFFER_SIZE, static_cast<int>(defaultByteOrder()), kextSend);
    kextGetter = createMessageGetter(KEXT_BUFFER_SIZE, static_cast<int>(defaultByteOrder()), kextReceive);
    if (kextSender == nullptr || kextGetter == nullptr) {
        // The codec has logged why; a channel without them cannot speak.
        return -1;
    }
    ownPid = static_cast<int32_t>(getpid());
    return 0;
}

int connectKEXTListener()
{
    if (connectControl(receiveSocket, &controlAddress) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): failed to connect recvsock to kern ctl: %s\n",
                __LINE__, strerror(errno));
        return -1;
    }
    if (!stillOpening()) {
        return -1;
    }
    currentReceiveSocket = receiveSocket;

    Message* install = createMessage(TYPE_NULL, nullptr);
    int sent = -1;
    if (install != nullptr) {
        setMessageFunction(install, FN_INSTALL_LISTENER);
        sent = sendMessage(kextSender, install);
        releaseMessage(&install);
    }
    if (sent != 0) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't install listener\n", __LINE__);
        return -1;
    }

    // A stop that came during the start has its own reason; only a thread that could not be
    // created is this step's failure.
    const ThreadStart talker = startKernelThread(kextTalkerThread, kextTalker);
    if (talker == ThreadStart::Failed) {
        logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't start talker!\n", __LINE__);
    }
    if (talker != ThreadStart::Started) {
        return -1;
    }
    const ThreadStart listener = startKernelThread(kextListenerThread, kextListener);
    if (listener == ThreadStart::Failed) {
        logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't start listener!\n", __LINE__);
    }
    return listener == ThreadStart::Started ? 0 : -1;
}

int startKEXTComm(EventQueue* toKernel, EventQueue* toClients)
{
    toKernelQueue = toKernel;
    toClientsQueue = toClients;
    // The start is the first user of the channel; the kernel threads join it as they start.
    channelUsers = 1;
    listenerAwaitsClients = false;
    for (KernelThread* thread : {&kextTalkerThread, &kextListenerThread}) {
        thread->started = false;
        thread->joinClaimed = false;
    }
    {
        std::lock_guard<std::mutex> guard(channelLock);
        stopClaimed = false;
        channelStarted = true;
        kextCommRunning = true;
    }

    int result = -1;
    if (loadHandshakeMask(HANDSHAKE_MASK_FILE, &handshakeMask) == 0 && openKEXTSockets() == 0) {
        // The kernel extension answers the handshake on the connection the daemon sends on.
        currentReceiveSocket = sendSocket;
        if (performHandshake() == 0 && connectKEXTListener() == 0) {
            result = 0;
        }
    }
    if (result != 0) {
        stopKEXTComm();
    }
    leaveKEXTChannel();
    return result;
}

void stopKEXTComm()
{
    closeKEXTChannel();
    if (!channelStarted || stopClaimed.exchange(true)) {
        return;
    }
    if (!listenerAwaitsClients) {
        joinThread(kextListenerThread);
    }
    joinThread(kextTalkerThread);
    keepRunning = false;
    stopCondition.signalCondition();
}

void reapKEXTComm()
{
    stopKEXTComm();
    joinThread(kextListenerThread);
    joinThread(kextTalkerThread);
}

int kextSend(const void* data, size_t length, MessageSender* /*sender*/)
{
    ssize_t sent = 0;
    do {
        sent = send(sendSocket, data, length, MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    if (sent == -1) {
        logLine(stderr, "[quorind] ERROR (%d): sending data: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    return static_cast<int>(sent);
}

int kextReceive(void* space, size_t room, MessageGetter* /*getter*/)
{
    ssize_t received = 0;
    do {
        received = recv(currentReceiveSocket, space, room, 0);
    } while (received == -1 && errno == EINTR);
    if (received == -1) {
        logLine(stderr, "[quorind] ERROR (%d): getting data: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    if (received == 0) {
        return -1;  // The kernel extension closed the connection; the getter must not call again.
    }
    return static_cast<int>(received);
}
