// The cluster file's working copy and its three edits (see
// cluster_file_edit.h).
#include "daemon/membership/cluster_file_edit.h"

#include <algorithm>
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
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "daemon/membership/text_lines.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"

namespace {

// A cluster file bigger than this is no cluster file: it is refused.
constexpr size_t kMaxClusterFileBytes = 64UL << 20;

// The three files of one set.
struct FileSet {
    std::string cluster;
    std::string work;
    std::string backup;
};

// The change begun and not ended yet.
struct Change {
    bool active = false;
    std::string clusterName;
    FileSet files;
    // Held (a batch of joins): one change for the whole batch, its working
    // copy kept here and written once when the batch releases it, after the
    // backup of the file as it stood at the batch's begin.
    bool held = false;
    std::string heldText;
    std::string backupText;
    mode_t mode = 0644;
};
Change change;

bool nameUsable(const char* clusterName) {
    return clusterName != nullptr && *clusterName != '\0' && strchr(clusterName, '/') == nullptr &&
           strstr(clusterName, "..") == nullptr;
}

FileSet setOf(int dirRow, const char* prefix, const char* clusterName) {
    const char* dir = dokParams[dirRow].value != nullptr ? dokParams[dirRow].value : "";
    FileSet s;
    s.cluster = std::string(dir) + "/" + prefix + ".cluster." + clusterName;
    s.work = std::string(dir) + "/." + prefix + ".cluster." + clusterName;
    s.backup = s.work + ".bak";
    return s;
}

void stepFailed(const char* fname, const char* step, const std::string& file) {
    kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, step, file.c_str());
}

enum class Private { Absent, Usable, Refused };

// Whether a working copy or backup may be used: absent, or a regular file
// with one link, judged on the descriptor opened without following a link.
// With text, the content is read too.
Private checkPrivate(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? Private::Absent : Private::Refused;
    struct stat st;
    Private result = Private::Usable;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        result = Private::Refused;
    else if (text != nullptr && dok::readFdWhole(fd, *text, kMaxClusterFileBytes) < 0)
        result = Private::Refused;
    close(fd);
    return result;
}

// The working copy of the change begun for the cluster, read whole. False
// (logged) when no change is begun for it, the copy is not usable or empty.
bool readWorkingCopy(const char* fname, const char* clusterName, std::string& text) {
    if (!change.active || clusterName == nullptr || change.clusterName != clusterName) {
        // Only the set a begin chose is ever edited: a leftover working copy
        // of another change is nobody's to edit.
        const std::string name = nameUsable(clusterName) ? setOf(DP_QAL_CONFDIR, "qal", clusterName).work : "";
        stepFailed(fname, "stat", name);
        return false;
    }
    if (change.held) {
        text = change.heldText;
        return true;
    }
    if (checkPrivate(change.files.work, &text) != Private::Usable) {
        stepFailed(fname, "fopen", change.files.work);
        return false;
    }
    if (text.empty()) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", change.files.work.c_str());
        return false;
    }
    return true;
}

bool rewrite(const char* fname, const std::string& path, const std::string& text, mode_t modeIfNew) {
    if (dok::atomicRewriteFile(path.c_str(), text.data(), text.size(), modeIfNew) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fwrite", path.c_str());
        return false;
    }
    return true;
}

bool writeWorkingCopy(const char* fname, const std::string& text) {
    if (change.held) {
        change.heldText = text;
        return true;
    }
    return rewrite(fname, change.files.work, text, 0644);
}

// The edits split words on these four only, not on the vertical tab and form
// feed the text scanners also take for blanks: a row keeps such a character
// inside the word it stands in.
bool isSpaceTabOrLineEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The blank-separated words of a text.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpaceTabOrLineEnd(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !isSpaceTabOrLineEnd(text[i]))
            i++;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool wordIs(const std::vector<std::string>& words, size_t at, const char* word) {
    return words.size() > at && strcasecmp(words[at].c_str(), word) == 0;
}

