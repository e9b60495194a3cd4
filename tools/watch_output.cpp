// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_output.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/protocol.h"
#include "tools/watch_options.h"

namespace {

using Json = nlohmann::ordered_json;

// Both formatEventJson and formatDroppedJson write this as "v", so report lines and dropped lines
// change version together.
constexpr int FORMAT_VERSION = 1;

// The comma goes in front of every name but the first, which is recognised by the result still
// being empty. An empty list gives "none", so the kinds column of a text line is never blank.
std::string joinNames(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names) {
        joined += joined.empty() ? "" : ",";
        joined += name;
    }
    return joined.empty() ? "none" : joined;
}

// The length of the valid UTF-8 sequence at text[at], and its code point; 0 when none starts there.
size_t utf8Sequence(const std::string& text, size_t at, char32_t* codePoint)
{
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        // `least` is the smallest code point that needs this many bytes, and the check after the
        // loop uses it to refuse overlong forms. The bytes c0 af decode to 0x2f, below 0x80, so
        // they are not accepted as a second spelling of "/".
        length = 2, value = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xbf) or a byte from 0xf8 up cannot begin a sequence.
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the string
    // gives 0 and the loop stays within the text.
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac.
        value = (value << 6) | (byte(at + index) & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
    if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        // The casts go through unsigned char because plain char may be signed; a byte such as 0xff
        // would then be sign-extended and overwrite the other bytes of the group.
        const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                               static_cast<unsigned char>(bytes[at + 2]);
        out += digits[group >> 18];
        out += digits[(group >> 12) & 63];
        out += digits[(group >> 6) & 63];
        out += digits[group & 63];
    }
    // One or two bytes are left. They are padded with zero bits and the missing digits become "=":
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    if (at < bytes.size()) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        if (at + 1 < bytes.size()) {
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        }
        out += digits[group >> 18];
        out += digits[(group >> 12) & 63];
        out += at + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The readable form under `key`, and the exact bytes under key + "_base64" when they differ.
void putName(Json* line, const std::string& key, const std::string& value)
{
    (*line)[key] = value;
    // The value above is stored with its raw bytes; U+FFFD appears only when formatEventJson dumps
    // the line. The ordered JSON type keeps insertion order, so the exact bytes follow directly
    // after the readable key.
    if (!isValidUtf8(value)) {
        (*line)[key + "_base64"] = base64(value);
    }
}

// Any negative value prints as "?", while 0 is a real value and is printed, as for uid 0.
void appendNumberOrUnknown(std::string* line, const char* name, int32_t value)
{
    *line += ' ';
    *line += name;
    *line += '=';
    *line += value >= 0 ? std::to_string(value) : "?";
}

}  // namespace

bool carriesAuthorization(const QuorinEvent& event)
{
    // The daemon rewrites every report in the registration's terms, so a write reported to an
    // authorizing registration has the bit too, but no id: there is nothing to answer.
    return (event.flags & EVENT_HAS_AUTH_ID) != 0 && event.authId >= 0;
}

// Any value other than allow or deny reads as "default", so the result is never null and can go
// straight to a %s. WatchStats::count sorts answers the same way.
const char* answerName(int answer)
{
    switch (answer) {
    case FN_AUTH_ALLOW:
        return "allow";
    case FN_AUTH_DENY:
        return "deny";
    default:
        return "default";
    }
}

std::string formatTimestamp(const timespec& when)
{
    struct tm utc;
    gmtime_r(&when.tv_sec, &utc);
    char text[64];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues at the end of what strftime wrote. Nanoseconds are cut, not rounded, to
    // microseconds, and the zero padding keeps their place value: 1234567 ns gives ".001234Z".
    snprintf(text + length, sizeof text - length, ".%06ldZ", static_cast<long>(when.tv_nsec / 1000));
    return text;
}

