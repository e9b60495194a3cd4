// SPDX-License-Identifier: Apache-2.0
// MessageSender: creation, the hand-over to the callback (whole, in pieces, partial accepts,
// retries, failures), the bounds and refusals of the encoder, and recovery after a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "codec_streams.h"
#include "messages/message_bytes.h"
#include "messages/messages.h"

using namespace codec_test;

namespace {

// Each test gets its own stream, sender and errors. The sender's callback records into stream:
// bytes holds what was accepted, offered the length of each hand-over. A test calls makeSender
// first, then send, and reads the outcome from those fields.
class SenderTest : public testing::Test {
protected:
    void TearDown() override { releaseMessageSender(&sender); }

    // The assertion ends only this helper, so a test whose sender could not be created still runs
    // on after the call.
    void makeSender(int size = 4096)
    {
        sender = memorySender(&stream, size);
        ASSERT_NE(sender, nullptr);
    }

    // Sends the message, keeps what went to stderr in `errors`, and releases the message.
    int send(Message* message)
    {
        // The capture spans sendMessage alone. The message was built before this call and is
        // released after the capture ends, so whatever those steps print stays out of errors. Each
        // call overwrites errors, so it must be checked before the next send.
        testing::internal::CaptureStderr();
        int result = sendMessage(sender, message);
        errors = testing::internal::GetCapturedStderr();
        // This clears only the local copy of the pointer. A caller must not use its message again
        // after send, since the hold it passed in is gone.
        releaseMessage(&message);
        return result;
    }

    Message* stringMessage(const std::string& text) { return createMessage(TYPE_STRING, text.c_str()); }

    Message* byteListMessage(int32_t count)
    {
        // Element i holds the low eight bits of i, so a list longer than 256 repeats: 200 is
        // stored as -56, which travels as c8, and 256 starts again at 0. The vector ends with this
        // function, so the helper relies on the list not needing it afterwards.
        std::vector<int8_t> bytes(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            bytes[static_cast<size_t>(i)] = static_cast<int8_t>(i);
        }
        return listMessage(createArrayList(TYPE_BYTE, bytes.data(), count));
    }

    Bytes byteListEncoding(int32_t count)
    {
        // Builds the expected bytes independently of the encoder: 0a for a list message without
        // function, 00 for a fixed list, 02 for the byte type, then a four-byte count and the
        // elements. That makes 7 + count bytes, for example 27 for 20 elements. The cast wraps in
        // step with byteListMessage.
        Bytes bytes = concat({hex("0a 00 02"), countBytes(count)});
        for (int32_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<uint8_t>(i));
        }
        return bytes;
    }

    SentStream stream;
    MessageSender* sender = nullptr;
    std::string errors;
};

// Pins both sides of the limit: 127 yields null and the error line, 128 yields a sender with one
// reference, exactly that capacity and the given callback.
TEST(SenderCreate, RefusesBuffersBelow128Bytes)
{
    SentStream stream;
    testing::internal::CaptureStderr();
    MessageSender* tooSmall = memorySender(&stream, 127);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: Buffer size must be at least 128 bytes. (4096 recommended)\n");
    EXPECT_EQ(tooSmall, nullptr);

    MessageSender* smallest = memorySender(&stream, 128);
    ASSERT_NE(smallest, nullptr);
    EXPECT_EQ(smallest->refCount, 1);
    EXPECT_EQ(smallest->buffer->capacity, 128);
    EXPECT_EQ(smallest->send, &sendToMemory);
    releaseMessageSender(&smallest);
    EXPECT_EQ(smallest, nullptr);
}

