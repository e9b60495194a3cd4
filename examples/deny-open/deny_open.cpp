// SPDX-License-Identifier: Apache-2.0
// deny-open FOLDER [NAME]: denies every open of a file called NAME (default "secret.txt") below
// FOLDER, allows every other, and prints one line per decision. Ctrl-C ends it.
//
// Build against the installed library with CMake (find_package(QuorinClient)) or pkg-config:
//     c++ -std=c++17 deny_open.cpp $(pkg-config --cflags --libs quorin-client)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <quorin/quorin_connection.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: deny-open FOLDER [NAME]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string name = argc == 3 ? argv[2] : "secret.txt";

    quorin::Connection daemon;
    if (daemon.connect() != 0) {
        fprintf(stderr, "deny-open: cannot reach quorind: %s\n", strerror(errno));
        return 1;
    }
    int32_t id = 0;
    const int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE | EVENT_HAS_AUTH_ID;
    if (daemon.registerEvent(flags, folder, &id) != 0) {
        fprintf(stderr, "deny-open: cannot watch %s: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    const int result = daemon.run([&](const QuorinEvent& event) {
        if ((event.flags & EVENT_HAS_AUTH_ID) == 0 || event.authId < 0) {
            return true;
        }
        const size_t slash = event.path.find_last_of('/');
        const bool deny = event.path.compare(slash + 1, std::string::npos, name) == 0;
        daemon.answer(event.authId, deny ? FN_AUTH_DENY : FN_AUTH_ALLOW);
        printf("%s %s (pid %d)\n", deny ? "denied" : "allowed", event.path.c_str(), event.pid);
        fflush(stdout);
        return true;
    });
    if (result != 0) {
        fprintf(stderr, "deny-open: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
