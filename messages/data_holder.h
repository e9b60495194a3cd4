// SPDX-License-Identifier: Apache-2.0
/*
 * DataHolder (one typed value) and Message (a holder plus an optional 16-bit function id), with
 * their plain reference counts. Not thread-safe: an object is used by one thread at a time and
 * crosses threads only through the work queues.
 *
 * A value is handed over by "value address": the address of the number for TYPE_BYTE to
 * TYPE_DOUBLE; the string, the list or the opaque pointer itself for TYPE_STRING, TYPE_ARRAYLIST
 * and TYPE_ARBITRARY; nothing for TYPE_NULL.
 *
 * A string holder made by the codec (createDataHolder, the getter) keeps the size of its string,
 * so that sending it needs no search for the terminator. Code that puts another string into a
 * holder by hand, or changes the string's length in place, sets stringSize to 0 (not known).
 */
#pragma once

#include <cstdint>

struct ArrayList;

inline constexpr int8_t TYPE_NULL = 1;
inline constexpr int8_t TYPE_BYTE = 2;
inline constexpr int8_t TYPE_SHORT = 3;
inline constexpr int8_t TYPE_INT = 4;
inline constexpr int8_t TYPE_LONG = 5;
inline constexpr int8_t TYPE_FLOAT = 6;
inline constexpr int8_t TYPE_DOUBLE = 7;
inline constexpr int8_t TYPE_STRING = 8;
inline constexpr int8_t TYPE_ARRAYLIST = 10;
inline constexpr int8_t TYPE_ARBITRARY = 99;

inline constexpr uint8_t MESSAGE_HAS_FUNCTION = 0x40;

union DataValue {
    int8_t byteValue;
    int16_t shortValue;
    int32_t intValue;
    int64_t longValue;
    float floatValue;
    double doubleValue;
    char* stringValue;
    ArrayList* listValue;
    void* pointerValue;
};

struct DataHolder {
    int8_t type;
    DataValue value;
    int32_t refCount;
    // For TYPE_STRING: the bytes of the string, its terminator included, or 0 when not known.
    int32_t stringSize;
};

struct Message {
    uint8_t header;
    int16_t functionID;
    DataHolder* holder;
    int32_t refCount;
};

// New holder with refCount 1 (a string is copied, a list gains a reference), or null.
DataHolder* createDataHolder(int type, const void* value);
void releaseDataHolder(DataHolder** holder);
// Address of a number inside the holder; the string, list or pointer itself; null for TYPE_NULL.
void* getDataHolderData(DataHolder* holder);
// Copies the number at its own type's width; 0, or -1 when the type is no number.
int getDataHolderNumber(DataHolder* holder, void* destination);

// New message without function id, or null.
Message* createMessage(int type, const void* value);
void setMessageFunction(Message* message, int id);
// The type code without MESSAGE_HAS_FUNCTION, as a signed byte widened to int.
int getMessageType(const Message* message);
void releaseMessage(Message** message);
