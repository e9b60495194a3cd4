// SPDX-License-Identifier: Apache-2.0
// MessageGetter: buffering across receives, the reading of each kind of value and its bounds,
// getRawList and getMessageNumber, and the refusal of invalid and hostile input without leaks
// (the sanitizer builds check that nothing refused stays allocated).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec_streams.h"
#include "messages/messages.h"

using namespace codec_test;

namespace {

Bytes stringBytes(size_t length)
{
    return concat({Bytes(length, 's'), hex("00")});
}

// The reading operation's own line, which follows the cause whenever getMessage fails inside a
// value. A failure to read the function ID or a silent end of stream does not produce it.
const char* const COULDNT_READ = "[Messages] WARNING: getMessage: couldn't read data\n";

// The lines of a refused getMessage: its cause, then the reading operation's warning.
std::string afterCause(const char* cause)
{
    return std::string(cause) + COULDNT_READ;
}

class GetterTest : public testing::Test {
protected:
    void TearDown() override
    {
        dropMessage();
        releaseMessageGetter(&getter);
    }

    void dropMessage()
    {
        if (message != nullptr) {
            releaseMessage(&message);
        }
    }

    void makeGetter(std::deque<Bytes> chunks, int size = 4096)
    {
        stream.chunks = std::move(chunks);
        getter = memoryGetter(&stream, size);
        ASSERT_NE(getter, nullptr);
    }

    // Reads one message into `message`, keeping what went to stderr in `errors`.
    Message* read(int* remaining = nullptr)
    {
        dropMessage();
        testing::internal::CaptureStderr();
        message = getMessage(getter, remaining);
        errors = testing::internal::GetCapturedStderr();
        return message;
    }

    std::string value() const { return message != nullptr ? describeHolder(message->holder) : "no message"; }

