/*
 * State of the kernel channel shared by the files of KEXTComm (connection and stop, listener,
 * talker), and the pieces of them that the unit's own tests drive directly. Nothing outside
 * kextcomm/ and its tests includes this.
 *
 * Who touches what:
 * - The descriptors, the sender and the getter are created by startKEXTComm on the main thread
 *   before the kernel threads exist. Afterwards the talker alone uses kextSender and the listener
 *   alone uses kextGetter. channelLock orders every later change of a descriptor (the shutdown
 *   by a stop, the final close) against the others.
 * - Everyone that uses the descriptors, the sender or the getter (the start, the talker, the
 *   listener) holds one of channelUsers; the last one to leave closes the descriptors and releases
 *   the sender and the getter, so that nothing is released while a thread still uses it and a
 *   descriptor number is never reused under a running thread.
 * - A stop shuts the connections down (which wakes a blocked receive and tells the peer) and does
 *   not close the descriptors; the close comes with the last user's leave.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/event_queue.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"

namespace kextcomm {

inline constexpr int KEXT_BUFFER_SIZE = 4096;
inline constexpr int CORRUPT_BUDGET = 20;

// A kernel thread's handle. `id` is written before `started` is set and is read only after it,
// so that nobody reads the handle itself while another thread joins it. Whoever first exchanges
// `joinClaimed` joins the thread, so that no two threads ever join the same handle.
struct KernelThread {
    std::thread handle;
    std::thread::id id;
    std::atomic<bool> started{false};
    std::atomic<bool> joinClaimed{false};
};

extern std::mutex channelLock;
extern int sendSocket;
extern int receiveSocket;
extern int currentReceiveSocket;
extern MessageSender* kextSender;
extern MessageGetter* kextGetter;
extern int32_t ownPid;
extern uint32_t handshakeMask;
extern EventQueue* toKernelQueue;
extern EventQueue* toClientsQueue;
extern std::atomic<int> channelUsers;
extern KernelThread kextTalkerThread;
extern KernelThread kextListenerThread;
// Set while the kernel listener waits inside stopAmbassador for the client threads: a stop that
// runs then (on the client listener) must not wait for the kernel listener.
extern std::atomic<bool> listenerAwaitsClients;
extern std::atomic<int> corruptBudget;

// The first close of the channel: clears kextCommRunning, shuts both connections down and runs
// the unload command. True when this call closed it; false when it was closed already.
bool closeKEXTChannel();
// Lets go of one use of the channel; the last user closes the descriptors and releases the
// sender and the getter.
void leaveKEXTChannel();

// The handshake on the send socket (protocol, challenge, response, result). 0, or -1 after
// logging the failing step. The caller has pointed currentReceiveSocket at sendSocket.
int performHandshake();

// The kernel talker: its thread entry and one item of the to-kernel queue.
void kextTalker();
void handleTalkerItem(const QueueItem& item);

// The kernel listener: its thread entry, and one message read from the receive socket.
void kextListener();
enum class ListenerStep { Continue, Leave };
ListenerStep handleKernelMessage(Message* message);
// Counts one unreadable message against corruptBudget; Leave once the budget is spent (and the
// channel then closed by the listener).
ListenerStep countCorruptMessage();

}  // namespace kextcomm
