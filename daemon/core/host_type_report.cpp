// The host-type report.
#include "daemon/core/host_type_report.h"

#include <cstdio>

#include "base/topology.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_model.h"
#include "daemon/load/topology_tree.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"
#include "daemon/load/type_model.h"

namespace {

// The DEFAULT entry of the type and model tables.
const int kDefaultSlot = 1;

// Printed in NUV mode; it points the reader to nuv.shared and leaves out the warning about binary
// incompatibility.
const char kPlatformDefaultText[] =
    "When automatic detection of host type or model fails, the type or\n"
    "model is set to DEFAULT. The daemon still runs on the host, but a\n"
    "DEFAULT model may carry the wrong CPU factor. Run \"dok -t\" on the\n"
    "host to see the detected type and architecture; to match them, add\n"
    "the architecture to a model of HostModel, or the type to\n"
    "HostType in nuv.shared.\n\n";

// Printed outside NUV mode; it points to qal.shared instead.
const char kPlainDefaultText[] =
    "When automatic detection of host type or model fails, the type or\n"
    "model is set to DEFAULT. The daemon still runs on the host, but a\n"
    "DEFAULT model may carry the wrong CPU factor, and a DEFAULT type may\n"
    "cause binary incompatibility: work may be sent to a host whose\n"
    "binaries do not match it. Run \"dok -t\" on the host to see the\n"
    "detected type and architecture; to match them, add the\n"
    "architecture to a model of HostModel, or the type to\n"
    "HostType in qal.shared.\n\n"
    "The HostType and HostModel sections of the shared file are described\n"
    "in the administrator's documentation.\n";

void printTopologyPart(int withTopology) {
    if (!withTopology)
        return;
    printf("Hardware Topology     :\n");
    // Empties the stdio buffer first, so that the heading precedes the topology however
    // printTopology writes its output.
    fflush(stdout);
    printTopology();
}

}  // namespace

void printHostTypeInfo(int withTopology) {
    printf("Host Type             : %s\n", getHostType());
    printf("Host Architecture     : %s \n", getHostModel());
    // The four counts come from the one tree at topHost, each for a different level; a processor
    // here means a socket, and a thread a PU.
    printf("Total NUMA Nodes      : %d \n", xtree_getNodeAmt(topHost, XTREE_NUMA));
    printf("Total Processors      : %d \n", xtree_getNodeAmt(topHost, XTREE_SOCKET));
    printf("Total Cores           : %d \n", xtree_getNodeAmt(topHost, XTREE_CORE));
    printf("Total Threads         : %d \n", xtree_getNodeAmt(topHost, XTREE_PU));
    // Leaves before the matching tables are read; here the topology comes ahead of the closing
    // line.
    if (!isMasterCandidate) {
        printTopologyPart(withTopology);
        printf("Current host is a slave-only DOK host\n");
        fflush(stdout);
        return;
    }
    // A local host whose type or model the configuration did not settle (no
    // node, or slot 0, left for detection) stands for the DEFAULT entry, as
    // an unmatched one does.
    int typeNo = myHostPtr != nullptr ? myHostPtr->typeNo : 0;
    int modelNo = myHostPtr != nullptr ? myHostPtr->modelNo : 0;
    // One bad index resets both: with 5 types and 8 models, type 3 with model 0 becomes type 1
    // with model 1, so a matched type is dropped along with the unmatched model. An index equal to
    // its table's count is already out of range.
    if (typeNo < kDefaultSlot || typeNo >= allInfo.nTypes || modelNo < kDefaultSlot || modelNo >= allInfo.nModels) {
        typeNo = kDefaultSlot;
        modelNo = kDefaultSlot;
    }
    printf("Matched Type          : %s\n", allInfo.hostTypes[typeNo]);
    // The model index selects the architecture, the model name and the CPU factor alike, so these
    // three tables must stay parallel; the type index serves the type table alone.
    printf("Matched Architecture  : %s\n", allInfo.hostArchs[modelNo]);
    printf("Matched Model         : %s\n", allInfo.hostModels[modelNo]);
    printf("CPU Factor            : %.1f\n", allInfo.cpuFactor[modelNo]);
    printTopologyPart(withTopology);
    // Either index at the DEFAULT entry brings the explanation: type 3 with model 1 prints it,
    // type 3 with model 2 does not. After the reset above it always follows.
    if (typeNo == kDefaultSlot || modelNo == kDefaultSlot)
        fputs(inNuvMode() ? kPlatformDefaultText : kPlainDefaultText, stdout);
    fflush(stdout);
}
