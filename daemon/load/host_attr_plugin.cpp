// The host-attribute plug-in on the master: loading and initialising it, the
// three refreshes of the virtual nodes, and applying a plug-in record to a
// host as its static information and its load vector would be applied.
#include "daemon/load/host_attr_plugin.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/checked_library.h"
#include "base/lexer.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/time/clock.h"
#include "base/topology.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/load_receipt.h"
#include "daemon/load/topology_tree.h"
#include "daemon/load/static_info.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/post_read.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_table.h"

namespace {

// Keeps the master's view of virtual nodes up to date by asking a shared library for each node's
// attributes and load. sim_init loads the library and hands it the configuration; the three
// sim_update functions then walk the local cluster's server list, fetch a record per virtual node
// and pass it to updateHostConf, updateHostLoad or both. All of them depend on the one simPlugin
// object: while it is null, a refresh returns without doing anything. Each refresh first publishes
// the list of live front nodes in the environment, before the library is asked for records. The
// load refresh also keeps a position between calls, so that one call covers just one slice of the
// servers.
constexpr size_t kLogBufferSize = 16392;
constexpr int kBuiltIns = 11;
// Bits of status word 0 that survive a load update; updateHostLoad clears the others, so the state
// left by an earlier load does not linger.
constexpr int kKeptStatus = HOST_STAT_LOCKED_MASTER | HOST_STAT_VY_USABLE;

// One loaded library and its entry points. loadSimPlugin fills it step by step and drops the whole
// object when a step fails, so code that finds simPlugin set after a successful load may call the
// pointers without testing them.
struct SimPlugin {
    void* handle = nullptr;
    char* path = nullptr;
    simGetVersionFunc getVersion = nullptr;
    simInitFunc init = nullptr;
    simFinFunc fin = nullptr;
    simGetHostAttrFunc getHostAttr = nullptr;
};

SimPlugin* simPlugin = nullptr;

// Position of sim_updateHostLoad in the server list: cycle is the number of calls for one full
// pass, slice the number of servers per call, turn the slice now being handled.
struct SliceState {
    int cycle = 0;  // 0: not computed yet
    int slice = 0;
    int turn = 0;
};
SliceState slices;

// Scratch load vector shared by all hosts; it only grows, and updateHostLoad rewrites it
// completely for each host.
std::vector<float> loadBuffer;

const char* param(int row) {
    return dokParams[row].value;
}

// An unset parameter gives -1, while a text that does not start with a number gives 0, as atoi
// does.
int intParam(int row) {
    const char* v = param(row);
    return v != nullptr ? atoi(v) : -1;
}

bool traced() {
    return dok::debugOn(LC_EXEC | LC_TRACE | LC_HPC);
}

void notVnode(const char* fname, const char* format, const hostNode* host) {
    if (traced())
        kx_syslog(LOG_DEBUG, format, fname, host->name);
}

// An unknown virtual node: unavailable and nothing else.
void markUnknown(const char* fname, hostNode* host) {
    // A plain assignment, so every other flag in word 0 is dropped as well; the remaining status
    // words keep their values.
    host->status[0] = HOST_STAT_UNAVAIL;
    if (traced())
        kx_syslog(LOG_DEBUG, "%s: set vnode %s unavailable", fname, host->name);
}

// The record of a virtual node, or null (logged) when the plug-in does not
// know it.
simHostAttr* recordOf(const char* fname, hostNode* host, int mode) {
    simHostAttr* record = nullptr;
    // A non-zero result and a null record both count as an unknown host. The record is only lent
    // to the callers here, none of which frees it.
    if (simPlugin->getHostAttr(host->name, &record, mode, host) != 0 || record == nullptr) {
        kx_syslog(LOG_DEBUG, "%s: simulation module does not know the host %s", fname, host->name);
        return nullptr;
    }
    return record;
}

// The host's topology tree from the record's counts.
xtree* buildSimTop(const simHostAttr* r) {
    auto* root = static_cast<xtree*>(calloc(1, sizeof(xtree)));
    if (root == nullptr)
        return nullptr;
    xtree_init(root);
    root->type = XTREE_HOST;
    float memory = static_cast<float>(r->maxMem);
    xtree_new_attr(root, XATTR_BIND_ENABLE, XDATA_INT, 1);
    xtree_new_attr(root, XATTR_NODE_MEMORY, XDATA_FLOAT, static_cast<double>(memory));
    // One counter is passed to every buildRegularTop call and is not restarted per NUMA node.
    int counter = 0;
    int rc = 0;
    // With at least one NUMA node, memory and processors are divided evenly: 4 processors and
    // 64000 of memory over 2 nodes give each node 2 processors and 32000. Without any, the
    // processors hang directly under the host.
    if (r->numaNodes >= 1) {
        for (int n = 0; n < r->numaNodes && rc == 0; n++) {
            xtree* numa = nullptr;
            if (xtree_new_child(root, &numa) != 0) {
                rc = -1;
                break;
            }
            numa->type = XTREE_NUMA;
            numa->index = n;
            xtree_new_attr(numa, XATTR_NODE_MEMORY, XDATA_FLOAT, static_cast<double>(memory / static_cast<float>(r->numaNodes)));
            rc = buildRegularTop(r->procs / r->numaNodes, r->cores, r->threads, &counter, numa);
        }
    } else {
        rc = buildRegularTop(r->procs, r->cores, r->threads, &counter, root);
    }
    // A half-built tree is never returned; the caller then keeps the host's earlier topology.
    if (rc != 0) {
        xtree_destroy(root);
        return nullptr;
    }
    return root;
}

}  // namespace

