// SPDX-License-Identifier: Apache-2.0
// quorinctl: the administrator's view of quorind. `status` asks the running daemon over its
// socket (FN_STATUS) and prints what it says, as text or JSON; `check-config` reads the settings in
// /etc/quorind as the daemon and kextload would and says what is wrong.

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambassador/client_trust.h"
#include "core/protocol.h"
#include "core/setting_file.h"
#include "core/unique_fd.h"
#include "kextcomm/kext_comm.h"
#include "messages/messages.h"
#include "wire/client_answers.h"
#include "wire/client_requests.h"

namespace {

// Like systemctl status: 0 running, 3 not running; 1 for any other failure, 2 for usage.
constexpr int EXIT_RUNNING = 0;
// Also the result of check-config when one of the setting files cannot be used.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Given when connect() finds no socket or no listener. runStatus() relies on the difference: this
// status prints "running": false, another failure prints null.
constexpr int EXIT_NOT_RUNNING = 3;
// How long the daemon may take to answer (it answers at once).
constexpr int ANSWER_LIMIT_MS = 5000;

// Goes to standard output when asked for, and to standard error when the arguments fit no command.
void printUsage(FILE* stream)
{
    fputs("usage: quorinctl status [--json]\n"
          "       quorinctl check-config\n"
          "       quorinctl --help | --version\n"
          "  status        ask the running quorind for its state: version, kernel side, clients,\n"
          "                registrations, counters and bounds (exit 0; 3 when it is not running)\n"
          "    --json      the same as one JSON object\n"
          "  check-config  read the settings in /etc/quorind as quorind and kextload would and say\n"
          "                what is wrong (exit 0 when all can be used, else 1)\n",
          stream);
}

// ---- The status request ----

int sendAll(int fd, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // send() may take just a part, so the loop goes on with the rest. Without MSG_NOSIGNAL a
        // daemon that has hung up would kill this program with SIGPIPE instead of giving -1.
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return -1;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return 0;
}

// Called by the message sender, with the socket in sender->context. It reports the whole length or
// -1, as sendAll() has already dealt with partial sends.
int sendToSocket(const void* data, size_t length, MessageSender* sender)
{
    return sendAll(static_cast<int>(sender->context), data, length) == 0 ? static_cast<int>(length) : -1;
}

// Called by the message getter: waits until the socket is readable, then takes what is there, at
// most room bytes. The limit holds for one wait, so an answer that comes in several pieces may
// take longer in all.
int receiveFromSocket(void* space, size_t room, MessageGetter* getter)
{
    const int fd = static_cast<int>(getter->context);
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, ANSWER_LIMIT_MS);
    } while (polled < 0 && errno == EINTR);
    if (polled != 1) {
        // poll() leaves errno alone when the time runs out, so a timeout gets its own value here.
        errno = polled == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    const ssize_t received = recv(fd, space, room, 0);
    // 0 means that the daemon closed the connection. It counts as a failure, since the answer ends
    // with a count and not with the end of the stream.
    return received <= 0 ? -1 : static_cast<int>(received);
}

// Releases both halves on each way out of fetchStatus(), the early returns included.
struct Codec {
    MessageSender* sender = nullptr;
    MessageGetter* getter = nullptr;
    ~Codec()
    {
        releaseMessageSender(&sender);
        releaseMessageGetter(&getter);
    }
};

