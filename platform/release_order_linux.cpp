// SPDX-License-Identifier: Apache-2.0
// Linux closes a dying process's descriptors in ascending order, and each last close queues the
// file's release on the process, to run once they are all closed: the last queued runs first. So
// a death releases files in descending order of their descriptors.

#include "platform/release_order.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int placeForRelease(int* descriptors, int count)
{
    int floor = 0;
    for (int index = 0; index < count; ++index) {
        floor = descriptors[index] >= floor ? descriptors[index] + 1 : floor;
    }
    std::vector<int> placed(static_cast<size_t>(count), -1);
    // The last to be released gets the lowest number.
    for (int index = count - 1; index >= 0; --index) {
        placed[static_cast<size_t>(index)] = fcntl(descriptors[index], F_DUPFD_CLOEXEC, floor);
        if (placed[static_cast<size_t>(index)] < 0) {
            const int error = errno;
            for (const int made : placed) {
                if (made >= 0) {
                    close(made);
                }
            }
            errno = error;
            return -1;
        }
        floor = placed[static_cast<size_t>(index)] + 1;
    }
    for (int index = 0; index < count; ++index) {
        close(descriptors[index]);
        descriptors[index] = placed[static_cast<size_t>(index)];
    }
    return 0;
}
