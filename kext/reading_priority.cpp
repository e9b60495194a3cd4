// SPDX-License-Identifier: Apache-2.0
// The priority file events are read at: real-time while some registration wants the acting
// process and none asks for authorizations, within a budget of a processor's time.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kext/exec_tracking.h"
#include "kext/process_facts.h"
#include "kext/standin_log.h"
#include "kext/standin_state.h"

namespace {

// The shortest time between two lines about the reading priority (without --verbose).
constexpr std::chrono::seconds PRIORITY_LINE_INTERVAL{60};

// While some registration wants the acting process, its facts are read at real-time priority;
// not while one asks for authorizations, though. A permission event's process waits, so its facts
// keep; and a real-time reader is woken on the processor it last ran on, not on the one of the
// process that just went to wait for it, which costs every gated open a wake-up across processors.
void followFactsWanted(ReadingPriority* priority, bool authorizing, bool verbose)
{
    // A reader at real-time priority takes what it needs, but a flood of file events must not
    // make it a processor's own: past its budget it reads at normal priority for a while.
    const bool resting = priority->restUntil != StandInClock::time_point{};
    const bool prompt = priority->factsWanted && !authorizing && !resting;
    if (priority->prompt == prompt || (prompt && priority->promptRefused)) {
        return;
    }
    if (readFactsPromptly(prompt) == 0) {
        priority->prompt = prompt;
        // Watches that come and go would fill the log with these; once a minute tells enough.
        const StandInClock::time_point now = StandInClock::now();
        if (verbose || !priority->said || now - priority->saidAt >= PRIORITY_LINE_INTERVAL) {
            char unsaid[64] = "";
            if (priority->unsaid > 0) {
                snprintf(unsaid, sizeof unsaid, " (%llu changes unsaid before)",
                         static_cast<unsigned long long>(priority->unsaid));
            }
            KEXT_INFO("%s%s",
                      priority->prompt ? "reading file events at real-time priority (SCHED_FIFO 1): a registration "
                                        "wants the acting process and none asks for authorizations"
                                      : "reading file events at normal priority again",
                      unsaid);
            priority->said = true;
            priority->saidAt = now;
            priority->unsaid = 0;
        } else {
            ++priority->unsaid;
        }
    } else if (prompt) {
        priority->promptRefused = true;
        KEXT_WARNING("couldn't read file events at real-time priority: %s; a process that ends at once may be "
                     "reported without its uid (run the stand-in with CAP_SYS_NICE or an RLIMIT_RTPRIO of 1)",
                     strerror(errno));
    }
}

}  // namespace

void budgetRealTime(StandIn* standIn, StandInClock::time_point now)
{
    ReadingPriority* priority = &standIn->priority;
    const bool verbose = standIn->options.verbose;
    const bool authorizing = standIn->registrations.authorizing > 0;
    const bool resting = priority->restUntil != StandInClock::time_point{};
    if (!resting && !priority->prompt) {
        priority->windowStart = StandInClock::time_point{};
        return;
    }
    timespec cpu{};
    if (priority->windowStart == StandInClock::time_point{}) {
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        priority->windowStart = now;
        priority->cpuAtStart = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
        return;
    }
    const auto window = now - priority->windowStart;
    if (window < REAL_TIME_WINDOW) {
        return;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const auto cpuNow = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    const auto used = cpuNow - priority->cpuAtStart;
    priority->windowStart = now;
    priority->cpuAtStart = cpuNow;
    const bool over = used * REAL_TIME_SHARE_DIVISOR > window;
    if (resting) {
        // The rest lasts as long as reading at normal priority still takes more than the share:
        // a flood that goes on never gets the real-time priority back, window after window.
        if (now >= priority->restUntil && !over) {
            priority->restUntil = StandInClock::time_point{};
            priority->windowStart = StandInClock::time_point{};
            followFactsWanted(priority, authorizing, verbose);
        }
        return;
    }
    if (!over) {
        return;
    }
    priority->restUntil = now + REAL_TIME_REST;
    ++priority->rests;
    if (priority->rests == 1 || now - priority->restSaidAt >= PRIORITY_LINE_INTERVAL) {
        KEXT_WARNING("reading file events took %lld%% of a processor at real-time priority; normal priority for "
                     "%lld ms and for as long as it takes more than %d%% (%llu time(s) so far)",
                     static_cast<long long>(used * 100 / window),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(REAL_TIME_REST).count()),
                     100 / REAL_TIME_SHARE_DIVISOR, static_cast<unsigned long long>(priority->rests));
        priority->restSaidAt = now;
    }
    followFactsWanted(priority, authorizing, verbose);
}

void followRegistrationWants(StandIn* standIn)
{
    ReadingPriority& priority = standIn->priority;
    if (priority.foundAt == standIn->changes.generation) {
        return;
    }
    priority.foundAt = standIn->changes.generation;
    // The table counts what its registrations want: a change costs the same with fifty
    // thousand registrations as with one.
    const RegistrationTable& table = standIn->registrations;
    priority.factsWanted = table.wantProcess > 0;
    syncExecTracking(&standIn->programs, &standIn->fanotify, table.wantProgram > 0);
    followFactsWanted(&priority, table.authorizing > 0, standIn->options.verbose);
}
