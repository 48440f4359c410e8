// The load sampling cycle: the tick that samples, smooths and completes this
// host's load vector and hands it to the exchange, the samplers' set-up, the
// load-index thresholds and the run-queue normalisation.
#include "daemon/load/load_cycle.h"

#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <strings.h>
#include <sys/statfs.h>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/time/clock.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "base/topology.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/idle_time.h"
#include "daemon/load/kernel_stats.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/network_windows.h"
#include "daemon/load/run_queue.h"
#include "daemon/load/topology_tree.h"
#include "daemon/load/vmware_host.h"
#include "daemon/load/xen_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"

int flagLLU = 0;
short jobxfer = 0;

namespace {

using dok::HostLoadView;


// Smoothing constants of the run queues.
constexpr float kR15sSmoothing = 0.71653134f;
constexpr float kR1mSmoothing = 0.9200444f;
constexpr float kR15mSmoothing = 0.99445987f;

// Bits of status word 0 that the cycle keeps.
constexpr int kStatusLocked = 0x20000;
constexpr int kStatusBusy = 0x80000;

// Below it a built-in load value is taken as 0 after an exchange (2^-32).
constexpr double kLoadFloor = 2.328306e-10;

struct CycleState {
    // Smoothed run queues and the latest instantaneous one.
    float r15s = 0.0f;
    float r1m = 0.0f;
    float r15m = 0.0f;
    float runQueue = 0.0f;
    // CPU utilisation, smoothed here; paging and I/O rates, smoothed by their
    // samplers; logged-in users; free swap.
    float cpu_usage = 0.0f;
    float pg = 0.0f;
    float io = 0.0f;
    int ls = 0;
    float swp = 0.0f;
    // Clock ticks per second; 0 or less: unknown.
    float k_hz = 0.0f;
    // Their first values make the first tick sample everything and exchange.
    int runQueueCounter = 10000;
    int sampleCounter = 5;
    int exchangeCounter = 1500;
    bool firstExchange = true;
};

CycleState& cycle() {
    static CycleState s;
    return s;
}

// Runs a step, with its timing line at timing level 1 or more when the
// clock-tick rate is known.
template <typename Step>
auto timed(const char* label, Step step) {
    std::optional<dok::TimingLine> line;
    if (cycle().k_hz > 0.0f)
        line.emplace(label);
    return step();
}

bool usable(const HostLoadView& h) {
    return h.load != nullptr && h.rawLoad != nullptr && h.status != nullptr && h.info != nullptr &&
           allInfo.numIndx >= dok::kBuiltInIndices;
}

// An amount of kilobytes in megabytes, or in unifiedUnit when that is set.
long long kilobytesToUnit(long long kb) {
    if (!dok::inUnifiedUnit())
        return kb >> 10;
    uint64_t amount = convBase2UnifiedUnit(kb < 0 ? 0 : static_cast<uint64_t>(kb), dok::kUnitKilo, unifiedUnit);
    return amount > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(amount);
}

// An extra load in megabytes converted to unifiedUnit, its sign kept: the
// extra load of swp and mem is negative, which the conversion upwards would
// otherwise turn into 0.
float megabytesToUnit(float mb) {
    float amount = convFloat2UnifiedUnit(std::fabs(mb), dok::kUnitMega, unifiedUnit);
    return mb < 0.0f ? -amount : amount;
}

// ---- Sampling ---------------------------------------------------------------

void sampleRunQueues(CycleState& s) {
    float rq = 0.0f, avg1 = 0.0f, avg15 = 0.0f;
    if (queueLengthEx(&rq, &avg1, &avg15) == 0) {
        s.runQueue = rq;
        s.r15s = dok::smoothLoad(s.r15s, rq, kR15sSmoothing);
        s.r1m = avg1;
        s.r15m = avg15;
        return;
    }
    float q = queueLength();
    s.runQueue = q;
    s.r15s = dok::smoothLoad(s.r15s, q, kR15sSmoothing);
    s.r1m = dok::smoothLoad(s.r1m, q, kR1mSmoothing);
    s.r15m = dok::smoothLoad(s.r15m, q, kR15mSmoothing);
}

// CPU utilisation, then the paging and I/O rates over the interval the CPU
// times measured. Without CPU times the three keep their values and the
// rates' counters their baseline, so the next interval covers both ticks.
void sampleCpuAndRates(CycleState& s, const HostLoadView& h) {
    double idle = 0.0, total = 0.0;
    if (dok::cpuTimePerThread(&idle, &total, h.info->pct2, h.info->pct3) != 0)
        return;
    float sample = total == 0.0 ? 1.0f : static_cast<float>(1.0 - idle / total);
    s.cpu_usage = dok::smoothLoad(s.cpu_usage, sample, dok::kRateSmoothing);
    // An unknown clock-tick rate or processor count gives no interval; the
    // rate samplers then keep their values.
    double interval = 0.0;
    if (s.k_hz > 0.0f && ncpus > 0)
        interval = total / static_cast<double>(s.k_hz) / ncpus;
    s.pg = timed("getpaging", [&] { return getpaging(interval); });
    s.io = timed("getIoRate", [&] { return dok::ioRate(interval, &h.info->nDisks); });
}

void sampleTheRest(CycleState& s, const HostLoadView& h) {
    sampleCpuAndRates(s, h);
    h.load[dok::IT] = timed("idletime", [&] { return idletime(&s.ls); });
    s.swp = timed("getswap", getswap);
    h.load[dok::TMP] = timed("tmpspace", tmpspace);
    h.load[dok::MEM] = static_cast<float>(timed("realMem", [] { return realMem(0.0f); }));
}

// The external programs' values of built-in indices in place of the samples;
// for the run queues and ut they are also where the next smoothing starts.
void applyOverrides(CycleState& s, const HostLoadView& h) {
    const float* o = edokIndexOverride;
    auto given = [o](int i) { return o[i] < INFINIT_LOAD; };
    if (given(dok::UT))
        s.cpu_usage = o[dok::UT];
    if (given(dok::PG))
        s.pg = o[dok::PG];
    if (given(dok::IO))
        s.io = o[dok::IO];
    if (given(dok::IT))
        h.load[dok::IT] = o[dok::IT];
    if (given(dok::SWP))
        s.swp = o[dok::SWP];
    if (given(dok::TMP))
        h.load[dok::TMP] = o[dok::TMP];
    if (given(dok::R15S))
        s.r15s = o[dok::R15S];
    if (given(dok::R1M))
        s.r1m = o[dok::R1M];
    if (given(dok::R15M))
        s.r15m = o[dok::R15M];
    if (given(dok::LS))
        s.ls = dok::clampToInt(o[dok::LS]);
    if (given(dok::MEM))
        h.load[dok::MEM] = o[dok::MEM];
}

// ---- The exchange tick ------------------------------------------------------

// The share of the transferred jobs' extra load that still counts, counting
// one exchange off. A keepTime of 0 or less keeps none; a count below 0 is
// taken as spent.
float extraLoadFactor() {
    if (jobxfer <= 0) {
        jobxfer = 0;
        return 0.0f;
    }
    float k = keepTime > 0 ? static_cast<float>(jobxfer) / static_cast<float>(keepTime) : 0.0f;
    jobxfer--;
    return k;
}

void refreshMaxSwap(statInfo* info) {
    if (readMeminfo() == 0)
        info->maxSwap = dok::clampToInt(static_cast<double>(kilobytesToUnit(dok::meminfo().swapTotal)));
}

void atLeastZero(float& v) {
    if (v < 0.0f)
        v = 0.0f;
}

void completeLoadValues(const CycleState& s, const HostLoadView& h, float k) {
    float e[dok::kBuiltInIndices] = {};
    if (extraload != nullptr)
        std::copy(extraload, extraload + dok::kBuiltInIndices, e);
    float* load = h.load;
    load[dok::R15S] = s.r15s + e[dok::R15S] * k;
    load[dok::R1M] = s.r1m + e[dok::R1M] * k;
    load[dok::R15M] = s.r15m + e[dok::R15M] * k;
    float utOverride = edokIndexOverride[dok::UT];
    load[dok::UT] = utOverride < INFINIT_LOAD ? utOverride : s.cpu_usage + e[dok::UT] * k;
    if (load[dok::UT] > 1.0f)
        load[dok::UT] = 1.0f;
    load[dok::PG] = s.pg + e[dok::PG] * k;
    load[dok::IO] = h.info->nDisks != 0 ? s.io + e[dok::IO] * k : s.io;
    load[dok::LS] = static_cast<float>(s.ls) + e[dok::LS] * k;
    load[dok::IT] += e[dok::IT] * k;
    load[dok::TMP] += e[dok::TMP] * k;
    atLeastZero(load[dok::IT]);
    atLeastZero(load[dok::TMP]);
    float eSwp = e[dok::SWP], eMem = e[dok::MEM];
    if (dok::inUnifiedUnit()) {
        eSwp = megabytesToUnit(eSwp);
        eMem = megabytesToUnit(eMem);
    }
    load[dok::SWP] = s.swp + eSwp * k;
    load[dok::MEM] += eMem * k;
    atLeastZero(load[dok::SWP]);
    atLeastZero(load[dok::MEM]);
}

// Rows of li the cycle may touch: the configured indices the table holds.
int liRows() {
    return li != nullptr ? std::min(allInfo.numIndx, li_len) : 0;
}

// The current value of each row: run queues as judged against their busy
// thresholds (normalised with CPU factor 1, less 1), the others as they are.
void setCurrentValues(const HostLoadView& h, int ncpu) {
    for (int i = 0; i < liRows(); i++)
        dok::setLocalIndexValue(i, i <= dok::R15M ? normalizeRq(ncpu, h.load[i], 1.0f) - 1.0f : h.load[i]);
}

bool missingValue(float v, bool increasing) {
    double d = v;
    return increasing ? std::fabs(d - INFINIT_LOAD) < 1.0 : std::fabs(d + INFINIT_LOAD) < 1.0;
}

void markBusy(const HostLoadView& h) {
    int* status = h.status;
    int* busyWords = status + 1;
    for (int i = 0; i < liRows(); i++) {
        float v = li[i].value;
        float t = li[i].busyThreshold;
        bool increasing = li[i].increasing != 0;
        if (missingValue(v, increasing))
            continue;
        if (increasing ? v <= t : v >= t) {
            busyWords[i / 32] &= ~static_cast<int>(1u << (i % 32));
            continue;
        }
        // A NaN compares as neither and is busy.
        dok::setWordBit(busyWords, i);
        status[0] |= kStatusBusy;
        DOK_DEBUG_LOG(LC_LOADINDX, LOG_DEBUG, "%s: host(%s) DOK made busy by index(%d)value(%f)thrld(%f)status(%x)",
                      "readLoad", h.name != nullptr ? h.name : "", i, static_cast<double>(v),
                      static_cast<double>(t), static_cast<unsigned>(status[0]));
    }
    for (int w = 0; w < allInfo.numIndx / 32 + 1; w++) {
        if (busyWords[w] != 0)
            return;
    }
    status[0] &= ~kStatusBusy;
}

void expireLock(const HostLoadView& h) {
    if ((dokLock.op & dok::kAdminLockBit) == 0)
        return;
    if (kx_time() > dokLock.time) {
        dok::clearLockBit(dok::kAdminLockBit);
        dok::requestLoadSend();
        h.status[0] &= ~kStatusLocked;
    } else {
        h.status[0] |= kStatusLocked;
    }
}

bool networksConfigured() {
    const char* v = dokParams[DP_QAL_YV_NETWORK_NUM].value;
    int n = 0;
    return v != nullptr && dok::parseLeadingNumber(std::string_view(v), n) > 0 && n > 0;
}

// After the send: negligible built-in values become 0, the raw values keep
// what was sent and the run queues are normalised as the master keeps them.
void finishExchange(const HostLoadView& h, int ncpu) {
    int n = allInfo.numIndx;
    for (int i = 0; i < n && i < dok::kBuiltInIndices; i++) {
        if (static_cast<double>(h.load[i]) < kLoadFloor)
            h.load[i] = 0.0f;
    }
    float f = dok::modelCpuFactor(h.modelNo);
    for (int i = 0; i < n; i++) {
        h.rawLoad[i] = h.load[i];
        if (i <= dok::R15M)
            h.load[i] = normalizeRq(ncpu, h.rawLoad[i], f);
    }
}

void exchange(const CycleState& s, const HostLoadView& h) {
    float k = extraLoadFactor();
    refreshMaxSwap(h.info);
    completeLoadValues(s, h, k);
    // The host has a load from now on: until here it showed unavailable
    // (prepareLocalHost), so that no placement chose it on no values.
    h.status[0] &= ~HOST_STAT_UNAVAIL;
    int ncpu = dok::normalizationCpus(h.info, h.resBitMaps, h.topology);
    setCurrentValues(h, ncpu);
    markBusy(h);
    expireLock(h);
    if (h.loadSentMask != nullptr)
        *h.loadSentMask = 0;
    if (networksConfigured())
        fill_networks_info();
    if (!dok::gpuGateHoldsLoad(h.load))
        timed("sendLoad()", sendLoad);
    finishExchange(h, ncpu);
}

// ---- Set-up -----------------------------------------------------------------

// The size of /tmp in megabytes; 0, logged, when it cannot be had.
int tmpSize() {
    struct statfs fs{};
    if (dok::statfsTmp(&fs) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "initReadLoad", "statfs", "/tmp");
        return 0;
    }
    return dok::clampToInt(static_cast<float>(fs.f_blocks) / (1048576.0f / static_cast<float>(fs.f_bsize)));
}