    // The getter is given this object's address, so the stream must stay in place for as long as
    // the getter is used.
    ReceivedStream stream;
    MessageGetter* getter = nullptr;
    Message* message = nullptr;
    std::string errors;
};

TEST(GetterCreate, RefusesBuffersBelow128Bytes)
{
    ReceivedStream stream;
    testing::internal::CaptureStderr();
    MessageGetter* tooSmall = memoryGetter(&stream, 127);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: Buffer size must be at least 128 bytes. (4096 recommended)\n");
    EXPECT_EQ(tooSmall, nullptr);

    MessageGetter* smallest = memoryGetter(&stream, 128);
    ASSERT_NE(smallest, nullptr);
    EXPECT_EQ(smallest->refCount, 1);
    EXPECT_EQ(smallest->buffer->capacity, 128);
    releaseMessageGetter(&smallest);
    EXPECT_EQ(smallest, nullptr);

    testing::internal::CaptureStderr();
    releaseMessageGetter(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: releaseMessageGetter: NULL!\n");
}

TEST_F(GetterTest, TwoMessagesInOneReceiveAreDecodedWithOneCall)
{
    makeGetter({hex("44 02 00 01 00 00 00  48 08 00 61 62 63 00")});
    int remaining = -1;
    ASSERT_NE(read(&remaining), nullptr);
    EXPECT_EQ(value(), "int 1");
    EXPECT_EQ(remaining, 7);
    EXPECT_EQ(stream.calls, 1);

    ASSERT_NE(read(&remaining), nullptr);
    EXPECT_EQ(value(), "string \"abc\"");
    EXPECT_EQ(message->functionID, 8);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(stream.calls, 1);
}

TEST_F(GetterTest, EachReceiveIsOfferedAllTheFreeRoom)
{
    makeGetter({hex("01 01")}, 128);
    int remaining = -1;
    ASSERT_NE(read(&remaining), nullptr);
    EXPECT_EQ(remaining, 1);
    // Two messages and the free room after a partial one: the second read needs no receive.
    ASSERT_NE(read(&remaining), nullptr);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(stream.calls, 1);
}

// Many messages arrive with each receive and are decoded where they lie; the bytes still
// undecoded move only when a refill needs room, whatever the pieces. Every message is read back
// whole and in order, and `remaining` always counts exactly the bytes received but not decoded.
TEST_F(GetterTest, ManyMessagesPerReceiveAreReadInPlaceWhateverThePieces)
{
    std::vector<Bytes> messages;
    std::vector<std::string> values;
    for (int i = 0; i < 60; ++i) {
        if (i % 2 == 0) {
            messages.push_back(concat({hex("44 02 00"), countBytes(i)}));
            values.push_back("int " + std::to_string(i));
        } else {
            const size_t length = static_cast<size_t>(i * 7 % 31);
            messages.push_back(concat({hex("48 08 00"), stringBytes(length)}));
            values.push_back("string \"" + std::string(length, 's') + "\"");
        }
    }
    Bytes all;
    for (const Bytes& bytes : messages) {
        all = concat({all, bytes});
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{40}, size_t{77}, size_t{128}, all.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        dropMessage();
        releaseMessageGetter(&getter);
        makeGetter(pieces(all, piece), 128);
        size_t consumed = 0;
        for (size_t i = 0; i < messages.size(); ++i) {
            int remaining = -1;
            ASSERT_NE(read(&remaining), nullptr) << i << ": " << errors;
            EXPECT_EQ(value(), values[i]) << i;
            consumed += messages[i].size();
            size_t unreceived = 0;
            for (const Bytes& chunk : stream.chunks) {
                unreceived += chunk.size();
            }
            EXPECT_EQ(static_cast<size_t>(remaining), all.size() - unreceived - consumed) << i;
            EXPECT_EQ(bufferedMessageBytes(getter), remaining) << i;
        }
        EXPECT_EQ(read(), nullptr);
    }
}

// Long values are assembled across many receives and across refills of a small buffer.
TEST_F(GetterTest, MessageSplitOverManyReceivesIsAssembled)
{
    Bytes bytes = concat({hex("0a 01 03 00 00 00"), hex("08"), stringBytes(1000), hex("0a 00 02"), countBytes(700),
                          Bytes(700, 7), hex("05 01 00 00 00 00 00 00 80")});
    makeGetter(pieces(bytes, 50), 128);
    ASSERT_NE(read(), nullptr) << errors;
    EXPECT_EQ(errors, "");
    ArrayList* list = message->holder->value.listValue;
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(strlen(static_cast<char*>(getFromMixedArray(list, 0))), 1000U);
    auto* bytesList = static_cast<ArrayList*>(getFromMixedArray(list, 1));
    EXPECT_EQ(bytesList->count, 700);
    EXPECT_EQ(bytesList->kind, LIST_BY_REF_WITH_FREE);
    EXPECT_EQ(static_cast<int8_t*>(bytesList->storage)[699], 7);
    EXPECT_EQ(*static_cast<int64_t*>(getFromMixedArray(list, 2)), INT64_MIN + 1);
    EXPECT_TRUE(stream.chunks.empty());
}

TEST_F(GetterTest, CallbackReturningZeroIsCalledAgain)
{
    makeGetter({Bytes{}, Bytes{}, hex("44 02 00"), Bytes{}, hex("05 00 00 00")});
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(value(), "int 5");
    EXPECT_EQ(stream.calls, 5);
}

TEST_F(GetterTest, EndOfStreamBeforeAMessageGivesNothingAndNoLine)
{
    makeGetter({});
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(stream.calls, 1);
}

// Each truncated message names what it was reading when the stream ended.
struct TruncatedCase {
    const char* name;
    Bytes bytes;
    std::string errors;
};

// Each entry stops inside a different part of a message. IntListElement, for instance, announces
// two ints but sends one and a single byte of the second. The two bound cases sit exactly on
// 1048576 bytes: 262144 ints of 4 bytes, and 131072 mixed elements counted at 8 bytes each.
const TruncatedCase TRUNCATED[] = {
    {"FunctionId", hex("44 02"),
     "[Messages] ERROR: error prefetching short\n"
     "[Messages] WARNING: getMessage: couldn't get functionID\n"},
    {"Int", hex("04 01 02"), afterCause("[Messages] ERROR: error prefetching int\n")},
    {"Byte", hex("02"), afterCause("[Messages] ERROR: error prefetching byte\n")},
    {"Short", hex("03 01"), afterCause("[Messages] ERROR: error prefetching short\n")},
    {"Long", hex("05 01 02 03 04"), afterCause("[Messages] ERROR: error prefetching long\n")},
    {"Float", hex("06 01"), afterCause("[Messages] ERROR: error prefetching float\n")},
    {"Double", hex("07 01"), afterCause("[Messages] ERROR: error prefetching double\n")},
    {"String", hex("08 61 62"), afterCause("[Messages] ERROR: error prefetching byte\n")},
    {"ListMarker", hex("0a"), afterCause("[Messages] ERROR: error prefetching byte\n")},
    {"ListCount", hex("0a 00 04 01"), afterCause("[Messages] ERROR: error prefetching int\n")},
    {"IntListElement", hex("0a 00 04 02 00 00 00 01 00 00 00 09"),
     afterCause("[Messages] ERROR: error prefetching int\n")},
    {"ByteListRun", hex("0a 00 02 05 00 00 00 01 02"),
     afterCause("[Messages] ERROR: error prefetching 5 bytes\n"
                "[Messages] ERROR: getList: Error return list containing type: 2\n")},
    {"StringListSecondElement", hex("0a 00 08 02 00 00 00 61 00 62"),
     afterCause("[Messages] ERROR: error prefetching byte\n")},
    {"MixedElementType", hex("0a 01 02 00 00 00 01"), afterCause("[Messages] ERROR: error prefetching byte\n")},
    {"MixedElementValue", hex("0a 01 02 00 00 00 08 61 00 04 01"),
     afterCause("[Messages] ERROR: error prefetching int\n")},
    // At the bound a count is taken, and the read fails only when the elements do not come.
    {"IntCountAtTheBound", concat({hex("0a 00 04"), countBytes(262144), hex("01 00 00 00")}),
     afterCause("[Messages] ERROR: error prefetching int\n")},
    {"MixedCountAtTheBound", concat({hex("0a 01"), countBytes(131072), hex("01")}),
     afterCause("[Messages] ERROR: error prefetching byte\n")},
};

class GetterTruncated : public GetterTest, public testing::WithParamInterface<TruncatedCase> {};

TEST_P(GetterTruncated, ReportsWhatWasBeingReadAndReturnsNothing)
{
    makeGetter({GetParam().bytes});
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Getter, GetterTruncated, testing::ValuesIn(TRUNCATED),
                         [](const testing::TestParamInfo<TruncatedCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(GetterTest, StringOfMaxStringSizeIsReadAndOneMoreByteIsRefused)
{
    makeGetter({concat({hex("08"), stringBytes(4096)})}, 128);
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(strlen(message->holder->value.stringValue), 4096U);

    releaseMessageGetter(&getter);
    makeGetter({concat({hex("08"), stringBytes(4097)})}, 128);
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors,
              std::string("[Messages] ERROR: getData: string exceeded 4096 bytes, redefine MAX_STRING_SIZE in header "
                          "to allow larger value.\n") +
                  COULDNT_READ);
}

// Invalid messages: each is refused with its cause, then the reading operation's warning.
struct InvalidCase {
    const char* name;
    Bytes bytes;
    std::string errors;
};

// A list message whose value nests `levels` lists, each the only element of the one around it.
Bytes nestedLists(int levels, const Bytes& wrapper, const Bytes& innermost)
{
    Bytes bytes = hex("0a");
    for (int level = 1; level < levels; ++level) {
        bytes.insert(bytes.end(), wrapper.begin(), wrapper.end());
    }
    bytes.insert(bytes.end(), innermost.begin(), innermost.end());
    return bytes;
}

Bytes nestedMixedLists(int levels)
{
    return nestedLists(levels, hex("01 01 00 00 00 0a"), hex("01 00 00 00 00"));
}

Bytes nestedFixedLists(int levels)
{
    return nestedLists(levels, hex("00 0a 01 00 00 00"), hex("00 04 01 00 00 00 2a 00 00 00"));
}

Bytes withoutHeader(const Bytes& message)
{
    return Bytes(message.begin() + 1, message.end());
}

// Must stay above the tables that use it: objects at namespace scope in one file are initialized
// in the order of their definition, and INVALID and RAW_REFUSALS copy this string while they are
// being built.
const std::string TOO_DEEP = "[Messages] ERROR: getData: lists nested deeper than 32\n";

// Types are read as signed bytes, so 8a is -118, while 63 is the flag 40 plus type 35. The limit
// of 1048576 bytes applies to count times element size: 262145 ints need 1048580 bytes, strings
// count as 8-byte pointers, and bytes count singly. The cases one over a bound carry no elements,
// so the error shows that the count alone was refused.
const InvalidCase INVALID[] = {
    {"ArbitraryHeaderIsType35WithFunction", hex("63 00 00 01"),
     afterCause("[Messages] ERROR: getData: Unknown data type: 35\n")},
    {"Type9", hex("09"), afterCause("[Messages] ERROR: getData: Unknown data type: 9\n")},
    {"Type0", hex("00"), afterCause("[Messages] ERROR: getData: Unknown data type: 0\n")},
    {"NegativeType", hex("8a"), afterCause("[Messages] ERROR: getData: Unknown data type: -118\n")},
    {"MixedElementType99", hex("0a 01 01 00 00 00 63"),
     afterCause("[Messages] ERROR: getData: Unknown data type: 99\n")},
    {"FixedElementTypeNull", hex("0a 00 01 01 00 00 00"),
     afterCause("[Messages] ERROR: getList: Type 1 unknown or not allowed here\n")},
    {"FixedElementType99", hex("0a 00 63 01 00 00 00"),
     afterCause("[Messages] ERROR: getList: Type 99 unknown or not allowed here\n")},
    {"EmptyFixedList", hex("0a 00 04 00 00 00 00"),
     afterCause("[Messages] WARNING: createArrayListByRefWithFree: Cannot create list with less than one element!\n")},
    // Counts from the peer are bounded before anything is allocated.
    {"NegativeFixedCount", hex("0a 00 04 ff ff ff ff"),
     afterCause("[Messages] ERROR: getList: negative element count -1\n")},
    {"HugeFixedCount", hex("0a 00 05 ff ff ff 7f"),
     afterCause("[Messages] ERROR: getList: 2147483647 elements of type 5 exceed the limit of 1048576 bytes\n")},
    {"IntCountOneOverTheBound", concat({hex("0a 00 04"), countBytes(262145)}),
     afterCause("[Messages] ERROR: getList: 262145 elements of type 4 exceed the limit of 1048576 bytes\n")},
    {"StringCountOneOverTheBound", concat({hex("0a 00 08"), countBytes(131073)}),
     afterCause("[Messages] ERROR: getList: 131073 elements of type 8 exceed the limit of 1048576 bytes\n")},
    {"ByteCountOneOverTheBound", concat({hex("0a 00 02"), countBytes(1048577)}),
     afterCause("[Messages] ERROR: getList: 1048577 elements of type 2 exceed the limit of 1048576 bytes\n")},
    {"HugeMixedCount", hex("0a 01 ff ff ff 7f"),
     afterCause("[Messages] ERROR: getData: mixed list of 2147483647 elements exceeds the limit of 1048576 bytes\n")},
    {"MixedCountOneOverTheBound", concat({hex("0a 01"), countBytes(131073)}),
     afterCause("[Messages] ERROR: getData: mixed list of 131073 elements exceeds the limit of 1048576 bytes\n")},
    {"HugeCountInsideNestedList", concat({hex("0a 01 02 00 00 00 04 01 00 00 00 0a 00 07 ff ff ff 7f")}),
     afterCause("[Messages] ERROR: getList: 2147483647 elements of type 7 exceed the limit of 1048576 bytes\n")},
    // Nesting is bounded, whatever the shape of the lists.
    {"MixedListsNested33Deep", nestedMixedLists(33), TOO_DEEP + COULDNT_READ},
    {"FixedListsNested33Deep", nestedFixedLists(33), TOO_DEEP + COULDNT_READ},
    // A list of lists whose second element cannot be read releases the first one and the array.
    {"SecondListOfListsBroken", hex("0a 00 0a 02 00 00 00  00 02 01 00 00 00 07  00 01 01 00 00 00"),
     afterCause("[Messages] ERROR: getList: Type 1 unknown or not allowed here\n")},
    {"LaterMixedElementBroken", hex("0a 01 03 00 00 00  08 61 00  0a 01 01 00 00 00 08 62 00  09"),
     afterCause("[Messages] ERROR: getData: Unknown data type: 9\n")},
};

class GetterInvalid : public GetterTest, public testing::WithParamInterface<InvalidCase> {};

// The refused bytes are dropped with the failed read: the next read receives afresh instead of
// decoding the rest of a broken message.
TEST_P(GetterInvalid, IsRefusedAndLeavesTheGetterEmpty)
{
    makeGetter({GetParam().bytes, hex("44 02 00 01 00 00 00")});
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors, GetParam().errors);
    EXPECT_EQ(getter->buffer->position, 0);
    EXPECT_EQ(getter->buffer->limit, getter->buffer->capacity);

    ASSERT_NE(read(), nullptr) << errors;
    EXPECT_EQ(value(), "int 1");
}

INSTANTIATE_TEST_SUITE_P(Getter, GetterInvalid, testing::ValuesIn(INVALID),
                         [](const testing::TestParamInfo<InvalidCase>& param) {
                             return std::string(param.param.name);
                         });

// Refusals that come before the peer's bytes are all buffered; what is still in the stream stays there.
TEST_F(GetterTest, DeepNestingIsRefusedBeforeItCanExhaustTheStack)
{
    makeGetter({nestedMixedLists(100000)});
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors, TOO_DEEP + COULDNT_READ);
}

TEST_F(GetterTest, LongStringInAStringListReleasesTheStringsBeforeIt)
{
    makeGetter({concat({hex("0a 00 08 02 00 00 00 61 00"), stringBytes(5000)})});
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(errors, std::string("[Messages] ERROR: getData: string exceeded 4096 bytes, redefine MAX_STRING_SIZE in "
                                  "header to allow larger value.\n") +
                          COULDNT_READ);
}

TEST_F(GetterTest, ListsNested32DeepAreAccepted)
{
    makeGetter({nestedMixedLists(32)});
    ASSERT_NE(read(), nullptr) << errors;
    EXPECT_EQ(errors,
              "[Messages] WARNING: createMixedArrayList: initial capacity set too low (0), using default of "
              "10\n\n");

    releaseMessageGetter(&getter);
    makeGetter({nestedFixedLists(32)});
    ASSERT_NE(read(), nullptr) << errors;
    ArrayList* list = message->holder->value.listValue;
    for (int level = 1; level < 32; ++level) {
        ASSERT_EQ(list->type, TYPE_ARRAYLIST);
        list = static_cast<ArrayList**>(list->storage)[0];
    }
    EXPECT_EQ(describeList(list), "fixed<4>[int 42]");
}

TEST_F(GetterTest, EmptyAndNegativeMixedCountsGiveAnEmptyList)
{
    makeGetter({hex("0a 01 00 00 00 00  0a 01 fe ff ff ff")});
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(value(), "mixed[]");
    EXPECT_EQ(errors,
              "[Messages] WARNING: createMixedArrayList: initial capacity set too low (0), using default of "
              "10\n\n");
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(value(), "mixed[]");
    EXPECT_EQ(errors,
              "[Messages] WARNING: createMixedArrayList: initial capacity set too low (-2), using default of "
              "10\n\n");
}

TEST_F(GetterTest, ClearDropsEveryBufferedByte)
{
    makeGetter({hex("01 44 02 00"), hex("04 07 00 00 00")});
    ASSERT_NE(read(), nullptr);
    clearMessageGetter(getter);
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(value(), "int 7");
}

class GetRawListTest : public GetterTest {
protected:
    int readRaw(int type)
    {
        free(elements);
        elements = nullptr;
        testing::internal::CaptureStderr();
        int result = getRawList(getter, type, &elements, &count);
        errors = testing::internal::GetCapturedStderr();
        return result;
    }

