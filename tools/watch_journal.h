// SPDX-License-Identifier: Apache-2.0
/*
 * quorin-watch --journal: each report as one journal entry, with fields that journalctl and log
 * shippers read as they are (journalctl QUORIN_ANSWER=deny, Vector's or Fluent Bit's journald
 * sources). journalFields is pure; sendJournalEntry writes one entry through the journal's native
 * protocol (libsystemd's sd_journal_sendv, to /run/systemd/journal/socket).
 *
 * Fields: MESSAGE (the text form without its time stamp: the journal keeps its own), PRIORITY (5,
 * notice, for a denial; 6, info, otherwise), SYSLOG_IDENTIFIER=quorin-watch, QUORIN_ID (the
 * registration), QUORIN_WATCH, QUORIN_KINDS ("open,read"), then as the registration asked for
 * them and as they are known: QUORIN_PATH, QUORIN_NEW_PATH (a rename's new name), QUORIN_PID, QUORIN_UID, QUORIN_EXE, QUORIN_DEVICE,
 * QUORIN_INODE, QUORIN_MODE (octal); for a report that carries an authorization QUORIN_AUTH_ID,
 * QUORIN_ANSWER (allow, deny or default), QUORIN_ANSWER_MS and QUORIN_LATE (yes or no). A fact that
 * is unknown is left out. Names are the exact bytes (the journal keeps binary values).
 */
#pragma once

#include <string>
#include <vector>

#include "client/quorin_client.h"
#include "tools/watch_output.h"

// "NAME=value" for each field of one report. `answer` is null for a report without authorization.
std::vector<std::string> journalFields(const QuorinEvent& event, const std::string& watchedPath,
                                       const WatchAnswer* answer);
// The entry for reports the daemon dropped because quorin-watch read too slowly: MESSAGE,
// PRIORITY=4 (warning), SYSLOG_IDENTIFIER and QUORIN_DROPPED (their number).
std::vector<std::string> droppedJournalFields(long long dropped);
// Whether this build can write to the journal.
bool journalAvailable();
// Whether the journal takes entries now: its socket accepts a connection. libsystemd drops an
// entry silently when there is no journal, so the watch asks before its first. 0, or -1 with errno.
int checkJournal();
// Writes one entry. 0, or -1 with errno.
int sendJournalEntry(const std::vector<std::string>& fields);
