// SPDX-License-Identifier: Apache-2.0
// The wire format in both directions: each message is encoded to exactly its bytes, and the bytes
// decode back to the same value and function id, whether they arrive at once or a byte at a time.

#include <gtest/gtest.h>

#include <string>

#include "codec_streams.h"
#include "messages/messages.h"

using namespace codec_test;

namespace {

// Returns the same message it was given, so a table row can build a message and set its id in one
// expression.
Message* withFunction(Message* message, int id)
{
    setMessageFunction(message, id);
    return message;
}

// Takes the value by copy to give createMessage an address to read from, which a literal in a
// table row does not have.
Message* intMessage(int32_t value)
{
    return createMessage(TYPE_INT, &value);
}

// T must have the width that type stands for, and nothing here checks it. Callers name T
// explicitly because a list such as {1, -2, 3} would otherwise deduce int and give four-byte
// elements to a byte list.
template <typename T>
Message* fixedListMessage(int type, std::initializer_list<T> values)
{
    std::vector<T> elements(values);
    return listMessage(createArrayList(type, elements.data(), static_cast<int32_t>(elements.size())));
}

// One message in both directions. bytes is the encoding as hex text, header its first byte, value
// the text describeHolder gives for the decoded content. decodeStderr is the exact output expected
// while decoding; encoding must print nothing for any row.
struct WireCase {
    const char* name;
    Message* (*build)();
    const char* bytes;
    uint8_t header;
    int16_t functionID;  // looked at only when the header carries the function flag
    const char* value;
    const char* decodeStderr;
};

// Decoding a mixed list with a count of zero prints this, since the list is then created with
// capacity 0. The list still decodes as empty. The builders ask for a capacity above zero, so the
// line belongs to the decoding side only.
const char* const EMPTY_MIXED_WARNING =
    "[Messages] WARNING: createMixedArrayList: initial capacity set too low (0), using default of 10\n\n";

// A message is a header byte, a two-byte function id if the header has 0x40 set, and the value. 44
// 0a 00 db ff ff ff thus reads as an int (4) with a function, id 10, value -37. Function 0 differs
// from no function: the first row sends 41 00 00, the plain null message only 01.
const WireCase WORKED_EXAMPLES[] = {
    {"NullWithFunction0", [] { return withFunction(createMessage(TYPE_NULL, nullptr), 0); }, "41 00 00", 0x41, 0,
     "null", ""},
    {"Int1Function2", [] { return withFunction(intMessage(1), 2); }, "44 02 00 01 00 00 00", 0x44, 2, "int 1", ""},
    {"IntMinus37Function10", [] { return withFunction(intMessage(-37), 10); }, "44 0a 00 db ff ff ff", 0x44, 10,
     "int -37", ""},
    {"NullWithoutFunction", [] { return createMessage(TYPE_NULL, nullptr); }, "01", 0x01, 0, "null", ""},
    {"StringAbcFunction8", [] { return withFunction(createMessage(TYPE_STRING, "abc"), 8); }, "48 08 00 61 62 63 00",
     0x48, 8, "string \"abc\"", ""},
    {"EmptyString", [] { return createMessage(TYPE_STRING, ""); }, "08 00", 0x08, 0, "string \"\"", ""},
    {"FixedIntListFunction6",
     [] {
         // After the id come 00 for a fixed list, 04 for the type shared by the elements and the
         // count 2. The elements follow without type bytes of their own.
         return withFunction(fixedListMessage<int32_t>(TYPE_INT, {1, 2}), 6);
     },
     "4a 06 00 00 04 02 00 00 00 01 00 00 00 02 00 00 00", 0x4a, 6, "fixed<4>[int 1, int 2]", ""},
    {"MixedListFunction6",
     [] {
         // A mixed list starts with 01 and goes straight to its count, as there is no common type
         // to name. Each element carries its own type byte instead: 04 before 5 and 31, 08 before
         // the string, which ends with its terminator and has no length.
         ArrayList* list = createMixedArrayList(3);
         int32_t five = 5;
         int32_t thirtyOne = 31;
         addToMixedArrayList(list, TYPE_INT, &five);
         addToMixedArrayList(list, TYPE_INT, &thirtyOne);
         addToMixedArrayList(list, TYPE_STRING, "/tmp");
         return withFunction(listMessage(list), 6);
     },
     "4a 06 00 01 03 00 00 00 04 05 00 00 00 04 1f 00 00 00 08 2f 74 6d 70 00", 0x4a, 6,
     "mixed[int 5, int 31, string \"/tmp\"]", ""},
    {"FixedListOfTwoLists",
     [] {
         // The type 0a is given once for the whole outer list, so each inner list starts directly
         // with its kind: 00 02 and a count of one for the byte list, 01 and a zero count for the
         // empty mixed one.
         int8_t seven = 7;
         ArrayList* lists[2] = {createArrayList(TYPE_BYTE, &seven, 1), createMixedArrayList(2)};
         Message* message = listMessage(createArrayList(TYPE_ARRAYLIST, lists, 2));
         releaseArrayList(&lists[0]);
         releaseArrayList(&lists[1]);
         return message;
     },
     "0a 00 0a 02 00 00 00 00 02 01 00 00 00 07 01 00 00 00 00", 0x0a, 0, "fixed<10>[fixed<2>[byte 7], mixed[]]",
     EMPTY_MIXED_WARNING},
};

// Every other value encoding, each number type alone and in fixed lists, and nesting.
const WireCase MORE_ENCODINGS[] = {
    {"ByteMinus1",
     [] {
         int8_t v = -1;
         return createMessage(TYPE_BYTE, &v);
     },
     "02 ff", 0x02, 0, "byte -1", ""},
    {"Short",
     [] {
         int16_t v = 0x1234;
         return createMessage(TYPE_SHORT, &v);
     },
     "03 34 12", 0x03, 0, "short 4660", ""},
    {"LongMinus2",
     [] {
         // -2 is fe followed by seven ff, lowest byte first.
         int64_t v = -2;
         return createMessage(TYPE_LONG, &v);
     },
     "05 fe ff ff ff ff ff ff ff", 0x05, 0, "long -2", ""},
    {"Float",
     [] {
         // 1.5 is 0x3fc00000 as a four-byte float, and -2.25 in the next row is 0xc002000000000000
         // as a double. Both are exact in binary, so comparing their decoded text involves no
         // rounding.
         float v = 1.5F;
         return createMessage(TYPE_FLOAT, &v);
     },
     "06 00 00 c0 3f", 0x06, 0, "float 1.5", ""},
    {"Double",
     [] {
         double v = -2.25;
         return createMessage(TYPE_DOUBLE, &v);
     },
     "07 00 00 00 00 00 00 02 c0", 0x07, 0, "double -2.25", ""},
    {"FixedShortList",
     [] {
         return fixedListMessage<int16_t>(TYPE_SHORT, {-1, 2});
     },
     "0a 00 03 02 00 00 00 ff ff 02 00", 0x0a, 0, "fixed<3>[short -1, short 2]", ""},
    {"FixedLongList", [] { return fixedListMessage<int64_t>(TYPE_LONG, {3}); },
     "0a 00 05 01 00 00 00 03 00 00 00 00 00 00 00", 0x0a, 0, "fixed<5>[long 3]", ""},
    {"FixedFloatList", [] { return fixedListMessage<float>(TYPE_FLOAT, {1.5F}); }, "0a 00 06 01 00 00 00 00 00 c0 3f",
     0x0a, 0, "fixed<6>[float 1.5]", ""},
    {"FixedDoubleList", [] { return fixedListMessage<double>(TYPE_DOUBLE, {-2.25}); },
     "0a 00 07 01 00 00 00 00 00 00 00 00 00 02 c0", 0x0a, 0, "fixed<7>[double -2.25]", ""},
    {"FixedByteListFunction7",
     [] {
         return withFunction(fixedListMessage<int8_t>(TYPE_BYTE, {1, -2, 3}), 7);
     },
     "4a 07 00 00 02 03 00 00 00 01 fe 03", 0x4a, 7, "fixed<2>[byte 1, byte -2, byte 3]", ""},
    {"FixedStringList",
     [] {
         // An empty string in a list is nothing but its terminator, so the elements take 61 00 and
         // 00.
         const char* strings[] = {"a", ""};
         return listMessage(createArrayList(TYPE_STRING, strings, 2));
     },
     "0a 00 08 02 00 00 00 61 00 00", 0x0a, 0, "fixed<8>[string \"a\", string \"\"]", ""},
    {"MixedInsideMixed",
     [] {
         // In a mixed list the inner list needs its own 0a before its kind byte. The last 01 is
         // the null element, which consists of its type byte alone.
         ArrayList* inner = createMixedArrayList(2);
         ArrayList* outer = createMixedArrayList(2);
         addToMixedArrayList(outer, TYPE_ARRAYLIST, inner);
         addToMixedArrayList(outer, TYPE_NULL, nullptr);
         releaseArrayList(&inner);
         return listMessage(outer);
     },
     "0a 01 02 00 00 00 0a 01 00 00 00 00 01", 0x0a, 0, "mixed[mixed[], null]", EMPTY_MIXED_WARNING},
    {"FixedListInsideMixedWithFunction99",
     [] {
         // 99 is 63 in hex. The number is free to use as a function id although it is also the
         // type code the encoder refuses, as the two stand in different places.
         int16_t value = 9;
         ArrayList* inner = createArrayList(TYPE_SHORT, &value, 1);
         ArrayList* outer = createMixedArrayList(2);
         addToMixedArrayList(outer, TYPE_ARRAYLIST, inner);
         releaseArrayList(&inner);
         return withFunction(listMessage(outer), 99);
     },
     "4a 63 00 01 01 00 00 00 0a 00 03 01 00 00 00 09 00", 0x4a, 99, "mixed[fixed<3>[short 9]]", ""},
    {"NegativeFunctionId", [] { return withFunction(createMessage(TYPE_NULL, nullptr), -2); }, "41 fe ff", 0x41, -2,
     "null", ""},
};

// The tests on this class run for every row of both tables: one encodes, the other two decode the
// same bytes with different chunking.
class WireFormat : public testing::TestWithParam<WireCase> {
protected:
    // The assertion leaves only this helper, so the calling test goes on to its own checks and
    // releases. Without the function flag the id is not compared, because the wire carried none.
    // Taking the flag off the header leaves the type: 0x44 gives 4.
    void expectDecoded(const Message* message, const WireCase& c)
    {
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->header, c.header);
        if ((c.header & MESSAGE_HAS_FUNCTION) != 0) {
            EXPECT_EQ(message->functionID, c.functionID);
        }
        EXPECT_EQ(getMessageType(message), c.header & ~MESSAGE_HAS_FUNCTION);
        EXPECT_EQ(describeHolder(message->holder), c.value);
    }
};

