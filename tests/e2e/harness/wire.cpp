// SPDX-License-Identifier: Apache-2.0
#include "e2e/harness/wire.h"

#include <cstdio>
#include <cstring>

#include "core/protocol.h"

namespace e2e {

namespace {

// The outermost list has depth 0, so 33 nested lists pass and a 34th is Invalid. This bounds the
// recursion whatever the bytes say.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxString = 4096;

// A read position in borrowed bytes. offset never exceeds size, because each advance follows a
// has() check; has() relies on that for its subtraction.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

bool has(const Cursor& cursor, size_t count)
{
    // Comparing with the remainder avoids the overflow that offset + count could have.
    return cursor.size - cursor.offset >= count;
}

// Assembles little-endian bytes from the highest down, whatever the host's byte order: db ff ff ff
// becomes 0xffffffdb, which is -37. The caller checks for four bytes first and moves the cursor
// afterwards.
int32_t readInt32(const Cursor& cursor)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | cursor.data[cursor.offset + static_cast<size_t>(i)];
    }
    return static_cast<int32_t>(value);
}

// Width on the wire and in packed list storage. 0 means "not a fixed-width number", which callers
// use as a test of the type.
size_t numberWidth(int type)
{
    switch (type) {
    case TYPE_BYTE:
        return 1;
    case TYPE_SHORT:
        return 2;
    case TYPE_INT:
    case TYPE_FLOAT:
        return 4;
    case TYPE_LONG:
    case TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

Scan scanValue(Cursor& cursor, int type, int depth);

Scan scanString(Cursor& cursor)
{
    // Up to 4096 characters plus the terminator are accepted. If the data ends earlier without a
    // zero byte, more may still come, hence Incomplete; 4097 bytes without one are Invalid.
    for (size_t i = 0; i <= kMaxString; ++i) {
        if (!has(cursor, i + 1)) {
            return Scan::Incomplete;
        }
        if (cursor.data[cursor.offset + i] == 0) {
            cursor.offset += i + 1;
            return Scan::Complete;
        }
    }
    return Scan::Invalid;
}

// A list starts with a byte telling its layout. Zero means one type and a count, then bare
// elements; otherwise a count follows and each element brings its own type byte. On a result other
// than Complete the cursor stays wherever the scan stopped.
Scan scanList(Cursor& cursor, int depth)
{
    if (depth > kMaxDepth) {
        return Scan::Invalid;
    }
    if (!has(cursor, 1)) {
        return Scan::Incomplete;
    }
    const uint8_t mixed = cursor.data[cursor.offset++];
    if (mixed == 0) {
        // One type byte and four count bytes, checked together.
        if (!has(cursor, 5)) {
            return Scan::Incomplete;
        }
        const int type = static_cast<int8_t>(cursor.data[cursor.offset++]);
        const int32_t count = readInt32(cursor);
        cursor.offset += 4;
        // A fixed-type list needs at least one element, and null is no valid element type. Each
        // element thus takes at least one byte, so an exaggerated count ends as Incomplete when
        // the data runs out.
        if (count < 1 || !(type == TYPE_STRING || type == TYPE_ARRAYLIST || numberWidth(type) != 0)) {
            return Scan::Invalid;
        }
        for (int32_t i = 0; i < count; ++i) {
            // Nested lists have no type byte here, but each begins with its own layout byte.
            const Scan element = type == TYPE_ARRAYLIST ? scanList(cursor, depth + 1) : scanValue(cursor, type, depth + 1);
            if (element != Scan::Complete) {
                return element;
            }
        }
        return Scan::Complete;
    }
    if (!has(cursor, 4)) {
        return Scan::Incomplete;
    }
    // A count of zero is accepted in this layout and gives an empty list.
    const int32_t count = readInt32(cursor);
    cursor.offset += 4;
    for (int32_t i = 0; i < count; ++i) {
        if (!has(cursor, 1)) {
            return Scan::Incomplete;
        }
        // In the worked list [int 5, int 31, string /tmp] the type bytes are at offsets 8, 13 and
        // 18 of the message, and the string's terminator ends it at 24.
        const int type = static_cast<int8_t>(cursor.data[cursor.offset++]);
        const Scan element = scanValue(cursor, type, depth + 1);
        if (element != Scan::Complete) {
            return element;
        }
    }
    return Scan::Complete;
}

// Scans what follows a type byte. A null takes no bytes, and depth is passed on unchanged because
// scanList's callers have already raised it.
Scan scanValue(Cursor& cursor, int type, int depth)
{
    if (type == TYPE_NULL) {
        return Scan::Complete;
    }
    if (type == TYPE_STRING) {
        return scanString(cursor);
    }
    if (type == TYPE_ARRAYLIST) {
        return scanList(cursor, depth);
    }
    const size_t width = numberWidth(type);
    // Invalid rather than Incomplete: further bytes cannot make an unknown type readable.
    if (width == 0) {
        return Scan::Invalid;
    }
    if (!has(cursor, width)) {
        return Scan::Incomplete;
    }
    cursor.offset += width;
    return Scan::Complete;
}

// Write callback for the sender. context holds the address of encodeMessage's local vector, so it
// is valid only during that call. Returning the full length reports the block as written whole.
int appendToBytes(const void* data, size_t length, MessageSender* sender)
{
    auto* bytes = reinterpret_cast<Bytes*>(sender->context);
    const auto* first = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + length);
    return static_cast<int>(length);
}

// Read position of playBytes in borrowed bytes. decodeMessage looks at offset afterwards to see
// how much the getter took.
struct Playback {
    const Bytes* bytes;
    size_t offset;
};

// Read callback for the getter. It hands out at most room bytes per call and reports the end as
// -1, not 0: seven bytes read with a room of 4096 give 7, then -1.
int playBytes(void* space, size_t room, MessageGetter* getter)
{
    auto* playback = reinterpret_cast<Playback*>(getter->context);
    const size_t left = playback->bytes->size() - playback->offset;
    if (left == 0) {
        return -1;
    }
    const size_t count = left < room ? left : room;
    memcpy(space, playback->bytes->data() + playback->offset, count);
    playback->offset += count;
    return static_cast<int>(count);
}

std::string describeHolder(const DataHolder* holder);

std::string describeList(const ArrayList* list)
{
    std::string text = "[";
    for (int32_t i = 0; i < list->count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        if (list->kind == LIST_MIXED) {
            text += describeHolder(mixedArrayHolder(list, i));
            continue;
        }
        // A fixed-type list keeps numbers packed and strings and lists as pointers.
        DataHolder element{};
        // Fills a temporary holder so that describeHolder can format packed elements too. It only
        // borrows string and list pointers, so nothing is released here.
        element.type = list->type;
        const size_t width = numberWidth(list->type);
        if (width != 0) {
            // Element i starts at width * i, for example byte 8 for the third int. The bytes go to
            // the start of value, where describeHolder reads the member belonging to the type.
            memcpy(&element.value, static_cast<const uint8_t*>(list->storage) + width * static_cast<size_t>(i), width);
        } else if (list->type == TYPE_STRING) {
            element.value.stringValue = static_cast<char* const*>(list->storage)[i];
        } else if (list->type == TYPE_ARRAYLIST) {
            element.value.listValue = static_cast<ArrayList* const*>(list->storage)[i];
        }
        text += describeHolder(&element);
    }
    return text + "]";
}

// Together with describeList this recurses through nested lists. A null holder becomes "missing",
// which no real value prints as, so a comparison of texts exposes it.
std::string describeHolder(const DataHolder* holder)
{
    if (holder == nullptr) {
        return "missing";
    }
    // Large enough for the longest number, a 64-bit minimum after "long "; strings and lists
    // bypass the buffer.
    char number[64];
    switch (holder->type) {
    case TYPE_NULL:
        return "null";
    case TYPE_BYTE:
        snprintf(number, sizeof number, "byte %d", holder->value.byteValue);
        return number;
    case TYPE_SHORT:
        snprintf(number, sizeof number, "short %d", holder->value.shortValue);
        return number;
    case TYPE_INT:
        snprintf(number, sizeof number, "int %d", holder->value.intValue);
        return number;
    case TYPE_LONG:
        snprintf(number, sizeof number, "long %lld", static_cast<long long>(holder->value.longValue));
        return number;
    case TYPE_FLOAT:
        // %g keeps six significant digits, so values that differ only beyond them get the same
        // text.
        snprintf(number, sizeof number, "float %g", static_cast<double>(holder->value.floatValue));
        return number;
    case TYPE_DOUBLE:
        snprintf(number, sizeof number, "double %g", holder->value.doubleValue);
        return number;
    case TYPE_STRING:
        // A null string pointer prints like an empty string.
        return std::string("string ") + (holder->value.stringValue ? holder->value.stringValue : "");
    case TYPE_ARRAYLIST:
        return holder->value.listValue ? describeList(holder->value.listValue) : "[missing]";
    default:
        snprintf(number, sizeof number, "type %d", holder->type);
        return number;
    }
}

// One row of the table in checkWorkedExamples. bytes is in the form hexBytes reads and text in the
// form describeMessage writes; the value to encode is not stored but chosen from type and
// function.
struct WorkedExample {
    const char* name;
    int type;
    int function;  // kNoFunction: none
    const char* bytes;
    const char* text;
};

}  // namespace

