// SPDX-License-Identifier: Apache-2.0
// The paths the codec takes for speed must give exactly what its plain paths give: strings found
// and copied in blocks of 16 bytes (at every length, at the end of the room, at the end of a page),
// ints taken straight from the buffer, mixed lists whose holders live inside the list's record,
// and holder, message and list records reused from a thread's cache, also when they are released
// on another thread than the one that made them (the sanitizer builds check that nothing leaks
// and that no record is touched after its release).

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec_streams.h"
#include "messages/messages.h"

using namespace codec_test;

namespace {

Bytes intElement(int32_t value)
{
    return concat({hex("04"), countBytes(value)});
}

Bytes stringElement(const std::string& text)
{
    return concat({hex("08"), Bytes(text.begin(), text.end()), hex("00")});
}

// The message [int 7, string text, int 9] with function id 8, and its encoding.
Message* framedString(const std::string& text)
{
    ArrayList* list = createMixedArrayList(3);
    int32_t first = 7;
    int32_t last = 9;
    addToMixedArrayList(list, TYPE_INT, &first);
    addToMixedArrayList(list, TYPE_STRING, text.c_str());
    addToMixedArrayList(list, TYPE_INT, &last);
    Message* message = listMessage(list);
    setMessageFunction(message, 8);
    return message;
}

Bytes framedStringEncoding(const std::string& text)
{
    return concat({hex("4a 08 00 01"), countBytes(3), intElement(7), stringElement(text), intElement(9)});
}

// The daemon's event report, as the kernel listener hands it to the client talker.
constexpr int32_t REPORT_INTS[] = {1, 0x1e000001, 77, 1234, 1000, 1, 2, 3};

Message* report()
{
    ArrayList* list = createMixedArrayList(10);
    for (int32_t value : REPORT_INTS) {
        addToMixedArrayList(list, TYPE_INT, &value);
    }
    addToMixedArrayList(list, TYPE_STRING, "/tmp/watched/file.txt");
    addToMixedArrayList(list, TYPE_STRING, "/usr/bin/cat");
    Message* message = listMessage(list);
    setMessageFunction(message, 8);
    return message;
}

Bytes reportEncoding()
{
    Bytes bytes = concat({hex("4a 08 00 01"), countBytes(10)});
    for (int32_t value : REPORT_INTS) {
        bytes = concat({bytes, intElement(value)});
    }
    return concat({bytes, stringElement("/tmp/watched/file.txt"), stringElement("/usr/bin/cat")});
}

const char* const REPORT_TEXT =
    "mixed[int 1, int 503316481, int 77, int 1234, int 1000, int 1, int 2, int 3, "
    "string \"/tmp/watched/file.txt\", string \"/usr/bin/cat\"]";

// Decodes the bytes, received in pieces of `piece` bytes, into the description of one message;
// the lines written to stderr are kept in `errors`.
std::string decode(const Bytes& bytes, size_t piece, int size, std::string* errors)
{
    ReceivedStream stream;
    stream.chunks = pieces(bytes, piece);
    MessageGetter* getter = memoryGetter(&stream, size);
    testing::internal::CaptureStderr();
    int remaining = -1;
    Message* message = getMessage(getter, &remaining);
    *errors = testing::internal::GetCapturedStderr();
    std::string text = message != nullptr ? describeHolder(message->holder) : "no message";
    if (message != nullptr && remaining != 0) {
        text += " with bytes left";
    }
    if (message != nullptr) {
        releaseMessage(&message);
    }
    releaseMessageGetter(&getter);
    return text;
}

std::vector<size_t> stringLengths()
{
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 80; ++length) {
        lengths.push_back(length);
    }
    // Around 108, the framed message fills a buffer of 128 bytes exactly.
    for (size_t length = 100; length <= 116; ++length) {
        lengths.push_back(length);
    }
    for (size_t length : {127, 128, 129, 1000, 4079, 4080, 4081, 4095, 4096}) {
        lengths.push_back(length);
    }
    return lengths;
}