TEST_P(WireFormat, EncodesToExactlyTheBytesInOneCall)
{
    const WireCase& c = GetParam();
    SentStream stream;
    MessageSender* sender = memorySender(&stream);
    // Built before the capture starts, so only what sendMessage prints counts against the row.
    Message* message = c.build();
    ASSERT_NE(message, nullptr);

    testing::internal::CaptureStderr();
    int result = sendMessage(sender, message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(result, 0);
    EXPECT_EQ(stream.bytes, hex(c.bytes));
    EXPECT_EQ(stream.offered.size(), 1U);
    releaseMessage(&message);
    releaseMessageSender(&sender);
}

TEST_P(WireFormat, DecodesBackFromOneReceive)
{
    const WireCase& c = GetParam();
    ReceivedStream stream{{hex(c.bytes)}};
    MessageGetter* getter = memoryGetter(&stream);

    // Starts at -1 so that the expected 0 can only come from getMessage. The single receive call
    // checked below shows that the getter does not ask for more once the message is complete,
    // which could block on a real connection.
    int remaining = -1;
    testing::internal::CaptureStderr();
    Message* message = getMessage(getter, &remaining);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.decodeStderr);

    expectDecoded(message, c);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(stream.calls, 1);
    releaseMessage(&message);
    releaseMessageGetter(&getter);
}

