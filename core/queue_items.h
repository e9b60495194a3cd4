// SPDX-License-Identifier: Apache-2.0
/*
 * The items of the daemon's two work queues, each kind with only its own fields.
 *
 * To the kernel (the client service and the kernel listener produce, the kernel talker sends):
 * a registration, a modification, a withdrawal, an answer. A registration or modification that a
 * client's request made carries that client's ticket (`owed`); the talker says of such an item
 * only whether it went out (KernelOutcome), and the client service, which keeps every client's
 * owed confirmations in request order, confirms from that.
 *
 * To the clients (the kernel listener and the kernel talker produce, the client talker
 * consumes): an event report, a kernel outcome, and the end of a kernel session (every
 * authorization asked before it belongs to a kernel side that is gone).
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/event_report.h"

// A confirmation owed to one client for one of its requests: the client's key and the
// request's ticket. A client of 0 is nobody (nothing owed).
struct OwedConfirmation {
    uint64_t client = 0;
    uint64_t ticket = 0;
};

// FN_REGISTER_EVENT: a new kernel registration.
struct RegisterItem {
    int32_t id = 0;
    int32_t flags = 0;
    std::string path;
    OwedConfirmation owed;
};

// FN_MODIFY_EVENT: new merged flags of a kernel registration.
struct ModifyItem {
    int32_t id = 0;
    int32_t flags = 0;
    OwedConfirmation owed;
};

// FN_DEREGISTER_EVENT: a kernel registration withdrawn.
struct DeregisterItem {
    int32_t id = 0;
};

// FN_AUTH_ALLOW, FN_AUTH_DENY or FN_AUTH_DEFAULT for one authorization.
struct AnswerItem {
    int16_t function = 0;
    int32_t authId = 0;
};

using ToKernelItem = std::variant<RegisterItem, ModifyItem, DeregisterItem, AnswerItem>;

// The kernel channel's word on an item that a confirmation waits for: whether it is in force. For
// a kernel side that answers registrations that is its answer (the kernel listener's); for one
// that does not, whether the message went out whole (the kernel talker's).
struct KernelOutcome {
    OwedConfirmation owed;
    bool sent = false;
};

// The kernel channel was lost: the reports before this item came from the kernel side that is
// gone, and none of their authorizations can be answered any more.
struct SessionEnded {};

using ToClientsItem = std::variant<EventReport, KernelOutcome, SessionEnded>;

// The owed confirmation of a to-kernel item, or null for an item that owes none.
inline const OwedConfirmation* owedBy(const ToKernelItem& item)
{
    if (const auto* registration = std::get_if<RegisterItem>(&item)) {
        return registration->owed.client != 0 ? &registration->owed : nullptr;
    }
    if (const auto* modification = std::get_if<ModifyItem>(&item)) {
        return modification->owed.client != 0 ? &modification->owed : nullptr;
    }
    return nullptr;
}
