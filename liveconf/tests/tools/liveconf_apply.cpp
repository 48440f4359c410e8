// liveconf_apply: runs the live-configuration engine over one configuration
// file and a file of requests, and prints one stable line per request, for
// the end-to-end tests.
//
//   liveconf_apply --mode 1|2 --workdir W [--thread] [--roundtrip]
//                  [--manager-uid UID] INPUT [REQUESTS]
//
// Mode 1 registers the cluster file's Host and ResourceMap sections, mode 2 a
// small fixture's UserGroup, HostGroup, Queue and Limit sections. A request
// line reads "action object identity key=value ..." (a value may be written
// in double quotes); a line starting with "@" is a step of the test between
// requests: "@touch PATH" moves a file's modification time on, "@write PATH
// TEXT" makes a file, "@chmod MODE PATH" changes a mode. "refs GROUP" prints
// at once one line "ref <object> <name> <key> <member> <value>" per use of the
// group's name, then "refs <count>". Output lines:
// "<seq> ok", "<seq> failed <code> <first line of the failure text>",
// "<seq> refused <message>", "<seq> message <why the action failed>", and
// at the end "written <n>", the number of files written.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <netdb.h>

#include "base/log.h"
#include "base/seams.h"
#include "comm/net/resolver_hook.h"
#include "liveconf/engine_state.h"
#include "liveconf/liveconf.h"

namespace {

// No name resolves: every host name stands for itself, and no run waits for DNS.
int noAddr(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    return EAI_NONAME;
}
int noName(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    return EAI_NONAME;
}
const nsResolver kNoResolver = {noAddr, freeaddrinfo, noName};

std::string gInput;
uid_t gManager = 0;
bool gSwitch = false;

const char* whichFile(const char* name) {
    return name != nullptr ? gInput.c_str() : nullptr;
}
int toManager() {
    return seteuid(gManager);
}
int toBase() {
    return seteuid(0);
}

struct Outcome {
    bool reported = false;
    bool ok = false;
    int code = 0;
    std::string text;
};
std::map<int, Outcome> gOutcomes;

std::string firstLine(const char* text) {
    std::string t(text != nullptr ? text : "");
    return t.substr(0, t.find('\n'));
}

int historyHook(liveConfReq* req, const char*, long long, const char*, LiC_resultRow*, int rowCount, int) {
    int seq = req->comments != nullptr ? atoi(req->comments) : 0;
    Outcome& o = gOutcomes[seq];
    o.reported = true;
    o.code = LiC_checkPersistFail();
    o.ok = rowCount > 0 && o.code == 0;
    o.text = firstLine(LiC_getPersistFailString());
    return 0;
}

int number(const std::string& word, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == word)
            return static_cast<int>(i);
    char* end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && !word.empty() ? static_cast<int>(v) : -1;
}

const std::vector<std::string> kActions = {"addmember", "rmmember", "update", "create", "delete", "unknown", "disable"};
const std::vector<std::string> kObjects = {"user", "usergroup", "host", "hostgroup", "hostpartition",
                                           "queue", "limit", "application", "computeunit", "gpool",
                                           "serviceclass", "advrsv", "resourceMap", "rsvresource", "host2"};

// Words of a request line; a double-quoted stretch belongs to its word.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any || !cur.empty())
                out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
        }
    }
    if (any || !cur.empty())
        out.push_back(cur);
    return out;
}

void step(const std::vector<std::string>& w) {
    if (w[0] == "@touch" && w.size() > 1) {
        struct stat st;
        if (stat(w[1].c_str(), &st) == 0) {
            struct timeval tv[2] = {{st.st_atime, 0}, {st.st_mtime + 100, 0}};
            utimes(w[1].c_str(), tv);
        }
    } else if (w[0] == "@write" && w.size() > 1) {
        std::ofstream(w[1]) << (w.size() > 2 ? w[2] : "") << "\n";
    } else if (w[0] == "@chmod" && w.size() > 2) {
        chmod(w[2].c_str(), static_cast<mode_t>(strtol(w[1].c_str(), nullptr, 8)));
    }
}

