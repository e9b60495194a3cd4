// SPDX-License-Identifier: Apache-2.0
// The I/O with clients, none of which ever blocks. Each client has an input buffer: the listener
// reads what has arrived and handles only whole messages, so a half message waits in its buffer
// and holds nothing. Each client has an outbox: messages are encoded into it and written out with
// non-blocking writes, once per batch of work, and whatever the socket does not take waits for the
// listener's next writable event; what has been written is dropped from the front as it goes, so
// an outbox holds what waits and not what went before it. A client whose outbox passes
// OUTBOX_LIMIT bytes, or makes no progress for CLIENT_STALL_LIMIT_MS, is removed, unless it asks
// for no authorizations: nobody waits for such a client, so its reports past
// REPORT_BACKLOG_LIMIT are dropped and counted, and it is told their number once it catches up.

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ambassador/client_trust.h"
#include "ambassador/registries.h"
#include "ambassador/service.h"
#include "ambassador/total_bounds.h"
#include "core/log.h"
#include "core/protocol.h"
#include "messages/message_bytes.h"
#include "platform/unix_socket.h"
#include "wire/client_answers.h"

namespace ambassador {

namespace {

constexpr int CLIENT_BUFFER_SIZE = 4096;
// At most this much is read from one client per wait event, so that others get their turn.
constexpr size_t READ_PASS_LIMIT = 64 * 1024;
// An outbox that shrinks back to nothing keeps at most this much capacity.
constexpr size_t OUTBOX_KEPT_CAPACITY = 8 * 1024;
// What a report-only client's reports leave of the bound in total (OUTBOX_TOTAL_LIMIT): room for
// the largest report, so that a report dropped here is never one that would remove its client.
constexpr size_t TOTAL_REPORT_ROOM = 64 * 1024;

// What the getter decodes from: the undecoded bytes of one client's input.
struct InputCursor {
    const uint8_t* data;
    size_t size;
    size_t offset;
    bool starved;
};

// The getter's callback: hands out the cursor's bytes; once they are used up the read fails and
// the cursor says that the message is not complete yet.
int receiveFromInput(void* space, size_t room, MessageGetter* getter)
{
    auto* cursor = reinterpret_cast<InputCursor*>(getter->context);
    const size_t left = cursor->size - cursor->offset;
    if (left == 0) {
        cursor->starved = true;
        return -1;
    }
    const size_t count = left < room ? left : room;
    memcpy(space, cursor->data + cursor->offset, count);
    cursor->offset += count;
    return static_cast<int>(count);
}

class SocketOutbox final : public ClientOutbox {
public:
    SocketOutbox(Ambassador* owner, uint64_t clientKey, int fd) : service(owner), key(clientKey), socket(fd) {}
    ~SocketOutbox() override { countOutboxBytes(service, &counted, 0); }

    int send(Message* message) override NO_THREAD_SAFETY_ANALYSIS
    {
        // Every caller of an outbox holds the service's registryLock.
        if (failed) {
            return -1;
        }
        dropWritten();
        const bool wasWaiting = waiting() != 0;
        if (appendMessage(service->sender.get(), message, &output) != 0) {
            return -1;
        }
        if (waiting() > OUTBOX_LIMIT) {
            QUORIND_ERROR("client does not read: %zu bytes wait for it\n", waiting());
            failed = true;
            return -1;
        }
        countOutboxBytes(service, &counted, waiting());
        if (pastOutboxTotal(service, key)) {
            failed = true;
            return -1;
        }
        if (!wasWaiting) {
            stalledSince = nowMs();
        }
        if (service->batchOpen) {
            if (!queued) {
                queued = true;
                service->dirtyOutboxes.push_back(key);
            }
            return 0;
        }
        return flush() == OutboxFlush::FAILED ? -1 : 0;
    }