TEST(FastPathStrings, EveryLengthIsSentAndReadBackExactly)
{
    for (int size : {128, 4096}) {
        for (size_t length : stringLengths()) {
            std::string text(length, 'p');
            for (size_t i = 0; i < length; ++i) {
                text[i] = static_cast<char>('a' + i % 26);
            }
            SentStream stream;
            MessageSender* sender = memorySender(&stream, size);
            Message* message = framedString(text);
            testing::internal::CaptureStderr();
            EXPECT_EQ(sendMessage(sender, message), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            releaseMessage(&message);
            releaseMessageSender(&sender);
            const Bytes expected = framedStringEncoding(text);
            EXPECT_EQ(stream.bytes, expected) << "length " << length << ", buffer " << size;
            if (expected.size() <= static_cast<size_t>(size)) {
                EXPECT_EQ(stream.offered.size(), 1U) << "length " << length << ", buffer " << size;
            }

            const std::string wanted = "mixed[int 7, string \"" + text + "\", int 9]";
            for (size_t piece : {expected.size(), size_t{7}, size_t{1}}) {
                std::string errors;
                EXPECT_EQ(decode(expected, piece, size, &errors), wanted)
                    << "length " << length << ", buffer " << size << ", pieces of " << piece;
                EXPECT_EQ(errors, "");
            }
        }
    }
}

// A string holder keeps its size from when it was made or received, and is sent from it; one
// whose size is not known (a string put in by hand) is searched instead. Both give the same bytes,
// and a received message sent on again gives the bytes it came in.
TEST(FastPathStrings, KeptAndSearchedSizesGiveTheSameBytes)
{
    for (size_t length : stringLengths()) {
        const std::string text(length, 'k');
        const Bytes expected = framedStringEncoding(text);
        auto sent = [](Message* message) {
            SentStream stream;
            MessageSender* sender = memorySender(&stream);
            EXPECT_EQ(sendMessage(sender, message), 0);
            releaseMessageSender(&sender);
            return stream.bytes;
        };
        Message* made = framedString(text);
        DataHolder* holder = mixedArrayHolder(made->holder->value.listValue, 1);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->stringSize, static_cast<int32_t>(length + 1));
        EXPECT_EQ(sent(made), expected) << "kept, length " << length;
        holder->stringSize = 0;
        EXPECT_EQ(sent(made), expected) << "searched, length " << length;
        releaseMessage(&made);

        ReceivedStream stream;
        stream.chunks = pieces(expected, 7);
        MessageGetter* getter = memoryGetter(&stream);
        Message* received = getMessage(getter, nullptr);
        releaseMessageGetter(&getter);
        ASSERT_NE(received, nullptr) << "length " << length;
        holder = mixedArrayHolder(received->holder->value.listValue, 1);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->stringSize, static_cast<int32_t>(length + 1));
        EXPECT_EQ(sent(received), expected) << "received, length " << length;
        releaseMessage(&received);
    }
}

TEST(FastPathStrings, OneByteTooLongIsRefusedOnBothSides)
{
    const std::string text(MAX_STRING_SIZE + 1, 'x');
    SentStream stream;
    MessageSender* sender = memorySender(&stream);
    Message* message = framedString(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendMessage(sender, message), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: MessageSender: string too big (4097 bytes), must be less than MAX_STRING_SIZE "
              "(4096). \n");
    EXPECT_TRUE(stream.offered.empty());
    releaseMessage(&message);
    releaseMessageSender(&sender);

    for (size_t piece : {size_t{5000}, size_t{16}}) {
        std::string errors;
        EXPECT_EQ(decode(framedStringEncoding(text), piece, 4096, &errors), "no message");
        EXPECT_EQ(errors,
                  "[Messages] ERROR: getData: string exceeded 4096 bytes, redefine MAX_STRING_SIZE in header to "
                  "allow larger value.\n[Messages] WARNING: getMessage: couldn't read data\n");
    }
}

// A string whose terminator is the last byte before an inaccessible page: the sender must find it
// without reading past the page, whatever its length and alignment.
TEST(FastPathStrings, StringEndingAtAPageEndIsReadWithinThePage)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<char*>(area);
    ASSERT_EQ(mprotect(bytes + page, page, PROT_NONE), 0);
    for (size_t length = 0; length <= 70; ++length) {
        char* text = bytes + page - 1 - length;
        memset(text, 'q', length);
        text[length] = 0;
        SentStream stream;
        MessageSender* sender = memorySender(&stream);
        ASSERT_EQ(sendRawList(sender, TYPE_STRING, &text, 1), 0) << "length " << length;
        releaseMessageSender(&sender);
        EXPECT_EQ(stream.bytes, concat({hex("0a 00 08"), countBytes(1), Bytes(length, 'q'), hex("00")}))
            << "length " << length;
    }
    munmap(area, 2 * page);
}

