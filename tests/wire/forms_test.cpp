// SPDX-License-Identifier: Apache-2.0
// Every wire form in one table: what its encoder sends comes back through the codec's bytes as the
// same form; its list cut short by one element is refused (or read without the optional last
// one), and one element more than the form holds is read past.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "messages/codec_streams.h"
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
};

void PrintTo(const FormCase& row, std::ostream* out)
{
    *out << row.name;
}

template <typename Form, typename Encode, typename Decode>
FormCase formCase(std::string name, Form form, Encode encode, Decode decode, WireError whenShort)
{
    return FormCase{std::move(name), [form, encode]() { return encode(form); },
                    [form, decode](const Message* message, bool* same) {
                        Form decoded{};
                        const WireError error = decode(message, &decoded);
                        *same = error == WireError::NONE && decoded == form;
                        return error;
                    },
                    whenShort};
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

constexpr int32_t ALL_REPORT_BITS = EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_HAS_PATH |
                                    EVENT_HAS_NEW_PATH | EVENT_WANTS_EXEC_PATH;

std::vector<FormCase> allForms()
{
    return {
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

// A copy of the message whose list keeps its first `keep` elements, and one int more when `extra`.
MessagePtr withElements(const Message* message, int32_t keep, bool extra)
{
    const ArrayList* list = message->holder->value.listValue;
    ArrayList* copy = createMixedArrayList(keep + 1);
    for (int32_t index = 0; index < keep; ++index) {
        EXPECT_EQ(addDataHolderToMixedArrayList(copy, mixedArrayHolder(list, index)), 0);
    }
    if (extra) {
        const int32_t more = 5;
        EXPECT_EQ(addToMixedArrayList(copy, TYPE_INT, &more), 0);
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

TEST_P(Forms, WithOneElementMoreAreReadAsTheyWent)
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
    EXPECT_EQ(GetParam().decode(longer.get(), &same), WireError::NONE);
    EXPECT_TRUE(same);
}

TEST_P(Forms, UnderAnotherFunctionOrNoneAreRefused)
{
    MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    bool same = false;
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        setMessageFunction(message.get(), FN_KERNEL_STOP);
        EXPECT_NE(GetParam().decode(message.get(), &same), WireError::NONE);
        return;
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
