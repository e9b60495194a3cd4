// SPDX-License-Identifier: Apache-2.0
/*
 * What the stand-in does once at start and at exit, before any fanotify mark exists or after
 * they are gone: the handshake mask setting, the stop signals, the descriptor limit, the pid
 * file. Called by runStandIn on the main thread.
 */
#pragma once

#include <cstdint>
#include <string>

// Reads the handshake mask setting: `fallback` when the file does not exist; otherwise its one
// number, hex with 0x or decimal, surrounded by nothing but white space. 0, or -1 when the file
// exists but cannot be read or holds anything else. Never logs the value.
int readHandshakeMask(const char* path, uint32_t fallback, uint32_t* mask);

// Raises the soft descriptor limit to the hard one: every fanotify event arrives with a
// descriptor, and one that cannot be opened makes the kernel deny a permission event.
void raiseDescriptorLimit();
// Ignores the signals that do not mean stop but would end the stand-in by default: SIGPIPE (a
// write to a daemon that has gone fails with EPIPE instead), SIGUSR1 and SIGUSR2 (a state dump
// or the like meant for the daemon, which `systemctl kill` may send to the whole unit). An
// ignored signal costs nothing: no wake-up, no answer left waiting.
void ignoreStraySignals();
// Blocks SIGTERM, SIGINT, SIGHUP and SIGQUIT and returns a signalfd for them, or -1 with errno
// (SIGHUP reopens the log; the others stop the stand-in). With the tests' hook (hangsOnUsr2),
// SIGUSR2 too.
int blockStopSignals();
// The tests' hook for a stand-in that hangs while it looks alive: with QUORIN_KEXT_HANG_ON_USR2
// set in its environment, SIGUSR2 makes the loop wait in the kernel for ever (an interruptible
// wait that no signal but SIGKILL ends), serving nothing. Read once at start.
bool hangsOnUsr2();
[[noreturn]] void hangForEver();
// 0, or -1 with errno.
int writePidFile(const std::string& path, int32_t pid);
// Removes the pid file when it still names this process (a later stand-in may have replaced it).
void removePidFile(const std::string& path, int32_t pid);
