// SPDX-License-Identifier: Apache-2.0
#include "daemon/lifecycle.h"

int main(int argc, char** argv)
{
    return runDaemon(argc, argv);
}
