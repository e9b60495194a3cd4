// SPDX-License-Identifier: Apache-2.0
// The handshake with the real daemon: each way it can end, and the handshake mask setting.

#include <csignal>
#include <ostream>
#include <string>

#include "e2e/daemon_fixture.h"

namespace e2e {
namespace {

// One way for the handshake to fail. The expected log text starts at "): ", right after the source
// line number in the daemon's message, so the rows don't depend on where that message stands in
// the source.
struct RefusedCase {
    const char* name;
    KextScript script;
    const char* logLine;
    int connections;  // how many connections the daemon made
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const RefusedCase& row, std::ostream* out)
{
    *out << row.name;
}

KextScript withResult(int8_t result)
{
    KextScript script;
    script.resultByte = result;
    return script;
}

// Sets only the raw bytes; the script's numeric challenge keeps its default, so a case that is
// meant to pass has to set that as well.
KextScript withChallengeBytes(const char* bytes)
{
    KextScript script;
    script.challengeBytes = hexBytes(bytes);
    return script;
}

KextScript withResultBytes(const char* bytes)
{
    KextScript script;
    script.resultBytes = hexBytes(bytes);
    return script;
}

KextScript ending(KextScript::Ending how)
{
    KextScript script;
    script.ending = how;
    return script;
}

class RefusedHandshake : public DaemonTest, public ::testing::WithParamInterface<RefusedCase> {};

// A handshake that does not pass ends the daemon like any failed start of the channel: the
// step's line, main's line, the unload, status 0, no receive connection, no client socket.
TEST_P(RefusedHandshake, EndsTheDaemonAfterTheUnload)
{
    const RefusedCase& row = GetParam();
    // Starts both sides by hand, because startDaemon asserts a passed handshake and a client
    // socket, and neither comes about here.
    ASSERT_EQ(kext.start(row.script), "");
    ASSERT_EQ(daemon.start(), "");
    // The exit is awaited before stderr is read, so the log is complete and the positions below
    // are final.
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    const std::string errors = daemon.standardError();
    const size_t step = errors.find(row.logLine);
    const size_t failed = errors.find("Failed to setup communication with Quorin.kext\n");
    EXPECT_NE(step, std::string::npos) << errors;
    EXPECT_NE(failed, std::string::npos) << errors;
    // Order matters: the failing step is logged before main's summary. A missing step line fails
    // here too, as npos is the largest size_t.
    EXPECT_LT(step, failed) << errors;
    // The daemon's exit doesn't show that the fake has finished its side, so its end is awaited
    // before its counters are read.
    EXPECT_TRUE(kext.waitForHandshakeEnd());
    EXPECT_EQ(kext.connections(), row.connections);
    EXPECT_FALSE(kext.handshakePassed());
    EXPECT_EQ(sandbox.findRecord(kLoadLine), 0) << recordText();
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
}

// Results of 0, 2 and -1 can be read and are denied, while a result of the wrong type or none at
// all fails one step earlier, at getting it. The challenge rows fail before there is anything to
// answer. Each row expects one connection, as the second is made only after a pass. The names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    EachEnding, RefusedHandshake,
    ::testing::Values(
        RefusedCase{"ResultZero", withResult(0), "): handshake denied\n", 1},
        RefusedCase{"ResultTwo", withResult(2), "): handshake denied\n", 1},
        RefusedCase{"ResultMinusOne", withResult(-1), "): handshake denied\n", 1},
        // A result wider than one byte is refused rather than narrowed.
        RefusedCase{"ResultAsInt", withResultBytes("04 01 00 00 00"), "): handshake get result\n", 1},
        RefusedCase{"ResultAsString", withResultBytes("08 31 00"), "): handshake get result\n", 1},
        RefusedCase{"ClosedBeforeResult", ending(KextScript::Ending::CloseBeforeResult), "): handshake get result\n", 1},
        // A challenge wider than 32 bits is refused rather than narrowed.
        RefusedCase{"ChallengeAsLong", withChallengeBytes("05 ee ff c0 00 01 00 00 00"), "): handshake get challenge\n", 1},
        RefusedCase{"ChallengeAsString", withChallengeBytes("08 31 32 00"), "): handshake get challenge\n", 1},
        RefusedCase{"ChallengeUndecodable", withChallengeBytes("09"), "): handshake get challenge\n", 1},
        RefusedCase{"ClosedBeforeChallenge", ending(KextScript::Ending::CloseBeforeChallenge), "): handshake get challenge\n", 1}),
    [](const ::testing::TestParamInfo<RefusedCase>& row) { return std::string(row.param.name); });

// The expected response is the challenge, taken as 32 unsigned bits, ORed with the mask in force.
struct AcceptedCase {
    const char* name;
    KextScript script;
    uint32_t expectedResponse;
};

void PrintTo(const AcceptedCase& row, std::ostream* out)
{
    *out << row.name;
}

KextScript withChallenge(int32_t challenge)
{
    KextScript script;
    script.challenge = challenge;
    return script;
}

class AcceptedHandshake : public DaemonTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedHandshake, AnswersTheChallengeOrTheMaskAndRuns)
{
    const AcceptedCase& row = GetParam();
    startDaemon(row.script);
    // A failed assertion inside startDaemon leaves only that function, so the optional is checked
    // here before it is dereferenced.
    ASSERT_TRUE(kext.response().has_value());
    EXPECT_EQ(*kext.response(), row.expectedResponse);
    // The handshake's connection and the receive connection, which a refused daemon never makes.
    EXPECT_EQ(kext.connections(), 2);
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
    daemon.signal(SIGTERM);
    // Status 0 shows that the daemon handled SIGTERM and ended by itself; death by the signal
    // would be reported as 128 + 15 = 143.
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
}