    OutboxFlush flush() override
    {
        queued = false;
        if (failed) {
            return OutboxFlush::FAILED;
        }
        while (written < output.size()) {
            const ssize_t count = sendWithoutSignal(socket, output.data() + written, output.size() - written);
            if (count > 0) {
                written += static_cast<size_t>(count);
                if (written < output.size()) {
                    // Progress with bytes still waiting; an outbox written out has no stall.
                    stalledSince = nowMs();
                }
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                dropWritten();
                countOutboxBytes(service, &counted, waiting());
                return OutboxFlush::PENDING;
            }
            // A peer that has closed its end is gone, which is no fault: it is removed without a
            // word, and nothing more is written to it.
            gone = errno == EPIPE || errno == ECONNRESET;
            if (!gone) {
                QUORIND_ERROR("send: %s\n", strerror(errno));
            }
            failed = true;
            return OutboxFlush::FAILED;
        }
        output.clear();
        written = 0;
        countOutboxBytes(service, &counted, 0);
        if (output.capacity() > OUTBOX_KEPT_CAPACITY) {
            output.shrinkToFit();
            // After a burst the memory of the drained outboxes goes back to the system, not
            // only to malloc's free lists.
            malloc_trim(0);
        }
        return OutboxFlush::DONE;
    }

    size_t waiting() const override { return output.size() - written; }
    bool peerGone() const override { return gone; }
    size_t heldBytes() const override { return output.capacity(); }
    int64_t stalledSinceMs() const override { return stalledSince; }

private:
    // Moves what waits to the front once the written part is at least as large (so each byte is
    // moved at most about once), and gives back capacity that is far more than what waits.
    void dropWritten()
    {
        if (written == 0 || written < output.size() - written) {
            return;
        }
        output.dropFront(written);
        written = 0;
        if (output.capacity() > OUTBOX_KEPT_CAPACITY && output.capacity() / 4 > output.size()) {
            output.shrinkToFit();
        }
    }

    Ambassador* service;
    uint64_t key;
    int socket;
    MessageBytes output;
    size_t written = 0;
    size_t counted = 0;  // what waiting() was when last counted in the service's total
    int64_t stalledSince = 0;
    bool queued = false;
    bool failed = false;
    bool gone = false;
};

void compactInput(ClientRecord* client)
{
    std::vector<uint8_t>& input = client->input;
    if (client->inputStart == input.size()) {
        input.clear();
        client->inputStart = 0;
        if (input.capacity() > READ_PASS_LIMIT) {
            input.shrink_to_fit();
        }
    } else if (client->inputStart > input.size() / 2) {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(client->inputStart));
        client->inputStart = 0;
    }
}

enum class Decoded { MESSAGE, INCOMPLETE, MALFORMED };

// Decodes the next whole message of the client's input, consuming its bytes.
Decoded decodeNext(Ambassador* service, ClientRecord* client, Message** message) REQUIRES(service->registryLock)
{
    MessageGetter* getter = service->getter.get();
    InputCursor cursor{client->input.data() + client->inputStart, client->input.size() - client->inputStart, 0, false};
    if (cursor.size == 0) {
        return Decoded::INCOMPLETE;
    }
    clearMessageGetter(getter);
    getter->context = reinterpret_cast<int64_t>(&cursor);
    // Quietly: bytes that are only the start of a message are no fault.
    getter->quiet = true;
    int remaining = 0;
    *message = getMessage(getter, &remaining);
    getter->quiet = false;
    if (*message != nullptr) {
        client->inputStart += cursor.offset - static_cast<size_t>(remaining);
        return Decoded::MESSAGE;
    }
    if (cursor.starved) {
        return Decoded::INCOMPLETE;
    }
    if (!client->trusted) {
        return Decoded::MALFORMED;  // An untrusted peer is told no more than that it is not trusted.
    }
    // No message at all: decode once more aloud, so that the codec says what it found.
    cursor.offset = 0;
    clearMessageGetter(getter);
    Message* again = getMessage(getter, nullptr);
    releaseMessage(&again);
    clearMessageGetter(getter);
    return Decoded::MALFORMED;
}

}  // namespace

