// SPDX-License-Identifier: Apache-2.0
// A peer that connects under an identity of the test's choosing: a forked child takes the uid,
// gid and supplementary groups, connects to a fresh listening socket and stays until the fixture
// ends; the test reads the credentials of the accepted end. Changing identity needs root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

struct PeerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // Groups the child takes after it has connected (it must still be uid 0 to do so).
    std::optional<std::vector<gid_t>> groupsAfterConnect;
};

class PeerProcess {
public:
    explicit PeerProcess(const PeerIdentity& identity)
    {
        static int serial = 0;
        const std::string name =
            "quorind-test.peer-ids." + std::to_string(getpid()) + "." + std::to_string(++serial);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ == -1 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 1) != 0) {
            failure = std::string("listener: ") + strerror(errno);
            return;
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate_, O_CLOEXEC) != 0) {
            failure = std::string("pipe: ") + strerror(errno);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(gate_[1]);
            if (setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
                setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
                setresuid(identity.uid, identity.uid, identity.uid) != 0) {
                _exit(2);
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                _exit(3);
            }
            if (identity.groupsAfterConnect &&
                setgroups(identity.groupsAfterConnect->size(), identity.groupsAfterConnect->data()) != 0) {
                _exit(4);
            }
            const char byte = 'r';
            if (write(ready[1], &byte, 1) != 1) {
                _exit(5);
            }
            char ignored;
            (void)read(gate_[0], &ignored, 1);
            _exit(0);
        }
        close(ready[1]);
        close(gate_[0]);
        gate_[0] = -1;
        if (child_ == -1) {
            close(ready[0]);
            failure = std::string("fork: ") + strerror(errno);
            return;
        }
        // Bounded waits: a child that failed to connect must fail the test, not hang it.
        pollfd accepting{listener_, POLLIN, 0};
        if (poll(&accepting, 1, 5000) == 1) {
            accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        pollfd readiness{ready[0], POLLIN, 0};
        char byte = 0;
        if (accepted_ == -1 || poll(&readiness, 1, 5000) != 1 || read(ready[0], &byte, 1) != 1) {
            failure = "the child did not connect and settle (exit status " + std::to_string(reap()) + ")";
        }
        close(ready[0]);
    }

    ~PeerProcess()
    {
        reap();
        if (accepted_ != -1) {
            close(accepted_);
        }
        if (listener_ != -1) {
            close(listener_);
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int accepted() const { return accepted_; }
    pid_t pid() const { return child_; }

    std::string failure;

private:
    // Lets the child go and collects its status (-1 when there is no child left).
    int reap()
    {
        if (gate_[1] != -1) {
            close(gate_[1]);
            gate_[1] = -1;
        }
        if (child_ <= 0 || reaped_) {
            return -1;
        }
        int status = 0;
        waitpid(child_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int listener_ = -1;
    int accepted_ = -1;
    int gate_[2] = {-1, -1};
    pid_t child_ = -1;
    bool reaped_ = false;
};
