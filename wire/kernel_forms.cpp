// SPDX-License-Identifier: Apache-2.0
#include "wire/kernel_forms.h"

#include "messages/list_reader.h"

namespace {

// The most elements of an event report: every one its flags may announce.
constexpr int32_t EVENT_REPORT_ELEMENTS = 11;

bool announces(int32_t flags, int32_t bit)
{
    return (flags & bit) != 0;
}

// Why a read of the list stopped where it did: the list ended, or the element there has another
// type.
WireError readFailure(const MixedListReader& reader, const ArrayList* elements)
{
    // Relies on a failed read leaving the position at the element it could not take. In a list of
    // 3, stopping at position 2 means the element there did not fit, and stopping at 3 means the
    // list ran out.
    return reader.position() < elements->count ? WireError::WRONG_ELEMENT : WireError::SHORT_LIST;
}

// The mixed list of a message that carries `function`, or null with the reason in *error.
const ArrayList* listOfFunction(const Message* message, int16_t function, WireError* error)
{
    *error = checkFunction(message, function);
    // The function id goes first, so a message of another form is reported as such before its
    // value is looked at. mixedListOf then overwrites *error with its own verdict.
    return *error == WireError::NONE ? mixedListOf(message, error) : nullptr;
}

// The int of a message that carries `function`.
WireError readIntOfFunction(const Message* message, int16_t function, int32_t* value)
{
    const WireError error = checkFunction(message, function);
    return error == WireError::NONE ? readIntMessage(message, value) : error;
}

// A list [id, value] of two ints, as the registration results and the modifications have it.
WireError readIntPair(const Message* message, int16_t function, int32_t* first, int32_t* second)
{
    WireError error = WireError::NONE;
    const ArrayList* elements = listOfFunction(message, function, &error);
    if (elements == nullptr) {
        return error;
    }
    MixedListReader reader(elements);
    // The && stops at the first failure, so the position readFailure looks at is that of the
    // failing element. *first may already be written when an error is returned. Elements after the
    // second are not looked at, so a longer list is accepted.
    return reader.nextInt(first) && reader.nextInt(second) ? WireError::NONE : readFailure(reader, elements);
}

}  // namespace

// The flags written as the second element decide which fields follow, so the reader can find its
// way without markers. EVENT_HAS_DETAILS with EVENT_HAS_PATH gives six elements: registrationId,
// flags, device, inode, mode, path. The order here, in decodeEventReport and in the element count
// of client_answers.cpp has to stay the same.
MessagePtr encodeEventReport(const KernelEventReport& report)
{
    // The capacity is the sum with every bit set: 2 for id and flags, 1 for authId, 2 for the
    // process, 3 for the details, 2 for the paths and 1 for the executable path, 11 in all.
    MixedListBuilder list(EVENT_REPORT_ELEMENTS);
    list.addInt(report.registrationId);
    list.addInt(report.flags);
    if (announces(report.flags, EVENT_HAS_AUTH_ID)) {
        list.addInt(report.authId);
    }
    if (announces(report.flags, EVENT_HAS_PROCESS)) {
        list.addInt(report.pid);
        list.addInt(report.uid);
    }
    if (announces(report.flags, EVENT_HAS_DETAILS)) {
        list.addInt(report.device);
        list.addInt(report.inode);
        list.addInt(report.mode);
    }
    if (announces(report.flags, EVENT_HAS_PATH)) {
        list.addString(report.path);
    }
    if (announces(report.flags, EVENT_HAS_NEW_PATH)) {
        list.addString(report.newPath);
    }
    // This element stays last, because the decoder tolerates its absence and could not do so if
    // another element followed.
    if (announces(report.flags, EVENT_WANTS_EXEC_PATH)) {
        list.addString(report.execPath);
    }
    return list.finish(FN_EVENT);
}