// The status lines, or the exit status with *problem said.
int fetchStatus(std::vector<std::string>* lines, std::string* problem)
{
    // Declared before the codec and so destroyed after it: the descriptor stays open as long as
    // the sender and getter that refer to it exist.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        *problem = std::string("socket: ") + strerror(errno);
        return EXIT_FAILED;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf() cuts a path that is too long for sun_path and still ends it with a null byte.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", CLIENT_SOCKET_PATH);
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) {
            *problem = std::string("quorind is not running (nothing listens at ") + CLIENT_SOCKET_PATH +
                       "); start it with: systemctl start quorind";
            return EXIT_NOT_RUNNING;
        }
        *problem = std::string("cannot reach quorind at ") + CLIENT_SOCKET_PATH + ": " + strerror(errno);
        return EXIT_FAILED;
    }
    Codec codec;
    codec.sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), sendToSocket);
    codec.getter = createMessageGetter(8192, static_cast<int>(defaultByteOrder()), receiveFromSocket);
    if (codec.sender == nullptr || codec.getter == nullptr) {
        *problem = "out of memory";
        return EXIT_FAILED;
    }
    // Must be set before the first message: the two callbacks find the socket here.
    codec.sender->context = socket.get();
    codec.getter->context = socket.get();
    // The protocol version goes ahead of the request itself. Both are encoded before either is
    // sent, so a failed encoding sends nothing.
    const MessagePtr protocol = encodeClientRequest(ProtocolRequest{PROTOCOL_VERSION});
    const MessagePtr request = encodeClientRequest(StatusRequest{});
    if (protocol == nullptr || request == nullptr || sendMessage(codec.sender, protocol.get()) != 0 ||
        sendMessage(codec.sender, request.get()) != 0) {
        *problem = std::string("cannot send to quorind: ") + strerror(errno);
        return EXIT_FAILED;
    }
    // Collects lines until the count arrives, which ends the answer. A failed or timed-out read
    // gives a null message and ends the loop as well.
    for (;;) {
        const MessagePtr message(getMessage(codec.getter, nullptr));
        if (message == nullptr) {
            *problem = "quorind closed the connection or did not answer in time";
            return EXIT_FAILED;
        }
        StatusAnswer answer;
        if (decodeStatusAnswer(message.get(), &answer) != WireError::NONE) {
            // Anything else (a confirmation of a request we did not make) is not ours to read.
            continue;
        }
        if (auto* line = std::get_if<StatusLine>(&answer)) {
            lines->push_back(std::move(line->text));
            continue;
        }
        // The answer holds either a line or a count, and lines were dealt with above. A negative
        // count is a refusal; otherwise it says how many lines came before it.
        const int32_t count = std::get<StatusCount>(answer).count;
        if (count < 0) {
            *problem = "quorind refused: only root and members of its client group may ask for its state "
                       "(see quorind(8), WHO MAY CONNECT)";
            return EXIT_FAILED;
        }
        // With 12 announced and 11 received the state would be shown with a gap, so nothing is
        // shown at all.
        if (static_cast<size_t>(count) != lines->size()) {
            *problem = "quorind's answer is incomplete";
            return EXIT_FAILED;
        }
        return EXIT_RUNNING;
    }
}

// ---- The lines of the answer ----

std::string unescaped(const std::string& value)
{
    // A lone "-" stands for an empty value.
    if (value == "-") {
        return std::string();
    }
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // The bound makes sure that the backslash, the x and both digits are there: "\x41" has 4
        // characters, so i = 0 passes with 3 < 4. "a\x20b" becomes "a b", while a cut-off "\x4" is
        // copied as it stands.
        if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && isxdigit(value[i + 2]) != 0 &&
            isxdigit(value[i + 3]) != 0) {
            text += static_cast<char>(std::stoi(value.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's own step this passes over the four characters of the
            // escape.
            i += 3;
        } else {
            text += value[i];
        }
    }
    return text;
}

// One line of the answer, taken apart. Values stay escaped because a bare "-" has a meaning of its
// own, which would be lost among unescaped text.
struct Record {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;  // values still escaped

    // A field that is missing looks like one with the value "-", so callers need no separate test.
    // If a name occurs twice, the first one counts.
    std::string raw(const std::string& name) const
    {
        for (const auto& field : fields) {
            if (field.first == name) {
                return field.second;
            }
        }
        return "-";
    }
    std::string text(const std::string& name) const { return unescaped(raw(name)); }
    // atoll() gives 0 for "-" and for other text without a leading number, so a missing counter
    // reads as 0.
    long long number(const std::string& name) const { return atoll(raw(name).c_str()); }
};

// The line "client pid=42 program=/bin/a\x20b" gives the kind "client" and two fields. A space
// inside a value has to be escaped, as the line is cut at spaces.
Record parseLine(const std::string& line)
{
    Record record;
    size_t start = 0;
    bool first = true;
    // After the last word start lies beyond line.size(), which ends the loop. An empty line still
    // takes one round and gives an empty kind.
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        const std::string word = line.substr(start, end - start);
        if (first) {
            record.kind = word;
            first = false;
        } else if (!word.empty()) {
            // The first '=' divides, so "path=/a=b" keeps the value "/a=b". A word without one
            // becomes a name with an empty value, and the empty words between double spaces are
            // skipped.
            const size_t equals = word.find('=');
            record.fields.emplace_back(word.substr(0, equals),
                                       equals == std::string::npos ? std::string() : word.substr(equals + 1));
        }
        start = end + 1;
    }
    return record;
}

