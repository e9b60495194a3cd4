// SPDX-License-Identifier: Apache-2.0
// The socket outbox's memory: a client that reads steadily but a little behind, never letting
// its outbox empty, costs the daemon what waits for it, not everything sent since the outbox was
// last empty.

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "ambassador_support.h"
#include "wire/client_answers.h"

namespace ambassador_test {
namespace {

class ASocketOutbox : public AmbassadorTest {};

TEST_F(ASocketOutbox, HoldsWhatWaitsNotWhatWasWrittenUnderASlightlySlowReader)
{
    const int reader = connectClient();
    const int application = peers[static_cast<size_t>(reader)].fd;
    {
        PLockGuard guard(service.registryLock);
        // Small socket buffers, so that the outbox, not the kernel, holds the backlog.
        const int small = 4096;
        setsockopt(clients[0]->socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const int smallReceive = 4096;
    setsockopt(application, SOL_SOCKET, SO_RCVBUF, &smallReceive, sizeof smallReceive);
    // A backlog first, which the reader never quite works off.
    {
        PLockGuard guard(service.registryLock);
        for (int i = 0; i < 4000; ++i) {
            const int32_t value = -i;
            ASSERT_EQ(clients[0]->outbox->sendEncoded(encodeConfirmation({value})), 0);
        }
        ASSERT_GT(clients[0]->outbox->waiting(), 0u);
    }

    // The size of one message, to send a round's worth of bytes.
    size_t messageBytes = 0;
    {
        MessageSender* sender = createMessageSender(
            4096, static_cast<int>(defaultByteOrder()), [](const void*, size_t length, MessageSender* self) {
                *reinterpret_cast<size_t*>(self->context) += length;
                return static_cast<int>(length);
            });
        sender->context = reinterpret_cast<int64_t>(&messageBytes);
        const int32_t value = 1;
        Message* message = createMessage(TYPE_INT, &value);
        setMessageFunction(message, FN_CONFIRMATION);
        ASSERT_EQ(sendMessage(sender, message), 0);
        releaseMessage(&message);
        releaseMessageSender(&sender);
    }
    ASSERT_GT(messageBytes, 0u);

    // Each round the reader takes all its socket holds; the service then hands over a little
    // more than that, so the outbox never empties and grows slowly.
    constexpr int ROUNDS = 1500;
    size_t received = 0;
    size_t mostHeld = 0;
    size_t mostWaiting = 0;
    std::vector<uint8_t> space(1 << 16);
    for (int round = 0; round < ROUNDS; ++round) {
        size_t taken = 0;
        for (ssize_t got = 1; got > 0;) {
            got = recv(application, space.data(), space.size(), MSG_DONTWAIT);
            taken += got > 0 ? static_cast<size_t>(got) : 0;
        }
        received += taken;
        PLockGuard guard(service.registryLock);
        ClientOutbox* outbox = clients[0]->outbox.get();
        for (size_t handed = 0; handed < taken + 16; handed += messageBytes) {
            const int32_t value = round;
            ASSERT_EQ(outbox->sendEncoded(encodeConfirmation({value})), 0);
        }
        ASSERT_NE(outbox->flush(), OutboxFlush::FAILED);
        mostHeld = std::max(mostHeld, outbox->heldBytes());
        mostWaiting = std::max(mostWaiting, outbox->waiting());
        ASSERT_NE(outbox->waiting(), 0u) << "the reader caught up; the case needs one that stays behind";
    }
    // Everything sent since the outbox was last empty is many times what ever waited at once.
    ASSERT_GT(received, 20 * mostWaiting) << "the case does not show a steady reader";
    printf("[figure] outbox under a steady reader: %zu bytes read, at most %zu waiting, at most %zu held\n", received,
           mostWaiting, mostHeld);
    EXPECT_LE(mostHeld, 4 * mostWaiting + 128 * 1024)
        << "held " << mostHeld << " bytes for at most " << mostWaiting << " waiting (" << received << " read)";
}

}  // namespace
}  // namespace ambassador_test