bool dok::simPluginLoaded() {
    return simPlugin != nullptr;
}

void dok::resetSimSlices() {
    slices = SliceState{};
}

void simLogCallback(int level, const char* format, va_list args) {
    char buf[kLogBufferSize];
    // vsnprintf must not be given a null format, so such a call logs nothing.
    if (format == nullptr)
        return;
    vsnprintf(buf, sizeof buf, format, args);
    // The plug-in's text is never a format.
    kx_syslog(level, "%s", buf);
}

void unloadSimPlugin(void) {
    if (simPlugin == nullptr)
        return;
    // The handle is null when this runs after a failed open. The entry points lie inside the
    // library, so they must not be called once it is closed; deleting the object removes them too.
    if (simPlugin->handle != nullptr)
        dlclose(simPlugin->handle);
    free(simPlugin->path);
    delete simPlugin;
    simPlugin = nullptr;
}

int loadSimPlugin(void) {
    static const char fname[] = "loadSimPlugin";
    const char* name = param(DP_QAL_DOKSIM_PLUGIN);
    if (name == nullptr || name[0] == '\0')
        name = "libdoksim";
    DOK_DEBUG_LOG(LC_EXEC | LC_TRACE, LOG_DEBUG, "%s: Entering ...%s", fname, name);
    const char* libDir = param(DP_QAL_LIBDIR);
    // With the library directory /opt/lib and no plug-in name configured, this gives
    // "/opt/lib/libdoksim.so".
    std::string path = std::string(libDir != nullptr ? libDir : "") + "/" + name + ".so";
    struct stat st;
    // Checked before the current plug-in is touched, so a missing file leaves an already loaded
    // one in place.
    if (stat(path.c_str(), &st) != 0) {
        kx_syslog(LOG_WARNING, "%s: simulation plugin %s doesnot exist, simulation is disabled, %m", fname, path.c_str());
        return -1;
    }
    if (simPlugin != nullptr) {
        // The earlier library stays open: its code may still be referenced.
        free(simPlugin->path);
        delete simPlugin;
        simPlugin = nullptr;
    }
    simPlugin = new (std::nothrow) SimPlugin;
    if (simPlugin == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return -1;
    }
    // Clears any older error text, so that the message read after a failed open belongs to this
    // attempt.
    dlerror();
    // A root daemon loads only a file nobody else can have changed.
    simPlugin->handle = geteuid() == 0 ? dok::openCheckedLibrary(path, fname) : dlopen(path.c_str(), RTLD_NOW);
    if (simPlugin->handle == nullptr) {
        // dlerror gives null when the failure did not come from the dynamic loader, hence the
        // "none" in the message.
        const char* why = dlerror();
        kx_syslog(LOG_WARNING, "%s: dlopen(%s) failed %s", fname, path.c_str(), why != nullptr ? why : "none");
        unloadSimPlugin();
        return -1;
    }
    simPlugin->path = strdup(path.c_str());
    if (simPlugin->path == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "strdup");
        unloadSimPlugin();
        return -1;
    }
    // Pairs each symbol name with the member that receives its address, so a new entry point needs
    // only a member and a row here.
    struct {
        const char* name;
        void** place;
    } entries[] = {
        {"sim_dokgetversion", reinterpret_cast<void**>(&simPlugin->getVersion)},
        {"sim_dokinit", reinterpret_cast<void**>(&simPlugin->init)},
        {"sim_dokfin", reinterpret_cast<void**>(&simPlugin->fin)},
        {"sim_dokgethostattr", reinterpret_cast<void**>(&simPlugin->getHostAttr)},
    };
    for (auto& e : entries) {
        *e.place = dlsym(simPlugin->handle, e.name);
        // All four symbols are required; the first one missing unloads the library, so a partly
        // resolved plug-in is never left behind.
        if (*e.place == nullptr) {
            kx_syslog(LOG_ERR, "%s: symbol %s cannot be found, QAL simulation is disabled", fname, e.name);
            unloadSimPlugin();
            return -1;
        }
    }
    // The version is asked for before the library has been initialised by sim_init.
    const char* version = simPlugin->getVersion();
    kx_syslog(LOG_INFO, "%s: loading dok simulation plugin, version %s", fname, version != nullptr ? version : "");
    return 0;
}

