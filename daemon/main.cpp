/*
 * Passes the command line to runDaemon and exits with its status.
 */
#include "daemon/lifecycle.h"

int main(int argc, char** argv)
{
    return runDaemon(argc, argv);
}