bool wordStarts(const std::vector<std::string>& words, size_t at, const char* prefix) {
    return words.size() > at && strncasecmp(words[at].c_str(), prefix, strlen(prefix)) == 0;
}

// ---- Host section -------------------------------------------------------------

// One value of a Host line: a word, or a group in parentheses (inner text).
struct Value {
    std::string text;
    bool grouped = false;
};

// The values of a data line up to a comment or its end, and where the text
// after the last value begins. False for an unclosed group.
bool valuesOf(const std::string& line, std::vector<Value>& values, size_t& rest) {
    size_t i = 0;
    rest = 0;
    for (;;) {
        while (i < line.size() && isSpaceTabOrLineEnd(line[i]))
            i++;
        if (i >= line.size() || line[i] == '#')
            break;
        Value v;
        if (line[i] == '(') {
            size_t close = line.find(')', i + 1);
            if (close == std::string::npos)
                return false;
            v.text = line.substr(i + 1, close - i - 1);
            v.grouped = true;
            i = close + 1;
        } else {
            size_t start = i;
            while (i < line.size() && !isSpaceTabOrLineEnd(line[i]))
                i++;
            v.text = line.substr(start, i - start);
        }
        values.push_back(v);
        rest = i;
    }
    return true;
}

// Whether a text stands in a Host line as one value: nothing that would end
// the value, open a group or a comment, or continue the line; blanks only
// inside a group.
bool readsBackAsOne(const std::string& text, bool grouped) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '#' || c == '(' || c == ')' || c == '\\')
            return false;
        if (c == ' ' && !grouped)
            return false;
    }
    return true;
}

struct Pairs {
    int count;
    char** names;
    char** values;
    // The first non-empty value of the name (any case), or null.
    const char* get(const char* name) const {
        for (int i = 0; i < count; i++)
            if (names[i] != nullptr && values[i] != nullptr && values[i][0] != '\0' &&
                strcasecmp(names[i], name) == 0)
                return values[i];
        return nullptr;
    }
};

// The text of a column from the pairs: the resources text in parentheses for
// RESOURCES, else the column's pair, a value with blanks in parentheses.
// Empty when the pairs hold nothing for it; false when a value would not read
// back as one.
bool columnFromPairs(const std::string& title, const Pairs& pairs, const std::string& resources, std::string& out) {
    out.clear();
    if (strcasecmp(title.c_str(), "RESOURCES") == 0 && !resources.empty()) {
        if (!readsBackAsOne(resources, true))
            return false;
        out = "(" + resources + ")";
        return true;
    }
    const char* v = pairs.get(title.c_str());
    if (v == nullptr)
        return true;
    const std::string value = v;
    const bool grouped = value.find(' ') != std::string::npos;
    if (!readsBackAsOne(value, grouped))
        return false;
    out = grouped ? "(" + value + ")" : value;
    return true;
}

bool lineOfHost(const std::string& value, const char* hostName) {
    if (value.empty())
        return false;
    if (equalHost_(value.c_str(), hostName))
        return true;
    char official[256];
    return ns_getHostNameByName_(value.c_str(), official, sizeof official) != nullptr &&
           equalHost_(official, hostName);
}

// ---- ResourceMap section ------------------------------------------------------

// The words inside the brackets of a location text.
std::vector<std::string> bracketWords(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = text.find('[', i)) != std::string::npos) {
        size_t close = text.find(']', i + 1);
        if (close == std::string::npos)
            close = text.size();
        for (const std::string& w : wordsOf(text.substr(i + 1, close - i - 1)))
            out.push_back(w);
        i = close;
    }
    return out;
}

bool coversHost(const std::string& locations, const char* hostName) {
    for (const std::string& w : bracketWords(locations))
        if (strcasecmp(w.c_str(), "all") == 0 || strcasecmp(w.c_str(), "default") == 0 ||
            strcasecmp(w.c_str(), "others") == 0 || equalHost_(w.c_str(), hostName))
            return true;
    return false;
}

