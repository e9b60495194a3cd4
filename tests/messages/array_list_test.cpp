// SPDX-License-Identifier: Apache-2.0
#include "messages/array_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<int32_t> intsOf(const ArrayList* list)
{
    const auto* elements = static_cast<const int32_t*>(list->storage);
    return std::vector<int32_t>(elements, elements + list->count);
}

char** stringsOf(ArrayList* list)
{
    return static_cast<char**>(list->storage);
}

ArrayList** listsOf(ArrayList* list)
{
    return static_cast<ArrayList**>(list->storage);
}

TEST(AnArrayList, GivesEachElementTypeItsWidth)
{
    const std::pair<int, int> widths[] = {
        {TYPE_BYTE, 1},
        {TYPE_SHORT, 2},
        {TYPE_INT, 4},
        {TYPE_LONG, 8},
        {TYPE_FLOAT, 4},
        {TYPE_DOUBLE, 8},
        {TYPE_STRING, sizeof(void*)},
        {TYPE_ARRAYLIST, sizeof(void*)},
        {TYPE_ARBITRARY, sizeof(void*)},
        {TYPE_NULL, 0},
        {0, 0},
        {9, 0},
        {11, 0},
        {0xFF, 0},
        {0x100 | TYPE_INT, 4},
    };
    for (const auto& [type, width] : widths) {
        EXPECT_EQ(arrayElementWidth(type), width) << "type " << type;
    }
}

TEST(AnArrayList, CopiesItsSourceAndDoublesWhenInsertionWouldFillIt)
{
    int32_t source[] = {1, 2, 3};
    ArrayList* list = createArrayList(TYPE_INT, source, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, LIST_FIXED);
    EXPECT_EQ(list->type, TYPE_INT);
    EXPECT_EQ(list->refCount, 1);
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(list->capacity, 3);
    EXPECT_NE(list->storage, static_cast<void*>(source));
    source[0] = 100;

    const int32_t expectedCapacity[] = {6, 6, 12};
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t value = 4 + i;
        ASSERT_EQ(addToArrayList(list, &value), 0);
        EXPECT_EQ(list->capacity, expectedCapacity[i]) << "after adding " << value;
    }
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    releaseArrayList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(AnArrayList, RefusesToBeCreatedWithoutElements)
{
    int32_t source[] = {1};
    const std::vector<std::pair<std::function<ArrayList*()>, std::string>> cases = {
        {[&] { return createArrayList(TYPE_INT, source, 0); },
         "[Messages] WARNING: createArrayList: Cannot create list with less than one element!\n"},
        {[&] { return createArrayList(TYPE_INT, source, -1); },
         "[Messages] WARNING: createArrayList: Cannot create list with less than one element!\n"},
        {[&] { return createArrayListByRef(TYPE_INT, source, 0); },
         "[Messages] WARNING: createArrayListByRef: Cannot create list with less than one element!\n"},
        {[&] { return createArrayListByRefWithFree(TYPE_INT, source, 0); },
         "[Messages] WARNING: createArrayListByRefWithFree: Cannot create list with less than one element!\n"},
    };
    for (const auto& [create, line] : cases) {
        SCOPED_TRACE(line);
        testing::internal::CaptureStderr();
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
}

TEST(AnArrayList, RefusesElementTypesWithoutAWidth)
{
    int64_t source[] = {1};
    for (int type : {int{TYPE_NULL}, 9, 0, 11, 0xFF}) {
        SCOPED_TRACE(type);
        const std::string shown = std::to_string(static_cast<int8_t>(type));
        testing::internal::CaptureStderr();
        EXPECT_EQ(createArrayList(type, source, 1), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] WARNING: createArrayList: Type " + shown + " unknown or not allowed here\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(createEmptyArrayList(type, 4), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] WARNING: createEmptyArrayList: Type " + shown + " unknown or not allowed here\n");
    }
}

TEST(AnArrayList, StartsEmptyWithTheDefaultCapacityWhenGivenTooLittle)
{
    testing::internal::CaptureStderr();
    ArrayList* list = createEmptyArrayList(TYPE_SHORT, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] WARNING: createEmptyArrayList: initial capacity set too low (0), using default of 10\n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, LIST_FIXED);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->capacity, 10);
    const auto* slots = static_cast<const int16_t*>(list->storage);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(slots[i], 0) << "slot " << i;
    }
    releaseArrayList(&list);
}

