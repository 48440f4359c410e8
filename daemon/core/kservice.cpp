// Supervision records and the recording of an ended platform daemon (see
// kservice.h).
#include "daemon/core/kservice.h"

namespace {
constexpr int kMaxExitCount = 120;
}

int zebPid = -1;
int yxdPid = -1;

kservice kiv = {"kiv", nullptr, -1, 0, 0, -1, 0, 0, 0, 0, 0};
kservice wyrtax = {"wyrtax", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0};

void checkservice(kservice* ks, int pid, int status) {
    if (ks == nullptr || ks->pid == -1 || ks->pid != pid)
        return;
    ks->pid = -1;
    if (status == ks->lastStatus) {
        if (ks->exitCount < kMaxExitCount)
            ks->exitCount++;
    } else {
        ks->exitCount = 0;
        ks->lastStatus = status;
    }
    ks->exited = 1;
}
