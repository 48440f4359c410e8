// The host program wmc_probe plays in full mode. Its callbacks print one line
// each ("callback <name> <arguments>") and answer from a table file of lines
// "<callback> <answer...>"; a callback without a line stays unset, as a host
// program may leave it. Answers: prov_callback, is_job_alive,
// is_reqId_received_by_job, is_host_ok, mod_host_state, post_action,
// log_suppress and is_ttl_expired a number; get_exec_hosts the host names;
// livemig_limits two numbers.
#include "provision/tests/tools/wmc_probe_full.h"

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/time.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "comm/names/name_service.h"
#include "provision/wmc.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_request.h"
#include "provision/wmc_resmgr.h"

namespace {

// Plays the host for a set number of passes and prints what the module does. runFull reads the
// answer table, sets the callbacks it names, starts the module and submits the requests; each pass
// then moves the clock, lets the library thread turn, runs wmc_periodic and deletes the requests
// whose results were taken. The parts share three variables: answers, filled before the start;
// handedBack, filled by provCallback and by the submits; and probeNow, which the clock hook
// returns. The table has to be read before installCallbacks, which looks the names up in it.
std::map<std::string, std::vector<std::string>> answers;
// IDs of requests whose result the probe has taken. provCallback runs inside the module and just
// notes the ID here; the pass loop deletes the requests after wmc_periodic has returned.
std::vector<std::string> handedBack;

// Takes the first word of the callback's answer. A missing entry or one without words gives
// otherwise, and atoi turns a word that is no number into 0.
int number(const char* name, int otherwise = 0) {
    auto it = answers.find(name);
    return it != answers.end() && !it->second.empty() ? atoi(it->second[0].c_str()) : otherwise;
}

// The probe's clock: the time it started, moved on by --advance.
struct timeval probeNow;
// Time stands still between two moves of probeNow, so what the module does by the clock depends on
// --advance and not on how long the probe itself takes.
void probeClock(struct timeval* tv) {
    *tv = probeNow;
}

// Builds "<reqID> <prstate> <flags> <machines>" and the optional parts after it, for example "7 0
// 0 m1,m2 hosts=h1,h2". A null ID or an empty machine list is written as "-", which keeps the
// first four columns in place.
std::string resultLine(const wmc_prov_result_t* r) {
    std::string line = std::string(r->reqID != nullptr ? r->reqID : "-") + " " + std::to_string(r->prstate) + " " +
                       std::to_string(r->flags);
    std::string machines;
    linkiter_t it;
    traverseInit(r->machines, &it);
    while (auto* m = static_cast<char*>(traverseLink(&it)))
        machines += (machines.empty() ? "" : ",") + std::string(m);
    line += " " + (machines.empty() ? std::string("-") : machines);
    for (int i = 0; i < r->numTargetHosts; i++)
        line += std::string(i == 0 ? " hosts=" : ",") + r->targetHosts[i];
    // The error text belongs to state 2 alone; a null text still prints as errMessage="" there.
    if (r->prstate == 2)
        line += std::string(" errMessage=\"") + (r->errMessage != nullptr ? r->errMessage : "") + "\"";
    return line;
}

int provCallback(int64_t reqID, void* data) {
    auto* r = static_cast<wmc_prov_result_t*>(data);
    printf("callback prov_callback %s\n", resultLine(r).c_str());
    // The result has to be printed before this call, and the ID noted below comes from the reqID
    // argument because r is gone by then.
    wmc_freeup_prov_result(r);
    int rc = number("prov_callback");
    // A negative answer means the host did not take the result, so the ID is not noted and the
    // pass loop does not delete the request on its account.
    if (rc >= 0)
        handedBack.push_back(std::to_string(reqID));
    return rc;
}
int isJobAlive(const char* workinfo) {
    printf("callback is_job_alive %s\n", workinfo);
    return number("is_job_alive");
}
int isReqIdReceived(const char* workinfo, int64_t reqID) {
    printf("callback is_reqId_received_by_job %s %lld\n", workinfo, static_cast<long long>(reqID));
    return number("is_reqId_received_by_job");
}
int isHostOk(const char* host) {
    printf("callback is_host_ok %s\n", host);
    return number("is_host_ok");
}
int modHostState(const char* host, int type, int state, int prev) {
    printf("callback mod_host_state %s %d %d %d\n", host, type, state, prev);
    return number("mod_host_state");
}
// The list is the callback's to dispose of: each entry is printed and then freed during the walk,
// and finLink deals with the list after the last one.
int postAction(link_t* actions) {
    linkiter_t it;
    traverseInit(actions, &it);
    while (auto* d = static_cast<wmc_postaction_data_t*>(traverseLink(&it))) {
        printf("callback post_action %s %d %d %s\n", d->hostName != nullptr ? d->hostName : "-", d->opcode,
               d->status, d->workinfo != nullptr ? d->workinfo : "-");
        wmc_freeup_postaction_data(d);
    }
    finLink(actions);
    return number("post_action");
}
// Answers without printing a line, so its calls do not show in the output.
int logSuppress() {
    return number("log_suppress");
}
int isTtlExpired(link_t*) {
    printf("callback is_ttl_expired\n");
    return number("is_ttl_expired");
}
// Hands the caller heap copies: an array with one spare zeroed slot, so it also ends in a null
// pointer, and a strdup of each name. With no names the count is 0 and the array holds just that
// null.
int execHosts(const char* workinfo, int* count, char*** hosts) {
    printf("callback get_exec_hosts %s\n", workinfo);
    const std::vector<std::string>& names = answers["get_exec_hosts"];
    *count = static_cast<int>(names.size());
    *hosts = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < names.size(); i++)
        (*hosts)[i] = strdup(names[i].c_str());
    return 0;
}
// kind is a one-based position in the answer. With "livemig_limits 30 5", kind 1 gives 30, kind 2
// gives 5, and a kind outside that range gives 0.
void livemigLimits(const char* workinfo, int kind, int* limit) {
    printf("callback livemig_limits %s %d\n", workinfo != nullptr ? workinfo : "-", kind);
    const std::vector<std::string>& v = answers["livemig_limits"];
    *limit = kind >= 1 && static_cast<size_t>(kind) <= v.size() ? atoi(v[kind - 1].c_str()) : 0;
}

