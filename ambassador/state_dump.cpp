// SPDX-License-Identifier: Apache-2.0
// The client service's part of the state dump (SIGUSR1): one block of lines with its clients,
// registrations, pending authorizations and counters, in the words of quorinctl status, taken
// under registryLock at one moment and written once the lock is released.

#include <string>
#include <vector>

#include "ambassador/status.h"
#include "core/log.h"

using namespace ambassador;

void logAmbassadorState(Ambassador* service)
{
    // The snapshot is taken under the lock; it is written after the lock is released, so a slow
    // log stream holds up no client.
    ServiceStatus status;
    {
        PLockGuard guard(service->registryLock);
        status = takeServiceStatus(service, DUMPED_REGISTRATIONS);
    }
    for (const std::string& line : statusLogLines(status)) {
        QUORIND_STATE("%s", line.c_str());
    }
}