// Where the section markers stand: the first two words of a line.
enum class Marker { None, Begin, End };
Marker markerOf(const std::vector<std::string>& words, const char* section) {
    if (wordIs(words, 0, "begin") && wordIs(words, 1, section))
        return Marker::Begin;
    if (wordIs(words, 0, "end") && wordIs(words, 1, section))
        return Marker::End;
    return Marker::None;
}

// The line's text without its newline and comment, and the comment.
void splitComment(const std::string& line, std::string& body, std::string& comment) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t hash = text.find('#');
    body = hash == std::string::npos ? text : text.substr(0, hash);
    comment = hash == std::string::npos ? "" : text.substr(hash);
    while (!body.empty() && isSpaceTabOrLineEnd(body.back()))
        body.pop_back();
}

// The columns of a Host section's title line.
std::vector<std::string> titlesOf(const std::vector<std::string>& words) {
    std::vector<std::string> titles;
    for (const std::string& w : words)
        if (w[0] != '#')
            titles.push_back(w);
    return titles;
}

// The HOSTNAME value of a Host section's data line, or empty.
std::string hostColumn(const std::string& line, const std::vector<std::string>& titles) {
    std::vector<Value> vals;
    size_t rest = 0;
    for (size_t i = 0; i < titles.size(); i++)
        if (strcasecmp(titles[i].c_str(), "HOSTNAME") == 0)
            return valuesOf(line, vals, rest) && i < vals.size() ? vals[i].text : "";
    return "";
}

}  // namespace

int beginClusterFileChange(const char* clusterName) {
    static const char fname[] = "beginClusterFileChange";
    if (!nameUsable(clusterName)) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", clusterName != nullptr ? clusterName : "");
        return 0;
    }
    // Held: the change begun for the batch goes on.
    if (change.held && change.active && change.clusterName == clusterName)
        return 1;
    FileSet files = setOf(DP_NUV_CONFDIR, "nuv", clusterName);
    struct stat st;
    if (dokParams[DP_NUV_CONFDIR].value == nullptr || lstat(files.cluster.c_str(), &st) < 0) {
        files = setOf(DP_QAL_CONFDIR, "qal", clusterName);
        if (dokParams[DP_QAL_CONFDIR].value == nullptr || lstat(files.cluster.c_str(), &st) < 0) {
            stepFailed(fname, "stat", files.cluster);
            return 0;
        }
    }
    // The cluster file may be a link an administrator keeps: it is read
    // through it, and its target replaced at the end.
    int fd = open(files.cluster.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        stepFailed(fname, "fopen", files.cluster);
        return 0;
    }
    std::string text;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool read = regular && dok::readFdWhole(fd, text, kMaxClusterFileBytes) == 0;
    close(fd);
    if (!read) {
        stepFailed(fname, "fread", files.cluster);
        return 0;
    }
    if (text.empty()) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", files.cluster.c_str());
        return 0;
    }
    for (const std::string* p : {&files.work, &files.backup}) {
        if (checkPrivate(*p, nullptr) == Private::Refused) {
            stepFailed(fname, "stat", *p);
            return 0;
        }
    }
    const mode_t mode = st.st_mode & 0777;
    // The working copy first: a failure on the way leaves the backup of the
    // last change whole, never an emptied one. A held change keeps its
    // working copy in memory and writes its backup when it is released.
    if (!change.held && (!rewrite(fname, files.work, text, mode) || !rewrite(fname, files.backup, text, mode)))
        return 0;
    change.active = true;
    change.clusterName = clusterName;
    change.files = files;
    change.mode = mode;
    if (change.held) {
        change.heldText = text;
        change.backupText = std::move(text);
    }
    return 1;
}

