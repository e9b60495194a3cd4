// SPDX-License-Identifier: Apache-2.0
/*
 * The test sandbox: a private mount and network namespace for the rest of the calling process,
 * so that the daemon under test (and in-process tests of the kernel channel) never touch the
 * host's /run, /usr/sbin, /etc or network namespace, and tests can run in parallel.
 *
 * Sandbox::enter() must run on the test's main thread while it is the only thread of the test
 * (ctest runs every test case in a process of its own, so a fixture's SetUp is the place). It
 *   - unshares the mount and the network namespace and makes every mount private;
 *   - mounts a tmpfs on /run (so "/var/run/com.halvane.quorind.socket" and the kernel control in
 *     /run/quorin-kext are private; /var/run is a symlink to /run) holding the sandbox directory
 *     /run/quorind-sandbox;
 *   - mounts an overlay on /usr/sbin (where /sbin points) whose upper layer holds recording fakes
 *     of "kextload" and "kextunload";
 *   - mounts an overlay on /etc from which /etc/quorind is removed, so that the handshake mask
 *     setting is whatever the test writes (writeHandshakeMaskFile).
 * Threads and children started afterwards share the namespaces.
 *
 * The record log (recordPath(), one line per event, every line appended with O_APPEND in one
 * write) keeps the order of what happened: the fakes write "kextload <arguments>" and
 * "kextunload <arguments>", the fake kernel extension writes "kext: ..." lines (fake_kext.h),
 * tests may add their own with appendRecord.
 *
 * Before either fake writes its line it waits for the sandbox's barrier thread, which runs the
 * test's hook for it. The unload hook (setUnloadHook) is how the fake kernel extension reads
 * everything the daemon has sent it by then, so "whatever reached the kernel extension before the
 * unload ran" is exactly what precedes the kextunload line in the record. The load hook
 * (setLoadHook) may hold the daemon inside "/sbin/kextload" for as long as it runs.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Sandbox {
public:
    Sandbox() = default;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // "" once inside the sandbox; otherwise why it cannot be made (not root, no namespaces), for
    // GTEST_SKIP.
    std::string enter();

    static const char* directory() { return "/run/quorind-sandbox"; }
    std::string recordPath() const;
    // The record's lines, without their newlines.
    std::vector<std::string> record() const;
    void appendRecord(const std::string& line) const;
    // Index of the first record line that starts with `prefix` at or after `from`; -1 if none.
    int findRecord(const std::string& prefix, int from = 0) const;
    int countRecord(const std::string& prefix) const;

    // Writes /etc/quorind/handshake_mask (inside the sandbox's /etc overlay); 0 or -1.
    int writeHandshakeMaskFile(const std::string& content) const;
    // Makes the client socket's path unusable for the daemon's bind (a directory in its place).
    int blockClientSocketPath() const;
    static bool clientSocketExists();

    // Runs in the barrier thread each time the fake kextunload runs, before it writes its line.
    void setUnloadHook(std::function<void()> hook);
    // Runs in the barrier thread each time the fake kextload runs, before it writes its line.
    void setLoadHook(std::function<void()> hook);
    // Puts a script of the test's own in the fake kextload's place (written through the overlay,
    // mode 0755); 0 or -1.
    int replaceLoadScript(const std::string& script) const;

private:
    void runBarrier();

    // What enter() mounted, undone by the destructor so that a later sandbox of the same process
    // starts from the original view (overlays do not stack on overlays without limit).
    std::vector<std::string> mounted;
    int barrierFd = -1;
    int stopFd = -1;
    std::thread barrier;
    std::mutex hookLock;
    std::function<void()> unloadHook;
    std::function<void()> loadHook;
};

}  // namespace e2e