int createClientCodec(Ambassador* service)
{
    const int order = static_cast<int>(defaultByteOrder());
    if (service->sender == nullptr) {
        service->sender.reset(createMessageSender(CLIENT_BUFFER_SIZE, order, appendToMessageBytes));
    }
    if (service->getter == nullptr) {
        service->getter.reset(createMessageGetter(CLIENT_BUFFER_SIZE, order, receiveFromInput));
    }
    return service->sender != nullptr && service->getter != nullptr ? 0 : -1;
}

int prepareClientSocket(int socket)
{
    return setNonBlocking(socket, true);
}

std::unique_ptr<ClientOutbox> createSocketOutbox(Ambassador* service, uint64_t clientKey, int socket)
{
    return std::make_unique<SocketOutbox>(service, clientKey, socket);
}

ReadOutcome readClientInput(ClientRecord* client, bool toTheEnd)
{
    std::vector<uint8_t>& input = client->input;
    const size_t limit = clientInputLimit(client);
    size_t taken = 0;
    while (taken < READ_PASS_LIMIT) {
        const size_t held = input.size() - client->inputStart;
        if (held >= limit) {
            return ReadOutcome::MORE;  // The decoder decides what this much undecoded input means.
        }
        // Never more than one byte past the limit, so that an untrusted peer's few hundred bytes
        // are all it can park here.
        const size_t room = std::min<size_t>(CLIENT_BUFFER_SIZE, limit + 1 - held);
        const size_t before = input.size();
        input.resize(before + room);
        const ssize_t count = receiveRetrying(client->socket.get(), input.data() + before, room);
        input.resize(before + (count > 0 ? static_cast<size_t>(count) : 0));
        if (count == 0) {
            return ReadOutcome::ENDED;
        }
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return ReadOutcome::DRAINED;
            }
            QUORIND_ERROR("recv: %s\n", strerror(errno));
            return ReadOutcome::FAILED;
        }
        taken += static_cast<size_t>(count);
        // A stream socket that gave less than was asked for had nothing more at that moment:
        // another read would only return EAGAIN. What arrives after it keeps the socket readable
        // for the next (level-triggered) wait. A connection that has ended is read on to its end.
        if (static_cast<size_t>(count) < room && !toTheEnd) {
            return ReadOutcome::DRAINED;
        }
    }
    return ReadOutcome::MORE;
}

ClientVerdict handleClientInput(Ambassador* service, ClientRecord* client, bool ended)
{
    for (;;) {
        Message* message = nullptr;
        const Decoded decoded = decodeNext(service, client, &message);
        if (decoded == Decoded::INCOMPLETE) {
            // The start of a message that never ends is dropped with the client; one that grows
            // past any request's size is no request.
            if (ended) {
                return REMOVE_CLIENT;
            }
            if (client->input.size() - client->inputStart < clientInputLimit(client)) {
                compactInput(client);
                return KEEP_CLIENT;
            }
        }
        if (decoded != Decoded::MESSAGE && !client->trusted) {
            // Bytes that are no message end an untrusted peer like any message but its protocol.
            logUntrustedEnded(service, client->peerPid, client->peerUid);
            return REMOVE_CLIENT;
        }
        if (decoded != Decoded::MESSAGE) {
            QUORIND_ERROR("client sent bad msg\n");
            break;
        }
        const ClientVerdict verdict = handleClientMessage(service, client, message);
        releaseMessage(&message);
        if (verdict == REFUSE_CLIENT) {
            return REMOVE_CLIENT;  // The refusal has its own line.
        }
        if (verdict == REMOVE_CLIENT) {
            break;
        }
    }
    QUORIND_ERROR("client caused problem. removing it!\n");
    return REMOVE_CLIENT;
}

ClientVerdict readClientMessages(Ambassador* service, ClientRecord* client, bool toTheEnd)
{
    for (;;) {
        const ReadOutcome outcome = readClientInput(client, toTheEnd);
        if (outcome == ReadOutcome::FAILED) {
            // What arrived before the failure still counts.
            handleClientInput(service, client, true);
            return REMOVE_CLIENT;
        }
        const ClientVerdict verdict = handleClientInput(service, client, outcome == ReadOutcome::ENDED);
        if (verdict != KEEP_CLIENT || outcome != ReadOutcome::MORE || !toTheEnd) {
            return verdict;
        }
        // Only what is buffered already: each pass takes some of it, and the end of it, or a
        // socket with nothing more to give, ends the reading.
    }
}

