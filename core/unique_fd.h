// SPDX-License-Identifier: Apache-2.0
/*
 * UniqueFd: the one owner of a descriptor. It closes what it holds when it is destroyed or given
 * another descriptor; moving hands the descriptor on. Not thread-safe: the owner's thread (or the
 * lock that guards the owner) decides who touches it.
 */
#pragma once

#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : descriptor(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : descriptor(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return descriptor; }
    bool valid() const { return descriptor != -1; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing; the descriptor, or -1.
    int release() { return std::exchange(descriptor, -1); }
    // Closes what is held (if anything) and takes `fd`.
    void reset(int fd = -1)
    {
        const int old = std::exchange(descriptor, fd);
        if (old != -1) {
            close(old);
        }
    }

private:
    int descriptor = -1;
};
