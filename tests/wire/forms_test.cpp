// SPDX-License-Identifier: Apache-2.0
// Every wire form in one table: what its encoder sends comes back through the codec's bytes as the
// same form; its list cut short by one element is refused (or read without the optional last
// one), and one element more than the form holds is read past, or refused by a form of a fixed
// number of elements.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "messages/codec_streams.h"
#include "wire/client_answers.h"
#include "wire/client_requests.h"
#include "wire/kernel_forms.h"

namespace wire_test {
namespace {

using codec_test::Bytes;

// A form's encoder run, its bytes through a sender and a getter, and its decoder run on what came
// back. decodes says whether the decoded form equals the one encoded (false when refused).
struct FormCase {
    std::string name;
    std::function<MessagePtr()> encode;
    // Decodes the message; NONE and whether the form equals the original, or the decoder's error.
    std::function<WireError(const Message*, bool* same)> decode;
    // What the decoder says of the form's list without its last element (NONE for a form whose
    // last element may be absent; unused for a form that is no list).
    WireError whenShort;
    // What it says of the list with one element more (NONE: it reads the form as it went).
    WireError whenLong = WireError::NONE;
};

void PrintTo(const FormCase& row, std::ostream* out)
{
    *out << row.name;
}

template <typename Form, typename Encode, typename Decode>
FormCase formCase(std::string name, Form form, Encode encode, Decode decode, WireError whenShort,
                  WireError whenLong = WireError::NONE)
{
    return FormCase{std::move(name), [form, encode]() { return encode(form); },
                    [form, decode](const Message* message, bool* same) {
                        Form decoded{};
                        const WireError error = decode(message, &decoded);
                        *same = error == WireError::NONE && decoded == form;
                        return error;
                    },
                    whenShort, whenLong};
}

WireError decodeReport(const Message* message, KernelEventReport* report)
{
    ReportPart part = ReportPart::NOTHING;
    const WireError error = decodeEventReport(message, report, &part);
    // The part always agrees with the error: a report read whole was read to its end.
    EXPECT_EQ(part == ReportPart::WHOLE, error == WireError::NONE);
    return error;
}

KernelEventReport report(int32_t flags)
{
    KernelEventReport form;
    form.registrationId = 7;
    form.flags = flags;
    const bool process = (flags & EVENT_HAS_PROCESS) != 0;
    const bool details = (flags & EVENT_HAS_DETAILS) != 0;
    form.authId = (flags & EVENT_HAS_AUTH_ID) != 0 ? 901 : -1;
    form.pid = process ? 4242 : -1;
    form.uid = process ? 1000 : -1;
    form.device = details ? 2049 : -1;
    form.inode = details ? 131 : -1;
    form.mode = details ? 0100644 : -1;
    form.path = (flags & EVENT_HAS_PATH) != 0 ? "/srv/data/f" : "";
    form.newPath = (flags & EVENT_HAS_NEW_PATH) != 0 ? "/srv/data/g" : "";
    form.execPathSent = (flags & EVENT_WANTS_EXEC_PATH) != 0;
    form.execPath = form.execPathSent ? "/usr/bin/cat" : "";
    return form;
}

// A client's request as the daemon decodes it: WRONG_FUNCTION when the message names another
// request than the form's (or another unknown function id).
template <typename Request>
WireError decodeRequest(const Message* message, Request* request)
{
    const ReceivedRequest received = decodeClientRequest(message);
    if (received.error != WireError::NONE) {
        return received.error;
    }
    const auto* decoded = std::get_if<Request>(&received.request);
    if (decoded == nullptr || requestFunction(received.request) != requestFunction(ClientRequest(*request))) {
        return WireError::WRONG_FUNCTION;
    }
    *request = *decoded;
    return WireError::NONE;
}

// A request row: the form, its encoder and the daemon's decoder.
template <typename Request>
FormCase requestCase(std::string name, Request request, WireError whenShort = WireError::NONE,
                     WireError whenLong = WireError::NONE)
{
    return formCase(
        std::move(name), request, [](const Request& form) { return encodeClientRequest(form); },
        [request](const Message* message, Request* decoded) {
            // The decoder learns the function id to expect from the form the row holds.
            *decoded = request;
            return decodeRequest(message, decoded);
        },
        whenShort, whenLong);
}

template <typename Part>
WireError decodeStatusPart(const Message* message, Part* part)
{
    StatusAnswer answer;
    const WireError error = decodeStatusAnswer(message, &answer);
    if (error != WireError::NONE) {
        return error;
    }
    const auto* decoded = std::get_if<Part>(&answer);
    if (decoded == nullptr) {
        return WireError::WRONG_TYPE;
    }
    *part = *decoded;
    return WireError::NONE;
}

constexpr int32_t ALL_REPORT_BITS = EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_HAS_PATH |
                                    EVENT_HAS_NEW_PATH | EVENT_WANTS_EXEC_PATH;

// The handshake's challenge and result are read by the daemon as the codec's numbers.
WireError decodeChallenge(const Message* message, KernelChallenge* challenge)
{
    return readIntMessage(message, &challenge->challenge);
}

WireError decodeHandshakeResult(const Message* message, KernelHandshakeResult* result)
{
    if (message->holder->type != TYPE_BYTE) {
        return WireError::WRONG_TYPE;
    }
    result->result = message->holder->value.byteValue;
    return WireError::NONE;
}

std::vector<FormCase> allForms()
{
    return {
        formCase("kernel protocol", KernelProtocol{KEXT_PROTOCOL_VERSION}, encodeKernelProtocol, decodeKernelProtocol,
                 WireError::NONE),
        formCase("kernel challenge", KernelChallenge{-1234567}, encodeKernelChallenge, decodeChallenge,
                 WireError::NONE),
        formCase("kernel response", KernelResponse{static_cast<int32_t>(0xD1A7C0DE)}, encodeKernelResponse,
                 decodeKernelResponse, WireError::NONE),
        formCase("kernel handshake result", KernelHandshakeResult{1}, encodeKernelHandshakeResult,
                 decodeHandshakeResult, WireError::NONE),
        formCase("kernel features", KernelFeatures{KEXT_FEATURE_REGISTRATION_RESULTS}, encodeKernelFeatures,
                 decodeKernelFeatures, WireError::NONE),
        formCase("install listener", KernelInstallListener{}, encodeKernelInstallListener,
                 decodeKernelInstallListener, WireError::NONE),
        formCase("registration", KernelNewRegistration{12, EVENT_KIND_OPEN | EVENT_HAS_PATH, "/srv/data"},
                 encodeKernelNewRegistration, decodeKernelNewRegistration, WireError::SHORT_LIST),
        formCase("registration, empty path", KernelNewRegistration{-3, 0, ""}, encodeKernelNewRegistration,
                 decodeKernelNewRegistration, WireError::SHORT_LIST),
        formCase("modification", KernelModification{12, EVENT_KIND_WRITE}, encodeKernelModification,
                 decodeKernelModification, WireError::SHORT_LIST),
        formCase("withdrawal", KernelWithdrawal{12}, encodeKernelWithdrawal, decodeKernelWithdrawal, WireError::NONE),
        formCase("answer allow", KernelAnswer{FN_AUTH_ALLOW, 77}, encodeKernelAnswer, decodeKernelAnswer,
                 WireError::NONE),
        formCase("answer deny", KernelAnswer{FN_AUTH_DENY, INT32_MAX}, encodeKernelAnswer, decodeKernelAnswer,
                 WireError::NONE),
        formCase("answer default", KernelAnswer{FN_AUTH_DEFAULT, 0}, encodeKernelAnswer, decodeKernelAnswer,
                 WireError::NONE),
        formCase("registration result in force", KernelRegistrationResult{12, 0}, encodeKernelRegistrationResult,
                 decodeKernelRegistrationResult, WireError::SHORT_LIST),
        formCase("registration result refused", KernelRegistrationResult{13, -1}, encodeKernelRegistrationResult,
                 decodeKernelRegistrationResult, WireError::SHORT_LIST),
        formCase("kernel stop", KernelStop{}, encodeKernelStop, decodeKernelStop, WireError::NONE),
        formCase("event report, bare", report(EVENT_KIND_OPEN), encodeEventReport, decodeReport,
                 WireError::SHORT_LIST),
        formCase("event report, every element", report(EVENT_KIND_RENAME | ALL_REPORT_BITS), encodeEventReport,
                 decodeReport, WireError::NONE),
        formCase("event report, process and path", report(EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_PATH),
                 encodeEventReport, decodeReport, WireError::SHORT_LIST),
        formCase("event report, authorization and details",
                 report(EVENT_KIND_EXEC | EVENT_HAS_AUTH_ID | EVENT_HAS_DETAILS), encodeEventReport, decodeReport,
                 WireError::SHORT_LIST),
        formCase("heartbeat", KernelHeartbeat{}, encodeKernelHeartbeat, decodeKernelHeartbeat, WireError::NONE),

        // The client channel: a client's requests...
        requestCase("protocol request", ProtocolRequest{PROTOCOL_VERSION}),
        requestCase("register client request", RegisterClientRequest{4242}),
        requestCase("register event request", RegisterEventRequest{EVENT_KIND_OPEN | EVENT_HAS_PATH, "/srv/data"},
                    WireError::SHORT_LIST, WireError::LONG_LIST),
        requestCase("modify event request", ModifyEventRequest{17, EVENT_KIND_READ | EVENT_HAS_AUTH_ID},
                    WireError::SHORT_LIST, WireError::LONG_LIST),
        requestCase("deregister event request", DeregisterEventRequest{17}),
        requestCase("allow answer", AnswerRequest{FN_AUTH_ALLOW, 901}),
        requestCase("deny answer", AnswerRequest{FN_AUTH_DENY, 902}),
        requestCase("default answer", AnswerRequest{FN_AUTH_DEFAULT, 903}),
        requestCase("status request", StatusRequest{}),
        // An id past 8 bits stays itself.
        requestCase("unknown request", UnknownRequest{260}),
        // ...and what the daemon sends a client.
        formCase("confirmation", Confirmation{-37}, encodeConfirmation, decodeConfirmation, WireError::NONE),
        formCase("status line", StatusLine{"clients 2"}, encodeStatusLine, decodeStatusPart<StatusLine>,
                 WireError::NONE),
        formCase("status count", StatusCount{-1}, encodeStatusCount, decodeStatusPart<StatusCount>, WireError::NONE),
        formCase("reports dropped", ReportsDropped{3}, encodeReportsDropped, decodeReportsDropped, WireError::NONE),
        formCase("client event, bare", report(EVENT_KIND_OPEN), encodeClientEvent, decodeClientEvent,
                 WireError::SHORT_LIST),
        formCase("client event, every element", report(EVENT_KIND_RENAME | ALL_REPORT_BITS), encodeClientEvent,
                 decodeClientEvent, WireError::SHORT_LIST),
        formCase("client event, executable path alone", report(EVENT_KIND_EXEC | EVENT_WANTS_EXEC_PATH),
                 encodeClientEvent, decodeClientEvent, WireError::SHORT_LIST),
    };
}

// The bytes of the message as a sender sends them.
Bytes bytesOf(Message* message)
{
    codec_test::SentStream sent;
    MessageSender* sender = codec_test::memorySender(&sent);
    EXPECT_EQ(sendMessage(sender, message), 0);
    releaseMessageSender(&sender);
    return sent.bytes;
}

// The message a getter reads from the bytes, or null.
MessagePtr readBack(const Bytes& bytes)
{
    codec_test::ReceivedStream received;
    received.chunks.push_back(bytes);
    MessageGetter* getter = codec_test::memoryGetter(&received);
    MessagePtr message(getMessage(getter, nullptr));
    releaseMessageGetter(&getter);
    return message;
}

// A copy of the message whose list keeps its first `keep` elements, and one int more when `extra`
// (a list of ints for a fixed-type list of ints, a mixed one otherwise).
MessagePtr withElements(const Message* message, int32_t keep, bool extra)
{
    const ArrayList* list = message->holder->value.listValue;
    const int32_t more = 5;
    ArrayList* copy = nullptr;
    if (list->kind != LIST_MIXED) {
        EXPECT_EQ(list->type, TYPE_INT);
        copy = createEmptyArrayList(TYPE_INT, keep + 1);
        for (int32_t index = 0; index < keep; ++index) {
            EXPECT_EQ(addToArrayList(copy, static_cast<const int32_t*>(list->storage) + index), 0);
        }
        if (extra) {
            EXPECT_EQ(addToArrayList(copy, &more), 0);
        }
    } else {
        copy = createMixedArrayList(keep + 1);
        for (int32_t index = 0; index < keep; ++index) {
            EXPECT_EQ(addDataHolderToMixedArrayList(copy, mixedArrayHolder(list, index)), 0);
        }
        if (extra) {
            EXPECT_EQ(addToMixedArrayList(copy, TYPE_INT, &more), 0);
        }
    }
    MessagePtr changed(codec_test::listMessage(copy));
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
        setMessageFunction(changed.get(), message->functionID);
    }
    return changed;
}

bool isList(const Message* message)
{
    return message->holder->type == TYPE_ARRAYLIST;
}

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, ComeBackThroughTheBytesAsTheyWent)
{
    MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    MessagePtr received = readBack(bytesOf(message.get()));
    ASSERT_NE(received, nullptr);
    bool same = false;
    EXPECT_EQ(GetParam().decode(received.get(), &same), WireError::NONE);
    EXPECT_TRUE(same);
}