Bytes hexBytes(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    // Pairs form after the blanks are gone, so "4 402" also gives 44 02. A pair such as "zz" makes
    // stoi throw.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string hexText(const Bytes& bytes)
{
    std::string text;
    // Exactly a blank, two digits and the terminating zero.
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += pair;
    }
    return text;
}

Scan scanMessage(const uint8_t* data, size_t size, size_t* length)
{
    Cursor cursor{data, size, 0};
    if (!has(cursor, 1)) {
        return Scan::Incomplete;
    }
    // The first byte holds the type and the flag for a function id. In 44 02 00 01 00 00 00 the
    // flag is set and type 04 remains; the two id bytes are skipped unread, and the int ends the
    // message at 7.
    const uint8_t header = data[cursor.offset++];
    int type = static_cast<int8_t>(header);
    if ((header & MESSAGE_HAS_FUNCTION) != 0) {
        type = header & ~MESSAGE_HAS_FUNCTION;
        if (!has(cursor, 2)) {
            return Scan::Incomplete;
        }
        cursor.offset += 2;
    }
    const Scan result = scanValue(cursor, type, 0);
    // length is written only for a whole message. Bytes after it are not examined, so the data may
    // hold the start of the next one.
    if (result == Scan::Complete) {
        *length = cursor.offset;
    }
    return result;
}

