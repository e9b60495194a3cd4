// SPDX-License-Identifier: Apache-2.0
/*
 * A fake kernel extension for the tests: it serves the kernel control "com.halvane.quorin.kext"
 * as the stand-in does (kext/control_listener.h: a socket file and a lock in /run/quorin-kext, so
 * use it inside a Sandbox, whose /run is its own) and plays the kernel extension's side of the
 * channel, scripted by the test.
 *
 * One service thread, started by start(), does everything that is read: it accepts the first
 * connection (the daemon's send socket) and runs the handshake as the script says, accepts the
 * second (the receive socket), waits for the install-listener message, and from then on reads
 * every message the daemon sends. The test thread sends on the receive connection (sendEvent,
 * sendStop, sendRaw...) once waitForHandshake() returned true.
 *
 * Its checks of the daemon, kept in faults():
 * - the protocol message must be exactly 44 02 00 01 00 00 00, the response 44 03 00 and four
 *   bytes, the install-listener message exactly 41 00 00, and it must come after the second
 *   connection is made;
 * - every later message is cut from the stream by the harness's own scanner (wire.h) and decoded
 *   by the codec, which must agree with the cut;
 * - the daemon never sends on the receive connection.
 * start() also refuses to run when the codec does not reproduce the worked examples.
 *
 * With a Sandbox it writes to the record log: "kext: handshake passed", "kext: handshake
 * refused", "kext: <message>" for each receipt (describeMessage of wire.h, e.g. "kext: fn=53
 * int 7"), "kext: send connection closed", "kext: receive connection closed"; and it hooks the
 * sandbox's unload barrier so that everything the daemon sent before "/sbin/kextunload" ran is
 * recorded before that line.
 *
 * All methods may be called from the test's thread while the service thread runs; waits are
 * bounded by their `limit`.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.h"
#include "e2e/harness/sandbox.h"
#include "e2e/harness/wire.h"

namespace e2e {

using Limit = std::chrono::milliseconds;
inline constexpr Limit kDefaultLimit{10000};

// How the fake kernel extension plays the handshake.
struct KextScript {
    // The challenge, sent as an int message without function id unless challengeBytes is set.
    int32_t challenge = 0x00C0FFEE;
    std::optional<Bytes> challengeBytes;
    // The mask the fake expects: it accepts (result byte 1) when the response is the challenge
    // OR this mask, and refuses (0) otherwise, unless resultByte forces the byte.
    uint32_t mask = DEFAULT_HANDSHAKE_MASK;
    std::optional<int8_t> resultByte;
    // Sent instead of the result message when set.
    std::optional<Bytes> resultBytes;

    enum class Ending {
        Complete,              // the whole handshake, then serve
        CloseBeforeChallenge,  // close the connection after reading the protocol message
        HangBeforeChallenge,   // read the protocol message and never answer
        CloseBeforeResult,     // close after reading the response
    };
    Ending ending = Ending::Complete;
};

struct KextReceipt {
    Bytes raw;
    std::string text;  // describeMessage of the decoded message
};

class FakeKext {
public:
    // `sandbox` (may be null) receives the record lines and the unload hook.
    explicit FakeKext(Sandbox* sandbox = nullptr);
    FakeKext(const FakeKext&) = delete;
    FakeKext& operator=(const FakeKext&) = delete;
    ~FakeKext();

    // Listens on the control name and starts the service thread; "" or what failed.
    std::string start(const KextScript& script = KextScript{});
    // Stops the service thread and closes every connection.
    void stop();

    // True once the install-listener message arrived (the daemon then runs its threads).
    bool waitForHandshake(Limit limit = kDefaultLimit);
    // True once the handshake ended one way or the other (passed, refused, closed, failed).
    bool waitForHandshakeEnd(Limit limit = kDefaultLimit);
    bool handshakePassed() const { return passed; }
    // The response the daemon sent, when one came.
    std::optional<uint32_t> response() const;
    // Connections the daemon made: 1 after the send socket, 2 after the receive socket.
    int connections() const { return connectionCount; }
    std::vector<std::string> faults() const;

    // On the receive connection, once the handshake passed (they wait for it). 0, or -1 when
    // the handshake did not pass or the send failed.
    int sendRaw(const Bytes& bytes);
    int sendEvent(const EventSpec& report);
    int sendInt(int function, int32_t value);
    int sendNull(int function);
    int sendStop();
    // Closes the receive connection (the daemon's reads then fail at once).
    void closeReceive();

    // Messages the daemon sent after the handshake, in order.
    std::vector<KextReceipt> receipts() const;
    bool waitForReceipts(size_t count, Limit limit = kDefaultLimit);
    // True once the daemon closed the send connection (the channel's stop).
    bool waitForSendClosed(Limit limit = kDefaultLimit);
    bool sendClosed() const { return sendConnectionClosed; }

    // Reads whatever the daemon has sent by now; the sandbox's unload barrier calls it.
    void drain();

private:
    void serve();
    bool handshake();
    void readLoop();
    // Reads what is available on the send connection and records complete messages; false at its
    // end of stream. readLock held.
    bool readAvailable();
    void record(const std::string& line);
    void fault(const std::string& what);
    // Reads exactly `count` bytes from the connection, waiting at most kDefaultLimit.
    bool readExact(int fd, uint8_t* into, size_t count);
    bool sendAll(int fd, const Bytes& bytes);
    bool waitFor(Limit limit, const std::function<bool()>& done);

    Sandbox* sandbox;
    KextScript script;
    int listenFd = -1;
    int lockFd = -1;
    // The daemon's send and receive sockets as accepted here; drain() reads them on the sandbox's
    // barrier thread while the service thread may still set them.
    std::atomic<int> sendFd{-1};
    std::atomic<int> receiveFd{-1};
    int stopFd = -1;  // eventfd that ends the service thread's waits
    std::thread service;

    mutable std::mutex stateLock;
    std::condition_variable changed;
    std::vector<std::string> faultList;
    std::vector<KextReceipt> receiptList;
    std::optional<uint32_t> responseValue;
    std::atomic<bool> passed{false};
    std::atomic<bool> handshakeEnded{false};
    std::atomic<bool> sendConnectionClosed{false};
    std::atomic<bool> receiveConnectionClosed{false};
    std::atomic<int> connectionCount{0};
    std::atomic<bool> stopping{false};

    // Serialises the reads of the send connection between the service thread and drain().
    std::mutex readLock;
    Bytes pending;
};

}  // namespace e2e