int endClusterFileChange(const char* clusterName) {
    static const char fname[] = "endClusterFileChange";
    std::string text;
    if (!readWorkingCopy(fname, clusterName, text))
        return 0;
    if (change.held)
        return 1;  // the batch's release ends it
    struct stat st;
    const mode_t mode = stat(change.files.cluster.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    if (!rewrite(fname, change.files.cluster, text, mode))
        return 0;
    change.active = false;
    return 1;
}

int addHostToClstFile(const char* clusterName, const char* hostName, int mode, int numVar, char** names,
                      char** values) {
    static const char fname[] = "addHostToClstFile";
    if (clusterName == nullptr || *clusterName == '\0' || hostName == nullptr || *hostName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. clusterName = 0x%x hostName - 0x%x", fname,
                      clusterName != nullptr ? 1 : 0, hostName != nullptr ? 1 : 0);
        return 0;
    }
    if (mode == 1 && (numVar < 0 || (numVar > 0 && (names == nullptr || values == nullptr)))) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - 0x%x valList - 0x%x",
                      fname, numVar, names != nullptr ? 1 : 0, values != nullptr ? 1 : 0);
        return 0;
    }
    const Pairs pairs{mode == 1 ? numVar : 0, names, values};
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: clusterName <%s> hostName <%s> numVar=<%d>", fname, clusterName,
                  hostName, pairs.count);
    if (mode == 1) {
        // A line written for a host must speak for that host only.
        const char* named = pairs.get("HOSTNAME");
        if (named != nullptr && !equalHost_(named, hostName)) {
            kx_syslog(LOG_ERR, "%s: HOSTNAME <%s> does not name host <%s>; not written", fname,
                      dok::loggableText(named, 64).c_str(), dok::loggableText(hostName, 64).c_str());
            return 0;
        }
        if (!readsBackAsOne(hostName, false)) {
            kx_syslog(LOG_ERR, "%s: host name <%s> cannot stand in the cluster file", fname,
                      dok::loggableText(hostName, 64).c_str());
            return 0;
        }
    }
    std::string resources;
    if (mode == 1) {
        char* r = getRsrcStr(pairs.count, names, values);
        if (r != nullptr) {
            resources = r;
            free(r);
        }
        while (!resources.empty() && resources.back() == ' ')
            resources.pop_back();
    }
    std::string text;
    if (!readWorkingCopy(fname, clusterName, text))
        return 0;

    std::string out;
    out.reserve(text.size() + 512);
    bool inHost = false;
    bool haveTitles = false;
    bool found = false;
    std::vector<std::string> titles;
    for (const std::string& line : dok::splitLines(text)) {
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#') {
            out += line;
            continue;
        }
        if (wordIs(words, 0, "begin")) {
            if (wordStarts(words, 1, "host")) {
                inHost = true;
                haveTitles = false;
                titles.clear();
            }
            out += line;
            continue;
        }
        if (wordIs(words, 0, "end")) {
            if (inHost && wordStarts(words, 1, "host") && mode == 1 && !found) {
                std::string added;
                for (const std::string& title : titles) {
                    std::string v;
                    if (strcasecmp(title.c_str(), "HOSTNAME") == 0) {
                        v = hostName;
                    } else if (!columnFromPairs(title, pairs, resources, v)) {
                        kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in column %s; not written",
                                  fname, dok::loggableText(hostName, 64).c_str(), title.c_str());
                        return 0;
                    }
                    if (v.empty())
                        v = strcasecmp(title.c_str(), "MODEL") == 0 || strcasecmp(title.c_str(), "TYPE") == 0 ? "!"
                            : strcasecmp(title.c_str(), "SERVER") == 0                                         ? "1"
                                                                                                                : "()";
                    added += v + " ";
                }
                if (!added.empty()) {
                    added.back() = '\n';
                    out += added;
                    found = true;
                    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host <%s> is added to cluster file", fname, hostName);
                }
            }
            inHost = false;
            out += line;
            continue;
        }
        if (!inHost) {
            out += line;
            continue;
        }
        if (!haveTitles) {
            titles = titlesOf(words);
            haveTitles = true;
            out += line;
            continue;
        }
        std::vector<Value> vals;
        size_t rest = 0;
        size_t hostCol = titles.size();
        for (size_t i = 0; i < titles.size(); i++)
            if (strcasecmp(titles[i].c_str(), "HOSTNAME") == 0)
                hostCol = i;
        if (!valuesOf(line, vals, rest) || hostCol >= vals.size() || !lineOfHost(vals[hostCol].text, hostName)) {
            out += line;
            continue;
        }
        found = true;
        if (mode == 0)
            continue;
        std::string rebuilt = line.substr(0, line.find_first_not_of(" \t"));
        for (size_t i = 0; i < vals.size(); i++) {
            std::string v;
            if (i != hostCol && i < titles.size() && !columnFromPairs(titles[i], pairs, resources, v)) {
                kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in column %s; not written", fname,
                          dok::loggableText(hostName, 64).c_str(), titles[i].c_str());
                return 0;
            }
            if (v.empty())
                v = vals[i].grouped ? "(" + vals[i].text + ")" : vals[i].text;
            rebuilt += (i == 0 ? "" : " ") + v;
        }
        out += rebuilt + line.substr(rest);
    }
    if (mode == 0 && !found) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Try to remove none exist host %s", fname, hostName);
        return 0;
    }
    if (mode == 1 && !found) {
        kx_syslog(LOG_ERR, "%s: no Host section to add host <%s> to", fname, dok::loggableText(hostName, 64).c_str());
        return 0;
    }
    return writeWorkingCopy(fname, out) ? 1 : 0;
}

