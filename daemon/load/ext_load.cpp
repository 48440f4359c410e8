// The external load program's supervisor, report reader and start (see
// ext_load.h).
#include "daemon/load/ext_load.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/cmdline.h"
#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "base/time/dt_window.h"
#include "base/toolkit.h"
#include "base/trusted_dir.h"
#include "comm/net/io.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/edok_restart.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/program_reader.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_sections.h"

int edok_pid = -1;

namespace {

constexpr char kTurn[] = "getusr";
// Seconds that must pass between two starts of the program.
constexpr time_t kRestartDelay = 90;
// Field widths of the report's words, and what a stored word keeps.
constexpr size_t kNameWidth = 40;
constexpr size_t kValueWidth = 4096;
constexpr size_t kStoredName = 39;
constexpr size_t kStoredValue = 4095;
// Bytes of the report text buffer at first.
constexpr size_t kReportTextStart = 512;

using Wait = dok::ReadWait;
using Fetch = dok::ReadResult;
using ReportReader = dok::ProgramReader;

struct SupervisorState {
    FILE* stream = nullptr;
    ReportReader reader;
    // When the program was last started; 0: never, so the first start waits
    // for nothing.
    time_t lastStart = 0;
    bool firstTurnDone = false;
    // Whether the program was wanted, and this host the master, at the
    // previous turn.
    bool wantedBefore = false;
    bool masterBefore = false;
    // hasEdokResources, once computed: -1 not yet.
    int hasResources = -1;
    // The report being read, for the log: the count and every word, each
    // followed by one blank. Grows by the shortfall, never shrinks.
    char* text = nullptr;
    size_t textCap = 0;
    size_t textLen = 0;
};

SupervisorState& sup() {
    static SupervisorState s;
    return s;
}

void forgetStream(SupervisorState& s) {
    s.stream = nullptr;
    s.reader.detach();
}

void closeStream(SupervisorState& s) {
    if (s.stream == nullptr)
        return;
    fclose(s.stream);
    forgetStream(s);
}

// Stops the program and closes its stream.
void stopProgram(SupervisorState& s) {
    FILE* stream = s.stream;
    forgetStream(s);
    dok_pclose(stream);
}

// A parsed number as the float a load value holds; beyond the float range
// it becomes an infinity of its sign.
float toFloat(double d) {
    if (d > FLT_MAX)
        return HUGE_VALF;
    if (d < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(d);
}

// ---- Whether the program runs ------------------------------------------------

bool edokWanted(SupervisorState& s) {
    bool wanted = defaultRunEdok != 0 || (myHostPtr != nullptr && myHostPtr->callEdok != 0);
    bool master = masterMe != 0;
    bool roleChanged = master != s.masterBefore;
    s.masterBefore = master;
    // Its environment says whether it runs on the master.
    if (roleChanged && s.wantedBefore) {
        killEdok();
        s.wantedBefore = wanted;
        return wanted;
    }
    if (s.wantedBefore && !wanted)
        killEdok();
    s.wantedBefore = wanted;
    return wanted;
}

bool hasEdokResources(SupervisorState& s) {
    if (s.hasResources < 0) {
        s.hasResources = 0;
        for (int i = 0; i < allInfo.nRes; i++) {
            const resItem& r = allInfo.resItems[i];
            if ((r.flags & RSRC_DYNAMIC) != 0 && (r.flags & (RSRC_BUILTIN | RSRC_EXTERNAL)) == 0 &&
                !isBuiltInExtRes(r.name, nullptr)) {
                s.hasResources = 1;
                break;
            }
        }
    }
    return s.hasResources == 1;
}

// ---- Starting it ---------------------------------------------------------------

// The program's path: "medok" in the server directory, else "edok" there;
// empty when neither is executable.
std::string programPath() {
    const char* dir = dokParams[DP_NUV_SERVERDIR].value;
    std::string base = dir != nullptr ? dir : "";
    for (const char* name : {"/medok", "/edok"}) {
        std::string path = base + name;
        DOK_DEBUG_LOG(LC_EXEC, LOG_DEBUG, "%s : the edok's name is <%s>\n", kTurn, path.c_str());
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// The argument vector, built once and kept in the local cluster's record:
// one block holds the path and the words of edokArgs, and argv[0] points at
// its start.
bool buildArgv(clusterNode* c) {
    std::string path = programPath();
    if (path.empty())
        return false;
    const char* args = c->edokArgs;
    size_t argsLen = args != nullptr ? strlen(args) : 0;
    char* block = static_cast<char*>(malloc(path.size() + 1 + argsLen + 1));
    char** argv = nullptr;
    if (block != nullptr) {
        memcpy(block, path.c_str(), path.size() + 1);
        char* text = block + path.size() + 1;
        memcpy(text, args != nullptr ? args : "", argsLen + 1);
        argv = parseCommandArgs(block, args != nullptr ? text : nullptr);
    }
    if (argv == nullptr) {
        free(block);
        kx_syslog(LOG_ERR, "%s: %s() failed.", kTurn, "malloc");
        return false;
    }
    c->edokArgv = argv;
    return true;
}

void startProgram(SupervisorState& s) {
    dok::useEdokRestart();
    clusterNode* c = myClusterPtr;
    if (c == nullptr || (c->edokArgv == nullptr && !buildArgv(c))) {
        clearEdokValues();
        return;
    }
    closeStream(s);
    s.lastStart = kx_time();
    // Run as root from a directory others could change, the program could
    // be theirs: nothing is started from there (asked at every start, as
    // the directory may have been made again since the last).
    std::string why;
    if (!dok::programPathTrusted(c->edokArgv[0], &why)) {
        kx_syslog(LOG_ERR, "%s: Can't access %s: %s.", kTurn, c->edokArgv[0], why.c_str());
        clearEdokValues();
        return;
    }
    const char* master = masterMe ? "Y" : "N";
    setenv("NUV_MASTER", master, 1);
    setenv("QAL_MASTER", master, 1);
    std::string list = dok::edokResourceList();
    setenv("QAL_RESOURCES", list.c_str(), 1);
    setenv("NUV_RESOURCES", list.c_str(), 1);
    FILE* stream = dok_popen(c->edokArgv, "r");
    if (stream == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", kTurn, "dok_popen", c->edokArgv[0]);
        clearEdokValues();
        return;
    }
    s.stream = stream;
    s.reader.attach(fileno(stream));
    kx_syslog(LOG_INFO, "%s: Started EDOK %s pid %d", kTurn, c->edokArgv[0], edok_pid);
    dok::requestLoadSend();
}

// The environment of the program: the daemon's own, with the programs'
// variables and the child's extras set over it.
class ProgramEnvironment {
public:
    explicit ProgramEnvironment(std::vector<std::pair<std::string, std::string>> vars) {
        for (char** e = environ; e != nullptr && *e != nullptr; e++) {
            const char* eq = strchr(*e, '=');
            std::string name = eq != nullptr ? std::string(*e, static_cast<size_t>(eq - *e)) : *e;
            bool replaced = std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
            if (!replaced)
                entries_.emplace_back(*e);
        }
        for (const auto& [name, value] : vars)
            entries_.push_back(name + "=" + value);
        for (std::string& e : entries_)
            ptrs_.push_back(e.data());
        ptrs_.push_back(nullptr);
    }
    char* const* envp() { return ptrs_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> ptrs_;
};

// ---- Reading a report -------------------------------------------------------

void unblockSigs_(const sigset_t* saved) {
    sigprocmask(SIG_SETMASK, saved, nullptr);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: The original signal mask has been restored", kTurn);
}

// Every signal but the fatal and terminating ones blocked while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t work;
        blockSigs_(0, &work, &saved_);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Signal mask has been changed, all are signals blocked now", kTurn);
    }
    ~SignalsHeld() { unblockSigs_(&saved_); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

void outOfMemory(SupervisorState& s) {
    kx_syslog(LOG_ERR, "%s: %s() failed.", kTurn, "malloc");
    kx_syslog(LOG_ERR, "%s:Received from EDOK: <out of memory to record contents>", kTurn);
    clearEdokValues();
    stopProgram(s);
}

// Appends the word and one blank; the buffer grows by exactly what it lacks.
bool appendWord(SupervisorState& s, const char* word, size_t len) {
    size_t need = s.textLen + len + 2;
    if (need > s.textCap) {
        char* grown = static_cast<char*>(realloc(s.text, need));
        if (grown == nullptr)
            return false;
        s.text = grown;
        s.textCap = need;
    }
    memcpy(s.text + s.textLen, word, len);
    s.textLen += len;
    s.text[s.textLen++] = ' ';
    s.text[s.textLen] = '\0';
    return true;
}

void storePair(const std::string& name, const std::string& value) {
    std::string n = name.substr(0, kStoredName);
    std::string v = value.substr(0, kStoredValue);
    if (saveSBValue(n.c_str(), v.c_str()) == -1)
        saveIndx(n.c_str(), toFloat(strtod(v.c_str(), nullptr)));
}

// The report's words after its count; true when every pair was stored.
bool readPairs(SupervisorState& s, int count, const Wait& wait) {
    long long words = 2LL * count;
    std::string word, name;
    for (long long k = 0; k < words; k++) {
        Fetch f = s.reader.readWord(k % 2 == 0 ? kNameWidth : kValueWidth, wait, word);
        if (f != Fetch::kOk) {
            kx_syslog(LOG_ERR, "%s: Protocol error, expected %d more tokens (cc=%d): %m", kTurn,
                      static_cast<int>(std::min<long long>(words - k, INT32_MAX)), -1);
            kx_syslog(LOG_ERR, "Received from EDOK: %s.", s.text);
            clearEdokValues();
            stopProgram(s);
            return false;
        }
        if (!appendWord(s, word.data(), word.size())) {
            outOfMemory(s);
            return false;
        }
        if (k % 2 == 0)
            name = word;
        else
            storePair(name, word);
    }
    return true;
}

// Reads one report under the held signals; true when it was read whole.
bool readReportHeld(SupervisorState& s) {
    int fd = s.reader.fd();
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, EDOKblocktime >= 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    Wait wait;
    if (EDOKblocktime >= 0) {
        wait.kind = Wait::kUntil;
        kx_gettimeofday(&wait.until);
        wait.until.tv_sec += EDOKblocktime;
    } else {
        wait.kind = Wait::kBlock;
    }
    int count = 0, cc = -1;
    Fetch f = s.reader.readCount(wait, &count, &cc);
    // Only white space so far: the report has not begun.
    if (f == Fetch::kNotReady)
        return false;
    if (f != Fetch::kOk) {
        kx_syslog(LOG_ERR, "%s: Protocol error numIndx not read (cc=%d): %m", kTurn, cc);
        stopProgram(s);
        return false;
    }
    char countText[16];
    int len = snprintf(countText, sizeof countText, "%d", count);
    if (!appendWord(s, countText, static_cast<size_t>(len))) {
        outOfMemory(s);
        return false;
    }
    if (count < 0) {
        kx_syslog(LOG_ERR, "%s: Protocol error numIndx=%d", kTurn, count);
        clearEdokValues();
        stopProgram(s);
        return false;
    }
    return readPairs(s, count, wait);
}

void readReport(SupervisorState& s) {
    if (s.text == nullptr) {
        s.text = static_cast<char*>(malloc(kReportTextStart));
        if (s.text == nullptr) {
            outOfMemory(s);
            return;
        }
        s.textCap = kReportTextStart;
    }
    s.text[0] = '\0';
    s.textLen = 0;
    bool whole;
    {
        SignalsHeld held;
        whole = readReportHeld(s);
    }
    if (whole && EDOKdebug)
        kx_syslog(LOG_WARNING, "EDOK: %s.", s.text);
}

// Whether a report is waiting: bytes already read, or the pipe readable
// (polled for 5 microseconds). False after a failed poll, which stops the
// program.
bool reportWaiting(SupervisorState& s) {
    if (s.reader.holdsReport())
        return true;
    struct timeval brief = {0, 5};
    int r = rd_select_(s.reader.fd(), &brief);
    if (r < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kTurn, "rd_select_");
        stopProgram(s);
        return false;
    }
    return r > 0;
}

}  // namespace

// ---- The supervisor turn --------------------------------------------------------

void getusr(void) {
    SupervisorState& s = sup();
    if (isToStopCurrentEDOKs()) {
        if (s.stream != nullptr) {
            stopProgram(s);
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s : Stoped EDOKs\n", kTurn);
        }
        setToStopCurrentEDOKs(0);
    }
    // A host lent to the desktop cluster runs no program while its window is
    // closed; what the program reported stays.
    if (isDesktopCluster() && !masterMe && getDesktopClusterWindowStatus() == 2) {
        if (s.stream != nullptr)
            stopProgram(s);
        return;
    }
    if (!s.firstTurnDone) {
        std::fill(edokIndexOverride, edokIndexOverride + dok::kBuiltInIndices, INFINIT_LOAD);
        s.firstTurnDone = true;
    }
    if (!edokWanted(s))
        return;
    readExtObjectResources();
    if (!hasEdokResources(s))
        return;
    if (edok_pid < 0 && kx_time() - s.lastStart > kRestartDelay && EDOKrestarts != 0)
        startProgram(s);
    if (edok_pid < 0) {
        clearEdokValues();
        closeStream(s);
        return;
    }
    if (s.stream == nullptr || !reportWaiting(s))
        return;
    readReport(s);
}

// ---- Starting and stopping the child ------------------------------------------

pid_t dok::startLoadProgram(const char* tag, char** argv, std::vector<std::pair<std::string, std::string>> vars,
                            const SpawnUser* user, int* readFd, bool* ran) {
    *ran = false;
    ProgramEnvironment env(std::move(vars));
    dok::SpawnOptions options;
    options.envp = env.envp();
    options.firstFdToClose = 2;
    options.widenAffinity = true;
    options.user = user;
    dok::SpawnFailures failed;
    // argv[0] always holds a "/", so the exec runs it as it stands, as a
    // search of the PATH would.
    pid_t pid = dok::spawnProgram(argv[0], argv, options, readFd, &failed);
    if (pid < 0)
        return -1;
    if (failed.affinityErrno != 0) {
        errno = failed.affinityErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed.", tag, "setCpuAffinity");
    }
    if (failed.userErrno != 0) {
        errno = failed.userErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", tag, failed.userCall);
    } else if (failed.execErrno != 0) {
        errno = failed.execErrno;
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", tag, "execvp", argv[0]);
    } else {
        *ran = true;
    }
    return pid;
}


FILE* dok_popen(char** argv, const char* mode) {
    if (mode == nullptr || mode[0] != 'r' || argv == nullptr || argv[0] == nullptr)
        return nullptr;
    // Everything the child needs is made here: the daemon has other threads,
    // so its child may make system calls only.
    std::vector<std::pair<std::string, std::string>> vars = dok::edokEnvironment();
    if (dok::UniqueMalloc<char> list{getEdokRes()}) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "dok_popen: KX_EDOK_RESOURCES <%s>", list.get());
        vars.emplace_back("KX_EDOK_RESOURCES", list.get());
    }
    const char* libDir = dokParams[DP_NUV_LIBDIR].value;
    if (dok::paramIsYes(dokParams[DP_NUV_GPU_ENABLED].value) && libDir != nullptr)
        vars.emplace_back("LD_LIBRARY_PATH", libDir);
    int fd = -1;
    bool ran = false;
    pid_t pid = dok::startLoadProgram("dok_popen", argv, std::move(vars), nullptr, &fd, &ran);
    if (pid < 0)
        return nullptr;
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        close(fd);
        kill(pid, SIGTERM);
        return nullptr;
    }
    edok_pid = pid;
    return stream;
}

