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

// Kernel channel protocol.
inline constexpr int32_t KEXT_PROTOCOL_VERSION = 1;
inline constexpr uint32_t DEFAULT_HANDSHAKE_MASK = 0x51A7C0DE;

// Fixed names and paths.
inline constexpr const char* QUORIND_VERSION = "1.0.9";
inline constexpr const char* KEXT_CONTROL_NAME = "com.halvane.quorin.kext";
inline constexpr const char* KEXT_LOAD_COMMAND = "/sbin/kextload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* KEXT_UNLOAD_COMMAND = "/sbin/kextunload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* HANDSHAKE_MASK_FILE = "/etc/quorind/handshake_mask";
