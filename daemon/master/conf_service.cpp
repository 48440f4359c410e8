// The configuration-file service (see conf_service.h).
#include "daemon/master/conf_service.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "comm/wire/admin_msg.h"
#include "conf/env_file.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/call_master.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

namespace {

const char* const kFname = "getConfReq";
// The host whose request is being served: a file it asks for again and
// again must not bring a line each time.
const struct sockaddr_storage* requester = nullptr;

// Relies on serveConfFile having set requester for the request in hand; the helpers below ask here
// before logging, so that repeats from one host do not fill the log.
bool fileLineNow() {
    return dok::refusalLogged(requester, "file not served", kFname);
}
// Files larger than this are not served.
constexpr long kMaxFileBytes = 16L << 20;

// Has no destructor: the vector may move entries by copying the raw pointer, and whoever removes
// an entry must free its text first when owns is set, as freeTexts and the failure path of
// serveConfFile do.
struct CacheEntry {
    std::string path;
    char* text = nullptr;
    int length = 0;    // bytes with the NUL; 0 while unfilled
    bool owns = true;  // false for the master's "all", which is criticalConfText
};

void freeTexts(std::vector<CacheEntry>& entries) {
    for (CacheEntry& e : entries) {
        // A text that is not owned is criticalConfText, which other code keeps using after the
        // cache is dropped.
        if (e.owns)
            free(e.text);
    }
    entries.clear();
}

// The cache frees its texts when the process ends too, so that the leak
// checker reports only real leaks.
struct Cache {
    std::vector<CacheEntry> entries;
    ~Cache() { freeTexts(entries); }
};

std::vector<CacheEntry>& cache(void) {
    static Cache kept;
    return kept.entries;
}

void dropCache(void) {
    freeTexts(cache());
}

bool traced(void) {
    return dok::debugOn(LC_TRACE | LC_COMM);
}

// The parameter is parsed on the first call and kept, 0 meaning not parsed yet, so a later change
// of its value has no effect here. An unset, unreadable, zero or negative value gives 4.
int masterInactiveLimit(void) {
    static int limit = 0;
    if (limit == 0) {
        const char* v = dokParams[DP_QAL_MASTER_HOST_INACTIVE_NUM].value;
        int n = 0;
        limit = v != nullptr && dok::parseNumber(v, n) && n > 0 ? n : 4;
    }
    return limit;
}

// The resources of the requester when it carries server flag 2, else none (-1).
int requesterResources(struct sockaddr_storage* from, std::vector<char*>& names) {
    if (myClusterPtr == nullptr)
        return -1;
    // A result of -1 tells the requester that no list applies to it, while 0 is a real list that
    // happens to be empty.
    hostNode* h = findHostbyAddr(from, kFname);
    if (h == nullptr || !(h->flags & HFLAG_DYNAMIC_SERVER) || h->resBitMaps == nullptr)
        return -1;
    for (int i = 0; i < shortInfo.nRes; i++) {
        // Bit i sits in word i / 32 at position i % 32: resource 37 is bit 5 of word 1. The pushed
        // pointers are borrowed from shortInfo and must not be freed.
        if (h->resBitMaps[i / 32] & (1 << (i % 32)))
            names.push_back(shortInfo.resName[i]);
    }
    return (int)names.size();
}

// Opens a file the service may hand to any host of the cluster: a regular
// file, not reached through a symbolic link, owned by root or the primary
// administrator, and readable by others. A file its owner keeps private (a
// key, mode 0600) stays private, and a link cannot lead the root daemon to a
// file outside the directory. The descriptor, or -1 (logged).
int openServable(const char* path, struct stat* st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks that follow
    // use fstat on this descriptor rather than the path, so they hold for the very file that is
    // read, even if the name is replaced meanwhile.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (fileLineNow())
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kFname, "open", path);
        return -1;
    }
    const char* refusal = nullptr;
    // Without a cluster the administrator is -1, and then only files owned by root pass.
    int admin = myClusterPtr != nullptr ? myClusterPtr->managerId : -1;
    if (fstat(fd, st) != 0)
        refusal = "cannot be examined";
    else if (!S_ISREG(st->st_mode))
        refusal = "is not a regular file";
    else if (st->st_uid != 0 && (admin < 0 || st->st_uid != (uid_t)admin))
        refusal = "is owned by neither root nor the primary administrator";
    else if (!(st->st_mode & S_IROTH))
        refusal = "is not readable by others";
    if (refusal != nullptr) {
        if (fileLineNow())
            kx_syslog(LOG_ERR, "%s: %s %s; not served.", kFname, path, refusal);
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode was needed only for the open; the reads that follow expect an ordinary
    // descriptor.
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Appends to out instead of replacing it, which lets fillFromFile join two files with two calls.
bool readWhole(const char* path, std::string& out) {
    struct stat st;
    int fd = openServable(path, &st);
    if (fd < 0)
        return false;
    dok::UniqueFd held(fd);
    if (st.st_size > kMaxFileBytes) {
        if (fileLineNow())
            kx_syslog(LOG_ERR, "%s: %s is larger than %ld bytes; not served.", kFname, path, kMaxFileBytes);
        return false;
    }
    char buf[8192];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "fread");
            return false;
        }
        out.append(buf, (size_t)got);
        // Checked again while reading because the file can grow after fstat. The limit counts what
        // out already held, so a first file of 10 MiB followed by one of 7 MiB fails.
        if ((long)out.size() > kMaxFileBytes)
            return false;
    }
    return true;
}