// An empty result means that there is no name for the id or that the lookup failed; the status
// text then shows the bare number.
std::string userName(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::string();
}

std::string groupName(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    // Larger than the buffer for a user, because a group's entry carries the list of its members.
    // An entry that does not fit counts as no name.
    char buffer[16384];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::string();
}

std::string localTime(long long unixSeconds)
{
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm local{};
    char text[64];
    // A time that cannot be converted or does not fit the buffer is shown as the plain number of
    // seconds.
    if (localtime_r(&seconds, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
        return std::to_string(unixSeconds);
    }
    return text;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    // Nothing to split gives no parts, not one empty part. Otherwise "a,b" gives two parts and
    // "a,,b" three, the middle one empty.
    if (text.empty() || text == "-") {
        return parts;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A field's value for JSON: a whole number, or text; null for "-".
nlohmann::json jsonValue(const std::string& raw)
{
    if (raw == "-") {
        return nullptr;
    }
    // At most 18 digits, since the largest long long has 19 and std::stoll() throws on a number
    // out of range. "42" becomes a number; "-5" and "1.2" stay text.
    const bool digits = !raw.empty() && raw.size() < 19 &&
                        raw.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        return std::stoll(raw);
    }
    return unescaped(raw);
}

// "down-for-ms" becomes "down_for_ms", which many languages accept as a plain member name.
std::string jsonKey(std::string name)
{
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

// If a name occurs twice the last value stays here, while Record::raw() gives the first.
nlohmann::json jsonObject(const Record& record)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& field : record.fields) {
        object[jsonKey(field.first)] = jsonValue(field.second);
    }
    return object;
}

nlohmann::json statusJson(const std::vector<Record>& records)
{
    nlohmann::json out = nlohmann::json::object();
    out["running"] = true;
    // Both lists are made up front, so a daemon without clients gives an empty array and not a
    // missing key.
    out["clients"] = nlohmann::json::array();
    out["registrations"] = nlohmann::json::array();
    for (const Record& record : records) {
        // The general conversion comes first; the branches below then replace the fields that need
        // another form. A kind that none of them knows is left out of the output.
        nlohmann::json object = jsonObject(record);
        if (record.kind == "version") {
            // Taken as text on purpose: jsonValue() would turn a version such as "2" into a
            // number.
            out["version"] = record.text("number");
            out["protocol"] = record.number("protocol");
        } else if (record.kind == "daemon") {
            nlohmann::json group = nullptr;
            // The plain id gives way to "client_group", an object with the id and its name, or
            // null when there is no group. The old key is erased so that the group does not appear
            // twice.
            if (record.raw("group") != "-") {
                const gid_t gid = static_cast<gid_t>(record.number("group"));
                group = {{"gid", gid}, {"name", groupName(gid)}};
            }
            object["client_group"] = group;
            object.erase("group");
            out["daemon"] = object;
        } else if (record.kind == "kernel") {
            // A boolean beside the "state" text, which stays in the object.
            object["up"] = record.raw("state") == "up";
            out["kernel"] = object;
        } else if (record.kind == "client") {
            object["registered"] = record.raw("registered") == "yes";
            object["user"] = userName(static_cast<uid_t>(record.number("uid")));
            out["clients"].push_back(object);
        } else if (record.kind == "registration") {
            // Replaces the comma-separated text by an array, which is empty when the value is "-".
            object["flags"] = split(record.text("flags"), ',');
            nlohmann::json pids = nlohmann::json::array();
            for (const std::string& pid : split(record.raw("clients"), ',')) {
                pids.push_back(std::stoll(pid));
            }
            object["clients"] = pids;
            out["registrations"].push_back(object);
        } else if (record.kind == "registrations") {
            // The key "registrations" belongs to the list, so the totals get a key of their own.
            out["registration_counts"] = object;
        } else if (record.kind == "counters" || record.kind == "bounds") {
            out[record.kind] = object;
        }
    }
    return out;
}

// Goes through the records several times, so that clients, registrations and counters come out in
// this order however the lines arrived, and the number of clients stands ahead of their list.
void printStatusText(const std::vector<Record>& records)
{
    for (const Record& record : records) {
        if (record.kind == "version") {
            printf("quorind %s: running (client protocol %lld)\n", record.text("number").c_str(),
                   record.number("protocol"));
        } else if (record.kind == "daemon") {
            std::string who = "root only (no client group)";
            if (record.raw("group") != "-") {
                const gid_t gid = static_cast<gid_t>(record.number("group"));
                const std::string name = groupName(gid);
                who = "root and members of group " + (name.empty() ? std::string("?") : name) + " (gid " +
                      std::to_string(gid) + ")";
            }
            printf("  pid:        %lld\n  socket:     %s\n  clients:    %s\n", record.number("pid"),
                   record.text("socket").c_str(), who.c_str());
        } else if (record.kind == "kernel") {
            if (record.raw("state") == "up") {
                printf("  kernel:     up since %s\n", localTime(record.number("since")).c_str());
            } else {
                // Whole seconds, rounded down: 4500 ms is shown as 4 s.
                printf("  kernel:     down for %lld s (%s), %lld attempts to bring it back\n",
                       record.number("down-for-ms") / 1000, record.text("why").c_str(), record.number("attempts"));
            }
            printf("              lost %lld times, back %lld times (%lld registrations replayed the last time)\n",
                   record.number("losses"), record.number("replays"), record.number("replayed"));
        }
    }
    size_t clients = 0;
    for (const Record& record : records) {
        clients += record.kind == "client" ? 1 : 0;
    }
    printf("clients: %zu\n", clients);
    for (const Record& record : records) {
        if (record.kind != "client") {
            continue;
        }
        const uid_t uid = static_cast<uid_t>(record.number("uid"));
        const std::string user = userName(uid);
        const std::string program = record.text("program");
        // The strings put together inside the call live until printf() has returned, so their
        // c_str() pointers hold that long.
        printf("  pid %lld %s uid %u%s: %s%lld registrations, %lld authorizations owed, %lld bytes waiting\n",
               record.number("pid"), program.empty() ? "(program unknown)" : program.c_str(),
               static_cast<unsigned>(uid), user.empty() ? "" : (" (" + user + ")").c_str(),
               record.raw("registered") == "yes" ? "registered, " : "not registered, ", record.number("registrations"),
               record.number("owed"), record.number("waiting"));
    }
    for (const Record& record : records) {
        if (record.kind == "registrations") {
            printf("registrations: %lld with the kernel side (%lld of clients), %lld authorizations pending\n",
                   record.number("total"), record.number("of-clients"), record.number("pending-authorizations"));
        }
    }
    for (const Record& record : records) {
        if (record.kind == "registration") {
            printf("  %lld: %s; clients %s; %s\n", record.number("id"), record.text("flags").c_str(),
                   record.text("clients").c_str(), record.text("path").c_str());
        }
    }
    for (const Record& record : records) {
        // The daemon may list fewer registrations than it has: with a total of 120 and 100 listed,
        // this says "and 20 more". It has a pass of its own so that it follows the list.
        if (record.kind == "registrations" && record.number("listed") < record.number("total")) {
            printf("  and %lld more\n", record.number("total") - record.number("listed"));
        }
    }
    for (const Record& record : records) {
        if (record.kind == "counters" || record.kind == "bounds") {
            printf("%s:\n", record.kind.c_str());
            for (const auto& field : record.fields) {
                // Names are padded to 28 columns to line the values up. Fields are printed as they
                // come, so a new counter needs no change here.
                printf("  %-28s %s\n", field.first.c_str(), unescaped(field.second).c_str());
            }
        }
    }
}

// Fetches the whole answer before printing, so a failure halfway leaves no partial state on
// standard output. Returns the exit status of the process.
int runStatus(bool json)
{
    std::vector<std::string> lines;
    std::string problem;
    const int status = fetchStatus(&lines, &problem);
    if (status != EXIT_RUNNING) {
        if (json) {
            nlohmann::json out = nlohmann::json::object();
            // Not running is known; another failure says nothing of whether it runs.
            out["running"] = status == EXIT_NOT_RUNNING ? nlohmann::json(false) : nlohmann::json(nullptr);
            out["error"] = problem;
            // One compact line. dump() throws on text that is not valid UTF-8 by default; with
            // replace it puts a substitute character there instead.
            printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        }
        // Said on standard error with --json too, so standard output holds nothing but the JSON
        // object.
        fprintf(stderr, "quorinctl: %s\n", problem.c_str());
        return status;
    }
    std::vector<Record> records;
    records.reserve(lines.size());
    for (const std::string& line : lines) {
        records.push_back(parseLine(line));
    }
    if (json) {
        printf("%s\n", statusJson(records).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        printStatusText(records);
    }
    return EXIT_RUNNING;
}

// ---- check-config ----

// Each setting file as its reader takes it: the daemon's own functions for its two (their line,
// when one cannot be used, is the daemon's), kextload's for the stand-in's.
int runCheckConfig()
{
    // Counts the files that cannot be used and goes on after each, so that one run shows the
    // problems of all three.
    int problems = 0;
    uint32_t mask = 0;
    if (loadHandshakeMask(HANDSHAKE_MASK_FILE, &mask) == 0) {
        // The file was read above; access() merely chooses the wording, because a missing file is
        // no failure either.
        printf("%s: %s\n", HANDSHAKE_MASK_FILE,
               access(HANDSHAKE_MASK_FILE, F_OK) == 0 ? "one number, as it must be (its value is not shown)"
                                                        : "absent: the built-in key");
    } else {
        printf("%s: cannot be used (the line above); quorind would not start\n", HANDSHAKE_MASK_FILE);
        ++problems;
    }
    gid_t group = NO_CLIENT_GROUP;
    if (loadClientGroup(CLIENT_GROUP_FILE, &group) == 0) {
        const bool present = access(CLIENT_GROUP_FILE, F_OK) == 0;
        // The load can succeed without finding a group, and then the value still says that there
        // is none; this is told apart before the name is looked up.
        if (group == NO_CLIENT_GROUP) {
            printf("%s: absent, and there is no group %s: only root may be a client (addgroup --system %s)\n",
                   CLIENT_GROUP_FILE, DEFAULT_CLIENT_GROUP, DEFAULT_CLIENT_GROUP);
        } else {
            printf("%s: %s: root and members of group %s (gid %u) may be clients\n", CLIENT_GROUP_FILE,
                   present ? "names a group" : "absent, the default group", groupName(group).c_str(),
                   static_cast<unsigned>(group));
        }
    } else {
        printf("%s: cannot be used (the line above); quorind would not start\n", CLIENT_GROUP_FILE);
        ++problems;
    }
    KextSettings settings;
    std::string problem;
    if (loadKextSettings(KEXT_SETTINGS_FILE, &settings, &problem) == 0) {
        // A value of 0 or less counts as not set, so a deadline of 0 prints "5000 (default)". The
        // defaults are written out as text in the calls below and have to be kept in step with the
        // ones in use.
        const auto number = [](long value, const char* fallback) {
            return value > 0 ? std::to_string(value) : std::string(fallback) + " (default)";
        };
        printf("%s: %s: deadline %s ms, max-pending %s, audit %s, verbose %s\n", KEXT_SETTINGS_FILE,
               access(KEXT_SETTINGS_FILE, F_OK) == 0 ? "fine" : "absent, the defaults",
               number(settings.deadlineMs, "5000").c_str(), number(settings.maxPending, "16384").c_str(),
               settings.audit ? "yes" : "no", settings.verbose ? "yes" : "no");
    } else {
        // This loader hands its reason back in a string, while the other two print their own line,
        // so it is printed here.
        printf("%s\n", problem.c_str());
        printf("%s: cannot be used; kextload would not start the stand-in\n", KEXT_SETTINGS_FILE);
        ++problems;
    }
    if (problems > 0) {
        fprintf(stderr, "quorinctl: %d setting file(s) in /etc/quorind cannot be used\n", problems);
        return EXIT_FAILED;
    }
    return EXIT_RUNNING;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("quorinctl %s\n", QUORIND_VERSION);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "status") == 0) {
        // The number of arguments must fit exactly. "status --json more" passes both tests by and
        // ends with the usage text and status 2.
        if (argc == 2) {
            return runStatus(false);
        }
        if (argc == 3 && strcmp(argv[2], "--json") == 0) {
            return runStatus(true);
        }
    }
    if (argc == 2 && strcmp(argv[1], "check-config") == 0) {
        return runCheckConfig();
    }
    printUsage(stderr);
    return EXIT_USAGE;
}