int dok_pclose(FILE* stream) {
    int pid = edok_pid;
    edok_pid = -1;
    if (stream != nullptr) {
        SupervisorState& s = sup();
        if (s.stream == stream)
            forgetStream(s);
        fclose(stream);
    }
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    return 0;
}

void killEdok(void) {
    if (edok_pid > 0)
        kill(edok_pid, SIGTERM);
    edok_pid = -1;
}

// ---- Resource lists and environment -------------------------------------------

char* getEdokRes(void) {
    std::string list;
    auto add = [&list](const char* name) {
        if (!list.empty())
            list += ' ';
        list += name;
    };
    for (int i = 0; i < allInfo.numIndx && i < allInfo.nRes; i++) {
        if ((allInfo.resItems[i].flags & RSRC_EXTERNAL) == 0)
            add(allInfo.resItems[i].name);
    }
    hostNode* h = myHostPtr;
    for (int i = 0; h != nullptr && h->instances != nullptr && i < h->numInstances; i++) {
        const resourceInstance* inst = h->instances[i];
        int row = inst != nullptr && inst->resName != nullptr ? resNameDefined(inst->resName) : -1;
        if (row < 0)
            continue;
        const resItem& r = allInfo.resItems[row];
        if ((r.flags & RSRC_EXTERNAL) == 0 && r.interval > 0)
            add(inst->resName);
    }
    if (list.empty())
        return nullptr;
    size_t size = list.size() + 1;
    char* out = static_cast<char*>(malloc(size));
    if (out == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", "getEdokRes", "malloc", static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        dok_Exit("getEdokRes");
    }
    memcpy(out, list.c_str(), list.size() + 1);
    return out;
}