// The master's text of a file: its logical lines, each ended by a newline.
int fillFromFile(CacheEntry& e, const std::string& qalPath) {
    std::string raw;
    if (!readWhole(e.path.c_str(), raw))
        return DOKE_BAD_DATA;
    if (!qalPath.empty()) {
        // The line reader below gets a bare pointer without a length, so NULs left at the end of
        // the first file would hide the second one behind them.
        while (!raw.empty() && raw.back() == '\0')
            raw.pop_back();
        // Without this newline a first file ending in A=1 and a second starting with B=2 would
        // merge into the line A=1B=2.
        if (!raw.empty() && raw.back() != '\n')
            raw += '\n';
        if (!readWhole(qalPath.c_str(), raw))
            return DOKE_BAD_DATA;
    }
    std::string text;
    char* cursor = raw.data();
    int lineNum = 0;
    for (char* line; (line = getBufNextLineC_(&cursor, &lineNum, 1)) != nullptr;) {
        text += line;
        text += '\n';
    }
    e.text = strdup(text.c_str());
    if (e.text == nullptr) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
        return DOKE_NO_MEM;
    }
    // The NUL is counted: the text "A=1" plus newline gives 5. A file without any parameter line
    // gives 1, so its entry still counts as filled.
    e.length = (int)text.size() + 1;
    if (traced()) {
        kx_syslog(LOG_DEBUG, "%s: Master dok only send out the real parameter information, instead of whole file.",
                  kFname);
        kx_syslog(LOG_DEBUG, "%s: filename = %s, fileSize = %d, totalsize = %d, index = %d", kFname,
                  e.path.c_str(), e.length, (int)raw.size(), (int)cache().size() - 1);
    }
    return DOKE_OK;
}

