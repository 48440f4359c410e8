// The tools' failure line.
#include "tools/tool_failure.h"

#include <unistd.h>

#include <cstdio>

#include "base/errors.h"
#include "base/params.h"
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
    if (code == 0 && kx_getmyhostname2() == nullptr) {
        // The library asks for this host's name before most requests; a name
        // neither the cluster's hosts file nor the resolver knows leaves no
        // error number behind.
        char name[256] = "";
        if (gethostname(name, sizeof name) != 0)
            name[0] = '\0';
        name[sizeof name - 1] = '\0';
        const char* dir = genParams_[GP_QAL_CONFDIR].value;
        fprintf(stderr, "%s: the name of this host, %s, is unknown: neither %s/hosts nor the resolver knows it\n",
                program, name[0] != '\0' ? name : "(none)", dir != nullptr && *dir != '\0' ? dir : "QAL_CONFDIR");
        return 1;
    }
    fprintf(stderr, "%s: %d %s\n", program, code, text);
    return 1;
}