// Each source overrides the ones before it; without "/proc/meminfo" the
// maxima stay as they were.
// The hardware-locality library's memory size overrides maxMem when it has
// one.
long long hwlocOverride(long long maxMem) {
    uint64_t hw = getMaxMemFromHwloc();
    if (hw != 0 && hw != UINT64_MAX) {
        uint64_t amount = dok::inUnifiedUnit() ? convBase2UnifiedUnit(hw, dok::kUnitKilo, unifiedUnit) : hw >> 10;
        maxMem = amount > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(amount);
    }
    return maxMem;
}

void hwlocMaxMem(statInfo* info) {
    long long maxMem = hwlocOverride(info->maxMem);
    info->maxMem = maxMem < 0 ? 0 : dok::clampToInt(static_cast<double>(maxMem));
}

void memoryMaxima(statInfo* info) {
    if (readMeminfo() != 0)
        return;
    const dok::MeminfoFigures& m = dok::meminfo();
    long long maxMem = kilobytesToUnit(m.memTotal);
    long long maxSwap = kilobytesToUnit(m.swapTotal);
    if (isXenHost()) {
        long long mb = getXenPhyMem();
        maxMem = dok::inUnifiedUnit() ? static_cast<long long>(convBase2UnifiedUnit(mb < 0 ? 0 : static_cast<uint64_t>(mb), dok::kUnitMega, unifiedUnit)) : mb;
    }
    maxMem = hwlocOverride(maxMem);
    info->maxMem = maxMem < 0 ? 0 : dok::clampToInt(static_cast<double>(maxMem));
    info->maxSwap = dok::clampToInt(static_cast<double>(maxSwap));
}

}  // namespace

