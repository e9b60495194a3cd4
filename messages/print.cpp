// SPDX-License-Identifier: Apache-2.0
// Human-readable dumps of holders, lists and messages.

#include "messages/print.h"

#include <cstdint>

namespace {

// How deeply printArrayList calls are nested: 0 for a list printed at top level. Shared by the
// whole process and unguarded; printing is for diagnosis from one thread at a time.
int printDepth = -1;

// At top level printDepth is 0 and at rest it is -1, so neither writes a tab; a list inside a list
// is at depth 1 and gets one.
void writeDepthTabs(FILE* stream)
{
    for (int i = 0; i < printDepth; ++i) {
        fputc('\t', stream);
    }
}

// The leading space belongs to the number, so writeNumbers adds only commas: 1 and 2 come out as
// "[ 1, 2 ]".
void writeNumber(FILE* stream, int value)
{
    fprintf(stream, " %d", value);
}

void writeNumber(FILE* stream, long long value)
{
    fprintf(stream, " %lld", value);
}

void writeNumber(FILE* stream, double value)
{
    fprintf(stream, " %g", value);
}

// Writes "name: [ a, b, c ]\n" for a packed list of numbers, each widened to the type it is shown
// as. An empty list prints "name: [ ]\n" and reads no storage.
template <typename Element, typename Shown>
void writeNumbers(const ArrayList* list, const char* name, FILE* stream)
{
    fprintf(stream, "%s: [", name);
    const auto* elements = static_cast<const Element*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        // The cast picks the writeNumber overload. Without it an int64_t that is a plain long
        // would match none of the three exactly, and the call would be ambiguous.
        writeNumber(stream, static_cast<Shown>(elements[i]));
        if (i + 1 < list->count) {
            fputc(',', stream);
        }
    }
    fputs(" ]\n", stream);
}

// Expects the cursor already indented by the caller, so only the lines after the title write their
// own tabs. Null elements are allowed and print as NULL without quotes.
void writeStrings(const ArrayList* list, FILE* stream)
{
    fputs("strings:\n", stream);
    writeDepthTabs(stream);
    fputs("[\n", stream);
    const auto* elements = static_cast<char* const*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        writeDepthTabs(stream);
        if (elements[i] != nullptr) {
            fprintf(stream, "  \"%s\"", elements[i]);
        } else {
            fputs("NULL", stream);
        }
        fputc('\n', stream);
    }
    writeDepthTabs(stream);
    fputs("]\n", stream);
}

void writeFixedList(ArrayList* list, FILE* stream)
{
    fprintf(stream, "Fixed-Type ArrayList contains %d elements:\n", list->count);
    writeDepthTabs(stream);
    // Elements are packed, so the Element type given for each code must have exactly the stored
    // width, or indexing would read across element boundaries.
    switch (list->type) {
    case TYPE_BYTE:
        writeNumbers<int8_t, int>(list, "bytes", stream);
        break;
    case TYPE_SHORT:
        writeNumbers<int16_t, int>(list, "shorts", stream);
        break;
    case TYPE_INT:
        writeNumbers<int32_t, int>(list, "ints", stream);
        break;
    case TYPE_LONG:
        writeNumbers<int64_t, long long>(list, "longs", stream);
        break;
    case TYPE_FLOAT:
        writeNumbers<float, double>(list, "floats", stream);
        break;
    case TYPE_DOUBLE:
        writeNumbers<double, double>(list, "doubles", stream);
        break;
    case TYPE_STRING:
        writeStrings(list, stream);
        break;
    case TYPE_ARRAYLIST: {
        fputs("Contains ArrayLists:\n", stream);
        auto* const* elements = static_cast<ArrayList* const*>(list->storage);
        for (int32_t i = 0; i < list->count; ++i) {
            // Recurses one level deeper; a null element needs no check here because printArrayList
            // prints it as NULL.
            printArrayList(elements[i], stream);
        }
        break;
    }
    default:
        // Goes to stderr, while the element count above has already gone to the caller's stream.
        fprintf(stderr, "[Messages] ERROR: printArrayList: Type %d unknown or not allowed here\n", list->type);
        break;
    }
}

// Each holder must be non-null, since printDataHolder reads its type at once.
void writeMixedList(ArrayList* list, FILE* stream)
{
    fprintf(stream, "Mixed-Type ArrayList contains %d elements:\n", list->count);
    writeDepthTabs(stream);
    auto* const* holders = static_cast<DataHolder* const*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        fprintf(stream, "array[%d]: ", i);
        printDataHolder(holders[i], stream);
        // Indents the next "array[i]" line; after the last element the tabs stand before the
        // closing newline instead.
        writeDepthTabs(stream);
    }
    fputc('\n', stream);
}

}  // namespace

// The type code decides which member of the value is read. A list value goes to printArrayList,
// which comes back here for each element of a mixed list.
void printDataHolder(DataHolder* holder, FILE* stream)
{
    switch (holder->type) {
    case TYPE_NULL:
        fputs("NULL\n", stream);
        break;
    case TYPE_BYTE:
        fprintf(stream, "byte: %d\n", holder->value.byteValue);
        break;
    case TYPE_SHORT:
        fprintf(stream, "short: %d\n", holder->value.shortValue);
        break;
    case TYPE_INT:
        fprintf(stream, "int: %d\n", holder->value.intValue);
        break;
    case TYPE_LONG:
        // "%lld" needs a long long, and int64_t is a plain long on some platforms.
        fprintf(stream, "long: %lld\n", static_cast<long long>(holder->value.longValue));
        break;
    case TYPE_FLOAT:
        fprintf(stream, "float: %g\n", static_cast<double>(holder->value.floatValue));
        break;
    case TYPE_DOUBLE:
        fprintf(stream, "double: %g\n", holder->value.doubleValue);
        break;
    case TYPE_STRING:
        fprintf(stream, "string: %s\n", holder->value.stringValue);
        break;
    case TYPE_ARRAYLIST:
        printArrayList(holder->value.listValue, stream);
        break;
    case TYPE_ARBITRARY:
        fputs("Cannot print arbitrary data\n", stream);
        break;
    default:
        fprintf(stderr, "[Messages] ERROR: printDataHolder: Unknown Type: %d\n", holder->type);
        break;
    }
    fflush(stream);
}

void printArrayList(ArrayList* list, FILE* stream)
{
    // Raised before anything is written, so that the resting -1 becomes 0 for a top-level list.
    // Every path must reach the decrement at the end; an early return would leave all later dumps
    // indented too far.
    ++printDepth;
    // Ends the line the caller has begun, such as "array[0]: ", so that the tabs start a fresh
    // one.
    fputc('\n', stream);
    writeDepthTabs(stream);
    if (list == nullptr) {
        fputs("NULL", stream);
    } else if (list->kind == LIST_MIXED) {
        writeMixedList(list, stream);
    } else {
        writeFixedList(list, stream);
    }
    fflush(stream);
    --printDepth;
}

void printMessage(Message* message, FILE* stream)
{
    // The header flag decides, not the id: a message made without a function also stores
    // functionID 0.
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
        fprintf(stream, "Message (function #%d): ", message->functionID);
    } else {
        fputs("Message: ", stream);
    }
    printDataHolder(message->holder, stream);
}
