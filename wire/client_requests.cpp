// SPDX-License-Identifier: Apache-2.0
#include "wire/client_requests.h"

namespace {

// The requests that carry their function id; the others go under their form's own.
int16_t functionOf(const AnswerRequest& request)
{
    // The answer doubles as the function id, which is why AnswerRequest has no FUNCTION constant
    // and needs this overload.
    return request.answer;
}

int16_t functionOf(const UnknownRequest& request)
{
    return request.function;
}

// Overload resolution prefers the two plain functions above for their types, so this template
// serves the forms with a FUNCTION constant. A new form without that constant fails to compile
// until it gets an overload of its own.
template <typename Request>
int16_t functionOf(const Request&)
{
    return Request::FUNCTION;
}

// A message whose value is `value` of `type` (TYPE_NULL: none) under `function`.
MessagePtr valueMessage(int16_t function, int type, const void* value)
{
    return encodeNumberMessage(function, type, value);
}

MessagePtr encode(const ProtocolRequest& request)
{
    // The codec's byte is signed, so the version travels as the same eight bits: 200 goes out as
    // -56, and decodeProtocol casts it back to 200.
    const auto version = static_cast<int8_t>(request.version);
    return valueMessage(ProtocolRequest::FUNCTION, TYPE_BYTE, &version);
}

MessagePtr encode(const RegisterClientRequest& request)
{
    return valueMessage(RegisterClientRequest::FUNCTION, TYPE_INT, &request.pid);
}

MessagePtr encode(const RegisterEventRequest& request)
{
    // The order, flags before path, is the one decodeRegisterEvent reads by index. A failed add
    // needs no check here, since finish() then returns null.
    MixedListBuilder list(2);
    list.addInt(request.flags);
    list.addString(request.path);
    return list.finish(RegisterEventRequest::FUNCTION);
}

MessagePtr encode(const ModifyEventRequest& request)
{
    // Unlike a registration this goes as a packed list of ints, not a mixed one, and
    // decodeModifyEvent refuses a mixed list.
    const int32_t values[2] = {request.eventId, request.flags};
    ArrayList* list = createArrayList(TYPE_INT, values, 2);
    if (list == nullptr) {
        return nullptr;
    }
    // The message holds a reference of its own.
    MessagePtr message = valueMessage(ModifyEventRequest::FUNCTION, TYPE_ARRAYLIST, list);
    // Gives up the reference createArrayList returned. It runs whether or not the message could be
    // made, so the list does not leak when message is null.
    releaseArrayList(&list);
    return message;
}

MessagePtr encode(const DeregisterEventRequest& request)
{
    return valueMessage(DeregisterEventRequest::FUNCTION, TYPE_INT, &request.eventId);
}

MessagePtr encode(const AnswerRequest& request)
{
    return valueMessage(request.answer, TYPE_INT, &request.authId);
}

MessagePtr encode(const StatusRequest&)
{
    return valueMessage(StatusRequest::FUNCTION, TYPE_NULL, nullptr);
}

MessagePtr encode(const UnknownRequest& request)
{
    // Under its id whatever it is, -1 (NO_FUNCTION) included.
    MessagePtr message(createMessage(TYPE_NULL, nullptr));
    // The id is set here directly because encodeNumberMessage leaves it out for NO_FUNCTION, while
    // this form sets it for that value too.
    if (message != nullptr) {
        setMessageFunction(message.get(), request.function);
    }
    return message;
}

// The type of the message's value; TYPE_NULL for a message without one to read.
int typeOf(const Message* message)
{
    return message->holder != nullptr ? getMessageType(message) : TYPE_NULL;
}

const ArrayList* listOf(const Message* message)
{
    // The result is also null when the value is a list type with no list behind it, so callers
    // need one null check for both cases and report WRONG_TYPE. The list stays the message's own;
    // no reference is taken.
    return typeOf(message) == TYPE_ARRAYLIST ? message->holder->value.listValue : nullptr;
}

WireError sizeError(const ArrayList* list, int32_t count)
{
    // The length must match exactly: for a form of 2, a list of 1 is SHORT_LIST and a list of 3 is
    // LONG_LIST.
    if (list->count == count) {
        return WireError::NONE;
    }
    return list->count < count ? WireError::SHORT_LIST : WireError::LONG_LIST;
}

WireError decodeProtocol(const Message* message, ProtocolRequest* request)
{
    if (typeOf(message) != TYPE_BYTE) {
        return WireError::WRONG_TYPE;
    }
    request->version = static_cast<uint8_t>(message->holder->value.byteValue);
    return WireError::NONE;
}

WireError decodeRegisterEvent(const Message* message, RegisterEventRequest* request)
{
    const ArrayList* list = listOf(message);
    if (list == nullptr) {
        return WireError::WRONG_TYPE;
    }
    // The kind and the length are settled before an element is fetched, so indexes 0 and 1 exist
    // below. A mixed list of three is therefore LONG_LIST whatever its elements hold.
    if (list->kind != LIST_MIXED) {
        return WireError::WRONG_ELEMENT;
    }
    if (const WireError size = sizeError(list, 2); size != WireError::NONE) {
        return size;
    }
    const DataHolder* flags = mixedArrayHolder(list, 0);
    const DataHolder* path = mixedArrayHolder(list, 1);
    if (flags == nullptr || flags->type != TYPE_INT || path == nullptr || path->type != TYPE_STRING ||
        path->value.stringValue == nullptr) {
        return WireError::WRONG_ELEMENT;
    }
    // Both elements have passed their checks by now, so the request is filled in whole or not at
    // all.
    request->flags = flags->value.intValue;
    request->path = path->value.stringValue;
    return WireError::NONE;
}

WireError decodeModifyEvent(const Message* message, ModifyEventRequest* request)
{
    const ArrayList* list = listOf(message);
    if (list == nullptr) {
        return WireError::WRONG_TYPE;
    }
    // This check and the size check are what allow the storage to be read as two int32_t below;
    // neither may move after the cast.
    if (list->kind == LIST_MIXED || list->type != TYPE_INT) {
        return WireError::WRONG_ELEMENT;
    }
    if (const WireError size = sizeError(list, 2); size != WireError::NONE) {
        return size;
    }
    const auto* elements = static_cast<const int32_t*>(list->storage);
    request->eventId = elements[0];
    request->flags = elements[1];
    return WireError::NONE;
}

// Decodes the value into a request of the form given, which keeps its defaults when the value
// does not match.
template <typename Request, typename Decode>
ReceivedRequest received(const Message* message, Request request, Decode decode)
{
    // The result starts as the default request with the value's type noted, so a failed decode
    // still tells the caller which request was meant and what type came with it.
    ReceivedRequest result{request, WireError::NONE, typeOf(message)};
    // The decoder works on a copy, so whatever it wrote before failing never reaches the result.
    Request decoded = request;
    result.error = decode(message, &decoded);
    if (result.error == WireError::NONE) {
        result.request = std::move(decoded);
    }
    return result;
}

// A request whose value is one int, `field`.
template <typename Request>
ReceivedRequest receivedInt(const Message* message, Request request, int32_t Request::*field)
{
    // The pointer to member lets one decoder serve each form with a single int. The lambda has the
    // signature received() expects, and readIntMessage supplies WRONG_TYPE for other values.
    return received(message, request, [field](const Message* value, Request* decoded) {
        return readIntMessage(value, &(decoded->*field));
    });
}

}  // namespace