Bytes encodeMessage(Message* message)
{
    Bytes bytes;
    MessageSender* sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), appendToBytes);
    if (sender == nullptr) {
        return bytes;
    }
    sender->context = reinterpret_cast<int64_t>(&bytes);
    if (sendMessage(sender, message) != 0) {
        // Part of the message may already have been appended when sending fails; callers should
        // see nothing rather than a fragment.
        bytes.clear();
    }
    releaseMessageSender(&sender);
    return bytes;
}

Bytes encodeValue(int type, const void* value, int function)
{
    Message* message = createMessage(type, value);
    if (message == nullptr) {
        return {};
    }
    // Ids take two bytes on the wire, so INT32_MIN cannot collide with a real one, not even a
    // negative one. Id 0 is a real id and is set.
    if (function != kNoFunction) {
        setMessageFunction(message, function);
    }
    Bytes bytes = encodeMessage(message);
    // Releases only the message made here; callers that pass a list release it themselves
    // afterwards.
    releaseMessage(&message);
    return bytes;
}

Message* decodeMessage(const Bytes& bytes)
{
    MessageGetter* getter = createMessageGetter(4096, static_cast<int>(defaultByteOrder()), playBytes);
    if (getter == nullptr) {
        return nullptr;
    }
    Playback playback{&bytes, 0};
    getter->context = reinterpret_cast<int64_t>(&playback);
    // Starts at -1 so that a value never filled in does not pass for "nothing left".
    int remaining = -1;
    Message* message = getMessage(getter, &remaining);
    releaseMessageGetter(&getter);
    // Both tests are needed. The getter may take several messages' worth of bytes in one read, so
    // offset can reach the end while surplus bytes remain with the getter; offset covers what it
    // never asked for.
    if (message != nullptr && (remaining != 0 || playback.offset != bytes.size())) {
        releaseMessage(&message);
    }
    return message;
}

std::string describeMessage(const Message* message)
{
    const std::string value = describeHolder(message->holder);
    // The flag decides, not the id, because 0 is a valid id: the first worked example reads "fn=0
    // null".
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return value;
    }
    return "fn=" + std::to_string(message->functionID) + " " + value;
}

