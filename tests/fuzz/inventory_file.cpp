// Fuzz target: an inventory file replayed into library records, which are
// then released.
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "provision/wmc_eventlog.h"
#include "provision/wmc_invfile.h"
#include "provision/wmc_params.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void quiet(int, const char*, va_list) {}

// The static makes the directory on the first call only; later inputs reuse it and replace the one
// fixed file inside it.
const std::string& workdir() {
    static const std::string dir = fuzz::makeTempDir("inventory");
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    // Set before wmc_event_init so that messages from start-up onwards are dropped as well.
    _gparams.log_callback = quiet;
    if (wmc_event_init("9.2", workdir().c_str(), nullptr) != 0)
        abort();
    std::string path = workdir() + "/vy.inventory";
    {
        fuzz::TempFile file(in.text(), workdir().c_str());
        // The temporary file was created in workdir, so the rename to the fixed name stays within
        // one file system.
        if (rename(file.path.c_str(), path.c_str()) != 0)
            abort();
    }
    int nVms = 0, nHvs = 0, nPms = 0, nTpls = 0;
    zurMachine_t **vms = nullptr, **hvs = nullptr, **pms = nullptr;
    zurTemplate_t** tpls = nullptr;
    // Damaged text is no excuse for a failed replay: a non-zero result aborts.
    if (wmc_replay_inventoryLog(&nVms, &vms, &nHvs, &hvs, &nPms, &pms, &nTpls, &tpls) != 0)
        abort();
    for (int i = 0; i < nHvs; i++)
        if (hvs[i]->type != ZUR_MTYPE_HYPERVISOR)
            abort();
    // Each array is released with the count the replay stored for it.
    dok::freeReplayedMachines(nVms, vms);
    dok::freeReplayedMachines(nHvs, hvs);
    dok::freeReplayedMachines(nPms, pms);
    dok::freeReplayedTemplates(nTpls, tpls);
    unlink(path.c_str());
    wmc_event_fini(0);
    return 0;
}
