// SPDX-License-Identifier: Apache-2.0
// The client library's C++ header at C++17, pedantic, as an installed copy is included: it
// compiles alone, and its constants keep their C++ types.
#include <quorin/quorin_connection.h>

#include <type_traits>

static_assert(std::is_same_v<decltype(FN_EVENT), int16_t>, "function ids are int16_t");
static_assert(std::is_same_v<decltype(EVENT_HAS_AUTH_ID), int32_t>, "flags are int32_t");
static_assert(std::is_same_v<decltype(PROTOCOL_VERSION), uint8_t>, "the version is uint8_t");
static_assert(std::is_nothrow_move_constructible_v<quorin::Connection>, "a Connection moves");
