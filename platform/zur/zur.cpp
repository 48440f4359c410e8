// Stand-in for the provisioning library (libzur.so): keeps a small data
// centre (hypervisors, physical machines, VMs, templates, snapshots and
// actions) in a text file, the world file, so that tests decide what the
// library reports and see what it was asked to do.
//
// The connect string "<user>::<world file>" names the file. Every call sees
// the file as it stands (another process, or a test renaming a new file over
// it, may have changed it) and writes it back, through a new file renamed over
// the old one, when the call changed something. One record a line, "#"
// comments and blank lines skipped; a rewrite keeps records only. The process
// keeps the world it last read or wrote in memory and reads the file's lines
// again only when its bytes differ from those, so that a call over a world of
// thousands of machines costs a read and a write of the file, not a parse.
//
// With "option save=logoff" the world is instead written only at zur_Logoff,
// zur_freeupConnectionInfo and when the library is unloaded: for one process
// that makes many calls over a large world (benchmarks). The file is then
// checked by its identity (device, inode, size and times) only, and a file
// replaced meanwhile is read again, dropping the changes not yet written.
//
//   hypervisor <id> [name= host= state= group= template= hvtype= maxmem= mem= ncpus= ...]
//   pm <id>         [... flag=<provisioning indicator, 1 when absent>]
//   vm <id>         [... hypervisor=<host name of its hypervisor> dest=]
//   template <id>   [name= type=group|hosts group= hosts=a,b kind= hypertype= maxmem= mem= ncpus=]
//   snapshot <vm id> file=<file>
//   action <id>     (written by the library)
//   option [steps=<checks until an action completes, 2>] [retain=<actions kept, 1000>] [next=<n>]
//          [delay=<milliseconds every query waits before it answers, 0>] [save=call|logoff]
//          [hold=<file>: every query also waits while the file exists]
//   fail <routine> [errno] [message]          the routine answers -1
//   fail <routine> action [errno] [message]   the routine's actions end failed
//
// Machine states are numbers or, per type, words: hypervisors on 1, starting
// 2, off 3, maintenance 4; VMs on 1, off 2, suspending 3, suspended 4;
// physical machines on 1, off 2. Texts with blanks are written with %20.
//
// An action starts queued (1); each observation (CheckAction, or GetActions
// for every action) moves it on: running (2) until it has been observed
// "steps" times, then complete (3), when its effect is applied to the world.
// Post-provisioning scripts are never run, only recorded.
//
// A query (the machine, template and action lists and zur_GetVM) that waits
// for the world's delay does so without holding the world, as a slow remote
// service would; its call-log line is followed by "<routine> held" when it
// finds the hold file and waits for it, and by "<routine> delay over" when it
// goes on.
//
// ZUR_CALL_LOG names a file that gets one line per call with its arguments,
// written whole with one write. ZUR_FAIL="<routine>[=<errno>],..." injects
// failures as the world file's fail lines do. zur_Geterrno and zur_errmsg
// answer for the calling thread's last failed call.
#include "platform/zur/zur.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned kConnMagic = 0x7a757221;

struct Conn {
    unsigned magic = kConnMagic;
    std::string user;
    std::string world;
    bool on = false;
};

// One record of the world file: kind, id and its key=value words in order.
// Its line in the file is kept once written and made again after a change.
struct Rec {
    std::string kind;
    std::string id;
    std::vector<std::pair<std::string, std::string>> kv;
    std::string line;  // as last written, valid unless dirty
    bool dirty = true;

    const std::string* find(const std::string& key) const {
        for (const auto& [k, v] : kv)
            if (k == key)
                return &v;
        return nullptr;
    }
    std::string get(const std::string& key, const std::string& dflt = "") const {
        const std::string* v = find(key);
        return v != nullptr ? *v : dflt;
    }
    long num(const std::string& key, long dflt = 0) const {
        const std::string* v = find(key);
        return v != nullptr ? strtol(v->c_str(), nullptr, 10) : dflt;
    }
    void set(const std::string& key, const std::string& value) {
        dirty = true;
        for (auto& [k, v] : kv)
            if (k == key) {
                v = value;
                return;
            }
        kv.emplace_back(key, value);
    }
    void erase(const std::string& key) {
        for (auto it = kv.begin(); it != kv.end(); ++it)
            if (it->first == key) {
                kv.erase(it);
                dirty = true;
                return;
            }
    }
};

std::string indexKey(const std::string& kind, const std::string& id) {
    return kind + ' ' + id;
}

struct Failure {
    int err = 0;
    std::string message;
    bool inAction = false;
};

// The records in file order (a list: a record stays put while others come
// and go), with the first record of each kind and id indexed.
struct World {
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    World(World&&) = default;
    World& operator=(World&&) = default;

    std::list<Rec> recs;
    std::unordered_map<std::string, Rec*> index;
    long actions = 0;                            // action records in recs
    std::map<std::string, Failure> failures;     // from the world file, kept there
    std::map<std::string, Failure> envFailures;  // from ZUR_FAIL, never written back
    long steps = 2;
    long retain = 1000;
    long next = 1;
    long delayMs = 0;
    std::string holdFile;  // option hold=: queries wait while this file exists
    bool saveAtLogoff = false;  // option save=logoff
    bool changed = false;

    Rec& add(Rec r) {
        recs.push_back(std::move(r));
        Rec& kept = recs.back();
        index.emplace(indexKey(kept.kind, kept.id), &kept);
        actions += kept.kind == "action";
        return kept;
    }
    // Removes a record; the index then names the next one of that kind and
    // id, if any.
    std::list<Rec>::iterator remove(std::list<Rec>::iterator it) {
        std::string kind = it->kind, id = it->id;
        actions -= kind == "action";
        auto at = index.find(indexKey(kind, id));
        bool indexed = at != index.end() && at->second == &*it;
        auto next = recs.erase(it);
        if (indexed) {
            index.erase(at);
            for (Rec& r : recs)
                if (r.kind == kind && r.id == id) {
                    index.emplace(indexKey(kind, id), &r);
                    break;
                }
        }
        return next;
    }
};

// The last error of each calling thread. Kept under a thread key rather than
// in thread_local variables: this library is loaded at run time, where
// thread_local lives in dynamic TLS blocks, and the sanitizer build's leak
// check at exit has crashed walking those of a process's threads.
struct ThreadError {
    int err = 0;
    std::string message;
};
pthread_key_t gErrorKey;
pthread_once_t gErrorKeyOnce = PTHREAD_ONCE_INIT;