int addRsrcmapToClstFile(const char* clusterName, int mode, const char* resName, const char* location,
                         const char* hostName) {
    static const char fname[] = "addRsrcmapToClstFile";
    if (clusterName == nullptr || *clusterName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. clusterName = %s ", fname, "");
        return 0;
    }
    if (resName == nullptr || *resName == '\0' || location == nullptr || *location == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. rsrcname - 0x%x rsrcmap - 0x%x", fname,
                      resName != nullptr ? 1 : 0, location != nullptr ? 1 : 0);
        return 0;
    }
    if (!readsBackAsOne(resName, false) || !readsBackAsOne(location, true) ||
        (hostName != nullptr && !readsBackAsOne(hostName, false))) {
        kx_syslog(LOG_ERR, "%s: resource map <%s> of <%s> cannot stand in the cluster file", fname,
                  dok::loggableText(resName, 64).c_str(), dok::loggableText(location, 128).c_str());
        return 0;
    }
    std::string text;
    if (!readWorkingCopy(fname, clusterName, text))
        return 0;
    std::string out;
    out.reserve(text.size() + 512);
    bool inMap = false;
    bool haveTitle = false;
    bool found = false;
    for (const std::string& line : dok::splitLines(text)) {
        const std::vector<std::string> words = wordsOf(line);
        const Marker marker = words.empty() || words[0][0] == '#' ? Marker::None : markerOf(words, "resourcemap");
        if (marker == Marker::Begin) {
            inMap = true;
            haveTitle = false;
        } else if (marker == Marker::End) {
            if (inMap && mode == 1 && !found)
                out += std::string(resName) + " " + location + "\n";
            inMap = false;
        }
        if (!inMap || marker != Marker::None || words.empty() || words[0][0] == '#') {
            out += line;
            continue;
        }
        if (!haveTitle) {
            haveTitle = true;
            out += line;
            continue;
        }
        if (strcasecmp(words[0].c_str(), resName) != 0) {
            out += line;
            continue;
        }
        found = true;
        std::string body, comment;
        splitComment(line, body, comment);
        const size_t nameEnd = body.find(words[0]) + words[0].size();
        if (coversHost(body.substr(nameEnd), hostName != nullptr ? hostName : "")) {
            out += line;
            continue;
        }
        std::string edited;
        const size_t paren = body.rfind(')');
        if (paren != std::string::npos) {
            edited = body.substr(0, paren) + " " + location + ")";
        } else {
            size_t restAt = body.find_first_not_of(" \t", nameEnd);
            std::string rest = restAt == std::string::npos ? "" : body.substr(restAt);
            edited = std::string(resName) + " \t(" + rest + (rest.empty() ? "" : " ") + location + ")";
        }
        if (!comment.empty())
            edited += " " + comment;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: Editing resourcemap: %s", fname, edited.c_str());
        out += edited + "\n";
    }
    return writeWorkingCopy(fname, out) ? 1 : 0;
}