// ---- Entry points -------------------------------------------------------------

void dok::readLoadOn(const HostLoadView& h, int state) {
    if (!usable(h))
        return;
    CycleState& s = cycle();
    timed("getusr()", getusr);
    if (h.lastUpdateTime != nullptr)
        *h.lastUpdateTime = kx_time();
    updateLLU(h.node);
    flagLLU = 1;

    if (state < 0) {
        applyOverrides(s, h);
    } else {
        s.runQueueCounter++;
        s.sampleCounter++;
        bool fullSample = !(exchIntvl / sampleIntvl > static_cast<float>(s.sampleCounter));
        bool runQueueDue = !(5.0 / static_cast<double>(sampleIntvl) > static_cast<double>(s.runQueueCounter));
        if (runQueueDue || fullSample) {
            s.runQueueCounter = 0;
            sampleRunQueues(s);
        }
        if (fullSample) {
            s.sampleCounter = 0;
            sampleTheRest(s, h);
            applyOverrides(s, h);
        }
    }

    s.exchangeCounter++;
    if (exchIntvl / sampleIntvl > static_cast<float>(s.exchangeCounter) && edokScodeChanged == 0 && !s.firstExchange)
        return;
    s.exchangeCounter = 0;
    edokScodeChanged = 0;
    s.firstExchange = false;
    exchange(s, h);
}

