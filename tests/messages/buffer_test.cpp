// SPDX-License-Identifier: Apache-2.0
#include "messages/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr free the buffer through releaseBuffer, also when an ASSERT leaves the test
// early. unique_ptr doesn't call its deleter for a null pointer, so release of null needs its own
// direct test.
struct BufferDeleter {
    void operator()(Buffer* buffer) const { releaseBuffer(buffer); }
};
using BufferPtr = std::unique_ptr<Buffer, BufferDeleter>;

BufferPtr makeBuffer(int32_t capacity, uint32_t order = BUFFER_LITTLE_ENDIAN)
{
    return BufferPtr(createBuffer(capacity, order));
}

std::vector<uint8_t> bytesOf(const Buffer* buffer, int32_t from, int32_t to)
{
    return std::vector<uint8_t>(buffer->data + from, buffer->data + to);
}

// Position, limit, mark and bytes: what a failed operation must leave untouched.
struct Snapshot {
    int32_t position;
    int32_t limit;
    int32_t mark;
    std::vector<uint8_t> bytes;

    explicit Snapshot(const Buffer* buffer)
        : position(buffer->position),
          limit(buffer->limit),
          mark(buffer->mark),
          bytes(bytesOf(buffer, 0, buffer->capacity))
    {}

    // Compares member by member, the vector by content. A field added to the struct joins the
    // comparison by itself, but the constructor must fill it.
    bool operator==(const Snapshot&) const = default;
};

TEST(ABuffer, StartsEmptyWithTheWholeCapacityWritable)
{
    BufferPtr buffer = makeBuffer(16, BUFFER_BIG_ENDIAN);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->order, BUFFER_BIG_ENDIAN);
    EXPECT_EQ(buffer->nativeOrder, 0u);
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->capacity, 16);
    EXPECT_EQ(buffer->limit, 16);
    EXPECT_EQ(buffer->mark, -1);
    EXPECT_EQ(defaultByteOrder(), 0u);
}

