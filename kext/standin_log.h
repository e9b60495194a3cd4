// SPDX-License-Identifier: Apache-2.0
/*
 * The stand-in's log line on standard error: a 15-character local time stamp, "[quorin-kext] ",
 * the level, a colon and the message. Stateless and safe from every thread. Call
 * prepareStandInLog once at start, before any fanotify mark exists: the first time stamp would
 * otherwise open the time zone file, and an open on a marked filesystem from the thread that
 * answers permission events would wait on itself.
 *
 * StandInLogReopener: after a rotation (the file renamed, SIGHUP), the log file is opened again
 * by its name and put in place of standard output and standard error. The open is a permission
 * event wherever the stand-in marks the log's filesystem, which only the main thread answers, so
 * it happens on a thread of the reopener's own; the main thread only asks. One per stand-in,
 * owned by runStandIn; its thread is joined when it goes.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

void prepareStandInLog();
void standInLog(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define KEXT_ERROR(...) standInLog("ERROR", __VA_ARGS__)
#define KEXT_WARNING(...) standInLog("WARNING", __VA_ARGS__)
#define KEXT_INFO(...) standInLog("INFO", __VA_ARGS__)

class StandInLogReopener {
public:
    // `path`: the log file the stand-in's standard error was opened on; empty when it writes to
    // a stream it was given (then there is nothing to reopen).
    explicit StandInLogReopener(std::string path);
    ~StandInLogReopener();
    StandInLogReopener(const StandInLogReopener&) = delete;
    StandInLogReopener& operator=(const StandInLogReopener&) = delete;

    // Asks for the file to be opened again; returns at once. Requests that come while one is
    // under way are served by one more reopen after it. The outcome is logged: "log reopened" in
    // the new file, or why not in the old one. Without a path it logs that there is no file.
    void request();

private:
    void run();

    const std::string path_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
