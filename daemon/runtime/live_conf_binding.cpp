// Stand-in of the daemon's binding to the live-configuration engine.
#include "daemon/runtime/live_conf_binding.h"

#include "base/log.h"

// Keeps the arguments of the latest LiC_dokInit call as one string, which liveInitArgs hands out
// and clearLiveBinding empties.
const char* dok_whichFileRead = nullptr;

namespace {

struct Binding {
    std::string initArgs;
};
Binding& binding() {
    static Binding kept;
    return kept;
}

}  // namespace

int LiC_dokInit(const char* liveDir, int enable, int thread, const char* fileName) {
    // Null strings become empty fields: ("/conf", 1, 0, null) gives "/conf|1|0|".
    binding().initArgs = std::string(liveDir != nullptr ? liveDir : "") + "|" + std::to_string(enable) + "|" +
                         std::to_string(thread) + "|" + (fileName != nullptr ? fileName : "");
    kx_syslog(LOG_INFO, "%s: Live reconfiguration will save configuration file in <%s>.", "LiC_dokInit",
              liveDir != nullptr ? liveDir : "");
    return 0;
}

// The reference stays valid, but its text changes with the next init or clear; copy it to keep it.
const std::string& dok::liveInitArgs(void) {
    return binding().initArgs;
}

void dok::clearLiveBinding(void) {
    binding() = Binding{};
}