bool isValidUtf8(const std::string& text)
{
    char32_t codePoint = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8Sequence(text, at, &codePoint);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string escapeForText(const std::string& text)
{
    std::string out;
    char hex[8];
    for (size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        char32_t codePoint = 0;
        const size_t length = utf8Sequence(text, at, &codePoint);
        // C1 controls are judged by code point, not by byte, because 0x80 to 0x9f are also
        // ordinary continuation bytes inside printable characters.
        const bool control = length == 0 || codePoint < 0x20 || codePoint == 0x7f ||
                             (codePoint >= 0x80 && codePoint <= 0x9f);
        // Doubling the backslash keeps the output unambiguous: a name that really contains the
        // four characters \x0a prints as \\x0a, and a newline byte prints as \n.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (control) {
            // Every byte of a C1 control's sequence, or the one byte that starts no sequence.
            const size_t count = length == 0 ? 1 : length;
            // U+009B, stored as c2 9b, comes out as \xc2\x9b. A byte that starts no sequence is
            // escaped alone, and decoding resumes at the very next byte.
            for (size_t index = 0; index < count; ++index) {
                snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at + index]));
                out += hex;
            }
            at += count;
            continue;
        } else {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // Reached only by the four one-byte escapes above; the other two branches advance by their
        // own length and continue.
        ++at;
    }
    return out;
}

// The order of the assignments is the order of the keys in the output. For process, program and
// details, a flag decides whether the key is present and the value decides whether it is null.
std::string formatEventJson(const QuorinEvent& event, const std::string& watchedPath,
                            const WatchAnswer* answer, const timespec& received)
{
    Json line;
    line["v"] = FORMAT_VERSION;
    line["time"] = formatTimestamp(received);
    line["id"] = event.id;
    line["kinds"] = kindNames(event.flags);
    putName(&line, "watch", watchedPath);
    if (event.flags & EVENT_HAS_PATH) {
        putName(&line, "path", event.path);
    }
    if ((event.flags & EVENT_HAS_NEW_PATH) && !event.newPath.empty()) {
        putName(&line, "new_path", event.newPath);
    }
    if (event.flags & EVENT_HAS_PROCESS) {
        line["pid"] = event.pid >= 0 ? Json(event.pid) : Json(nullptr);
        line["uid"] = event.uid >= 0 ? Json(event.uid) : Json(nullptr);
    }
    if (event.flags & EVENT_WANTS_EXEC_PATH) {
        if (event.execPath.empty()) {
            line["exec_path"] = nullptr;
        } else {
            putName(&line, "exec_path", event.execPath);
        }
    }
    if (event.flags & EVENT_HAS_DETAILS) {
        // The stand-in sends -1 for all three when it could not read the file; a mode is never -1.
        if (event.mode == -1) {
            line["details"] = {{"device", nullptr}, {"inode", nullptr}, {"mode", nullptr}};
        } else {
            // The mode is a decimal number here but octal in formatEventText: 33188 here is 100644
            // there.
            line["details"] = {{"device", static_cast<uint32_t>(event.device)},
                               {"inode", static_cast<uint32_t>(event.inode)},
                               {"mode", event.mode}};
        }
    }
    if (answer != nullptr) {
        line["auth_id"] = event.authId;
        line["answer"] = answerName(answer->answer);
        // Rounds to three decimals by adding half and truncating, which is right for values that
        // are not negative: 1.23456 becomes 1234.56, then 1235, then 1.235.
        line["answer_ms"] = static_cast<double>(static_cast<long long>(answer->milliseconds * 1000 + 0.5)) / 1000;
        line["late"] = answer->late;
    }
    // An indent of -1 keeps the object on one line. The replace handler is needed because names
    // may hold invalid UTF-8, on which the default handler throws.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string formatEventText(const QuorinEvent& event, const std::string& watchedPath,
                            const WatchAnswer* answer, const timespec& received)
{
    std::string line = formatTimestamp(received);
    line += ' ';
    line += joinNames(kindNames(event.flags));
    line += ' ';
    // A report without a path of its own shows the watched path, so this column is always filled.
    // JSON instead leaves "path" out and gives the watched path under "watch".
    line += escapeForText((event.flags & EVENT_HAS_PATH) ? event.path : watchedPath);
    if ((event.flags & EVENT_HAS_NEW_PATH) && !event.newPath.empty()) {
        line += " -> " + escapeForText(event.newPath);
    }
    char buffer[160];
    if (event.flags & EVENT_HAS_PROCESS) {
        appendNumberOrUnknown(&line, "pid", event.pid);
        appendNumberOrUnknown(&line, "uid", event.uid);
    }
    if (event.flags & EVENT_WANTS_EXEC_PATH) {
        line += " exe=" + (event.execPath.empty() ? std::string("?") : escapeForText(event.execPath));
    }
    if (event.flags & EVENT_HAS_DETAILS) {
        if (event.mode == -1) {
            line += " dev=? ino=? mode=?";
        } else {
            snprintf(buffer, sizeof buffer, " dev=%u ino=%u mode=%o", static_cast<unsigned>(event.device),
                     static_cast<unsigned>(event.inode), static_cast<unsigned>(event.mode));
            line += buffer;
        }
    }
    if (answer != nullptr) {
        snprintf(buffer, sizeof buffer, " auth=%d answer=%s in %.3f ms%s", event.authId, answerName(answer->answer),
                 answer->milliseconds, answer->late ? " (late: did not count)" : "");
        line += buffer;
    }
    return line;
}

