/*
 * The constants a client of quorind needs: function ids of the messages on the client socket,
 * the event flag word of registrations and reports, the client protocol's version and results,
 * and the socket's path. The daemon and the kernel extension use the same values (the daemon's
 * own constants header includes this one). Plain constants; stands alone, any unit may include it.
 */
#pragma once

#include <cstdint>

// Function ids of messages, on the kernel channel and on the client socket alike.
inline constexpr int16_t FN_INSTALL_LISTENER = 0;
inline constexpr int16_t FN_PROTOCOL = 2;
inline constexpr int16_t FN_HANDSHAKE_RESPONSE = 3;
inline constexpr int16_t FN_REGISTER_CLIENT = 4;
inline constexpr int16_t FN_REGISTER_EVENT = 6;
inline constexpr int16_t FN_MODIFY_EVENT = 7;
inline constexpr int16_t FN_EVENT = 8;
inline constexpr int16_t FN_DEREGISTER_EVENT = 9;
inline constexpr int16_t FN_CONFIRMATION = 10;
inline constexpr int16_t FN_AUTH_ALLOW = 51;
inline constexpr int16_t FN_AUTH_DENY = 52;
inline constexpr int16_t FN_AUTH_DEFAULT = 53;
inline constexpr int16_t FN_KERNEL_STOP = 99;

// The event flag word of registrations and reports.
inline constexpr int32_t EVENT_KIND_MASK = 0x1f;
inline constexpr int32_t EVENT_KIND_OPEN = 0x01;
inline constexpr int32_t EVENT_KIND_READ = 0x02;
inline constexpr int32_t EVENT_KIND_WRITE = 0x04;
inline constexpr int32_t EVENT_KIND_CLOSE_WRITE = 0x08;
inline constexpr int32_t EVENT_KIND_EXEC = 0x10;
// The kinds for which the kernel extension asks for an authorization: the others are reported
// after they happened.
inline constexpr int32_t EVENT_KINDS_AUTHORIZABLE = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_EXEC;
inline constexpr int32_t EVENT_WANTS_EXEC_PATH = 0x02000000;
inline constexpr int32_t EVENT_HAS_DETAILS = 0x04000000;
inline constexpr int32_t EVENT_HAS_PATH = 0x08000000;
inline constexpr int32_t EVENT_HAS_PROCESS = 0x10000000;
inline constexpr int32_t EVENT_PATH_SCOPE = 0x20000000;
inline constexpr int32_t EVENT_HAS_AUTH_ID = 0x40000000;
// The presence and option bits that a client's flag word carries into its reports.
inline constexpr int32_t EVENT_CLIENT_BITS = 0x7e000000;

// Client protocol.
inline constexpr uint8_t PROTOCOL_VERSION = 1;
inline constexpr int32_t RESULT_DUPLICATE = -37;

inline constexpr const char* CLIENT_SOCKET_PATH = "/var/run/com.halvane.quorind.socket";
