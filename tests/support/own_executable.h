// SPDX-License-Identifier: Apache-2.0
/*
 * The test program's own executable, as /proc/self/exe names it: what a lookup of this process's
 * program must give. "" (and a failed expectation) when it cannot be read.
 */
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

inline std::string ownExecutable()
{
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    EXPECT_GT(length, 0);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}