void deleteThreadError(void* error) {
    delete static_cast<ThreadError*>(error);
}

void makeErrorKey() {
    pthread_key_create(&gErrorKey, deleteThreadError);
}

ThreadError& threadError() {
    pthread_once(&gErrorKeyOnce, makeErrorKey);
    auto* error = static_cast<ThreadError*>(pthread_getspecific(gErrorKey));
    if (error == nullptr) {
        error = new ThreadError;
        pthread_setspecific(gErrorKey, error);
    }
    return *error;
}

std::mutex gMutex;  // one call at a time within the process

int fail(int err, const std::string& message) {
    ThreadError& error = threadError();
    error.err = err;
    error.message = message;
    return -1;
}

// ---- call log ------------------------------------------------------------

// Only the part of a connect string before "::" is ever written out: what
// follows can carry credentials.
std::string maskConnect(const char* connect) {
    if (connect == nullptr)
        return "-";
    std::string s = connect;
    size_t sep = s.find("::");
    return sep == std::string::npos ? "..." : s.substr(0, sep) + "::...";
}

std::string arg(const char* s) {
    return s == nullptr ? "-" : *s == '\0' ? "''" : s;
}

void callLog(const std::string& line) {
    const char* path = getenv("ZUR_CALL_LOG");
    if (path == nullptr || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

// ---- the world file ---------------------------------------------------------

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
            isxdigit((unsigned char)s[i + 2])) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string encode(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || isspace((unsigned char)c) || c == '=') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", (unsigned char)c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

bool isNumber(const std::string& s) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

const std::set<std::string> kMachineKeys = {"name", "host", "state", "group", "template", "template2",
                                            "text", "maxmem", "mem", "ncpus", "int92", "hvtype",
                                            "hypervisor", "flag", "created", "poweron", "poweroff",
                                            "script", "args", "dest"};
const std::set<std::string> kTemplateKeys = {"name", "type", "group", "hosts", "kind", "hypertype",
                                             "maxmem", "mem", "ncpus"};
const std::set<std::string> kActionKeys = {"op", "machine", "target", "newid", "state", "obs", "created",
                                           "finished", "errcode", "errmsg", "template", "name", "file",
                                           "mem", "vcpus"};
const std::set<std::string> kNumericKeys = {"maxmem", "mem", "ncpus", "int92", "flag", "created", "poweron",
                                            "poweroff", "kind", "hypertype", "obs", "finished", "errcode",
                                            "vcpus", "steps", "retain", "next", "delay"};

int mtype(const std::string& kind) {
    return kind == "hypervisor" ? ZUR_MTYPE_HYPERVISOR : kind == "pm" ? ZUR_MTYPE_PM : kind == "vm" ? ZUR_MTYPE_VM : 0;
}

// A state word as the library's number for the kind; -1 when unknown.
int stateNumber(const std::string& kind, const std::string& word) {
    if (isNumber(word))
        return static_cast<int>(strtol(word.c_str(), nullptr, 10));
    static const std::map<std::string, std::map<std::string, int>> words = {
        {"hypervisor", {{"on", 1}, {"starting", 2}, {"off", 3}, {"maintenance", 4}}},
        {"vm", {{"on", 1}, {"off", 2}, {"suspending", 3}, {"suspended", 4}}},
        {"pm", {{"on", 1}, {"off", 2}}},
    };
    auto k = words.find(kind);
    if (k == words.end())
        return -1;
    auto w = k->second.find(word);
    return w == k->second.end() ? -1 : w->second;
}

int stateOn(const std::string& kind) {
    (void)kind;
    return 1;
}
int stateOff(const std::string& kind) {
    return kind == "hypervisor" ? 3 : 2;
}

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !isspace((unsigned char)line[i]))
            i++;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Reads one line into the world; false when it does not parse.
bool parseLine(const std::string& line, World& w) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty() || words[0][0] == '#')
        return true;
    const std::string& kind = words[0];
    if (kind == "fail") {
        if (words.size() < 2)
            return false;
        Failure f;
        size_t i = 2;
        if (i < words.size() && words[i] == "action") {
            f.inAction = true;
            i++;
        }
        f.err = 1;
        if (i < words.size() && isNumber(words[i]))
            f.err = static_cast<int>(strtol(words[i++].c_str(), nullptr, 10));
        for (; i < words.size(); i++)
            f.message += (f.message.empty() ? "" : " ") + words[i];
        w.failures[words[1]] = f;
        return true;
    }
    const std::set<std::string>* keys = nullptr;
    if (mtype(kind) != 0)
        keys = &kMachineKeys;
    else if (kind == "template")
        keys = &kTemplateKeys;
    else if (kind == "action")
        keys = &kActionKeys;
    else if (kind == "snapshot") {
        static const std::set<std::string> snap = {"file"};
        keys = &snap;
    } else if (kind != "option")
        return false;
    Rec r;
    r.kind = kind;
    size_t i = 1;
    if (kind != "option") {
        if (words.size() < 2 || words[1].find('=') != std::string::npos)
            return false;
        r.id = decode(words[1]);
        i = 2;
    }
    for (; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        std::string key = words[i].substr(0, eq);
        std::string value = decode(words[i].substr(eq + 1));
        if (kind == "option" ? key != "steps" && key != "retain" && key != "next" && key != "delay" && key != "save" &&
                                   key != "hold"
                             : keys->count(key) == 0)
            return false;
        if (kind == "option" && key == "save" && value != "call" && value != "logoff")
            return false;
        if (kNumericKeys.count(key) != 0 && !isNumber(value))
            return false;
        if (key == "state" && kind != "action") {
            int s = stateNumber(kind, value);
            if (s < 0)
                return false;
            value = std::to_string(s);
        }
        if (key == "state" && kind == "action" && !isNumber(value))
            return false;
        if (kind == "template" && key == "type" && value != "group" && value != "hosts")
            return false;
        r.kv.emplace_back(key, value);
    }
    if (kind == "option") {
        w.steps = r.num("steps", w.steps);
        w.retain = r.num("retain", w.retain);
        w.next = r.num("next", w.next);
        w.delayMs = r.num("delay", w.delayMs);
        w.holdFile = r.get("hold", w.holdFile);
        if (r.find("save") != nullptr)
            w.saveAtLogoff = r.get("save") == "logoff";
        return true;
    }
    w.add(std::move(r));
    return true;
}