TEST_P(WireFormat, DecodesBackFromOneByteAtATime)
{
    const WireCase& c = GetParam();
    // Every number, id and string is split across receives, so the decoder must pick up in the
    // middle of a value. The stderr check also shows that the warning for an empty mixed list
    // appears once, not once per receive.
    ReceivedStream stream{pieces(hex(c.bytes), 1)};
    MessageGetter* getter = memoryGetter(&stream, 128);

    int remaining = -1;
    testing::internal::CaptureStderr();
    Message* message = getMessage(getter, &remaining);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.decodeStderr);

    expectDecoded(message, c);
    EXPECT_EQ(remaining, 0);
    EXPECT_TRUE(stream.chunks.empty());
    releaseMessage(&message);
    releaseMessageGetter(&getter);
}

// Names must be unique within a table and contain no spaces, as gtest builds the test names from
// them.
std::string caseName(const testing::TestParamInfo<WireCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, WireFormat, testing::ValuesIn(WORKED_EXAMPLES), caseName);
INSTANTIATE_TEST_SUITE_P(MoreEncodings, WireFormat, testing::ValuesIn(MORE_ENCODINGS), caseName);

// With a non-zero byte order the multi-byte numbers travel most significant byte first, and a
// getter of the same order reads them back.
TEST(WireFormatByteOrder, BigEndianSenderAndGetterAgree)
{
    SentStream sent;
    MessageSender* sender = memorySender(&sent, 4096, BUFFER_BIG_ENDIAN);
    Message* message = withFunction(intMessage(1), 2);
    ASSERT_EQ(sendMessage(sender, message), 0);
    // Only the id and the value turn round; the header is one byte and stays 44. Read in the other
    // order the id bytes 00 02 would give 512.
    EXPECT_EQ(sent.bytes, hex("44 00 02 00 00 00 01"));

    ReceivedStream received{{sent.bytes}};
    MessageGetter* getter = memoryGetter(&received, 4096, BUFFER_BIG_ENDIAN);
    // Null is passed for the remaining count, which a caller may leave out.
    Message* decoded = getMessage(getter, nullptr);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->functionID, 2);
    EXPECT_EQ(describeHolder(decoded->holder), "int 1");

    releaseMessage(&decoded);
    releaseMessage(&message);
    releaseMessageGetter(&getter);
    releaseMessageSender(&sender);
}

