// The daemon's own sockets (see daemon_sockets.h).
#include "daemon/core/daemon_sockets.h"

int dokSock = -1;
int dokTcpSock = -1;
