// SPDX-License-Identifier: Apache-2.0
/*
 * How quorin-watch prints one report: a JSON object on one line (format version 1) or a line of
 * text, each beginning with the time the report was received; and the counts of --stats. Pure
 * functions.
 *
 * JSON keys, in this order: "v" (1), "time" (RFC 3339, UTC, microseconds), "id", "kinds",
 * "watch", then the facts the registration asked for: "path", "new_path" (a rename's new name, only
 * for a rename), "pid", "uid", "exec_path",
 * "details" {"device","inode","mode"}; a fact that was asked for but is unknown is null (uid of
 * a process that exited, exec_path that could not be looked up, details the stand-in could not
 * read), a fact not asked for is absent. A string that is not valid UTF-8 is printed with U+FFFD
 * for each bad byte, and the exact bytes follow under the same key with "_base64" appended
 * ("path_base64"); the second key is present only then. Reports that carry an authorization id
 * add "auth_id", "answer" (this client's answer: "allow", "deny" or "default"), "answer_ms" (from
 * receipt to the answer's sending) and "late" (true when that took longer than the deadline, so
 * the answer cannot have counted).
 *
 * Text lines escape every byte that could drive a terminal or forge a line (control bytes, DEL,
 * C1 controls, bytes that are not UTF-8, and the backslash) as \n, \t, \\ or \xHH.
 */
#pragma once

#include <ctime>
#include <string>

#include "client/quorin_connection.h"

struct WatchAnswer {
    int answer = FN_AUTH_DEFAULT;  // FN_AUTH_ALLOW, FN_AUTH_DENY or FN_AUTH_DEFAULT
    double milliseconds = 0;
    bool late = false;
};

// Whether the report carries an authorization id that this client must answer.
bool carriesAuthorization(const QuorinEvent& event);
const char* answerName(int answer);

// "2026-11-01T09:07:03.123456Z".
std::string formatTimestamp(const timespec& when);
// The text form of a name: printable UTF-8 as it is, everything else escaped.
std::string escapeForText(const std::string& text);
bool isValidUtf8(const std::string& text);

// `answer` is null for a report that carries no authorization.
std::string formatEventJson(const QuorinEvent& event, const std::string& watchedPath,
                            const WatchAnswer* answer, const timespec& received);
std::string formatEventText(const QuorinEvent& event, const std::string& watchedPath,
                            const WatchAnswer* answer, const timespec& received);

// The line for reports the daemon dropped because quorin-watch read too slowly:
// {"v":1,"time":...,"dropped":N} and "<time> dropped N reports (quorin-watch read too slowly)".
std::string formatDroppedJson(long long dropped, const timespec& received);
std::string formatDroppedText(long long dropped, const timespec& received);

// Counts per kind for --stats: a report with several kinds counts once for each and once in all.
inline constexpr int WATCH_KIND_COUNT = 10;  // the bits of EVENT_KIND_MASK
struct WatchStats {
    long long byKind[WATCH_KIND_COUNT] = {};
    long long reports = 0;
    long long answers[3] = {};  // allow, deny, default
    long long late = 0;
    long long dropped = 0;  // reports the daemon dropped for this client
    void count(const QuorinEvent& event, const WatchAnswer* answer);
};
std::string formatStats(const WatchStats& stats);
