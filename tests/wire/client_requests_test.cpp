// SPDX-License-Identifier: Apache-2.0
// What the daemon's decoder makes of a client's message whose value does not have its request's
// form: the request its function id names, what was wrong, and the value's type for the log; and
// that each request goes under its own function id, whatever its place in the variant.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "messages/codec_streams.h"
#include "wire/client_requests.h"

namespace wire_test {
namespace {

// Builds messages whose function id and value need not fit together and checks what
// decodeClientRequest reports for them: the request, the error and the type of the value. Small
// helpers make the single values, fixed-type lists and mixed lists, and a table pairs each message
// with its expected result. A last test goes the other way, encoding well-formed requests and
// checking the function id both on the request and on the message.
MessagePtr valueUnder(int function, int type, const void* value)
{
    // The type and the object behind the pointer must agree, since a void pointer carries no type:
    // an int32_t goes with TYPE_INT, an int8_t with TYPE_BYTE.
    MessagePtr message = encodeNumberMessage(function, type, value);
    EXPECT_NE(message, nullptr);
    return message;
}

MessagePtr intUnder(int function, int32_t value)
{
    return valueUnder(function, TYPE_INT, &value);
}

MessagePtr stringUnder(int function, const char* value)
{
    // A string is passed as the pointer to its characters, not as the address of that pointer,
    // unlike the numbers.
    return valueUnder(function, TYPE_STRING, value);
}

// A fixed-type list of `count` elements of `type` (ints or shorts), all 1.
MessagePtr fixedListUnder(int function, int type, int32_t count)
{
    const std::vector<int32_t> ints(static_cast<size_t>(count), 1);
    const std::vector<int16_t> shorts(static_cast<size_t>(count), 1);
    // The cast gives both branches a common type, as int32_t and int16_t pointers have none. A
    // type other than TYPE_INT gets the 16-bit elements, so only TYPE_SHORT may be passed besides
    // it.
    const void* elements = type == TYPE_INT ? static_cast<const void*>(ints.data()) : shorts.data();
    MessagePtr message(codec_test::listMessage(createArrayList(type, elements, count)));
    // The list is wrapped without a function id, so it is set here; without it the decoder could
    // not tell which request was meant.
    setMessageFunction(message.get(), function);
    return message;
}

// A mixed list of ints (for 'i') and strings (for 's'), in the order of `shape`.
MessagePtr mixedListUnder(int function, const std::string& shape)
{
    // The builder is given the element count up front, and the loop adds exactly one element per
    // character: "isi" gives an int, a string and an int.
    MixedListBuilder list(static_cast<int32_t>(shape.size()));
    for (const char element : shape) {
        if (element == 'i') {
            list.addInt(3);
        } else {
            list.addString("/a");
        }
    }
    return list.finish(function);
}

// Despite the name, some rows expect WireError::NONE: a status request with a needless value, and
// ids that the client decoder does not know. For list rows valueType is TYPE_ARRAYLIST whatever
// the elements are, because it describes the outer value.
struct MalformedCase {
    const char* name;
    std::function<MessagePtr()> message;
    int16_t function;  // the function id of the request decoded
    WireError error;
    int valueType;
};

void PrintTo(const MalformedCase& row, std::ostream* out)
{
    *out << row.name;
}

class ClientRequestDecoding : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ClientRequestDecoding, NamesTheRequestAndWhatWasWrong)
{
    const MalformedCase& row = GetParam();
    const MessagePtr message = row.message();
    ASSERT_NE(message, nullptr);
    const ReceivedRequest received = decodeClientRequest(message.get());
    // Checked even when an error is expected: a message that fails to decode must still say which
    // request it was.
    EXPECT_EQ(requestFunction(received.request), row.function);
    EXPECT_EQ(received.error, row.error) << describeWireError(received.error);
    EXPECT_EQ(received.valueType, row.valueType);
}

// The list rows separate wrong elements from wrong length. For a modify, two shorts are
// WRONG_ELEMENT although the count fits, while one int is SHORT_LIST and three are LONG_LIST.
// Adding 256 to an id leaves its low eight bits unchanged, so a decoder that cut ids to a byte
// would take that row for a client registration and report a different function.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRequestDecoding,
    ::testing::Values(
        MalformedCase{"ProtocolAsAnInt", [] { return intUnder(FN_PROTOCOL, 1); }, FN_PROTOCOL, WireError::WRONG_TYPE,
                      TYPE_INT},
        MalformedCase{"RegisterClientAsAString", [] { return stringUnder(FN_REGISTER_CLIENT, "4242"); },
                      FN_REGISTER_CLIENT, WireError::WRONG_TYPE, TYPE_STRING},
        MalformedCase{"RegisterEventAsAnInt", [] { return intUnder(FN_REGISTER_EVENT, 3); }, FN_REGISTER_EVENT,
                      WireError::WRONG_TYPE, TYPE_INT},
        MalformedCase{"RegisterEventAsAFixedList", [] { return fixedListUnder(FN_REGISTER_EVENT, TYPE_INT, 2); },
                      FN_REGISTER_EVENT, WireError::WRONG_ELEMENT, TYPE_ARRAYLIST},
        MalformedCase{"RegisterEventWithItsElementsSwapped", [] { return mixedListUnder(FN_REGISTER_EVENT, "si"); },
                      FN_REGISTER_EVENT, WireError::WRONG_ELEMENT, TYPE_ARRAYLIST},
        MalformedCase{"RegisterEventWithoutPath", [] { return mixedListUnder(FN_REGISTER_EVENT, "i"); },
                      FN_REGISTER_EVENT, WireError::SHORT_LIST, TYPE_ARRAYLIST},
        MalformedCase{"RegisterEventWithAThirdElement", [] { return mixedListUnder(FN_REGISTER_EVENT, "isi"); },
                      FN_REGISTER_EVENT, WireError::LONG_LIST, TYPE_ARRAYLIST},
        MalformedCase{"ModifyAsAnInt", [] { return intUnder(FN_MODIFY_EVENT, 3); }, FN_MODIFY_EVENT,
                      WireError::WRONG_TYPE, TYPE_INT},
        MalformedCase{"ModifyAsAMixedList", [] { return mixedListUnder(FN_MODIFY_EVENT, "ii"); }, FN_MODIFY_EVENT,
                      WireError::WRONG_ELEMENT, TYPE_ARRAYLIST},
        MalformedCase{"ModifyAsAListOfShorts", [] { return fixedListUnder(FN_MODIFY_EVENT, TYPE_SHORT, 2); },
                      FN_MODIFY_EVENT, WireError::WRONG_ELEMENT, TYPE_ARRAYLIST},
        MalformedCase{"ModifyWithOneInt", [] { return fixedListUnder(FN_MODIFY_EVENT, TYPE_INT, 1); }, FN_MODIFY_EVENT,
                      WireError::SHORT_LIST, TYPE_ARRAYLIST},
        MalformedCase{"ModifyWithThreeInts", [] { return fixedListUnder(FN_MODIFY_EVENT, TYPE_INT, 3); },
                      FN_MODIFY_EVENT, WireError::LONG_LIST, TYPE_ARRAYLIST},
        MalformedCase{"DeregisterAsAString", [] { return stringUnder(FN_DEREGISTER_EVENT, "1"); }, FN_DEREGISTER_EVENT,
                      WireError::WRONG_TYPE, TYPE_STRING},
        MalformedCase{"DenyAsAByteKeepsItsAnswer",
                      [] {
                          // A named variable, because the helper takes an address. The row expects
                          // the deny id to survive although the registration number has the wrong
                          // type, so a bad answer is still known as a denial.
                          const int8_t id = 5;
                          return valueUnder(FN_AUTH_DENY, TYPE_BYTE, &id);
                      },
                      FN_AUTH_DENY, WireError::WRONG_TYPE, TYPE_BYTE},
        MalformedCase{"StatusWithAValueIsAStatusRequest", [] { return intUnder(FN_STATUS, 1); }, FN_STATUS,
                      WireError::NONE, TYPE_INT},
        MalformedCase{"AMessageWithoutFunction", [] { return intUnder(NO_FUNCTION, 1); },
                      static_cast<int16_t>(NO_FUNCTION), WireError::NO_FUNCTION_ID, TYPE_INT},
        MalformedCase{"AnIdPastEightBitsIsUnknown", [] { return intUnder(FN_REGISTER_CLIENT + 256, 1); },
                      static_cast<int16_t>(FN_REGISTER_CLIENT + 256), WireError::NONE, TYPE_INT},
        MalformedCase{"AKernelChannelIdIsUnknown", [] { return intUnder(FN_INSTALL_LISTENER, 1); }, FN_INSTALL_LISTENER,
                      WireError::NONE, TYPE_INT}),
    [](const ::testing::TestParamInfo<MalformedCase>& row) { return std::string(row.param.name); });