std::vector<std::pair<std::string, std::string>> dok::edokEnvironment(void) {
    std::vector<std::pair<std::string, std::string>> vars;
    bool platform = nuvEnabled != 0;
    auto fromParam = [&](const char* platformName, const char* plainName, int row) {
        if (const char* v = dokParams[row].value)
            vars.emplace_back(platform ? platformName : plainName, v);
    };
    fromParam("NUV_SERVERDIR", "QAL_SERVERDIR", DP_NUV_SERVERDIR);
    fromParam("NUV_LOGDIR", "QAL_LOGDIR", DP_NUV_LOGDIR);
    fromParam("NUV_LOG_MASK", "QAL_LOG_MASK", DP_NUV_LOG_MASK);
    const char* session = dokParams[DP_NUV_EDOK_RUNACTIVESESSION].value;
    if (platform && session != nullptr)
        vars.emplace_back("NUV_EDOK_RUNACTIVESESSION", session);
    vars.emplace_back("NUV_EDOK_BLOCKTIME", std::to_string(EDOKblocktime));
    vars.emplace_back("NUV_EDOK_RESTARTS", std::to_string(EDOKrestarts));
    vars.emplace_back("NUV_EDOK_MEDOK", "y");
    vars.emplace_back("EDOK_POLL_INTERVAL", std::to_string(dok::clampToInt(std::trunc(sampleIntvl))));
    vars.emplace_back("EDOK_REPEAT_INTERVAL", std::to_string(edokRepeatIntvl));
    if (logFileMaxSize >= 1 && logFileMaxRotate >= 1) {
        vars.emplace_back("NUV_LOG_MAX_SIZE", std::to_string(logFileMaxSize));
        vars.emplace_back("NUV_LOG_MAX_ROTATE", std::to_string(logFileMaxRotate));
    }
    return vars;
}