// A message with every kind of value, about 600 bytes: a 4096-byte sender writes it in one go,
// a 128-byte one stages and flushes it piece by piece; both must put out the same bytes, in
// either byte order, and a getter of the same order must read back the same value.
Message* everyKindOfValue()
{
    // The capacity of 4 is far below the 54 elements that follow, nine in each of six rounds, so
    // the list has to grow while it is being filled.
    ArrayList* list = createMixedArrayList(4);
    // Each round changes the numbers, so a value taken from the wrong place is noticed. The int
    // stays in range: the largest factor, 6, gives 0x060c1218.
    for (int round = 0; round < 6; ++round) {
        int8_t byteValue = static_cast<int8_t>(-round);
        int16_t shortValue = static_cast<int16_t>(0x1234 + round);
        int32_t intValue = 0x01020304 * (round + 1);
        int64_t longValue = -0x0102030405060708LL + round;
        float floatValue = 1.5F * static_cast<float>(round);
        double doubleValue = -2.25 * round;
        addToMixedArrayList(list, TYPE_NULL, nullptr);
        addToMixedArrayList(list, TYPE_BYTE, &byteValue);
        addToMixedArrayList(list, TYPE_SHORT, &shortValue);
        addToMixedArrayList(list, TYPE_INT, &intValue);
        addToMixedArrayList(list, TYPE_LONG, &longValue);
        addToMixedArrayList(list, TYPE_FLOAT, &floatValue);
        addToMixedArrayList(list, TYPE_DOUBLE, &doubleValue);
        // Switching between an empty and a twelve-character string shifts what follows by
        // different amounts, so values meet the edge of the small buffer at varying offsets.
        addToMixedArrayList(list, TYPE_STRING, round % 2 == 0 ? "" : "/tmp/watched");
        const int16_t shorts[] = {1, -2, 3};
        const int64_t longs[] = {-1, 1LL << 40};
        const double doubles[] = {0.5, -0.25};
        const char* strings[] = {"a", "", "bc"};
        ArrayList* lists[] = {createArrayList(TYPE_SHORT, shorts, 3), createArrayList(TYPE_LONG, longs, 2),
                              createArrayList(TYPE_DOUBLE, doubles, 2), createArrayList(TYPE_STRING, strings, 3),
                              createMixedArrayList(1)};
        // Done before the five lists are put into listOfLists, so the mixed one is complete by
        // then and is not empty, which would bring the capacity warning on decoding.
        addToMixedArrayList(lists[4], TYPE_INT, &intValue);
        ArrayList* listOfLists = createArrayList(TYPE_ARRAYLIST, lists, 5);
        addToMixedArrayList(list, TYPE_ARRAYLIST, listOfLists);
        releaseArrayList(&listOfLists);
        // A reference to the array slot, because releaseArrayList takes the address of the pointer
        // and may clear it.
        for (ArrayList*& element : lists) {
            releaseArrayList(&element);
        }
    }
    Message* message = listMessage(list);
    setMessageFunction(message, 8);
    return message;
}

