// The load sampling cycle: the periodic tick that samples this host's load
// indices, smooths them, applies the external programs' values, completes the
// load vector and hands it to the exchange; the samplers' set-up; the busy and
// exchange thresholds of the load-index table; the run-queue normalisation.
#pragma once

#include <ctime>

struct hostNode;
struct statInfo;
struct xtree;

// 0 while the kernel statistics can be read; -1 once the samplers' set-up
// could not open or read them. The daemon core passes it to every readLoad.
extern int kernelPerm;
// Set by the first tick; the tlu update of the daemon core reads it.
extern int flagLLU;
// Exchanges still to come during which the transferred jobs' extra load
// (extraload) counts; the load adjustment sets it to keepTime.
extern short jobxfer;

// One tick of the cycle, every sampleIntvl seconds; state is kernelPerm
// (negative: nothing is sampled, the external values still count).
void readLoad(int state);

// The samplers' set-up. Every mode takes the clock-tick rate and zeroes this
// host's run queues; mode 0 (the full set-up of a normal daemon) then takes
// the size of /tmp, the CPU-time baseline and the memory maxima. When the
// kernel's CPU times cannot be read, *kernelPermPlace becomes -1.
void initReadLoad(int mode, int* kernelPermPlace);

// The busy threshold of every row of li becomes this host's.
void satIndex(void);

// Raises the exchange thresholds of r15s, r1m and r15m by 0.05, 0.04 and
// 0.03 per processor of this host beyond the first.
void loadIndex(void);

// The effective run queue of a host with ncpus processors (or cores) and CPU
// factor cpuFactor: 0 for a negative queue, the missing value 2^31 (or more)
// unchanged, (queue + 1) / cpuFactor for fewer than one processor. A factor
// of 0 (or NaN) counts as 1.
float normalizeRq(int ncpus, float queue, float cpuFactor);

namespace dok {

// The fields of a host node that the cycle reads and writes; the host table
// owns them. Arrays have allInfo.numIndx entries (status: numIndx / 32 + 2
// words, state bits first).
struct HostLoadView {
    hostNode* node = nullptr;        // handed to updateLLU
    const char* name = nullptr;
    float* load = nullptr;           // run queues normalised between ticks
    float* rawLoad = nullptr;        // run queues as sent
    int* status = nullptr;
    float* busyThreshold = nullptr;
    statInfo* info = nullptr;        // maxCpus, memory maxima, nDisks, pct2, pct3
    int modelNo = -1;                // negative when unknown
    int* resBitMaps = nullptr;       // bit i: has resource i of shortInfo
    xtree* topology = nullptr;
    time_t* lastUpdateTime = nullptr;
    int* loadSentMask = nullptr;     // remote clusters that hold its load
};

// This host's node as the cycle sees it; empty while the host table does not
// know this host (readLoad, initReadLoad, satIndex and loadIndex then do
// nothing).
HostLoadView localHostLoadView();

// The cycle on the node given; readLoad and the others are these on
// localHostLoadView(). A view without load, raw load, status words or static
// information is left alone.
void readLoadOn(const HostLoadView& host, int state);
void initReadLoadOn(const HostLoadView& host, int mode, int* kernelPermPlace);
void satIndexOn(const HostLoadView& host);
void loadIndexOn(const HostLoadView& host);

// The CPU count by which a host's run queues are normalised: its physical
// processors or its cores, as NUV_DEFINE_NCPUS and the host's resources
// "define_ncpus_procs", "define_ncpus_cores" and "define_ncpus_threads"
// choose (cores by default; threads count as cores). Cores come from the
// host's topology tree when it holds core nodes, else maxCpus times the cores
// per processor. 0 without static information.
int normalizationCpus(const statInfo* info, const int* resBitMaps, xtree* topology);

// The CPU factor of a host-model slot (shortInfo); 1.0 for a model that is
// not known (a negative slot or one beyond the table).
float modelCpuFactor(int modelNo);

// The sampler state and tick counters back to those of a new process.
void resetLoadCycle();

// The next tick exchanges, as the first tick after the start does, and the
// count of ticks to the exchange after it starts there.
void exchangeAtNextTick();

}  // namespace dok
