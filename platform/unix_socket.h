// SPDX-License-Identifier: Apache-2.0
/*
 * UNIX-domain stream sockets as the client service and the client library use them: filling an
 * address (the length byte where the system has one), a listening socket, accepting a client with
 * a known blocking mode, sending without SIGPIPE, and interrupting a receive that another thread
 * is blocked in. Stateless helpers that keep errno and log nothing; the caller logs.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

// Fills `address` and `*length` for `path`; 0, or -1 with errno ENAMETOOLONG when the path does
// not fit (with its terminator).
int fillUnixAddress(const char* path, sockaddr_un* address, socklen_t* length);

// A new stream socket (close-on-exec; non-blocking when asked), or -1 with errno.
int openStreamSocket(bool nonBlocking);

// Accepts one connection from `listener`: the new descriptor is close-on-exec and its blocking
// mode is set explicitly (an accepted socket inherits O_NONBLOCK from its listener on some
// systems and not on others). The descriptor, or -1 with errno (EAGAIN when none waits).
int acceptStreamClient(int listener, bool nonBlocking);

// Sets or clears O_NONBLOCK; 0 or -1 with errno.
int setNonBlocking(int fd, bool nonBlocking);

// send() that never raises SIGPIPE on a peer that has gone (EPIPE instead) and retries EINTR.
// Bytes sent, or -1 with errno.
ssize_t sendWithoutSignal(int fd, const void* data, size_t length);

// Ends a receive or send that another thread is blocked in on `fd` and shows the peer the end of
// the stream; the descriptor stays open until its owner closes it. 0 or -1 with errno.
int interruptSocket(int fd);

// recv() that retries EINTR. Bytes received, 0 at the end of the stream, or -1 with errno.
ssize_t receiveRetrying(int fd, void* space, size_t room);

// Bounds each blocking receive, send and connect on `fd` to `limitMs` milliseconds (0: no bound
// again): one that reaches the bound fails with EAGAIN (EWOULDBLOCK; a connect on some systems
// with EINPROGRESS or ETIMEDOUT). 0 or -1 with errno.
int setSocketTimeLimit(int fd, int limitMs);

// Descriptors passed along with bytes (SCM_RIGHTS). Each side that does not ask for them never
// sees them: a plain receive of those bytes drops them.
inline constexpr int PASSED_DESCRIPTORS_LIMIT = 64;
// Sends `length` bytes with `count` (at most PASSED_DESCRIPTORS_LIMIT) descriptors attached to
// the first of them; the rest of the bytes, if the first send took only part, goes without.
// Never raises SIGPIPE; retries EINTR. Bytes sent (at least 1), or -1 with errno.
ssize_t sendWithDescriptors(int fd, const void* data, size_t length, const int* descriptors, int count);
// Waits (under the socket's time limits) for the next byte and takes the descriptors that came
// with it, close-on-exec, into `descriptors` (room for `room`), leaving the byte to be read.
// The count taken (0 when none came with it), or -1 with errno (0 bytes: the end of the stream
// is ECONNRESET). Descriptors past `room` are closed.
int peekPassedDescriptors(int fd, int* descriptors, int room);
// recv() with `flags` that also takes the descriptors that came with the bytes, close-on-exec,
// into `descriptors` (room for `room`; past it they are closed), their count into *count.
// Retries EINTR. Bytes received, 0 at the end of the stream, or -1 with errno.
ssize_t receiveWithDescriptors(int fd, void* space, size_t length, int flags, int* descriptors, int room, int* count);
