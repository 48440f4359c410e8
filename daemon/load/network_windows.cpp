// The parallel environment's network windows: the query thread over the
// network resource table library and the copy of its answer into this host's
// instances (see network_windows.h).
#include "daemon/load/network_windows.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

#include "base/kernel_files.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/load/edok_values.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/yv_network.h"
#include "platform/lumb/lumb.h"

char* g_yv_net_info = nullptr;
char* g_orsk = nullptr;
pthread_mutex_t yv_net_info_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t lumb_thread;
int (*vorp_command)(int version, int command, void* record) = nullptr;
bool (*dokNetworkWaitHook)(int seconds) = dok::networkWindowsWait;

namespace {

const char kLibraryPath[] = "/usr/lib64/liblumb.so";
const char kThreadName[] = "load_networks_info";
// Seconds between queries when the setting gives none.
constexpr int kDefaultInterval = 15;
// The longest network text.
constexpr size_t kMaxText = 1023;
// How long the end of the thread is waited for.
constexpr int kStopWaitSeconds = 5;

// The thread's start and end, shared by both threads under mu. Never freed:
// a thread that did not end in time may still look at it.
struct QueryThread {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // Main thread only: whether the first call started it, in which process,
    // and whether it is still to be joined.
    bool started = false;
    pid_t owner = -1;
    bool joinable = false;
};

QueryThread& control() {
    static QueryThread* t = new QueryThread;
    return *t;
}

// The opened library; query thread only.
void* lumbHandle = nullptr;

bool stopRequested() {
    QueryThread& t = control();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.stop;
}

// Replaces both texts; the old ones are freed outside the lock.
void publish(const char* net, const char* orsk) {
    char* newNet = strdup(net);
    char* newOrsk = strdup(orsk);
    if (newNet == nullptr || newOrsk == nullptr) {
        free(newNet);
        free(newOrsk);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kThreadName, "malloc");
        return;
    }
    {
        dok::MutexLock lock(&yv_net_info_mutex);
        std::swap(g_yv_net_info, newNet);
        std::swap(g_orsk, newOrsk);
    }
    free(newNet);
    free(newOrsk);
}

// The network text of the first count entries (at most the record's room).
std::string networkText(const lumbQuery& record, unsigned int count) {
    int n = count < static_cast<unsigned>(LUMB_MAX_NETWORKS) ? static_cast<int>(count) : LUMB_MAX_NETWORKS;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: Found %d networks:", kThreadName, n);
    std::string text;
    for (int i = 0; i < n; i++) {
        const lumbNetwork& net = record.networks[i];
        auto id = static_cast<unsigned long long>(net.networkId);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "Network 0x%llx(%llu)", id, id);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "\tTotal Windows on network: %d", static_cast<int>(net.totalWindows));
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "\tAvailable windows on network: %d", static_cast<int>(net.availWindows));
        char entry[64];
        snprintf(entry, sizeof entry, "%sID=%llu:win=%d", i > 0 ? ";" : "", id, static_cast<int>(net.totalWindows));
        if (text.size() + strlen(entry) > kMaxText)
            break;
        text += entry;
    }
    return text.empty() ? "-" : text;
}

// The configured interval: QAL_YV_NETWORK_UPDATE_INTERVAL, 15 when it is not
// an integer of at least 1.
int configuredInterval() {
    int n = 0;
    const char* v = dokParams[DP_QAL_YV_NETWORK_UPDATE_INTERVAL].value;
    return v != nullptr && dok::parseNumber(v, n) && n >= 1 ? n : kDefaultInterval;
}

void startThread() {
    static const char fname[] = "fill_networks_info";
    QueryThread& t = control();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        t.stop = false;
    }
    // The thread's log lines meet the main thread's under the log's lock.
    kx_setthreadmode();
    // Created with the signals blocked, the thread never takes one: they are
    // the main thread's.
    sigset_t all, old;
    blockALL_SIGS_(&all, &old);
    intptr_t interval = configuredInterval();
    int rc = pthread_create(&lumb_thread, nullptr, load_networks_info, reinterpret_cast<void*>(interval));
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "pthread_create");
        return;
    }
    t.owner = getpid();
    t.joinable = true;
}

// This host's instance value of a network resource: the program's value when
// it reported one, else the thread's latest.
void setInstanceValue(resourceInstance* inst, const char* fromProgram, char* const* fromThread) {
    if (fromProgram != nullptr) {
        dok::setText(&inst->value, fromProgram);
        return;
    }
    char* copy;
    {
        dok::MutexLock lock(&yv_net_info_mutex);
        copy = *fromThread != nullptr ? strdup(*fromThread) : nullptr;
    }
    if (copy == nullptr)
        return;
    free(inst->value);
    inst->value = copy;
}

}  // namespace

