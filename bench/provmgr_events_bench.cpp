// The provisioning manager's event file and periodic pass, over the shared
// world of 1,000 hypervisors and 10,000 VMs:
// - records appended, each flushed as the module writes them;
// - a start-up replay of a file holding 5,000 requests in progress, with the
//   heap it takes, every record of the file also loaded into an iterator;
// - the periodic pass over 1,000 requests in progress, every step examined;
// - that pass while a switch of the event file runs: the pass that starts
//   it, those while its thread copies, and the one that puts it in place.
// The clock is the settable one, moved between passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "base/time/clock.h"
#include "bench/provmgr_world.h"
#include "provision/wmc_event.h"
#include "provision/wmc_event_iter.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_evswitch.h"

namespace {

using namespace dok::bench;

struct timeval gNow = {1800000000, 0};
void benchClock(struct timeval* now) {
    *now = gNow;
}
void useBenchClock() {
    kxClockHook = benchClock;
}

std::string newDir(const char* prefix) {
    std::string dir = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        abort();
    return dir;
}

// The event log in dir, open for appending, with the switch limits of the
// settings' defaults (10 files, 600 seconds, 5,000 requests).
void startEventLog(const std::string& dir) {
    if (wmc_event_init("10.1", dir.c_str(), nullptr) != 0)
        abort();
    wmc_event_switch_setting(10, 600, 5000);
    wmc_event_reset_counter(0);
    if (wmc_event_open_append(1) != 0)
        abort();
}

std::string eventFile() {
    return dok::eventLogFiles().eventFile;
}

std::string readWhole(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

long fileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

double heapBytes() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// The requests of the manager in progress.
int inProgress() {
    int n = 0;
    list_t* all = wmc_provmgr_requests();
    if (all == nullptr)
        return 0;
    auto* end = reinterpret_cast<listEntry_t*>(all);
    for (listEntry_t* le = all->forw; le != end; le = le->forw)
        n += reinterpret_cast<provInfo*>(le)->state == PROV_REQ_IN_PROGRESS;
    return n;
}

// The module over the world with count power-offs in progress: their calls
// made, the results taken in by a first pass (which logs their triggers), and
// the library's action snapshot fetched.
void startWithRequests(int count, const std::string& dir) {
    useBenchClock();
    startProvmgr();
    startEventLog(dir);
    if (startPowerOffs(0, count) != count || wmc_trigger_prov_requests() < 0)
        abort();
    gNow.tv_sec += wmc_provmgr_update_interval();
    if (wmc_check_provision_requests() < 0 || inProgress() != count)
        abort();
}

void stopAll() {
    stopProvmgr();
    wmc_event_fini(1);
}

// The next pass with every step due: the clock moved by the update interval
// and the library's actions fetched again as the library thread would.
void prepareNextPass() {
    gNow.tv_sec += wmc_provmgr_update_interval();
    if (wmc_enqueue_rv_prov_actions() < 0)
        abort();
}

// ---- append ------------------------------------------------------------------

// One request's life in the event file: six records.
void BM_EventAppend(benchmark::State& state) {
    wmc_init_params_t init = {};
    init.log_callback = quietLog;
    _wmc_gparam_init(&_gparams, &init);
    startEventLog(newDir("dok-bench-events"));
    wmc_prov_action_t* a = nullptr;
    wmc_prov_request_t* r = powerOffRequest("vm1", "1234", &a);
    long n = 0;
    for (auto _ : state) {
        std::string id = std::to_string(++n);
        if (wmc_log_provreq_new(id.c_str(), r) < 0 || wmc_log_action_new(id.c_str(), 1, 1, 1, a) < 0 ||
            wmc_log_action_trigger(id.c_str(), 1, 1, 1, ("a" + id).c_str(), "vm1") < 0 ||
            wmc_log_action_fini(id.c_str(), 1, 1, 1, PROV_REQ_DONE) < 0 ||
            wmc_log_provreq_fini(id.c_str(), PROV_REQ_DONE, "") < 0 || wmc_log_provreq_clean(id.c_str()) < 0) {
            state.SkipWithError("a record was not written");
            break;
        }
    }
    state.counters["records_per_s"] =
        benchmark::Counter(6.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    wmc_free_prov_request(r);
    wmc_event_fini(1);
    _wmc_gparam_free(&_gparams);
}
BENCHMARK(BM_EventAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// ---- start-up replay ------------------------------------------------------------

constexpr int kReplayed = 5000;

// The event file of 5,000 requests in progress, made once by the manager
// itself.
const std::string& replayFileText() {
    static const std::string text = [] {
        std::string dir = newDir("dok-bench-replay-src");
        startWithRequests(kReplayed, dir);
        wmc_event_close_file(1);
        std::string t = readWhole(eventFile());
        stopAll();
        return t;
    }();
    return text;
}

void BM_ReplayStartup(benchmark::State& state) {
    const std::string& text = replayFileText();
    double heap = 0, records = 0, replayMs = 0, iterMs = 0;
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        useBenchClock();
        startProvmgr();
        std::string dir = newDir("dok-bench-replay");
        writeBenchFile(dir + "/vy.events", text);
        if (wmc_event_init("10.1", dir.c_str(), nullptr) != 0)
            abort();
        wmc_event_switch_setting(10, 600, 5000);
        double before = heapBytes();
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        int rc = wmc_replay_log(0);
        auto t1 = std::chrono::steady_clock::now();
        // A host program's walk of the whole history through an iterator.
        wmc_event_iter_t* it = wmc_event_iter_init("bench", nullptr);
        FILE* fp = _wmc_open_event_file(eventFile().c_str(), WMC_EVENT_OPEN_READ, 1);
        int line = 0;
        while (wmc_eventrec_t* rec = fp != nullptr ? dok::nextEventRecord(fp, &line) : nullptr)
            wmc_event_iter_load(it, rec);
        _wmc_event_close_file(&fp, eventFile().c_str(), 1);
        long walked = 0;
        while (wmc_event_iter_next(it) != nullptr)
            walked++;

        auto t2 = std::chrono::steady_clock::now();
        state.PauseTiming();
        replayMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
        iterMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
        heap = heapBytes() - before;
        records = static_cast<double>(walked);
        if (rc != 0 || inProgress() != kReplayed)
            error = "replay " + std::to_string(rc) + ", " + std::to_string(inProgress()) + " requests in progress";
        wmc_event_iter_destructor(it);
        stopAll();
        state.ResumeTiming();
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.counters["requests"] = kReplayed;
    state.counters["records"] = records;
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["replay_ms"] = replayMs;
    state.counters["iterator_ms"] = iterMs;
}
BENCHMARK(BM_ReplayStartup)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the periodic pass --------------------------------------------------------------

constexpr int kActive = 1000;

void BM_PassOver1000(benchmark::State& state) {
    startWithRequests(kActive, newDir("dok-bench-pass"));
    for (auto _ : state) {
        state.PauseTiming();
        prepareNextPass();
        state.ResumeTiming();
        if (wmc_check_provision_requests() < 0)
            state.SkipWithError("the pass failed");
    }
    if (inProgress() != kActive)
        state.SkipWithError("requests left the in-progress state");
    state.counters["requests"] = kActive;
    stopAll();
}
// Few iterations: each moves the clock by the update interval.
BENCHMARK(BM_PassOver1000)->Unit(benchmark::kMillisecond)->Iterations(30);

// ---- the pass while the event file is switched ------------------------------------

// Records of requests that were cleaned out, as a day's work leaves them.
void logCleanedRequests(int count, long* next, wmc_prov_request_t* r, wmc_prov_action_t* a) {
    for (int i = 0; i < count; i++) {
        std::string id = "9" + std::to_string(++*next);
        wmc_log_provreq_new(id.c_str(), r);
        wmc_log_action_new(id.c_str(), 1, 1, 1, a);
        wmc_log_action_trigger(id.c_str(), 1, 1, 1, ("a" + id).c_str(), "vm1");
        wmc_log_action_fini(id.c_str(), 1, 1, 1, PROV_REQ_DONE);
        wmc_log_provreq_fini(id.c_str(), PROV_REQ_DONE, "");
        wmc_log_provreq_clean(id.c_str());
        wmc_event_counter_increase();
    }
}

double threadCpuMs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One pass: its wall time, and the main thread's processor time in *cpuMs
// (on a loaded machine the wall time also counts the waits for a processor
// at every system call).
double timedPassMs(double* cpuMs = nullptr) {
    prepareNextPass();
    double c0 = threadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    if (wmc_check_provision_requests() < 0)
        abort();
    double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (cpuMs != nullptr)
        *cpuMs = threadCpuMs() - c0;
    return wall;
}

void BM_PassDuringSwitch(benchmark::State& state) {
    startWithRequests(kActive, newDir("dok-bench-switch"));
    wmc_prov_action_t* a = nullptr;
    wmc_prov_request_t* r = powerOffRequest("vm1", "1234", &a);
    long next = 0;
    double base = 0, start = 0, during = 0, finish = 0, worst = 0, passes = 0, fileMB = 0, afterMB = 0;
    double baseCpu = 0, startCpu = 0, finishCpu = 0, worstCpu = 0;
    double duringCpu = 0, plainMax = 0;
    double worstStart = 0, worstDuring = 0, worstFinish = 0;
    std::vector<double> extraStart, extraFinish;
    for (auto _ : state) {
        // The plain pass, median of nine.
        std::vector<double> plain, plainCpu;
        for (int i = 0; i < 9; i++) {
            double cpu = 0;
            plain.push_back(timedPassMs(&cpu));
            plainCpu.push_back(cpu);
        }
        std::sort(plain.begin(), plain.end());
        std::sort(plainCpu.begin(), plainCpu.end());
        base = plain[4];
        plainMax = std::max(plainMax, plain[8]);
        baseCpu = plainCpu[4];

        logCleanedRequests(5000, &next, r, a);
        fileMB = static_cast<double>(fileBytes(eventFile())) / 1e6;
        gNow.tv_sec += 600;
        start = timedPassMs(&startCpu);
        if (!wmc_event_is_switching()) {
            state.SkipWithError("no switch started");
            break;
        }
        during = 0;
        duringCpu = 0;
        passes = 0;
        for (;;) {
            double cpu = 0;
            double ms = timedPassMs(&cpu);
            if (!wmc_event_is_switching()) {
                finish = ms;
                finishCpu = cpu;
                break;
            }
            if (ms > during) {
                during = ms;
                duringCpu = cpu;
            }
            passes++;
        }
        worst = std::max({worst, start - base, during - base, finish - base});
        worstStart = std::max(worstStart, start - base);
        worstDuring = std::max(worstDuring, during - base);
        worstFinish = std::max(worstFinish, finish - base);
        extraStart.push_back(start - base);
        extraFinish.push_back(finish - base);
        worstCpu = std::max({worstCpu, startCpu - baseCpu, finishCpu - baseCpu});
        afterMB = static_cast<double>(fileBytes(eventFile())) / 1e6;
        if (inProgress() != kActive || afterMB >= fileMB) {
            state.SkipWithError(afterMB >= fileMB ? "the switch left the live file as long"
                                                  : "requests left the in-progress state");
            break;
        }
    }
    state.counters["plain_pass_ms"] = base;
    state.counters["plain_pass_max_ms"] = plainMax;
    state.counters["starting_pass_ms"] = start;
    state.counters["max_pass_during_ms"] = during;
    state.counters["passes_during"] = passes;
    state.counters["completing_pass_ms"] = finish;
    state.counters["worst_extra_ms"] = worst;
    state.counters["worst_extra_starting_ms"] = worstStart;
    state.counters["worst_extra_during_ms"] = worstDuring;
    state.counters["worst_extra_completing_ms"] = worstFinish;
    // One switch's pass is one sample against the loaded machine's noise:
    // the median over the switches says more than the worst.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["median_extra_starting_ms"] = median(extraStart);
    state.counters["median_extra_completing_ms"] = median(extraFinish);
    state.counters["plain_pass_cpu_ms"] = baseCpu;
    state.counters["starting_pass_cpu_ms"] = startCpu;
    state.counters["completing_pass_cpu_ms"] = finishCpu;
    state.counters["max_pass_during_cpu_ms"] = duringCpu;
    state.counters["worst_extra_cpu_ms"] = worstCpu;
    state.counters["event_file_MB"] = fileMB;
    state.counters["after_switch_MB"] = afterMB;
    wmc_free_prov_request(r);
    stopAll();
}
BENCHMARK(BM_PassDuringSwitch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
