// Stand-ins of the live-configuration engine's binding and line listener.
#include "daemon/runtime/live_conf_binding.h"

#include "base/log.h"

const char* dok_whichFileRead = nullptr;

namespace {

struct Binding {
    std::vector<dok::LiveLine> lines;
    std::string initArgs;
};
Binding& binding() {
    static Binding kept;
    return kept;
}

}  // namespace

int LiC_dokInit(const char* liveDir, int enable, int thread, const char* fileName) {
    binding().initArgs = std::string(liveDir != nullptr ? liveDir : "") + "|" + std::to_string(enable) + "|" +
                         std::to_string(thread) + "|" + (fileName != nullptr ? fileName : "");
    kx_syslog(LOG_INFO, "%s: Live reconfiguration will save configuration file in <%s>.", "LiC_dokInit",
              liveDir != nullptr ? liveDir : "");
    return 0;
}

void LiC_lineListenerFunc(int file, const char* line, int flag) {
    (void)flag;
    binding().lines.push_back({file, line != nullptr ? line : ""});
}

const std::vector<dok::LiveLine>& dok::liveLines(void) {
    return binding().lines;
}

const std::string& dok::liveInitArgs(void) {
    return binding().initArgs;
}

void dok::clearLiveBinding(void) {
    binding() = Binding{};
}