int sim_init(void) {
    static const char fname[] = "sim_init";
    DOK_DEBUG_LOG(LC_EXEC | LC_TRACE, LOG_DEBUG, "%s: Entering...", fname);
    if (loadSimPlugin() != 0)
        return -1;
    // A local record: it ends with this function, so the library can rely on it only during the
    // init call. The text members point at the daemon's own parameter values, not at copies.
    simInitRecord record{};
    record.confDir = const_cast<char*>(param(DP_QAL_CONFDIR));
    record.clusterName = myClusterName;
    record.logClass = getCurLogClass();
    record.logFunc = simLogCallback;
    record.zarlPort = intParam(DP_KXB_ZARL_PORT);
    record.zarlTimeout = intParam(DP_KXB_ZARL_TIMEOUT);
    record.frontNodePoll = intParam(DP_QAL_CRAYLINUX_FRONT_NODES_POLL_INTERVAL);
    record.frontNodes = const_cast<char*>(param(DP_QAL_CRAYLINUX_FRONT_NODES));
    record.unifiedUnit = unifiedUnit;
    record.reserved = 0;
    // A library that refuses to initialise is unloaded again, which turns the later refreshes into
    // no-ops.
    if (simPlugin->init(&record) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "sim_dokinit");
        unloadSimPlugin();
        return -1;
    }
    return 0;
}

void setAvailZarlHosts(void) {
    static const char fname[] = "setAvailZarlHosts";
    const char* nodes = param(DP_QAL_CRAYLINUX_FRONT_NODES);
    if (nodes == nullptr)
        return;
    std::string list;
    // getNextWord_ works through a writable cursor, so the words are taken from a copy and the
    // parameter's own text stays untouched.
    std::string copy = nodes;
    char* cursor = copy.data();
    while (char* word = getNextWord_(&cursor)) {
        hostNode* host = findHost(word);
        // Only a known host that has reported load at least once can count as alive.
        if (host == nullptr || host->lastUpdateTime <= 0 || host->status == nullptr)
            continue;
        int s = host->status[0];
        // The host must carry the ZARL flag and must not carry the no-batch flag.
        if ((s & HOST_STAT_NO_BATCH) || !(s & HOST_STAT_ZARL))
            continue;
        if (traced())
            kx_syslog(LOG_DEBUG, "%s: host %s status=%d", fname, host->name, s);
        list += " ";
        list += host->name;
    }
    // Set even when the list is empty, replacing the value of the previous refresh so that nodes
    // that went down disappear. Two live nodes a and b give " a b", with a leading blank.
    setenv("QAL_CRAYLINUX_FRONT_NODES_ALIVE", list.c_str(), 1);
    if (!list.empty())
        kx_syslog(LOG_DEBUG, "%s: QAL_CRAYLINUX_FRONT_NODES are alive: %s", fname, list.c_str());
    else
        kx_syslog(LOG_DEBUG, "%s: QAL_CRAYLINUX_FRONT_NODES are all down", fname);
}

