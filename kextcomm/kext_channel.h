// SPDX-License-Identifier: Apache-2.0
/*
 * The pieces of the kernel channel that its own files share and its tests drive directly: the
 * handshake, the talker's handling of one item, the listener's handling of one message and its
 * budget, the two thread bodies and the descriptor callbacks. Nothing outside kextcomm/ and its
 * tests includes this.
 */
#pragma once

#include <variant>

#include "core/event_queue.h"
#include "core/event_report.h"
#include "kextcomm/kext_comm.h"
#include "messages/data_holder.h"

namespace kextcomm {

// Creates the sender (on the send connection) and the getter (reading the send connection until
// the handshake is over); 0 or -1.
int createChannelCodec(KEXTComm* channel);

// The handshake on the send connection (protocol, challenge, response, result). 0, or -1 after
// logging the failing step.
int performHandshake(KEXTComm* channel);
// After a handshake result of 1: the FN_KERNEL_FEATURES bits the kernel side sent with it, 0 when
// it sent none. Never waits.
int32_t readKernelFeatures(KEXTComm* channel);

// The kernel talker: its thread body and one item of the to-kernel queue.
void runKernelTalker(KEXTComm* channel);
// One item alone: encoded, sent, and its outcome passed on when a confirmation waits for it.
// `broken` is the talker's: set once a write failed (nothing more is written then).
void handleTalkerItem(KEXTComm* channel, const ToKernelItem& item, bool* broken);

// A message of the kernel extension as a value, decoded once before it is handled.
// FN_EVENT: the report's fields as its flags announce them; headReadable once the fields up to
// the process are read (the daemon's or a client's own report is answered on those alone),
// complete once every announced field is.
struct ReportMessage {
    EventReport report;
    bool headReadable = false;
    bool complete = false;
    // With EVENT_WANTS_EXEC_PATH, the executable path the kernel side sent after the announced
    // elements, when it sent one.
    bool execPathSent = false;
    std::string sentExecPath;
};
// FN_KERNEL_STOP.
struct KernelStopMessage {};
// FN_REGISTRATION_RESULT: the kernel side's word on the next registration or modification it was
// sent; readable when the list held the id and the result.
struct RegistrationResultMessage {
    bool readable = false;
    int32_t id = 0;
    int32_t result = -1;
};
// FN_KERNEL_HEARTBEAT; readable when it came without a value (wire/kernel_forms.h).
struct KernelHeartbeatMessage {
    bool readable = false;
};
// Any other function id, or a message without one (ignored without a word).
struct UnknownKernelMessage {
    bool hasFunction = false;
    int16_t function = 0;
};
using KernelMessage = std::variant<ReportMessage, KernelStopMessage, RegistrationResultMessage, KernelHeartbeatMessage,
                                   UnknownKernelMessage>;
KernelMessage decodeKernelMessage(const Message* message);

// The kernel listener: its thread body, and one message read from the receive connection.
void runKernelListener(KEXTComm* channel);
enum class ListenerStep { CONTINUE, LEAVE };
// Decodes the message (decodeKernelMessage) and handles the value.
ListenerStep handleKernelMessage(KEXTComm* channel, Message* message);
// Counts one unreadable message against the budget; LEAVE once the budget is spent (the stop's
// owner is then asked to close the channel).
ListenerStep countCorruptMessage(KEXTComm* channel);
// A message that the getter could not give: the end of the stream or a failed receive while the
// channel runs is a lost channel (LEAVE, the owner is asked to bring it back); otherwise an
// unreadable message, counted.
ListenerStep handleFailedRead(KEXTComm* channel);

// The sender's and getter's callbacks; their context is the descriptor.
int kextSend(const void* data, size_t length, MessageSender* sender);
int kextReceive(void* space, size_t room, MessageGetter* getter);

}  // namespace kextcomm
