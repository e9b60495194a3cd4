/*
 * ClientOutbox: where the client service's messages to one client go. In the daemon an outbox
 * writes to the client's socket; tests put a recorder in its place, so that requests, dispatch and
 * removal run in memory. Used with the service's registryLock held.
 */
#pragma once

#include <cstdint>

#include "messages/data_holder.h"

class ClientOutbox {
public:
    virtual ~ClientOutbox() = default;
    // Hands one message over for the client; 0, or -1 after logging why it could not.
    virtual int send(Message* message) = 0;

    // Builds, hands over and releases a message with the function id whose value is `value` of
    // `type`; 0, or -1.
    int sendValue(int function, int type, const void* value)
    {
        Message* message = createMessage(type, value);
        if (message == nullptr) {
            return -1;
        }
        setMessageFunction(message, function);
        const int result = send(message);
        releaseMessage(&message);
        return result;
    }
};
