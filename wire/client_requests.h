// SPDX-License-Identifier: Apache-2.0
/*
 * The forms of a client's requests on the client socket, client to daemon: one struct per
 * request, each knowing its function id, with the one encoder the client library (and quorinctl)
 * send them through and the one decoder the daemon reads them with. The daemon decodes every
 * message of every peer, trusted or not, here; what a malformed request earns is the client
 * service's to decide (it depends on the client's state), so the decoder says what was wrong
 * instead of refusing the message.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/quorin_protocol.h"
#include "wire/forms.h"

// FN_PROTOCOL: a byte, the client protocol's version the client speaks (PROTOCOL_VERSION).
struct ProtocolRequest {
    static constexpr int16_t FUNCTION = FN_PROTOCOL;
    uint8_t version = 0;
    bool operator==(const ProtocolRequest&) const = default;
};

// FN_REGISTER_CLIENT: an int, the pid of the client's process; confirmed (0 or -1).
struct RegisterClientRequest {
    static constexpr int16_t FUNCTION = FN_REGISTER_CLIENT;
    int32_t pid = 0;
    bool operator==(const RegisterClientRequest&) const = default;
};

// FN_REGISTER_EVENT: a mixed list of exactly two, [flags (int), path (string)]; confirmed with
// the new event's id, RESULT_DUPLICATE or -1.
struct RegisterEventRequest {
    static constexpr int16_t FUNCTION = FN_REGISTER_EVENT;
    int32_t flags = 0;
    std::string path;
    bool operator==(const RegisterEventRequest&) const = default;
};

// FN_MODIFY_EVENT: a fixed-type list of exactly two ints, [event id, new flags]; confirmed (0, 1
// for an unknown event, or -1).
struct ModifyEventRequest {
    static constexpr int16_t FUNCTION = FN_MODIFY_EVENT;
    int32_t eventId = 0;
    int32_t flags = 0;
    bool operator==(const ModifyEventRequest&) const = default;
};

// FN_DEREGISTER_EVENT: an int, the event's id; never confirmed.
struct DeregisterEventRequest {
    static constexpr int16_t FUNCTION = FN_DEREGISTER_EVENT;
    int32_t eventId = 0;
    bool operator==(const DeregisterEventRequest&) const = default;
};

// FN_AUTH_ALLOW, FN_AUTH_DENY or FN_AUTH_DEFAULT (the answer is the function id itself): an int,
// the authorization's id; never confirmed.
struct AnswerRequest {
    int16_t answer = FN_AUTH_DEFAULT;
    int32_t authId = 0;
    bool operator==(const AnswerRequest&) const = default;
};

// FN_STATUS: no value (TYPE_NULL; any value that comes is not read). Answered by the status
// lines and their number (client_answers.h).
struct StatusRequest {
    static constexpr int16_t FUNCTION = FN_STATUS;
    bool operator==(const StatusRequest&) const = default;
};

// A message under any other function id (or, with NO_FUNCTION, a message under none): nothing of
// it is read.
struct UnknownRequest {
    int16_t function = NO_FUNCTION;
    bool operator==(const UnknownRequest&) const = default;
};

using ClientRequest = std::variant<ProtocolRequest, RegisterClientRequest, RegisterEventRequest, ModifyEventRequest,
                                   DeregisterEventRequest, AnswerRequest, StatusRequest, UnknownRequest>;

// The function id a request goes under: its form's own, or the one it carries (an answer, an
// unknown request).
int16_t requestFunction(const ClientRequest& request);

// The request's message; null when it could not be made. An UnknownRequest goes as TYPE_NULL
// under its function id, whatever it is.
[[nodiscard]] MessagePtr encodeClientRequest(const ClientRequest& request);

// A message as the daemon received it: the request its function id names, and how its value
// matched that request's form.
struct ReceivedRequest {
    // The request of the message's function id (UnknownRequest for none of the protocol's, or
    // for a message without one); while error is not NONE, its fields keep their defaults.
    ClientRequest request;
    // NONE when the value had the form; NO_FUNCTION_ID for a message without a function id;
    // otherwise what was wrong: WRONG_TYPE (no value of the form's type, a list that is none
    // included), WRONG_ELEMENT (a list of the wrong kind or with an element of the wrong type),
    // SHORT_LIST or LONG_LIST (a list of another length than its form's).
    WireError error = WireError::NONE;
    // The message's value type as its header says (getMessageType), for the log lines.
    int valueType = TYPE_NULL;
};

// Decodes any message of a client's stream; never fails.
[[nodiscard]] ReceivedRequest decodeClientRequest(const Message* message);