TEST(SenderRelease, NullAddressIsReportedAndSharedSenderSurvives)
{
    testing::internal::CaptureStderr();
    releaseMessageSender(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: releaseMessageSender: NULL!\n");

    SentStream stream;
    MessageSender* sender = memorySender(&stream);
    // Sets the count by hand to stand for a second holder. The first release must then only lower
    // it from 2 to 1 and leave the pointer as it was; the second one drops the last reference and
    // clears the pointer.
    sender->refCount = 2;
    MessageSender* kept = sender;
    releaseMessageSender(&sender);
    EXPECT_EQ(sender, kept);
    EXPECT_EQ(sender->refCount, 1);
    releaseMessageSender(&sender);
    EXPECT_EQ(sender, nullptr);
}

// The staging buffer is used in place: a message that fills it exactly goes out in one call, one
// byte more takes two, and the buffer's storage never changes.
TEST_F(SenderTest, MessageThatFitsGoesOutInOneCallFromTheSameStorage)
{
    // A string message costs its characters plus a header byte and a terminator. 126 characters
    // therefore make exactly 128 bytes and one call, while 127 make 129 bytes and two calls.
    makeSender(128);
    const uint8_t* storage = sender->buffer->data;

    ASSERT_EQ(send(stringMessage(std::string(126, 'x'))), 0);
    EXPECT_EQ(stream.offered, std::vector<size_t>{128});
    EXPECT_EQ(stream.bytes.size(), 128U);

    // Assigning a fresh value empties the records but keeps the object's address, which the
    // sender's callback was given. Replacing the object instead would leave the sender recording
    // elsewhere.
    stream = SentStream{};
    ASSERT_EQ(send(stringMessage(std::string(127, 'x'))), 0);
    EXPECT_EQ(stream.offered.size(), 2U);
    EXPECT_EQ(stream.bytes, concat({hex("08"), Bytes(127, 'x'), hex("00")}));
    EXPECT_EQ(sender->buffer->data, storage);
    EXPECT_EQ(sender->buffer->capacity, 128);
}

// A message larger than the buffer reaches the callback piece by piece, never more than the buffer
// at once; the pieces together are the whole encoding.
TEST_F(SenderTest, LargeMessageIsHandedOverInPiecesThatConcatenateToTheEncoding)
{
    makeSender(128);
    // The encoding is 7 + 1000 = 1007 bytes. Seven full buffers carry only 896, so at least eight
    // calls are needed, hence the bound of more than 7.
    ASSERT_EQ(send(byteListMessage(1000)), 0);
    EXPECT_EQ(errors, "");
    EXPECT_GT(stream.offered.size(), 7U);
    for (size_t length : stream.offered) {
        EXPECT_LE(length, 128U);
    }
    EXPECT_EQ(stream.bytes, byteListEncoding(1000));
}

TEST_F(SenderTest, PartialAcceptsAreResumedAtTheFirstByteNotTaken)
{
    makeSender();
    // The callback now takes at most three bytes a call and reports that shorter count. The sender
    // has to advance by what was taken; starting over would repeat bytes, and moving on by the
    // whole length would lose them.
    stream.acceptAtMost = 3;
    ASSERT_EQ(send(byteListMessage(20)), 0);
    EXPECT_EQ(stream.bytes, byteListEncoding(20));
    // 27 bytes, 3 at a time; each call is offered what is left.
    ASSERT_EQ(stream.offered.size(), 9U);
    // The size checked just above keeps the unsigned subtraction from wrapping: the last index, 8,
    // gives 27 - 24 = 3, the final three bytes.
    for (size_t i = 0; i < stream.offered.size(); ++i) {
        EXPECT_EQ(stream.offered[i], 27 - 3 * i);
    }
}

TEST_F(SenderTest, ZeroReturnsAreRetriedWithTheSameBytes)
{
    makeSender();
    // Two calls accept nothing and the third takes all seven bytes. A zero return is thus no
    // failure, and since nothing was consumed the offered length stays at 7 while the bytes arrive
    // only once.
    stream.zeroReturnsLeft = 2;
    int32_t value = 1;
    Message* message = createMessage(TYPE_INT, &value);
    // Setting a function adds 40 to the header byte, so an int message starts with 44 instead of
    // 04, and puts the two-byte id ahead of the value.
    setMessageFunction(message, 2);
    ASSERT_EQ(send(message), 0);
    EXPECT_EQ(stream.offered, (std::vector<size_t>{7, 7, 7}));
    EXPECT_EQ(stream.bytes, hex("44 02 00 01 00 00 00"));
}

// The bound is inclusive and counts characters without the terminator: 4096 pass, 4097 are
// refused. With header and terminator the accepted message takes 4098 bytes, more than the
// 4096-byte buffer, so the string limit is separate from the buffer size.
TEST_F(SenderTest, StringBoundIsMaxStringSize)
{
    makeSender();
    ASSERT_EQ(send(stringMessage(std::string(4096, 'a'))), 0);
    EXPECT_EQ(stream.bytes, concat({hex("08"), Bytes(4096, 'a'), hex("00")}));

    stream = SentStream{};
    EXPECT_EQ(send(stringMessage(std::string(4097, 'a'))), -1);
    EXPECT_EQ(errors,
              "[Messages] ERROR: MessageSender: string too big (4097 bytes), must be less than MAX_STRING_SIZE "
              "(4096). \n");
    EXPECT_TRUE(stream.offered.empty());
}

// One message the encoder must refuse, with the complete stderr text expected, newline included.
// build is a plain function pointer, so its lambdas can capture nothing, and each test calls it to
// get a message of its own.
struct RefusalCase {
    const char* name;
    Message* (*build)();
    const char* line;
};

// Only the address is used. At namespace scope the captureless lambdas below can take it, and it
// outlives the messages that refer to it.
int opaque = 0;

// Two places refuse a type, and the expected line tells them apart: single values and mixed list
// elements get the "Unknown data type" line, while the element type of a fixed list is turned down
// by sendArray. The numbers in the lines are type codes: 1 null, 8 string, 10 list, 99 arbitrary.
const RefusalCase REFUSALS[] = {
    {"ArbitraryValue", [] { return createMessage(TYPE_ARBITRARY, &opaque); },
     "[Messages] ERROR: MessageSender: Unknown data type 99\n"},
    {"ArbitraryInMixedList",
     [] {
         ArrayList* list = createMixedArrayList(2);
         // A valid int goes in first, so the encoder has already passed good data when it meets
         // the element it refuses. This row shows whether such a half-encoded list is dropped.
         int32_t one = 1;
         addToMixedArrayList(list, TYPE_INT, &one);
         addToMixedArrayList(list, TYPE_ARBITRARY, &opaque);
         return listMessage(list);
     },
     "[Messages] ERROR: MessageSender: Unknown data type 99\n"},
    {"FixedListOfArbitrary",
     [] {
         void* pointers[1] = {&opaque};
         return listMessage(createArrayListByRef(TYPE_ARBITRARY, pointers, 1));
     },
     "[Messages] ERROR: sendArray: Type 99 unknown or not allowed here\n"},
    {"FixedListOfNull",
     [] {
         // Static, so the array still exists when the message is sent, after the lambda has
         // returned.
         static int32_t storage[1];
         return listMessage(createArrayListByRef(TYPE_NULL, storage, 1));
     },
     "[Messages] ERROR: sendArray: Type 1 unknown or not allowed here\n"},
    {"OversizedStringInsideMixedList",
     [] {
         ArrayList* list = createMixedArrayList(2);
         // The limit on strings holds at every place a string can be encoded, so 5000 characters
         // inside a list get the same line as a string message would.
         std::string big(5000, 'b');
         addToMixedArrayList(list, TYPE_STRING, big.c_str());
         return listMessage(list);
     },
     "[Messages] ERROR: MessageSender: string too big (5000 bytes), must be less than MAX_STRING_SIZE (4096). \n"},
    // A fixed-type list may hold null strings and lists; they have no encoding.
    {"NullStringInFixedList",
     [] {
         const char* strings[2] = {"a", "b"};
         ArrayList* list = createArrayList(TYPE_STRING, strings, 2);
         // Replaces "b" with null after the list was built. The index in the expected line counts
         // from 0, and element 0 is a valid string, so the refusal comes partway through the list.
         setValueInArrayList(list, 1, nullptr);
         return listMessage(list);
     },
     "[Messages] ERROR: sendArray: element 1 of type 8 is NULL\n"},
    {"NullListInFixedList",
     [] {
         static ArrayList* lists[1] = {nullptr};
         return listMessage(createArrayListByRef(TYPE_ARRAYLIST, lists, 1));
     },
     "[Messages] ERROR: sendArray: element 0 of type 10 is NULL\n"},
};

// Joins the fixture's stream and sender helpers with the parameter. Each TEST_P on this class runs
// once for every row of REFUSALS, with a fresh fixture each time.
class SenderRefusal : public SenderTest, public testing::WithParamInterface<RefusalCase> {};

// A refused message sends nothing when it fits the buffer, and the next message goes out alone.
TEST_P(SenderRefusal, RefusesWithItsLineAndTheNextMessageGoesOutAlone)
{
    makeSender();
    Message* message = GetParam().build();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(send(message), -1);
    EXPECT_EQ(errors, GetParam().line);
    EXPECT_TRUE(stream.offered.empty());

    // A null message is the single byte 01, so anything left in the staging buffer by the refused
    // message would show up in front of it.
    ASSERT_EQ(send(createMessage(TYPE_NULL, nullptr)), 0);
    EXPECT_EQ(stream.bytes, hex("01"));
}

// Encoding into a caller's memory refuses the same messages with the same lines, writes nothing
// through the callback, and leaves the sender ready for the next message.
TEST_P(SenderRefusal, IsRefusedTheSameWhenEncodedIntoMemory)
{
    makeSender();
    Message* message = GetParam().build();
    ASSERT_NE(message, nullptr);
    // Large enough even for the 5000-character string, so lack of room cannot be what stops the
    // encoding. The result must be -1, the value for a refusal, and not 0, which encodeMessageInto
    // gives when the room is too short.
    Bytes destination(8192, 0xee);
    testing::internal::CaptureStderr();
    EXPECT_EQ(encodeMessageInto(sender, message, destination.data(), destination.size()), -1);
    errors = testing::internal::GetCapturedStderr();
    releaseMessage(&message);
    EXPECT_EQ(errors, GetParam().line);
    EXPECT_TRUE(stream.offered.empty());

    ASSERT_EQ(send(createMessage(TYPE_NULL, nullptr)), 0);
    EXPECT_EQ(stream.bytes, hex("01"));
}

// gtest appends this to the test name, so the names in REFUSALS must be unique and made of
// letters, digits or underscores, without spaces.
std::string refusalName(const testing::TestParamInfo<RefusalCase>& info)
{
    return info.param.name;
}

// This also covers the SenderRefusal test defined further down: gtest pairs tests with their
// parameters when the program starts, not at this line.
INSTANTIATE_TEST_SUITE_P(Sender, SenderRefusal, testing::ValuesIn(REFUSALS), refusalName);

// Into memory a message gives the bytes sendMessage sends, in either byte order and whatever its
// size; a room one byte short gets nothing written past it and no line, and the sender goes on.
TEST(SenderIntoMemory, WritesWhatSendMessageSendsOrNothingWhenShort)
{
    struct Case {
        const char* name;
        Message* (*build)();
    };
    const Case cases[] = {
        {"null", [] { return createMessage(TYPE_NULL, nullptr); }},
        {"int with function",
         [] {
             int32_t value = -5;
             Message* message = createMessage(TYPE_INT, &value);
             // 300 is 0x012c, whose two bytes differ, so an id written in the wrong byte order
             // would not go unnoticed.
             setMessageFunction(message, 300);
             return message;
         }},
        {"report",
         [] {
             ArrayList* list = createMixedArrayList(4);
             int32_t value = 0x01020304;
             int64_t wide = -2;
             addToMixedArrayList(list, TYPE_INT, &value);
             addToMixedArrayList(list, TYPE_LONG, &wide);
             addToMixedArrayList(list, TYPE_STRING, "/tmp/watched/file.txt");
             addToMixedArrayList(list, TYPE_NULL, nullptr);
             Message* message = listMessage(list);
             setMessageFunction(message, 8);
             return message;
         }},
        {"ints and short strings",
         [] {
             ArrayList* list = createMixedArrayList(5);
             for (int32_t value : {1, -7, 0x1e000001}) {
                 addToMixedArrayList(list, TYPE_INT, &value);
             }
             addToMixedArrayList(list, TYPE_STRING, "/tmp/watched/file.txt");
             // 63 characters here and 64 in the next case lie on either side of the length at
             // which that case's name says the short path ends. The temporary string lives until
             // the call returns, so its c_str() stays valid for the add.
             addToMixedArrayList(list, TYPE_STRING, std::string(63, 'x').c_str());
             Message* message = listMessage(list);
             setMessageFunction(message, 8);
             return message;
         }},
        {"a string too long for the short path",
         [] {
             ArrayList* list = createMixedArrayList(2);
             int32_t value = 3;
             addToMixedArrayList(list, TYPE_INT, &value);
             addToMixedArrayList(list, TYPE_STRING, std::string(64, 'y').c_str());
             return listMessage(list);
         }},
        {"longer than the staging buffer",
         [] {
             // 7 + 3000 * 4 = 12007 bytes, about three times the 4096-byte staging buffer, yet it
             // must reach the caller's memory without a single call of the callback.
             std::vector<int32_t> ints(3000, 7);
             return listMessage(createArrayList(TYPE_INT, ints.data(), 3000));
         }},
    };
    for (int order : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            SentStream stream;
            MessageSender* sender = memorySender(&stream, 4096, order);
            Message* message = c.build();
            ASSERT_EQ(sendMessage(sender, message), 0);
            const Bytes expected = stream.bytes;
            // Emptied after the copy was taken, so that the later check on offered proves that
            // encoding into memory made no callback call, and the final send starts from an empty
            // record.
            stream.bytes.clear();
            stream.offered.clear();

            // The 16 extra bytes of 0xee are a guard behind the room. The encoder is told only the
            // exact size, which must be enough, and the guard must come back unchanged.
            Bytes destination(expected.size() + 16, 0xee);
            testing::internal::CaptureStderr();
            EXPECT_EQ(encodeMessageInto(sender, message, destination.data(), expected.size()),
                      static_cast<int>(expected.size()));
            EXPECT_EQ(Bytes(destination.begin(), destination.begin() + static_cast<ptrdiff_t>(expected.size())),
                      expected);
            EXPECT_EQ(Bytes(destination.begin() + static_cast<ptrdiff_t>(expected.size()), destination.end()),
                      Bytes(16, 0xee));

            // Every room too short, down to none: nothing is written past it.
            for (size_t room = expected.size(); room-- > 0;) {
                // The loop tests room before lowering it, so the body sees size - 1 down to 0; a
                // one-byte message runs once, with no room at all. The guard keeps the vector
                // non-empty even then, so data() can be passed.
                Bytes shortRoom(room + 16, 0xee);
                EXPECT_EQ(encodeMessageInto(sender, message, shortRoom.data(), room), 0) << "room " << room;
                EXPECT_EQ(Bytes(shortRoom.begin() + static_cast<ptrdiff_t>(room), shortRoom.end()), Bytes(16, 0xee))
                    << "room " << room;
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_TRUE(stream.offered.empty());

            // After all the attempts cut short, the same message must still go out unchanged,
            // which shows that none of them left bytes behind in the sender.
            ASSERT_EQ(sendMessage(sender, message), 0);
            EXPECT_EQ(stream.bytes, expected);
            releaseMessage(&message);
            releaseMessageSender(&sender);
        }
    }
}

// A MessageBytes buffer gets, after what it held, the bytes sendMessage sends: straight into its
// free tail, a free tail longer than the least room, or in pieces through the staging buffer for
// a message longer than both; in either byte order.
TEST(MessageBytesAppend, AppendsWhatSendMessageSendsAfterWhatWasThere)
{
    // The inner lambda copies count because it is called after ints has returned. A lambda with a
    // capture does not convert to a function pointer, which is why build is a std::function in
    // this table.
    const auto ints = [](size_t count) {
        return [count] {
            std::vector<int32_t> values(count, 0x01020304);
            Message* message = listMessage(createArrayList(TYPE_INT, values.data(), static_cast<int>(count)));
            setMessageFunction(message, 8);
            return message;
        };
    };
    struct Case {
        const char* name;
        std::function<Message*()> build;
        size_t reserved;  // capacity beyond what is held before the append
    };
    // With a function id the list header takes 9 bytes, so the cases are 13, 809, 2409 and 12009
    // bytes long. The third one reserves 4096 bytes so that its message fits behind the held
    // bytes; the last exceeds the staging buffer as well.
    const Case cases[] = {
        {"a confirmation", ints(1), 0},
        {"within the least room", ints(200), 0},
        {"past the least room, within the free tail", ints(600), 4096},
        {"past the least room and the staging buffer", ints(3000), 0},
    };
    for (int order : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            SentStream stream;
            // Two senders of equal size and byte order encode the same message: this one records
            // the expected bytes in stream, the other one writes through appendToMessageBytes.
            MessageSender* reference = memorySender(&stream, 4096, order);
            Message* message = c.build();
            ASSERT_EQ(sendMessage(reference, message), 0);

            MessageSender* sender = createMessageSender(4096, order, appendToMessageBytes);
            MessageBytes bytes{0xaa, 0xbb, 0xcc};
            bytes.reserve(bytes.size() + c.reserved);
            testing::internal::CaptureStderr();
            // Success is 0 here, not a length as with encodeMessageInto; the growth of bytes tells
            // how much was added.
            EXPECT_EQ(appendMessage(sender, message, &bytes), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            Bytes expected(3 + stream.bytes.size());
            expected[0] = 0xaa;
            expected[1] = 0xbb;
            expected[2] = 0xcc;
            std::copy(stream.bytes.begin(), stream.bytes.end(), expected.begin() + 3);
            EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
            releaseMessage(&message);
            releaseMessageSender(&sender);
            releaseMessageSender(&reference);
        }
    }
}

// What sendMessage refuses is refused with its line, and what the buffer held stays as it was.
TEST_P(SenderRefusal, IsRefusedTheSameWhenAppendedToMessageBytes)
{
    // Uses an appender of its own in place of the fixture's sender, because the target here is a
    // MessageBytes and not the recording stream. The one byte held beforehand shows that a refusal
    // neither adds to the buffer nor clears it.
    Message* message = GetParam().build();
    ASSERT_NE(message, nullptr);
    MessageSender* appender = createMessageSender(4096, 0, appendToMessageBytes);
    MessageBytes bytes{0xaa};
    testing::internal::CaptureStderr();
    EXPECT_EQ(appendMessage(appender, message, &bytes), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes{0xaa});
    releaseMessage(&message);
    releaseMessageSender(&appender);
}

TEST_F(SenderTest, CallbackFailureOnTheFinishedMessageIsReportedAndTheSenderStaysUsable)
{
    makeSender();
    // Calls are counted from 0, so the first hand-over fails and the next message gets through
    // with the setting unchanged.
    stream.failOnCall = 0;
    EXPECT_EQ(send(createMessage(TYPE_NULL, nullptr)), -1);
    EXPECT_EQ(errors, "[Messages] WARNING: sendMessage: error sending data\n");

    int32_t value = -37;
    Message* message = createMessage(TYPE_INT, &value);
    setMessageFunction(message, 10);
    ASSERT_EQ(send(message), 0);
    // -37 is 0xffffffdb, sent lowest byte first. The 01 of the failed message must not come before
    // the 44.
    EXPECT_EQ(stream.bytes, hex("44 0a 00 db ff ff ff"));
}

// With a 128-byte buffer a byte run goes in chunks of 32: 7 header bytes and three chunks are
// staged, then the fourth chunk needs a flush, which fails with 904 of the 1000 bytes unwritten.
// Of a list of ints, 7 + 30 * 4 bytes go out in the first piece before the second flush fails.
TEST_F(SenderTest, CallbackFailureWhileMakingRoomNamesWhatWasBeingWritten)
{
    makeSender(128);
    stream.failOnCall = 0;
    EXPECT_EQ(send(byteListMessage(1000)), -1);
    EXPECT_EQ(errors, "[Messages] ERROR: error prewriting 904 bytes\n");

    // A fresh stream also resets the call count, so 1 now means the second hand-over of this list.
    stream = SentStream{};
    stream.failOnCall = 1;
    // After 30 ints the buffer holds 127 bytes, and another int would need 131. An int is not
    // split between pieces, so the first piece ends one byte short of the buffer.
    std::vector<int32_t> ints(100, 7);
    ArrayList* list = createArrayList(TYPE_INT, ints.data(), 100);
    EXPECT_EQ(send(listMessage(list)), -1);
    EXPECT_EQ(errors, "[Messages] ERROR: error prewriting int\n");
    // The first piece was already handed over before the failure.
    EXPECT_EQ(stream.bytes.size(), 127U);

    stream = SentStream{};
    ASSERT_EQ(send(byteListMessage(3)), 0);
    EXPECT_EQ(stream.bytes, byteListEncoding(3));
}

TEST_F(SenderTest, EmptyFixedListIsItsHeaderAndAZeroCount)
{
    makeSender();
    // The 4 passed here does not reach the wire: the 04 in the expected bytes is the int type, and
    // the count that follows is zero.
    ArrayList* list = createEmptyArrayList(TYPE_INT, 4);
    ASSERT_EQ(send(listMessage(list)), 0);
    EXPECT_EQ(stream.bytes, hex("0a 00 04 00 00 00 00"));
}

// Nesting has no bound on the sending side: the daemon builds its own lists.
TEST_F(SenderTest, DeeplyNestedMixedListsAreEncodedLevelByLevel)
{
    makeSender();
    ArrayList* list = createMixedArrayList(1);
    // Wraps the list 39 times, which makes 40 levels. Once outer has it, the loop gives up its own
    // hold and goes on with outer, so a single release of the message at the end frees the chain.
    for (int level = 1; level < 40; ++level) {
        ArrayList* outer = createMixedArrayList(1);
        addToMixedArrayList(outer, TYPE_ARRAYLIST, list);
        releaseArrayList(&list);
        list = outer;
    }
    ASSERT_EQ(send(listMessage(list)), 0);
    Bytes expected = hex("0a");
    // Each of the 39 outer lists adds 01 for mixed, a count of one and 0a for the list type of its
    // element. The innermost adds only 01 and a zero count, for 1 + 39 * 6 + 5 = 240 bytes in all.
    for (int level = 1; level < 40; ++level) {
        expected = concat({expected, hex("01 01 00 00 00 0a")});
    }
    expected = concat({expected, hex("01 00 00 00 00")});
    EXPECT_EQ(stream.bytes, expected);
}

TEST_F(SenderTest, RawListIsAListMessageWithoutFunction)
{
    makeSender();
    const int16_t shorts[] = {1, -1};
    testing::internal::CaptureStderr();
    ASSERT_EQ(sendRawList(sender, TYPE_SHORT, shorts, 2), 0);
    const char* strings[] = {"ab", "c"};
    ASSERT_EQ(sendRawList(sender, TYPE_STRING, strings, 2), 0);
    // A null pointer is accepted because the count is zero. The stream is not reset between the
    // three calls, so the bytes below are all three messages in a row, each handed over in one
    // call.
    ASSERT_EQ(sendRawList(sender, TYPE_BYTE, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stream.bytes, hex("0a 00 03 02 00 00 00 01 00 ff ff"
                                "0a 00 08 02 00 00 00 61 62 00 63 00"
                                "0a 00 02 00 00 00 00"));
    EXPECT_EQ(stream.offered.size(), 3U);
}

TEST_F(SenderTest, RawListFailuresAreReported)
{
    makeSender();
    const int32_t ints[] = {1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendRawList(sender, TYPE_ARBITRARY, ints, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: sendArray: Type 99 unknown or not allowed here\n");
    EXPECT_TRUE(stream.offered.empty());

    // The refused list never reached the callback, so the next hand-over is still call 0. The
    // warning names sendRawList, which tells this failure from one in sendMessage.
    stream.failOnCall = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendRawList(sender, TYPE_INT, ints, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: sendRawList: error sending data\n");
}

TEST_F(SenderTest, SendValueBuildsAMessageWithoutFunction)
{
    makeSender();
    int32_t value = 0x01020304;
    ASSERT_EQ(sendValue(sender, TYPE_INT, &value), 0);
    EXPECT_EQ(stream.bytes, hex("04 04 03 02 01"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(sendValue(sender, TYPE_INT, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: createMessage: Cannot create message of type 4 with NULL value!\n");

    // The number of calls so far is the index of the next one, so the string's hand-over fails.
    // The null value before it was refused while its message was being created and made no call.
    stream.failOnCall = static_cast<int>(stream.offered.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendValue(sender, TYPE_STRING, "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: sendMessage: error sending data\n");
}

}  // namespace