TEST(FastPathInts, ReportSplitAnywhereIsReadTheSame)
{
    const Bytes bytes = reportEncoding();
    for (int size : {128, 4096}) {
        for (size_t piece = 1; piece <= bytes.size(); ++piece) {
            std::string errors;
            EXPECT_EQ(decode(bytes, piece, size, &errors), REPORT_TEXT) << "pieces of " << piece;
            EXPECT_EQ(errors, "");
        }
    }
}

TEST(FastPathInts, ReportIsSentInOneCall)
{
    SentStream stream;
    MessageSender* sender = memorySender(&stream);
    Message* message = report();
    EXPECT_EQ(sendMessage(sender, message), 0);
    EXPECT_EQ(stream.bytes, reportEncoding());
    EXPECT_EQ(stream.offered, std::vector<size_t>{85});
    releaseMessage(&message);
    releaseMessageSender(&sender);
}

// The ints before a refused element have been taken straight from the buffer; they are released
// with the list, and the refusal is reported as the plain path reports it.
TEST(FastPathInts, RefusalAfterTakenIntsReleasesThem)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::string errors;
    };
    const std::string couldntRead = "[Messages] WARNING: getMessage: couldn't read data\n";
    const Case cases[] = {
        {"unknown type", concat({hex("0a 01"), countBytes(5), intElement(1), intElement(2), intElement(3), hex("09")}),
         "[Messages] ERROR: getData: Unknown data type: 9\n" + couldntRead},
        {"end of stream in an int",
         concat({hex("0a 01"), countBytes(3), intElement(1), intElement(2), hex("04 01 02")}),
         "[Messages] ERROR: error prefetching int\n" + couldntRead},
        {"end of stream in a string", concat({hex("0a 01"), countBytes(3), intElement(1), hex("08 61 62")}),
         "[Messages] ERROR: error prefetching byte\n" + couldntRead},
        {"end of stream before an element", concat({hex("0a 01"), countBytes(20), intElement(1), intElement(2)}),
         "[Messages] ERROR: error prefetching byte\n" + couldntRead},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.bytes.size(), size_t{3}}) {
            std::string errors;
            EXPECT_EQ(decode(c.bytes, piece, 4096, &errors), "no message") << c.name;
            EXPECT_EQ(errors, c.errors) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(FastPathLists, MixedListOutgrowsItsRecordWithItsElements)
{
    struct Case {
        int32_t initial;
        int32_t added;
        int32_t capacity;
    };
    // 16 holders fit inside a list's record; growth beyond moves them out.
    const Case cases[] = {{3, 40, 48}, {16, 16, 16}, {16, 17, 32}, {17, 18, 34}, {2, 3, 4}};
    for (const Case& c : cases) {
        ArrayList* list = createMixedArrayList(c.initial);
        for (int32_t i = 0; i < c.added; ++i) {
            if (i % 3 == 2) {
                ASSERT_EQ(addToMixedArrayList(list, TYPE_STRING, std::to_string(i).c_str()), 0);
            } else {
                ASSERT_EQ(addToMixedArrayList(list, TYPE_INT, &i), 0);
            }
        }
        EXPECT_EQ(list->count, c.added);
        EXPECT_EQ(list->capacity, c.capacity) << "initial " << c.initial << ", added " << c.added;
        for (int32_t i = 0; i < c.added; ++i) {
            if (i % 3 == 2) {
                EXPECT_STREQ(static_cast<char*>(getFromMixedArray(list, i)), std::to_string(i).c_str());
            } else {
                EXPECT_EQ(*static_cast<int32_t*>(getFromMixedArray(list, i)), i);
            }
        }
        // Sent and read back, the list is the same at every size.
        Message* message = createMessage(TYPE_ARRAYLIST, list);
        const std::string text = describeHolder(message->holder);
        SentStream stream;
        MessageSender* sender = memorySender(&stream);
        ASSERT_EQ(sendMessage(sender, message), 0);
        std::string errors;
        EXPECT_EQ(decode(stream.bytes, stream.bytes.size(), 4096, &errors), text);
        releaseMessageSender(&sender);
        releaseMessage(&message);
        releaseArrayList(&list);
        EXPECT_EQ(list, nullptr);
    }
}

TEST(FastPathLists, HolderSharedWithAnotherListOutlivesItsList)
{
    ArrayList* first = createMixedArrayList(2);
    int32_t value = 41;
    addToMixedArrayList(first, TYPE_INT, &value);
    addToMixedArrayList(first, TYPE_STRING, "kept");
    ArrayList* second = createMixedArrayList(2);
    addDataHolderToMixedArrayList(second, mixedArrayHolder(first, 1));
    releaseArrayList(&first);
    EXPECT_EQ(first, nullptr);
    // Records freed by the first list are handed out again; the shared holder must not be one.
    ArrayList* filler = createMixedArrayList(4);
    for (int32_t i = 0; i < 4; ++i) {
        addToMixedArrayList(filler, TYPE_INT, &i);
    }
    EXPECT_STREQ(static_cast<char*>(getFromMixedArray(second, 0)), "kept");
    EXPECT_EQ(mixedArrayHolder(second, 0)->refCount, 1);
    releaseArrayList(&filler);
    releaseArrayList(&second);
}

// Short strings share blocks of one size that a thread keeps for reuse. A string from elsewhere,
// put into a holder by hand, is shorter than such a block: released, it must be freed and never
// handed out again for a longer string. Every string handed out is checked against the size the
// allocator gives its block.
TEST(FastPathStrings, BlocksFromElsewhereAreNeverReusedForLongerStrings)
{
    for (int round = 0; round < 40; ++round) {
        DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
        holder->type = TYPE_STRING;
        holder->value.stringValue = strdup("ab");
        releaseDataHolder(&holder);
    }
    const std::string text(60, 'L');
    const Bytes bytes = framedStringEncoding(text);
    for (int round = 0; round < 40; ++round) {
        ReceivedStream stream;
        stream.chunks = {bytes};
        MessageGetter* getter = memoryGetter(&stream);
        Message* received = getMessage(getter, nullptr);
        releaseMessageGetter(&getter);
        ASSERT_NE(received, nullptr);
        Message* made = framedString(text);
        for (Message* message : {received, made}) {
            auto* string = static_cast<char*>(getFromMixedArray(message->holder->value.listValue, 1));
            ASSERT_NE(string, nullptr);
            EXPECT_GE(malloc_usable_size(string), text.size() + 1) << "round " << round;
            EXPECT_EQ(std::string(string), text);
        }
        releaseMessage(&received);
        releaseMessage(&made);
    }
}

// Messages made on one thread and released on another, while both threads also make and release
// their own: each thread's cache keeps only what it released, and everything is freed by the end.
TEST(FastPathRecords, RecordsReleasedOnAnotherThreadAreReusedSafely)
{
    const Bytes bytes = reportEncoding();
    std::mutex lock;
    std::vector<Message*> handedOver;
    std::string firstMismatch;
    auto produce = [&]() {
        for (int round = 0; round < 400; ++round) {
            ReceivedStream stream;
            stream.chunks = {bytes};
            MessageGetter* getter = memoryGetter(&stream);
            Message* message = getMessage(getter, nullptr);
            releaseMessageGetter(&getter);
            Message* own = report();
            releaseMessage(&own);
            std::lock_guard<std::mutex> guard(lock);
            handedOver.push_back(message);
        }
    };
    auto consume = [&](int expected) {
        int released = 0;
        while (released < expected) {
            Message* message = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!handedOver.empty()) {
                    message = handedOver.back();
                    handedOver.pop_back();
                }
            }
            if (message == nullptr) {
                std::this_thread::yield();
                continue;
            }
            std::string text = message != nullptr ? describeHolder(message->holder) : "none";
            if (text != REPORT_TEXT && firstMismatch.empty()) {
                firstMismatch = text;
            }
            releaseMessage(&message);
            Message* own = report();
            releaseMessage(&own);
            ++released;
        }
    };
    std::thread producers[] = {std::thread(produce), std::thread(produce)};
    std::thread consumer(consume, 800);
    for (std::thread& producer : producers) {
        producer.join();
    }
    consumer.join();
    EXPECT_EQ(firstMismatch, "");
    EXPECT_TRUE(handedOver.empty());
}

// A thread that releases records after its cache has been emptied at its end (from a destructor
// that runs later) still frees them.
TEST(FastPathRecords, ReleasesDuringThreadExitAreFreed)
{
    struct ReleasedAtExit {
        Message* message = nullptr;
        ~ReleasedAtExit()
        {
            if (message != nullptr) {
                releaseMessage(&message);
            }
        }
    };
    std::thread worker([]() {
        // Made before the thread's first release opens its cache, so destroyed after the cache.
        thread_local ReleasedAtExit late;
        late.message = report();
        Message* first = report();
        releaseMessage(&first);
    });
    worker.join();
    SUCCEED();
}

}  // namespace
