// SPDX-License-Identifier: Apache-2.0
// The kernel channel's connection, handshake and stop.
//
// The start and the stop run on the stop's owner only. A stop signal during the start can only
// interrupt it (interruptKEXTComm): a descriptor made after the interrupt is shut down at once,
// so that every later step of the start fails and the owner's stop finds nothing blocked. The
// interrupt reaches only the start's steps: once the kernel threads are about to run, the working
// sockets are left alone and the owner, which has recorded the stop, runs the orderly stop.

#include "kextcomm/kext_comm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "kextcomm/kext_channel.h"
#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "wire/kernel_forms.h"
#include "platform/kernel_control.h"
#include "platform/peer_credentials.h"
#include "platform/run_command.h"
#include "platform/unix_socket.h"

namespace kextcomm {

namespace {

// A descriptor made during the start joins the channel; after an interrupt it is shut down at
// once, so that the step that uses it fails.
void adoptSocket(KEXTComm* channel, UniqueFd* slot, int socket)
{
    PLockGuard guard(channel->socketLock);
    slot->reset(socket);
    if (channel->interrupted) {
        interruptSocket(socket);
    }
}

bool wasInterrupted(KEXTComm* channel)
{
    PLockGuard guard(channel->socketLock);
    return channel->interrupted;
}

// Ends the part of the start that an interrupt may cut short: from here on the sockets work and
// the kernel threads use them, so a stop signal is left to the owner's orderly stop. False when an
// interrupt came first (a step may have succeeded on a socket that was being shut down).
bool closeStartWindow(KEXTComm* channel)
{
    PLockGuard guard(channel->socketLock);
    channel->starting = false;
    return !channel->interrupted;
}

void shutDownSockets(KEXTComm* channel) REQUIRES(channel->socketLock)
{
    for (const UniqueFd* socket : {&channel->sendSocket, &channel->receiveSocket}) {
        if (socket->valid()) {
            interruptSocket(socket->get());
        }
    }
}

// A failed connect of one of the two connections, logged in one line. A peer refused for who it
// is gets its pid and uid named, so that whoever posed as the kernel side can be found.
void logConnectFailure(int line, const char* which, int socket)
{
    const int error = errno;
    PeerCredentials peer;
    if (error == EPERM && getPeerCredentials(socket, &peer) == 0) {
        logLevelLine(stderr, LogLevel::Error, line,
                     "failed to connect %s to kern ctl: refused pid %d (uid %u), not root\n", which,
                     static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
    } else {
        logLevelLine(stderr, LogLevel::Error, line, "failed to connect %s to kern ctl: %s\n", which, strerror(error));
    }
}

// 0, or -1 after logging the failing step.
int openKEXTSockets(KEXTComm* channel, ControlAddress* address)
{
    const int sendFd = createControlSocket();
    if (sendFd == -1) {
        QUORIND_ERROR("couldn't create send socket: %s\n", strerror(errno));
        return -1;
    }
    adoptSocket(channel, &channel->sendSocket, sendFd);
    const int receiveFd = createControlSocket();
    if (receiveFd == -1) {
        QUORIND_ERROR("couldn't create recv socket: %s\n", strerror(errno));
        return -1;
    }
    adoptSocket(channel, &channel->receiveSocket, receiveFd);
    // Every wait of the start is bounded; the bound goes once the kernel threads take over.
    for (const int socket : {sendFd, receiveFd}) {
        if (setSocketTimeLimit(socket, HANDSHAKE_STEP_LIMIT_MS) != 0) {
            QUORIND_ERROR("couldn't bound the handshake's waits: %s\n", strerror(errno));
            return -1;
        }
    }

    *address = ControlAddress{};
    if (lookupControl(channel->sendSocket.get(), KEXT_CONTROL_NAME, address) != 0) {
        QUORIND_ERROR("ioctl couldn't get ID for kernel control: %s\n", strerror(errno));
        return -1;
    }
    address->unit = 0;
    if (connectControl(channel->sendSocket.get(), address) != 0 || wasInterrupted(channel)) {
        logConnectFailure(__LINE__, "sendsock", channel->sendSocket.get());
        return -1;
    }
    if (createChannelCodec(channel) != 0) {
        // The codec has logged why; a channel without them cannot speak.
        return -1;
    }
    channel->ownPid = static_cast<int32_t>(getpid());
    return 0;
}

// Starts one kernel thread; false when it could not be created.
bool startKernelThread(std::thread* thread, void (*body)(KEXTComm*), KEXTComm* channel)
{
    try {
        *thread = std::thread(body, channel);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int connectKEXTListener(KEXTComm* channel, const ControlAddress* address)
{
    if (connectControl(channel->receiveSocket.get(), address) != 0 || wasInterrupted(channel)) {
        logConnectFailure(__LINE__, "recvsock", channel->receiveSocket.get());
        return -1;
    }
    // From here on every message of the kernel extension arrives on the receive connection.
    channel->reading.socket = channel->receiveSocket.get();
    if (sendForm(channel->sender.get(), encodeKernelInstallListener(KernelInstallListener{})) != 0) {
        QUORIND_ERROR("couldn't install listener\n");
        return -1;
    }
    // The listener waits for the kernel extension's next message as long as the channel lives
    // (a watched kernel side's a period at a time, between looks at it), and the talker's writes
    // wait for room as they always may.
    const bool watched = beginKernelSideWatch(&channel->watch, channel->sendSocket.get(), channel->kernelBeats);
    channel->reading.watch = watched ? &channel->watch : nullptr;
    for (const UniqueFd* socket : {&channel->sendSocket, &channel->receiveSocket}) {
        const int limit = watched && socket == &channel->receiveSocket ? KERNEL_WATCH_PERIOD_MS : 0;
        if (setSocketTimeLimit(socket->get(), limit) != 0) {
            QUORIND_ERROR("KEXTComm: couldn't lift the start's time limit: %s\n", strerror(errno));
            return -1;
        }
    }
    if (!closeStartWindow(channel)) {
        QUORIND_ERROR("KEXTComm: start interrupted\n");
        return -1;
    }
    if (!startKernelThread(&channel->talker, runKernelTalker, channel)) {
        QUORIND_ERROR("KEXTComm: couldn't start talker!\n");
        return -1;
    }
    if (!startKernelThread(&channel->listener, runKernelListener, channel)) {
        QUORIND_ERROR("KEXTComm: couldn't start listener!\n");
        return -1;
    }
    return 0;
}

// What the talker left in its queue will never be sent: each item that a confirmation waits for
// is reported failed; answers and withdrawals end with the kernel side they were meant for.
void failQueuedItems(KEXTComm* channel)
{
    if (channel->links.toKernel == nullptr) {
        return;
    }
    ToKernelItem item;
    while (channel->links.toKernel->tryTake(&item)) {
        if (const OwedConfirmation* owed = owedBy(item)) {
            // A client service that has ended confirms nothing any more.
            (void)push(channel->links.toClients, ToClientsItem(KernelOutcome{*owed, false}));
        }
    }
}

// What the kernel side has not answered by now it never will: nothing of it is confirmed.
void failAwaitedResults(KEXTComm* channel)
{
    std::deque<KEXTComm::AwaitedResult> left;
    {
        MutexGuard guard(channel->awaitingLock);
        left.swap(channel->awaiting);
    }
    for (const KEXTComm::AwaitedResult& awaited : left) {
        if (awaited.owed.client != 0 && channel->links.toClients != nullptr) {
            // A client service that has ended confirms nothing any more.
            (void)push(channel->links.toClients, ToClientsItem(KernelOutcome{awaited.owed, false}));
        }
    }
}

// The protocol message opens the handshake; what a lost kernel side passed rides with its bytes
// to the one that takes over (kernel_keeper.h). Its bytes are the same either way.
int sendProtocol(KEXTComm* channel, int32_t protocol)
{
    int orphaned[PASSED_DESCRIPTORS_LIMIT];
    const int count = copyOrphanedDescriptors(&channel->keeper, orphaned, PASSED_DESCRIPTORS_LIMIT);
    const MessagePtr message = encodeKernelProtocol(KernelProtocol{protocol});
    if (count == 0) {
        return sendForm(channel->sender.get(), message);
    }
    MessageBytes bytes;
    SenderPtr encoder(createMessageSender(KEXT_BUFFER_SIZE, static_cast<int>(defaultByteOrder()), appendToMessageBytes));
    int result = -1;
    if (encoder != nullptr) {
        encoder->context = reinterpret_cast<int64_t>(&bytes);
        result = sendForm(encoder.get(), message);
    }
    size_t done = 0;
    while (result == 0 && done < bytes.size()) {
        const ssize_t sent = done == 0 ? sendWithDescriptors(channel->sendSocket.get(), bytes.data(), bytes.size(), orphaned, count)
                                       : sendWithoutSignal(channel->sendSocket.get(), bytes.data() + done, bytes.size() - done);
        if (sent <= 0) {
            result = -1;
            break;
        }
        done += static_cast<size_t>(sent);
    }
    for (int index = 0; index < count; ++index) {
        close(orphaned[index]);
    }
    return result;
}

}  // namespace

int createChannelCodec(KEXTComm* channel)
{
    const int order = static_cast<int>(defaultByteOrder());
    channel->sender.reset(createMessageSender(KEXT_BUFFER_SIZE, order, kextSend));
    channel->getter.reset(createMessageGetter(KEXT_BUFFER_SIZE, order, kextReceive));
    channel->batchSender.reset(createMessageSender(KEXT_BUFFER_SIZE, order, appendToMessageBytes));
    if (channel->sender == nullptr || channel->getter == nullptr || channel->batchSender == nullptr) {
        return -1;
    }
    channel->batchSender->context = reinterpret_cast<int64_t>(&channel->outgoing);
    channel->sender->context = channel->sendSocket.get();
    // The kernel extension answers the handshake on the connection the daemon sends on.
    channel->reading = KernelReading{channel->sendSocket.get(), nullptr};
    channel->getter->context = reinterpret_cast<int64_t>(&channel->reading);
    return 0;
}

int performHandshake(KEXTComm* channel)
{
    MessageSender* sender = channel->sender.get();
    MessageGetter* getter = channel->getter.get();
    const int32_t protocol = KEXT_PROTOCOL_VERSION;
    if (sendProtocol(channel, protocol) != 0) {
        QUORIND_ERROR("handshake send proto\n");
        return -1;
    }
    int32_t challenge = 0;
    if (getMessageNumber(getter, TYPE_INT, &challenge) != 0) {
        QUORIND_ERROR("handshake get challenge\n");
        return -1;
    }
    const auto response = static_cast<int32_t>(static_cast<uint32_t>(challenge) | channel->handshakeMask);
    if (sendForm(sender, encodeKernelResponse(KernelResponse{response})) != 0) {
        QUORIND_ERROR("handshake send response\n");
        return -1;
    }
    // Descriptors come with the result's bytes or not at all; they are taken before the bytes
    // are read, which would drop them.
    int passed[PASSED_DESCRIPTORS_LIMIT];
    const int passedCount = bufferedMessageBytes(getter) == 0
                                ? peekPassedDescriptors(channel->sendSocket.get(), passed, PASSED_DESCRIPTORS_LIMIT)
                                : 0;
    if (passedCount > 0 && keepPassedDescriptors(&channel->keeper, passed, passedCount) != 0) {
        QUORIND_WARNING("couldn't keep what the kernel extension passed: %s\n", strerror(errno));
    }
    int8_t result = 0;
    if (passedCount < 0 || getMessageNumber(getter, TYPE_BYTE, &result) != 0) {
        QUORIND_ERROR("handshake get result\n");
        return -1;
    }
    if (result != 1) {
        QUORIND_ERROR("handshake denied\n");
        return -1;
    }
    const int32_t features = readKernelFeatures(channel);
    channel->kernelConfirms = (features & KEXT_FEATURE_REGISTRATION_RESULTS) != 0;
    channel->kernelBeats = (features & KEXT_FEATURE_HEARTBEAT) != 0;
    return 0;
}

int32_t readKernelFeatures(KEXTComm* channel)
{
    MessageGetter* getter = channel->getter.get();
    // A kernel side that announces its features does so in the write of the handshake's result,
    // so they are here by now or never come: no wait.
    if (bufferedMessageBytes(getter) == 0) {
        char byte = 0;
        ssize_t got = 0;
        do {
            got = recv(channel->sendSocket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (got == -1 && errno == EINTR);
        if (got != 1) {
            return 0;
        }
    }
    Message* message = getMessage(getter, nullptr);
    if (message == nullptr) {
        return 0;
    }
    KernelFeatures features;
    if (decodeKernelFeatures(message, &features) != WireError::NONE) {
        features.bits = 0;  // Any other message: this kernel side announces nothing.
    }
    releaseMessage(&message);
    return features.bits;
}

int kextSend(const void* data, size_t length, MessageSender* sender)
{
    const ssize_t sent = sendWithoutSignal(static_cast<int>(sender->context), data, length);
    if (sent == -1) {
        QUORIND_ERROR("sending data: %s\n", strerror(errno));
        return -1;
    }
    return static_cast<int>(sent);
}

int kextReceive(void* space, size_t room, MessageGetter* getter)
{
    const KernelReading* reading = reinterpret_cast<const KernelReading*>(getter->context);
    ssize_t received = 0;
    for (;;) {
        received = receiveRetrying(reading->socket, space, room);
        if (reading->watch == nullptr) {
            break;
        }
        // A wait of a whole period that brought nothing, or one that did now and then: the
        // kernel side is looked at; then the wait goes on (an ended side ends its stream).
        const bool drained = received == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
        lookAtKernelSide(reading->watch, drained);
        if (!drained) {
            break;
        }
    }
    if (received == -1) {
        QUORIND_ERROR("getting data: %s\n", strerror(errno));
        return -1;
    }
    if (received == 0) {
        return -1;  // The kernel extension closed the connection; the getter must not call again.
    }
    return static_cast<int>(received);
}

}  // namespace kextcomm

using namespace kextcomm;

KEXTComm::~KEXTComm()
{
    // The owner has stopped the channel; this only covers a channel that was never started.
    stopKEXTComm(this);
}

int startKEXTComm(KEXTComm* channel)
{
    channel->open = true;
    channel->stopping = false;
    channel->corruptBudget = CORRUPT_BUDGET;
    channel->kernelConfirms = false;
    channel->kernelBeats = false;
    // No talker runs: the queue that the last stop closed takes items for this channel again.
    if (channel->links.toKernel != nullptr) {
        channel->links.toKernel->reopen();
    }

    {
        PLockGuard guard(channel->socketLock);
        channel->starting = true;
    }
    ControlAddress address{};
    int result = -1;
    if (openKEXTSockets(channel, &address) == 0 && performHandshake(channel) == 0 &&
        connectKEXTListener(channel, &address) == 0) {
        result = 0;
    }
    if (result != 0) {
        stopKEXTComm(channel);
    }
    return result;
}

void interruptKEXTComm(KEXTComm* channel)
{
    PLockGuard guard(channel->socketLock);
    channel->interrupted = true;
    if (channel->starting) {
        shutDownSockets(channel);
    }
}

void stopKEXTComm(KEXTComm* channel)
{
    if (!channel->open) {
        return;
    }
    channel->open = false;
    // A kernel side that is lost keeps what it passed gating a while longer (kernel_keeper.h).
    const bool lost = channel->links.port != nullptr && !channel->links.port->isUp();
    if (lost) {
        orphanKeptDescriptors(&channel->keeper);
    }

    // First the receiving side: the extension can send no more, and the listener reads what it
    // had sent already to its end, answering each authorization by default (the client service
    // has ended), then leaves. So every authorization the extension asked gets its answer.
    channel->stopping = true;
    if (channel->getter != nullptr) {
        PLockGuard guard(channel->socketLock);
        interruptSocket(channel->reading.socket);
    }
    if (channel->listener.joinable()) {
        channel->listener.join();
    }
    if (lost) {
        awaitKernelSideEnd(&channel->watch);
    }
    endKernelSideWatch(&channel->watch);
    channel->reading = KernelReading{};
    // Then the talker sends what is queued (within the same limit as the client service's own
    // wait) and ends with its queue. A channel that is lost sends nothing more: no wait.
    ToKernelQueue* toKernel = channel->links.toKernel;
    const bool up = channel->links.port == nullptr || channel->links.port->isUp();
    if (toKernel != nullptr) {
        if (up) {
            toKernel->waitDrained(std::chrono::milliseconds(TALKER_DRAIN_LIMIT_MS));
        }
        toKernel->close();
    }
    {
        PLockGuard guard(channel->socketLock);
        shutDownSockets(channel);
    }
    if (channel->talker.joinable()) {
        channel->talker.join();
    }
    failQueuedItems(channel);
    failAwaitedResults(channel);
    {
        // The next start begins afresh: an interrupt of this one has been acted on.
        PLockGuard guard(channel->socketLock);
        channel->sendSocket.reset();
        channel->receiveSocket.reset();
        channel->starting = false;
        channel->interrupted = false;
    }
    channel->sender.reset();
    channel->getter.reset();
    channel->batchSender.reset();
    // Only once both connections are closed: the kernel extension cannot be unloaded while the
    // daemon still holds a connection to it.
    runKEXTCommand(KEXT_UNLOAD_COMMAND, -1);
    if (!lost) {
        stopKernelKeeper(&channel->keeper);
    }
}

int runKEXTCommand(const char* command, int cancel)
{
    const int status = runBoundedCommand(command, KEXT_COMMAND_LIMIT_MS, cancel);
    if (status == -1 && errno == ETIMEDOUT) {
        QUORIND_WARNING("%s did not finish within %d ms; ended it\n", command, KEXT_COMMAND_LIMIT_MS);
    } else if (status == -1 && errno == ECANCELED) {
        QUORIND_WARNING("%s ended: quorind is stopping\n", command);
    } else if (status == -1) {
        QUORIND_WARNING("couldn't run %s: %s\n", command, strerror(errno));
    }
    return status;
}
