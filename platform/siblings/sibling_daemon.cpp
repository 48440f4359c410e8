// Stand-in for the sibling daemons the load daemon starts and watches (ZEB,
// yxd, KIV, wyrtax, and the wrapper daemons.wrap that runs one of them): one
// program, installed under each name, that records how it was started, can
// send the daemon the heartbeat of a supervised service, and ends when told.
//
// Its role is the name it was started under; as daemons.wrap it plays the
// daemon that NUV_EXEC names. ROLE below is that role upper-cased, with every
// character other than a letter or digit made '_' (DAEMONS_WRAP). Read from
// the environment at start:
//   SIBLING_RECORD_FILE     append the records to this file
//   SIBLING_<ROLE>_EXIT     the exit status (0 by default)
//   SIBLING_<ROLE>_AFTER    end after this many seconds (0: at once); unset:
//                           run until SIGTERM, which ends it with the status
//   SIBLING_<ROLE>_HEARTBEAT  send a heartbeat at start and then every that
//                           many seconds to the daemon's UDP port
//   SIBLING_<ROLE>_SERVICE  the heartbeat's service number (3, KIV's)
//   SIBLING_DOK_PORT, SIBLING_DOK_HOST  where the daemon listens (its UDP
//                           port; 127.0.0.1 by default)
//   SIBLING_DIE_WITH_PARENT "1": end with the process that started it (a
//                           test's stand-ins never outlive the test; real
//                           sibling daemons outlive the daemon)
// A record is a block of lines "run", "key=value"..., "end"; the keys are
// event (start or sigterm), name, role, pid, argv (joined by '|'), uids and
// gids (real, effective, saved), groups (sorted), fds (open descriptors as
// started), cwd, cpus (processors it may run on), ignored and blocked
// signals, and "env NAME" for each variable the daemon sets for its siblings
// ("(unset)" when absent).
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/tests/programs/proc_facts.h"

namespace {

// The variables the daemon gives its siblings.
const char* const kReportedEnv[] = {
    "STARTED_BY_DOK", "STARTED_BY_FOD", "NUV_EXEC",     "NUV_CONFDIR",     "QAL_SERVERDIR",   "QAL_ENVDIR",
    "NUV_TMPDIR",     "NUV_LOGDIR",     "LD_LIBRARY_PATH", "VIRTUAL_HOSTNAME", "NUV_OPERATION_MODE",
};

// The heartbeat request and the protocol version of its header.
constexpr uint32_t kServAvailCode = 52;
constexpr uint32_t kProtocolVersion = 26;

volatile sig_atomic_t termSeen = 0;

void onTerm(int) {
    termSeen = 1;
}

std::string escaped(const char* s) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)s; *p != '\0'; p++) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
            out += (char)*p;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        }
    }
    return out;
}

void appendRecord(const std::string& rec) {
    const char* file = getenv("SIBLING_RECORD_FILE");
    if (file == nullptr)
        return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t n = write(fd, rec.data() + done, rec.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
}

std::string head(const char* event, const std::string& name, const std::string& role) {
    return std::string("run\nevent=") + event + "\nname=" + name + "\nrole=" + role +
           "\npid=" + std::to_string(getpid()) + "\n";
}

std::string startRecord(int argc, char** argv, const std::string& name, const std::string& role,
                        const std::string& fds) {
    std::string rec = head("start", name, role) + "argv=";
    for (int i = 0; i < argc; i++)
        rec += (i ? "|" : "") + escaped(argv[i]);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    rec += "\nuids=" + std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su);
    rec += "\ngids=" + std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg);
    rec += "\ngroups=" + sortedGroups();
    rec += "\nfds=" + fds;
    char cwd[PATH_MAX];
    rec += std::string("\ncwd=") + (getcwd(cwd, sizeof cwd) != nullptr ? escaped(cwd) : "?");
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    rec += "\ncpus=" + std::to_string(sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1);
    rec += "\nignored=" + ignoredSignals();
    rec += "\nblocked=" + blockedSignals();
    for (const char* var : kReportedEnv) {
        const char* v = getenv(var);
        rec += std::string("\nenv ") + var + "=" + (v != nullptr ? escaped(v) : "(unset)");
    }
    return rec + "\nend\n";
}