void dok::initReadLoadOn(const HostLoadView& h, int mode, int* kernelPermPlace) {
    cycle().k_hz = static_cast<float>(dokClockTickHook());
    if (h.load != nullptr) {
        for (int i = dok::R15S; i <= dok::R15M; i++)
            h.load[i] = 0.0f;
    }
    if (mode != 0 || h.info == nullptr)
        return;
    h.info->maxTmp = tmpSize();
    if (h.info->nDisks == 0)
        h.info->nDisks = 1;
    double idle = 0.0, total = 0.0;
    bool vmware = isVMwareHost() != 0;
    int rc = vmware ? vmwareCpuTime("initReadLoad", &idle, &total) : readCpuStat("initReadLoad", &idle, &total);
    if (rc != 0) {
        if (kernelPermPlace != nullptr)
            *kernelPermPlace = -1;
        return;
    }
    setCpuTimeBaseline(idle, total);
    if (vmware) {
        bool openFailed = false;
        if (vmwareMemMaxima(h.info, &openFailed) != 0) {
            if (openFailed && kernelPermPlace != nullptr)
                *kernelPermPlace = -1;
            return;
        }
        hwlocMaxMem(h.info);
        return;
    }
    memoryMaxima(h.info);
}

void dok::satIndexOn(const HostLoadView& h) {
    if (h.busyThreshold == nullptr)
        return;
    for (int i = 0; i < liRows(); i++)
        dok::setLocalBusyThreshold(i, h.busyThreshold[i]);
}