// Fails only when the file cannot be opened; an empty table is a valid one that leaves the
// callbacks unset.
bool readTable(const char* path) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, w;
        if (!(words >> name) || name[0] == '#')
            continue;
        // The entry is created even when no words follow the name, so a bare "is_host_ok" installs
        // the callback and answers 0. A repeated name adds to the same list: two get_exec_hosts
        // lines join their hosts, while number() keeps using the first word.
        std::vector<std::string>& v = answers[name];
        while (words >> w)
            v.push_back(w);
    }
    return true;
}

// Fields without a table entry keep the null that runFull's zeroed init gave them.
void installCallbacks(wmc_init_params_t& init) {
    auto has = [](const char* n) { return answers.count(n) != 0; };
    if (has("prov_callback"))
        init.prov_callback = provCallback;
    if (has("is_job_alive"))
        init.is_job_alive = isJobAlive;
    if (has("is_reqId_received_by_job"))
        init.is_reqId_received_by_job = isReqIdReceived;
    if (has("is_host_ok"))
        init.is_host_ok = isHostOk;
    if (has("mod_host_state"))
        init.mod_host_state = modHostState;
    if (has("post_action"))
        init.post_action = postAction;
    if (has("log_suppress"))
        init.log_suppress = logSuppress;
    if (has("is_ttl_expired"))
        init.is_ttl_expired = isTtlExpired;
    if (has("get_exec_hosts"))
        init.get_exec_hosts = execHosts;
    if (has("livemig_limits"))
        init.livemig_limits = livemigLimits;
}

// Messages go to standard error so that standard output holds just the probe's own lines.
void logToStderr(int, const char* fmt, va_list ap) {
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
}

