// The tools' failure line.
#include "tools/tool_failure.h"

#include <cstdio>

#include "base/errors.h"
#include "comm/channel/socket.h"
#include "comm/client/call_dok.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"

int dok::reportToolFailure(const char* program) {
    const int code = kxerrno;
    const char* text = kx_sysmsg();
    if ((code == KXE_QAL_CONF_OPEN || code == KXE_NUV_CONF_OPEN) && confFullPath[0] != '\0') {
        fprintf(stderr, "%s: %d %s: %s\n", program, code, text, confFullPath);
        return 1;
    }
    if (code == KXE_DOK_DOWN && masterDokDown == 1 && masterInfo_.masterName[0] != '\0') {
        // The master the daemons still name (a failover under way, say).
        fprintf(stderr, "%s: %d %s: the master %s does not answer\n", program, code, text, masterInfo_.masterName);
        return 1;
    }
    if (code == KXE_SOCKET_FAILED && dok::privilegedPortsExhausted()) {
        // Root's requests leave from ports 512-1023 only, and each closed
        // connection keeps its port from the daemon it went to for a minute.
        fprintf(stderr,
                "%s: %d %s: no privileged port is free (512-1023 are all in use, or wait out closed connections to "
                "this daemon for up to a minute); try again in a minute, or run fewer commands as root at once\n",
                program, code, kx_errmsg[code]);
        return 1;
    }
    if (code == 0) {
        // The library asks for this host's name before most requests; a name
        // it cannot find leaves no error number behind.
        const std::string unknown = dok::ownNameUnknownText();
        if (!unknown.empty()) {
            fprintf(stderr, "%s: %s\n", program, unknown.c_str());
            return 1;
        }
    }
    fprintf(stderr, "%s: %d %s\n", program, code, text);
    return 1;
}
