/*
 * Constants that the daemon, the kernel extension and clients share: function ids of messages,
 * the event flag word, fixed paths and names. Plain constants; any unit may include this. What a
 * client needs lives in the client library's own header, included here.
 */
#pragma once

#include <cstdint>

#include "client/quorin_protocol.h"

// Work queue item codes that are no function id of their own.
inline constexpr int8_t ITEM_CONFIRMATION = 10;

// Kernel channel protocol.
inline constexpr int32_t KEXT_PROTOCOL_VERSION = 1;
inline constexpr uint32_t DEFAULT_HANDSHAKE_MASK = 0x51A7C0DE;

// Fixed names and paths.
inline constexpr const char* QUORIND_VERSION = "1.0.9";
inline constexpr const char* KEXT_CONTROL_NAME = "com.halvane.quorin.kext";
inline constexpr const char* KEXT_LOAD_COMMAND = "/sbin/kextload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* KEXT_UNLOAD_COMMAND = "/sbin/kextunload /System/Library/Extensions/Quorin.kext";
inline constexpr const char* HANDSHAKE_MASK_FILE = "/etc/quorind/handshake_mask";
