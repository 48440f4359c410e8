// Stand-ins of the packing of the minimal configuration (see min_sdok_conf.h).
#include "daemon/master/min_sdok_conf.h"

#include <climits>

namespace {

int packs = 0;

}  // namespace

int packMinSDokConfData(minSDokConfData* data, hostNode* host) {
    (void)data, (void)host;
    packs++;
    return -1;
}

int estimateMinSDokConfSize(minSDokConfData* data) {
    (void)data;
    // Half the range, so that adding a stream position cannot overflow.
    return INT_MAX / 2;
}

int dok::minConfPacks(void) {
    return packs;
}

void dok::clearMinConfPacks(void) {
    packs = 0;
}