// Asks the master for the request; the master's reply code on failure.
int fillFromMaster(CacheEntry& e, qalConfFile& req) {
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || !cluster->masterKnown || cluster->masterPtr == nullptr) {
        if (traced())
            kx_syslog(LOG_DEBUG, "%s: master unknown, dok not ready.", kFname);
        return DOKE_MASTER_UNKNOWN;
    }
    // A master candidate stops asking a master that has been silent too long. With the limit 4 it
    // still asks at count 4 and refuses from 5 on.
    if (isMasterCandidate && cluster->masterInactivityCount > masterInactiveLimit()) {
        if (traced())
            kx_syslog(LOG_DEBUG, "%s: Due to master inactive count <%d> reach the limitation <%d>", kFname,
                      cluster->masterInactivityCount, masterInactiveLimit());
        return DOKE_MASTER_UNKNOWN;
    }
    qalConfFile reply;
    memset(&reply, 0, sizeof reply);
    NUVHeader replyHdr;
    initNUVHeader_(&replyHdr);
    // Preset to a failure, so that a call which leaves the header untouched is not mistaken for a
    // good answer.
    replyHdr.opCode = DOKE_MASTER_UNKNOWN;
    int cc = callMasterTcp(DOK_GET_CONF, cluster->masterPtr, &req, (xdrproc_t)xdr_qalConfFile, &reply,
                           (xdrproc_t)xdr_qalConfFile, 0, 0, &replyHdr);
    int code = DOKE_OK;
    if (cc == 0 && replyHdr.opCode == DOKE_OK && reply.length > 0 && reply.contents != nullptr) {
        e.text = reply.contents;
        e.length = reply.length;
        // The cache entry now owns the text; clearing the pointer keeps xdr_qalfree below from
        // freeing it along with the rest of the reply.
        reply.contents = nullptr;
    } else {
        if (traced())
            kx_syslog(LOG_DEBUG, "%s: callMasterTcp() failed. cc - %d", kFname, cc);
        // No answer of the master at all: it counts as unknown.
        if (cc == 0 && replyHdr.opCode != DOKE_OK)
            code = replyHdr.opCode;
        else
            code = cc == 0 ? DOKE_BAD_DATA : DOKE_MASTER_UNKNOWN;
    }
    NUVHeader freeHdr;
    initNUVHeader_(&freeHdr);
    xdr_qalfree((xdrproc_t)xdr_qalConfFile, &reply, &freeHdr);
    return code;
}

// Checked for each request before the cache is searched, on the master and on other hosts alike.
// Control characters are refused, bytes from 0x80 up are let through, and passwd.qaluser is never
// handed out.
bool acceptableName(const char* name) {
    if (strcmp(name, "all") == 0)
        return true;
    for (const char* c = name; *c != '\0'; c++) {
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            return false;
    }
    return dok::isBareConfName(name) && strcmp(name, "passwd.qaluser") != 0;
}

}  // namespace

// The bitmap must hold nRes / 32 + 1 words: with 32 resources two words are read. Set bits beyond
// nRes are counted too; a null bitmap gives 0.
int count_resources_(const int* bitmap) {
    int n = 0;
    for (int w = 0; bitmap != nullptr && w < shortInfo.nRes / 32 + 1; w++)
        n += __builtin_popcount((unsigned)bitmap[w]);
    return n;
}

int dok::confFileCacheSize(void) {
    return (int)cache().size();
}

void dok::dropConfFileCache(void) {
    dropCache();
}