void printRefs(const char* group) {
    list_t* refs = LiC_getRefInfo(group);
    if (refs == nullptr) {
        printf("refs failed\n");
        return;
    }
    int n = refs->numEnts;
    while (refs->numEnts > 0) {
        auto* r = reinterpret_cast<LiC_refInfoEntry*>(listGetFrontEntry(refs));
        listRemoveEntry(refs, reinterpret_cast<listEntry_t*>(r));
        printf("ref %s %s %s %s %s\n", LiC_dumpObjectType(r->objectType), r->name ? r->name : "-",
               r->key ? r->key : "-", r->member ? r->member : "-", r->value ? r->value : "-");
        LiC_freeRefInfoEntry(r);
    }
    listDestroy(refs, nullptr);
    printf("refs %d\n", n);
}

void registerOps(int mode, int fileId, const std::string& base) {
    std::vector<std::pair<int, const char*>> ops;
    if (mode == 1)
        ops = {{LiC_OBJECT_HOST, "Host"}, {LiC_OBJECT_RESOURCEMAP, "ResourceMap"}};
    else
        ops = {{LiC_OBJECT_USERGROUP, "UserGroup"}, {LiC_OBJECT_HOSTGROUP, "HostGroup"},
               {LiC_OBJECT_QUEUE, "Queue"}, {LiC_OBJECT_LIMIT, "Limit"}};
    for (auto& [type, section] : ops) {
        auto* op = static_cast<LiC_operation*>(calloc(1, sizeof(LiC_operation)));
        op->objectType = type;
        op->sectionName = strdup(section);
        op->fileId = fileId;
        op->fileName = strdup(base.c_str());
        LiC_registerOperation(op);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int mode = 1;
    bool thread = false, roundtrip = false;
    std::string workDir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc)
            mode = atoi(argv[++i]);
        else if (a == "--workdir" && i + 1 < argc)
            workDir = argv[++i];
        else if (a == "--thread")
            thread = true;
        else if (a == "--roundtrip")
            roundtrip = true;
        else if (a == "--manager-uid" && i + 1 < argc) {
            gManager = static_cast<uid_t>(atoi(argv[++i]));
            gSwitch = true;
        } else
            files.push_back(a);
    }
    if (files.empty() || (!roundtrip && files.size() < 2)) {
        fprintf(stderr, "usage: liveconf_apply --mode 1|2 --workdir W [--thread] [--roundtrip] INPUT [REQUESTS]\n");
        return 2;
    }
    _kx_openlog("liveconf_apply", nullptr, 1, "LOG_ERR");
    nsResolverHook = &kNoResolver;
    char* abs = realpath(files[0].c_str(), nullptr);
    gInput = abs != nullptr ? abs : files[0];
    free(abs);
    std::string base = gInput.substr(gInput.rfind('/') + 1);
    int fileId = mode == 1 ? 6 : 1;

    LiC_registerwhichFileReadingFunc(whichFile);
    if (gSwitch)
        LiC_registerChUserFunc(toManager, toBase);
    if (LiC_confMappingInit(workDir.c_str(), thread ? 1 : 0, mode == 1 ? "dok" : "qoz") != 0) {
        printf("init failed %d %s\n", LiC_checkPersistFail(), firstLine(LiC_getPersistFailString()).c_str());
        LiC_confMappingFree();
        return 1;
    }
    // The daemon makes sure of its live directory before it saves anything there.
    if (mode == 1 && LiC_checkWorkingDir(workDir.c_str()) != 0) {
        printf("init failed %d %s\n", LiC_checkPersistFail(), firstLine(LiC_getPersistFailString()).c_str());
        LiC_confMappingFree();
        return 1;
    }
    list_t* lines = listCreate("lineList");
    LiC_registerLineList(fileId, lines);
    registerOps(mode, fileId, base);
    std::ifstream in(gInput);
    std::string line;
    while (std::getline(in, line))
        LiC_lineListenerFunc(fileId, line.c_str(), 1);
    LiC_flushLineListener(fileId);
    LiC_CreateObjectConfControlSum();

    if (roundtrip) {
        int rc = LiC_dumpObjectConf(LiC_getObjectConf(mode == 1 ? LiC_OBJECT_HOST : LiC_OBJECT_USERGROUP));
        printf("roundtrip %s\n", rc == 0 ? "ok" : "failed");
        LiC_confMappingFree();
        return rc == 0 ? 0 : 1;
    }

    LiC_createResultList("twconf results");
    LiC_registerLogHistFunc(historyHook);
    std::ifstream reqs(files[1]);
    std::vector<int> seqs;
    // Requests queued while the engine is held are applied and written together.
    std::unique_lock<std::recursive_mutex> hold(dok::lic::engineLock(), std::defer_lock);
    if (thread)
        hold.lock();
    int seq = 0;
    while (std::getline(reqs, line)) {
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0][0] == '@') {
            step(w);
            continue;
        }
        if (w[0] == "refs") {
            printRefs(w.size() > 1 ? w[1].c_str() : "");
            continue;
        }
        seq++;
        seqs.push_back(seq);
        std::string seqText = std::to_string(seq);
        std::vector<keyList> keys;
        std::string pairs;
        for (size_t i = 3; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            keyList k{strdup(w[i].substr(0, eq).c_str()),
                      strdup(eq == std::string::npos ? "" : w[i].substr(eq + 1).c_str()), -1};
            keys.push_back(k);
            pairs += (pairs.empty() ? "" : " ") + w[i];
        }
        keys.push_back({nullptr, nullptr, -1});
        liveConfReq req{w.size() > 0 ? number(w[0], kActions) : -1, w.size() > 1 ? number(w[1], kObjects) : -1,
                        strdup(w.size() > 2 ? w[2].c_str() : ""), strdup(pairs.c_str()), strdup(seqText.c_str()),
                        seq};
        char msg[LIC_MSGBUF_SIZE] = "";
        Outcome& o = gOutcomes[seq];
        // As in the daemon: a disabled engine stays disabled; otherwise the files are verified.
        if (!LiC_isPersistDisabled())
            LiC_CheckObjectConfControlSum();
        if (LiC_checkPersistFail() != 0) {
            o = {true, false, LiC_checkPersistFail(), firstLine(LiC_getPersistFailString())};
        } else if (LiC_checkObjectActions(&req, msg) != 1) {
            o = {true, false, -1, msg};
        } else {
            LiC_recordReq(&req);
            int rc = LiC_confMappingReq(keys.data(), static_cast<int>(keys.size()) - 1, &req, 0, 1);
            if (!thread)
                o = {true, rc == 0, LiC_checkPersistFail(), firstLine(LiC_getPersistFailString())};
        }
        for (keyList& k : keys) {
            free(const_cast<char*>(k.key));
            free(k.val);
        }
        free(req.identity);
        free(req.keyValues);
        free(req.comments);
    }
    if (thread) {
        hold.unlock();
        LiC_waitForLiveUpdateFinish();
    }
    for (int s : seqs) {
        Outcome& o = gOutcomes[s];
        if (!o.reported) {
            o.code = LiC_checkPersistFail();
            o.text = firstLine(LiC_getPersistFailString());
        }
        if (o.ok)
            printf("%d ok\n", s);
        else if (o.code == -1)
            printf("%d refused %s\n", s, o.text.c_str());
        else
            printf("%d failed %d %s\n", s, o.code, o.text.c_str());
        if (!o.ok && !dok::lic::g.lastError.empty() && dok::lic::g.lastErrorComments == std::to_string(s))
            printf("%d message %s\n", s, dok::lic::g.lastError.c_str());
    }
    printf("written %ld\n", dok::lic::g.writes);
    LiC_confMappingFree();
    return 0;
}