int findHostFromRsrcmapStr(const char* text, const char* hostName, int* cutBefore, int* cutLength) {
    if (text == nullptr || hostName == nullptr || *hostName == '\0')
        return -1;
    const std::string t = text;
    const size_t end = std::min(t.find('#'), t.size());
    size_t open = 0;
    for (size_t i = 0; i < end; i = open + 1) {
        open = t.find('[', i);
        if (open == std::string::npos || open >= end)
            return 0;
        const size_t close = t.find(']', open + 1);
        if (close == std::string::npos || close >= end)
            return -1;
        if (t.find('[', open + 1) < close)
            return -1;
        // The words of the bracket with their places.
        struct Word {
            size_t at, len;
        };
        std::vector<Word> words;
        for (size_t j = open + 1; j < close;) {
            while (j < close && isSpaceTabOrLineEnd(t[j]))
                j++;
            size_t s = j;
            while (j < close && !isSpaceTabOrLineEnd(t[j]))
                j++;
            if (j > s)
                words.push_back({s, j - s});
        }
        for (size_t w = 0; w < words.size(); w++) {
            if (!equalHost_(t.substr(words[w].at, words[w].len).c_str(), hostName))
                continue;
            size_t from, to;  // the cut [from, to)
            if (words.size() > 1) {
                // The name and one blank beside it: after it when it is the
                // first of the bracket, else before it.
                if (w == 0) {
                    from = words[w].at;
                    to = words[w + 1].at;
                } else {
                    from = words[w - 1].at + words[w - 1].len;
                    to = words[w].at + words[w].len;
                }
                *cutBefore = (int)from;
                *cutLength = (int)(to - from);
                return 2;
            }
            // The whole instance: its value and "@" before the bracket.
            from = open;
            if (from > 0 && t[from - 1] == '@') {
                from--;
                while (from > 0 && !isSpaceTabOrLineEnd(t[from - 1]) && t[from - 1] != '(')
                    from--;
            }
            to = close + 1;
            // One run of blanks beside it goes too: the one after when another
            // instance follows, else the one before.
            size_t next = to;
            while (next < end && isSpaceTabOrLineEnd(t[next]))
                next++;
            if (next < end && t[next] != ')') {
                to = next;
            } else {
                while (from > 0 && isSpaceTabOrLineEnd(t[from - 1]))
                    from--;
            }
            *cutBefore = (int)from;
            *cutLength = (int)(to - from);
            return 1;
        }
        open = close;
    }
    return 0;
}

int rmvRsrcmapFromClstFile(const char* hostName) {
    static const char fname[] = "rmvRsrcmapFromClstFile";
    if (hostName == nullptr || *hostName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. host name = %s ", fname, "");
        return 0;
    }
    std::string text;
    if (!readWorkingCopy(fname, myClusterName, text))
        return 0;
    std::string out;
    out.reserve(text.size());
    bool inMap = false;
    bool haveTitle = false;
    for (const std::string& line : dok::splitLines(text)) {
        const std::vector<std::string> words = wordsOf(line);
        const Marker marker = words.empty() || words[0][0] == '#' ? Marker::None : markerOf(words, "resourcemap");
        if (marker == Marker::Begin) {
            inMap = true;
            haveTitle = false;
        } else if (marker == Marker::End) {
            inMap = false;
        }
        if (!inMap || marker != Marker::None) {
            out += line;
            continue;
        }
        if (words.empty())
            continue;
        if (words[0][0] == '#' || !haveTitle) {
            haveTitle = haveTitle || words[0][0] != '#';
            out += line;
            continue;
        }
        const size_t nameEnd = line.find(words[0]) + words[0].size();
        std::string rest = line.substr(nameEnd);
        bool changed = false;
        bool dropped = false;
        for (;;) {
            int before = 0, length = 0;
            const int kind = findHostFromRsrcmapStr(rest.c_str(), hostName, &before, &length);
            if (kind == 0)
                break;
            if (kind < 0) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "findHostFromRsrcmapStr");
                return 0;
            }
            rest.erase((size_t)before, (size_t)length);
            changed = true;
            if (kind == 1 && rest.substr(0, std::min(rest.find('#'), rest.size())).find('[') == std::string::npos) {
                dropped = true;
                break;
            }
        }
        if (dropped)
            continue;
        out += changed ? words[0] + rest : line;
    }
    return writeWorkingCopy(fname, out) ? 1 : 0;
}

