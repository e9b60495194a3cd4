// SPDX-License-Identifier: Apache-2.0
/*
 * What the figures of relay_figures share: the run's settings (--quick shortens them), paths in
 * the sandbox's watched tmpfs, medians and ratios, quorin-watch started with its output in a file,
 * the targets noted for the summary at the end, and the unwatched opens, in a folder nobody
 * watches. Everything runs inside the sandbox of tests/standin/sandbox.h, on the one thread of
 * the program.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "processes.h"

struct Settings {
    int rounds = 7;
    int opensPerRound = 4000;
    double loadSeconds = 2.0;  // each throughput run
    double idleSeconds = 3.0;
    double floodSeconds = 6.0;
};
// The one set of the run; main changes it for --quick.
extern Settings settings;

// WATCH_ROOT/name.
std::string watched(const std::string& name);
// Creates an empty file (or leaves one that is there).
void makeFile(const std::string& path);
double median(std::vector<double> values);
// over ÷ under, 0 when under is not positive.
double ratio(double over, double under);
// Runs `body` with this process's stdout on `path`, so that a child started meanwhile writes
// there.
void withStdoutOn(const std::string& path, const std::function<void()>& body);
bool fileMentions(const std::string& path, const std::string& needle);
// Starts quorin-watch with `arguments` (output on `output`) and waits until it reports `probe`.
bool startLiveWatch(ChildProcess* watch, const std::vector<std::string>& arguments, const std::string& output,
                    const std::string& probe);
// SIGINT and a bounded wait; killed when it did not end.
void stopWatch(ChildProcess* watch);

// Notes a figure beside its target (empty: none) for the summary that printTargets prints at the
// end; `format` prints the value.
void noteTarget(const std::string& figure, double value, const char* format, const std::string& target, bool met);
void printTargets();

// Mean microseconds of open + 4 KiB read + close of `file`, `count` times, in a child process
// (which no registration names as a client's); -1 when the child failed.
double childOpenReadMicros(const std::string& file, int count);

// The unwatched opens: open + 4 KiB read + close in a folder nobody watches, in interleaved
// rounds that each start a daemon of their own: with no daemon, with the fresh daemon that never
// had a watch, beside `quorin-watch --subtree --auth allow` of another folder of the same
// filesystem (its default kinds and --kinds open), and after the watch has left; warm and for
// each folder's first event. Then the README's pattern example with a file it does not match
// read through in 4 KiB reads.
void unwatchedOpens();

// The changes of names (namespace_figures.cpp): an unwatched open beside a watch of them against
// the plain open, and a storm of creates and deletes through quorin-watch, inotifywait and fatrace.
void namespaceFigures();

// The stand-in killed (kill -9) at random instants under four openers of a denied file, with one
// registration and with 3,000, 0.5 s after the deny held again and right after it: the opens that
// went through, the time until the deny held again and how long opens waited; and the time from a SIGSTOP of the stand-in until a gated open is
// answered again (kill_figures.cpp).
void killFigures();

// The real-time reader under a flood of opens by three unprivileged processes, under
// `quorin-watch --info process` and under `--info none`: the shares of the stand-in's processor
// that the stand-in and a spinning normal process beside it take (realtime_figures.cpp).
void realTimeFigures();