class WireFormatEncoders : public testing::TestWithParam<uint32_t> {};

TEST_P(WireFormatEncoders, WholeAndPiecewiseEncodingsAgreeAndDecodeBack)
{
    Message* message = everyKindOfValue();
    SentStream whole;
    SentStream piecewise;
    MessageSender* large = memorySender(&whole, 4096, static_cast<int>(GetParam()));
    // The same message goes through both senders in turn, so this also relies on sending leaving a
    // message unchanged.
    MessageSender* small = memorySender(&piecewise, 128, static_cast<int>(GetParam()));
    ASSERT_EQ(sendMessage(large, message), 0);
    ASSERT_EQ(sendMessage(small, message), 0);
    EXPECT_EQ(whole.offered.size(), 1U);
    EXPECT_GT(piecewise.offered.size(), 4U);
    EXPECT_GT(whole.bytes.size(), 500U);
    EXPECT_EQ(whole.bytes, piecewise.bytes);

    // Chunks of 37 bytes do not line up with the element sizes, so values are cut at changing
    // places, and the getter's 128-byte buffer is smaller than the whole message.
    ReceivedStream received{pieces(whole.bytes, 37)};
    MessageGetter* getter = memoryGetter(&received, 128, static_cast<int>(GetParam()));
    Message* decoded = getMessage(getter, nullptr);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->functionID, 8);
    // The two contents are separate objects, so they are compared by their text descriptions and
    // not by pointer.
    EXPECT_EQ(describeHolder(decoded->holder), describeHolder(message->holder));

    releaseMessage(&decoded);
    releaseMessage(&message);
    releaseMessageGetter(&getter);
    releaseMessageSender(&large);
    releaseMessageSender(&small);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, WireFormatEncoders, testing::Values(BUFFER_LITTLE_ENDIAN, BUFFER_BIG_ENDIAN));

// A plain test without a parameter, so it goes through both byte orders itself. Sending the raw
// array takes 7 header bytes and 100 * 4 for the ints, 407 in all, which the small sender cannot
// stage at once.
TEST(WireFormatEncoders, RawListsAgreeWholeAndPiecewise)
{
    std::vector<int32_t> ints(100);
    for (size_t i = 0; i < ints.size(); ++i) {
        // Repeats the index in all four bytes, so each element is distinct and easy to recognise:
        // 5 becomes 0x05050505. The last one, 99, gives 0x63636363, still within the range of
        // int32_t.
        ints[i] = static_cast<int32_t>(i * 0x01010101);
    }
    for (uint32_t order : {BUFFER_LITTLE_ENDIAN, BUFFER_BIG_ENDIAN}) {
        SentStream whole;
        SentStream piecewise;
        MessageSender* large = memorySender(&whole, 4096, static_cast<int>(order));
        MessageSender* small = memorySender(&piecewise, 128, static_cast<int>(order));
        ASSERT_EQ(sendRawList(large, TYPE_INT, ints.data(), 100), 0);
        ASSERT_EQ(sendRawList(small, TYPE_INT, ints.data(), 100), 0);
        EXPECT_EQ(whole.bytes.size(), 407U);
        EXPECT_EQ(whole.bytes, piecewise.bytes);
        releaseMessageSender(&large);
        releaseMessageSender(&small);
    }
}

}  // namespace
