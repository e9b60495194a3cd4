// SPDX-License-Identifier: Apache-2.0
/*
 * The forms of the kernel channel's messages, between the daemon (kextcomm/) and the kernel side
 * (the stand-in, kext/). Each decoder reads a message the peer sent and returns NONE, or the
 * reason it could not; what it wrote into the form before the reason is not to be used, except
 * where its contract says so. Each encoder returns the message to send, or null when it could not
 * be built (nothing of it is to be sent then).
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
    std::string newPath;   // a rename's new name; "" for the other kinds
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

// FN_KERNEL_HEARTBEAT, kernel side to daemon: no value. Sent by a kernel side that announced
// KEXT_FEATURE_HEARTBEAT (core/protocol.h); the form holds nothing.
struct KernelHeartbeat {
    bool operator==(const KernelHeartbeat&) const = default;
};
[[nodiscard]] MessagePtr encodeKernelHeartbeat(const KernelHeartbeat& heartbeat);
// NONE for a heartbeat; WRONG_TYPE when it carries a value.
[[nodiscard]] WireError decodeKernelHeartbeat(const Message* message, KernelHeartbeat* heartbeat);