bool dok::clusterFileHasHostLine(const char* clusterName, const char* hostName) {
    if (!nameUsable(clusterName) || hostName == nullptr)
        return false;
    std::string text;
    // A batch's held edits count: a host admitted earlier in the batch has
    // its line there.
    const bool held = change.held && change.active && change.clusterName == clusterName;
    if (held)
        text = change.heldText;
    for (const FileSet& files : {setOf(DP_NUV_CONFDIR, "nuv", clusterName), setOf(DP_QAL_CONFDIR, "qal", clusterName)}) {
        if (held)
            break;
        int fd = open(files.cluster.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        const bool read = dok::readFdWhole(fd, text, kMaxClusterFileBytes) == 0;
        close(fd);
        if (read)
            break;
        text.clear();
    }
    bool inHost = false;
    bool haveTitles = false;
    std::vector<std::string> titles;
    for (const std::string& line : dok::splitLines(text)) {
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (wordIs(words, 0, "begin") || wordIs(words, 0, "end")) {
            inHost = wordIs(words, 0, "begin") && wordStarts(words, 1, "host");
            haveTitles = false;
        } else if (inHost && !haveTitles) {
            titles = titlesOf(words);
            haveTitles = true;
        } else if (inHost && lineOfHost(hostColumn(line, titles), hostName)) {
            return true;
        }
    }
    return false;
}

void dok::resetClusterFileChange(void) {
    change = Change{};
}

void dok::holdClusterFileChanges(void) {
    if (change.held)
        return;
    // A change left begun by a failure before is not the batch's: the
    // batch begins its own.
    change.active = false;
    change.held = true;
    change.heldText.clear();
}

bool dok::takeHeldClusterFileWrite(ClusterFileWrite& out) {
    out = ClusterFileWrite{};
    if (!change.held)
        return false;
    change.held = false;
    if (!change.active)
        return false;
    change.active = false;
    out.backupPath = change.files.backup;
    out.backupText = std::move(change.backupText);
    out.clusterPath = change.files.cluster;
    out.clusterText = std::move(change.heldText);
    out.mode = change.mode;
    change.heldText.clear();
    change.backupText.clear();
    return true;
}

int dok::writeClusterFileChange(const ClusterFileWrite& w, std::string* failedPath) {
    for (const auto& [path, text] : {std::pair{&w.backupPath, &w.backupText}, std::pair{&w.clusterPath, &w.clusterText}}) {
        if (dok::atomicRewriteFile(path->c_str(), text->data(), text->size(), w.mode) < 0) {
            const int err = errno != 0 ? errno : EIO;
            if (failedPath != nullptr)
                *failedPath = *path;
            return err;
        }
    }
    return 0;
}

void dok::logClusterFileWriteFailed(const std::string& path, int err) {
    errno = err;
    kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "endClusterFileChange", "fwrite", path.c_str());
}

std::string dok::heldClusterFileText(void) {
    return change.held ? change.heldText : std::string();
}

void dok::restoreHeldClusterFile(const std::string& text) {
    if (change.held && change.active && !text.empty())
        change.heldText = text;
}
