// SPDX-License-Identifier: Apache-2.0
#include "e2e/harness/fake_kext.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "kext/control_listener.h"

namespace e2e {

namespace {

const Bytes kProtocolBytes = {0x44, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};
const Bytes kInstallListenerBytes = {0x41, 0x00, 0x00};

// Built without the codec, so that the handshake can compare the codec's output with an
// independent encoding: 0x00C0FFEE gives EE FF C0 00.
Bytes littleEndian(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The stand-in's own way of serving the control (kext/control_listener.h), in the sandbox's /run.
int listenOnControl(int* lock)
{
    ControlListener listener;
    int32_t holder = 0;
    if (openControlListener(KEXT_CONTROL_NAME, &listener, &holder) != 0) {
        return -1;
    }
    *lock = listener.lock;
    // This side waits in accept for the daemon's second connection, so the listener blocks.
    const int flags = fcntl(listener.socket, F_GETFL);
    if (flags == -1 || fcntl(listener.socket, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        closeControlListener(KEXT_CONTROL_NAME, &listener);
        return -1;
    }
    return listener.socket;
}

}  // namespace

FakeKext::FakeKext(Sandbox* recordTo) : sandbox(recordTo) {}

FakeKext::~FakeKext()
{
    stop();
}

std::string FakeKext::start(const KextScript& kextScript)
{
    const std::string codecFault = checkWorkedExamples();
    if (!codecFault.empty()) {
        return "the codec disagrees with the wire format: " + codecFault;
    }
    script = kextScript;
    listenFd = listenOnControl(&lockFd);
    if (listenFd == -1) {
        return std::string("listening on the kernel control name: ") + strerror(errno);
    }
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd == -1) {
        return std::string("eventfd: ") + strerror(errno);
    }
    if (sandbox != nullptr) {
        sandbox->setUnloadHook([this] { drain(); });
    }
    service = std::thread([this] { serve(); });
    return "";
}

void FakeKext::stop()
{
    if (sandbox != nullptr) {
        sandbox->setUnloadHook(nullptr);
    }
    if (service.joinable()) {
        stopping = true;
        const uint64_t one = 1;
        (void)!write(stopFd, &one, sizeof one);
        service.join();
    }
    if (listenFd != -1) {
        ControlListener listener;
        listener.socket = listenFd;
        listener.lock = lockFd;
        closeControlListener(KEXT_CONTROL_NAME, &listener);
        listenFd = -1;
        lockFd = -1;
    }
    for (int* fd : {&listenFd, &stopFd}) {
        if (*fd != -1) {
            close(*fd);
            *fd = -1;
        }
    }
    for (std::atomic<int>* fd : {&sendFd, &receiveFd}) {
        const int open = fd->exchange(-1);
        if (open != -1) {
            close(open);
        }
    }
}

// The condition is evaluated with stateLock held, so it must read members directly; calling
// receipts() or faults() inside it would lock the same mutex twice. A condition that already holds
// returns at once.
bool FakeKext::waitFor(Limit limit, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> guard(stateLock);
    return changed.wait_for(guard, limit, done);
}

bool FakeKext::waitForHandshake(Limit limit)
{
    return waitFor(limit, [this] { return passed.load(); });
}

// Becomes true on failure as well, so a test that expects a refusal should wait here:
// waitForHandshake() would use up its whole limit.
bool FakeKext::waitForHandshakeEnd(Limit limit)
{
    return waitFor(limit, [this] { return handshakeEnded.load(); });
}

std::optional<uint32_t> FakeKext::response() const
{
    std::lock_guard<std::mutex> guard(stateLock);
    return responseValue;
}

std::vector<std::string> FakeKext::faults() const
{
    std::lock_guard<std::mutex> guard(stateLock);
    return faultList;
}

std::vector<KextReceipt> FakeKext::receipts() const
{
    std::lock_guard<std::mutex> guard(stateLock);
    return receiptList;
}

bool FakeKext::waitForReceipts(size_t count, Limit limit)
{
    return waitFor(limit, [this, count] { return receiptList.size() >= count; });
}

bool FakeKext::waitForSendClosed(Limit limit)
{
    return waitFor(limit, [this] { return sendConnectionClosed.load(); });
}

int FakeKext::sendRaw(const Bytes& bytes)
{
    // The daemon may run its threads a moment before this side has read the install-listener
    // message.
    if (!waitForHandshake() || receiveFd == -1) {
        return -1;
    }
    return sendAll(receiveFd, bytes) ? 0 : -1;
}

int FakeKext::sendEvent(const EventSpec& report)
{
    return sendRaw(encodeEventReport(report));
}

int FakeKext::sendInt(int function, int32_t value)
{
    return sendRaw(encodeValue(TYPE_INT, &value, function));
}

int FakeKext::sendNull(int function)
{
    return sendRaw(encodeValue(TYPE_NULL, nullptr, function));
}

int FakeKext::sendStop()
{
    return sendNull(FN_KERNEL_STOP);
}

void FakeKext::closeReceive()
{
    if (waitForHandshake() && receiveFd != -1) {
        // Shuts the socket down but keeps the descriptor, which the service thread may be polling.
        // That thread then reads end of stream itself and records the receive connection as
        // closed, just as when the daemon closes it.
        shutdown(receiveFd, SHUT_RDWR);
    }
}

void FakeKext::record(const std::string& line)
{
    if (sandbox != nullptr) {
        sandbox->appendRecord("kext: " + line);
    }
}

void FakeKext::fault(const std::string& what)
{
    std::lock_guard<std::mutex> guard(stateLock);
    faultList.push_back(what);
    changed.notify_all();
}

// A stream socket may take only part of the bytes, so the loop continues from the count already
// sent. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
// the test process.
bool FakeKext::sendAll(int fd, const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result == -1 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

// Takes no byte beyond the count, so whatever follows a handshake message stays in the socket for
// the next reader. Timeout, stop, end of stream and errors all give false.
bool FakeKext::readExact(int fd, uint8_t* into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        // The limit applies to each poll, so it starts again after every partial read.
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(watched, 2, static_cast<int>(kDefaultLimit.count()));
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        // A stop request wins even when data is ready too.
        if (ready <= 0 || watched[1].revents != 0) {
            return false;
        }
        const ssize_t result = recv(fd, into + got, count - got, 0);
        if (result <= 0) {
            return false;
        }
        got += static_cast<size_t>(result);
    }
    return true;
}

void FakeKext::serve()
{
    pollfd watched[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // No time limit here: the daemon may connect late or never, and stop() ends the wait through
    // the eventfd.
    while (poll(watched, 2, -1) == -1 && errno == EINTR) {
    }
    if (watched[1].revents != 0) {
        return;
    }
    sendFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sendFd == -1) {
        fault(std::string("accept: ") + strerror(errno));
        return;
    }
    connectionCount = 1;

    const bool ok = handshake();
    {
        // Both flags change under the lock the waiters hold while testing them, so a wake-up
        // cannot fall between a waiter's test and its sleep.
        std::lock_guard<std::mutex> guard(stateLock);
        passed = ok;
        handshakeEnded = true;
        changed.notify_all();
    }
    record(ok ? "handshake passed" : "handshake ended without passing");
    // A script that closes early has already set the descriptor to -1. After other failures the
    // loop still runs, to notice when the daemon closes its end.
    if (sendFd != -1) {
        readLoop();
    }
}

// Returns true only when the install-listener message arrived intact. A wrong protocol message or
// response header is noted as a fault but does not stop the exchange, so one run can show several
// deviations.
bool FakeKext::handshake()
{
    uint8_t protocol[7];
    if (!readExact(sendFd, protocol, sizeof protocol)) {
        fault("no protocol message came");
        return false;
    }
    if (Bytes(protocol, protocol + sizeof protocol) != kProtocolBytes) {
        fault("protocol message is " + hexText(Bytes(protocol, protocol + sizeof protocol)) + ", expected " +
              hexText(kProtocolBytes));
    }
    if (script.ending == KextScript::Ending::CloseBeforeChallenge) {
        // drain() may be reading this descriptor on another thread; holding readLock keeps the
        // close and the change to -1 from happening in the middle of that read.
        std::lock_guard<std::mutex> guard(readLock);
        close(sendFd.exchange(-1));
        return false;
    }
    if (script.ending == KextScript::Ending::HangBeforeChallenge) {
        return false;
    }

    Bytes challenge;
    if (script.challengeBytes) {
        challenge = *script.challengeBytes;
    } else {
        challenge = encodeValue(TYPE_INT, &script.challenge, kNoFunction);
        // Only a challenge made by the codec is compared with the expected bytes; scripted bytes
        // go out as they are, malformed or not.
        Bytes expected = {TYPE_INT};
        const Bytes value = littleEndian(static_cast<uint32_t>(script.challenge));
        expected.insert(expected.end(), value.begin(), value.end());
        if (challenge != expected) {
            fault("the codec encodes the challenge as " + hexText(challenge));
        }
    }
    if (!sendAll(sendFd, challenge)) {
        fault("sending the challenge failed");
        return false;
    }

    uint8_t response[7];
    if (!readExact(sendFd, response, sizeof response)) {
        return false;  // The daemon gave up on the challenge.
    }
    if (response[0] != 0x44 || response[1] != FN_HANDSHAKE_RESPONSE || response[2] != 0) {
        fault("response message starts " + hexText(Bytes(response, response + 3)) + ", expected 44 03 00");
    }
    // The value is little-endian: the bytes EE FF C0 01 give 0x01C0FFEE.
    const uint32_t value = static_cast<uint32_t>(response[3]) | static_cast<uint32_t>(response[4]) << 8 |
                           static_cast<uint32_t>(response[5]) << 16 | static_cast<uint32_t>(response[6]) << 24;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        responseValue = value;
    }
    if (script.ending == KextScript::Ending::CloseBeforeResult) {
        std::lock_guard<std::mutex> guard(readLock);
        close(sendFd.exchange(-1));
        return false;
    }