    void TearDown() override
    {
        free(elements);
        GetterTest::TearDown();
    }

    void* elements = nullptr;
    int count = -1;
};

TEST_F(GetRawListTest, ReadsAFixedListIntoAPlainArray)
{
    makeGetter({hex("0a 00 04 03 00 00 00 01 00 00 00 02 00 00 00 ff ff ff ff  01")});
    ASSERT_EQ(readRaw(TYPE_INT), 0);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(count, 3);
    auto* ints = static_cast<int32_t*>(elements);
    EXPECT_EQ(std::vector<int32_t>(ints, ints + 3), (std::vector<int32_t>{1, 2, -1}));
    // The next message stays buffered.
    EXPECT_EQ(bufferedMessageBytes(getter), 1);
}

TEST_F(GetRawListTest, ReadsStringsAndBytesAndAcceptsAnEmptyList)
{
    makeGetter({concat({hex("0a 00 08 02 00 00 00 61 62 00 00"), hex("0a 00 02"), countBytes(100), Bytes(100, 9),
                        hex("0a 00 06 00 00 00 00")})},
               128);
    ASSERT_EQ(readRaw(TYPE_STRING), 0);
    ASSERT_EQ(count, 2);
    auto** strings = static_cast<char**>(elements);
    EXPECT_STREQ(strings[0], "ab");
    EXPECT_STREQ(strings[1], "");
    free(strings[0]);
    free(strings[1]);

    ASSERT_EQ(readRaw(TYPE_BYTE), 0);
    ASSERT_EQ(count, 100);
    EXPECT_EQ(static_cast<int8_t*>(elements)[99], 9);

    ASSERT_EQ(readRaw(TYPE_FLOAT), 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(elements, nullptr);
}

TEST_F(GetRawListTest, ReadsListsOfLists)
{
    makeGetter({hex("0a 00 0a 02 00 00 00  00 02 01 00 00 00 07  01 01 00 00 00 04 05 00 00 00")});
    ASSERT_EQ(readRaw(TYPE_ARRAYLIST), 0);
    ASSERT_EQ(count, 2);
    auto** lists = static_cast<ArrayList**>(elements);
    EXPECT_EQ(describeList(lists[0]), "fixed<2>[byte 7]");
    EXPECT_EQ(describeList(lists[1]), "mixed[int 5]");
    releaseArrayList(&lists[0]);
    releaseArrayList(&lists[1]);
}

struct RawRefusalCase {
    const char* name;
    Bytes bytes;
    // The element type the caller asks for. It is compared with the type in the message, so cases
    // aimed at a later check have to request the type they send.
    int requested;
    std::string errors;
};

std::string rawWarning(const char* text)
{
    return std::string("[Messages] WARNING: ") + text + "\n";
}

// The cases follow the order in which a list is read: header, marker, element type, count,
// elements. NullElementType requests TYPE_NULL so that the types match and the refusal comes from
// getList. ElementListNested33Deep puts 32 levels inside one outer list, which shows that the list
// read by getRawList counts as a level itself.
const RawRefusalCase RAW_REFUSALS[] = {
    {"NothingReceived", {}, TYPE_INT, rawWarning("getRawList: couldn't read remaining data")},
    {"NotAList", hex("04 01 00 00 00"), TYPE_INT, rawWarning("getRawList: message is not a list!")},
    {"WithFunction", hex("4a 06 00 00 04 01 00 00 00 01 00 00 00"), TYPE_INT,
     rawWarning("getRawList: function not supported with getRawList, use getMessage instead!")},
    {"MixedList", hex("0a 01 00 00 00 00"), TYPE_INT,
     rawWarning("getRawList: cannot receive mixed lists, use getMessage instead!")},
    {"TypeMismatch", hex("0a 00 04 01 00 00 00 01 00 00 00"), TYPE_BYTE,
     "[Messages] ERROR: getRawList: requested type (2) and actual list type (4) don't match!\n"},
    {"TruncatedMarker", hex("0a"), TYPE_INT,
     "[Messages] ERROR: error prefetching byte\n" + rawWarning("getRawList: error getting mixed type")},
    {"TruncatedType", hex("0a 00"), TYPE_INT,
     "[Messages] ERROR: error prefetching byte\n" + rawWarning("getRawList: error getting list type")},
    {"TruncatedCount", hex("0a 00 04 01 00"), TYPE_INT,
     "[Messages] ERROR: error prefetching int\n" + rawWarning("getRawList: error reading num elements")},
    {"TruncatedElements", hex("0a 00 04 02 00 00 00 01 00 00 00"), TYPE_INT,
     "[Messages] ERROR: error prefetching int\n" + rawWarning("getRawList: couldn't read data")},
    {"NullElementType", hex("0a 00 01 01 00 00 00"), TYPE_NULL,
     "[Messages] ERROR: getList: Type 1 unknown or not allowed here\n" + rawWarning("getRawList: couldn't read data")},
    {"NegativeCount", hex("0a 00 04 00 00 00 80"), TYPE_INT,
     "[Messages] ERROR: getList: negative element count -2147483648\n" + rawWarning("getRawList: couldn't read data")},
    {"HugeCount", hex("0a 00 0a ff ff ff 7f"), TYPE_ARRAYLIST,
     "[Messages] ERROR: getList: 2147483647 elements of type 10 exceed the limit of 1048576 bytes\n" +
         rawWarning("getRawList: couldn't read data")},
    {"ElementListNested33Deep", concat({hex("0a 00 0a 01 00 00 00"), withoutHeader(nestedMixedLists(32))}),
     TYPE_ARRAYLIST, TOO_DEEP + rawWarning("getRawList: couldn't read data")},
};

class GetRawListRefusal : public GetRawListTest, public testing::WithParamInterface<RawRefusalCase> {};

TEST_P(GetRawListRefusal, IsReportedAndGivesNoArray)
{
    std::deque<Bytes> chunks;
    if (!GetParam().bytes.empty()) {
        chunks.push_back(GetParam().bytes);
    }
    makeGetter(chunks);
    EXPECT_EQ(readRaw(GetParam().requested), -1);
    EXPECT_EQ(errors, GetParam().errors);
    EXPECT_EQ(elements, nullptr);
    EXPECT_EQ(getter->buffer->position, 0);
}

INSTANTIATE_TEST_SUITE_P(Getter, GetRawListRefusal, testing::ValuesIn(RAW_REFUSALS),
                         [](const testing::TestParamInfo<RawRefusalCase>& param) {
                             return std::string(param.param.name);
                         });

// getMessageNumber writes exactly the requested type's width: a value of that type as it is, a
// narrower integer sign-extended, a float widened; anything wider or of the other kind is refused.
struct NumberCase {
    const char* name;
    // Hex text of the whole message, converted by the test when it runs.
    const char* bytes;
    int requested;
    const char* stored;  // the requested width's bytes, or null when refused
    const char* errors;
};

// Whether a value fits is decided by its type, not its size: the long 1 is refused for an int, and
// the double 1.0 for a float. The accepted cases use values that reveal a wrong conversion: fb is
// -5 and must be filled up with ff, and the float 1.5 (3fc00000) becomes the double
// 3ff8000000000000.
const NumberCase NUMBERS[] = {
    {"IntIntoInt", "44 02 00 78 56 34 12", TYPE_INT, "78 56 34 12", ""},
    {"ByteIntoByte", "02 01", TYPE_BYTE, "01", ""},
    {"ByteIntoIntSignExtended", "02 fb", TYPE_INT, "fb ff ff ff", ""},
    {"ShortIntoLongSignExtended", "03 fe ff", TYPE_LONG, "fe ff ff ff ff ff ff ff", ""},
    {"IntIntoLong", "04 01 00 00 00", TYPE_LONG, "01 00 00 00 00 00 00 00", ""},
    {"FloatIntoDouble", "06 00 00 c0 3f", TYPE_DOUBLE, "00 00 00 00 00 00 f8 3f", ""},
    {"DoubleIntoDouble", "07 00 00 00 00 00 00 02 c0", TYPE_DOUBLE, "00 00 00 00 00 00 02 c0", ""},
    {"LongIntoIntRefused", "05 01 00 00 00 00 00 00 00", TYPE_INT, nullptr,
     "[Messages] ERROR: getMessageNumber: a value of type 5 does not fit type 4\n"},
    {"IntIntoByteRefused", "04 01 00 00 00", TYPE_BYTE, nullptr,
     "[Messages] ERROR: getMessageNumber: a value of type 4 does not fit type 2\n"},
    {"DoubleIntoFloatRefused", "07 00 00 00 00 00 00 f0 3f", TYPE_FLOAT, nullptr,
     "[Messages] ERROR: getMessageNumber: a value of type 7 does not fit type 6\n"},
    {"IntIntoFloatRefused", "04 01 00 00 00", TYPE_FLOAT, nullptr,
     "[Messages] ERROR: getMessageNumber: a value of type 4 does not fit type 6\n"},
    {"FloatIntoIntRefused", "06 00 00 c0 3f", TYPE_INT, nullptr,
     "[Messages] ERROR: getMessageNumber: a value of type 6 does not fit type 4\n"},
    {"StringRefused", "08 61 00", TYPE_INT, nullptr, "[Messages] ERROR: getDataHolderNumber: Type 8 not a number\n"},
    {"NullRefused", "41 03 00", TYPE_BYTE, nullptr, "[Messages] ERROR: getDataHolderNumber: Type 1 not a number\n"},
    {"NoMessage", "09", TYPE_INT, nullptr,
     "[Messages] ERROR: getData: Unknown data type: 9\n[Messages] WARNING: getMessage: couldn't read data\n"},
    {"RequestedTypeNotANumber", "04 01 00 00 00", TYPE_STRING, nullptr,
     "[Messages] ERROR: getMessageNumber: Type 8 not a number\n"},
};

class GetMessageNumber : public GetterTest, public testing::WithParamInterface<NumberCase> {};

TEST_P(GetMessageNumber, WritesOnlyTheRequestedWidth)
{
    const NumberCase& c = GetParam();
    makeGetter({hex(c.bytes)});
    uint8_t variable[16];
    memset(variable, 0xAA, sizeof variable);

    testing::internal::CaptureStderr();
    int result = getMessageNumber(getter, c.requested, variable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);

    Bytes expected(16, 0xAA);
    if (c.stored != nullptr) {
        EXPECT_EQ(result, 0);
        Bytes stored = hex(c.stored);
        std::copy(stored.begin(), stored.end(), expected.begin());
    } else {
        EXPECT_EQ(result, -1);
    }
    EXPECT_EQ(Bytes(variable, variable + 16), expected);
}

INSTANTIATE_TEST_SUITE_P(Getter, GetMessageNumber, testing::ValuesIn(NUMBERS),
                         [](const testing::TestParamInfo<NumberCase>& param) { return std::string(param.param.name); });

}  // namespace
