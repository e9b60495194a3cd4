// SPDX-License-Identifier: Apache-2.0
/*
 * EventReport: one event as the kernel extension reported it, as a value. The kernel listener
 * fills it and moves it into a to-clients queue item; the client talker dispatches it. Integer
 * fields whose presence bit is clear keep -1, the path stays empty without EVENT_HAS_PATH.
 */
#pragma once

#include <cstdint>
#include <string>

struct EventReport {
    int32_t id = 0;
    int32_t flags = 0;
    int32_t authId = -1;
    int32_t pid = -1;
    int32_t uid = -1;     // real uid of the acting process
    int32_t device = -1;  // st_dev of the file, low 32 bits
    int32_t inode = -1;   // st_ino, low 32 bits
    int32_t mode = -1;    // st_mode
    std::string path;
    // With EVENT_HAS_NEW_PATH: a rename's new name ("" for the other kinds).
    std::string newPath;
    // With EVENT_WANTS_EXEC_PATH: the executable path of `pid`, set by the kernel listener
    // (attachExecPath, core/exec_path_cache.h); execPathLooked once it tried, "" when not found.
    bool execPathLooked = false;
    std::string execPath;
    // The kernel session that reported it (KernelPortState::session): an authorization of a
    // session that has ended can no longer be answered.
    uint32_t session = 0;
};