// The role's setting as a number; fallback when unset or not a number.
long roleSetting(const std::string& roleKey, const char* what, long fallback) {
    const char* v = getenv(("SIBLING_" + roleKey + "_" + what).c_str());
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return *end == '\0' ? n : fallback;
}

// A UDP socket for the heartbeats: from a privileged port when the process
// may bind one, since the daemon takes heartbeats only from such ports.
int heartbeatSocket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || geteuid() != 0)
        return s;
    for (int port = 1023; port >= 512; port--) {
        struct sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons((uint16_t)port);
        if (bind(s, reinterpret_cast<struct sockaddr*>(&in), sizeof in) == 0)
            break;
    }
    return s;
}

// The heartbeat: the message header (four XDR words: code and reference
// number, version, body length, flags) and the service number.
void sendHeartbeat(int s, uint32_t service) {
    static uint32_t ref = (uint32_t)getpid() % 30000 + 1;
    const char* host = getenv("SIBLING_DOK_HOST");
    long port = 0;
    if (const char* p = getenv("SIBLING_DOK_PORT"))
        port = strtol(p, nullptr, 10);
    if (s < 0 || port <= 0 || port > 65535)
        return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host != nullptr ? host : "127.0.0.1", &to.sin_addr) != 1)
        return;
    uint32_t words[5] = {htonl(kServAvailCode << 16 | ref), htonl(kProtocolVersion << 24), htonl(4), 0,
                         htonl(service)};
    ref = ref % 32759 + 1;
    sendto(s, words, sizeof words, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at first, before this program opens anything itself.
    std::string fds = openDescriptors();
    pid_t parent = getppid();
    const char* dieWithParent = getenv("SIBLING_DIE_WITH_PARENT");
    if (dieWithParent != nullptr && strcmp(dieWithParent, "1") == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            return 1;
    }

    const char* slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
    std::string name = slash != nullptr ? slash + 1 : (argc > 0 ? argv[0] : "sibling");
    std::string role = name;
    const char* exec = getenv("NUV_EXEC");
    if (name == "daemons.wrap" && exec != nullptr && *exec != '\0')
        role = exec;
    std::string roleKey;
    for (char c : role)
        roleKey += isalnum((unsigned char)c) ? (char)toupper((unsigned char)c) : '_';

    // Taken before the signal set-up below changes what it reports.
    std::string started = startRecord(argc, argv, name, role, fds);

    // SIGTERM is taken only inside the wait, so that none is missed between
    // a check and the next wait.
    sigset_t term, waitMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);

    // Once the record is there, a SIGTERM is recorded too.
    appendRecord(started);

    int status = (int)roleSetting(roleKey, "EXIT", 0);
    long after = roleSetting(roleKey, "AFTER", -1);
    long every = roleSetting(roleKey, "HEARTBEAT", 0);
    uint32_t service = (uint32_t)roleSetting(roleKey, "SERVICE", 3);
    int hb = every > 0 ? heartbeatSocket() : -1;

    long long start = nowMs();
    long long nextBeat = start;
    for (;;) {
        if (termSeen) {
            appendRecord(head("sigterm", name, role) + "end\n");
            return status;
        }
        long long now = nowMs();
        if (after >= 0 && now - start >= after * 1000)
            return status;
        if (every > 0 && now >= nextBeat) {
            sendHeartbeat(hb, service);
            nextBeat += every * 1000;
        }
        long long wake = LLONG_MAX;
        if (after >= 0)
            wake = start + after * 1000;
        if (every > 0 && nextBeat < wake)
            wake = nextBeat;
        struct timespec wait = {0, 0};
        struct timespec* timeout = nullptr;
        if (wake != LLONG_MAX) {
            long long ms = wake > now ? wake - now : 0;
            wait.tv_sec = (time_t)(ms / 1000);
            wait.tv_nsec = (long)(ms % 1000) * 1000000;
            timeout = &wait;
        }
        ppoll(nullptr, 0, timeout, &waitMask);
    }
}
