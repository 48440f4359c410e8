// Requests 20 and 21: the environment file's keys and the cluster file's
// administrators, rewritten on request.
#include "daemon/membership/conf_requests.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "conf/mode.h"
#include "base/lines.h"
#include "conf/env_file.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/membership/text_lines.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/authorise.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"

namespace {

const char kConfFname[] = "upgradeQalConfFile";
const char kAdminsFname[] = "updateConfAdmins";

// A configuration file bigger than this is no configuration file.
constexpr off_t kMaxConfBytes = 16L << 20;

// The file's whole text; false (logged under fname) when it is missing, empty,
// too big or unreadable.
bool readConfText(const char* fname, const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "stat", path.c_str());
        if (fd >= 0)
            close(fd);
        return false;
    }
    dok::UniqueFd guard(fd);
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxConfBytes) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", path.c_str());
        return false;
    }
    if (dok::readFdWhole(fd, text, (size_t)kMaxConfBytes) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fopen", path.c_str());
        return false;
    }
    return true;
}

bool writeConfText(const char* fname, const std::string& path, const std::string& text) {
    if (dok::atomicRewriteFile(path.c_str(), text.data(), text.size(), 0644) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "freopen", path.c_str());
        return false;
    }
    return true;
}

bool isWordKey(const char* key) {
    if (key == nullptr || key[0] == '\0')
        return false;
    for (const char* p = key; *p != '\0'; p++) {
        if (!isalnum((unsigned char)*p) && *p != '_')
            return false;
    }
    return true;
}

// Whether "<key>=<value>" reads back as that key and that value: no
// control character, no quote, no backslash that would join the next line,
// and the environment file's reader (one logical line, then its parser)
// gives the pair unchanged, so that no accepted value can stop the next
// start with a syntax error.
bool readsBackAsPair(const char* key, const char* value) {
    const std::string v = value != nullptr ? value : "";
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'')
            return false;
    }
    if (!v.empty() && v.back() == '\\')
        return false;
    std::string line = std::string(key) + "=" + v + "\n";
    char* cursor = line.data();
    int lineNum = 0;
    char* logical = getBufNextLineC_(&cursor, &lineNum, 1);
    if (logical == nullptr || lineNum != 1 || *cursor != '\0')
        return false;
    char* k = nullptr;
    char* parsed = nullptr;
    return parseConfLine(logical, &k, &parsed) == 0 && strcmp(k, key) == 0 && v == parsed;
}

// An administrator's name: one word that ends neither the list nor the line.
bool isAdminName(const char* name) {
    return name != nullptr && name[0] != '\0' && strpbrk(name, "\n\r \t=#") == nullptr;
}

std::string envFilePath() {
    const char* dir = env_dir;
    if (dir == nullptr || dir[0] == '\0')
        dir = dokParams[isNuvMode() ? DP_NUV_CONFDIR : DP_QAL_CONFDIR].value;
    return std::string(dir != nullptr ? dir : "") + "/" + (isNuvMode() ? "nuv.conf" : "qal.conf");
}

// The cluster file the daemon reads; without one, the last place looked at,
// for the failure's line.
std::string clusterFilePathOf(const char* clusterName) {
    const dok::ClusterFileCandidate inUse = dok::clusterFileInUse(clusterName);
    if (!inUse.path.empty())
        return inUse.path;
    const char* qalDir = dokParams[DP_QAL_CONFDIR].value;
    return std::string(qalDir != nullptr ? qalDir : "") + "/qal.cluster." + clusterName;
}

// Requests that change files as root come from root (a privileged source
// port) of this host or of a host of the cluster. Whether the sender's host
// is of the cluster the dispatcher has decided, as for every change over a
// connection: a host this daemon does not know, the master judges. Anybody
// but root hears 9 and changes nothing.
bool senderMayChangeFiles(const char* fname, struct sockaddr_storage* from) {
    if (dok::senderIs(dok::Standing::Root, from))
        return true;
    if (dok::refusalLogged(from, "not root of a cluster host", fname))
        kx_syslog(LOG_WARNING, "%s: request from %s refused: not a privileged port of a host of the cluster", fname,
                  dok::peerText(from).c_str());
    return false;
}

void reply(const char* fname, NUVHeader* hdr, int code, struct sockaddr_storage* from) {
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_NUVHeader", 8192, from, -1);
}

