// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes message after message, and every message with each of the client
// channel's decoders: the daemon's of a client's request and the client's of what the daemon
// sends. Whatever a decoder reads whole must encode again and decode to the same form; what it
// refuses it refuses with a reason, and a request always goes under the function id its message
// carried.

#include <cstddef>
#include <cstdint>

#include "fuzz_stream.h"
#include "messages/messages.h"
#include "wire/client_answers.h"
#include "wire/client_requests.h"

namespace {

using fuzz::check;

// The form encoded again and decoded by `decode` gives the same form.
template <typename Form, typename Encode, typename Decode>
void checkRoundTrip(const Form& form, Encode encode, Decode decode, const char* what)
{
    const MessagePtr again = encode(form);
    if (again == nullptr) {
        return;  // out of memory, or a string past the codec's bound that the encoder refused
    }
    Form decoded{};
    check(decode(again.get(), &decoded) == WireError::NONE, what);
    check(decoded == form, what);
}

void checkRequest(const Message* message)
{
    const ReceivedRequest received = decodeClientRequest(message);
    const bool hasFunction = (message->header & MESSAGE_HAS_FUNCTION) != 0;
    check(hasFunction == (received.error != WireError::NO_FUNCTION_ID), "a request without function id");
    if (hasFunction) {
        check(requestFunction(received.request) == message->functionID, "the request's function id");
    }
    if (received.error != WireError::NONE || !hasFunction) {
        return;
    }
    const MessagePtr again = encodeClientRequest(received.request);
    if (again == nullptr) {
        return;
    }
    const ReceivedRequest back = decodeClientRequest(again.get());
    check(back.error == WireError::NONE && back.request == received.request, "a request's round trip");
}

WireError decodeStatusLine(const Message* message, StatusLine* line)
{
    StatusAnswer answer;
    const WireError error = decodeStatusAnswer(message, &answer);
    if (error == WireError::NONE) {
        *line = std::get<StatusLine>(answer);
    }
    return error;
}

void checkAnswers(const Message* message)
{
    Confirmation confirmation;
    if (decodeConfirmation(message, &confirmation) == WireError::NONE) {
        checkRoundTrip(confirmation, encodeConfirmation, decodeConfirmation, "a confirmation's round trip");
    }
    ReportsDropped dropped;
    if (decodeReportsDropped(message, &dropped) == WireError::NONE) {
        checkRoundTrip(dropped, encodeReportsDropped, decodeReportsDropped, "a dropped count's round trip");
    }
    StatusAnswer answer;
    if (decodeStatusAnswer(message, &answer) == WireError::NONE) {
        if (const auto* line = std::get_if<StatusLine>(&answer)) {
            checkRoundTrip(*line, encodeStatusLine, decodeStatusLine, "a status line's round trip");
        }
    }
    ClientEventReport report;
    const WireError error = decodeClientEvent(message, &report);
    check(error == WireError::NONE || carriesFunction(message, FN_EVENT) || error == WireError::NO_FUNCTION_ID ||
              error == WireError::WRONG_FUNCTION,
          "a report refused for its function id");
    if (error == WireError::NONE) {
        checkRoundTrip(report, encodeClientEvent, decodeClientEvent, "a report's round trip");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::forEachMessage(data, size, [](const Message* message) {
        checkRequest(message);
        checkAnswers(message);
    });
    return 0;
}
