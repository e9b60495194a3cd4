// SPDX-License-Identifier: Apache-2.0
// The words of the state, shared by the state dump and quorinctl: the flag word by name, and
// names that cannot break a line.

#include <gtest/gtest.h>

#include <string>

#include "ambassador/status.h"
#include "client/quorin_protocol.h"

namespace {

TEST(TheFlagWord, IsNamedKindsFirstThenOptionsAndWhatHasNoNameAsOneNumber)
{
    const struct {
        int32_t flags;
        const char* words;
    } cases[] = {
        {0, "none"},
        {EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, "open,authorizations"},
        {EVENT_HAS_AUTH_ID | EVENT_PATH_SCOPE | EVENT_HAS_PATH | EVENT_KIND_EXEC | EVENT_KIND_OPEN,
         "open,exec,path,subtree,authorizations"},
        {EVENT_KIND_MASK, "open,read,write,close-write,exec,create,delete,rename,attrib,close-nowrite"},
        {EVENT_CLIENT_BITS, "new-path,exec-path,details,path,process,subtree,authorizations"},
        {EVENT_KIND_READ | 0x00800000, "read,0x800000"},
        {static_cast<int32_t>(0x80000400u), "0x80000400"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ambassador::eventFlagWords(row.flags), row.words) << std::hex << row.flags;
    }
}

TEST(AName, KeepsPrintableBytesAndEscapesTheRest)
{
    EXPECT_EQ(ambassador::printableName("/srv/a b"), "/srv/a b");
    EXPECT_EQ(ambassador::printableName("/x\ny\\z\x7f\xc3\xa9"), "/x\\x0ay\\x5cz\\x7f\\xc3\\xa9");
}

}  // namespace
