// SPDX-License-Identifier: Apache-2.0
/*
 * Constants of the daemon and the kernel extension: the kernel channel's own function ids and
 * protocol, fixed paths and names. Plain constants; any unit may include this. What clients share
 * with them (the client protocol's function ids, the event flag word, the client socket's path)
 * lives in the client library's public header, included here; the ids below never travel on the
 * client socket, and the daemon treats them there as bad functions.
 */
#pragma once

#include <cstdint>

#include "client/quorin_protocol.h"

// Function ids of the kernel channel alone.
inline constexpr int16_t FN_INSTALL_LISTENER = 0;
inline constexpr int16_t FN_HANDSHAKE_RESPONSE = 3;
inline constexpr int16_t FN_KERNEL_STOP = 99;
// Kernel side to daemon, in the same write as a handshake result of 1, on the connection the
// handshake ran on: an int of KEXT_FEATURE_* bits, what this kernel side does beyond the protocol.
// A kernel side that sends none does none of it.
inline constexpr int16_t FN_KERNEL_FEATURES = 100;
// Kernel side to daemon, for each FN_REGISTER_EVENT and FN_MODIFY_EVENT it read, in the order it
// read them, from a kernel side that announced KEXT_FEATURE_REGISTRATION_RESULTS: a list
// [registration id, 0 when it is in force, -1 when it could not be put in place]. A registration
// that could not be put in place is gone from the kernel side (its last modification that could
// not: the flags before it stay in force).
inline constexpr int16_t FN_REGISTRATION_RESULT = 101;
inline constexpr int32_t KEXT_FEATURE_REGISTRATION_RESULTS = 0x1;
// Kernel side to daemon on the receive connection, without a value, from a kernel side that
// announced KEXT_FEATURE_HEARTBEAT: once its listener is installed, one at least every
// KEXT_HEARTBEAT_PERIOD_MS from the turn of its loop that reads file events, for as long as it
// serves. A daemon that hears none for a while takes it for hung and ends it.
inline constexpr int16_t FN_KERNEL_HEARTBEAT = 102;
inline constexpr int32_t KEXT_FEATURE_HEARTBEAT = 0x2;
inline constexpr int KEXT_HEARTBEAT_PERIOD_MS = 250;

// Kernel channel protocol.
inline constexpr int32_t KEXT_PROTOCOL_VERSION = 1;
inline constexpr uint32_t DEFAULT_HANDSHAKE_MASK = 0x51A7C0DE;

// Fixed names and paths.
inline constexpr const char* QUORIND_VERSION = "1.0.9";
inline constexpr const char* KEXT_CONTROL_NAME = "com.halvane.quorin.kext";
inline constexpr const char* KEXT_LOAD_COMMAND = "/sbin/kextload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* KEXT_UNLOAD_COMMAND = "/sbin/kextunload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* HANDSHAKE_MASK_FILE = "/etc/quorind/handshake_mask";
