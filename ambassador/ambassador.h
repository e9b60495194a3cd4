/*
 * Ambassador: the client service. The UNIX-domain endpoint, the client listener thread (accepts,
 * reads requests) and the client talker thread (confirmations, event dispatch), and the service's
 * shutdown. startAmbassador runs on the main thread; shutdownAmbassador and stopAmbassador may run
 * on any thread and act once.
 */
#pragma once

#include <atomic>

#include "core/event_queue.h"

extern std::atomic<bool> ambassadorRunning;
extern std::atomic<bool> clientListenerRunning;
extern std::atomic<bool> clientTalkerRunning;

// 0 when the endpoint exists and both threads run; -1 after the service was shut down again.
int startAmbassador(EventQueue* toKernel, EventQueue* toClients);
// 0, or -1 after logging the failing step.
int openAmbassadorSocket();
// Removes every client (queueing their answers and withdrawals), waits up to 2 s for the to-kernel
// queue to drain, closes the endpoint and removes the socket file. Once; a later call does nothing
// but wait until the first has finished.
void shutdownAmbassador();
// shutdownAmbassador, then joins the client threads (never the calling thread).
void stopAmbassador();

// For main once the daemon's stop is complete: shuts the service down if it still runs, then joins
// the client threads that were started and are not joined yet (never the calling thread), so that
// none is left joinable at exit, whichever way the service ended.
void joinAmbassadorThreads();
// For main after every thread that uses the queues has ended, before it destroys them: empties
// both queues, deleting the reports and letting go of the registrations that items refer to.
void discardQueuedItems(EventQueue* toKernel, EventQueue* toClients);
