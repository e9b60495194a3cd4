// SPDX-License-Identifier: Apache-2.0
/*
 * A library client in a child process, for the chain tests and the benchmarks: it connects,
 * registers, and answers its authorizations as its policy says, while the test (or benchmark)
 * process only reads what it says on a pipe. Every wait is bounded.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "processes.h"

// It registers `flags` on `path` and says "ready" (or "failed <errno>", and ends). It allows every
// authorization of a path that ends in ".probe", saying "probe"; for any other event it says
// "event <authId>" (unless it speaks of probes only) and then answers an authorization as its
// policy says. A report it cannot decode (EPROTO) is skipped; any other failed read ends it.
class ClientChild {
public:
    enum Policy {
        ALLOW,
        DENY,
        HOLD,           // answers nothing but probes
        DENY_AND_EXIT,  // denies, then ends the process at once: the answer is its last word
    };
    // PROBES_ONLY keeps its pipe quiet under load, so that it never waits for a reader.
    enum Speech { EVERY_EVENT, PROBES_ONLY };

    ClientChild() = default;
    ClientChild(const ClientChild&) = delete;
    ClientChild& operator=(const ClientChild&) = delete;
    ~ClientChild();

    bool start(int32_t flags, const std::string& path, Policy policy, Speech speech = EVERY_EVENT);
    // The next line the client said that starts with `expected`, within limit (the lines before
    // it are passed over).
    bool heard(const std::string& expected, Millis limit, std::string* line = nullptr);
    // Opens `probe` (a path the registration covers; created when absent) in actors until the
    // client says "probe": its registration is in force. False when it did not within limit, or
    // an open of the probe hung.
    bool awaitProbe(const std::string& probe, Millis limit);
    // SIGKILL, and reaped.
    void kill();
    pid_t pid() const { return pid_; }

private:
    // Consumes what the client said so far without waiting; true when one of the lines was `word`.
    bool heardNow(const std::string& word);

    pid_t pid_ = -1;
    ChildProcess channel_;  // only its output pipe is used
};
