// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's one clock for spans: the steady clock in milliseconds. Deadlines, bounds, stall
 * times and the "down for" figures are all read from it, so that any two of them compare.
 */
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
