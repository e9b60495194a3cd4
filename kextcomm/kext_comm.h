// SPDX-License-Identifier: Apache-2.0
/*
 * KEXTComm: the daemon's channel to its kernel extension. Two kernel-control connections (send,
 * receive), the handshake, the kernel talker thread (drains the to-kernel queue onto the send
 * connection) and the kernel listener thread (reads the extension's messages into the to-clients
 * queue). The channel meets the client service only through the two queues, the set of client
 * pids and the port state; it asks the stop's owner for a stop, or to bring it back when it is
 * lost, through StopRequests. A lost channel is marked down in the port state at once by the
 * thread that finds it lost.
 *
 * Threads. startKEXTComm and stopKEXTComm run on the stop's owner (main) only, so a stop never
 * runs twice at once and never on a kernel thread. interruptKEXTComm may run on any thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/exec_path_cache.h"
#include "core/kernel_port.h"
#include "core/locks.h"
#include "core/protocol.h"
#include "core/stop_requests.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "kextcomm/kernel_keeper.h"
#include "kextcomm/kernel_side_watch.h"
#include "messages/codec_ptr.h"
#include "messages/message_getter.h"
#include "messages/message_bytes.h"
#include "messages/message_sender.h"

namespace kextcomm {

inline constexpr int KEXT_BUFFER_SIZE = 4096;
inline constexpr int CORRUPT_BUDGET = 20;
// The most reports that wait for the client talker; past it a report is dropped (an authorization
// answered by default at once), so that clients that fall behind cost bounded memory.
inline constexpr size_t REPORT_QUEUE_LIMIT = 16384;
// How long each step of the start may wait for the kernel extension: the connects, the challenge,
// the result. A kernel side that connects and then says nothing fails the start within it.
inline constexpr int HANDSHAKE_STEP_LIMIT_MS = 2000;
// How long /sbin/kextload and /sbin/kextunload may run before they are ended.
inline constexpr int KEXT_COMMAND_LIMIT_MS = 5000;
// How long the stop waits for the kernel talker to send what is queued before it closes.
inline constexpr int TALKER_DRAIN_LIMIT_MS = 2000;
// How often at most the listener says how many reports it had to drop.
inline constexpr int64_t DROP_WARNING_INTERVAL_MS = 10000;


}  // namespace kextcomm

// What the channel uses of the rest of the daemon; all outlive it. Without a port state (tests)
// a lost channel is only asked to be closed.
struct KEXTLinks {
    ToKernelQueue* toKernel = nullptr;
    ToClientsQueue* toClients = nullptr;
    const ClientPidSet* clientPids = nullptr;
    StopRequests* stops = nullptr;
    KernelPortState* port = nullptr;
};

// What the getter reads: the send connection during the handshake, the receive connection once
// the listener runs, and then the kernel side's watch when there is one: the receive connection's
// waits are bounded to KERNEL_WATCH_PERIOD_MS, and a wait that brings nothing is the watch's turn
// (kernel_side_watch.h). Set by the start before the listener exists.
struct KernelReading {
    int socket = -1;
    KernelSideWatch* watch = nullptr;
};

// The channel's state, one per daemon. Who touches what:
// - the descriptors, the sender and the getter are made by startKEXTComm before any kernel thread
//   exists and closed by stopKEXTComm after both have ended; in between the talker alone uses the
//   sender and the listener alone uses the getter;
// - socketLock orders interruptKEXTComm's shutdown of the descriptors against their creation;
// - `stopping` tells the kernel listener that a failed read is the stop's end of the stream, which
//   ends its loop (it is still logged and counted as an unreadable message); the talker ends when
//   its queue is closed.
struct KEXTComm {
    explicit KEXTComm(const KEXTLinks& uses) : links(uses) {}
    KEXTComm(const KEXTComm&) = delete;
    KEXTComm& operator=(const KEXTComm&) = delete;
    ~KEXTComm();

    KEXTLinks links;
    uint32_t handshakeMask = DEFAULT_HANDSHAKE_MASK;
    int32_t ownPid = 0;

    PLock socketLock;
    UniqueFd sendSocket;
    UniqueFd receiveSocket;
    // An interrupt came since the channel was last stopped; `starting` while the start's steps
    // run, during which an interrupt also shuts the sockets down.
    bool interrupted GUARDED_BY(socketLock) = false;
    bool starting GUARDED_BY(socketLock) = false;
    SenderPtr sender;
    GetterPtr getter;
    KernelReading reading;  // the getter's context
    // The talker's own: it encodes every item it found queued together into `outgoing` with
    // batchSender, and hands them to the send connection in one write.
    SenderPtr batchSender;
    MessageBytes outgoing;

    std::thread talker;
    std::thread listener;
    std::atomic<bool> stopping{false};
    // Whether the channel was opened (a start began) and not yet closed by stopKEXTComm.
    std::atomic<bool> open{false};
    // The listener's budget of unreadable messages over its whole life; only it changes it.
    std::atomic<int> corruptBudget{kextcomm::CORRUPT_BUDGET};
    // Reports the listener dropped since its last line about them, and when it wrote that line;
    // the listener's own.
    int64_t droppedReports = 0;
    int64_t defaultedReports = 0;
    int64_t dropWarnedAtMs = 0;
    // Counted over the channel's life for the state dump; the listener writes, any thread reads.
    std::atomic<int64_t> reportsReceived{0};
    std::atomic<int64_t> unreadableMessages{0};
    std::atomic<int64_t> ownReportsAnswered{0};
    std::atomic<int64_t> reportsDroppedInAll{0};
    // The executable paths the listener found, per process; the listener's own.
    ExecPathCache execPaths;

    // The kernel side announced in the handshake that it answers every registration and
    // modification with FN_REGISTRATION_RESULT: a confirmation then waits for that answer, not
    // only for the message to go out. Set by the start before the kernel threads exist.
    bool kernelConfirms = false;
    // It announced a heartbeat (FN_KERNEL_HEARTBEAT), which its watch then holds it to. Set by
    // the start before the kernel threads exist.
    bool kernelBeats = false;
    // The registrations and modifications sent to such a kernel side and not yet answered, in the
    // order sent (which is the order of the answers). The talker adds, the listener takes, the
    // stop fails what is left.
    struct AwaitedResult {
        int32_t id = 0;
        OwedConfirmation owed;
    };
    Mutex awaitingLock;
    std::deque<AwaitedResult> awaiting GUARDED_BY(awaitingLock);

    // What the kernel side passed with its handshake's result, kept past its loss; the start and
    // the stop's (main's) own.
    KernelKeeper keeper;
    // The kernel side's run state and heartbeat while the channel runs (kernel_side_watch.h); the
    // listener's while it runs.
    KernelSideWatch watch;
};

// 0 when connected, the handshake passed and both kernel threads run; -1 after logging the failing
// step, and then the channel has been stopped (stopKEXTComm). The stop's owner only.
int startKEXTComm(KEXTComm* channel);
// Closes the channel: ends and joins the kernel threads (while the port is up the talker first
// sends what is queued, within TALKER_DRAIN_LIMIT_MS), closes both connections, then unloads the
// kernel extension. What is still queued for the kernel then is not sent: each item that a
// confirmation waits for is reported failed to the client talker. The unload (runKEXTCommand)
// is bounded by KEXT_COMMAND_LIMIT_MS and cannot be cancelled. The to-kernel queue stays
// closed until the next start. Does nothing for a channel that is not open. The stop's owner only.
void stopKEXTComm(KEXTComm* channel);
// Makes a start that is under way fail at its next step (a handshake blocked on a silent kernel
// extension ends at once); one that comes before the start makes it fail at its first step. A
// channel whose start has finished is not touched. Any thread; the owner still runs the stop.
void interruptKEXTComm(KEXTComm* channel);

// Marks the channel lost (once per loss, with why) and asks the owner to bring it back. Any
// kernel thread.
void reportChannelLost(KEXTComm* channel, const std::string& why);

// Logs the channel's state and counters in one line. Any thread.
void logKEXTCommState(const KEXTComm* channel);

// Runs a kernel-extension command (KEXT_LOAD_COMMAND, KEXT_UNLOAD_COMMAND) within
// KEXT_COMMAND_LIMIT_MS and only until `cancel` (platform/run_command.h; -1 for none) is
// cancelled. One ended at its limit or by the cancel, with whatever it started in its process
// group, is logged in one line and counts as failed. Its wait status, or -1. Any thread.
int runKEXTCommand(const char* command, int cancel);

// Reads the handshake mask setting: the built-in mask when `path` does not exist; the file's one
// number (hex with 0x, or decimal) otherwise. 0, or -1 after logging when the file exists but
// cannot be read or parsed. Never logs the value.
int loadHandshakeMask(const char* path, uint32_t* mask);