void setMEdokEnvironment(void) {
    for (const auto& [name, value] : dok::edokEnvironment())
        setenv(name.c_str(), value.c_str(), 1);
}

int isResourceSharedByHost(const hostNode* host, int row) {
    if (host == nullptr || host->instances == nullptr || row < 0 || row >= allInfo.nRes)
        return 0;
    const char* name = allInfo.resItems[row].name;
    for (int i = 0; i < host->numInstances; i++) {
        const resourceInstance* inst = host->instances[i];
        if (inst != nullptr && inst->resName != nullptr && strcmp(inst->resName, name) == 0)
            return 1;
    }
    return 0;
}

int isResourceSharedInAllHosts(int row) {
    if (row < 0 || row >= allInfo.nRes)
        return 0;
    const char* name = allInfo.resItems[row].name;
    int servers = myClusterPtr != nullptr ? myClusterPtr->numServers : -1;
    for (const sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next) {
        if (s->resName == nullptr || strcmp(s->resName, name) != 0)
            continue;
        if (!isMasterCandidate)
            return 0;
        if (s->numHosts == servers)
            return 1;
    }
    // A host outside the master list gets no instance that covers every host.
    return isMasterCandidate ? 0 : 1;
}

std::string dok::edokResourceList(void) {
    std::string list;
    for (int i = dok::kBuiltInIndices; i < allInfo.nRes; i++) {
        const resItem& r = allInfo.resItems[i];
        if ((r.flags & RSRC_DYNAMIC) == 0 || (r.flags & (RSRC_BUILTIN | RSRC_EXTERNAL)) != 0)
            continue;
        if ((r.flags & RSRC_SHARED) != 0) {
            if (!isResourceSharedByHost(myHostPtr, i))
                continue;
            // The master's program reports those.
            if (!masterMe && isResourceSharedInAllHosts(i))
                continue;
        }
        if (!list.empty())
            list += ' ';
        list += r.name;
    }
    return list;
}

FILE* dok::currentEdokStream(void) {
    return sup().stream;
}

size_t dok::edokReportTextCapacity(void) {
    return sup().textCap;
}

void dok::resetExtLoad(void) {
    SupervisorState& s = sup();
    closeStream(s);
    free(s.text);
    s = SupervisorState{};
}
