// SPDX-License-Identifier: Apache-2.0
/*
 * ClientOutbox: where the client service's messages to one client go. In the daemon an outbox
 * keeps the encoded bytes and writes them to the client's socket without ever blocking; tests put
 * a recorder in its place, so that requests, dispatch and removal run in memory. Used with the
 * service's registryLock held.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/data_holder.h"
#include "wire/forms.h"

enum class OutboxFlush { DONE, PENDING, FAILED };

class ClientOutbox {
public:
    virtual ~ClientOutbox() = default;
    // Hands one message over for the client; 0, or -1 after logging why it could not.
    virtual int send(Message* message) = 0;
    // Writes what waits without blocking: DONE when nothing is left, PENDING when the client's
    // socket takes no more for now, FAILED (after logging) when the client cannot be written to.
    virtual OutboxFlush flush() { return OutboxFlush::DONE; }
    // Whether the last flush failed because the client had closed its connection (no fault, so
    // the caller removes the client without an error line).
    virtual bool peerGone() const { return false; }
    // The bytes handed over and not yet written.
    virtual size_t waiting() const { return 0; }
    // The memory the outbox holds for them (at most a small multiple of waiting(), plus a little
    // room kept for the next messages).
    virtual size_t heldBytes() const { return 0; }
    // Since when (steady clock, milliseconds) the waiting bytes have made no progress; meaningful
    // while waiting() is not 0.
    virtual int64_t stalledSinceMs() const { return 0; }

    // Hands over a message an encoder made (wire/); 0, or -1 for none (its encoder could not make
    // it) or when send() refuses it.
    int sendEncoded(const MessagePtr& message) { return message != nullptr ? send(message.get()) : -1; }
};