// The line with the names added that its list after "=" lacks, each after
// one blank, before a trailing comment.
std::string withAdmins(const std::string& line, const std::vector<std::string>& add) {
    std::string body = line;
    std::string end;
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
        end = "\n";
    }
    std::string comment;
    size_t hash = body.find('#');
    if (hash != std::string::npos) {
        comment = " " + body.substr(hash);
        body.resize(hash);
        while (!body.empty() && (body.back() == ' ' || body.back() == '\t'))
            body.pop_back();
    }
    size_t eq = body.find('=');
    std::vector<std::string> listed;
    if (eq != std::string::npos) {
        std::string rest = body.substr(eq + 1);
        char* cursor = rest.data();
        while (char* w = strtok_r(cursor, " \t()", &cursor))
            listed.emplace_back(w);
    }
    std::string added;
    for (const std::string& name : add) {
        bool there = false;
        for (const std::string& l : listed)
            there = there || l == name;
        if (there)
            continue;
        listed.push_back(name);
        added += " " + name;
    }
    if (added.empty())
        return line;
    return body + added + comment + (end.empty() ? std::string() : end);
}

// The first word of a line, lower-cased, and the cursor after it.
std::string firstWordLower(const std::string& line, size_t& after) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
        after = line.size();
        return "";
    }
    size_t end = line.find_first_of(" \t\r\n", start);
    if (end == std::string::npos)
        end = line.size();
    after = end;
    std::string w = line.substr(start, end - start);
    for (char& c : w)
        c = (char)tolower((unsigned char)c);
    return w;
}

}  // namespace

int updateQalConfFile(int numVar, char** names, char** values) {
    if (numVar < 0 || (numVar > 0 && (names == nullptr || values == nullptr))) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - 0x%x valList - 0x%x",
                      kConfFname, numVar, names != nullptr, values != nullptr);
        return 0;
    }
    for (int i = 0; i < numVar; i++)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: i - %d nameList[] - '%s' valList[] - '%s'", kConfFname, i,
                      names[i] != nullptr ? names[i] : "NULL",
                      values[i] != nullptr ? dok::loggableText(values[i], 256).c_str() : "NULL");
    std::string path = envFilePath();
    std::string text;
    if (!readConfText(kConfFname, path, text))
        return 0;
    std::vector<bool> done((size_t)numVar, false);
    std::string out;
    for (const std::string& line : dok::splitLines(text)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '\n' || line[start] == '\r') {
            out += line;
            continue;
        }
        size_t eq = line.find('=', start);
        std::string key = eq == std::string::npos ? std::string() : line.substr(start, eq - start);
        bool replaced = false;
        for (int i = 0; i < numVar && !replaced && eq != std::string::npos; i++) {
            if (names[i] == nullptr || names[i][0] == '\0') {
                done[(size_t)i] = true;
                continue;
            }
            if (key != names[i])
                continue;
            out += std::string(names[i]) + "=" + (values[i] != nullptr ? values[i] : "") + "\n";
            done[(size_t)i] = true;
            replaced = true;
        }
        if (!replaced)
            out += line;
    }
    // An appended key starts a line of its own even after a last line
    // without its newline.
    bool needNewline = !out.empty() && out.back() != '\n';
    for (int i = 0; i < numVar; i++) {
        if (done[(size_t)i] || names[i] == nullptr || names[i][0] == '\0')
            continue;
        if (needNewline) {
            out += "\n";
            needNewline = false;
        }
        out += std::string(names[i]) + "=" + (values[i] != nullptr ? values[i] : "") + "\n";
        // A name given twice is appended once, with its first value.
        for (int j = i + 1; j < numVar; j++) {
            if (names[j] != nullptr && strcmp(names[j], names[i]) == 0)
                done[(size_t)j] = true;
        }
    }
    return writeConfText(kConfFname, path, out) ? 1 : 0;
}

