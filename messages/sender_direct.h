// SPDX-License-Identifier: Apache-2.0
/*
 * Internal to the codec: the sender's direct encoder. Nearly every message is far smaller than the
 * staging buffer, so the sender first encodes it straight into its empty buffer with the cursor in
 * a register and one bound check per value. Only a message that does not fit, or that holds
 * something the encoder refuses, is encoded again from its start by the sender's staged encoder,
 * which flushes as the buffer fills and reports the cause. The direct encoder neither logs nor
 * calls the send callback, so what the peer receives and what is logged are always those of the
 * staged encoder. The daemon's commonest message, a mixed list of ints and short strings in the
 * host's byte order, is first tried on a path of its own that makes no call; anything else on
 * the way is encoded again from its start by the general direct encoder. It also encodes into a
 * caller's memory (encodeMessageInto). Used by message_sender.cpp only, on the sender's thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "messages/message_sender.h"

namespace sender_detail {

// Encodes the message into the cleared buffer and sets the position after it; false, with the
// buffer's position untouched, when the message does not fit or cannot be encoded.
bool encodeMessageDirect(Buffer* buffer, const Message* message);
// For encodeMessageInto (defined with the direct encoder), when the message did not fit the
// caller's room or could not be encoded: 0 when the staged encoder accepts it (it is too long),
// -1 after the staged encoder's line when it does not. Defined in message_sender.cpp.
int refuseOrMeasure(MessageSender* sender, const Message* message);
// The same as encodeMessageDirect for a message without function id whose value is a fixed-type list of the elements.
bool encodeRawListDirect(Buffer* buffer, int8_t type, const void* elements, int32_t count);

}  // namespace sender_detail
