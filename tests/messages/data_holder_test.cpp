// SPDX-License-Identifier: Apache-2.0
#include "messages/data_holder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages/array_list.h"

namespace {

std::string stderrOf(void (*action)())
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// One number per type: the bytes handed in, and the width the holder must keep and give back.
struct NumberCase {
    int type;
    int width;
    // The tests pass the address of this 64-bit field whatever the type, so a narrow number is
    // read from its first bytes. This relies on little-endian order: 0x8182 lies in memory as 82
    // 81 00 and so on, and a width of 2 picks up 82 81.
    uint64_t bits;
};

const NumberCase kNumbers[] = {
    {TYPE_BYTE, 1, 0x81},
    {TYPE_SHORT, 2, 0x8182},
    {TYPE_INT, 4, 0x81828384},
    {TYPE_LONG, 8, 0x8182838485868788},
    {TYPE_FLOAT, 4, 0x3fc00000},           // 1.5f
    {TYPE_DOUBLE, 8, 0x3ff8000000000000},  // 1.5
};

TEST(ADataHolder, KeepsEachNumberInlineAtItsOwnWidth)
{
    for (const NumberCase& c : kNumbers) {
        SCOPED_TRACE(c.type);
        DataHolder* holder = createDataHolder(c.type, &c.bits);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->type, c.type);
        EXPECT_EQ(holder->refCount, 1);
        // The address of the number inside the holder itself.
        EXPECT_EQ(getDataHolderData(holder), static_cast<void*>(&holder->value));
        EXPECT_EQ(std::memcmp(&holder->value, &c.bits, c.width), 0);

        // Exactly the width is written; the bytes after it keep their sentinel.
        uint8_t out[16];
        std::memset(out, 0xee, sizeof(out));
        ASSERT_EQ(getDataHolderNumber(holder, out), 0);
        EXPECT_EQ(std::memcmp(out, &c.bits, c.width), 0);
        for (size_t i = c.width; i < sizeof(out); ++i) {
            EXPECT_EQ(out[i], 0xee) << "byte " << i;
        }
        releaseDataHolder(&holder);
        EXPECT_EQ(holder, nullptr);
    }
}

TEST(ADataHolder, TakesTheTypeFromTheLowByteOfTheCode)
{
    int32_t value = 42;
    DataHolder* holder = createDataHolder(0x100 | TYPE_INT, &value);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->type, TYPE_INT);
    releaseDataHolder(&holder);
}