int addAdminToClstFile(const char* clusterName, const char* newAdmins) {
    if (clusterName == nullptr || clusterName[0] == '\0') {
        // A host outside the master list knows its cluster from the master
        // and reads no cluster file of its own.
        kx_syslog(LOG_ERR,
                  "%s: no administrators added: this host reads no cluster file (a host outside the master list "
                  "takes its configuration from the master); add them on the master candidates",
                  kAdminsFname);
        return 0;
    }
    if (newAdmins == nullptr || newAdmins[0] == '\0') {
        kx_syslog(LOG_ERR, "%s: no administrators added: no name was given", kAdminsFname);
        return 0;
    }
    // A batch of joins may be writing the same file: its write goes first,
    // and this rewrite starts from it.
    dok::waitForMembershipWrites();
    // The cluster's name becomes part of a path.
    if (strchr(clusterName, '/') != nullptr || strcmp(clusterName, "..") == 0 || strcmp(clusterName, ".") == 0) {
        kx_syslog(LOG_ERR, "%s: %s %s", kAdminsFname, "invalid", clusterName);
        return 0;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: clusterName - '%s' newAdmins - '%s'", kAdminsFname, clusterName,
                  newAdmins);
    std::vector<std::string> add;
    std::string words = newAdmins;
    char* cursor = words.data();
    while (char* w = strtok_r(cursor, " ", &cursor))
        add.emplace_back(w);
    // The engine of live reconfiguration keeps this file's text too: it stops
    // writing it meanwhile and starts again from what is written here.
    dok::clusterFileEditBegins();
    std::string path = clusterFilePathOf(clusterName);
    std::string text;
    if (!readConfText(kAdminsFname, path, text))
        return 0;
    std::string out;
    bool inSection = false;
    for (const std::string& line : dok::splitLines(text)) {
        size_t after = 0;
        std::string first = firstWordLower(line, after);
        if (first == "begin" || first == "end") {
            size_t next = 0;
            std::string second = firstWordLower(line.substr(after), next);
            if (second == "clusteradmins")
                inSection = first == "begin";
            out += line;
            continue;
        }
        if (inSection && first.compare(0, 14, "administrators") == 0)
            out += withAdmins(line, add);
        else
            out += line;
    }
    if (out == text)
        return 1;
    if (!writeConfText(kAdminsFname, path, out))
        return 0;
    dok::clusterFileWrittenByDaemon(path);
    return 1;
}

void updateConfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "updateConfReq";
    if (!senderMayChangeFiles(fname, from)) {
        reply(fname, hdr, DOKE_DENIED, from);
        return;
    }
    qalUpdConf req{};
    int code = DOKE_OK;
    if (!xdr_qalUpdConf(xdrs, &req, hdr)) {
        code = DOKE_BAD_DATA;
    } else {
        for (int i = 0; i < req.numPairs && code == DOKE_OK; i++) {
            if (!isWordKey(req.keys[i]) || !readsBackAsPair(req.keys[i], req.values[i])) {
                if (dok::refusalLogged(from, "bad key or value", kConfFname))
                    kx_syslog(LOG_ERR, "%s: bad key or value <%s> from %s", kConfFname,
                              dok::loggableText(req.keys[i] != nullptr ? req.keys[i] : "", 128).c_str(),
                              dok::peerText(from).c_str());
                code = DOKE_BAD_DATA;
            }
        }
        if (code == DOKE_OK && updateQalConfFile(req.numPairs, req.keys, req.values) == 0)
            code = DOKE_BAD_DATA;
    }
    xdr_qalfree((xdrproc_t)xdr_qalUpdConf, &req, hdr);
    reply(fname, hdr, code, from);
}

void updateAdminsReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    if (!senderMayChangeFiles(kAdminsFname, from)) {
        reply(kAdminsFname, hdr, DOKE_DENIED, from);
        return;
    }
    qalUpdAdmins req{};
    int code = DOKE_OK;
    std::string joined;
    if (!xdr_qalUpdAdmins(xdrs, &req, hdr)) {
        code = DOKE_BAD_DATA;
    } else {
        for (int i = 0; i < req.numAdmins && code == DOKE_OK; i++) {
            if (!isAdminName(req.adminNames[i])) {
                if (dok::refusalLogged(from, "bad administrator name", kAdminsFname))
                    kx_syslog(LOG_ERR, "%s: bad administrator name <%s> from %s", kAdminsFname,
                              dok::loggableText(req.adminNames[i] != nullptr ? req.adminNames[i] : "", 128).c_str(),
                              dok::peerText(from).c_str());
                code = DOKE_BAD_DATA;
                break;
            }
            joined += (joined.empty() ? "" : " ") + std::string(req.adminNames[i]);
        }
        if (code == DOKE_OK && addAdminToClstFile(myClusterName, joined.c_str()) == 0)
            code = DOKE_BAD_DATA;
    }
    xdr_qalfree((xdrproc_t)xdr_qalUpdAdmins, &req, hdr);
    reply(kAdminsFname, hdr, code, from);
}
