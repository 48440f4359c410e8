// Stand-ins for what start-up and the election call of parts not built yet
// (see master_stand_ins.h).
#include "daemon/master/master_stand_ins.h"


namespace {

void record(std::string call) {
    dok::masterStandIns().calls.push_back(std::move(call));
}

}  // namespace

dok::MasterStandIns& dok::masterStandIns(void) {
    static MasterStandIns kept;
    return kept;
}

void shutdownFendrel(void) {
    record("shutdownFendrel");
}

int needUpdateConf(const char*) {
    return 0;
}

void updateConfCache(const char*) {
    record("updateConfCache");
}

int readLocalConfs(void** image) {
    record("readLocalConfs");
    if (image != nullptr)
        *image = nullptr;
    return 0;
}

char* retrieveCriticalConf(void*) {
    record("retrieveCriticalConf");
    return nullptr;
}

int recvConfFiles(char*) {
    record("recvConfFiles");
    return 0;
}

int recvResources(int, char**) {
    record("recvResources");
    return 0;
}