void addEnvFailures(World& w) {
    const char* env = getenv("ZUR_FAIL");
    if (env == nullptr)
        return;
    std::string all = env;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty()) {
            Failure f;
            f.err = 1;
            size_t eq = item.find('=');
            if (eq != std::string::npos) {
                f.err = static_cast<int>(strtol(item.c_str() + eq + 1, nullptr, 10));
                item.resize(eq);
            }
            w.envFailures[item] = f;
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
}

// ---- the world in memory -------------------------------------------------------

// What tells a file renamed over the world, or rewritten, from the one last
// seen.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {}, ctime = {};

    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileId fileIdOf(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// A world file as the process last read or wrote it.
struct Cached {
    World world;
    std::string text;           // the file's bytes then
    FileId id;                  // and its identity
    std::vector<int> badLines;  // lines that did not parse, reported at every read as before
    bool unsaved = false;       // save=logoff: changes not written yet
    unsigned long used = 0;
};

// Worlds kept at once; the one used longest ago goes first.
constexpr size_t kCachedWorlds = 8;

// Under gMutex. Freed at unload only when no call holds gMutex: one may
// still run while the process exits.
std::map<std::string, Cached>* gCache = nullptr;
std::map<std::string, Cached>& cache() {
    if (gCache == nullptr)
        gCache = new std::map<std::string, Cached>;
    return *gCache;
}
unsigned long gUseTick = 0;

// The file's bytes and identity; false (errno set) when it cannot be read.
bool readWorldFile(const std::string& path, std::string& text, FileId& id) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    id = fileIdOf(st);
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text.size())
            text.resize(text.size() * 2);
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    return true;
}

void parseWorld(const std::string& text, World& w, std::vector<int>& badLines) {
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        lineNo++;
        std::string line = text.substr(pos, end - pos);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!parseLine(line, w))
            badLines.push_back(lineNo);
        pos = end + 1;
    }
}

void reportBadLines(const std::vector<int>& badLines) {
    for (int lineNo : badLines) {
        fprintf(stderr, "zur: world file line %d does not parse, skipped\n", lineNo);
        callLog("zur: world file line " + std::to_string(lineNo) + " does not parse, skipped");
    }
}

// The file's text for the world: the option line, the records, the failures.
std::string worldText(World& w) {
    std::string text = "option steps=" + std::to_string(w.steps) + " retain=" + std::to_string(w.retain) +
                       " next=" + std::to_string(w.next) +
                       (w.delayMs > 0 ? " delay=" + std::to_string(w.delayMs) : std::string()) +
                       (w.holdFile.empty() ? std::string() : " hold=" + encode(w.holdFile)) +
                       (w.saveAtLogoff ? " save=logoff" : "") + "\n";
    size_t size = text.size();
    for (Rec& r : w.recs) {
        if (r.dirty) {
            r.line = r.kind + " " + encode(r.id);
            for (const auto& [k, v] : r.kv)
                r.line += " " + k + "=" + encode(v);
            r.line += "\n";
            r.dirty = false;
        }
        size += r.line.size();
    }
    text.reserve(size + 64 * w.failures.size());
    for (const Rec& r : w.recs)
        text += r.line;
    for (const auto& [routine, f] : w.failures) {
        if (routine.empty())
            continue;
        text += "fail " + routine + (f.inAction ? " action " : " ") + std::to_string(f.err);
        if (!f.message.empty())
            text += " " + f.message;
        text += "\n";
    }
    return text;
}

// Writes the world through a new file renamed over the old one. Readers see
// the old file or the new one whole; nothing reads the file after a crash
// of the machine, so it is not synced.
bool saveWorld(const std::string& path, Cached& c) {
    std::string text = worldText(c.world);
    std::string tmp = path + ".zur-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // The identity after the rename, which changes the file's ctime; should
    // another writer have replaced it since, the bytes tell.
    struct stat st;
    c.id = stat(path.c_str(), &st) == 0 ? fileIdOf(st) : FileId{};
    c.text = std::move(text);
    c.badLines.clear();
    c.unsaved = false;
    return true;
}

// The world of the file as it stands, from memory when the file is the one
// last read or written; null (with the calling thread's error set) when it
// cannot be read. Failures from ZUR_FAIL are taken afresh.
Cached* openWorld(const std::string& path) {
    auto& table = cache();
    auto it = table.find(path);
    bool fresh = false;
    if (it != table.end() && it->second.world.saveAtLogoff) {
        struct stat st;
        fresh = stat(path.c_str(), &st) == 0 && fileIdOf(st) == it->second.id;
    }
    if (!fresh) {
        std::string text;
        FileId id;
        if (!readWorldFile(path, text, id)) {
            fail(errno != 0 ? errno : ENOENT, "world file cannot be read");
            return nullptr;
        }
        if (it != table.end() && !it->second.world.saveAtLogoff && it->second.text == text) {
            it->second.id = id;
        } else {
            if (it == table.end() && table.size() >= kCachedWorlds) {
                auto oldest = table.begin();
                for (auto o = table.begin(); o != table.end(); ++o)
                    if (o->second.used < oldest->second.used)
                        oldest = o;
                if (oldest->second.unsaved)
                    saveWorld(oldest->first, oldest->second);
                table.erase(oldest);
            }
            Cached& c = table[path];
            c = Cached{};
            parseWorld(text, c.world, c.badLines);
            c.text = std::move(text);
            c.id = id;
            it = table.find(path);
        }
    }
    Cached& c = it->second;
    c.used = ++gUseTick;
    reportBadLines(c.badLines);
    c.world.envFailures.clear();
    addEnvFailures(c.world);
    c.world.changed = false;
    return &c;
}

// After a call that changed the world: written now, or at log-off with
// save=logoff. A world that could not be written is forgotten, so that the
// next call reads the file.
bool commitWorld(const std::string& path, Cached& c) {
    if (!c.world.changed)
        return true;
    c.world.changed = false;
    if (c.world.saveAtLogoff) {
        c.unsaved = true;
        return true;
    }
    if (saveWorld(path, c))
        return true;
    cache().erase(path);
    return false;
}

