// SPDX-License-Identifier: Apache-2.0
// Decoding a client's message into its request, once: the only place of the client protocol that
// reads the codec's holders.

#include "ambassador/client_request.h"

#include "core/protocol.h"
#include "messages/array_list.h"

namespace ambassador {

namespace {

// The message's type as its header says; TYPE_NULL when it carries no holder to read.
int typeOf(const Message* message)
{
    return message->holder != nullptr ? getMessageType(message) : TYPE_NULL;
}

// Null when the message carries no holder, so a caller first has typeOf() match a type other than
// TYPE_NULL and only then dereferences the result.
const DataHolder* holderOf(const Message* message)
{
    return message->holder;
}

// On a mismatch *value is left untouched, so the request field passed in keeps its default of 0.
bool intValue(const Message* message, int32_t* value)
{
    if (typeOf(message) != TYPE_INT) {
        return false;
    }
    *value = holderOf(message)->value.intValue;
    return true;
}

// Each early return hands back the default request: wellFormed false, flags 0, path empty. The
// fields are filled only once the whole list has passed.
RegisterEventRequest decodeRegisterEvent(const Message* message)
{
    RegisterEventRequest request;
    if (typeOf(message) != TYPE_ARRAYLIST) {
        return request;
    }
    const ArrayList* list = holderOf(message)->value.listValue;
    if (list == nullptr || list->kind != LIST_MIXED || list->count != 2) {
        return request;
    }
    const DataHolder* flags = mixedArrayHolder(list, 0);
    const DataHolder* path = mixedArrayHolder(list, 1);
    // The string pointer is tested too, since building a std::string from a null pointer is
    // undefined behaviour.
    if (flags == nullptr || flags->type != TYPE_INT || path == nullptr || path->type != TYPE_STRING ||
        path->value.stringValue == nullptr) {
        return request;
    }
    request.wellFormed = true;
    request.flags = flags->value.intValue;
    // Copies the characters, so the request's path does not depend on the message staying alive.
    request.path = path->value.stringValue;
    return request;
}

// The first test that fails names the shape, so their order matters: a mixed list of three
// elements is WRONG_TYPE, not WRONG_SIZE.
ModifyEventRequest decodeModifyEvent(const Message* message)
{
    ModifyEventRequest request;
    const ArrayList* list = typeOf(message) == TYPE_ARRAYLIST ? holderOf(message)->value.listValue : nullptr;
    if (list == nullptr) {
        request.shape = ModifyEventRequest::Shape::NO_LIST;
    } else if (list->kind == LIST_MIXED || list->type != TYPE_INT) {
        request.shape = ModifyEventRequest::Shape::WRONG_TYPE;
    } else if (list->count != 2) {
        request.shape = ModifyEventRequest::Shape::WRONG_SIZE;
    } else {
        // The tests above make this cast and both reads valid: the list is not mixed, its type is
        // int and it holds exactly two elements.
        const auto* elements = static_cast<const int32_t*>(list->storage);
        request.shape = ModifyEventRequest::Shape::FINE;
        request.id = elements[0];
        request.flags = elements[1];
    }
    return request;
}

}  // namespace

ClientRequest decodeClientRequest(const Message* message)
{
    switch (message->functionID) {
    case FN_PROTOCOL: {
        ProtocolRequest request;
        if (typeOf(message) == TYPE_BYTE) {
            request.wellFormed = true;
            // The cast makes the version unsigned: a byte of -1 becomes 255.
            request.version = static_cast<uint8_t>(holderOf(message)->value.byteValue);
        }
        return request;
    }
    case FN_REGISTER_CLIENT: {
        RegisterClientRequest request;
        request.type = getMessageType(message);
        request.wellFormed = intValue(message, &request.pid);
        return request;
    }
    case FN_REGISTER_EVENT:
        return decodeRegisterEvent(message);
    case FN_MODIFY_EVENT:
        return decodeModifyEvent(message);
    case FN_DEREGISTER_EVENT: {
        DeregisterEventRequest request;
        request.wellFormed = intValue(message, &request.id);
        return request;
    }
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT: {
        // Three function ids share this struct, so the variant's index cannot tell them apart; the
        // id is stored even when the value is malformed.
        AnswerRequest request;
        request.function = static_cast<int8_t>(message->functionID);
        request.wellFormed = intValue(message, &request.authId);
        return request;
    }
    case FN_STATUS:
        return StatusRequest{};
    default:
        return UnknownRequest{static_cast<int8_t>(message->functionID)};
    }
}

int8_t requestFunction(const ClientRequest& request)
{
    // The case numbers are positions in the ClientRequest variant: DeregisterEventRequest is
    // fifth, hence case 4. Reordering or inserting an alternative there means renumbering here,
    // and the compiler would not catch a mismatch between the plain ids.
    switch (request.index()) {
    case 0:
        return FN_PROTOCOL;
    case 1:
        return FN_REGISTER_CLIENT;
    case 2:
        return FN_REGISTER_EVENT;
    case 3:
        return FN_MODIFY_EVENT;
    case 4:
        return FN_DEREGISTER_EVENT;
    case 5:
        // Read from the request, because this alternative covers allow, deny and default alike.
        return std::get<AnswerRequest>(request).function;
    case 6:
        return FN_STATUS;
    default:
        return std::get<UnknownRequest>(request).function;
    }
}

}  // namespace ambassador
