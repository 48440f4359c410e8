// Stand-ins for the multi-cluster exchange (see multicluster_stand_ins.h):
// each records its call.
#include "daemon/core/multicluster_stand_ins.h"

#include "base/log.h"
#include "daemon/core/debug_log.h"
#include "daemon/model/cluster.h"

namespace {

// The list is built on first use and keeps growing until cleared; nothing here locks it.
std::vector<std::string>& calls() {
    static std::vector<std::string> names;
    return names;
}

void record(const std::string& call) {
    calls().push_back(call);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", call.c_str());
}

// A null header is recorded as code 0, so channel 3 without one gives "sendInfo(0,3)".
std::string codeAndChannel(const char* name, const NUVHeader* hdr, int channel) {
    return std::string(name) + "(" + std::to_string(hdr != nullptr ? (uint16_t)hdr->opCode : 0) + "," +
           std::to_string(channel) + ")";
}

}  // namespace

// Returns the live list, not a copy: later calls append to it and a clear empties it.
const std::vector<std::string>& dok::multiClusterStandInCalls(void) {
    return calls();
}

void dok::clearMultiClusterStandInCalls(void) {
    calls().clear();
}

void sendInfo(XDR*, NUVHeader* hdr, int channel) {
    record(codeAndChannel("sendInfo", hdr, channel));
}

// The stream is left unread and nothing is answered on the channel.
void rcvInfo(XDR*, NUVHeader* hdr, int channel) {
    record(codeAndChannel("rcvInfo", hdr, channel));
}