int16_t requestFunction(const ClientRequest& request)
{
    // The generic lambda picks the functionOf overload by the alternative's type at compile time,
    // so an alternative that has none is a build error rather than a runtime case.
    return std::visit([](const auto& alternative) { return functionOf(alternative); }, request);
}

MessagePtr encodeClientRequest(const ClientRequest& request)
{
    return std::visit([](const auto& alternative) { return encode(alternative); }, request);
}

ReceivedRequest decodeClientRequest(const Message* message)
{
    // The id field counts only when the header announces it, so this test has to come before
    // functionID is read.
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return ReceivedRequest{UnknownRequest{}, WireError::NO_FUNCTION_ID, typeOf(message)};
    }
    const int16_t function = message->functionID;
    switch (function) {
    case FN_PROTOCOL:
        return received(message, ProtocolRequest{}, decodeProtocol);
    case FN_REGISTER_CLIENT:
        return receivedInt(message, RegisterClientRequest{}, &RegisterClientRequest::pid);
    case FN_REGISTER_EVENT:
        return received(message, RegisterEventRequest{}, decodeRegisterEvent);
    case FN_MODIFY_EVENT:
        return received(message, ModifyEventRequest{}, decodeModifyEvent);
    case FN_DEREGISTER_EVENT:
        return receivedInt(message, DeregisterEventRequest{}, &DeregisterEventRequest::eventId);
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        // The id that arrived is stored as the answer up front, so the request still says allow,
        // deny or default when its int turns out to be of the wrong type.
        return receivedInt(message, AnswerRequest{function, 0}, &AnswerRequest::authId);
    case FN_STATUS:
        // The value is not looked at beyond its type, so a status request with a stray value is
        // accepted like one without.
        return ReceivedRequest{StatusRequest{}, WireError::NONE, typeOf(message)};
    default:
        // An unknown id is not reported as an error: the caller recognises it by the
        // UnknownRequest alternative, not by the error field.
        return ReceivedRequest{UnknownRequest{function}, WireError::NONE, typeOf(message)};
    }
}
