// SPDX-License-Identifier: Apache-2.0
/*
 * Wire helpers of the test harness, shared by the fake kernel extension and the tests.
 *
 * - scanMessage finds where one message ends in a byte stream by reading the wire format itself,
 *   independently of the project's codec; the fake kernel extension cuts what the daemon sends
 *   with it and only then decodes each piece with the codec, which must consume exactly that
 *   piece. A fault shared by the codec's encoder and decoder (both wrong the same way) shows up
 *   as a disagreement between the two.
 * - checkWorkedExamples encodes and decodes the worked examples of the wire format with the codec
 *   and compares them with their bytes, written out here by hand.
 * - encodeMessage / decodeMessage / describeMessage: the codec over byte vectors, and a canonical
 *   text of a decoded message ("fn=53 int 7", "fn=6 [int 2, int 31, string /tmp]", "null").
 *
 * Stateless; any thread.
 */
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messages/messages.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

// "44 02 00" -> {0x44, 0x02, 0x00}; blanks are ignored.
Bytes hexBytes(const std::string& text);
// {0x44, 0x02} -> "44 02".
std::string hexText(const Bytes& bytes);

enum class Scan { Complete, Incomplete, Invalid };
// Whether data[0, size) starts with a whole message; with Complete, *length is its length.
Scan scanMessage(const uint8_t* data, size_t size, size_t* length);

// The codec's encoding of the message (its sender writing to memory); empty when it refused.
Bytes encodeMessage(Message* message);
// Builds a message from the value (as createMessage takes it) and function id, or without one
// for kNoFunction, and encodes it.
inline constexpr int kNoFunction = INT32_MIN;
Bytes encodeValue(int type, const void* value, int function);
// Decodes exactly `bytes` as one message with the codec; null when the codec refused them or did
// not consume all of them. The caller releases the message.
Message* decodeMessage(const Bytes& bytes);
// "fn=<id> <value>", or "<value>" without function id. Values: "null", "byte 1", "short 2",
// "int 3", "long 4", "float 1.5", "double 2.5", "string abc", "[int 1, string x]" for lists.
std::string describeMessage(const Message* message);

// "" when the codec reproduces every worked example byte for byte and reads each back to the
// same message; otherwise a description of the first disagreement.
std::string checkWorkedExamples();

// An event report as the kernel extension sends it: the elements its flags announce, in order
// (id, flags, authId, pid and processValue, the three details, path).
struct EventSpec {
    int32_t id = 0;
    int32_t flags = 0;
    int32_t authId = 0;
    int32_t pid = 0;
    int32_t processValue = 0;
    int32_t detail1 = 0;
    int32_t detail2 = 0;
    int32_t detail3 = 0;
    std::string path;
};
// FN_EVENT with a mixed list of the report's elements.
Bytes encodeEventReport(const EventSpec& report);

}  // namespace e2e
