// SPDX-License-Identifier: Apache-2.0
/*
 * The forms of the kernel channel's messages, between the daemon (kextcomm/) and the kernel side
 * (the stand-in, kext/). Each decoder reads a message the peer sent and returns NONE, or the
 * reason it could not; what it wrote into the form before the reason is not to be used, except
 * where its contract says so. A decoder checks the message's function id too, and reads past the
 * elements a list has beyond its form. Each encoder returns the message to send, or null when it
 * could not be built (nothing of it is to be sent then).
 *
 * The handshake runs first, on the daemon's send connection: the daemon sends its protocol, the
 * kernel side a challenge, the daemon its response, the kernel side the result (and, with a result
 * of 1, its features). Then the daemon installs its listener, and the channel carries
 * registrations, modifications, withdrawals and answers to the kernel side, event reports,
 * registration results, heartbeats and the stop request back.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/protocol.h"
#include "wire/forms.h"

// FN_EVENT, kernel side to daemon: one event for one registration, a mixed list
//   [registration id, flags, (authorization id), (pid, uid), (device, inode, mode), (path),
//    (new path), (executable path)]
// whose bracketed elements are there when the flags announce them: EVENT_HAS_AUTH_ID,
// EVENT_HAS_PROCESS, EVENT_HAS_DETAILS, EVENT_HAS_PATH, EVENT_HAS_NEW_PATH and
// EVENT_WANTS_EXEC_PATH. The executable path comes last: a reader that knows nothing of it reads
// only the elements before. Numbers whose element is absent keep -1, strings stay empty.
struct KernelEventReport {
    int32_t registrationId = 0;
    int32_t flags = 0;
    int32_t authId = -1;
    int32_t pid = -1;
    int32_t uid = -1;     // real uid of the acting process, -1 when it is gone
    int32_t device = -1;  // st_dev of the file, low 32 bits
    int32_t inode = -1;   // st_ino, low 32 bits
    int32_t mode = -1;    // st_mode
    std::string path;
    std::string newPath;  // a rename's new name; "" for the other kinds
    // With EVENT_WANTS_EXEC_PATH: the acting process's executable path, read with the event
    // ("" when unknown). A report may come without it; execPathSent says whether it came.
    std::string execPath;
    bool execPathSent = false;

    bool operator==(const KernelEventReport&) const = default;
};
// The elements of a report up to the process's (registration id, flags, authorization id, pid,
// uid), which decide whose report it is: the daemon answers the reports of its own and its
// clients' actions on those alone, whatever the rest holds.
enum class ReportPart { NOTHING, HEAD, WHOLE };
// Encodes every element the report's flags announce (the executable path with
// EVENT_WANTS_EXEC_PATH, whether or not execPathSent).
[[nodiscard]] MessagePtr encodeEventReport(const KernelEventReport& report);
// Decodes FN_EVENT into *report. NONE when every element the flags announce before the executable
// path was read (*part is WHOLE then; the executable path is read when it came); otherwise the
// reason, and *part says how far the report is readable: HEAD when the elements up to the
// process's are, NOTHING when not even those.
[[nodiscard]] WireError decodeEventReport(const Message* message, KernelEventReport* report, ReportPart* part);

// FN_PROTOCOL, daemon to kernel side, the handshake's first message: an int.
struct KernelProtocol {
    int32_t version = KEXT_PROTOCOL_VERSION;

    bool operator==(const KernelProtocol&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelProtocol(const KernelProtocol& protocol);
[[nodiscard]] WireError decodeKernelProtocol(const Message* message, KernelProtocol* protocol);

// Kernel side to daemon: the handshake's challenge, an int without function id. The daemon reads
// it as the codec's number (getMessageNumber), which takes any narrower integer too.
struct KernelChallenge {
    int32_t challenge = 0;

    bool operator==(const KernelChallenge&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelChallenge(const KernelChallenge& challenge);

// FN_HANDSHAKE_RESPONSE, daemon to kernel side: the challenge with the handshake mask's bits set,
// an int.
struct KernelResponse {
    int32_t response = 0;

    bool operator==(const KernelResponse&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelResponse(const KernelResponse& response);
[[nodiscard]] WireError decodeKernelResponse(const Message* message, KernelResponse* response);

// Kernel side to daemon: the handshake's result, a byte without function id, 1 when the response
// was right. Read by the daemon as the codec's number, like the challenge.
struct KernelHandshakeResult {
    int8_t result = 0;

    bool operator==(const KernelHandshakeResult&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelHandshakeResult(const KernelHandshakeResult& result);

// FN_KERNEL_FEATURES, kernel side to daemon with a result of 1: an int of KEXT_FEATURE_* bits.
struct KernelFeatures {
    int32_t bits = 0;

    bool operator==(const KernelFeatures&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelFeatures(const KernelFeatures& features);
[[nodiscard]] WireError decodeKernelFeatures(const Message* message, KernelFeatures* features);

// FN_INSTALL_LISTENER, daemon to kernel side once its receive connection is made: no value. The
// decoder asks for the function id alone (a value the message may carry is not looked at).
struct KernelInstallListener {
    bool operator==(const KernelInstallListener&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelInstallListener(const KernelInstallListener& install);
[[nodiscard]] WireError decodeKernelInstallListener(const Message* message, KernelInstallListener* install);

// FN_REGISTER_EVENT, daemon to kernel side: a mixed list [registration id, flags, path].
struct KernelNewRegistration {
    int32_t registrationId = 0;
    int32_t flags = 0;
    std::string path;

    bool operator==(const KernelNewRegistration&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelNewRegistration(const KernelNewRegistration& registration);
[[nodiscard]] WireError decodeKernelNewRegistration(const Message* message, KernelNewRegistration* registration);

// FN_MODIFY_EVENT, daemon to kernel side: a mixed list [registration id, flags], the
// registration's new flags. The decoder takes a fixed-type list of two ints or more as well.
struct KernelModification {
    int32_t registrationId = 0;
    int32_t flags = 0;

    bool operator==(const KernelModification&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelModification(const KernelModification& modification);
[[nodiscard]] WireError decodeKernelModification(const Message* message, KernelModification* modification);

// FN_DEREGISTER_EVENT, daemon to kernel side: the registration id, an int.
struct KernelWithdrawal {
    int32_t registrationId = 0;

    bool operator==(const KernelWithdrawal&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelWithdrawal(const KernelWithdrawal& withdrawal);
[[nodiscard]] WireError decodeKernelWithdrawal(const Message* message, KernelWithdrawal* withdrawal);

// FN_AUTH_ALLOW, FN_AUTH_DENY or FN_AUTH_DEFAULT, daemon to kernel side: the authorization id, an
// int. The function id is the verdict; the decoder takes any of the three (WRONG_FUNCTION for
// another).
struct KernelAnswer {
    int16_t function = FN_AUTH_DEFAULT;
    int32_t authId = 0;

    bool operator==(const KernelAnswer&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelAnswer(const KernelAnswer& answer);
[[nodiscard]] WireError decodeKernelAnswer(const Message* message, KernelAnswer* answer);

// FN_REGISTRATION_RESULT, kernel side to daemon: a mixed list [registration id, 0 when it is in
// force, -1 when it could not be put in place] (core/protocol.h says when it comes).
struct KernelRegistrationResult {
    int32_t registrationId = 0;
    int32_t result = -1;

    bool operator==(const KernelRegistrationResult&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelRegistrationResult(const KernelRegistrationResult& result);
[[nodiscard]] WireError decodeKernelRegistrationResult(const Message* message, KernelRegistrationResult* result);

// FN_KERNEL_STOP, kernel side to daemon: no value; the daemon is asked to stop. The decoder asks
// for the function id alone.
struct KernelStop {
    bool operator==(const KernelStop&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelStop(const KernelStop& stop);
[[nodiscard]] WireError decodeKernelStop(const Message* message, KernelStop* stop);

// FN_KERNEL_HEARTBEAT, kernel side to daemon: no value. Sent by a kernel side that announced
// KEXT_FEATURE_HEARTBEAT (core/protocol.h); the form holds nothing.
struct KernelHeartbeat {
    bool operator==(const KernelHeartbeat&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelHeartbeat(const KernelHeartbeat& heartbeat);
// NONE for a heartbeat; WRONG_TYPE when it carries a value.
[[nodiscard]] WireError decodeKernelHeartbeat(const Message* message, KernelHeartbeat* heartbeat);
