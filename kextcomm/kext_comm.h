/*
 * KEXTComm: the daemon's channel to its kernel extension. Two kernel-control connections (send,
 * receive), the handshake, the kernel talker thread (drains the to-kernel queue) and the kernel
 * listener thread (reads the extension's messages into the to-clients queue). startKEXTComm runs
 * on the main thread; stopKEXTComm may run on any thread and acts once.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/event_queue.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"

extern std::atomic<bool> kextCommRunning;
extern std::atomic<bool> kextListenerRunning;
extern std::atomic<bool> kextTalkerRunning;

// 0 when connected, the handshake passed and both kernel threads run; -1 after stopKEXTComm ran.
int startKEXTComm(EventQueue* toKernel, EventQueue* toClients);
// Closes the channel, unloads the kernel extension, joins the kernel threads (never the calling
// thread, nor the listener while it waits for the client service), clears keepRunning and wakes
// main. Once; a channel that its listener closed by itself is finished by the next call. The
// sender, the getter and the descriptors are released by whichever of the start and the kernel
// threads is the last to be done with them.
void stopKEXTComm();
// stopKEXTComm, then joins whichever kernel thread a stop had to leave unjoined: the listener,
// when the channel was stopped while it waited for the client service. main only, after its wait
// ended; it waits for both kernel threads to end.
void reapKEXTComm();

// True while the kernel talker has taken an item from the to-kernel queue and not yet sent it, so
// that a wait for the queue to drain can also wait for the item in flight. Any thread.
bool isKextTalkerBusy();

int openKEXTSockets();
int connectKEXTListener();
int kextSend(const void* data, size_t length, MessageSender* sender);
int kextReceive(void* space, size_t room, MessageGetter* getter);

// Reads the handshake mask setting: the built-in mask when `path` does not exist; the file's one
// number (hex with 0x, or decimal) otherwise. 0, or -1 after logging when the file exists but
// cannot be read or parsed. Never logs the value.
int loadHandshakeMask(const char* path, uint32_t* mask);