// Zero shows the mask alone. -2 is 0xFFFFFFFE, which lacks only the lowest bit; the mask lacks it
// too, so the OR changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Challenges, AcceptedHandshake,
    ::testing::Values(AcceptedCase{"Plain", withChallenge(0x00C0FFEE), 0x00C0FFEEu | DEFAULT_HANDSHAKE_MASK},
                      AcceptedCase{"Zero", withChallenge(0), DEFAULT_HANDSHAKE_MASK},
                      AcceptedCase{"Negative", withChallenge(-2), 0xFFFFFFFEu},
                      // Every bit of the mask already set: answered with itself.
                      AcceptedCase{"HasTheMask", withChallenge(static_cast<int32_t>(DEFAULT_HANDSHAKE_MASK | 0x21u)),
                                   DEFAULT_HANDSHAKE_MASK | 0x21u},
                      // A narrower challenge is widened without loss.
                      AcceptedCase{"ChallengeAsByte", [] {
                                       KextScript script = withChallengeBytes("02 05");
                                       // The raw bytes are what is sent; the number is set to the
                                       // same value so that the script's two fields agree on 5.
                                       script.challenge = 5;
                                       return script;
                                   }(),
                                   5u | DEFAULT_HANDSHAKE_MASK}),
    [](const ::testing::TestParamInfo<AcceptedCase>& row) { return std::string(row.param.name); });

// The mask setting file: the daemon's response must use the file's mask, which the fake kernel
// extension expects; the value itself never reaches the log.
struct MaskFileCase {
    const char* name;
    const char* content;
    // Used twice: the fake kernel extension is told to expect it, and the response is checked
    // against it.
    uint32_t mask;
};

void PrintTo(const MaskFileCase& row, std::ostream* out)
{
    *out << row.name;
}

class MaskFile : public DaemonTest, public ::testing::WithParamInterface<MaskFileCase> {};