// Prints the lines the library's call log gained since the last look.
void printNewCalls(size_t& seen) {
    const char* path = getenv("ZUR_CALL_LOG");
    if (path == nullptr)
        return;
    std::ifstream in(path);
    std::string line;
    // The log is read from its start each time and the first seen lines are skipped. With seen at
    // 2 and three lines in the file, the line at index 2 is printed and seen becomes 3.
    size_t n = 0;
    while (std::getline(in, line))
        if (n++ >= seen)
            printf("call %s\n", line.c_str());
    seen = n;
}

// Waits (bounded) until the library thread has begun two more turns, so that
// what it was asked for before is done.
void letTheThreadTurn() {
    if (!wmc_is_zurThread_enabled())
        return;
    // The turn under way now may have started before the request was made. From a count of 5 the
    // wait runs to 7: turn 6 began after this point, and the start of turn 7 shows that it is
    // over. After 30000 sleeps of a millisecond the probe goes on regardless.
    long turns = wmc_zurThread_turns();
    for (int waited = 0; wmc_zurThread_turns() < turns + 2 && waited < 30000; waited++)
        usleep(1000);
}

// One line per request the manager holds: its state and the step its first
// sub-request is at.
void printRequests() {
    list_t* requests = wmc_provmgr_requests();
    if (requests == nullptr)
        return;
    // The list is a ring whose header doubles as an entry, so the walk ends when it comes back to
    // the header itself.
    for (listEntry_t* le = requests->forw; le != reinterpret_cast<listEntry_t*>(requests); le = le->forw) {
        auto* p = reinterpret_cast<provInfo*>(le);
        int step = 0;
        auto* s = p->subrequests != nullptr && p->subrequests->count > 0
                      ? static_cast<subProvInfo*>(p->subrequests->next->element)
                      : nullptr;
        // The first step that is not done is the current one: with step 1 done and step 2 open it
        // prints 2. Step 0 means there is no sub-request or each step of the first one is done.
        if (s != nullptr)
            for (listEntry_t* e = s->steps->forw; e != reinterpret_cast<listEntry_t*>(s->steps); e = e->forw)
                if (reinterpret_cast<stepInfo*>(e)->state != PROV_REQ_DONE) {
                    step = reinterpret_cast<stepInfo*>(e)->number;
                    break;
                }
        printf("request %s state %d step %d\n", p->reqID, p->state, step);
    }
}

// The event file and its history files the module left, as `ls` names
// them: "file <name>" each.
void printEventFiles(const std::string& workdir) {
    const std::string base = wmc_event_get_filename();
    // The set sorts the names, since readdir promises no order and the output has to be comparable
    // between runs.
    std::set<std::string> names;
    if (DIR* d = opendir(workdir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, base.c_str(), base.size()) == 0)
                names.insert(e->d_name);
        closedir(d);
    }
    for (const std::string& n : names)
        printf("file %s\n", n.c_str());
}

// Serves both the first start and the restart in the middle of a run, with the same init. Returns
// the negative result of wmc_init, or 0.
int startModule(wmc_init_params_t& init) {
    int rc = wmc_init(&init);
    printf("init result %d\n", rc);
    if (rc < 0)
        return rc;
    // A host program replays the event file once the module has started.
    printf("replay result %d\n", wmc_replay_log(0));
    printRequests();
    // Waits, with a bound of 30000 sleeps, for the inventory queue to hold an entry before the
    // first wmc_periodic. Without the library thread there is nothing to wait for and the loop
    // ends at once.
    for (int waited = 0; wmc_is_zurThread_enabled() && wmc_inventory_queue_length() == 0 && waited < 30000;
         waited++)
        usleep(1000);
    wmc_periodic();
    return 0;
}

}  // namespace

