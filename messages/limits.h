// SPDX-License-Identifier: Apache-2.0
/*
 * Bounds of the wire format that every sender and getter shares.
 */
#pragma once

#include <cstdint>

// The largest number of bytes of a string, its terminator not counted.
inline constexpr int32_t MAX_STRING_SIZE = 4096;
// The largest storage, in bytes, that one received list may need (count times element width,
// or count pointers). Far above every message this system sends; a count beyond it is refused
// before anything is allocated.
inline constexpr int64_t MAX_LIST_STORAGE = 1024 * 1024;
// The deepest nesting of lists a getter accepts, so that no input can exhaust the stack.
inline constexpr int32_t MAX_LIST_DEPTH = 32;