TEST_P(MaskFile, GivesTheMaskOfTheHandshake)
{
    const MaskFileCase& row = GetParam();
    // Written before the daemon starts, because the setting is read during the start.
    ASSERT_EQ(sandbox.writeHandshakeMaskFile(row.content), 0);
    KextScript script;
    script.challenge = 0x100;
    script.mask = row.mask;
    startDaemon(script);
    // No mask in the table has bit 0x100, so the challenge stays visible in the response:
    // 0x13572468 gives 0x13572568, and 0xCAFE0000 gives 0xCAFE0100.
    EXPECT_EQ(*kext.response(), 0x100u | row.mask);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
}

// The accepted spellings: hexadecimal with either case of prefix, decimal, blanks around the
// number, and a last line with or without its newline. The decimal row is 0x12345678, so its
// response is 0x12345778.
INSTANTIATE_TEST_SUITE_P(Settings, MaskFile,
                         ::testing::Values(MaskFileCase{"Hex", "0x13572468\n", 0x13572468u},
                                           MaskFileCase{"HexUpper", "0XCAFE0000", 0xCAFE0000u},
                                           MaskFileCase{"Decimal", "  305419896 \n", 305419896u},
                                           MaskFileCase{"SameAsBuiltIn", "0x51A7C0DE\n", DEFAULT_HANDSHAKE_MASK}),
                         [](const ::testing::TestParamInfo<MaskFileCase>& row) { return std::string(row.param.name); });

// A well-formed file is obeyed even when its mask is wrong for the other side: the daemon answers
// with it, is denied, and still ends with status 0.
TEST_F(DaemonTest, MaskFileThatDiffersFromTheKernelExtensionsIsDenied)
{
    ASSERT_EQ(sandbox.writeHandshakeMaskFile("0x00000001\n"), 0);
    ASSERT_EQ(kext.start(), "");  // expects the built-in mask
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_TRUE(daemon.waitForError("handshake denied\n")) << daemon.standardError();
    EXPECT_EQ(kext.connections(), 1);
}

TEST_F(DaemonTest, UnreadableMaskFileFailsTheStartWithoutShowingTheValue)
{
    // Looks like the built-in mask, then garbage: not one number.
    ASSERT_EQ(sandbox.writeHandshakeMaskFile("0x51A7C0DE zz\n"), 0);
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0);
    const std::string errors = daemon.standardError();
    const size_t named = errors.find("handshake mask setting /etc/quorind/handshake_mask");
    const size_t failed = errors.find("Failed to setup communication with Quorin.kext\n");
    ASSERT_NE(named, std::string::npos) << errors;
    // The setting must be named before main's summary, so the reason stands above its consequence.
    EXPECT_LT(named, failed) << errors;
    // The daemon's own line format: "[quorind] ERROR (<line>): ...".
    const size_t lineStart = errors.rfind("[quorind] ERROR (", named);
    ASSERT_NE(lineStart, std::string::npos) << errors;
    // "[quorind] ERROR (" is 17 characters long. With lineStart 16 and named 39, the 6 characters
    // from 33 on are cut out, for example "123): ".
    const std::string number = errors.substr(lineStart + 17, named - lineStart - 17);
    EXPECT_EQ(number.substr(number.size() - 3), "): ") << errors;
    EXPECT_NE(number.find_first_of("0123456789"), std::string::npos) << errors;
    // The first character that is no digit must be the closing parenthesis, third from the end, so
    // everything before it is the line number.
    EXPECT_EQ(number.find_first_not_of("0123456789"), number.size() - 3) << errors;
    // The number from the file must not be echoed in either case of hexadecimal.
    EXPECT_EQ(errors.find("51A7C0DE"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("51a7c0de"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("1370996958"), std::string::npos) << errors;
    // The setting is read before anything is loaded: no load, no connection, no unload.
    EXPECT_EQ(kext.connections(), 0);
    EXPECT_TRUE(sandbox.record().empty()) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

}  // namespace
}  // namespace e2e
