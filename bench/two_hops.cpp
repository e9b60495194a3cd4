// SPDX-License-Identifier: Apache-2.0
// two_hops: the floor that an authorized open through the relay is measured against. Three
// processes with nothing to do but pass each permission event on:
//   responder  reads FAN_OPEN_PERM events of the filesystem that holds DIR and sends each
//              (descriptor number, pid) to the forwarder over a UNIX stream socket; writes the
//              answer that comes back to fanotify;
//   forwarder  passes what the responder sends to the client and the client's answers back;
//   client     answers every request with allow.
// That is the shape of stand-in -> quorind -> client without the work in between: no codec, no
// registries, no lookups.
//
//   two_hops [--ready-fd FD] DIR
//
// Writes one byte to FD once the mark is in place and the two other processes run, and stops on
// SIGTERM or SIGINT (the other two follow it through their parent-death signal).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What travels each way: the responder's descriptor number names the event, the pid is carried
// along as a real relay would, and the answer comes back in `allow`.
struct Request {
    int32_t eventFd;
    int32_t pid;
};
struct Answer {
    int32_t eventFd;
    int32_t allow;
};

volatile sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

bool readFully(int fd, void* data, size_t length)
{
    auto* at = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFully(int fd, const void* data, size_t length)
{
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t put = write(fd, at, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        at += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

[[noreturn]] void runClient(int toForwarder)
{
    Request request;
    while (readFully(toForwarder, &request, sizeof request)) {
        const Answer answer{request.eventFd, 1};
        if (!writeFully(toForwarder, &answer, sizeof answer)) {
            break;
        }
    }
    _exit(0);
}

// Requests and answers cross in both directions at once; whole records only, so that the
// forwarder never holds a half of one.
[[noreturn]] void runForwarder(int toResponder, int toClient)
{
    pollfd sides[2] = {{toResponder, POLLIN, 0}, {toClient, POLLIN, 0}};
    while (true) {
        if (poll(sides, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (sides[0].revents != 0) {
            Request request;
            if (!readFully(toResponder, &request, sizeof request) ||
                !writeFully(toClient, &request, sizeof request)) {
                break;
            }
        }
        if (sides[1].revents != 0) {
            Answer answer;
            if (!readFully(toClient, &answer, sizeof answer) ||
                !writeFully(toResponder, &answer, sizeof answer)) {
                break;
            }
        }
    }
    _exit(0);
}

pid_t startHelper(int keep, int keepToo, void (*body)(int, int), int first, int second)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int fd = 3; fd < 64; ++fd) {
            if (fd != keep && fd != keepToo) {
                close(fd);
            }
        }
        body(first, second);
    }
    return pid;
}

void clientBody(int socket, int)
{
    runClient(socket);
}

void forwarderBody(int toResponder, int toClient)
{
    runForwarder(toResponder, toClient);
}

void answerFanotify(int group, int eventFd, bool allow)
{
    fanotify_response response{};
    response.fd = eventFd;
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    ssize_t written = 0;
    do {
        written = write(group, &response, sizeof response);
    } while (written < 0 && errno == EINTR);
    close(eventFd);
}

int runResponder(int group, int toForwarder)
{
    alignas(fanotify_event_metadata) char events[8192];
    pollfd sides[2] = {{group, POLLIN, 0}, {toForwarder, POLLIN, 0}};
    while (!stopRequested) {
        if (poll(sides, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (sides[0].revents & POLLIN) {
            const ssize_t got = read(group, events, sizeof events);
            if (got < 0 && errno != EINTR && errno != EAGAIN) {
                return 1;
            }
            ssize_t left = got;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events); got > 0 && FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) {
                    continue;
                }
                const Request request{event->fd, event->pid};
                if (!writeFully(toForwarder, &request, sizeof request)) {
                    answerFanotify(group, event->fd, true);
                }
            }
        }
        if (sides[1].revents != 0) {
            Answer answer;
            if (!readFully(toForwarder, &answer, sizeof answer)) {
                return 1;
            }
            answerFanotify(group, answer.eventFd, answer.allow != 0);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int readyFd = -1;
    int first = 1;
    if (argc == 4 && strcmp(argv[1], "--ready-fd") == 0) {
        readyFd = atoi(argv[2]);
        first = 3;
    }
    if (argc != first + 1) {
        fprintf(stderr, "usage: two_hops [--ready-fd FD] DIR\n");
        return 2;
    }
    struct sigaction stop{};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, argv[first]) != 0) {
        fprintf(stderr, "two_hops: fanotify on %s: %s\n", argv[first], strerror(errno));
        return 1;
    }
    int responderSide[2];
    int clientSide[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, responderSide) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientSide) != 0) {
        fprintf(stderr, "two_hops: socketpair: %s\n", strerror(errno));
        return 1;
    }
    // The helpers are forked before the responder reads anything: neither opens a file, so the
    // mark never gates them.
    const pid_t client = startHelper(clientSide[1], -1, clientBody, clientSide[1], -1);
    const pid_t forwarder = startHelper(responderSide[1], clientSide[0], forwarderBody, responderSide[1], clientSide[0]);
    close(responderSide[1]);
    close(clientSide[0]);
    close(clientSide[1]);
    if (client < 0 || forwarder < 0) {
        fprintf(stderr, "two_hops: fork: %s\n", strerror(errno));
        return 1;
    }
    if (readyFd >= 0) {
        const char byte = 1;
        ssize_t ignored = write(readyFd, &byte, 1);
        (void)ignored;
        close(readyFd);
    }
    const int status = runResponder(group, responderSide[0]);
    // Closing the group allows whatever still waits; the helpers end with their sockets.
    close(group);
    close(responderSide[0]);
    kill(client, SIGTERM);
    kill(forwarder, SIGTERM);
    waitpid(client, nullptr, 0);
    waitpid(forwarder, nullptr, 0);
    return status;
}