void dok::loadIndexOn(const HostLoadView& h) {
    if (h.info == nullptr || li == nullptr || li_len <= dok::R15M)
        return;
    static const double perProcessor[] = {0.05, 0.04, 0.03};
    double beyondFirst = static_cast<double>(h.info->maxCpus) - 1.0;
    for (int i = dok::R15S; i <= dok::R15M; i++)
        dok::setSendThreshold(i, static_cast<float>(li[i].sendThreshold + perProcessor[i] * beyondFirst));
}

namespace {

bool hostHasResource(const int* resBitMaps, const char* name) {
    if (resBitMaps == nullptr)
        return false;
    int r = validResource(name);
    return r >= 1 && r < shortInfo.nRes && dok::wordBitIsSet(resBitMaps, r);
}

}  // namespace

int dok::normalizationCpus(const statInfo* info, const int* resBitMaps, xtree* topology) {
    if (info == nullptr)
        return 0;
    bool cores = true;
    if (const char* mode = dokParams[DP_NUV_DEFINE_NCPUS].value) {
        if (strcasecmp(mode, "procs") == 0)
            cores = false;
        else if (strcasecmp(mode, "cores") == 0 || strcasecmp(mode, "threads") == 0)
            cores = true;
    }
    // The host's own choice, the last one set winning.
    static const struct {
        const char* name;
        bool cores;
    } byResource[] = {{"define_ncpus_procs", false}, {"define_ncpus_cores", true}, {"define_ncpus_threads", true}};
    for (const auto& r : byResource) {
        if (hostHasResource(resBitMaps, r.name))
            cores = r.cores;
    }
    if (!cores)
        return info->maxCpus;
    if (topology != nullptr && topology->type != 0) {
        int n = getNodeNum(topology, XTREE_CORE);
        if (n > 0)
            return n;
    }
    if (info->pct2 > 0)
        return dok::clampToInt(static_cast<double>(info->maxCpus) * info->pct2);
    return info->maxCpus;
}

float dok::modelCpuFactor(int modelNo) {
    if (modelNo < 0 || modelNo >= shortInfo.nModels || modelNo >= KX_MAXMODELS)
        return 1.0f;
    return shortInfo.cpuFactor[modelNo];
}

void dok::resetLoadCycle() {
    cycle() = CycleState{};
    jobxfer = 0;
    flagLLU = 0;
}

void dok::exchangeAtNextTick() {
    cycle().firstExchange = true;
}

float normalizeRq(int ncpus, float queue, float cpuFactor) {
    // A factor of 0 (a peer's zeroed record, a model without one) would make
    // the queue infinite and the host sort as the worst or, as NaN, nowhere:
    // such a host counts as one of the reference speed.
    if (cpuFactor == 0.0f || std::isnan(cpuFactor))
        cpuFactor = 1.0f;
    if (queue < 0.0f)
        return 0.0f;
    // The missing value, and a NaN, which has no run queue to normalise.
    if (queue >= INFINIT_LOAD || std::isnan(queue))
        return queue;
    if (ncpus < 1)
        return (queue + 1.0f) / cpuFactor;
    double q = queue;
    double n = ncpus;
    double whole = std::trunc(q / n);
    double frac = (q - n * whole) / n;
    double s = 1.0 - 1.0 / n;
    double a = std::min({frac, 0.9, s});
    float w = static_cast<float>(std::min(s, 0.9) * (1.0 - frac) / (1.0 - a));
    float result = static_cast<float>((whole * w + (1.0 - w) * q / n + 1.0) / cpuFactor);
    return result < 0.0f ? 0.0f : result;
}

void readLoad(int state) {
    dok::readLoadOn(dok::localHostLoadView(), state);
}

void initReadLoad(int mode, int* kernelPermPlace) {
    dok::initReadLoadOn(dok::localHostLoadView(), mode, kernelPermPlace);
}

void satIndex(void) {
    dok::satIndexOn(dok::localHostLoadView());
}

void loadIndex(void) {
    dok::loadIndexOn(dok::localHostLoadView());
}

dok::HostLoadView dok::localHostLoadView() {
    HostLoadView view;
    hostNode* h = myHostPtr;
    if (h == nullptr)
        return view;
    view.node = h;
    view.name = h->name;
    view.load = h->load;
    view.rawLoad = h->rawLoad;
    view.status = h->status;
    view.busyThreshold = h->busyThreshold;
    view.info = &h->statInfo;
    view.modelNo = h->modelNo;
    view.resBitMaps = h->resBitMaps;
    view.topology = h->topology;
    view.lastUpdateTime = &h->lastUpdateTime;
    view.loadSentMask = &h->loadSentMask;
    return view;
}
