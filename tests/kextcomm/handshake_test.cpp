// SPDX-License-Identifier: Apache-2.0
// The handshake against a scripted kernel extension on the other end of a socket pair: what the
// daemon sends, byte for byte, and how each answer of the kernel extension ends it.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <thread>

#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using e2e::hexBytes;
using e2e::hexText;

// Where the scripted kernel extension goes away. StopsReading shuts its reading side before it
// sends the challenge, so that the daemon's response fails however the threads are scheduled.
enum class PeerClose { Never, AtStart, AfterProtocol, StopsReading, AfterChallenge, AfterResponse };

struct HandshakeCase {
    const char* name;
    const char* challenge;  // the bytes the peer sends as the challenge
    const char* result;     // the bytes the peer sends as the result
    PeerClose close;
    int returned;
    const char* logLine;    // "" when none
    const char* response;   // the response bytes expected, "" when none comes
};

void PrintTo(const HandshakeCase& row, std::ostream* out)
{
    *out << row.name;
}

class Handshake : public ChannelFixture, public ::testing::WithParamInterface<HandshakeCase> {
protected:
    // The kernel extension's side, on fd[1]: reads the protocol message, sends the challenge,
    // reads the response, sends the result, closing where the case says.
    void playPeer(const HandshakeCase& row)
    {
        const auto readExactly = [this](size_t count) {
            Bytes bytes;
            while (bytes.size() < count) {
                const Bytes more = readAvailable(fd[1]);
                if (more.empty()) {
                    break;
                }
                bytes.insert(bytes.end(), more.begin(), more.end());
            }
            return bytes;
        };
        if (row.close == PeerClose::AtStart) {
            return;  // closed by the test before the handshake began
        }
        protocol = readExactly(7);
        if (row.close == PeerClose::AfterProtocol) {
            closePeer();
            return;
        }
        if (row.close == PeerClose::StopsReading) {
            shutdown(fd[1], SHUT_RD);
        }
        const Bytes challenge = hexBytes(row.challenge);
        send(fd[1], challenge.data(), challenge.size(), MSG_NOSIGNAL);
        if (row.close == PeerClose::AfterChallenge || row.close == PeerClose::StopsReading) {
            closePeer();
            return;
        }
        response = readExactly(7);
        if (row.close == PeerClose::AfterResponse) {
            closePeer();
            return;
        }
        const Bytes result = hexBytes(row.result);
        send(fd[1], result.data(), result.size(), MSG_NOSIGNAL);
    }

    Bytes protocol;
    Bytes response;
};

TEST_P(Handshake, EndsAsTheKernelExtensionAnswers)
{
    const HandshakeCase& row = GetParam();
    if (row.close == PeerClose::AtStart) {
        closePeer();
    }
    std::thread peer([this, &row] { playPeer(row); });
    testing::internal::CaptureStderr();
    const int result = kextcomm::performHandshake(&channel);
    const std::string errors = testing::internal::GetCapturedStderr();
    peer.join();

    EXPECT_EQ(result, row.returned);
    if (row.close != PeerClose::AtStart) {
        EXPECT_EQ(hexText(protocol), "44 02 00 01 00 00 00");
    }
    EXPECT_EQ(hexText(response), row.response);
    if (*row.logLine == '\0') {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_NE(errors.find("[quorind] ERROR ("), std::string::npos) << errors;
        EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
    }
}