std::string checkWorkedExamples()
{
    static const WorkedExample examples[] = {
        {"NULL value, function id 0", TYPE_NULL, 0, "41 00 00", "fn=0 null"},
        {"int 1, function id 2", TYPE_INT, 2, "44 02 00 01 00 00 00", "fn=2 int 1"},
        {"int -37, function id 10", TYPE_INT, 10, "44 0a 00 db ff ff ff", "fn=10 int -37"},
        {"string abc, function id 8", TYPE_STRING, 8, "48 08 00 61 62 63 00", "fn=8 string abc"},
        {"byte 1, no function id", TYPE_BYTE, kNoFunction, "02 01", "byte 1"},
        {"mixed list [int 5, int 31, string /tmp], function id 6", TYPE_ARRAYLIST, 6,
         "4a 06 00 01 03 00 00 00 04 05 00 00 00 04 1f 00 00 00 08 2f 74 6d 70 00",
         "fn=6 [int 5, int 31, string /tmp]"},
    };
    // Each row goes through encoder, scanner and decoder in turn, and the first disagreement ends
    // the check.
    for (const WorkedExample& example : examples) {
        const Bytes expected = hexBytes(example.bytes);
        Bytes encoded;
        if (example.type == TYPE_ARRAYLIST) {
            ArrayList* list = createMixedArrayList(3);
            const int32_t five = 5;
            const int32_t thirtyOne = 31;
            addToMixedArrayList(list, TYPE_INT, &five);
            addToMixedArrayList(list, TYPE_INT, &thirtyOne);
            addToMixedArrayList(list, TYPE_STRING, "/tmp");
            encoded = encodeValue(TYPE_ARRAYLIST, list, example.function);
            releaseArrayList(&list);
        } else if (example.type == TYPE_STRING) {
            encoded = encodeValue(TYPE_STRING, "abc", example.function);
        } else if (example.type == TYPE_BYTE) {
            const int8_t one = 1;
            encoded = encodeValue(TYPE_BYTE, &one, example.function);
        } else if (example.type == TYPE_INT) {
            // The int rows are told apart by function id: 2 encodes 1, any other -37. A further
            // int row needs its value added here.
            const int32_t value = example.function == 2 ? 1 : -37;
            encoded = encodeValue(TYPE_INT, &value, example.function);
        } else {
            encoded = encodeValue(TYPE_NULL, nullptr, example.function);
        }
        if (encoded != expected) {
            return std::string(example.name) + ": the codec encodes " + hexText(encoded) + ", the wire format says " +
                   hexText(expected);
        }
        size_t length = 0;
        // Scanner and decoder both get the handwritten bytes, not the encoder's output, so a
        // failure points at the right part.
        if (scanMessage(expected.data(), expected.size(), &length) != Scan::Complete || length != expected.size()) {
            return std::string(example.name) + ": the harness's own scanner does not find one message";
        }
        Message* decoded = decodeMessage(expected);
        const std::string text = decoded ? describeMessage(decoded) : "nothing";
        releaseMessage(&decoded);
        if (text != example.text) {
            return std::string(example.name) + ": the codec reads " + text + ", expected " + example.text;
        }
    }
    return "";
}

// The flags alone decide which fields are sent. With an auth id and a process announced, the list
// is id, flags, authId, pid, processValue, and a path set in the spec is left out. The elements
// carry no names, so the order of these steps is the format.
Bytes encodeEventReport(const EventSpec& report)
{
    // The most a report can hold: id and flags, one auth id, two process values, three details and
    // a path.
    ArrayList* list = createMixedArrayList(9);
    auto addInt = [list](int32_t value) { addToMixedArrayList(list, TYPE_INT, &value); };
    addInt(report.id);
    addInt(report.flags);
    if ((report.flags & EVENT_HAS_AUTH_ID) != 0) {
        addInt(report.authId);
    }
    if ((report.flags & EVENT_HAS_PROCESS) != 0) {
        addInt(report.pid);
        addInt(report.processValue);
    }
    if ((report.flags & EVENT_HAS_DETAILS) != 0) {
        addInt(report.detail1);
        addInt(report.detail2);
        addInt(report.detail3);
    }
    if ((report.flags & EVENT_HAS_PATH) != 0) {
        addToMixedArrayList(list, TYPE_STRING, report.path.c_str());
    }
    Bytes bytes = encodeValue(TYPE_ARRAYLIST, list, FN_EVENT);
    // The list is released only after encoding, as the message is built from it; bytes stands on
    // its own by then.
    releaseArrayList(&list);
    return bytes;
}

}  // namespace e2e
