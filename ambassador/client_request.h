// SPDX-License-Identifier: Apache-2.0
/*
 * A client's request as a value: each message with a function id is decoded once, at the edge,
 * into one small struct per function id, its shape checked there; the handlers take these values
 * and never reach into the codec's holders. A struct says whether its message had the shape the
 * request needs (and, where the log line says so, what was wrong), because what a malformed
 * request earns depends on the client's state (a client without protocol 1 has some requests
 * ignored whatever their shape). Stateless; any thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "messages/data_holder.h"

namespace ambassador {

// FN_PROTOCOL: a byte.
struct ProtocolRequest {
    bool wellFormed = false;
    uint8_t version = 0;
};

// FN_REGISTER_CLIENT: an int, the client's pid; `type` is the message's type, for the log.
struct RegisterClientRequest {
    bool wellFormed = false;
    int type = 0;
    int32_t pid = 0;
};

// FN_REGISTER_EVENT: a mixed list of two, the flags (int) and the path (string).
struct RegisterEventRequest {
    bool wellFormed = false;
    int32_t flags = 0;
    std::string path;
};

// FN_MODIFY_EVENT: a fixed list of two ints, the event's id and its new flags.
struct ModifyEventRequest {
    enum class Shape { FINE, NO_LIST, WRONG_TYPE, WRONG_SIZE };
    Shape shape = Shape::NO_LIST;
    int32_t id = 0;
    int32_t flags = 0;
};

// FN_DEREGISTER_EVENT: an int, the event's id.
struct DeregisterEventRequest {
    bool wellFormed = false;
    int32_t id = 0;
};

// FN_AUTH_ALLOW, FN_AUTH_DENY, FN_AUTH_DEFAULT: an int, the authorization's id.
struct AnswerRequest {
    bool wellFormed = false;
    int8_t function = 0;
    int32_t authId = 0;
};

// FN_STATUS: no value (any value is ignored).
struct StatusRequest {};

// Any other function id.
struct UnknownRequest {
    int8_t function = 0;
};

using ClientRequest = std::variant<ProtocolRequest, RegisterClientRequest, RegisterEventRequest, ModifyEventRequest,
                                   DeregisterEventRequest, AnswerRequest, StatusRequest, UnknownRequest>;

// The request a message with a function id carries.
ClientRequest decodeClientRequest(const Message* message);

// The function id of a decoded request (the message's own).
int8_t requestFunction(const ClientRequest& request);

}  // namespace ambassador