void fill_networks_info(void) {
    static const char fname[] = "fill_networks_info";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Enter.", fname);
    QueryThread& t = control();
    if (!t.started) {
        t.started = true;
        publish("-", "-");
        startThread();
    }
    hostNode* h = myHostPtr;
    for (int i = 0; h != nullptr && h->instances != nullptr && i < h->numInstances; i++) {
        resourceInstance* inst = h->instances[i];
        if (inst == nullptr || inst->resName == nullptr)
            continue;
        if (YVNetworkResName != nullptr && strcmp(inst->resName, YVNetworkResName) == 0)
            setInstanceValue(inst, ext_g_yv_net_info, &g_yv_net_info);
        else if (orsk_enabled != nullptr && strcmp(inst->resName, orsk_enabled) == 0)
            setInstanceValue(inst, ext_g_orsk, &g_orsk);
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Leave.", fname);
}

int load_vorp_functions(void) {
    static const char fname[] = "load_vorp_functions";
    std::string path = dok::kernelFilePath_(kLibraryPath);
    if (lumbHandle != nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s already loaded.", fname, path.c_str());
        return vorp_command != nullptr ? 0 : 2;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: load %s.", fname, path.c_str());
    lumbHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (lumbHandle == nullptr) {
        const char* why = dlerror();
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Couldn't open LUMB lib: %s.", fname, why != nullptr ? why : "");
        return 1;
    }
    vorp_command = reinterpret_cast<lumb_command_t>(dlsym(lumbHandle, "lumb_command"));
    if (vorp_command == nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s:  couldn't find lumb_command.", fname);
        return 2;
    }
    return 0;
}

void* load_networks_info(void* arg) {
    const int configured = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int interval = configured;
    lumbQuery record;
    unsigned int count = 0;
    while (!stopRequested()) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: update networks info.", kThreadName);
        record.op = 0;
        count = 0;
        record.count = &count;
        int loaded = load_vorp_functions();
        int rc = 0;
        if (loaded == 0)
            rc = vorp_command(LUMB_VERSION, LUMB_CMD_QUERY_NETWORKS, &record);
        if (loaded != 0 || rc != 0) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: load_vorp_functions(ret %d) or vorp_command(ret %d) failed.",
                          kThreadName, loaded, rc);
            publish("-", "N");
            if (dokNetworkWaitHook(interval))
                break;
            interval++;
            continue;
        }
        publish(networkText(record, count).c_str(), "Y");
        interval = configured;
        if (dokNetworkWaitHook(interval))
            break;
    }
    return nullptr;
}

bool dok::networkWindowsWait(int seconds) {
    QueryThread& t = control();
    std::unique_lock<std::mutex> lock(t.mu);
    t.cv.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0), [&t] { return t.stop; });
    return t.stop;
}

namespace {

// Ends the thread; true when it has ended (or none ran in this process).
bool endThread() {
    QueryThread& t = control();
    // A forked child holds the record but not the thread.
    if (!t.joinable || t.owner != getpid())
        return !t.joinable;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        t.stop = true;
    }
    t.cv.notify_all();
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kStopWaitSeconds;
    t.joinable = false;
    if (pthread_timedjoin_np(lumb_thread, nullptr, &until) != 0) {
        kx_syslog(LOG_WARNING, "%s: The network query thread did not end; leaving it.", "stopNetworkWindows");
        pthread_detach(lumb_thread);
        return false;
    }
    return true;
}

}  // namespace

void dok::stopNetworkWindows(void) {
    endThread();
}

bool dok::networkWindowsStarted(void) {
    return control().started;
}

void dok::networkWindowsTexts(std::string* net, std::string* orsk) {
    dok::MutexLock lock(&yv_net_info_mutex);
    *net = g_yv_net_info != nullptr ? g_yv_net_info : "";
    *orsk = g_orsk != nullptr ? g_orsk : "";
}

void dok::resetNetworkWindows(void) {
    // The library closes only when no thread can call into it any more.
    if (endThread()) {
        if (lumbHandle != nullptr)
            dlclose(lumbHandle);
        lumbHandle = nullptr;
        vorp_command = nullptr;
    }
    QueryThread& t = control();
    t.started = false;
    t.owner = -1;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        t.stop = false;
    }
    dok::MutexLock lock(&yv_net_info_mutex);
    free(g_yv_net_info);
    free(g_orsk);
    g_yv_net_info = nullptr;
    g_orsk = nullptr;
}