int updateHostConf(hostNode* host, simHostAttr* record, int mode) {
    static const char fname[] = "updateHostConf";
    (void)mode;
    if (host == nullptr || record == nullptr)
        return -1;
    statInfo& info = host->statInfo;
    info.maxCpus = record->procs;
    // Only the low 32 bits of the memory amount are kept.
    info.maxMem = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(record->maxMem)));
    info.maxSwap = record->maxSwap;
    info.maxTmp = record->maxTmp;
    info.nDisks = record->nDisks;
    info.pct2 = record->cores;
    info.pct3 = record->threads;

    int typeNo = 0;
    // Type and model are settled once: a host that already has a number keeps it, and the record's
    // name is then not looked at.
    if (host->typeNo == 0) {
        typeNo = record->hostType != nullptr ? typeNameToNo(record->hostType) : -1;
        if (typeNo < 0) {
            kx_syslog(LOG_ERR, "%s: unknown host type <%s> for host %s, using <DEFAULT>", fname,
                      record->hostType != nullptr ? record->hostType : "NULL", host->name);
            typeNo = 1;
        }
    }
    int modelNo = 0;
    if (host->modelNo == 0) {
        // A record without a model name takes model 1 silently, while an unknown name takes it
        // with an error logged.
        modelNo = record->hostModel != nullptr ? modelNameToNo(record->hostModel) : 1;
        if (modelNo < 0) {
            kx_syslog(LOG_ERR, "%s: unknown host model <%s> for host %s, using <DEFAULT>", fname, record->hostModel,
                      host->name);
            modelNo = 1;
        }
    }
    // Must come before infoValid is set below; that flag makes sure repeated refreshes do not
    // count the same host again. The host's existing model number wins over the one just looked
    // up.
    if (!host->infoValid) {
        int counted = host->modelNo != 0 ? host->modelNo : modelNo;
        dok::countHostOfModel(counted);
    }
    clusterNode* cluster = myClusterPtr;
    if (host->typeNo == 0) {
        host->typeNo = static_cast<short>(typeNo);
        if (record->hostType != nullptr)
            snprintf(info.hostType, sizeof info.hostType, "%.39s", record->hostType);
        if (cluster != nullptr)
            dok::markSlot(typeNo, allInfo.nTypes, &cluster->typeClass, cluster->typeBitMaps);
    }
    if (host->modelNo == 0) {
        host->modelNo = static_cast<short>(modelNo);
        // Guards the read of hostArchs against a model number beyond the table.
        if (modelNo < KX_MAXMODELS)
            snprintf(info.hostArch, sizeof info.hostArch, "%s", allInfo.hostArchs[modelNo]);
        if (cluster != nullptr)
            dok::markSlot(modelNo, allInfo.nModels, &cluster->modelClass, cluster->modelBitMaps);
    }

    host->peerVersion = 2;
    // These two values are taken from this daemon's own host, not from the record.
    if (myHostPtr != nullptr) {
        info.portno = myHostPtr->statInfo.portno;
        info.pct0 = myHostPtr->statInfo.pct0;
    }
    host->infoValid = 1;
    host->confSentMask = 0;
    host->flags |= HFLAG_INFO_APPLIED;

    // The new tree is built in full before the old one is destroyed, so a failed build leaves the
    // host with its previous topology.
    xtree* tree = buildSimTop(record);
    if (tree != nullptr) {
        xtree_destroy(host->topology);
        host->topology = tree;
    }
    return 0;
}

int updateHostLoad(hostNode* host, simHostAttr* record) {
    static const char fname[] = "updateHostLoad";
    if (host == nullptr || record == nullptr)
        return -1;
    DOK_DEBUG_LOG(LC_EXEC | LC_TRACE, LOG_DEBUG, "%s: Entering for %s ...", fname, host->name);
    int numIndx = allInfo.numIndx;
    // The buffer holds at least the 11 built-in indices even when fewer are configured, because
    // the loop below goes by the buffer's size.
    if (loadBuffer.size() < static_cast<size_t>(numIndx < kBuiltIns ? kBuiltIns : numIndx)) {
        try {
            loadBuffer.resize(static_cast<size_t>(numIndx < kBuiltIns ? kBuiltIns : numIndx));
        } catch (const std::bad_alloc&) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            return -1;
        }
    }
    host->inactivityCount = 0;
    host->loadSentMask = 0;
    // Also lifts the unavailable state that markUnknown set, once the plug-in knows the host
    // again.
    host->status[0] &= kKeptStatus;
    // Word 0 was handled above; the load index words follow it. With 40 indices, 40 / 32 + 1 = 2,
    // so words 1 and 2 are cleared.
    for (int i = 1; i <= numIndx / 32 + 1; i++)
        host->status[i] = 0;
    // The record supplies only the 11 built-in loads. Every further index is set to INFINIT_LOAD,
    // which also wipes what the previous host left in the shared buffer.
    for (int i = 0; i < static_cast<int>(loadBuffer.size()); i++)
        loadBuffer[static_cast<size_t>(i)] = i < kBuiltIns ? record->load[i] : INFINIT_LOAD;
    copyIndices(loadBuffer.data(), numIndx, allInfo.numUsrIndx, host);
    // This time stamp is also what lets setAvailZarlHosts consider the host.
    host->lastUpdateTime = kx_time();
    updateLLU(host);
    if (dok_debug >= 2) {
        const float* l = record->load;
        kx_syslog(LOG_DEBUG,
                  "%s: Host %s: r15s=%f r1m=%f r15m=%f ut=%f pg=%f io=%f ls=%f it=%f tmp=%f swp=%f mem=%f", fname,
                  host->name, l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9], l[10]);
    }
    return 0;
}