int runFull(const ProbeFullOptions& o) {
    // Line buffering sends each line out as it is completed, so what was printed is kept if the
    // process ends abruptly.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // probeNow gets the real time before the hook is set; otherwise the module could read a time
    // of zero.
    gettimeofday(&probeNow, nullptr);
    kxClockHook = probeClock;
    if (o.callbacks != nullptr && !readTable(o.callbacks)) {
        printf("wmc_probe: cannot read %s\n", o.callbacks);
        return 1;
    }
    // Host names from the hosts file in $QAL_CONFDIR when set.
    if (const char* hostsDir = getenv("QAL_CONFDIR")) {
        nsInitParams ns = {};
        ns.hostsDir = hostsDir;
        ns_init_(&ns);
    }
    wmc_init_params_t init = {};
    init.lib_path = const_cast<char*>(o.libDir);
    init.rv_confdir = const_cast<char*>(o.confDir);
    init.cluster_name = const_cast<char*>(o.cluster);
    const char* shared = getenv("WMC_PROBE_SHARED_DIR");
    init.shared_dir = const_cast<char*>(shared != nullptr ? shared : o.confDir);
    init.log_callback = logToStderr;
    // The variable's presence counts, not its value: even WMC_PROBE_DEBUG=0 turns debugging on.
    init.debug = getenv("WMC_PROBE_DEBUG") != nullptr ? 1 : 0;
    init.event_uid = static_cast<int>(geteuid());
    installCallbacks(init);
    if (startModule(init) < 0)
        return 1;
    // Only the calls of this run: the log may hold an earlier run's.
    size_t seen = 0;
    {
        // Counted after startModule, so lines logged up to here are not printed by the passes. An
        // unset path opens nothing and leaves seen at 0.
        std::string discard;
        const char* path = getenv("ZUR_CALL_LOG");
        std::ifstream in(path != nullptr ? path : "");
        while (std::getline(in, discard))
            ++seen;
    }
    for (const auto& [workinfo, text] : o.submits) {
        link_t* subs = wmc_string_to_reqlink(text.c_str());
        if (subs == nullptr) {
            printf("submit failed: the request text does not read\n");
            continue;
        }
        wmc_prov_request_t* req = wmc_create_prov_request("probe", "", workinfo.c_str(), subs);
        wmc_prov_result_t* r = nullptr;
        // A call that succeeds but gives no result counts as failed too, since there would be
        // nothing to print.
        if (wmc_provision(req, &r) < 0 || r == nullptr)
            printf("submit failed\n");
        else
            printf("submit %s\n", resultLine(r).c_str());
        // A result that is final here is the host program's to act on; it
        // deletes the request.
        if (r != nullptr && r->prstate != 0)
            handedBack.push_back(r->reqID);
        // handedBack holds its own copy of the ID, so the result can be released here.
        wmc_freeup_prov_result(r);
    }
    for (int k = 1; k <= o.passes; k++) {
        // The restart comes before the pass after the halfway mark: before pass 3 of 5, or before
        // pass 1 when there is just one. It does not happen if the loop has already ended for lack
        // of requests.
        if (o.finishAndRestart && k == o.passes / 2 + 1) {
            wmc_fini();
            printf("restart\n");
            if (startModule(init) < 0)
                return 1;
        }
        printNewCalls(seen);
        // The clock moves first so that the thread's turns and wmc_periodic both see the new time;
        // the thread turns first so that wmc_periodic finds what it has finished.
        probeNow.tv_sec += o.advance;
        letTheThreadTurn();
        wmc_periodic();
        printf("pass %d\n", k);
        // A host program deletes a request once it has its result.
        for (const std::string& id : handedBack)
            if (wmc_delete_prov_request(id.c_str(), 0) == 0)
                printf("deleted %s\n", id.c_str());
        // Cleared whether or not each deletion worked, so a refused one is not tried again in the
        // next pass.
        handedBack.clear();
        list_t* requests = wmc_provmgr_requests();
        if (requests == nullptr || requests->numEnts == 0) {
            printf("no requests\n");
            break;
        }
    }
    // The calls of the last pass have not been printed yet, as each pass prints those made before
    // it.
    letTheThreadTurn();
    printNewCalls(seen);
    // Copied before wmc_fini so that the name does not depend on what the shutdown leaves in
    // _gparams.
    const std::string workdir = _gparams.wmc_workdir != nullptr ? _gparams.wmc_workdir : "";
    wmc_fini();
    printEventFiles(workdir);
    return 0;
}
