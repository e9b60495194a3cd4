// SPDX-License-Identifier: Apache-2.0
#include "messages/print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Everything a print call writes to its stream, and what it writes to stderr.
struct Printed {
    std::string stream;
    std::string errors;
};

Printed capture(const std::function<void(FILE*)>& print)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    if (stream == nullptr) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    testing::internal::CaptureStderr();
    print(stream);
    Printed printed;
    printed.errors = testing::internal::GetCapturedStderr();
    fclose(stream);
    printed.stream.assign(data, size);
    std::free(data);
    return printed;
}

std::string printedHolder(DataHolder* holder)
{
    return capture([&](FILE* s) { printDataHolder(holder, s); }).stream;
}

std::string printedList(ArrayList* list)
{
    return capture([&](FILE* s) { printArrayList(list, s); }).stream;
}

// releaseArrayList wants the address of a pointer. It gets that of the by-value parameter, so what
// it writes there does not reach the unique_ptr, which never calls its deleter for null.
struct ListReleaser {
    void operator()(ArrayList* list) const { releaseArrayList(&list); }
};
using ListPtr = std::unique_ptr<ArrayList, ListReleaser>;

TEST(PrintingAHolder, WritesOneLinePerScalarType)
{
    struct Case {
        int type;
        uint64_t bits;
        const char* expected;
    };
    const Case cases[] = {
        {TYPE_BYTE, 0xFF, "byte: -1\n"},          {TYPE_SHORT, 0x8000, "short: -32768\n"},
        {TYPE_INT, 0xFFFFFFD6, "int: -42\n"},     {TYPE_LONG, 0x7FFFFFFFFFFFFFFF, "long: 9223372036854775807\n"},
        {TYPE_FLOAT, 0x3FC00000, "float: 1.5\n"}, {TYPE_DOUBLE, 0x3FB999999999999A, "double: 0.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        DataHolder* holder = createDataHolder(c.type, &c.bits);
        EXPECT_EQ(printedHolder(holder), c.expected);
        releaseDataHolder(&holder);
    }

    DataHolder* none = createDataHolder(TYPE_NULL, nullptr);
    EXPECT_EQ(printedHolder(none), "NULL\n");
    releaseDataHolder(&none);
    DataHolder* text = createDataHolder(TYPE_STRING, "two words");
    EXPECT_EQ(printedHolder(text), "string: two words\n");
    releaseDataHolder(&text);
}

TEST(PrintingAHolder, OfArbitraryDataSaysSoOnTheGivenStream)
{
    int local = 0;
    DataHolder* holder = createDataHolder(TYPE_ARBITRARY, &local);
    const Printed printed = capture([&](FILE* s) { printDataHolder(holder, s); });
    EXPECT_EQ(printed.stream, "Cannot print arbitrary data\n");
    EXPECT_EQ(printed.errors, "");
    releaseDataHolder(&holder);
}

TEST(PrintingAHolder, OfAnUnknownTypeReportsItOnStderrOnly)
{
    DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
    holder->type = 9;
    const Printed printed = capture([&](FILE* s) { printDataHolder(holder, s); });
    EXPECT_EQ(printed.stream, "");
    EXPECT_EQ(printed.errors, "[Messages] ERROR: printDataHolder: Unknown Type: 9\n");
    holder->type = TYPE_NULL;
    releaseDataHolder(&holder);
}

TEST(PrintingAMessage, PrefixesTheFunctionIdWhenItHasOne)
{
    const int32_t value = 42;
    Message* message = createMessage(TYPE_INT, &value);
    const auto print = [&](FILE* s) { printMessage(message, s); };
    EXPECT_EQ(capture(print).stream, "Message: int: 42\n");
    setMessageFunction(message, 3);
    EXPECT_EQ(capture(print).stream, "Message (function #3): int: 42\n");
    setMessageFunction(message, 0xFFFF);
    EXPECT_EQ(capture(print).stream, "Message (function #-1): int: 42\n");
    releaseMessage(&message);
}

TEST(PrintingAMessage, OfAListStartsTheListOnItsOwnLine)
{
    int32_t ints[] = {1};
    ArrayList* list = createArrayList(TYPE_INT, ints, 1);
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    setMessageFunction(message, 8);
    EXPECT_EQ(capture([&](FILE* s) { printMessage(message, s); }).stream,
              "Message (function #8): \nFixed-Type ArrayList contains 1 elements:\nints: [ 1 ]\n");
    releaseMessage(&message);
}

TEST(PrintingAList, ThatIsNullWritesNullWithoutANewline)
{
    EXPECT_EQ(printedList(nullptr), "\nNULL");
}

TEST(PrintingAList, OfNumbersWritesThemOnOneLine)
{
    struct Case {
        int type;
        std::vector<uint8_t> bytes;
        int32_t count;
        const char* expected;
    };
    const int32_t ints[] = {7};
    const int32_t moreInts[] = {1, -2, 3};
    const int16_t shorts[] = {-1, 300};
    const int8_t bytes[] = {-128, 0, 127};
    const int64_t longs[] = {-1, 5000000000};
    const float floats[] = {0.5f, -2.0f};
    const double doubles[] = {1e-9, 3.0};
    const auto raw = [](const void* data, size_t size) {
        const auto* begin = static_cast<const uint8_t*>(data);
        return std::vector<uint8_t>(begin, begin + size);
    };
    const Case cases[] = {
        {TYPE_INT, raw(ints, sizeof(ints)), 1, "\nFixed-Type ArrayList contains 1 elements:\nints: [ 7 ]\n"},
        {TYPE_INT, raw(moreInts, sizeof(moreInts)), 3,
         "\nFixed-Type ArrayList contains 3 elements:\nints: [ 1, -2, 3 ]\n"},
        {TYPE_SHORT, raw(shorts, sizeof(shorts)), 2,
         "\nFixed-Type ArrayList contains 2 elements:\nshorts: [ -1, 300 ]\n"},
        {TYPE_BYTE, raw(bytes, sizeof(bytes)), 3,
         "\nFixed-Type ArrayList contains 3 elements:\nbytes: [ -128, 0, 127 ]\n"},
        {TYPE_LONG, raw(longs, sizeof(longs)), 2,
         "\nFixed-Type ArrayList contains 2 elements:\nlongs: [ -1, 5000000000 ]\n"},
        {TYPE_FLOAT, raw(floats, sizeof(floats)), 2,
         "\nFixed-Type ArrayList contains 2 elements:\nfloats: [ 0.5, -2 ]\n"},
        {TYPE_DOUBLE, raw(doubles, sizeof(doubles)), 2,
         "\nFixed-Type ArrayList contains 2 elements:\ndoubles: [ 1e-09, 3 ]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ListPtr list(createArrayList(c.type, c.bytes.data(), c.count));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(printedList(list.get()), c.expected);
    }
}

TEST(PrintingAList, OfNumbersWithoutElementsWritesEmptyBrackets)
{
    for (const auto& [type, name] :
         std::vector<std::pair<int, std::string>>{{TYPE_BYTE, "bytes"}, {TYPE_INT, "ints"}, {TYPE_DOUBLE, "doubles"}}) {
        ListPtr list(createEmptyArrayList(type, 1));
        EXPECT_EQ(printedList(list.get()), "\nFixed-Type ArrayList contains 0 elements:\n" + name + ": [ ]\n");
    }
}

TEST(PrintingAList, OfStringsQuotesEachOnItsOwnLineAndShowsNullElements)
{
    const char* strings[] = {"a", nullptr};
    ListPtr list(createArrayList(TYPE_STRING, strings, 2));
    EXPECT_EQ(printedList(list.get()),
              "\nFixed-Type ArrayList contains 2 elements:\n"
              "strings:\n"
              "[\n"
              "  \"a\"\n"
              "NULL\n"
              "]\n");
}

TEST(PrintingAList, OfListsPrintsEachInnerListOneTabDeeper)
{
    int32_t ints[] = {1, 2};
    ArrayList* first = createArrayList(TYPE_INT, ints, 2);
    const char* strings[] = {"s"};
    ArrayList* second = createArrayList(TYPE_STRING, strings, 1);
    ArrayList* elements[] = {first, second, nullptr};
    ListPtr outer(createArrayListByRef(TYPE_ARRAYLIST, elements, 3));
    EXPECT_EQ(printedList(outer.get()),
              "\nFixed-Type ArrayList contains 3 elements:\n"
              "Contains ArrayLists:\n"
              "\n\tFixed-Type ArrayList contains 2 elements:\n"
              "\tints: [ 1, 2 ]\n"
              "\n\tFixed-Type ArrayList contains 1 elements:\n"
              "\tstrings:\n"
              "\t[\n"
              "\t  \"s\"\n"
              "\t]\n"
              "\n\tNULL");
    releaseArrayList(&first);
    releaseArrayList(&second);
}

TEST(PrintingAList, OfMixedElementsNumbersThemAndIndentsANestedList)
{
    ListPtr list(createMixedArrayList(3));
    const int32_t five = 5;
    addToMixedArrayList(list.get(), TYPE_INT, &five);
    addToMixedArrayList(list.get(), TYPE_STRING, "abc");
    int32_t ints[] = {1, 2};
    ArrayList* inner = createArrayList(TYPE_INT, ints, 2);
    addToMixedArrayList(list.get(), TYPE_ARRAYLIST, inner);
    releaseArrayList(&inner);
    EXPECT_EQ(printedList(list.get()),
              "\n"
              "Mixed-Type ArrayList contains 3 elements:\n"
              "array[0]: int: 5\n"
              "array[1]: string: abc\n"
              "array[2]: \n"
              "\tFixed-Type ArrayList contains 2 elements:\n"
              "\tints: [ 1, 2 ]\n"
              "\n");
}

TEST(PrintingAList, OfMixedElementsInsideAMixedListIndentsEveryInnerLine)
{
    ListPtr outer(createMixedArrayList(2));
    ArrayList* inner = createMixedArrayList(2);
    const int8_t byte = -3;
    addToMixedArrayList(inner, TYPE_BYTE, &byte);
    addToMixedArrayList(inner, TYPE_NULL, nullptr);
    addToMixedArrayList(outer.get(), TYPE_ARRAYLIST, inner);
    addToMixedArrayList(outer.get(), TYPE_STRING, "after");
    releaseArrayList(&inner);
    EXPECT_EQ(printedList(outer.get()),
              "\n"
              "Mixed-Type ArrayList contains 2 elements:\n"
              "array[0]: \n"
              "\tMixed-Type ArrayList contains 2 elements:\n"
              "\tarray[0]: byte: -3\n"
              "\tarray[1]: NULL\n"
              "\t\n"
              "array[1]: string: after\n"
              "\n");
}

TEST(PrintingAList, OfMixedElementsWithoutAnyWritesTheHeaderBetweenEmptyLines)
{
    ListPtr list(createMixedArrayList(1));
    EXPECT_EQ(printedList(list.get()), "\nMixed-Type ArrayList contains 0 elements:\n\n");
}

TEST(PrintingAList, OfATypeThatCannotBeListedReportsItOnStderr)
{
    void* pointers[] = {nullptr};
    for (int type : {int{TYPE_NULL}, 9, int{TYPE_ARBITRARY}}) {
        SCOPED_TRACE(type);
        ListPtr list(createArrayListByRef(type, pointers, 1));
        const Printed printed = capture([&](FILE* s) { printArrayList(list.get(), s); });
        EXPECT_EQ(printed.stream, "\nFixed-Type ArrayList contains 1 elements:\n");
        EXPECT_EQ(printed.errors,
                  "[Messages] ERROR: printArrayList: Type " + std::to_string(type) + " unknown or not allowed here\n");
    }
}

TEST(PrintingAList, StartsEveryTopLevelCallAtDepthZero)
{
    int32_t ints[] = {4};
    ArrayList* inner = createArrayList(TYPE_INT, ints, 1);
    ListPtr outer(createArrayList(TYPE_ARRAYLIST, &inner, 1));
    releaseArrayList(&inner);
    const std::string nested = printedList(outer.get());
    EXPECT_EQ(printedList(outer.get()), nested);
    // A holder with an unknown type inside a list must not disturb the depth either.
    ListPtr mixed(createMixedArrayList(1));
    addToMixedArrayList(mixed.get(), TYPE_NULL, nullptr);
    mixedArrayHolder(mixed.get(), 0)->type = 9;
    const Printed printed = capture([&](FILE* s) { printArrayList(mixed.get(), s); });
    EXPECT_EQ(printed.stream, "\nMixed-Type ArrayList contains 1 elements:\narray[0]: \n");
    EXPECT_EQ(printed.errors, "[Messages] ERROR: printDataHolder: Unknown Type: 9\n");
    mixedArrayHolder(mixed.get(), 0)->type = TYPE_NULL;

    ListPtr flat(createArrayList(TYPE_INT, ints, 1));
    EXPECT_EQ(printedList(flat.get()), "\nFixed-Type ArrayList contains 1 elements:\nints: [ 4 ]\n");
}

}  // namespace