namespace {

// The start of every refresh: false when there is nothing to refresh.
bool refreshStarts(void) {
    if (simPlugin == nullptr)
        return false;
    // Runs before any record is requested, so the plug-in sees the current list of live front
    // nodes.
    setAvailZarlHosts();
    return myClusterPtr != nullptr;
}

// Calls each for the virtual nodes among count servers from host on (this
// host skipped, other hosts logged with notVnodeFormat).
template <class Each>
void forVnodes(const char* fname, const char* notVnodeFormat, hostNode* host, long count, Each each) {
    // Skipped hosts use up the count too, so a slice is a stretch of the server list and not a
    // number of virtual nodes.
    for (long n = 0; n < count && host != nullptr; n++, host = host->next) {
        if (host == myHostPtr)
            continue;
        if (!(host->flags & HFLAG_VNODE)) {
            notVnode(fname, notVnodeFormat, host);
            continue;
        }
        each(host);
    }
}

}  // namespace

void sim_updateHostConf(void) {
    static const char fname[] = "sim_updateHostConf";
    if (!refreshStarts())
        return;
    forVnodes(fname, "%s: host %s is NOT a vnode. Move to next host", myClusterPtr->servers, LONG_MAX,
              [](hostNode* host) {
                  // A virtual node the plug-in does not know is marked unavailable here; a known
                  // one gets its static attributes only, and its load is left alone.
                  simHostAttr* record = recordOf(fname, host, 1);
                  if (record == nullptr)
                      markUnknown(fname, host);
                  else
                      updateHostConf(host, record, 2);
              });
}

void sim_updateHostLoad(void) {
    static const char fname[] = "sim_updateHostLoad";
    if (!refreshStarts())
        return;
    if (slices.cycle == 0) {
        // Sizes the cycle so that a full pass fits within the inactivity limit less one exchange
        // interval. With a limit of 5, an exchange interval of 15 and a sample interval of 5, (5 -
        // 1) * 15 / 5 = 12 calls. The result is never below 1, which protects the divisions below.
        int cycle = sampleIntvl > 0.0f ? static_cast<int>(static_cast<float>(hostInactivityLimit - 1) * exchIntvl / sampleIntvl) : 1;
        slices.cycle = cycle < 1 ? 1 : cycle;
        int servers = 0;
        for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
            servers++;
        // Rounded up so that the slices cover all servers counted: 100 servers over 12 calls give
        // 8 + 1 = 9 per call, and the last slice, after skipping 99, holds one.
        slices.slice = servers / slices.cycle + (servers % slices.cycle != 0 ? 1 : 0);
    }
    // Advanced before use, so the first call after the computation handles slice 1, or slice 0
    // when the cycle is 1. Slice 0 otherwise comes when the turn wraps.
    slices.turn++;
    if (slices.turn > slices.cycle - 1)
        slices.turn = 0;
    hostNode* host = myClusterPtr->servers;
    // The position is found by walking from the head each time, so no host pointer is kept between
    // calls. When rounding up makes a late slice start past the end, host becomes null and the
    // call refreshes nothing.
    for (long skip = static_cast<long>(slices.turn) * slices.slice; skip > 0 && host != nullptr; skip--)
        host = host->next;
    forVnodes(fname, "%s: host %s NOT a vnode. Move to next host", host, slices.slice, [](hostNode* node) {
        simHostAttr* record = recordOf(fname, node, 2);
        if (record == nullptr) {
            markUnknown(fname, node);
            return;
        }
        // Static attributes go first, so a node first seen here has its type, model and topology
        // before its load is applied.
        updateHostConf(node, record, 0);
        updateHostLoad(node, record);
    });
}

void sim_updateHostInfo(void) {
    static const char fname[] = "sim_updateHostInfo";
    if (!refreshStarts())
        return;
    forVnodes(fname, "%s: host %s NOT a vnode. Move to next host", myClusterPtr->servers, LONG_MAX,
              [](hostNode* host) {
                  simHostAttr* record = recordOf(fname, host, 0);
                  // Unlike the other two refreshes, this one leaves an unknown node's status as it
                  // was.
                  if (record == nullptr)
                      return;
                  updateHostConf(host, record, host->infoValid ? 2 : 0);
                  updateHostLoad(host, record);
              });
}