// Reads the elements in the order encodeEventReport adds them and moves *part forward as it goes,
// so that after an error the caller knows which fields it can still use. Fields the flags do not
// announce are left as the caller had them.
WireError decodeEventReport(const Message* message, KernelEventReport* report, ReportPart* part)
{
    *part = ReportPart::NOTHING;
    WireError error = WireError::NONE;
    const ArrayList* elements = listOfFunction(message, FN_EVENT, &error);
    if (elements == nullptr) {
        return error;
    }
    MixedListReader reader(elements);
    const auto failure = [&]() { return readFailure(reader, elements); };
    // These two are in every report, and nothing further can be located without the flags. When
    // either is missing *part stays NOTHING.
    if (!reader.nextInt(&report->registrationId) || !reader.nextInt(&report->flags)) {
        return failure();
    }
    const int32_t flags = report->flags;
    if (announces(flags, EVENT_HAS_AUTH_ID) && !reader.nextInt(&report->authId)) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_PROCESS) && !(reader.nextInt(&report->pid) && reader.nextInt(&report->uid))) {
        return failure();
    }
    *part = ReportPart::HEAD;
    // From here on a failure leaves *part at HEAD: registrationId, flags and any announced authId,
    // pid and uid are already in the report. For example, with EVENT_HAS_AUTH_ID and
    // EVENT_HAS_PATH a list of only three elements gives SHORT_LIST, yet authId has been read.
    if (announces(flags, EVENT_HAS_DETAILS) &&
        !(reader.nextInt(&report->device) && reader.nextInt(&report->inode) && reader.nextInt(&report->mode))) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_PATH) && !reader.nextString(&report->path)) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_NEW_PATH) && !reader.nextString(&report->newPath)) {
        return failure();
    }
    *part = ReportPart::WHOLE;
    // A missing or mistyped executable path is not an error here: execPathSent turns false and the
    // result is still NONE. decodeClientEvent is the stricter reader that makes an error of it.
    // Without the flag the && skips the read, so execPathSent is false as well.
    report->execPathSent = announces(flags, EVENT_WANTS_EXEC_PATH) && reader.nextString(&report->execPath);
    return WireError::NONE;
}

MessagePtr encodeKernelHeartbeat(const KernelHeartbeat&)
{
    return encodeNumberMessage(FN_KERNEL_HEARTBEAT, TYPE_NULL, nullptr);
}

WireError decodeKernelHeartbeat(const Message* message, KernelHeartbeat* heartbeat)
{
    const WireError error = checkFunction(message, FN_KERNEL_HEARTBEAT);
    if (error != WireError::NONE) {
        return error;
    }
    // A message without a holder and one whose holder is TYPE_NULL both count as having no value;
    // anything else is refused.
    if (message->holder != nullptr && message->holder->type != TYPE_NULL) {
        return WireError::WRONG_TYPE;
    }
    *heartbeat = KernelHeartbeat{};
    return WireError::NONE;
}

MessagePtr encodeKernelProtocol(const KernelProtocol& protocol)
{
    return encodeNumberMessage(FN_PROTOCOL, TYPE_INT, &protocol.version);
}

WireError decodeKernelProtocol(const Message* message, KernelProtocol* protocol)
{
    return readIntOfFunction(message, FN_PROTOCOL, &protocol->version);
}

MessagePtr encodeKernelChallenge(const KernelChallenge& challenge)
{
    // Goes without a function id, so a reader cannot tell it from another int by the message
    // itself and has to know from its place in the exchange what it is.
    return encodeNumberMessage(NO_FUNCTION, TYPE_INT, &challenge.challenge);
}

MessagePtr encodeKernelResponse(const KernelResponse& response)
{
    return encodeNumberMessage(FN_HANDSHAKE_RESPONSE, TYPE_INT, &response.response);
}

WireError decodeKernelResponse(const Message* message, KernelResponse* response)
{
    return readIntOfFunction(message, FN_HANDSHAKE_RESPONSE, &response->response);
}

MessagePtr encodeKernelHandshakeResult(const KernelHandshakeResult& result)
{
    // Like the challenge it carries no function id, but its value is a byte rather than an int.
    return encodeNumberMessage(NO_FUNCTION, TYPE_BYTE, &result.result);
}

MessagePtr encodeKernelFeatures(const KernelFeatures& features)
{
    return encodeNumberMessage(FN_KERNEL_FEATURES, TYPE_INT, &features.bits);
}

WireError decodeKernelFeatures(const Message* message, KernelFeatures* features)
{
    return readIntOfFunction(message, FN_KERNEL_FEATURES, &features->bits);
}

MessagePtr encodeKernelInstallListener(const KernelInstallListener&)
{
    return encodeNumberMessage(FN_INSTALL_LISTENER, TYPE_NULL, nullptr);
}

WireError decodeKernelInstallListener(const Message* message, KernelInstallListener*)
{
    // The function id alone makes the message; a value that comes with it is ignored, unlike in
    // decodeKernelHeartbeat.
    return checkFunction(message, FN_INSTALL_LISTENER);
}

MessagePtr encodeKernelNewRegistration(const KernelNewRegistration& registration)
{
    MixedListBuilder list(3);
    list.addInt(registration.registrationId);
    list.addInt(registration.flags);
    list.addString(registration.path);
    return list.finish(FN_REGISTER_EVENT);
}

