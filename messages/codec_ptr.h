// SPDX-License-Identifier: Apache-2.0
/*
 * Owning pointers for the codec's sender and getter: a holder lets go of its reference with the
 * codec's own release when it goes.
 */
#pragma once

#include <memory>

#include "messages/message_getter.h"
#include "messages/message_sender.h"

struct SenderRelease {
    void operator()(MessageSender* sender) const { releaseMessageSender(&sender); }
};
struct GetterRelease {
    void operator()(MessageGetter* getter) const { releaseMessageGetter(&getter); }
};
using SenderPtr = std::unique_ptr<MessageSender, SenderRelease>;
using GetterPtr = std::unique_ptr<MessageGetter, GetterRelease>;
