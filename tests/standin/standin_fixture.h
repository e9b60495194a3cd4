// SPDX-License-Identifier: Apache-2.0
/*
 * A fixture with a running stand-in and a scripted daemon connected to it, for the tests that
 * drive the stand-in alone. Registrations are made under WATCH_ROOT only.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"
#include "sandbox.h"
#include "scripted_daemon.h"
#include "standin_process.h"

// A registration whose opens wait for the daemon's answer: the gated kind the tests use most.
inline constexpr int32_t GATED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_PATH;

class ConnectedStandIn : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        clearWatchRoot();
        ASSERT_TRUE(standIn.start(standInArguments())) << readWholeFile(STANDIN_LOG);
        ASSERT_EQ(daemon.connectFully(), 0);
    }

    void TearDown() override
    {
        daemon.closeAll();
        int status = 0;
        if (standIn.pid() > 0) {
            EXPECT_TRUE(standIn.stop(Millis(6000), &status));
        }
        // A sanitizer build of the stand-in reports into its log.
        EXPECT_EQ(readWholeFile(STANDIN_LOG).find("Sanitizer"), std::string::npos) << readWholeFile(STANDIN_LOG);
    }

    virtual std::vector<std::string> standInArguments() { return {"--verbose"}; }

    void registerAndSettle(int32_t id, int32_t flags, const std::string& path)
    {
        ASSERT_EQ(daemon.registerEvent(id, flags, path), 0);
        settle();
    }

    // Returns once the stand-in has handled everything sent before. Registrations have no
    // reply, so each call registers a sentinel of its own outside WATCH_ROOT and touches it by
    // actors until its report comes: the stand-in applies registration changes in the order they
    // came, so everything sent before the sentinel's registration has been handled by then (the
    // answers, which do not wait their turn, too). The sentinel of the call before is withdrawn
    // after the new one is in the queue. An open that comes before the sentinel's mark is in place
    // raises nothing, hence the retries.
    void settle()
    {
        if (sentinelId == 0) {
            ASSERT_EQ(close(open(SETTLE_PATH, O_WRONLY | O_CREAT, 0644)), 0);
        }
        const int32_t previous = sentinelId;
        sentinelId = SETTLE_ID + settles++;
        ASSERT_EQ(daemon.registerEvent(sentinelId, EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS, SETTLE_PATH),
                  0);
        if (previous != 0) {
            ASSERT_EQ(daemon.deregisterEvent(previous), 0);
        }
        // Only a sentinel report of an open made by this call proves that what was sent before it
        // has been handled; a late report of an earlier call's open proves nothing.
        std::vector<int32_t> openers;
        for (int attempt = 0; attempt < 50; ++attempt) {
            Actor actor = startOpen(SETTLE_PATH, O_RDONLY);
            openers.push_back(actor.pid);
            int error = -1;
            ASSERT_TRUE(finishActor(&actor, Millis(5000), &error));
            StandInReport report;
            while (daemon.readReport(&report, Millis(100))) {
                if (report.id == sentinelId &&
                    std::find(openers.begin(), openers.end(), report.pid) != openers.end()) {
                    return;
                }
            }
        }
        FAIL() << "the stand-in did not report the sentinel; its log:\n" << readWholeFile(STANDIN_LOG);
    }

    // True once the stand-in's log holds `text` in the lines of the latest start (the log is
    // appended to by every test). It answers an event before it logs about it, so a line may come
    // a moment after the answer.
    bool logShows(const std::string& text, Millis limit = Millis(3000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const std::string log = readWholeFile(STANDIN_LOG);
            const size_t start = log.rfind("serving the control");
            if (log.find(text, start == std::string::npos ? 0 : start) != std::string::npos) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(Millis(20));
        }
        return true;
    }

    // The next report that is not the sentinel's (a late one of an earlier settle).
    bool nextReport(StandInReport* report, Millis limit)
    {
        while (daemon.readReport(report, limit)) {
            if (!isSentinel(report->id)) {
                return true;
            }
        }
        return false;
    }

    bool staysQuiet(Millis limit)
    {
        StandInReport ignored;
        return !nextReport(&ignored, limit);
    }

    // The sentinels' ids: SETTLE_ID, SETTLE_ID + 1, ... one per settle.
    static constexpr int32_t SETTLE_ID = 900000000;
    static bool isSentinel(int32_t id) { return id >= SETTLE_ID; }
    static constexpr const char* SETTLE_PATH = "/run/quorin-settle";
    int32_t sentinelId = 0;
    int32_t settles = 0;

    static std::string watched(const std::string& name) { return std::string(WATCH_ROOT) + "/" + name; }

    StandInProcess standIn;
    ScriptedDaemon daemon;
};