    // With challenge 0x00C0FFEE and mask 0x01000000, only the response 0x01C0FFEE gives 1 and is
    // sent as 02 01; other values give 0. A forced byte skips the comparison.
    const int8_t verdict = script.resultByte
                               ? *script.resultByte
                               : static_cast<int8_t>(value == (static_cast<uint32_t>(script.challenge) | script.mask));
    const Bytes result = script.resultBytes ? *script.resultBytes : encodeValue(TYPE_BYTE, &verdict, kNoFunction);
    if (!script.resultBytes && result != Bytes{0x02, static_cast<uint8_t>(verdict)}) {
        fault("the codec encodes the result as " + hexText(result));
    }
    if (!sendAll(sendFd, result)) {
        fault("sending the result failed");
        return false;
    }

    // Either the daemon connects its receive socket and then sends the install-listener message
    // on the send socket, or it gives up and closes.
    for (;;) {
        pollfd watched[3] = {{listenFd, POLLIN, 0}, {sendFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(watched, 3, -1);
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || watched[2].revents != 0) {
            return false;
        }
        // Tested before the send socket: when both are ready, the pending connection is enough and
        // the message is left for the read after the accept.
        if (watched[0].revents != 0) {
            break;
        }
        uint8_t peek = 0;
        // MSG_PEEK leaves the byte in place, because the same message is read in full further
        // down.
        if (recv(sendFd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
            // The bytes of a daemon that connects first are only read after the accept; a
            // connection made first is already pending here.
            pollfd listening{listenFd, POLLIN, 0};
            // The connection may have arrived after the outer poll returned, so the listener is
            // asked again without waiting before the order is called wrong.
            if (poll(&listening, 1, 0) != 1) {
                fault("install-listener came before the receive socket was connected");
            }
            break;
        }
        return false;  // End of stream: the daemon refused the handshake.
    }
    receiveFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (receiveFd == -1) {
        fault(std::string("accept of the receive socket: ") + strerror(errno));
        return false;
    }
    connectionCount = 2;
    uint8_t install[3];
    if (!readExact(sendFd, install, sizeof install)) {
        fault("no install-listener message came");
        return false;
    }
    if (Bytes(install, install + sizeof install) != kInstallListenerBytes) {
        fault("install-listener message is " + hexText(Bytes(install, install + sizeof install)) + ", expected " +
              hexText(kInstallListenerBytes));
        return false;
    }
    return true;
}

void FakeKext::readLoop()
{
    for (;;) {
        const bool sendOpen = !sendConnectionClosed;
        // Once the connection is known to be closed it must leave the poll set, since a socket at
        // end of stream is always ready and the loop would spin.
        const bool receiveOpen = receiveFd != -1 && !receiveConnectionClosed;
        if (!sendOpen && !receiveOpen) {
            return;
        }
        // poll ignores entries with a negative descriptor, so the indexes stay the same whichever
        // connections are open.
        pollfd watched[4] = {{sendOpen ? sendFd.load() : -1, POLLIN, 0},
                             {receiveOpen ? receiveFd.load() : -1, POLLIN, 0},
                             {listenFd, POLLIN, 0},
                             {stopFd, POLLIN, 0}};
        const int ready = poll(watched, 4, -1);
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || watched[3].revents != 0) {
            return;
        }
        if (watched[0].revents != 0 || watched[1].revents != 0) {
            drain();
        }
        if (watched[2].revents != 0) {
            // Accepted only to be counted and closed; left pending, it would keep the listener
            // ready and wake every poll.
            const int extra = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (extra != -1) {
                connectionCount.fetch_add(1);
                fault("the daemon made another connection");
                close(extra);
            }
        }
    }
}

// Runs on the service thread and, through the unload hook, on the sandbox's side. It never waits
// for data, but it does wait for readLock, so a read in progress has stored its messages before
// this call goes on.
void FakeKext::drain()
{
    std::lock_guard<std::mutex> guard(readLock);
    if (sendFd != -1 && !sendConnectionClosed) {
        bool open = true;
        if (passed) {
            open = readAvailable();
        } else {
            // Before the handshake passed its bytes belong to the handshake; only its end counts.
            uint8_t peek = 0;
            // Only 0 means end of stream; -1 with nothing to read counts as still open.
            open = recv(sendFd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
        }
        // The exchange lets just one caller record the closing.
        if (!open && !sendConnectionClosed.exchange(true)) {
            record("send connection closed");
            std::lock_guard<std::mutex> state(stateLock);
            changed.notify_all();
        }
    }
    if (passed && receiveFd != -1 && !receiveConnectionClosed) {
        uint8_t byte = 0;
        const ssize_t got = recv(receiveFd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 && !receiveConnectionClosed.exchange(true)) {
            record("receive connection closed");
        } else if (got > 0) {
            fault("the daemon sent on the receive connection");
        }
    }
}

// Messages received ahead of an end of stream are still processed before false is returned, so
// their record lines precede the one for the closing.
bool FakeKext::readAvailable()
{
    bool open = true;
    for (;;) {
        uint8_t chunk[4096];
        const ssize_t got = recv(sendFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            // Message boundaries need not match reads: an incomplete tail stays in the buffer
            // until a later call brings the rest.
            pending.insert(pending.end(), chunk, chunk + got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            open = false;
        }
        if (got == 0 || errno != EINTR) {
            break;
        }
    }
    for (;;) {
        size_t length = 0;
        const Scan scan = scanMessage(pending.data(), pending.size(), &length);
        if (scan == Scan::Incomplete) {
            break;
        }
        if (scan == Scan::Invalid) {
            fault("the daemon sent bytes that are no message: " + hexText(pending));
            // Without a valid message there is no known boundary to resume from, so the whole
            // buffer is dropped.
            pending.clear();
            break;
        }
        KextReceipt receipt;
        receipt.raw.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        Message* message = decodeMessage(receipt.raw);
        if (message == nullptr) {
            fault("the codec does not read back the message " + hexText(receipt.raw));
            continue;
        }
        receipt.text = describeMessage(message);
        releaseMessage(&message);
        // Recorded before the receipt is published, so a test woken by waitForReceipts() finds the
        // line already passed to the sandbox.
        record(receipt.text);
        std::lock_guard<std::mutex> guard(stateLock);
        receiptList.push_back(receipt);
        changed.notify_all();
    }
    return open;
}

}  // namespace e2e