TEST_P(Forms, WithoutTheirLastElementAreRefusedUnlessItMayBeAbsent)
{
    MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    if (!isList(message.get())) {
        GTEST_SKIP() << "not a list";
    }
    const int32_t count = message->holder->value.listValue->count;
    bool same = false;
    EXPECT_EQ(GetParam().decode(withElements(message.get(), count - 1, false).get(), &same), GetParam().whenShort);
    EXPECT_FALSE(same);
    for (int32_t keep = 0; keep < count - 1; ++keep) {
        EXPECT_NE(GetParam().decode(withElements(message.get(), keep, false).get(), &same), WireError::NONE)
            << keep << " elements";
    }
}

TEST_P(Forms, WithOneElementMoreAreReadAsTheyWentUnlessTheirLengthIsFixed)
{
    MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    if (!isList(message.get())) {
        GTEST_SKIP() << "not a list";
    }
    const int32_t count = message->holder->value.listValue->count;
    MessagePtr longer = readBack(bytesOf(withElements(message.get(), count, true).get()));
    ASSERT_NE(longer, nullptr);
    bool same = false;
    // An int where an optional string may follow is no such string: the form reads as it went.
    EXPECT_EQ(GetParam().decode(longer.get(), &same), GetParam().whenLong);
    EXPECT_EQ(same, GetParam().whenLong == WireError::NONE);
}

