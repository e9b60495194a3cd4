// SPDX-License-Identifier: Apache-2.0
/*
 * Client applications for the relay's end-to-end tests: a client of the daemon's real socket
 * that sends requests through the project's codec and reads the daemon's messages back as the
 * harness's canonical texts ("fn=10 int 1", "fn=8 [int 1, int 134217729, string /a]"), and a
 * fixture that starts the daemon and makes registered clients. Every read is bounded.
 * A RelayClient is used by one thread at a time.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "messages/messages.h"

namespace e2e {

class RelayClient {
public:
    RelayClient() : fd(connectClient())
    {
        getter = createMessageGetter(4096, static_cast<int>(defaultByteOrder()), receiveBounded);
        getter->context = reinterpret_cast<int64_t>(this);
    }
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;
    ~RelayClient()
    {
        close();
        releaseMessageGetter(&getter);
    }

    bool connected() const { return fd != -1; }
    int descriptor() const { return fd; }

    void close()
    {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }

    // 0, or -1 when the bytes could not all be sent.
    int sendBytes(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return -1;
            }
            done += static_cast<size_t>(sent);
        }
        return 0;
    }

    int sendInt(int function, int32_t value) { return sendBytes(encodeValue(TYPE_INT, &value, function)); }
    int sendProtocol(int8_t version) { return sendBytes(encodeValue(TYPE_BYTE, &version, FN_PROTOCOL)); }
    int registerEvent(int32_t flags, const std::string& path)
    {
        ArrayList* list = createMixedArrayList(2);
        addToMixedArrayList(list, TYPE_INT, &flags);
        addToMixedArrayList(list, TYPE_STRING, path.c_str());
        const Bytes bytes = encodeValue(TYPE_ARRAYLIST, list, FN_REGISTER_EVENT);
        releaseArrayList(&list);
        return sendBytes(bytes);
    }

    // The next message's text; "" when none came within `limit` or the connection ended.
    std::string next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        readLimit = limit;
        Message* message = getMessage(getter, &buffered);
        if (message == nullptr) {
            clearMessageGetter(getter);
            buffered = 0;
            return "";
        }
        const std::string text = describeMessage(message);
        releaseMessage(&message);
        return text;
    }

    // True once the daemon closed the connection within `limit` (messages before the end are
    // read and dropped).
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t space[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            const ssize_t received = recv(fd, space, sizeof space, 0);
            if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN)) {
                return true;
            }
        }
        return false;
    }

private:
    static int receiveBounded(void* space, size_t room, MessageGetter* getter)
    {
        auto* self = reinterpret_cast<RelayClient*>(getter->context);
        pollfd ready{self->fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(self->readLimit.count())) != 1) {
            return -1;
        }
        const ssize_t received = recv(self->fd, space, room, 0);
        return received <= 0 ? -1 : static_cast<int>(received);
    }

    int fd;
    MessageGetter* getter = nullptr;
    int buffered = 0;
    std::chrono::milliseconds readLimit{5000};
};

inline std::string confirmation(int32_t value)
{
    return "fn=10 int " + std::to_string(value);
}

class RelayTest : public DaemonTest {
protected:
    // A client that announced protocol 1 and registered its own pid, its 0 read.
    void makeReady(RelayClient& client)
    {
        ASSERT_TRUE(client.connected()) << strerror(errno);
        ASSERT_EQ(client.sendProtocol(1), 0);
        ASSERT_EQ(client.sendInt(FN_REGISTER_CLIENT, static_cast<int32_t>(getpid())), 0);
        ASSERT_EQ(client.next(), confirmation(0)) << daemon.standardError();
    }

    // The receipts of the fake kernel extension from index `from` on, as texts.
    std::vector<std::string> receiptsFrom(size_t from)
    {
        std::vector<std::string> texts;
        const std::vector<KextReceipt> all = kext.receipts();
        for (size_t i = from; i < all.size(); ++i) {
            texts.push_back(all[i].text);
        }
        return texts;
    }

    // Waits until the kernel extension has `count` more receipts than `from`, and returns them.
    std::vector<std::string> awaitReceipts(size_t from, size_t count)
    {
        EXPECT_TRUE(kext.waitForReceipts(from + count)) << recordText();
        return receiptsFrom(from);
    }

    // Stops the daemon with SIGTERM and expects the orderly end.
    void stopDaemon()
    {
        ASSERT_EQ(daemon.signal(SIGTERM), 0);
        EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
        EXPECT_FALSE(Sandbox::clientSocketExists());
        EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
    }
};

}  // namespace e2e