TEST(ABuffer, RefusesANegativeCapacitySilently)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(createBuffer(-1, BUFFER_LITTLE_ENDIAN), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ABuffer, ReleaseOfNullDoesNothing)
{
    testing::internal::CaptureStderr();
    releaseBuffer(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every typed value in both byte orders: the exact bytes stored, and the value read back.
struct OrderCase {
    const char* name;
    // Size of the value in bytes, used to predict the position after the put and the range to
    // compare.
    int width;
    std::function<Buffer*(Buffer*)> put;
    // Reads the value and compares it inside the callback, so cases with different value types fit
    // in one table.
    std::function<bool(Buffer*)> getMatches;
    // Only the little-endian bytes are listed; the test reverses them to get the big-endian
    // expectation.
    std::vector<uint8_t> littleEndian;
};

std::vector<OrderCase> orderCases()
{
    return {
        {"short",
         2,
         [](Buffer* b) { return putShort(b, 0x0102); },
         [](Buffer* b) {
             int16_t v = 0;
             return getShort(b, &v) == 0 && v == 0x0102;
         },
         {0x02, 0x01}},
        {"int",
         4,
         [](Buffer* b) { return putInt(b, 1); },
         [](Buffer* b) {
             int32_t v = 0;
             return getInt(b, &v) == 0 && v == 1;
         },
         {0x01, 0x00, 0x00, 0x00}},
        {"negative int",
         4,
         [](Buffer* b) { return putInt(b, -2); },
         [](Buffer* b) {
             int32_t v = 0;
             return getInt(b, &v) == 0 && v == -2;
         },
         {0xfe, 0xff, 0xff, 0xff}},
        {"long",
         8,
         [](Buffer* b) { return putLong(b, 0x0102030405060708LL); },
         [](Buffer* b) {
             int64_t v = 0;
             return getLong(b, &v) == 0 && v == 0x0102030405060708LL;
         },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"float",
         4,
         [](Buffer* b) { return putFloat(b, 1.0f); },
         [](Buffer* b) {
             float v = 0;
             return getFloat(b, &v) == 0 && v == 1.0f;
         },
         {0x00, 0x00, 0x80, 0x3f}},
        {"double",
         8,
         [](Buffer* b) { return putDouble(b, -2.5); },
         [](Buffer* b) {
             double v = 0;
             return getDouble(b, &v) == 0 && v == -2.5;
         },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0}},
    };
}

TEST(ABuffer, StoresEachValueInTheByteOrderItNamesAndReadsItBack)
{
    for (const OrderCase& c : orderCases()) {
        for (uint32_t order : {BUFFER_LITTLE_ENDIAN, BUFFER_BIG_ENDIAN}) {
            SCOPED_TRACE(std::string(c.name) + (order == 0 ? " little-endian" : " big-endian"));
            BufferPtr buffer = makeBuffer(16, order);
            // One byte in front, so that the value lies unaligned.
            ASSERT_NE(putChar(buffer.get(), 0x7f), nullptr);
            ASSERT_EQ(c.put(buffer.get()), buffer.get());
            EXPECT_EQ(buffer->position, 1 + c.width);
            std::vector<uint8_t> expected = c.littleEndian;
            if (order != BUFFER_LITTLE_ENDIAN) {
                std::reverse(expected.begin(), expected.end());
            }
            EXPECT_EQ(bytesOf(buffer.get(), 1, 1 + c.width), expected);

            flipBuffer(buffer.get());
            int8_t first = 0;
            ASSERT_EQ(getChar(buffer.get(), &first), 0);
            EXPECT_EQ(first, 0x7f);
            EXPECT_TRUE(c.getMatches(buffer.get()));
            EXPECT_EQ(buffer->position, buffer->limit);
        }
    }
}

TEST(ABuffer, ReadsBigEndianBytesWrittenByHand)
{
    BufferPtr buffer = makeBuffer(4, BUFFER_BIG_ENDIAN);
    const uint8_t wire[] = {0x00, 0x00, 0x00, 0x01};
    ASSERT_NE(putBytes(buffer.get(), wire, 4), nullptr);
    flipBuffer(buffer.get());
    int32_t value = 0;
    ASSERT_EQ(getInt(buffer.get(), &value), 0);
    EXPECT_EQ(value, 1);
}

TEST(ABuffer, FollowsAChangeOfOrder)
{
    BufferPtr buffer = makeBuffer(4);
    EXPECT_EQ(setBufferOrder(buffer.get(), BUFFER_BIG_ENDIAN), buffer.get());
    putShort(buffer.get(), 0x0102);
    setBufferOrder(buffer.get(), BUFFER_LITTLE_ENDIAN);
    putShort(buffer.get(), 0x0102);
    EXPECT_EQ(bytesOf(buffer.get(), 0, 4), (std::vector<uint8_t>{0x01, 0x02, 0x02, 0x01}));
}

// Each fixed-width operation one byte short of room: its own line, and nothing changed.
struct ShortRoomCase {
    // The full stderr output expected, including the newline. It also labels the case in failure
    // traces.
    const char* line;
    // Bytes the operation needs; the test offers one fewer.
    int width;
    std::function<bool(Buffer*)> fails;
};

TEST(ABuffer, RefusesAValueThatDoesNotFitWithItsLineAndChangesNothing)
{
    const std::vector<ShortRoomCase> cases = {
        {"[Messages] ERROR: putDouble(): less than 8 bytes remaining\n", 8,
         [](Buffer* b) { return putDouble(b, 1.0) == nullptr; }},
        {"[Messages] ERROR: putFloat(): less than 4 bytes remaining\n", 4,
         [](Buffer* b) { return putFloat(b, 1.0f) == nullptr; }},
        {"[Messages] ERROR: putLong(): less than 8 bytes remaining\n", 8,
         [](Buffer* b) { return putLong(b, 1) == nullptr; }},
        {"[Messages] ERROR: putInt(): less than 4 bytes remaining\n", 4,
         [](Buffer* b) { return putInt(b, 1) == nullptr; }},
        {"[Messages] ERROR: putShort(): less than 2 bytes remaining\n", 2,
         [](Buffer* b) { return putShort(b, 1) == nullptr; }},
        {"[Messages] ERROR: putChar(): not enough room\n", 1, [](Buffer* b) { return putChar(b, 1) == nullptr; }},
        {"[Messages] ERROR: getDouble(): less than 8 bytes remaining\n", 8,
         [](Buffer* b) {
             double v = 7;
             return getDouble(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: getFloat(): less than 4 bytes remaining\n", 4,
         [](Buffer* b) {
             float v = 7;
             return getFloat(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: getLong(): less than 8 bytes remaining\n", 8,
         [](Buffer* b) {
             int64_t v = 7;
             return getLong(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: getInt(): less than 4 bytes remaining\n", 4,
         [](Buffer* b) {
             int32_t v = 7;
             return getInt(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: getShort(): less than 2 bytes remaining\n", 2,
         [](Buffer* b) {
             int16_t v = 7;
             return getShort(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: getChar(): pos at limit\n", 1,
         [](Buffer* b) {
             int8_t v = 7;
             return getChar(b, &v) == -1 && v == 7;
         }},
        {"[Messages] ERROR: putChar(): not enough room in buffer!\n", 3,
         [](Buffer* b) {
             const char bytes[3] = {1, 2, 3};
             return putBytes(b, bytes, 3) == nullptr;
         }},
    };
    for (const ShortRoomCase& c : cases) {
        SCOPED_TRACE(c.line);
        BufferPtr buffer = makeBuffer(16);
        // A region of width - 1 bytes at positions 5.. with a mark, filled with a pattern.
        for (int i = 0; i < 16; ++i) {
            buffer->data[i] = static_cast<uint8_t>(0xa0 + i);
        }
        setBufferLimit(buffer.get(), 5 + c.width - 1);
        setBufferPosition(buffer.get(), 5);
        markBuffer(buffer.get());
        const Snapshot before(buffer.get());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.fails(buffer.get()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_TRUE(Snapshot(buffer.get()) == before);
    }
}

TEST(ABuffer, PutsAShortIntoExactlyTwoRemainingBytes)
{
    BufferPtr buffer = makeBuffer(4);
    setBufferPosition(buffer.get(), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(putShort(buffer.get(), 9), buffer.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(buffer->limit - buffer->position, 0);
}

TEST(ABuffer, FlipsToTheWrittenRegionAndCompactsTheUnreadBytesToTheFront)
{
    BufferPtr buffer = makeBuffer(16);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    putBytes(buffer.get(), bytes, 5);
    markBuffer(buffer.get());
    EXPECT_EQ(flipBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->limit, 5);
    EXPECT_EQ(buffer->mark, -1);

    int8_t skipped = 0;
    getChar(buffer.get(), &skipped);
    getChar(buffer.get(), &skipped);
    markBuffer(buffer.get());
    EXPECT_EQ(compactBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 3);
    EXPECT_EQ(buffer->limit, 16);
    EXPECT_EQ(buffer->mark, -1);
    EXPECT_EQ(bytesOf(buffer.get(), 0, 3), (std::vector<uint8_t>{3, 4, 5}));
}

TEST(ABuffer, CompactsNothingRemainingToAnEmptyBuffer)
{
    BufferPtr buffer = makeBuffer(8);
    const uint8_t bytes[3] = {7, 8, 9};
    putBytes(buffer.get(), bytes, 3);
    flipBuffer(buffer.get());
    setBufferPosition(buffer.get(), 3);
    compactBuffer(buffer.get());
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->limit, 8);
    EXPECT_EQ(bytesOf(buffer.get(), 0, 3), (std::vector<uint8_t>{7, 8, 9}));
}

TEST(ABuffer, ClearsAndRewinds)
{
    BufferPtr buffer = makeBuffer(8);
    setBufferLimit(buffer.get(), 6);
    setBufferPosition(buffer.get(), 4);
    markBuffer(buffer.get());
    EXPECT_EQ(rewindBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->limit, 6);
    EXPECT_EQ(buffer->mark, -1);

    setBufferPosition(buffer.get(), 4);
    markBuffer(buffer.get());
    EXPECT_EQ(clearBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->limit, 8);
    EXPECT_EQ(buffer->mark, -1);
}

TEST(ABuffer, RefusesAResetWhenEveryRegionMoveHasDroppedTheMark)
{
    const std::vector<std::pair<const char*, Buffer* (*)(Buffer*)>> moves = {
        {"create", nullptr},      {"clear", clearBuffer},     {"flip", flipBuffer},
        {"rewind", rewindBuffer}, {"compact", compactBuffer},
    };
    for (const auto& [name, move] : moves) {
        SCOPED_TRACE(name);
        BufferPtr buffer = makeBuffer(8);
        if (move != nullptr) {
            setBufferPosition(buffer.get(), 2);
            markBuffer(buffer.get());
            move(buffer.get());
        }
        const int32_t position = buffer->position;
        testing::internal::CaptureStderr();
        EXPECT_EQ(resetBuffer(buffer.get()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: resetBuffer: mark hasn't been set!\n");
        EXPECT_EQ(buffer->position, position);
    }
}

TEST(ABuffer, ResetsToTheMarkAsOftenAsAsked)
{
    BufferPtr buffer = makeBuffer(8);
    const uint8_t bytes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    putBytes(buffer.get(), bytes, 8);
    flipBuffer(buffer.get());
    setBufferPosition(buffer.get(), 4);
    markBuffer(buffer.get());
    int8_t value = 0;
    getChar(buffer.get(), &value);
    getChar(buffer.get(), &value);
    EXPECT_EQ(resetBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 4);
    EXPECT_EQ(buffer->mark, 4);
    getChar(buffer.get(), &value);
    EXPECT_EQ(resetBuffer(buffer.get()), buffer.get());
    EXPECT_EQ(buffer->position, 4);
    getChar(buffer.get(), &value);
    EXPECT_EQ(value, 4);
}

TEST(ABuffer, AcceptsALimitUpToTheCapacityOnly)
{
    BufferPtr buffer = makeBuffer(8);
    EXPECT_EQ(setBufferLimit(buffer.get(), 3), buffer.get());
    EXPECT_EQ(setBufferLimit(buffer.get(), 8), buffer.get());
    EXPECT_EQ(buffer->limit, 8);
    for (int32_t bad : {9, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setBufferLimit(buffer.get(), bad), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: setBufferLimit(): bad value\n");
        EXPECT_EQ(buffer->limit, 8);
    }
}

TEST(ABuffer, DropsAMarkBeyondANewLimitAndPullsThePositionBack)
{
    BufferPtr buffer = makeBuffer(8);
    setBufferPosition(buffer.get(), 4);
    markBuffer(buffer.get());
    setBufferLimit(buffer.get(), 5);
    EXPECT_EQ(buffer->mark, 4);
    EXPECT_EQ(buffer->position, 4);
    setBufferLimit(buffer.get(), 3);
    EXPECT_EQ(buffer->mark, -1);
    EXPECT_EQ(buffer->position, 3);
}

TEST(ABuffer, MovesThePositionWithinTheLimitAndDropsAMarkBeyondIt)
{
    BufferPtr buffer = makeBuffer(8);
    setBufferPosition(buffer.get(), 5);
    markBuffer(buffer.get());
    EXPECT_EQ(setBufferPosition(buffer.get(), 6), buffer.get());
    EXPECT_EQ(buffer->mark, 5);
    EXPECT_EQ(setBufferPosition(buffer.get(), 2), buffer.get());
    EXPECT_EQ(buffer->position, 2);
    EXPECT_EQ(buffer->mark, -1);
}

TEST(ABuffer, RefusesAPositionOutsideTheRegion)
{
    const char* line = "[Messages] ERROR: setBufferPosition(): bad b->position\n";
    BufferPtr buffer = makeBuffer(8);
    setBufferLimit(buffer.get(), 6);
    for (int32_t bad : {7, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setBufferPosition(buffer.get(), bad), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        EXPECT_EQ(buffer->position, 0);
    }
    // A current position already outside the region is refused whatever the new value.
    buffer->position = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(setBufferPosition(buffer.get(), 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(buffer->position, 7);
}

TEST(ABuffer, GetsExactlyTheRemainingBytesButNotOneMore)
{
    BufferPtr buffer = makeBuffer(8);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    putBytes(buffer.get(), bytes, 6);
    flipBuffer(buffer.get());
    setBufferPosition(buffer.get(), 2);

    uint8_t out[8] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(getBytes(buffer.get(), out, 0, 5), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] ERROR: getBytes(): can't copy 5 bytes, space left is: 4\n");
    EXPECT_EQ(buffer->position, 2);

    EXPECT_EQ(getBytes(buffer.get(), out, 0, 4), buffer.get());
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{3, 4, 5, 6}));
    EXPECT_EQ(buffer->limit - buffer->position, 0);
}

TEST(ABuffer, GetsBytesFromAnOffsetWithoutAddingItToThePosition)
{
    BufferPtr buffer = makeBuffer(8);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    putBytes(buffer.get(), bytes, 6);
    flipBuffer(buffer.get());
    uint8_t out[2] = {};
    EXPECT_EQ(getBytes(buffer.get(), out, 3, 2), buffer.get());
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(buffer->position, 2);
}

TEST(ABuffer, RefusesByteRunsThatWouldLeaveTheRegion)
{
    struct Case {
        int32_t offset;
        int32_t length;
        const char* line;
    };
    // Position 2, limit 6.
    const Case cases[] = {
        {-3, 1, "[Messages] ERROR: getBytes(): can't copy 1 bytes, space left is: 4\n"},
        {0, -1, "[Messages] ERROR: getBytes(): can't copy -1 bytes, space left is: 4\n"},
        {INT32_MAX, 2, "[Messages] ERROR: getBytes(): can't copy 2 bytes, space left is: 4\n"},
        // The run itself lies inside, but the position would be pushed past the limit.
        {-2, 5, "[Messages] ERROR: getBytes(): can't copy 5 bytes, space left is: 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BufferPtr buffer = makeBuffer(8);
        setBufferLimit(buffer.get(), 6);
        setBufferPosition(buffer.get(), 2);
        uint8_t out[8] = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(getBytes(buffer.get(), out, c.offset, c.length), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(buffer->position, 2);
    }
}

TEST(ABuffer, PutsARunOfBytesAndRefusesANegativeLength)
{
    BufferPtr buffer = makeBuffer(4);
    const uint8_t bytes[4] = {9, 8, 7, 6};
    EXPECT_EQ(putBytes(buffer.get(), bytes, 0), buffer.get());
    EXPECT_EQ(putBytes(buffer.get(), bytes, 4), buffer.get());
    EXPECT_EQ(bytesOf(buffer.get(), 0, 4), (std::vector<uint8_t>{9, 8, 7, 6}));
    clearBuffer(buffer.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(putBytes(buffer.get(), bytes, -1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: putChar(): not enough room in buffer!\n");
    EXPECT_EQ(buffer->position, 0);
}

TEST(ABuffer, PutsAByteAtAnIndexBelowTheLimitOnly)
{
    BufferPtr buffer = makeBuffer(8);
    setBufferLimit(buffer.get(), 5);
    setBufferPosition(buffer.get(), 1);
    EXPECT_EQ(putCharAt(buffer.get(), 4, 0x33), buffer.get());
    EXPECT_EQ(buffer->data[4], 0x33);
    EXPECT_EQ(buffer->position, 1);
    for (int32_t bad : {5, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(putCharAt(buffer.get(), bad, 0x44), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] ERROR: putChar(): bad index: " + std::to_string(bad) + "\n");
    }
    EXPECT_EQ(buffer->data[4], 0x33);
}

}  // namespace
