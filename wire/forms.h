// SPDX-License-Identifier: Apache-2.0
/*
 * wire/: the forms of the messages that cross the daemon's two sockets, the kernel channel's
 * (kernel_forms.h) and the client channel's (client_*.h). Each message has one plain struct whose
 * fields say what they hold, one encoder that turns it into a codec Message and one decoder that
 * reads it back; every side that sends or reads the message uses them, so its layout is written
 * down once. The room sits between the codec (messages/) and the components: it includes nothing
 * but messages/ and the constants headers (core/protocol.h, client/quorin_protocol.h). Stateless;
 * any thread, as the codec's objects allow (one thread per message at a time).
 *
 * This header holds what every form shares: the owning pointer of an encoded message, the
 * decoders' errors and the list builder that the encoders add their elements through.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messages/array_list.h"
#include "messages/data_holder.h"
#include "messages/message_sender.h"

struct MessageRelease {
    void operator()(Message* message) const { releaseMessage(&message); }
};
// An encoded message, released when it goes.
using MessagePtr = std::unique_ptr<Message, MessageRelease>;

// Why a decoder refused a message. NONE when it read the message whole.
enum class WireError {
    NONE,
    NO_FUNCTION_ID,  // the message carries no function id, and its form has one
    WRONG_FUNCTION,  // it carries another form's function id
    WRONG_TYPE,      // its value is not of the form's type
    NOT_MIXED,       // its list is not a mixed list
    SHORT_LIST,      // its list ends before an element the form needs
    LONG_LIST,       // its list holds more elements than the form, which holds a fixed number
    WRONG_ELEMENT,   // an element of its list has the wrong type
};
// A short phrase for the error ("no function id", "list too short", ...), for log lines.
const char* describeWireError(WireError error);

// Whether the message carries `function`. A form's own check, shared by the decoders.
inline bool carriesFunction(const Message* message, int16_t function)
{
    return (message->header & MESSAGE_HAS_FUNCTION) != 0 && message->functionID == function;
}
// NO_FUNCTION_ID or WRONG_FUNCTION when the message does not carry `function`, NONE when it does.
WireError checkFunction(const Message* message, int16_t function);
// The int of a message whose value is a TYPE_INT: NONE, or WRONG_TYPE with *value untouched.
WireError readIntMessage(const Message* message, int32_t* value);
// The mixed list of a message whose value is a list: null when it is none (WRONG_TYPE in *error)
// or not mixed (NOT_MIXED).
const ArrayList* mixedListOf(const Message* message, WireError* error);

// Builds the mixed list of one message element by element. Every add is checked: once one fails
// the builder is spoiled, every later add is skipped, and finish() gives no message. So an
// encoder never sends a shorter list than its form.
class MixedListBuilder {
public:
    // `capacity` is the number of elements the form holds at most (the list grows past it).
    explicit MixedListBuilder(int32_t capacity) : list(createMixedArrayList(capacity)) {}
    MixedListBuilder(const MixedListBuilder&) = delete;
    MixedListBuilder& operator=(const MixedListBuilder&) = delete;
    ~MixedListBuilder();

    void addInt(int32_t value) { add(TYPE_INT, &value); }
    void addString(const std::string& value) { add(TYPE_STRING, value.c_str()); }
    // The message with the function id (or none for NO_FUNCTION, messages/message_sender.h) and
    // the list as its value; null when an add failed or the message could not be made.
    [[nodiscard]] MessagePtr finish(int16_t function);

private:
    void add(int type, const void* value);

    ArrayList* list;
    bool spoiled = false;
};

// The message with the function id (or none for NO_FUNCTION) whose value is the number `value`
// of `type` (TYPE_BYTE to TYPE_DOUBLE), or no value (TYPE_NULL, `value` null); null when it could
// not be made.
[[nodiscard]] MessagePtr encodeNumberMessage(int16_t function, int type, const void* value);

// Sends an encoded form with the sender: 0, or -1 when it was not built (null) or not sent.
[[nodiscard]] inline int sendForm(MessageSender* sender, const MessagePtr& message)
{
    return message != nullptr ? sendMessage(sender, message.get()) : -1;
}