std::string formatDroppedJson(long long dropped, const timespec& received)
{
    Json line;
    line["v"] = FORMAT_VERSION;
    line["time"] = formatTimestamp(received);
    line["dropped"] = dropped;
    // The default strict handler is enough here, since the line holds only numbers and an ASCII
    // timestamp.
    return line.dump();
}

std::string formatDroppedText(long long dropped, const timespec& received)
{
    return formatTimestamp(received) + " dropped " + std::to_string(dropped) +
           " reports (quorin-watch read too slowly)";
}

// Does not touch `dropped`, which has to be updated separately by the owner of the struct.
void WatchStats::count(const QuorinEvent& event, const WatchAnswer* answer)
{
    ++reports;
    for (int kind = 0; kind < WATCH_KIND_COUNT; ++kind) {
        // Bit number and array index are the same, and formatStats relies on this when it turns an
        // index back into a flag to find its name.
        if (event.flags & (1 << kind)) {
            ++byKind[kind];
        }
    }
    if (answer != nullptr) {
        // The slots are allow, deny and everything else, the order in which formatStats prints
        // them. A late answer is also counted in its slot, so `late` is a part of the answered
        // total and not an addition to it.
        ++answers[answer->answer == FN_AUTH_ALLOW ? 0 : answer->answer == FN_AUTH_DENY ? 1 : 2];
        late += answer->late ? 1 : 0;
    }
}

std::string formatStats(const WatchStats& stats)
{
    std::string text = "quorin-watch: reports by kind\n";
    char row[96];
    for (int kind = 0; kind < WATCH_KIND_COUNT; ++kind) {
        // The changes of names and attributes only when there were any: a watch of opens keeps
        // the five rows it always had.
        if (kind >= 5 && stats.byKind[kind] == 0) {
            continue;
        }
        // Taking element 0 requires kindNames to know every bit below WATCH_KIND_COUNT; an empty
        // list here would be undefined behaviour.
        snprintf(row, sizeof row, "%12lld  %s\n", stats.byKind[kind], kindNames(1 << kind)[0].c_str());
        text += row;
    }
    // This can be less than the sum of the rows above, because a report with two kinds adds to two
    // rows but only once to the total.
    snprintf(row, sizeof row, "%12lld  total reports\n", stats.reports);
    text += row;
    if (stats.dropped > 0) {
        snprintf(row, sizeof row, "%12lld  dropped by quorind (read too slowly)\n", stats.dropped);
        text += row;
    }
    const long long answered = stats.answers[0] + stats.answers[1] + stats.answers[2];
    if (answered > 0) {
        snprintf(row, sizeof row, "%12lld  answered: %lld allow, %lld deny, %lld default, %lld late\n", answered,
                 stats.answers[0], stats.answers[1], stats.answers[2], stats.late);
        text += row;
    }
    return text;
}
