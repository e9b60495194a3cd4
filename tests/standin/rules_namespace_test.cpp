// SPDX-License-Identifier: Apache-2.0
// The stand-in's rules for the changes of names: which notification bits a registration needs,
// and which kinds a notification stands for, with and without a kernel that reports a rename
// with both names.

#include <sys/fanotify.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "kext/namespace_events.h"

namespace {

#ifndef FAN_RENAME
// For kernel headers that lack this bit. The tests only compare masks and pass none to the kernel,
// so the running kernel need not support it.
#define FAN_RENAME 0x10000000
#endif

// One registration: `flags` are its kinds, possibly mixed with other bits, `renames` says whether
// the kernel reports a rename with both names, and `mask` is the exact set of bits expected.
struct MaskCase {
    const char* name;
    int32_t flags;
    bool renames;
    uint64_t mask;
};

TEST(NamespaceRules, ARegistrationNeedsTheBitsOfItsKindsAndFoldersToo)
{
    // Flags that are not kinds, such as EVENT_PATH_SCOPE, must add nothing. Without a kind from
    // this group the mask is 0, even without FAN_ONDIR, which comes only along with another bit.
    const std::vector<MaskCase> cases = {
        {"no such kind", EVENT_KIND_OPEN | EVENT_KIND_WRITE | EVENT_HAS_PATH, true, 0},
        {"create", EVENT_KIND_CREATE, true, FAN_CREATE | FAN_ONDIR},
        {"delete", EVENT_KIND_DELETE | EVENT_PATH_SCOPE, true, FAN_DELETE | FAN_ONDIR},
        {"rename with both names", EVENT_KIND_RENAME, true, FAN_RENAME | FAN_ONDIR},
        {"rename in two halves", EVENT_KIND_RENAME, false, FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR},
        {"attrib", EVENT_KIND_ATTRIB | EVENT_HAS_AUTH_ID, true, FAN_ATTRIB | FAN_ONDIR},
        {"close without writing", EVENT_KIND_CLOSE_NOWRITE, true, FAN_CLOSE_NOWRITE | FAN_ONDIR},
        {"all", EVENT_KIND_MASK, true,
         FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ATTRIB | FAN_CLOSE_NOWRITE | FAN_ONDIR},
    };
    for (const MaskCase& row : cases) {
        EXPECT_EQ(namespaceMaskForFlags(row.flags, row.renames), row.mask) << row.name;
    }
}

TEST(NamespaceRules, ANotificationStandsForItsKinds)
{
    // FAN_ONDIR only says that the object is a folder, so it adds no kind.
    EXPECT_EQ(namespaceKindsForMask(FAN_CREATE | FAN_ONDIR), EVENT_KIND_CREATE);
    // One notification can carry several bits, and each must give its kind.
    EXPECT_EQ(namespaceKindsForMask(FAN_CREATE | FAN_ATTRIB), EVENT_KIND_CREATE | EVENT_KIND_ATTRIB);
    EXPECT_EQ(namespaceKindsForMask(FAN_RENAME | FAN_ONDIR), EVENT_KIND_RENAME);
    // Either half of a split rename counts as a rename by itself.
    EXPECT_EQ(namespaceKindsForMask(FAN_MOVED_FROM), EVENT_KIND_RENAME);
    EXPECT_EQ(namespaceKindsForMask(FAN_MOVED_TO), EVENT_KIND_RENAME);
    EXPECT_EQ(namespaceKindsForMask(FAN_DELETE), EVENT_KIND_DELETE);
    EXPECT_EQ(namespaceKindsForMask(FAN_CLOSE_NOWRITE), EVENT_KIND_CLOSE_NOWRITE);
    // An overflow names no change, and opens and writes are not name changes even though they have
    // kinds of their own, so both give 0.
    EXPECT_EQ(namespaceKindsForMask(FAN_Q_OVERFLOW), 0);
    EXPECT_EQ(namespaceKindsForMask(FAN_OPEN | FAN_MODIFY), 0);
}

}  // namespace