TEST_P(Forms, UnderAnotherFunctionOrNoneAreRefused)
{
    MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    bool same = false;
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        GTEST_SKIP() << "a number without function id, read as the codec's number";
    }
    const int16_t function = message->functionID;
    setMessageFunction(message.get(), function + 1000);
    EXPECT_EQ(GetParam().decode(message.get(), &same), WireError::WRONG_FUNCTION);
    message->header &= static_cast<uint8_t>(~MESSAGE_HAS_FUNCTION);
    EXPECT_EQ(GetParam().decode(message.get(), &same), WireError::NO_FUNCTION_ID);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, Forms, ::testing::ValuesIn(allForms()),
                         [](const ::testing::TestParamInfo<FormCase>& row) {
                             std::string name;
                             for (const char c : row.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace wire_test

namespace wire_test {
namespace {

// Fixed-type lists of ints are taken for a modification, and for nothing else.
TEST(KernelForms, AModificationMayComeAsAFixedListOfInts)
{
    const int32_t values[] = {12, EVENT_KIND_READ, 99};
    struct Row {
        int count;
        int16_t function;
        WireError error;
    };
    for (const Row& row : {Row{3, FN_MODIFY_EVENT, WireError::NONE}, Row{2, FN_MODIFY_EVENT, WireError::NONE},
                           Row{1, FN_MODIFY_EVENT, WireError::SHORT_LIST}, Row{3, FN_REGISTER_EVENT, WireError::NOT_MIXED},
                           Row{3, FN_REGISTRATION_RESULT, WireError::NOT_MIXED}}) {
        MessagePtr message(codec_test::listMessage(createArrayList(TYPE_INT, values, row.count)));
        setMessageFunction(message.get(), row.function);
        KernelModification modification;
        KernelNewRegistration registration;
        KernelRegistrationResult result;
        const WireError error = row.function == FN_MODIFY_EVENT ? decodeKernelModification(message.get(), &modification)
                                : row.function == FN_REGISTER_EVENT
                                    ? decodeKernelNewRegistration(message.get(), &registration)
                                    : decodeKernelRegistrationResult(message.get(), &result);
        EXPECT_EQ(error, row.error) << row.count << " ints under function " << row.function;
        if (row.error == WireError::NONE) {
            EXPECT_EQ(modification, (KernelModification{12, EVENT_KIND_READ}));
        }
    }
    const int16_t other[] = {12, 3};
    MessagePtr shorts(codec_test::listMessage(createArrayList(TYPE_SHORT, other, 2)));
    setMessageFunction(shorts.get(), FN_MODIFY_EVENT);
    KernelModification modification;
    EXPECT_EQ(decodeKernelModification(shorts.get(), &modification), WireError::WRONG_ELEMENT);
}

// A report whose head is readable but whose rest is not is answered on its head: the decoder says
// how far it got.
TEST(KernelForms, AReportSaysHowFarItCouldBeRead)
{
    KernelEventReport full;
    full.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
    full.authId = 5;
    full.pid = 10;
    full.uid = 0;
    full.path = "/x";
    MessagePtr message = encodeEventReport(full);
    ASSERT_NE(message, nullptr);
    struct Row {
        int32_t keep;
        ReportPart part;
        WireError error;
    };
    for (const Row& row : {Row{0, ReportPart::NOTHING, WireError::SHORT_LIST}, Row{2, ReportPart::NOTHING, WireError::SHORT_LIST},
                           Row{4, ReportPart::NOTHING, WireError::SHORT_LIST}, Row{5, ReportPart::HEAD, WireError::SHORT_LIST},
                           Row{6, ReportPart::WHOLE, WireError::NONE}}) {
        KernelEventReport decoded;
        ReportPart part = ReportPart::WHOLE;
        EXPECT_EQ(decodeEventReport(withElements(message.get(), row.keep, false).get(), &decoded, &part), row.error)
            << row.keep;
        EXPECT_EQ(part, row.part) << row.keep;
    }
    // A string where the uid belongs: the head is not readable.
    ArrayList* list = createMixedArrayList(6);
    const int32_t ints[] = {1, full.flags, 5, 10};
    for (const int32_t value : ints) {
        ASSERT_EQ(addToMixedArrayList(list, TYPE_INT, &value), 0);
    }
    ASSERT_EQ(addToMixedArrayList(list, TYPE_STRING, "0"), 0);
    MessagePtr mistyped(codec_test::listMessage(list));
    setMessageFunction(mistyped.get(), FN_EVENT);
    KernelEventReport decoded;
    ReportPart part = ReportPart::WHOLE;
    EXPECT_EQ(decodeEventReport(mistyped.get(), &decoded, &part), WireError::WRONG_ELEMENT);
    EXPECT_EQ(part, ReportPart::NOTHING);
}

}  // namespace
}  // namespace wire_test
