// SPDX-License-Identifier: Apache-2.0
/*
 * What the stand-in learns about one fanotify event (the acting process, the file) and the
 * FN_EVENT report it builds from that for one registration. Stateless helpers; the main loop
 * calls them for every event it reads.
 */
#pragma once

#include <cstdint>
#include <string>

#include "kext/registrations.h"
#include "messages/message_sender.h"
#include "wire/kernel_forms.h"

// The facts of one event are the body of its reports (pid, uid, device, inode, mode, path, new
// path, executable path): the report's own form, whose head (registration id, flags,
// authorization id) sendEventReport fills for each registration.
using EventFacts = KernelEventReport;

// The absolute path of an event's descriptor, without the " (deleted)" mark of an unlinked
// file. 0, or -1 with errno.
int readEventPath(int eventFd, std::string* path);
// The file half of the facts (device, inode, mode) from the event's descriptor. 0 or -1.
int readEventFile(int eventFd, EventFacts* facts);
// The real uid from /proc/<pid>/status, or -1 when it cannot be read.
int32_t readRealUid(int32_t pid);

// The report's flag word: the event's kinds, the registration's presence bits (and its
// EVENT_WANTS_EXEC_PATH, with EVENT_HAS_PROCESS), EVENT_HAS_AUTH_ID when an authorization id comes
// with it, EVENT_PATH_SCOPE when the event lies below the path.
int32_t reportFlags(int32_t registrationFlags, int32_t kinds, bool below, bool withAuthorization);
// Encodes FN_EVENT for one registration with `sender`. authId is used when withAuthorization.
// With EVENT_WANTS_EXEC_PATH in the flags the executable path follows the report's last element:
// the daemon then need not look it up after the process may have gone. A daemon that reads only
// the elements the presence bits announce never looks at it.
// 0, or -1 when the report could not be built or sent.
[[nodiscard]] int sendEventReport(MessageSender* sender, const KextRegistration& registration,
                                  const EventFacts& facts, int32_t kinds, bool below, bool withAuthorization,
                                  int32_t authId);
