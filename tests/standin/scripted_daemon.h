// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's side of the kernel channel, scripted by a test: two connections to the control,
 * the handshake, the install-listener message, registrations and answers on the first
 * connection, and the stand-in's reports read from the second. Built on the codec, as the
 * daemon is. Every read is bounded.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"

struct StandInReport {
    int16_t function = -1;
    int32_t id = 0;
    int32_t flags = 0;
    int32_t authId = -1;
    int32_t pid = -1;
    int32_t uid = -1;
    int32_t device = -1;
    int32_t inode = -1;
    int32_t mode = -1;
    std::string path;
    int32_t elements = 0;  // elements in the report's list
};

class ScriptedDaemon {
public:
    ScriptedDaemon();
    ~ScriptedDaemon();
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    // Opens the first connection. 0 or -1.
    int connectSend();
    // Protocol, challenge, response (challenge | mask), result. 0 with *result, or -1 when a
    // step failed (the stand-in closed the connection, for example).
    int handshake(uint32_t mask, int8_t* result, int32_t* challenge = nullptr);
    int connectReceive();
    int installListener();
    // All of the above with the default mask; 0 when the stand-in accepted and delivers.
    int connectFully();

    int registerEvent(int32_t id, int32_t flags, const std::string& path);
    int modifyEvent(int32_t id, int32_t flags);
    int deregisterEvent(int32_t id);
    int answer(int16_t function, int32_t authId);
    int sendIntMessage(int16_t function, int32_t value);

    // The next message on the receive connection, as a report when it is FN_EVENT. False when
    // nothing came within limit. The stand-in's answers to registrations and modifications
    // (FN_REGISTRATION_RESULT) are no reports: they are kept in results() and passed over, as
    // are its heartbeats (counted in heartbeats()).
    bool readReport(StandInReport* report, std::chrono::milliseconds limit);
    // Waits until `count` answers have come in all (reading reports meanwhile, which are lost);
    // false when they did not within limit.
    bool awaitResults(size_t count, std::chrono::milliseconds limit);
    // The answers so far, in order: registration id and result (0 in force, -1 refused).
    const std::vector<std::pair<int32_t, int32_t>>& results() const { return results_; }
    // The FN_KERNEL_FEATURES bits the stand-in sent with its handshake result (0 for none).
    int32_t features() const { return features_; }
    // The heartbeats (FN_KERNEL_HEARTBEAT) read so far.
    int heartbeats() const { return heartbeats_; }
    // True when no report comes within limit.
    bool staysQuiet(std::chrono::milliseconds limit);
    // True when the stand-in closes the send connection within limit.
    bool sendClosedWithin(std::chrono::milliseconds limit);
    void closeAll();

private:
    int sendSocket_ = -1;
    int receiveSocket_ = -1;
    MessageSender* sender_ = nullptr;
    MessageGetter* sendGetter_ = nullptr;
    MessageGetter* receiveGetter_ = nullptr;
    int receiveBuffered_ = 0;
    std::vector<std::pair<int32_t, int32_t>> results_;
    int32_t features_ = 0;
    int heartbeats_ = 0;
};
