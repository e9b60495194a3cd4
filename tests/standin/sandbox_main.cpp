// SPDX-License-Identifier: Apache-2.0
// The test programs' main: the sandbox first, while the process has one thread, then the tests.

#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (gtest_discover_tests) needs no sandbox.
    int exitStatus = 0;
    if (!testing::GTEST_FLAG(list_tests) && enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    return RUN_ALL_TESTS();
}