// The built-in mask is 0x51A7C0DE: a response carries the challenge OR it, little-endian.
INSTANTIATE_TEST_SUITE_P(
    Answers, Handshake,
    ::testing::Values(
        HandshakeCase{"Accepted", "04 01 00 00 00", "02 01", PeerClose::Never, 0, "", "44 03 00 df c0 a7 51"},
        HandshakeCase{"ChallengeWithTheMaskAnsweredWithItself", "04 de c0 a7 71", "02 01", PeerClose::Never, 0, "",
                      "44 03 00 de c0 a7 71"},
        HandshakeCase{"ChallengeWithFunctionId", "44 09 00 20 00 00 00", "42 01 00 01", PeerClose::Never, 0, "",
                      "44 03 00 fe c0 a7 51"},
        HandshakeCase{"ChallengeAsByteWidened", "02 ff", "02 01", PeerClose::Never, 0, "", "44 03 00 ff ff ff ff"},
        HandshakeCase{"Denied", "04 01 00 00 00", "02 00", PeerClose::Never, -1, "): handshake denied\n",
                      "44 03 00 df c0 a7 51"},
        HandshakeCase{"DeniedByAnyOtherByte", "04 01 00 00 00", "02 81", PeerClose::Never, -1, "): handshake denied\n",
                      "44 03 00 df c0 a7 51"},
        HandshakeCase{"ResultWiderThanAByte", "04 01 00 00 00", "04 01 00 00 00", PeerClose::Never, -1,
                      "): handshake get result\n", "44 03 00 df c0 a7 51"},
        HandshakeCase{"ResultNotANumber", "04 01 00 00 00", "08 00", PeerClose::Never, -1,
                      "): handshake get result\n", "44 03 00 df c0 a7 51"},
        HandshakeCase{"ChallengeWiderThan32Bits", "05 01 00 00 00 01 00 00 00", "", PeerClose::Never, -1,
                      "): handshake get challenge\n", ""},
        HandshakeCase{"ChallengeNotANumber", "08 61 00", "", PeerClose::Never, -1, "): handshake get challenge\n", ""},
        HandshakeCase{"ChallengeCutShort", "04 01 00", "", PeerClose::AfterChallenge, -1,
                      "): handshake get challenge\n", ""},
        HandshakeCase{"ClosedBeforeChallenge", "", "", PeerClose::AfterProtocol, -1, "): handshake get challenge\n", ""},
        HandshakeCase{"ClosedBeforeResult", "04 01 00 00 00", "", PeerClose::AfterResponse, -1,
                      "): handshake get result\n", "44 03 00 df c0 a7 51"},
        // The peer is gone before the first send: the send fails with EPIPE, and no SIGPIPE
        // ends the test process.
        HandshakeCase{"GoneBeforeProtocol", "", "", PeerClose::AtStart, -1, "): handshake send proto\n", ""},
        HandshakeCase{"GoneAfterChallenge", "04 01 00 00 00", "", PeerClose::StopsReading, -1,
                      "): handshake send response\n", ""}),
    [](const ::testing::TestParamInfo<HandshakeCase>& row) { return std::string(row.param.name); });

TEST_F(ChannelFixture, HandshakeResponseUsesTheConfiguredMask)
{
    channel.handshakeMask = 0x0000FF00;
    std::thread peer([this] {
        readAvailable(fd[1]);
        const Bytes challenge = hexBytes("04 0f 00 00 80");
        send(fd[1], challenge.data(), challenge.size(), MSG_NOSIGNAL);
        const Bytes response = readAvailable(fd[1]);
        EXPECT_EQ(hexText(response), "44 03 00 0f ff 00 80");
        const Bytes result = hexBytes("02 01");
        send(fd[1], result.data(), result.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(kextcomm::performHandshake(&channel), 0);
    peer.join();
}

TEST_F(ChannelFixture, SendFailureLogsTheSystemsText)
{
    closePeer();
    testing::internal::CaptureStderr();
    const uint8_t byte = 1;
    EXPECT_EQ(kextcomm::kextSend(&byte, 1, channel.sender.get()), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): sending data: Broken pipe\n"), std::string::npos) << errors;
}

TEST_F(ChannelFixture, ClosedConnectionEndsEveryReadAtOnceWithoutALine)
{
    closePeer();
    uint8_t space[16];
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kextcomm::kextReceive(space, sizeof space, channel.getter.get()), -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ChannelFixture, ReceiveFailureLogsTheSystemsText)
{
    channel.reading.socket = -1;
    uint8_t space[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::kextReceive(space, sizeof space, channel.getter.get()), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): getting data: Bad file descriptor\n"), std::string::npos) << errors;
}

}  // namespace
}  // namespace kextcomm_test
