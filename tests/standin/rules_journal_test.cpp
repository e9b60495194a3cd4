// SPDX-License-Identifier: Apache-2.0
// The journal entry quorin-watch --journal writes for one report: its fields, as shippers match
// them.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "tools/watch_journal.h"

namespace {

// Builds reports by hand, turns them into journal fields with journalFields or
// droppedJournalFields, and checks the resulting "NAME=value" strings. fullEvent supplies a report
// with its facts filled in, which the tests then blank or unflag to see which fields go. Presence
// is checked by whole field and absence by name alone, so a field that should be gone is caught
// whatever value it carries.
bool has(const std::vector<std::string>& fields, const std::string& field)
{
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The match is anchored at the start and includes the "=", so QUORIN_ANSWER is not found merely
// because QUORIN_ANSWER_MS is there.
bool names(const std::vector<std::string>& fields, const std::string& name)
{
    return std::any_of(fields.begin(), fields.end(),
                       [&](const std::string& field) { return field.rfind(name + "=", 0) == 0; });
}

QuorinEvent fullEvent()
{
    QuorinEvent event;
    event.id = 3;
    event.flags = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH |
                  EVENT_HAS_DETAILS | EVENT_HAS_AUTH_ID;
    event.authId = 17;
    event.pid = 4242;
    event.uid = 1000;
    event.execPath = "/usr/bin/cat";
    event.path = "/srv/data/a\nb";  // a newline in a name stays in the value, never a new field
    event.device = 2049;
    event.inode = 77;
    // Written in octal, as the expected field is: 0100644 must come out as QUORIN_MODE=100644, not
    // as its decimal value 33188.
    event.mode = 0100644;
    return event;
}

TEST(WatchJournal, GivesEveryKnownFactAField)
{
    WatchAnswer answer;
    answer.answer = FN_AUTH_DENY;
    answer.milliseconds = 0.25;
    const std::vector<std::string> fields = journalFields(fullEvent(), "/srv/data", &answer);
    // The newline in the path stays raw in QUORIN_PATH, while MESSAGE shows it as a backslash and
    // an n, which keeps the message on one line. A denial gives priority 5.
    for (const char* field :
         {"PRIORITY=5", "SYSLOG_IDENTIFIER=quorin-watch", "QUORIN_ID=3", "QUORIN_WATCH=/srv/data",
          "QUORIN_KINDS=open,read", "QUORIN_PATH=/srv/data/a\nb", "QUORIN_PID=4242", "QUORIN_UID=1000",
          "QUORIN_EXE=/usr/bin/cat", "QUORIN_DEVICE=2049", "QUORIN_INODE=77", "QUORIN_MODE=100644",
          "QUORIN_AUTH_ID=17", "QUORIN_ANSWER=deny", "QUORIN_ANSWER_MS=0.250", "QUORIN_LATE=no",
          "MESSAGE=open,read /srv/data/a\\nb pid=4242 uid=1000 exe=/usr/bin/cat dev=2049 ino=77 mode=100644 "
          "auth=17 answer=deny in 0.250 ms"}) {
        EXPECT_TRUE(has(fields, field)) << field;
    }
    // has() ignores order, so the place of MESSAGE as the first field needs its own check.
    EXPECT_EQ(fields.front().rfind("MESSAGE=", 0), 0u);
}

TEST(WatchJournal, LeavesUnknownAndUnaskedFactsOut)
{
    QuorinEvent event = fullEvent();
    event.uid = -1;
    event.execPath.clear();
    // Here -1 means unknown, though the flags still claim details: the value alone is enough to
    // drop the field.
    event.mode = event.device = event.inode = -1;
    WatchAnswer answer;
    answer.answer = FN_AUTH_ALLOW;
    answer.late = true;
    std::vector<std::string> fields = journalFields(event, "/srv/data", &answer);
    EXPECT_TRUE(has(fields, "PRIORITY=6"));
    EXPECT_TRUE(has(fields, "QUORIN_LATE=yes"));
    for (const char* name : {"QUORIN_UID", "QUORIN_EXE", "QUORIN_DEVICE", "QUORIN_INODE", "QUORIN_MODE"}) {
        EXPECT_FALSE(names(fields, name)) << name;
    }
    EXPECT_TRUE(names(fields, "QUORIN_PID"));

    // The event still holds pid 4242 and authId 17; with their flags gone, neither may be written.
    // The null answer likewise leaves out the answer fields.
    event.flags = EVENT_KIND_WRITE | EVENT_HAS_PATH;
    fields = journalFields(event, "/srv/data", nullptr);
    EXPECT_TRUE(has(fields, "PRIORITY=6"));
    EXPECT_TRUE(has(fields, "QUORIN_KINDS=write"));
    for (const char* name : {"QUORIN_PID", "QUORIN_AUTH_ID", "QUORIN_ANSWER", "QUORIN_LATE"}) {
        EXPECT_FALSE(names(fields, name)) << name;
    }
}

TEST(WatchJournal, CarriesARenamesNewPathAndTheReportsDropped)
{
    QuorinEvent event;
    event.flags = EVENT_KIND_RENAME | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH;
    event.path = "/srv/data/old";
    event.newPath = "/srv/data/new";
    std::vector<std::string> fields = journalFields(event, "/srv/data", nullptr);
    EXPECT_TRUE(has(fields, "QUORIN_KINDS=rename"));
    EXPECT_TRUE(has(fields, "QUORIN_PATH=/srv/data/old"));
    EXPECT_TRUE(has(fields, "QUORIN_NEW_PATH=/srv/data/new"));
    EXPECT_TRUE(has(fields, "MESSAGE=rename /srv/data/old -> /srv/data/new"));
    // The flag promises a new path but the string is empty, so no empty QUORIN_NEW_PATH= may
    // appear.
    event.flags = EVENT_KIND_DELETE | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH;
    event.newPath.clear();
    EXPECT_FALSE(names(journalFields(event, "/srv/data", nullptr), "QUORIN_NEW_PATH"));

    fields = droppedJournalFields(17);
    EXPECT_TRUE(has(fields, "QUORIN_DROPPED=17"));
    EXPECT_TRUE(has(fields, "PRIORITY=4"));
    EXPECT_TRUE(has(fields, "SYSLOG_IDENTIFIER=quorin-watch"));
    EXPECT_TRUE(has(fields, "MESSAGE=dropped 17 reports (quorin-watch read too slowly)"));
}

}  // namespace