int sendQuietly(Ambassador* service, ClientRecord* client, const MessagePtr& message)
{
    if (message == nullptr || !client->socket) {
        return -1;
    }
    MessageBytes bytes;
    if (appendMessage(service->sender.get(), message.get(), &bytes) != 0) {
        return -1;
    }
    const ssize_t count = sendWithoutSignal(client->socket.get(), bytes.data(), bytes.size());
    return count == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

bool owesAuthorizations(const ClientRecord* client)
{
    if (!client->pendingAuthIds.empty()) {
        return true;
    }
    return std::any_of(client->events.begin(), client->events.end(), [](const auto& event) {
        return (event->flags & EVENT_HAS_AUTH_ID) != 0 && (event->flags & EVENT_KINDS_AUTHORIZABLE) != 0;
    });
}

bool admitReport(Ambassador* service, ClientRecord* client)
{
    const size_t waiting = client->outbox->waiting();
    // Once dropping, it starts again only after half the bound is read: a reader just below the
    // bound would otherwise be told of each single report it lost.
    const size_t bound = client->droppedReports > 0 ? REPORT_BACKLOG_LIMIT / 2 : REPORT_BACKLOG_LIMIT;
    const bool behind =
        waiting >= bound || service->totals.outboxBytes + TOTAL_REPORT_ROOM > OUTBOX_TOTAL_LIMIT;
    if (!behind) {
        tellDroppedReports(service, client);
        return true;
    }
    if (owesAuthorizations(client)) {
        return true;  // its outbox's own bound decides
    }
    if (client->droppedReports == 0) {
        QUORIND_WARNING(
            "client pid %d reads too slowly: %zu bytes wait for it; its reports are dropped and counted until it "
            "catches up\n",
            client->pid, waiting);
    }
    ++client->droppedReports;
    ++service->counters.reportsDropped;
    return false;
}

void tellDroppedReports(Ambassador* service, ClientRecord* client)
{
    if (client->droppedReports == 0 || client->outbox->waiting() >= REPORT_BACKLOG_LIMIT / 2) {
        return;
    }
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(client->droppedReports, INT32_MAX));
    if (client->outbox->sendEncoded(encodeReportsDropped({count})) != 0) {
        return;  // the outbox has logged; a client that cannot be written to goes with its flush
    }
    client->droppedReports -= count;
    (void)service;
}

void flushClientOutboxes(Ambassador* service)
{
    std::vector<uint64_t> dirty;
    dirty.swap(service->dirtyOutboxes);
    for (const uint64_t key : dirty) {
        ClientRecord* client = clientOfKey(&service->registries, key);
        if (client == nullptr) {
            continue;
        }
        const OutboxFlush result = client->outbox->flush();
        if (result == OutboxFlush::FAILED) {
            if (!client->outbox->peerGone()) {
                QUORIND_ERROR("couldn't send to client. removing it\n");
            }
            removeClient(service, client);
            continue;
        }
        tellDroppedReports(service, client);
        watchWritability(service, client, client->outbox->waiting() != 0);
    }
    // A removal above may have written to other outboxes in turn; it ran outside any batch.
}

void watchWritability(Ambassador* service, ClientRecord* client, bool writable)
{
    if (client->writeWatched == writable || !service->clientWait || !client->socket) {
        return;
    }
    client->writeWatched = writable;
    service->writeWatchedClients += writable ? 1 : -1;
    setWriteInterest(service->clientWait.get(), client->socket.get(), clientKey(client), writable);
    // The listener may be waiting without a limit; it must now keep this client's stall limit.
    if (writable && service->wakeup) {
        signalWakeup(service->wakeup.get());
    }
}

OutboxBatch::OutboxBatch(Ambassador* owner) : service(owner)
{
    service->batchOpen = true;
}

OutboxBatch::~OutboxBatch()
{
    service->batchOpen = false;
    flushClientOutboxes(service);
}

}  // namespace ambassador