TEST(ClientRequests, GoUnderTheFunctionIdEachKnowsItself)
{
    // AnswerRequest appears twice because one type serves both allow and deny, with the id held in
    // the object. UnknownRequest likewise carries its own id; 300 does not fit in a byte, so a cut
    // to eight bits would show up as 44.
    const std::vector<std::pair<ClientRequest, int16_t>> requests = {
        {ProtocolRequest{PROTOCOL_VERSION}, FN_PROTOCOL},
        {RegisterClientRequest{1}, FN_REGISTER_CLIENT},
        {RegisterEventRequest{EVENT_KIND_OPEN, "/a"}, FN_REGISTER_EVENT},
        {ModifyEventRequest{1, EVENT_KIND_OPEN}, FN_MODIFY_EVENT},
        {DeregisterEventRequest{1}, FN_DEREGISTER_EVENT},
        {AnswerRequest{FN_AUTH_ALLOW, 1}, FN_AUTH_ALLOW},
        {AnswerRequest{FN_AUTH_DENY, 1}, FN_AUTH_DENY},
        {StatusRequest{}, FN_STATUS},
        {UnknownRequest{300}, 300},
    };
    for (const auto& [request, function] : requests) {
        EXPECT_EQ(requestFunction(request), function);
        const MessagePtr message = encodeClientRequest(request);
        // Stops the whole test on a null message, since the next check reads from it; the other
        // checks let the remaining requests run.
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(carriesFunction(message.get(), function)) << function;
    }
}

}  // namespace
}  // namespace wire_test