TEST(ADataHolder, RefusesEveryCodeOutsideTheTypeTable)
{
    int32_t value = 1;
    for (int code : {0, 9, 11, 98, 100, 0xFF, -5}) {
        SCOPED_TRACE(code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(createDataHolder(code, &value), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: createDataHolder: Unknown Type: " +
                                                              std::to_string(static_cast<int8_t>(code)) + "\n");
    }
}

TEST(ADataHolder, RefusesAMissingValueForTypesItMustRead)
{
    for (int type : {TYPE_BYTE, TYPE_INT, TYPE_DOUBLE, TYPE_STRING, TYPE_ARRAYLIST}) {
        SCOPED_TRACE(type);
        testing::internal::CaptureStderr();
        EXPECT_EQ(createDataHolder(type, nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] ERROR: createDataHolder: Cannot create holder of type " + std::to_string(type) +
                      " with NULL value!\n");
    }
    // An opaque pointer is never read, so a null one is held as it is.
    DataHolder* holder = createDataHolder(TYPE_ARBITRARY, nullptr);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(getDataHolderData(holder), nullptr);
    releaseDataHolder(&holder);
}

TEST(ADataHolder, KeepsItsOwnCopyOfAString)
{
    char text[] = "hello";
    DataHolder* holder = createDataHolder(TYPE_STRING, text);
    ASSERT_NE(holder, nullptr);
    text[0] = 'j';
    auto* held = static_cast<char*>(getDataHolderData(holder));
    EXPECT_NE(held, text);
    EXPECT_STREQ(held, "hello");
    releaseDataHolder(&holder);
    EXPECT_STREQ(text, "jello");
}

TEST(ADataHolder, KeepsAnOpaquePointerWithoutFreeingIt)
{
    int local = 3;
    DataHolder* holder = createDataHolder(TYPE_ARBITRARY, &local);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(getDataHolderData(holder), &local);
    // Freeing a stack address here would be caught by the address sanitizer.
    releaseDataHolder(&holder);
    EXPECT_EQ(holder, nullptr);
}

TEST(ADataHolder, SharesAListByItsReferenceCount)
{
    int32_t values[] = {1, 2};
    ArrayList* list = createArrayList(TYPE_INT, values, 2);
    DataHolder* holder = createDataHolder(TYPE_ARRAYLIST, list);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(getDataHolderData(holder), list);
    EXPECT_EQ(list->refCount, 2);
    releaseDataHolder(&holder);
    EXPECT_EQ(list->refCount, 1);

    holder = createDataHolder(TYPE_ARRAYLIST, list);
    ArrayList* creator = list;
    releaseArrayList(&creator);
    EXPECT_EQ(creator, list);
    EXPECT_EQ(list->refCount, 1);
    // The holder's release is the last one and destroys the list (the leak checker sees it).
    releaseDataHolder(&holder);
}

TEST(ADataHolder, NamesNoValueAndNoNumberForTypeNull)
{
    DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
    ASSERT_NE(holder, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getDataHolderData(holder), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    int32_t out = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getDataHolderNumber(holder, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: getDataHolderNumber: Type 1 not a number\n");
    EXPECT_EQ(out, 77);
    releaseDataHolder(&holder);
}

TEST(ADataHolder, GivesNoNumberForPointerTypes)
{
    DataHolder* holder = createDataHolder(TYPE_STRING, "12");
    int64_t out = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getDataHolderNumber(holder, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: getDataHolderNumber: Type 8 not a number\n");
    EXPECT_EQ(out, 5);
    releaseDataHolder(&holder);
}

TEST(ADataHolder, ReportsAnUnknownTypeSetAfterCreation)
{
    DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
    holder->type = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getDataHolderData(holder), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: getDataHolderData: Unknown Type: 9\n");
    holder->type = TYPE_NULL;
    releaseDataHolder(&holder);
}

TEST(ADataHolder, IsReleasedByTheTypeItHasAtThatMoment)
{
    // The getter fills a holder created as TYPE_NULL; its release must free what it then holds.
    DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
    holder->type = TYPE_STRING;
    holder->value.stringValue = strdup("filled later");
    releaseDataHolder(&holder);
    EXPECT_EQ(holder, nullptr);

    // And a holder whose type was set back to TYPE_NULL frees nothing it had.
    char* kept = strdup("kept");
    holder = createDataHolder(TYPE_NULL, nullptr);
    holder->type = TYPE_STRING;
    holder->value.stringValue = kept;
    holder->type = TYPE_NULL;
    releaseDataHolder(&holder);
    EXPECT_STREQ(kept, "kept");
    std::free(kept);
}

TEST(ADataHolder, SharedWithAMixedListLivesUntilTheListLetsGo)
{
    int32_t value = 6;
    DataHolder* holder = createDataHolder(TYPE_INT, &value);
    ArrayList* list = createMixedArrayList(2);
    ASSERT_EQ(addDataHolderToMixedArrayList(list, holder), 0);
    EXPECT_EQ(holder->refCount, 2);

    DataHolder* mine = holder;
    releaseDataHolder(&mine);
    EXPECT_EQ(mine, holder);
    EXPECT_EQ(holder->refCount, 1);
    EXPECT_EQ(*static_cast<int32_t*>(getFromMixedArray(list, 0)), 6);
    releaseArrayList(&list);
}

TEST(ADataHolder, ReleaseOfANullAddressOrPointerOnlyWritesItsLine)
{
    EXPECT_EQ(stderrOf([] { releaseDataHolder(nullptr); }), "[Messages] ERROR: releaseDataHolder: NULL!\n");
    EXPECT_EQ(stderrOf([] {
                  DataHolder* none = nullptr;
                  releaseDataHolder(&none);
              }),
              "[Messages] ERROR: releaseDataHolder: NULL!\n");
}

TEST(AMessage, WithoutValueIsOfTypeNull)
{
    Message* message = createMessage(TYPE_NULL, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->header, TYPE_NULL);
    EXPECT_EQ(message->refCount, 1);
    EXPECT_EQ(getMessageType(message), TYPE_NULL);
    EXPECT_EQ(getDataHolderData(message->holder), nullptr);
    testing::internal::CaptureStderr();
    int32_t out = 0;
    EXPECT_EQ(getDataHolderNumber(message->holder, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: getDataHolderNumber: Type 1 not a number\n");
    releaseMessage(&message);
    EXPECT_EQ(message, nullptr);
}

TEST(AMessage, RefusesAMissingValue)
{
    for (int type : {TYPE_INT, TYPE_STRING, TYPE_ARRAYLIST, TYPE_ARBITRARY}) {
        SCOPED_TRACE(type);
        testing::internal::CaptureStderr();
        EXPECT_EQ(createMessage(type, nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] ERROR: createMessage: Cannot create message of type " + std::to_string(type) +
                      " with NULL value!\n");
    }
}

TEST(AMessage, RefusesAnUnknownTypeWithTheHolderLine)
{
    int32_t value = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(createMessage(9, &value), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: createDataHolder: Unknown Type: 9\n");
}

TEST(AMessage, CarriesAFunctionIdBesideItsType)
{
    int32_t value = 42;
    Message* message = createMessage(TYPE_INT, &value);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->header, 0x04);
    EXPECT_EQ(message->header & MESSAGE_HAS_FUNCTION, 0);
    setMessageFunction(message, 8);
    EXPECT_EQ(message->header, 0x44);
    EXPECT_EQ(getMessageType(message), TYPE_INT);
    EXPECT_EQ(message->functionID, 8);

    // A second id replaces the first; only the low 16 bits are kept.
    setMessageFunction(message, 0x12345);
    EXPECT_EQ(message->functionID, 0x2345);
    setMessageFunction(message, 0xFFFF);
    EXPECT_EQ(message->functionID, -1);
    EXPECT_EQ(message->header, 0x44);
    releaseMessage(&message);
}

TEST(AMessage, OfArbitraryDataReadsAsType35WithFunctionIdZero)
{
    int local = 0;
    Message* message = createMessage(TYPE_ARBITRARY, &local);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->header, 0x63);
    EXPECT_EQ(getMessageType(message), 35);
    EXPECT_EQ(message->functionID, 0);
    EXPECT_EQ(message->holder->type, TYPE_ARBITRARY);
    EXPECT_EQ(getDataHolderData(message->holder), &local);
    releaseMessage(&message);
}

TEST(AMessage, GivesItsTypeAsASignedByte)
{
    Message* message = createMessage(TYPE_NULL, nullptr);
    message->header = 0xBF;  // a received header byte with the function bit clear
    EXPECT_EQ(getMessageType(message), static_cast<int8_t>(0xBF));
    message->header = TYPE_NULL;
    releaseMessage(&message);
}

TEST(AMessage, OwnsItsListUntilItsLastRelease)
{
    ArrayList* list = createMixedArrayList(2);
    int32_t value = 1;
    addToMixedArrayList(list, TYPE_INT, &value);
    addToMixedArrayList(list, TYPE_STRING, "/tmp");
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(list->refCount, 2);
    releaseArrayList(&list);
    ASSERT_NE(message->holder->value.listValue, nullptr);
    EXPECT_EQ(message->holder->value.listValue->refCount, 1);

    // A message shared twice survives its first release with the caller's pointer unchanged.
    message->refCount++;
    Message* first = message;
    releaseMessage(&first);
    EXPECT_EQ(first, message);
    EXPECT_EQ(message->refCount, 1);
    releaseMessage(&message);
    EXPECT_EQ(message, nullptr);
}

TEST(AMessage, LeavesAHolderSharedElsewhereAlive)
{
    Message* message = createMessage(TYPE_STRING, "shared");
    DataHolder* holder = message->holder;
    holder->refCount++;
    releaseMessage(&message);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(holder->refCount, 1);
    EXPECT_STREQ(static_cast<char*>(getDataHolderData(holder)), "shared");
    releaseDataHolder(&holder);
}

TEST(AMessage, ReleaseOfANullAddressOrPointerOnlyWritesItsLine)
{
    EXPECT_EQ(stderrOf([] { releaseMessage(nullptr); }), "[Messages] ERROR: releaseMessage: NULL!\n");
    EXPECT_EQ(stderrOf([] {
                  Message* none = nullptr;
                  releaseMessage(&none);
              }),
              "[Messages] ERROR: releaseMessage: NULL!\n");
}

}  // namespace