// Holds a lock on "<world>.lock", so that processes sharing a world take
// turns. A record lock (fcntl) belongs to the process that took it: a child
// forked while a call holds it (a daemon forks its query children and its
// resolver child while its library thread is inside a call) does not hold
// it, and the call's end releases it. A flock lock belongs to the open file,
// which such a child shares until it exits: the resolver child would keep
// every later call of every process sharing the world waiting for as long
// as it lives. Threads of one process take turns on the process lock before
// this one, and the process opens the lock file nowhere else (closing any
// descriptor of the file drops its record locks).
class FileLock {
public:
    explicit FileLock(const std::string& world) {
        std::string lockPath = world + ".lock";
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return;
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;  // from the start, length 0: the whole file
        // A signal caught while waiting must not let the call go on unlocked.
        while (fcntl(fd_, F_SETLKW, &whole) != 0 && errno == EINTR) {
        }
    }
    // Closing the descriptor releases the record lock.
    ~FileLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Holds the process lock and the world's file lock while a call reads and
// changes the world. A world this process keeps until log-off is never read,
// changed and written back by a call, so its calls take the process lock
// only: the file lock would cost them three system calls each.
class WorldLock {
public:
    explicit WorldLock(const std::string& world) : guard_(gMutex) {
        auto it = cache().find(world);
        if (it == cache().end() || !it->second.world.saveAtLogoff)
            file_.emplace(world);
    }

private:
    std::lock_guard<std::mutex> guard_;
    std::optional<FileLock> file_;
};

// Writes a world kept with save=logoff.
void flushWorld(const std::string& path) {
    auto it = cache().find(path);
    if (it != cache().end() && it->second.unsaved && !saveWorld(path, it->second))
        cache().erase(it);
}

// Worlds kept with save=logoff are written when the library is unloaded,
// and the worlds in memory freed, unless a call still holds the process
// lock.
struct FlushAtUnload {
    FlushAtUnload() = default;
    FlushAtUnload(const FlushAtUnload&) = delete;
    FlushAtUnload& operator=(const FlushAtUnload&) = delete;
    ~FlushAtUnload() {
        if (gCache == nullptr || !gMutex.try_lock())
            return;
        for (auto& [path, c] : *gCache)
            if (c.unsaved) {
                FileLock lock(path);
                saveWorld(path, c);
            }
        delete gCache;
        gCache = nullptr;
        gMutex.unlock();
    }
};
FlushAtUnload gFlushAtUnload;

Conn* connOf(zurConn_t c) {
    auto* conn = static_cast<Conn*>(c);
    if (conn == nullptr || conn->magic != kConnMagic) {
        fail(EINVAL, "not a connection");
        return nullptr;
    }
    if (!conn->on) {
        fail(ENOTCONN, "not logged on");
        return nullptr;
    }
    return conn;
}

// An injected failure of the routine (answered -1), if any.
bool injected(const World& w, const char* routine) {
    auto it = w.envFailures.find(routine);
    if (it == w.envFailures.end()) {
        it = w.failures.find(routine);
        if (it == w.failures.end())
            return false;
    }
    if (it->second.inAction)
        return false;
    fail(it->second.err, it->second.message.empty() ? std::string("injected failure of ") + routine
                                                    : it->second.message);
    return true;
}

Rec* findRec(World& w, const std::string& kind, const char* key, bool byHost = false);

// The VM of an action by id; null (the call's error set) when there is none.
Rec* needVm(World& w, const char* vm) {
    Rec* v = findRec(w, "vm", vm);
    if (v == nullptr)
        fail(ENOENT, std::string("no such VM ") + vm);
    return v;
}

// The first record of the kind whose id (or, with byHost, host or name) is
// key.
Rec* findRec(World& w, const std::string& kind, const char* key, bool byHost) {
    if (key == nullptr)
        return nullptr;
    if (!byHost) {
        auto it = w.index.find(indexKey(kind, key));
        return it != w.index.end() ? it->second : nullptr;
    }
    for (Rec& r : w.recs)
        if (r.kind == kind && (r.id == key || (byHost && (r.get("host") == key || r.get("name") == key))))
            return &r;
    return nullptr;
}

// A host argument: a hypervisor (or, with pmToo, a physical machine) by id,
// host name or name.
Rec* findHost(World& w, const char* key, bool pmToo = false) {
    Rec* r = findRec(w, "hypervisor", key, true);
    if (r == nullptr && pmToo)
        r = findRec(w, "pm", key, true);
    return r;
}

std::string hostNameOf(const Rec& r) {
    return r.get("host", r.get("name", r.id));
}

char* dup(const std::string& s) {
    return strdup(s.c_str());
}
char* dupOrNull(const Rec& r, const char* key) {
    const std::string* v = r.find(key);
    return v != nullptr ? dup(*v) : nullptr;
}

zurMachine_t* makeMachine(const Rec& r) {
    auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    if (m == nullptr)
        return nullptr;
    m->id = dup(r.id);
    m->name = dup(r.get("name", r.id));
    m->type = mtype(r.kind);
    m->state = static_cast<int>(r.num("state", stateOff(r.kind)));
    m->hostName = dup(hostNameOf(r));
    m->text = dupOrNull(r, "text");
    m->resGroup = dupOrNull(r, "group");
    m->templateName = dupOrNull(r, "template");
    m->template2 = dupOrNull(r, "template2");
    m->maxmem = r.num("maxmem");
    m->ncpus = static_cast<int>(r.num("ncpus"));
    m->int92 = static_cast<int>(r.num("int92"));
    m->mem = r.num("mem");
    m->lastPowerOn = r.num("poweron");
    m->lastPowerOff = r.num("poweroff");
    m->scriptName = dupOrNull(r, "script");
    m->scriptArgs = dupOrNull(r, "args");
    m->createTime = r.num("created");
    m->destHyperId = dupOrNull(r, "dest");
    m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    if (m->cell != nullptr) {
        if (r.kind == "hypervisor")
            m->cell->hvType = dupOrNull(r, "hvtype");
        else if (r.kind == "vm")
            m->cell->hypervisor = dupOrNull(r, "hypervisor");
        else
            m->cell->pmFlag = static_cast<int>(r.num("flag", 1));
    }
    return m;
}

zurTemplate_t* makeTemplate(const Rec& r) {
    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    if (t == nullptr)
        return nullptr;
    t->id = dup(r.id);
    t->name = dup(r.get("name", r.id));
    t->kind = static_cast<int>(r.num("kind"));
    t->hypertype = static_cast<int>(r.num("hypertype"));
    if (r.get("type", "group") == "hosts") {
        t->type = ZUR_TTYPE_HOSTLIST;
        std::vector<std::string> hosts;
        std::string list = r.get("hosts");
        size_t pos = 0;
        while (pos < list.size()) {
            size_t comma = list.find(',', pos);
            std::string h = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!h.empty())
                hosts.push_back(h);
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        t->hosts = static_cast<char**>(calloc(hosts.size() + 1, sizeof(char*)));
        for (size_t i = 0; t->hosts != nullptr && i < hosts.size(); i++)
            t->hosts[i] = dup(hosts[i]);
    } else {
        t->type = ZUR_TTYPE_RESGROUP;
        t->resGroup = dupOrNull(r, "group");
    }
    return t;
}

void clearAction(zurAction_t* a) {
    free(a->id);
    free(a->machineId);
    free(a->machine);
    free(a->operation);
    free(a->errMessage);
    free(a->reserved2);
    memset(a, 0, sizeof *a);
}

void fillAction(zurAction_t* a, const Rec& r) {
    clearAction(a);
    a->id = dup(r.id);
    a->machineId = dupOrNull(r, "newid");
    a->machine = dupOrNull(r, "machine");
    a->operation = dupOrNull(r, "op");
    a->state = static_cast<int>(r.num("state", ZUR_ACTION_QUEUED));
    a->observations = static_cast<int>(r.num("obs"));
    a->created = r.num("created");
    a->finished = r.num("finished");
    a->errCode = static_cast<int>(r.num("errcode"));
    a->errMessage = dupOrNull(r, "errmsg");
}

// ---- action effects ------------------------------------------------------------

void applyEffect(World& w, Rec& act) {
    std::string op = act.get("op");
    std::string machine = act.get("machine");
    std::string target = act.get("target");
    long now = time(nullptr);
    Rec* vm = findRec(w, "vm", machine.c_str());
    Rec* host = target.empty() ? nullptr : findHost(w, target.c_str(), true);
    auto powerOn = [&](Rec* m) {
        m->set("state", std::to_string(stateOn(m->kind)));
        m->set("poweron", std::to_string(now));
    };
    auto powerOff = [&](Rec* m) {
        m->set("state", std::to_string(stateOff(m->kind)));
        m->set("poweroff", std::to_string(now));
    };
    if (op == "zur_PowerOnVMOnAHost" || op == "zur_RestoreVMOnAHost" || op == "zur_RevertSnapShot4VM") {
        if (vm == nullptr)
            return;
        if (host != nullptr)
            vm->set("hypervisor", hostNameOf(*host));
        if (act.num("mem") > 0)
            vm->set("mem", act.get("mem"));
        if (act.num("vcpus") > 0)
            vm->set("ncpus", act.get("vcpus"));
        powerOn(vm);
    } else if (op == "zur_ShutdownVM" || op == "zur_ForceShutdownVM") {
        if (vm != nullptr)
            powerOff(vm);
    } else if (op == "zur_SaveVM") {
        if (vm != nullptr)
            vm->set("state", "4");
    } else if (op == "zur_MoveVM" || op == "zur_MigrateVM") {
        if (vm != nullptr && host != nullptr) {
            vm->set("hypervisor", hostNameOf(*host));
            vm->erase("dest");
        }
    } else if (op == "zur_InstallVM") {
        Rec* t = findRec(w, "template", act.get("template").c_str());
        Rec nv;
        nv.kind = "vm";
        nv.id = act.get("newid");
        nv.set("name", act.get("name"));
        nv.set("host", act.get("name"));
        nv.set("state", std::to_string(stateOff("vm")));
        if (t != nullptr) {
            nv.set("template", t->get("name", t->id));
            for (const char* k : {"maxmem", "mem", "ncpus"})
                if (t->find(k) != nullptr)
                    nv.set(k, t->get(k));
        }
        if (host != nullptr)
            nv.set("hypervisor", hostNameOf(*host));
        nv.set("created", std::to_string(now));
        w.add(std::move(nv));
    } else if (op == "zur_UnInstallVM") {
        for (auto it = w.recs.begin(); it != w.recs.end(); ++it)
            if (&*it == vm) {
                w.remove(it);
                break;
            }
    } else if (op == "zur_SwitchPM") {
        Rec* m = findHost(w, machine.c_str(), true);
        Rec* t = findRec(w, "template", act.get("template").c_str());
        if (m != nullptr && t != nullptr) {
            m->set("template", t->get("name", t->id));
            if (t->find("group") != nullptr)
                m->set("group", t->get("group"));
            powerOn(m);
        }
    } else if (op == "zur_PowerOnPM") {
        if (Rec* m = findHost(w, machine.c_str(), true))
            powerOn(m);
    } else if (op == "zur_TakeSnapShot4VM") {
        Rec s;
        s.kind = "snapshot";
        s.id = machine;
        s.set("file", act.get("file"));
        w.add(std::move(s));
    } else if (op == "zur_DeleteSnapShot4VM") {
        for (auto it = w.recs.begin(); it != w.recs.end(); ++it)
            if (it->kind == "snapshot" && it->id == machine && it->get("file") == act.get("file")) {
                w.remove(it);
                break;
            }
    }
}

// One observation of an action: queued or running moves on, complete applies
// the effect once.
void observe(World& w, Rec& act) {
    long state = act.num("state", ZUR_ACTION_QUEUED);
    if (state != ZUR_ACTION_QUEUED && state != ZUR_ACTION_RUNNING)
        return;
    long obs = act.num("obs") + 1;
    act.set("obs", std::to_string(obs));
    auto f = w.failures.find(act.get("op"));
    if (obs >= w.steps) {
        act.set("finished", std::to_string(time(nullptr)));
        if (f != w.failures.end() && f->second.inAction) {
            act.set("state", std::to_string(ZUR_ACTION_FAILED));
            act.set("errcode", std::to_string(f->second.err));
            act.set("errmsg", f->second.message.empty() ? "action failed" : f->second.message);
        } else {
            act.set("state", std::to_string(ZUR_ACTION_COMPLETE));
            applyEffect(w, act);
        }
    } else {
        act.set("state", std::to_string(ZUR_ACTION_RUNNING));
    }
    w.changed = true;
}

// Records a new action and hands a copy out.
int startAction(World& w, Rec act, zurAction_t** out) {
    act.kind = "action";
    act.id = "a" + std::to_string(w.next++);
    act.set("state", std::to_string(ZUR_ACTION_QUEUED));
    act.set("obs", "0");
    act.set("created", std::to_string(time(nullptr)));
    Rec& kept = w.add(std::move(act));
    w.changed = true;
    if (w.steps <= 0)
        observe(w, kept);
    auto* a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
    if (a == nullptr)
        return fail(ENOMEM, "out of memory");
    fillAction(a, kept);
    // The oldest actions beyond the retention limit are forgotten.
    for (auto it = w.recs.begin(); it != w.recs.end() && w.actions > w.retain;) {
        if (it->kind == "action")
            it = w.remove(it);
        else
            ++it;
    }
    *out = a;
    return 0;
}

bool isQuery(const char* routine) {
    static const std::set<std::string> queries = {"zur_GetHypervisors", "zur_GetPMs",     "zur_GetVMs",
                                                  "zur_GetTemplates",   "zur_GetActions", "zur_GetVM"};
    return queries.count(routine) != 0;
}

// Waits the world's query delay, holding nothing, so that other calls and
// other processes sharing the world go on meanwhile.
void queryDelay(const std::string& world, const char* routine) {
    long ms = 0;
    std::string hold;
    {
        WorldLock lock(world);
        Cached* c = openWorld(world);
        if (c == nullptr)
            return;
        ms = c->world.delayMs;
        hold = c->world.holdFile;
    }
    if (ms <= 0 && hold.empty())
        return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    // A held query goes on once the file is gone: a test decides when, not
    // a time that a loaded machine may outlast.
    // The "held" line tells a test that this query found the file and waits
    // for it to go, whenever the query began.
    bool held = false;
    while (!hold.empty() && access(hold.c_str(), F_OK) == 0) {
        if (!held) {
            callLog(std::string(routine) + " held");
            held = true;
        }
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    callLog(std::string(routine) + " delay over");
}

// Runs body on the world of the connection as the file stands, written back
// when it changed.
// A call with a required argument missing is refused (after its call-log
// line) without reading anything.
template <typename Body>
int withWorld(zurConn_t c, const char* routine, const std::string& logLine, bool missingArgs, Body body) {
    callLog(logLine);
    if (missingArgs)
        return fail(EINVAL, "missing argument");
    Conn* conn = connOf(c);
    if (conn == nullptr)
        return -1;
    if (isQuery(routine))
        queryDelay(conn->world, routine);
    WorldLock lock(conn->world);
    Cached* cached = openWorld(conn->world);
    if (cached == nullptr)
        return -1;
    if (injected(cached->world, routine))
        return -1;
    int rc = body(cached->world);
    if (!commitWorld(conn->world, *cached))
        return fail(EIO, "world file cannot be written");
    return rc;
}

template <typename Make, typename T>
int getRecords(zurConn_t c, const char* routine, int* count, T*** out, const char* kind, Make make) {
    return withWorld(c, routine, routine, count == nullptr || out == nullptr, [&](World& w) {
        std::vector<T*> got;
        for (const Rec& r : w.recs)
            if (r.kind == kind)
                got.push_back(make(r));
        T** arr = nullptr;
        if (!got.empty()) {
            arr = static_cast<T**>(calloc(got.size(), sizeof(T*)));
            if (arr == nullptr)
                return fail(ENOMEM, "out of memory");
            for (size_t i = 0; i < got.size(); i++)
                arr[i] = got[i];
        }
        *count = static_cast<int>(got.size());
        *out = arr;
        return 0;
    });
}

bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// Starts an action of the routine on a VM (and, with needHost, a
// hypervisor), with the action's further words in act.
int startVmAction(World& w, const char* routine, const char* vm, const char* host, bool needHost, Rec act,
                  zurAction_t** action) {
    Rec* v = needVm(w, vm);
    if (v == nullptr)
        return -1;
    act.set("op", routine);
    act.set("machine", v->id);
    if (needHost) {
        Rec* h = findHost(w, host);
        if (h == nullptr)
            return fail(ENOENT, std::string("no such hypervisor ") + host);
        act.set("target", h->id);
    }
    return startAction(w, act, action);
}

int vmHostAction(const char* routine, zurConn_t c, const char* vm, const char* host, zurAction_t** action,
                 bool needHost, Rec extra = {}) {
    std::string line = std::string(routine) + " " + arg(vm) + " " + arg(host);
    for (const auto& [k, v] : extra.kv)
        line += " " + k + "=" + v;
    bool missingArgs = empty(vm) || (needHost && empty(host)) || action == nullptr;
    return withWorld(c, routine, line, missingArgs,
                     [&](World& w) { return startVmAction(w, routine, vm, host, needHost, extra, action); });
}

}  // namespace

extern "C" {

int zur_Logon(const char* connect, zurConn_t* conn) {
    callLog("zur_Logon " + maskConnect(connect));
    if (empty(connect) || conn == nullptr)
        return fail(EINVAL, "missing argument");
    std::string cs = connect;
    size_t sep = cs.find("::");
    if (sep == std::string::npos || sep + 2 >= cs.size())
        return fail(EINVAL, "connect string is not <user>::<world file>");
    std::string world = cs.substr(sep + 2);
    {
        WorldLock lock(world);
        Cached* cached = openWorld(world);
        if (cached == nullptr)
            return fail(threadError().err, "no world file for user " + cs.substr(0, sep));
        if (injected(cached->world, "zur_Logon"))
            return -1;
    }
    auto* c = static_cast<Conn*>(*conn);
    if (c == nullptr || c->magic != kConnMagic) {
        c = new (std::nothrow) Conn;
        if (c == nullptr)
            return fail(ENOMEM, "out of memory");
    }
    c->user = cs.substr(0, sep);
    c->world = world;
    c->on = true;
    *conn = c;
    return 0;
}

// Ends the session; the handle stays until zur_freeupConnectionInfo.
int zur_Logoff(zurConn_t* conn) {
    callLog("zur_Logoff");
    if (conn == nullptr)
        return fail(EINVAL, "missing argument");
    Conn* c = connOf(*conn);
    if (c == nullptr)
        return -1;
    c->on = false;
    WorldLock lock(c->world);
    flushWorld(c->world);
    return 0;
}

int zur_GetHypervisors(zurConn_t c, int* count, zurMachine_t*** out) {
    return getRecords(c, "zur_GetHypervisors", count, out, "hypervisor", makeMachine);
}
int zur_GetPMs(zurConn_t c, int* count, zurMachine_t*** out) {
    return getRecords(c, "zur_GetPMs", count, out, "pm", makeMachine);
}
int zur_GetVMs(zurConn_t c, int* count, zurMachine_t*** out) {
    return getRecords(c, "zur_GetVMs", count, out, "vm", makeMachine);
}
int zur_GetTemplates(zurConn_t c, int* count, zurTemplate_t*** out) {
    return getRecords(c, "zur_GetTemplates", count, out, "template", makeTemplate);
}

int zur_GetActions(zurConn_t c, int* count, zurAction_t*** out) {
    return withWorld(c, "zur_GetActions", "zur_GetActions", count == nullptr || out == nullptr, [&](World& w) {
        // Every action record as it stands, in the file's order: a world
        // that holds two records of one id hands out both, as a library
        // with a duplicate would. An observation only adds records (an
        // install's VM) or removes VMs, so the pointers stay good.
        std::vector<Rec*> actions;
        actions.reserve(static_cast<size_t>(w.actions));
        for (Rec& r : w.recs)
            if (r.kind == "action")
                actions.push_back(&r);
        zurAction_t** arr =
            actions.empty() ? nullptr : static_cast<zurAction_t**>(calloc(actions.size(), sizeof(void*)));
        if (!actions.empty() && arr == nullptr)
            return fail(ENOMEM, "out of memory");
        int n = 0;
        for (Rec* r : actions) {
            observe(w, *r);
            auto* a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
            if (a == nullptr)
                break;
            fillAction(a, *r);
            arr[n++] = a;
        }
        *count = n;
        *out = arr;
        return 0;
    });
}

int zur_GetVM(zurConn_t c, const char* id, zurMachine_t** out) {
    return withWorld(c, "zur_GetVM", "zur_GetVM " + arg(id), empty(id) || out == nullptr, [&](World& w) {
        Rec* r = findRec(w, "vm", id, true);
        if (r == nullptr)
            return fail(ENOENT, std::string("no such VM ") + id);
        *out = makeMachine(*r);
        return *out != nullptr ? 0 : fail(ENOMEM, "out of memory");
    });
}

int zur_PowerOnVMOnAHost(zurConn_t c, const char* vm, const char* host, long mem, int vcpus,
                         zurAction_t** action) {
    Rec extra;
    extra.set("mem", std::to_string(mem));
    extra.set("vcpus", std::to_string(vcpus));
    return vmHostAction("zur_PowerOnVMOnAHost", c, vm, host, action, true, extra);
}
int zur_ShutdownVM(zurConn_t c, const char* vm, zurAction_t** action) {
    return vmHostAction("zur_ShutdownVM", c, vm, nullptr, action, false);
}
int zur_ForceShutdownVM(zurConn_t c, const char* vm, zurAction_t** action) {
    return vmHostAction("zur_ForceShutdownVM", c, vm, nullptr, action, false);
}
int zur_SaveVM(zurConn_t c, const char* vm, zurAction_t** action) {
    return vmHostAction("zur_SaveVM", c, vm, nullptr, action, false);
}
int zur_RestoreVMOnAHost(zurConn_t c, const char* vm, const char* host, zurAction_t** action) {
    return vmHostAction("zur_RestoreVMOnAHost", c, vm, host, action, true);
}
int zur_MoveVM(zurConn_t c, const char* vm, const char* host, zurAction_t** action) {
    return vmHostAction("zur_MoveVM", c, vm, host, action, true);
}

#ifndef ZUR_WITHOUT_MIGRATE
int zur_MigrateVM(zurConn_t c, const char* vm, const char* hypervisor, int live, int limit1, int limit2,
                  zurAction_t** action) {
    std::string line = "zur_MigrateVM " + arg(vm) + " " + arg(hypervisor) + " " + std::to_string(live) + " " +
                       std::to_string(limit1) + " " + std::to_string(limit2);
    bool missingArgs = empty(vm) || empty(hypervisor) || action == nullptr;
    return withWorld(c, "zur_MigrateVM", line, missingArgs, [&](World& w) {
        Rec* v = findRec(w, "vm", vm);
        Rec* h = findHost(w, hypervisor);
        if (v == nullptr || h == nullptr)
            return fail(ENOENT, v == nullptr ? std::string("no such VM ") + vm
                                             : std::string("no such hypervisor ") + hypervisor);
        v->set("dest", h->id);
        Rec act;
        act.set("op", "zur_MigrateVM");
        act.set("machine", v->id);
        act.set("target", h->id);
        return startAction(w, act, action);
    });
}
#endif

int zur_CheckAction(zurConn_t c, zurAction_t* action) {
    std::string id = action != nullptr && action->id != nullptr ? action->id : "";
    return withWorld(c, "zur_CheckAction", "zur_CheckAction " + arg(id.c_str()), id.empty(), [&](World& w) {
        Rec* r = findRec(w, "action", id.c_str());
        if (r == nullptr)
            return fail(ENOENT, "no such action " + id);
        observe(w, *r);
        fillAction(action, *findRec(w, "action", id.c_str()));
        return 0;
    });
}

int zur_InstallVM(zurConn_t c, const char* templ, const char* vm, const char* hypervisor, int flag,
                  const char* script, const char* scriptArgs, zurAction_t** action) {
    std::string line = "zur_InstallVM " + arg(templ) + " " + arg(vm) + " " + arg(hypervisor) + " " +
                       std::to_string(flag) + " script=" + arg(script) + " args=" + arg(scriptArgs);
    bool missingArgs = empty(templ) || empty(vm) || empty(hypervisor) || action == nullptr;
    return withWorld(c, "zur_InstallVM", line, missingArgs, [&](World& w) {
        Rec* t = findRec(w, "template", templ, true);
        if (t == nullptr)
            return fail(ENOENT, std::string("no such template ") + templ);
        Rec* h = findHost(w, hypervisor);
        if (h == nullptr)
            return fail(ENOENT, std::string("no such hypervisor ") + hypervisor);
        if (findRec(w, "vm", vm, true) != nullptr)
            return fail(EEXIST, std::string("VM exists: ") + vm);
        Rec act;
        act.set("op", "zur_InstallVM");
        act.set("machine", vm);
        act.set("target", h->id);
        act.set("template", t->id);
        act.set("name", vm);
        act.set("newid", "zvm" + std::to_string(w.next++));
        return startAction(w, act, action);
    });
}

int zur_UnInstallVM(zurConn_t c, const char* vm, zurAction_t** action) {
    return vmHostAction("zur_UnInstallVM", c, vm, nullptr, action, false);
}

int zur_SwitchPM(zurConn_t c, const char* machine, const char* templ, const char* script, const char* scriptArgs,
                 zurAction_t** action) {
    std::string line = "zur_SwitchPM " + arg(machine) + " " + arg(templ) + " script=" + arg(script) +
                       " args=" + arg(scriptArgs);
    bool missingArgs = empty(machine) || empty(templ) || action == nullptr;
    return withWorld(c, "zur_SwitchPM", line, missingArgs, [&](World& w) {
        Rec* m = findHost(w, machine, true);
        Rec* t = findRec(w, "template", templ, true);
        if (m == nullptr || t == nullptr)
            return fail(ENOENT, m == nullptr ? std::string("no such machine ") + machine
                                             : std::string("no such template ") + templ);
        Rec act;
        act.set("op", "zur_SwitchPM");
        act.set("machine", m->id);
        act.set("template", t->id);
        return startAction(w, act, action);
    });
}

int zur_PowerOnPM(zurConn_t c, const char* machine, zurAction_t** action) {
    std::string line = "zur_PowerOnPM " + arg(machine);
    bool missingArgs = empty(machine) || action == nullptr;
    return withWorld(c, "zur_PowerOnPM", line, missingArgs, [&](World& w) {
        Rec* m = findHost(w, machine, true);
        if (m == nullptr)
            return fail(ENOENT, std::string("no such machine ") + machine);
        Rec act;
        act.set("op", "zur_PowerOnPM");
        act.set("machine", m->id);
        return startAction(w, act, action);
    });
}

static int snapshotAction(const char* routine, zurConn_t c, const char* vm, const char* file, const char* host,
                          bool needHost, bool mustExist, zurAction_t** action) {
    std::string line = std::string(routine) + " " + arg(vm) + " " + arg(file) + (needHost ? " " + arg(host) : "");
    bool missingArgs = empty(vm) || empty(file) || (needHost && empty(host)) || action == nullptr;
    return withWorld(c, routine, line, missingArgs, [&](World& w) {
        bool exists = false;
        for (const Rec& r : w.recs)
            exists = exists || (r.kind == "snapshot" && r.id == vm && r.get("file") == file);
        if (mustExist && !exists && findRec(w, "vm", vm) != nullptr)
            return fail(ENOENT, std::string("no snapshot ") + file + " of " + vm);
        Rec act;
        act.set("file", file);
        return startVmAction(w, routine, vm, host, needHost, act, action);
    });
}

int zur_TakeSnapShot4VM(zurConn_t c, const char* vm, const char* file, const char* host, zurAction_t** action) {
    return snapshotAction("zur_TakeSnapShot4VM", c, vm, file, host, true, false, action);
}
int zur_RevertSnapShot4VM(zurConn_t c, const char* vm, const char* file, const char* host, zurAction_t** action) {
    return snapshotAction("zur_RevertSnapShot4VM", c, vm, file, host, true, true, action);
}
int zur_DeleteSnapShot4VM(zurConn_t c, const char* vm, const char* file, zurAction_t** action) {
    return snapshotAction("zur_DeleteSnapShot4VM", c, vm, file, nullptr, false, true, action);
}

int zur_Geterrno(void) {
    return threadError().err;
}
const char* zur_errmsg(void) {
    return threadError().message.c_str();
}

// The freeup routines release records of the library's and records the
// caller built the same way (malloc'd record, malloc'd texts); null fields are
// fine.
int zur_freeupMachine(zurMachine_t** machine) {
    if (machine == nullptr || *machine == nullptr)
        return 0;
    zurMachine_t* m = *machine;
    for (char* s : {m->id, m->name, m->reserved2, m->hostName, m->text, m->resGroup, m->templateName, m->template2,
                    m->scriptName, m->scriptArgs, m->destHyperId})
        free(s);
    if (m->cell != nullptr && (m->type == ZUR_MTYPE_HYPERVISOR || m->type == ZUR_MTYPE_VM))
        free(m->cell->hvType);
    free(m->cell);
    free(m);
    *machine = nullptr;
    return 0;
}

int zur_freeupAction(zurAction_t** action) {
    if (action == nullptr || *action == nullptr)
        return 0;
    clearAction(*action);
    free(*action);
    *action = nullptr;
    return 0;
}

int zur_freeupTemplate(zurTemplate_t** templ) {
    if (templ == nullptr || *templ == nullptr)
        return 0;
    zurTemplate_t* t = *templ;
    free(t->id);
    free(t->name);
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        for (char** h = t->hosts; h != nullptr && *h != nullptr; h++)
            free(*h);
        free(t->hosts);
    } else {
        free(t->resGroup);
    }
    free(t);
    *templ = nullptr;
    return 0;
}

int zur_freeupConnectionInfo(zurConn_t* conn) {
    callLog("zur_freeupConnectionInfo");
    if (conn == nullptr || *conn == nullptr)
        return 0;
    auto* c = static_cast<Conn*>(*conn);
    if (c->magic != kConnMagic)
        return fail(EINVAL, "not a connection");
    if (!c->world.empty()) {
        WorldLock lock(c->world);
        flushWorld(c->world);
    }
    c->magic = 0;
    delete c;
    *conn = nullptr;
    return 0;
}

#ifdef ZUR_UNBOUND_CALL
// This build calls a function nothing defines, as a library can that binds
// some of its calls only when they are made: it loads only where functions
// are bound on first call.
int zur_site_extension(void);
int zurUnboundCall(void) {
    return zur_site_extension();
}
#endif

}  // extern "C"
