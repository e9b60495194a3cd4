// SPDX-License-Identifier: Apache-2.0
// The handshake mask setting file: which files give a mask, which fail, and that the value never
// reaches the log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "core/protocol.h"
#include "kextcomm/kext_comm.h"

namespace {

// Exercises loadHandshakeMask through real files: each test puts something, or nothing, at a path
// in its own fresh temporary directory, calls the loader while stderr is captured, then checks the
// return value and, where they matter, the mask and the logged text. SetUp only builds the path,
// so a test that never calls write() runs against a missing file. The derived MaskContents fixture
// runs one body over a table of file contents; the cases that a C string or a plain file cannot
// express have tests of their own.
class HandshakeMaskFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorind-mask-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/handshake_mask";
    }

    void TearDown() override
    {
        // A test may leave a file, a directory or nothing at path, so both removals are tried and
        // their results ignored. They come before the last rmdir, which only removes an empty
        // directory.
        unlink(path.c_str());
        rmdir(path.c_str());
        rmdir(directory.c_str());
    }

    void write(const std::string& content) const
    {
        // Binary mode keeps bytes such as "\r\n" and NUL as given. The stream closes when write()
        // returns, so the content is in the file before the loader opens it.
        std::ofstream file(path, std::ios::binary);
        file << content;
    }

    std::string directory;
    std::string path;
};

TEST_F(HandshakeMaskFile, MissingFileGivesTheBuiltInMask)
{
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadHandshakeMask(path.c_str(), &mask), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mask, DEFAULT_HANDSHAKE_MASK);
}

// One row of the table. The mask counts only when accepted is true; refused rows carry 0 there,
// which is never compared.
struct MaskCase {
    const char* name;
    const char* content;
    bool accepted;
    uint32_t mask;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const MaskCase& row, std::ostream* out)
{
    *out << row.name;
}

class MaskContents : public HandshakeMaskFile, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskContents, AreOneNumberOrAFailure)
{
    const MaskCase& row = GetParam();
    write(row.content);
    uint32_t mask = 0xDEADBEEF;
    testing::internal::CaptureStderr();
    const int result = loadHandshakeMask(path.c_str(), &mask);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (row.accepted) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(mask, row.mask);
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(mask, 0xDEADBEEFu) << "a refused file leaves the mask alone";
        EXPECT_NE(errors.find("[quorind] ERROR ("), std::string::npos) << errors;
        EXPECT_NE(errors.find("): handshake mask setting " + path + " is not one number"), std::string::npos)
            << errors;
        // Whatever the file held, none of it is shown.
        const std::string content = row.content;
        // Each piece is checked only for rows that contain it: "1234" for Negative or TwoNumbers,
        // for example, "51A7C0DE" for TrailingGarbage and "c0de" for HexWithoutPrefix.
        for (const std::string& piece : {std::string("1234"), std::string("51A7C0DE"), std::string("c0de")}) {
            if (content.find(piece) != std::string::npos) {
                EXPECT_EQ(errors.find(piece), std::string::npos) << errors;
            }
        }
    }
}

// The limits sit on both sides of 32 bits: 4294967295 passes, while 4294967296 and 0x100000000,
// both 2^32, are refused. Leading zeros do not mean octal: "0001234" must give 1234, not 668. Row
// names become part of the test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Contents, MaskContents,
    ::testing::Values(MaskCase{"Hex", "0x51A7C0DE", true, 0x51A7C0DE},
                      MaskCase{"HexLowerWithNewline", "0xdeadbeef\n", true, 0xDEADBEEF},
                      MaskCase{"HexUpperPrefix", "0X0000C0DE", true, 0xC0DE},
                      MaskCase{"Decimal", "1234", true, 1234},
                      MaskCase{"DecimalLeadingZeros", "0001234", true, 1234},
                      MaskCase{"BlanksAround", " \t1234\r\n\n", true, 1234},
                      MaskCase{"Zero", "0", true, 0},
                      MaskCase{"LargestDecimal", "4294967295", true, 0xFFFFFFFF},
                      MaskCase{"LargestHex", "0xFFFFFFFF", true, 0xFFFFFFFF},
                      MaskCase{"Empty", "", false, 0},
                      MaskCase{"OnlyBlanks", "  \n", false, 0},
                      MaskCase{"PrefixAlone", "0x", false, 0},
                      MaskCase{"HexWithoutPrefix", "c0de", false, 0},
                      MaskCase{"Negative", "-1234", false, 0},
                      MaskCase{"Plus", "+1234", false, 0},
                      MaskCase{"DecimalTooLarge", "4294967296", false, 0},
                      MaskCase{"HexTooLarge", "0x100000000", false, 0},
                      MaskCase{"TwoNumbers", "1234 5678", false, 0},
                      MaskCase{"TrailingGarbage", "0x51A7C0DEz", false, 0},
                      MaskCase{"Octal", "0o1234", false, 0}),
    [](const ::testing::TestParamInfo<MaskCase>& row) { return std::string(row.param.name); });

TEST_F(HandshakeMaskFile, NulByteInsideIsRefused)
{
    // The literal is split because "\034" would be read as a single octal escape. The explicit
    // length 5 keeps what follows the NUL; a const char* row in the table would end at "12".
    write(std::string("12\0" "34", 5));
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadHandshakeMask(path.c_str(), &mask), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(HandshakeMaskFile, LongFileIsRefused)
{
    // Built in place: g++ 12 takes `std::string(n, c) + "..."` for an overflow in sanitized builds.
    std::string text(200, ' ');
    // Leading blanks alone are accepted, as the BlanksAround row shows, so it is the length of 204
    // bytes that gets this content refused.
    text.append("1234");
    write(text);
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadHandshakeMask(path.c_str(), &mask), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("is not one number"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("1234"), std::string::npos) << errors;
}

TEST_F(HandshakeMaskFile, DirectoryInItsPlaceCannotBeRead)
{
    // A directory at the path exists but yields no content, so the expected line is the read
    // failure with the system's text, not the "is not one number" one.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadHandshakeMask(path.c_str(), &mask), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("[quorind] ERROR ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("): couldn't read handshake mask setting " + path + ": Is a directory\n"),
              std::string::npos)
        << errors;
}

TEST_F(HandshakeMaskFile, UnsearchableDirectoryIsAFailureNotADefault)
{
    // A file that may exist but cannot be reached is no missing file. Root passes any permission,
    // so the test needs another user.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reaches every file; the case needs an unprivileged user";
    }
    // Without search permission on the directory the lookup fails with EACCES rather than ENOENT.
    // Only the latter may fall back to the built-in mask, even though no file was written here.
    ASSERT_EQ(chmod(directory.c_str(), 0), 0);
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    const int result = loadHandshakeMask(path.c_str(), &mask);
    const std::string errors = testing::internal::GetCapturedStderr();
    // Restored before the checks, because TearDown needs search permission to look up path inside
    // the directory.
    chmod(directory.c_str(), 0700);
    EXPECT_EQ(result, -1);
    EXPECT_NE(errors.find("Permission denied"), std::string::npos) << errors;
}

}  // namespace
