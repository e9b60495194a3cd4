// SPDX-License-Identifier: Apache-2.0
#include "client/quorin_connection.h"

#include <cerrno>

namespace quorin {

Connection& Connection::operator=(Connection&& other) noexcept
{
    // Without this check, a self-move would close the very handle that release is about to hand
    // over.
    if (this != &other) {
        close();
        client_ = other.release();
    }
    return *this;
}

int Connection::connect(const char* socketPath)
{
    close();
    client_ = quorinConnect(socketPath);
    return client_ != nullptr ? 0 : -1;
}

void Connection::close() noexcept
{
    // Closing after a failed call leaves that call's errno readable.
    const int saved = errno;
    quorinClose(&client_);
    errno = saved;
}

QuorinClient* Connection::release() noexcept
{
    QuorinClient* client = client_;
    client_ = nullptr;
    return client;
}

int Connection::registerEvent(int32_t flags, const std::string& path, int32_t* eventId)
{
    return quorinRegisterEvent(client_, flags, path.c_str(), eventId);
}

int Connection::modifyEvent(int32_t eventId, int32_t flags)
{
    return quorinModifyEvent(client_, eventId, flags);
}

int Connection::deregisterEvent(int32_t eventId)
{
    return quorinDeregisterEvent(client_, eventId);
}

int Connection::read(QuorinEvent* event, int timeoutMs)
{
    return quorinReadEvent(client_, event, timeoutMs);
}

int Connection::answer(int32_t authId, int answer)
{
    return quorinAnswer(client_, authId, answer);
}

int Connection::run(const std::function<bool(const QuorinEvent&)>& onEvent, int timeoutMs)
{
    if (client_ == nullptr || !onEvent) {
        errno = client_ == nullptr ? ENOTCONN : EINVAL;
        return -1;
    }
    while (true) {
        QuorinEvent event;
        if (read(&event, timeoutMs) != 0) {
            // EOVERFLOW (reports dropped) ends the run too: the caller must learn of it, and
            // may run again.
            if (errno == EPROTO) {
                continue;
            }
            return -1;
        }
        if (!onEvent(event)) {
            return 0;
        }
    }
}

}  // namespace quorin