void dok::serveConfFile(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    // A stale cache is emptied here, before any entry is looked up, so no text is freed while a
    // reply still points to it.
    if (confCacheStale) {
        dropCache();
        confCacheStale = 0;
    }
    qalConfFile req;
    memset(&req, 0, sizeof req);
    NUVHeader freeHdr;
    initNUVHeader_(&freeHdr);
    // Whatever a failed decode left allocated goes too.
    dok::OnScopeExit freer([&] { xdr_qalfree((xdrproc_t)xdr_qalConfFile, &req, &freeHdr); });
    requester = from;
    // The address belongs to the caller, so the pointer must not outlive this call.
    dok::OnScopeExit served([] { requester = nullptr; });
    if (!xdr_qalConfFile(xdrs, &req, hdr)) {
        errorBack(from, hdr, DOKE_BAD_DATA, chfd);
        return;
    }

    // The name comes from the wire and may fill the whole array; it is terminated before any
    // string function sees it.
    req.fileName[sizeof req.fileName - 1] = '\0';
    if (!acceptableName(req.fileName)) {
        if (refusalLogged(from, "file name", kFname))
            kx_syslog(LOG_ERR, "%s: configuration file name <%s> refused: not a file of the configuration directory.",
                      kFname, loggableText(req.fileName, 300).c_str());
        errorBack(from, hdr, DOKE_BAD_DATA, chfd);
        return;
    }
    const char* name = req.fileName;
    // Both names lead to the file of the current mode, so requests for either share one cache
    // entry.
    if (nuvEnabled && strcmp(name, "qal.conf") == 0)
        name = "nuv.conf";
    else if (!nuvEnabled && strcmp(name, "nuv.conf") == 0)
        name = "qal.conf";
    const char* dir = nuvEnabled ? dokParams[DP_NUV_CONFDIR].value : dokParams[DP_QAL_CONFDIR].value;
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + name;
    if (path.size() > 255) {
        errorBack(from, hdr, DOKE_BAD_DATA, chfd);
        return;
    }

    std::vector<char*> resources;
    int numResources = -1;
    // Worked out for each request and never cached, since the list depends on who asks while the
    // text does not.
    if (masterMe)
        numResources = requesterResources(from, resources);

    int index = -1;
    for (size_t i = 0; i < cache().size(); i++) {
        if (cache()[i].path == path && cache()[i].length > 0)
            index = (int)i;
    }
    if (index < 0) {
        std::string qalPath;
        char* found = nullptr;
        struct stat st;
        // On the master the text of nuv.conf is followed by that of the second file found here. If
        // that file does not exist, nuv.conf is served alone; if it exists but may not be served,
        // the whole request fails.
        if (nuvEnabled && strcmp(name, "nuv.conf") == 0 && getQalConfPath_(dir, &found) == 0 && found != nullptr &&
            stat(found, &st) == 0)
            qalPath = found;
        // The entry is added before it is filled, and e stays valid only as long as nothing else
        // is added to the cache.
        cache().emplace_back();
        CacheEntry& e = cache().back();
        e.path = path;
        int code;
        if (masterMe && strcmp(name, "all") == 0) {
            char* text = prepareConf4Send();
            code = text != nullptr ? DOKE_OK : DOKE_BAD_DATA;
            if (text != nullptr) {
                e.text = text;
                e.owns = false;
                e.length = (int)strlen(text) + 1;
            }
        } else if (masterMe) {
            code = fillFromFile(e, qalPath);
        } else {
            // The master receives the name as the requester gave it, not the mapped one, and so
            // applies its own mapping.
            code = fillFromMaster(e, req);
        }
        // A failed entry is removed, so the next request for the file tries afresh instead of
        // meeting a remembered failure.
        if (code != DOKE_OK) {
            if (e.owns)
                free(e.text);
            cache().pop_back();
            errorBack(from, hdr, code, chfd);
            return;
        }
        index = (int)cache().size() - 1;
    }

    CacheEntry& e = cache()[(size_t)index];
    // Room for the list: 4 bytes for the count, then 4 plus the characters for each name. The
    // names disk and tape give 4 + 8 + 8 = 20.
    int rsize = 4;
    for (char* r : resources)
        rsize += 4 + (int)strlen(r);
    int bufSize = e.length + 8472 + rsize;
    if (traced())
        kx_syslog(LOG_DEBUG, "%s: call xdrmem_create with buff size = %d, rsize = %d, num_resources = %d", kFname,
                  bufSize, rsize, numResources);
    qalConfFile reply;
    memset(&reply, 0, sizeof reply);
    // The reply repeats the name that was asked for, even when the text comes from the mapped
    // file.
    snprintf(reply.fileName, sizeof reply.fileName, "%s", req.fileName);
    // The reply only borrows the cached text and the resource names, so it must not be passed to
    // xdr_qalfree as req is.
    reply.contents = e.text;
    reply.length = e.length;
    reply.numExtra = numResources;
    reply.extra = numResources > 0 ? resources.data() : nullptr;
    answerRequest(kFname, hdr, DOKE_OK, &reply, (xdrproc_t)xdr_qalConfFile, "xdr_qalConfFile", bufSize, from, chfd);
}

void getConfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    dok::serveConfFile(xdrs, from, hdr, -1);
}