TEST(AnArrayList, InsertsAtAnyIndexFromZeroToCount)
{
    ArrayList* list = createEmptyArrayList(TYPE_INT, 2);
    const int32_t zero = 0;
    const int32_t five = 5;
    const int32_t seven = 7;
    const int32_t nine = 9;
    ASSERT_EQ(addToArrayList(list, &zero), 0);
    ASSERT_EQ(addToArrayList(list, &five), 0);
    ASSERT_EQ(insertIntoArrayList(list, 0, &seven), 0);
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{7, 0, 5}));
    ASSERT_EQ(insertIntoArrayList(list, list->count, &nine), 0);
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{7, 0, 5, 9}));
    // Every insertion leaves at least one slot free.
    EXPECT_GT(list->capacity, list->count);

    for (int32_t bad : {list->count + 1, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(insertIntoArrayList(list, bad, &nine), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: insertIntoArrayList: bad index\n");
    }
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{7, 0, 5, 9}));
    releaseArrayList(&list);
}

TEST(AnArrayList, RefusesANullValueAndSaysWhyAnAddFailed)
{
    ArrayList* list = createEmptyArrayList(TYPE_INT, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(insertIntoArrayList(list, 0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: insertIntoArrayList: given NULL value!\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(addToArrayList(list, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] WARNING: insertIntoArrayList: given NULL value!\n"
              "[Messages] WARNING: addToArrayList: couldn't add to arraylist\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(setValueInArrayList(list, 0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: setValueInArrayList: bad index\n");
    const int32_t one = 1;
    addToArrayList(list, &one);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setValueInArrayList(list, 0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: setValueInArrayList: given NULL value!\n");
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{1}));
    releaseArrayList(&list);
}

TEST(AnArrayList, RemovesAnElementAndZeroesTheSlotThatWasLast)
{
    int32_t source[] = {7, 0, 5};
    ArrayList* list = createArrayList(TYPE_INT, source, 3);
    ASSERT_EQ(removeAtIndexFromArrayList(list, 1), 0);
    EXPECT_EQ(intsOf(list), (std::vector<int32_t>{7, 5}));
    EXPECT_EQ(static_cast<int32_t*>(list->storage)[2], 0);
    for (int32_t bad : {2, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(removeAtIndexFromArrayList(list, bad), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] WARNING: removeAtIndexFromArrayList: bad index\n");
    }
    releaseArrayList(&list);
}

TEST(AnArrayList, SetsNumbersInPlace)
{
    double source[] = {1.0, 2.0};
    ArrayList* list = createArrayList(TYPE_DOUBLE, source, 2);
    const double value = -3.25;
    ASSERT_EQ(setValueInArrayList(list, 1, &value), 0);
    EXPECT_EQ(static_cast<double*>(list->storage)[1], -3.25);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setValueInArrayList(list, 2, &value), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: setValueInArrayList: bad index\n");
    releaseArrayList(&list);
}

// The edit operations on the two by-reference kinds, and on a mixed list.
TEST(AnArrayList, OfAnyKindButFixedCannotBeEdited)
{
    struct Edit {
        const char* name;
        std::function<int(ArrayList*)> run;
        std::string line;
    };
    const int32_t value = 3;
    const std::vector<Edit> edits = {
        {"insert", [&](ArrayList* l) { return insertIntoArrayList(l, 0, &value); },
         "[Messages] WARNING: insertIntoArrayList: list must be fixed-type\n"},
        {"add", [&](ArrayList* l) { return addToArrayList(l, &value); },
         "[Messages] WARNING: addToArrayList: can only insert into fixed-type list!\n"},
        {"set", [&](ArrayList* l) { return setValueInArrayList(l, 0, &value); },
         "[Messages] WARNING: setValueInArrayList: list must be fixed-type\n"},
        {"remove", [&](ArrayList* l) { return removeAtIndexFromArrayList(l, 0); },
         "[Messages] WARNING: removeAtIndexFromArrayList: list must be fixed-type\n"},
    };
    for (const Edit& edit : edits) {
        for (uint32_t kind : {LIST_BY_REF, LIST_BY_REF_WITH_FREE, LIST_MIXED}) {
            SCOPED_TRACE(std::string(edit.name) + " on kind " + std::to_string(kind));
            int32_t stack[] = {1, 2};
            ArrayList* list = nullptr;
            if (kind == LIST_BY_REF) {
                list = createArrayListByRef(TYPE_INT, stack, 2);
            } else if (kind == LIST_BY_REF_WITH_FREE) {
                auto* heap = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
                heap[0] = 1;
                heap[1] = 2;
                list = createArrayListByRefWithFree(TYPE_INT, heap, 2);
            } else {
                list = createMixedArrayList(2);
                addToMixedArrayList(list, TYPE_INT, &value);
                addToMixedArrayList(list, TYPE_INT, &value);
            }
            ASSERT_NE(list, nullptr);
            testing::internal::CaptureStderr();
            EXPECT_EQ(edit.run(list), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), edit.line);
            EXPECT_EQ(list->count, 2);
            releaseArrayList(&list);
            EXPECT_EQ(stack[0], 1);
        }
    }
}

TEST(AnArrayList, ChecksTheIndexBeforeTheKind)
{
    int32_t stack[] = {1, 2};
    ArrayList* list = createArrayListByRef(TYPE_INT, stack, 2);
    const int32_t value = 3;
    const std::vector<std::pair<std::function<int()>, std::string>> cases = {
        {[&] { return insertIntoArrayList(list, 3, &value); }, "[Messages] WARNING: insertIntoArrayList: bad index\n"},
        {[&] { return setValueInArrayList(list, 2, &value); }, "[Messages] WARNING: setValueInArrayList: bad index\n"},
        {[&] { return removeAtIndexFromArrayList(list, -1); },
         "[Messages] WARNING: removeAtIndexFromArrayList: bad index\n"},
    };
    for (const auto& [run, line] : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
    releaseArrayList(&list);
}

TEST(AnArrayList, ByReferenceNeitherCopiesNorFreesTheCallersArray)
{
    char first[] = "one";
    char* strings[] = {first, nullptr};
    ArrayList* list = createArrayListByRef(TYPE_STRING, strings, 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, LIST_BY_REF);
    EXPECT_EQ(list->storage, static_cast<void*>(strings));
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->capacity, 2);
    releaseArrayList(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(strings[0], "one");
}

TEST(AnArrayList, TakingAHeapArrayOverFreesItWithItsStringsAndLists)
{
    auto** strings = static_cast<char**>(std::malloc(3 * sizeof(char*)));
    strings[0] = strdup("a");
    strings[1] = nullptr;
    strings[2] = strdup("c");
    ArrayList* stringList = createArrayListByRefWithFree(TYPE_STRING, strings, 3);
    ASSERT_NE(stringList, nullptr);
    EXPECT_EQ(stringList->kind, LIST_BY_REF_WITH_FREE);
    EXPECT_EQ(stringList->storage, static_cast<void*>(strings));

    // A list of lists that holds the one reference of its first element and shares the second.
    int32_t ints[] = {1};
    ArrayList* shared = createArrayList(TYPE_INT, ints, 1);
    shared->refCount++;
    auto** lists = static_cast<ArrayList**>(std::malloc(3 * sizeof(ArrayList*)));
    lists[0] = stringList;
    lists[1] = shared;
    lists[2] = nullptr;
    ArrayList* outer = createArrayListByRefWithFree(TYPE_ARRAYLIST, lists, 3);
    ASSERT_NE(outer, nullptr);
    releaseArrayList(&outer);
    EXPECT_EQ(outer, nullptr);
    EXPECT_EQ(shared->refCount, 1);
    releaseArrayList(&shared);
}

TEST(AnArrayList, OfStringsOwnsCopiesAndFreesAStringSetToNull)
{
    char first[] = "alpha";
    const char* source[] = {first, nullptr, "gamma"};
    ArrayList* list = createArrayList(TYPE_STRING, source, 3);
    ASSERT_NE(list, nullptr);
    first[0] = 'A';
    EXPECT_STREQ(stringsOf(list)[0], "alpha");
    EXPECT_NE(stringsOf(list)[0], first);
    EXPECT_EQ(stringsOf(list)[1], nullptr);

    ASSERT_EQ(setValueInArrayList(list, 0, nullptr), 0);
    EXPECT_EQ(stringsOf(list)[0], nullptr);
    ASSERT_EQ(setValueInArrayList(list, 1, "beta"), 0);
    EXPECT_STREQ(stringsOf(list)[1], "beta");
    // A new value taken from the old string itself.
    ASSERT_EQ(setValueInArrayList(list, 2, stringsOf(list)[2] + 2), 0);
    EXPECT_STREQ(stringsOf(list)[2], "mma");

    ASSERT_EQ(addToArrayList(list, "delta"), 0);
    ASSERT_EQ(removeAtIndexFromArrayList(list, 1), 0);
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(stringsOf(list)[0], nullptr);
    EXPECT_STREQ(stringsOf(list)[1], "mma");
    EXPECT_STREQ(stringsOf(list)[2], "delta");
    EXPECT_EQ(stringsOf(list)[3], nullptr);
    // The release skips the null slot; the leak checker sees every copy freed.
    releaseArrayList(&list);
}

TEST(AnArrayList, OfListsHoldsOneReferenceOnEachElement)
{
    int32_t ints[] = {1, 2};
    ArrayList* kept = createArrayList(TYPE_INT, ints, 2);
    ArrayList* owned = createArrayList(TYPE_INT, ints, 1);
    ArrayList* source[] = {kept, owned};
    ArrayList* outer = createArrayList(TYPE_ARRAYLIST, source, 2);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(kept->refCount, 2);
    EXPECT_EQ(owned->refCount, 2);
    releaseArrayList(&owned);
    EXPECT_EQ(listsOf(outer)[1]->refCount, 1);

    ArrayList* added = createArrayList(TYPE_INT, ints, 2);
    ASSERT_EQ(addToArrayList(outer, added), 0);
    EXPECT_EQ(added->refCount, 2);
    // Replacing a slot with the list it already holds keeps that list alive.
    ASSERT_EQ(setValueInArrayList(outer, 2, added), 0);
    EXPECT_EQ(added->refCount, 2);
    // Replacing it with null lets it go.
    ASSERT_EQ(setValueInArrayList(outer, 2, nullptr), 0);
    EXPECT_EQ(added->refCount, 1);
    ASSERT_EQ(setValueInArrayList(outer, 2, added), 0);
    EXPECT_EQ(added->refCount, 2);
    ASSERT_EQ(removeAtIndexFromArrayList(outer, 2), 0);
    EXPECT_EQ(added->refCount, 1);
    releaseArrayList(&added);

    releaseArrayList(&outer);
    EXPECT_EQ(outer, nullptr);
    // The list still held elsewhere survives the outer one.
    EXPECT_EQ(kept->refCount, 1);
    EXPECT_EQ(intsOf(kept), (std::vector<int32_t>{1, 2}));
    releaseArrayList(&kept);
}

TEST(AnArrayList, OfOpaquePointersFreesThemOnRemovalAndReplacementOnly)
{
    int stackValue = 0;
    void* source[] = {&stackValue, std::malloc(4)};
    ArrayList* list = createArrayList(TYPE_ARBITRARY, source, 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(static_cast<void**>(list->storage)[0], &stackValue);
    // Replacing a pointer with itself must not free it.
    ASSERT_EQ(setValueInArrayList(list, 1, source[1]), 0);
    ASSERT_EQ(setValueInArrayList(list, 1, std::malloc(8)), 0);
    ASSERT_EQ(removeAtIndexFromArrayList(list, 1), 0);
    // The stack pointer left in the list is not freed on destroy.
    releaseArrayList(&list);
}

TEST(AnArrayList, SurvivesAReleaseWhileStillShared)
{
    int32_t ints[] = {1};
    ArrayList* list = createArrayList(TYPE_INT, ints, 1);
    list->refCount = 2;
    ArrayList* mine = list;
    releaseArrayList(&mine);
    EXPECT_EQ(mine, list);
    EXPECT_EQ(list->refCount, 1);
    releaseArrayList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(AnArrayList, ReleaseOfANullAddressOrPointerOnlyWritesItsLine)
{
    testing::internal::CaptureStderr();
    releaseArrayList(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: releaseArrayList: NULL!\n");
    ArrayList* none = nullptr;
    testing::internal::CaptureStderr();
    releaseArrayList(&none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: releaseArrayList: NULL!\n");
}

TEST(AMixedArrayList, DoublesItsCapacityWhenFull)
{
    ArrayList* list = createMixedArrayList(3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, LIST_MIXED);
    EXPECT_EQ(list->type, LIST_TYPE_MIXED);
    EXPECT_EQ(list->refCount, 1);
    for (int32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(addToMixedArrayList(list, TYPE_INT, &i), 0);
    }
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(list->capacity, 6);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(*static_cast<int32_t*>(getFromMixedArray(list, i)), i);
    }
    releaseArrayList(&list);
}

TEST(AMixedArrayList, UsesTheDefaultCapacityWhenGivenTooLittle)
{
    for (int32_t capacity : {0, -4}) {
        testing::internal::CaptureStderr();
        ArrayList* list = createMixedArrayList(capacity);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] WARNING: createMixedArrayList: initial capacity set too low (" +
                      std::to_string(capacity) + "), using default of 10\n\n");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->capacity, 10);
        EXPECT_EQ(list->count, 0);
        releaseArrayList(&list);
    }
}

TEST(AMixedArrayList, HoldsACopyOfAStringAndAReferenceOnAList)
{
    ArrayList* list = createMixedArrayList(2);
    char text[] = "path";
    ASSERT_EQ(addToMixedArrayList(list, TYPE_STRING, text), 0);
    text[0] = 'b';
    auto* held = static_cast<char*>(getFromMixedArray(list, 0));
    EXPECT_STREQ(held, "path");
    EXPECT_NE(held, text);

    int32_t ints[] = {1};
    ArrayList* inner = createArrayList(TYPE_INT, ints, 1);
    ASSERT_EQ(addToMixedArrayList(list, TYPE_ARRAYLIST, inner), 0);
    EXPECT_EQ(inner->refCount, 2);
    EXPECT_EQ(getFromMixedArray(list, 1), inner);

    ASSERT_EQ(addToMixedArrayList(list, TYPE_NULL, nullptr), 0);
    EXPECT_EQ(getFromMixedArray(list, 2), nullptr);
    releaseArrayList(&list);
    EXPECT_EQ(inner->refCount, 1);
    releaseArrayList(&inner);
}

TEST(AMixedArrayList, GivesTheAddressOfANumberInsideItsHolder)
{
    ArrayList* list = createMixedArrayList(2);
    const int32_t value = 41;
    addToMixedArrayList(list, TYPE_INT, &value);
    DataHolder* holder = mixedArrayHolder(list, 0);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->type, TYPE_INT);
    EXPECT_EQ(getFromMixedArray(list, 0), static_cast<void*>(&holder->value));
    EXPECT_NE(getFromMixedArray(list, 0), static_cast<const void*>(&value));
    releaseArrayList(&list);
}

TEST(AMixedArrayList, RefusesAnIndexOutsideItsElements)
{
    ArrayList* list = createMixedArrayList(2);
    const int32_t value = 1;
    addToMixedArrayList(list, TYPE_INT, &value);
    for (int32_t bad : {1, -1}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(getFromMixedArray(list, bad), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Messages] ERROR: getFromMixedArray: bad index: " + std::to_string(bad) + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(mixedArrayHolder(list, bad), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(mixedArrayHolder(nullptr, 0), nullptr);
    releaseArrayList(&list);
}

TEST(AMixedArrayList, NeverTakesAFixedListsElementsForHolders)
{
    // A peer may send a fixed-type list where a mixed one is expected.
    int64_t values[] = {0x4141414141414141, 2};
    ArrayList* fixed = createArrayList(TYPE_LONG, values, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getFromMixedArray(fixed, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: getFromMixedArray: not a mixed list!\n");
    EXPECT_EQ(mixedArrayHolder(fixed, 0), nullptr);

    DataHolder* holder = createDataHolder(TYPE_NULL, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(addDataHolderToMixedArrayList(fixed, holder), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Messages] WARNING: addDataHolderToMixedArrayList: not a mixed list!\n");
    EXPECT_EQ(holder->refCount, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(addToMixedArrayList(fixed, TYPE_INT, &values[1]), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] WARNING: addToMixedArrayList: not a mixed list!\n");
    EXPECT_EQ(fixed->count, 2);
    releaseDataHolder(&holder);
    releaseArrayList(&fixed);
}

TEST(AMixedArrayList, SharesAGivenHolderAndRefusesANullOneSilently)
{
    ArrayList* list = createMixedArrayList(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(addDataHolderToMixedArrayList(list, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    DataHolder* holder = createDataHolder(TYPE_STRING, "x");
    ASSERT_EQ(addDataHolderToMixedArrayList(list, holder), 0);
    ASSERT_EQ(addDataHolderToMixedArrayList(list, holder), 0);
    EXPECT_EQ(holder->refCount, 3);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->capacity, 2);
    EXPECT_EQ(mixedArrayHolder(list, 1), holder);
    releaseDataHolder(&holder);
    EXPECT_EQ(list->count, 2);
    // The list's release drops both of its references and destroys the holder.
    releaseArrayList(&list);
}

TEST(AMixedArrayList, AddsNothingWhenTheHolderCannotBeMade)
{
    ArrayList* list = createMixedArrayList(1);
    const int32_t value = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(addToMixedArrayList(list, 9, &value), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Messages] ERROR: createDataHolder: Unknown Type: 9\n");
    EXPECT_EQ(list->count, 0);
    releaseArrayList(&list);
}

TEST(AMixedArrayList, OfMixedListsIsTornDownDepthFirst)
{
    ArrayList* outer = createMixedArrayList(1);
    ArrayList* inner = createMixedArrayList(1);
    addToMixedArrayList(inner, TYPE_STRING, "deep");
    addToMixedArrayList(outer, TYPE_ARRAYLIST, inner);
    releaseArrayList(&inner);
    EXPECT_EQ(inner->refCount, 1);
    EXPECT_STREQ(static_cast<char*>(getFromMixedArray(static_cast<ArrayList*>(getFromMixedArray(outer, 0)), 0)),
                 "deep");
    releaseArrayList(&outer);
    EXPECT_EQ(outer, nullptr);
}

}  // namespace