WireError decodeKernelNewRegistration(const Message* message, KernelNewRegistration* registration)
{
    WireError error = WireError::NONE;
    const ArrayList* elements = listOfFunction(message, FN_REGISTER_EVENT, &error);
    if (elements == nullptr) {
        return error;
    }
    MixedListReader reader(elements);
    // The reads run left to right and stop at the first failure, so earlier fields may already be
    // filled when an error is returned. Elements beyond the third are ignored, where the client's
    // decodeRegisterEvent would answer LONG_LIST.
    return reader.nextInt(&registration->registrationId) && reader.nextInt(&registration->flags) &&
                   reader.nextString(&registration->path)
               ? WireError::NONE
               : readFailure(reader, elements);
}

MessagePtr encodeKernelModification(const KernelModification& modification)
{
    // Sent as a mixed list, although the decoder below also takes the packed form that a client's
    // modify request uses.
    MixedListBuilder list(2);
    list.addInt(modification.registrationId);
    list.addInt(modification.flags);
    return list.finish(FN_MODIFY_EVENT);
}

// Accepts two layouts of the same pair, a packed list of ints and a mixed list. The id is checked
// first so that a foreign message is not judged by its list.
WireError decodeKernelModification(const Message* message, KernelModification* modification)
{
    const WireError error = checkFunction(message, FN_MODIFY_EVENT);
    if (error != WireError::NONE) {
        return error;
    }
    const DataHolder* holder = message->holder;
    // A value that is no list, or a list type with a null list, leaves this null and goes on to
    // readIntPair, which reports WRONG_TYPE.
    const ArrayList* list = holder != nullptr && holder->type == TYPE_ARRAYLIST ? holder->value.listValue : nullptr;
    if (list != nullptr && list->kind != LIST_MIXED) {
        // A fixed-type list of ints holds them packed.
        if (list->type != TYPE_INT) {
            return WireError::WRONG_ELEMENT;
        }
        // Only a minimum is required, in line with the mixed layout: a list of three is read by
        // its first two values. The check has to precede the reads from storage, which know no
        // bounds.
        if (list->count < 2) {
            return WireError::SHORT_LIST;
        }
        const auto* values = static_cast<const int32_t*>(list->storage);
        modification->registrationId = values[0];
        modification->flags = values[1];
        return WireError::NONE;
    }
    // A list that gets here is mixed, so NOT_MIXED cannot come back from this call. The function
    // id is checked a second time inside, to no effect.
    return readIntPair(message, FN_MODIFY_EVENT, &modification->registrationId, &modification->flags);
}

MessagePtr encodeKernelWithdrawal(const KernelWithdrawal& withdrawal)
{
    return encodeNumberMessage(FN_DEREGISTER_EVENT, TYPE_INT, &withdrawal.registrationId);
}

WireError decodeKernelWithdrawal(const Message* message, KernelWithdrawal* withdrawal)
{
    return readIntOfFunction(message, FN_DEREGISTER_EVENT, &withdrawal->registrationId);
}

MessagePtr encodeKernelAnswer(const KernelAnswer& answer)
{
    // The function id is the answer itself and is sent as given; decodeKernelAnswer accepts only
    // allow, deny and default.
    return encodeNumberMessage(answer.function, TYPE_INT, &answer.authId);
}

WireError decodeKernelAnswer(const Message* message, KernelAnswer* answer)
{
    // Three ids are valid here, so checkFunction, which compares with one, does not fit and its
    // missing-id test is repeated.
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return WireError::NO_FUNCTION_ID;
    }
    const int16_t function = message->functionID;
    if (function != FN_AUTH_ALLOW && function != FN_AUTH_DENY && function != FN_AUTH_DEFAULT) {
        return WireError::WRONG_FUNCTION;
    }
    // Set before the value is read, so on WRONG_TYPE the answer already carries the function while
    // authId is unchanged.
    answer->function = function;
    return readIntMessage(message, &answer->authId);
}

MessagePtr encodeKernelRegistrationResult(const KernelRegistrationResult& result)
{
    MixedListBuilder list(2);
    list.addInt(result.registrationId);
    list.addInt(result.result);
    return list.finish(FN_REGISTRATION_RESULT);
}

WireError decodeKernelRegistrationResult(const Message* message, KernelRegistrationResult* result)
{
    // The pair is read in the order encodeKernelRegistrationResult adds it, the registration's id
    // first; both are ints, so swapping them on one side would go unnoticed by the type checks.
    return readIntPair(message, FN_REGISTRATION_RESULT, &result->registrationId, &result->result);
}

MessagePtr encodeKernelStop(const KernelStop&)
{
    return encodeNumberMessage(FN_KERNEL_STOP, TYPE_NULL, nullptr);
}

WireError decodeKernelStop(const Message* message, KernelStop*)
{
    // Only the id is checked, so a stop is accepted whatever value comes with it, and the unnamed
    // struct is left alone because nothing is read into it.
    return checkFunction(message, FN_KERNEL_STOP);
}
