// SPDX-License-Identifier: Apache-2.0
// quorin-watch --journal through the daemon and the stand-in: each report arrives as one entry of
// the journal's native protocol, its facts as fields. The sandbox's /run is the test's own, so the
// journal's socket there is a datagram socket of the test.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "chain_fixture.h"

namespace {

// Binds a datagram socket where the journal's would be and checks what quorin-watch sends there
// for one denied and one allowed open. JournalSink receives the datagrams, parseEntry turns each
// into a map of fields, and the test compares that map with what it knows of the actor. The socket
// has to be bound before the watch starts. Entries are matched by path, so late ones from the
// probe do no harm.
constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";

using Entry = std::map<std::string, std::string>;

// One datagram of the native protocol: "NAME=value\n", or "NAME\n", a 64-bit little-endian length,
// the value and "\n" for a value that holds a newline. False when it is not well formed.
bool parseEntry(const std::string& datagram, Entry* entry)
{
    // Here a field starts at each turn. An empty datagram passes as an entry without fields, and a
    // name that comes twice keeps its last value.
    size_t at = 0;
    while (at < datagram.size()) {
        const size_t end = datagram.find('\n', at);
        if (end == std::string::npos) {
            return false;
        }
        const std::string line = datagram.substr(at, end - at);
        // The first '=' divides, so a value may hold more of them: "A=b=c" gives A the value
        // "b=c". A line without one is the name of a field in the length-prefixed form.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            (*entry)[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        uint64_t length = 0;
        if (end + 1 + sizeof length > datagram.size()) {
            return false;
        }
        for (size_t byte = 0; byte < sizeof length; ++byte) {
            // Built byte by byte, so the host's byte order does not matter: 05 01 and six zeros
            // give 5 + 256 = 261. The cast to unsigned char keeps bytes from 0x80 up from being
            // sign-extended.
            length |= static_cast<uint64_t>(static_cast<unsigned char>(datagram[end + 1 + byte])) << (8 * byte);
        }
        // For "MESSAGE" at 0 the newline is at 7, the length at 8 to 15 and the value at 16; with
        // a length of 3 the closing newline is at 19 and the next field starts at 20.
        const size_t value = end + 1 + sizeof length;
        if (value + length + 1 > datagram.size() || datagram[value + length] != '\n') {
            return false;
        }
        (*entry)[line] = datagram.substr(value, length);
        at = value + length + 1;
    }
    return true;
}

// Owns the socket and its name in the file system from open() until destruction.
class JournalSink {
public:
    bool open()
    {
        std::filesystem::create_directories("/run/systemd/journal");
        // bind fails with EADDRINUSE when the name already exists, even if no process listens
        // there.
        unlink(JOURNAL_SOCKET);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, JOURNAL_SOCKET);
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~JournalSink()
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(JOURNAL_SOCKET);
        }
    }
    // The next entry whose QUORIN_PATH is `path`, within limit.
    bool awaitEntry(const std::string& path, Millis limit, Entry* entry)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            // Short waits bring the loop back to its deadline; a timeout and an interrupted poll
            // are both just tried again.
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            // recv cuts off what does not fit, so an entry has to fit into this buffer to be
            // parsed whole.
            char datagram[65536];
            const ssize_t got = recv(fd_, datagram, sizeof datagram, 0);
            if (got <= 0) {
                continue;
            }
            // Fields of an earlier entry would otherwise remain and could satisfy a check that
            // this one fails.
            entry->clear();
            EXPECT_TRUE(parseEntry(std::string(datagram, static_cast<size_t>(got)), entry));
            // An entry without the field compares as "" and is passed over. Entries for other
            // paths are dropped for good, so await them in the order they are sent.
            if ((*entry)["QUORIN_PATH"] == path) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::string ownExecutable()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no terminating zero, so the length bounds the string; a failure gives "".
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

TEST_F(TheChain, WatchWritesEachReportToTheJournalWithItsFields)
{
    JournalSink journal;
    ASSERT_TRUE(journal.open()) << strerror(errno);
    for (const char* name : {"secret.txt", "public.txt"}) {
        std::ofstream(watched(name)) << "text\n";
    }
    watches.push_back(startWatch({"--journal", "--subtree", "--auth", "deny", "--pattern", "secret*", WATCH_ROOT}));
    const std::string probe = watched("j.probe");
    // The name does not match "secret*", so these opens are allowed. The fixture's awaitProbe
    // reads the watch's stdout, while here the journal entry is the sign to wait for.
    close(::open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    Entry entry;
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
        ready = journal.awaitEntry(probe, Millis(200), &entry);
    }
    ASSERT_TRUE(ready) << readWholeFile("/run/watch.err");

    struct Case {
        const char* file;
        int expectedErrno;
        const char* answer;
        const char* priority;
    };
    // Syslog levels: a denial is expected as 5 (notice), an allowed open as 6 (informational).
    for (const Case& row : {Case{"secret.txt", EPERM, "deny", "5"}, Case{"public.txt", 0, "allow", "6"}}) {
        const std::string file = watched(row.file);
        Actor actor = startOpen(file, O_RDONLY);
        // Taken before finishActor gets the actor by pointer.
        const pid_t pid = actor.pid;
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
        EXPECT_EQ(error, row.expectedErrno) << row.file;
        ASSERT_TRUE(journal.awaitEntry(file, Millis(5000), &entry)) << row.file;
        EXPECT_EQ(entry["QUORIN_ANSWER"], row.answer);
        EXPECT_EQ(entry["PRIORITY"], row.priority);
        EXPECT_EQ(entry["QUORIN_KINDS"], "open");
        EXPECT_EQ(entry["QUORIN_WATCH"], WATCH_ROOT);
        EXPECT_EQ(entry["QUORIN_PID"], std::to_string(pid));
        EXPECT_EQ(entry["QUORIN_UID"], "0");
        // The actor is a child that runs this test's own executable.
        EXPECT_EQ(entry["QUORIN_EXE"], ownExecutable());
        EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "quorin-watch");
        EXPECT_FALSE(entry["QUORIN_AUTH_ID"].empty());
        // rfind from position 0 can match only at the start, so this compares a prefix and leaves
        // the text after "exe=" open.
        EXPECT_EQ(entry["MESSAGE"].rfind("open " + file + " pid=" + std::to_string(pid) + " uid=0 exe=", 0), 0u)
            << entry["MESSAGE"];
    }
}

}  // namespace
