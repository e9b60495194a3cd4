// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(QUORIN_WATCH_JOURNAL)
#include <systemd/sd-journal.h>
#endif

#include "core/protocol.h"
#include "tools/watch_options.h"

namespace {

// Turns one watch report, or a count of dropped reports, into "NAME=value" strings and passes such
// a list to the systemd journal. The two builders take their message from the shared text
// formatters and cut off its first word, the time stamp. sendJournalEntry hands a finished list to
// libsystemd as one entry, and checkJournal probes the journal's socket without sending anything.
// Both of these report failure as -1 with the cause in errno.
constexpr const char PRIORITY_NOTICE[] = "PRIORITY=5";
constexpr const char JOURNAL_SOCKET[] = "/run/systemd/journal/socket";
constexpr const char PRIORITY_INFO[] = "PRIORITY=6";

std::string numberField(const char* name, long long value)
{
    return std::string(name) + "=" + std::to_string(value);
}

}  // namespace

std::vector<std::string> journalFields(const QuorinEvent& event, const std::string& watchedPath,
                                       const WatchAnswer* answer)
{
    std::vector<std::string> fields;
    // The text line without its time stamp, which is the first word.
    const timespec none{};
    const std::string text = formatEventText(event, watchedPath, answer, none);
    const size_t space = text.find(' ');
    // A text without any space is kept whole, so MESSAGE is never cut at a position that was not
    // found.
    fields.push_back("MESSAGE=" + (space == std::string::npos ? text : text.substr(space + 1)));
    fields.emplace_back(answer != nullptr && answer->answer == FN_AUTH_DENY ? PRIORITY_NOTICE : PRIORITY_INFO);
    fields.emplace_back("SYSLOG_IDENTIFIER=quorin-watch");
    fields.push_back(numberField("QUORIN_ID", event.id));
    fields.push_back("QUORIN_WATCH=" + watchedPath);
    std::string kinds;
    for (const std::string& name : kindNames(event.flags)) {
        // The comma goes in front of every name but the first, so open and read become
        // "open,read".
        kinds += kinds.empty() ? name : "," + name;
    }
    fields.push_back("QUORIN_KINDS=" + kinds);
    if (event.flags & EVENT_HAS_PATH) {
        fields.push_back("QUORIN_PATH=" + event.path);
    }
    if ((event.flags & EVENT_HAS_NEW_PATH) && !event.newPath.empty()) {
        fields.push_back("QUORIN_NEW_PATH=" + event.newPath);
    }
    // A negative pid or uid counts as unknown and gets no field; 0 is a real value, so root's uid
    // is written.
    if ((event.flags & EVENT_HAS_PROCESS) && event.pid >= 0) {
        fields.push_back(numberField("QUORIN_PID", event.pid));
    }
    if ((event.flags & EVENT_HAS_PROCESS) && event.uid >= 0) {
        fields.push_back(numberField("QUORIN_UID", event.uid));
    }
    if ((event.flags & EVENT_WANTS_EXEC_PATH) && !event.execPath.empty()) {
        fields.push_back("QUORIN_EXE=" + event.execPath);
    }
    // A mode of -1 marks all three details as unknown, so device and inode are left out with it.
    if ((event.flags & EVENT_HAS_DETAILS) && event.mode != -1) {
        // The cast keeps a number with its top bit set from being printed as negative: -2 becomes
        // 4294967294.
        fields.push_back(numberField("QUORIN_DEVICE", static_cast<uint32_t>(event.device)));
        fields.push_back(numberField("QUORIN_INODE", static_cast<uint32_t>(event.inode)));
        char mode[32];
        // Octal shows the permission digits: a mode of 33188 is written as QUORIN_MODE=100644.
        snprintf(mode, sizeof mode, "QUORIN_MODE=%o", static_cast<unsigned>(event.mode));
        fields.emplace_back(mode);
    }
    if (answer != nullptr) {
        fields.push_back(numberField("QUORIN_AUTH_ID", event.authId));
        fields.push_back(std::string("QUORIN_ANSWER=") + answerName(answer->answer));
        char milliseconds[48];
        snprintf(milliseconds, sizeof milliseconds, "QUORIN_ANSWER_MS=%.3f", answer->milliseconds);
        fields.emplace_back(milliseconds);
        fields.push_back(std::string("QUORIN_LATE=") + (answer->late ? "yes" : "no"));
    }
    return fields;
}

std::vector<std::string> droppedJournalFields(long long dropped)
{
    const timespec none{};
    const std::string text = formatDroppedText(dropped, none);
    const size_t space = text.find(' ');
    // If there were no space, npos + 1 wraps to 0 and substr returns the whole text.
    return {"MESSAGE=" + text.substr(space + 1), "PRIORITY=4", "SYSLOG_IDENTIFIER=quorin-watch",
            numberField("QUORIN_DROPPED", dropped)};
}

int checkJournal()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct was zeroed and the last byte is not copied over, so the path stays terminated.
    strncpy(address.sun_path, JOURNAL_SOCKET, sizeof address.sun_path - 1);
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // close may overwrite errno, so connect's error is saved before it and put back after.
    const int error = errno;
    close(fd);
    errno = error;
    return result == 0 ? 0 : -1;
}

bool journalAvailable()
{
#if defined(QUORIN_WATCH_JOURNAL)
    return true;
#else
    return false;
#endif
}

int sendJournalEntry(const std::vector<std::string>& fields)
{
#if defined(QUORIN_WATCH_JOURNAL)
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
        // Each part points into the caller's string without copying it, so the strings must stay
        // unchanged until the send returns. The explicit size lets a value hold newlines or zero
        // bytes.
        parts.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (result < 0) {
        // sd_journal_sendv returns the error as a negative number; this turns it into the errno
        // form that the other functions use.
        errno = -result;
        return -1;
    }
    return 0;
#else
    (void)fields;
    errno = ENOSYS;
    return -1;
#endif
}
