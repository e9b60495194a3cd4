// SPDX-License-Identifier: Apache-2.0
// The bytes of the client channel's forms, written out by hand (little-endian): what every client
// and every daemon before these forms sent and read, so that a change of a form shows here first.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "messages/codec_streams.h"
#include "wire/client_answers.h"
#include "wire/client_requests.h"

namespace wire_test {
namespace {

using codec_test::Bytes;

// Pins the encoding of client-channel forms by sending each through an in-memory sender and
// comparing the result with hex written by hand. A row carries a function that builds its message,
// so encoding happens inside the running test, where a null result fails that row. A separate test
// sends an overlong status line through encoder and decoder instead of comparing bytes.
struct BytesCase {
    const char* name;
    std::function<MessagePtr()> encode;
    const char* bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; otherwise it would
// dump the raw bytes of the struct.
void PrintTo(const BytesCase& row, std::ostream* out)
{
    *out << row.name;
}

ClientEventReport processReport()
{
    // The values are recognisable in the expected bytes: 77 is 4d 00 00 00, 1000 (0x3e8) is e8 03
    // 00 00, and "/a" is 2f 61 00. The two HAS flags accompany the process and path fields filled
    // in below.
    ClientEventReport report;
    report.registrationId = 5;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
    report.pid = 77;
    report.uid = 1000;
    report.path = "/a";
    return report;
}

class ClientFormBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ClientFormBytes, AreTheBytesClientsAndTheDaemonExchange)
{
    const MessagePtr message = GetParam().encode();
    ASSERT_NE(message, nullptr);
    codec_test::SentStream sent;
    // The byte order is named explicitly because the expected rows are written low byte first.
    MessageSender* sender = codec_test::memorySender(&sent, 4096, BUFFER_LITTLE_ENDIAN);
    ASSERT_EQ(sendMessage(sender, message.get()), 0);
    releaseMessageSender(&sender);
    EXPECT_EQ(sent.bytes, codec_test::hex(GetParam().bytes));
}

// Integers in the rows read from the low byte up: 4242 is 0x1092 and appears as 92 10 00 00.
// Strings appear with their closing zero byte. The last argument turns a row's name into the
// test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFormBytes,
    ::testing::Values(
        BytesCase{"Protocol", [] { return encodeClientRequest(ProtocolRequest{PROTOCOL_VERSION}); }, "42 02 00 01"},
        BytesCase{"RegisterClient", [] { return encodeClientRequest(RegisterClientRequest{4242}); },
                  "44 04 00 92 10 00 00"},
        BytesCase{"RegisterEvent",
                  [] {
                      return encodeClientRequest(RegisterEventRequest{EVENT_KIND_OPEN | EVENT_HAS_PATH, "/a"});
                  },
                  "4a 06 00 01 02 00 00 00 04 01 00 00 08 08 2f 61 00"},
        BytesCase{"ModifyEvent",
                  [] {
                      return encodeClientRequest(ModifyEventRequest{17, EVENT_KIND_READ});
                  },
                  "4a 07 00 00 04 02 00 00 00 11 00 00 00 02 00 00 00"},
        BytesCase{"DeregisterEvent", [] { return encodeClientRequest(DeregisterEventRequest{17}); },
                  "44 09 00 11 00 00 00"},
        BytesCase{"Deny",
                  [] {
                      // The answer's function id is a field of the request, not implied by its
                      // type, so the row has to choose deny itself.
                      return encodeClientRequest(AnswerRequest{FN_AUTH_DENY, 9});
                  },
                  "44 34 00 09 00 00 00"},
        BytesCase{"Status", [] { return encodeClientRequest(StatusRequest{}); }, "41 14 00"},
        BytesCase{"Confirmation", [] { return encodeConfirmation({RESULT_DUPLICATE}); }, "44 0a 00 db ff ff ff"},
        BytesCase{"StatusLine", [] { return encodeStatusLine({"ab"}); }, "48 14 00 61 62 00"},
        BytesCase{"StatusCount", [] { return encodeStatusCount({2}); }, "44 14 00 02 00 00 00"},
        BytesCase{"ReportsDropped", [] { return encodeReportsDropped({3}); }, "44 15 00 03 00 00 00"},
        BytesCase{"Event", [] { return encodeClientEvent(processReport()); },
                  "4a 08 00 01 05 00 00 00 04 05 00 00 00 04 01 00 00 18 04 4d 00 00 00 04 e8 03 00 00 08 2f 61 00"}),
    [](const ::testing::TestParamInfo<BytesCase>& row) { return std::string(row.param.name); });

// A status line past the codec's string bound goes cut to it, its end saying so.
TEST(ClientFormBytes, AStatusLinePastTheStringBoundGoesCut)
{
    // Ten characters past the bound, so the line cannot pass through whole.
    const std::string longLine(static_cast<size_t>(MAX_STRING_SIZE) + 10, 'x');
    const MessagePtr message = encodeStatusLine({longLine});
    ASSERT_NE(message, nullptr);
    StatusAnswer answer;
    // Decoding shows that the shortened message is still a valid status answer; std::get below
    // throws if it came back as another alternative.
    ASSERT_EQ(decodeStatusAnswer(message.get(), &answer), WireError::NONE);
    const std::string& text = std::get<StatusLine>(answer).text;
    EXPECT_EQ(text, std::string(static_cast<size_t>(MAX_STRING_SIZE) - 4, 'x') + ".");
}

}  // namespace
}  // namespace wire_test
