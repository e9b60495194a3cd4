#include "platform/peer_credentials.h"

#include <sys/socket.h>

int getPeerPid(int socket, int32_t* pid)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1) {
        return -1;
    }
    *pid = credentials.pid;
    return 0;
}
