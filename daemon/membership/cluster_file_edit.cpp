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
#include <unordered_map>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "daemon/membership/text_lines.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/model/conf_open.h"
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

// A held working copy kept as its lines, with an index of the Host lines by
// the first label of their host names, so that a join's Host line costs the
// same whatever the length of the file: the lines of joining hosts wait in
// added for their place before the End of the Host section, a known host's
// line is rewritten where it stands, and the text is put together once, when
// the batch is written. The document outlives its batch: the next batch
// takes it on when the cluster file still holds what was written.
struct HeldDoc {
    std::vector<std::string> base;   // each with its newline (the last one may lack it)
    std::vector<std::string> added;  // the joining hosts' lines, before base[addAt]
    // Where the Host lines of new hosts go: the End of the first Host section
    // that has a title line, and that section's titles. npos: nowhere.
    size_t addAt = std::string::npos;
    size_t addSection = 0;
    std::vector<std::string> addTitles;
    // A line of a Host section that names a host (ref: base[ref], or
    // added[ref - base.size()]), the titles of its section, its HOSTNAME
    // value and what the name service calls that value ("" nothing).
    struct HostLine {
        size_t ref;
        size_t section;
        std::string value;
        std::string official;
    };
    bool indexed = false;
    // A "Begin" of another section inside a Host section, or two HOSTNAME
    // titles: the question of clusterFileHasHostLine reads such a layout
    // apart from the edits, and is answered from the text.
    bool queryByText = false;
    std::vector<std::vector<std::string>> titles;
    std::vector<HostLine> hostLines;
    std::unordered_multimap<std::string, size_t> byLabel;  // first label, lower case -> hostLines index
    std::unordered_map<std::string, std::string> officialOf;
    // What a join changed, to be taken back when it fails half-way: a line
    // rewritten in place (its old text), or the whole document before an edit
    // of the text.
    struct Undo {
        size_t ref = 0;
        std::string line;
        bool whole = false;
        std::vector<std::string> base, added;
        size_t addAt = std::string::npos;
    };
    std::vector<Undo> undo;
    unsigned rebuilds = 0;  // index rebuilds, which renumber the lines
    std::string lastText;  // the text last written, which the next batch may take on
};

// The change begun and not ended yet.
struct Change {
    bool active = false;
    std::string clusterName;
    FileSet files;
    // Held (a batch of joins): one change for the whole batch, its working
    // copy kept in doc and written once when the batch releases it, after the
    // backup of the file as it stood at the batch's begin.
    bool held = false;
    HeldDoc doc;
    std::string backupText;
    mode_t mode = 0644;
};
Change change;

bool nameUsable(const char* clusterName) {
    return clusterName != nullptr && *clusterName != '\0' && strchr(clusterName, '/') == nullptr &&
           strstr(clusterName, "..") == nullptr;
}

FileSet setIn(const std::string& dir, const char* prefix, const char* clusterName) {
    FileSet s;
    s.cluster = dir + "/" + prefix + ".cluster." + clusterName;
    s.work = dir + "/." + prefix + ".cluster." + clusterName;
    s.backup = s.work + ".bak";
    return s;
}

FileSet setOf(int dirRow, const char* prefix, const char* clusterName) {
    return setIn(dokParams[dirRow].value != nullptr ? dokParams[dirRow].value : "", prefix, clusterName);
}

// The set of the cluster file the daemon reads (see dok::clusterFileInUse);
// false when no place holds one.
bool setInUse(const char* clusterName, FileSet& files) {
    const dok::ClusterFileCandidate inUse = dok::clusterFileInUse(clusterName);
    if (inUse.path.empty())
        return false;
    files = setIn(inUse.path.substr(0, inUse.path.rfind('/')), inUse.prefix, clusterName);
    return true;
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

std::string renderDoc(const HeldDoc& doc);
void replaceDocText(HeldDoc& doc, const std::string& text);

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
        text = renderDoc(change.doc);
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
        replaceDocText(change.doc, text);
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

// The column of the host's name among the titles (the last HOSTNAME), or
// titles.size() when there is none.
size_t hostColumnOf(const std::vector<std::string>& titles) {
    size_t hostCol = titles.size();
    for (size_t i = 0; i < titles.size(); i++)
        if (strcasecmp(titles[i].c_str(), "HOSTNAME") == 0)
            hostCol = i;
    return hostCol;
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


// ---- The held working copy ----------------------------------------------------

std::string renderDoc(const HeldDoc& doc) {
    size_t size = 0;
    for (const std::string& line : doc.base)
        size += line.size();
    for (const std::string& line : doc.added)
        size += line.size();
    std::string text;
    text.reserve(size);
    for (size_t r = 0; r < doc.base.size(); r++) {
        if (r == doc.addAt)
            for (const std::string& line : doc.added)
                text += line;
        text += doc.base[r];
    }
    return text;
}

// The lines of the added hosts take their places among the others.
void mergeAdded(HeldDoc& doc) {
    if (doc.added.empty())
        return;
    const size_t baseSize = doc.base.size();
    const size_t n = doc.added.size();
    const size_t at = doc.addAt;
    doc.base.insert(doc.base.begin() + (std::ptrdiff_t)at, std::make_move_iterator(doc.added.begin()),
                    std::make_move_iterator(doc.added.end()));
    doc.added.clear();
    for (HeldDoc::HostLine& h : doc.hostLines)
        h.ref = h.ref >= baseSize ? at + (h.ref - baseSize) : h.ref >= at ? h.ref + n : h.ref;
    doc.addAt = at + n;
}

// The document is the text now; the index is made again when next asked.
// (A document without its index has no added lines: they are in the text.)
void replaceDocText(HeldDoc& doc, const std::string& text) {
    HeldDoc::Undo u;
    u.whole = true;
    u.base = std::move(doc.base);
    u.added = std::move(doc.added);
    u.addAt = doc.addAt;
    doc.undo.push_back(std::move(u));
    doc.base = dok::splitLines(text);
    doc.added.clear();
    doc.indexed = false;
}

std::string& lineAt(HeldDoc& doc, size_t ref) {
    return ref < doc.base.size() ? doc.base[ref] : doc.added[ref - doc.base.size()];
}

// Names equal to equalHost_ have the same first label.
std::string labelOf(const std::string& name) {
    std::string label = name.substr(0, name.find('.'));
    for (char& c : label)
        c = (char)tolower((unsigned char)c);
    return label;
}

const std::string& officialName(HeldDoc& doc, const std::string& value) {
    auto it = doc.officialOf.find(value);
    if (it != doc.officialOf.end())
        return it->second;
    char official[256];
    const bool named = ns_getHostNameByName_(value.c_str(), official, sizeof official) != nullptr;
    return doc.officialOf.emplace(value, named ? std::string(official) : std::string()).first->second;
}

void indexHostLine(HeldDoc& doc, size_t ref, size_t section, const std::string& value) {
    HeldDoc::HostLine h{ref, section, value, officialName(doc, value)};
    const size_t slot = doc.hostLines.size();
    const std::string label = labelOf(h.value);
    doc.byLabel.emplace(label, slot);
    if (!h.official.empty() && labelOf(h.official) != label)
        doc.byLabel.emplace(labelOf(h.official), slot);
    doc.hostLines.push_back(std::move(h));
}

// The Host lines and the place of new ones, read as addHostToClstFile reads
// the text: a Host section is one whose Begin names "host...", its first data
// line gives the titles, and a line naming a host has its HOSTNAME value.
void indexDoc(HeldDoc& doc) {
    if (doc.indexed)
        return;
    doc.rebuilds++;
    mergeAdded(doc);
    doc.addAt = std::string::npos;
    doc.addTitles.clear();
    doc.queryByText = false;
    doc.titles.clear();
    doc.hostLines.clear();
    doc.byLabel.clear();
    bool inHost = false;
    bool haveTitles = false;
    size_t hostCol = 0;
    for (size_t r = 0; r < doc.base.size(); r++) {
        const std::string& line = doc.base[r];
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (wordIs(words, 0, "begin")) {
            if (wordStarts(words, 1, "host")) {
                inHost = true;
                haveTitles = false;
            } else if (inHost) {
                doc.queryByText = true;
            }
            continue;
        }
        if (wordIs(words, 0, "end")) {
            if (inHost && wordStarts(words, 1, "host") && haveTitles && doc.addAt == std::string::npos) {
                doc.addAt = r;
                doc.addSection = doc.titles.size() - 1;
                doc.addTitles = doc.titles.back();
            }
            inHost = false;
            continue;
        }
        if (!inHost)
            continue;
        if (!haveTitles) {
            doc.titles.push_back(titlesOf(words));
            haveTitles = true;
            const std::vector<std::string>& t = doc.titles.back();
            hostCol = hostColumnOf(t);
            // The question reads the first of two HOSTNAME columns.
            if (std::count_if(t.begin(), t.end(), [](const std::string& w) {
                    return strcasecmp(w.c_str(), "HOSTNAME") == 0;
                }) > 1)
                doc.queryByText = true;
            continue;
        }
        std::vector<Value> vals;
        size_t rest = 0;
        if (valuesOf(line, vals, rest) && hostCol < vals.size() && !vals[hostCol].text.empty())
            indexHostLine(doc, r, doc.titles.size() - 1, vals[hostCol].text);
    }
    doc.indexed = true;
}

// Where a line stands in the text: base lines by their number, the added
// ones just before base[addAt], in their order.
std::pair<size_t, size_t> placeOf(const HeldDoc& doc, size_t ref) {
    if (ref < doc.base.size())
        return {2 * ref, 0};
    return {2 * doc.addAt - 1, ref - doc.base.size()};
}

// The Host lines of the host (lineOfHost), in the order of the text.
std::vector<size_t> linesOfHost(HeldDoc& doc, const char* hostName) {
    std::vector<size_t> slots;
    auto range = doc.byLabel.equal_range(labelOf(hostName));
    for (auto it = range.first; it != range.second; ++it) {
        const HeldDoc::HostLine& h = doc.hostLines[it->second];
        if (equalHost_(h.value.c_str(), hostName) ||
            (!h.official.empty() && equalHost_(h.official.c_str(), hostName)))
            slots.push_back(it->second);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::sort(slots.begin(), slots.end(), [&doc](size_t a, size_t b) {
        return placeOf(doc, doc.hostLines[a].ref) < placeOf(doc, doc.hostLines[b].ref);
    });
    return slots;
}

// A line that reads as a section marker would change how the text reads
// after it: the index is made again.
bool readsAsMarker(const std::string& line) {
    const std::vector<std::string> words = wordsOf(line);
    return wordIs(words, 0, "begin") || wordIs(words, 0, "end");
}


// The text of a new host's line for the titles: the host's name, the
// columns from the pairs, "!", "1" or "()" for the others. False (logged)
// for a value that cannot stand in its column.
bool newHostLine(const char* fname, const char* hostName, const std::vector<std::string>& titles,
                 const Pairs& pairs, const std::string& resources, std::string& added) {
    added.clear();
    for (const std::string& title : titles) {
        std::string v;
        if (strcasecmp(title.c_str(), "HOSTNAME") == 0) {
            v = hostName;
        } else if (!columnFromPairs(title, pairs, resources, v)) {
            kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in column %s; not written", fname,
                      dok::loggableText(hostName, 64).c_str(), title.c_str());
            return false;
        }
        if (v.empty())
            v = strcasecmp(title.c_str(), "MODEL") == 0 || strcasecmp(title.c_str(), "TYPE") == 0 ? "!"
                : strcasecmp(title.c_str(), "SERVER") == 0                                         ? "1"
                                                                                                    : "()";
        added += v + " ";
    }
    if (!added.empty())
        added.back() = '\n';
    return true;
}

// The host's existing line rewritten from the pairs: the host's own column
// and the columns the pairs say nothing of keep their values, the comment
// stays. False (logged) for a value that cannot stand in its column.
bool rewrittenHostLine(const char* fname, const char* hostName, const std::string& line,
                       const std::vector<std::string>& titles, const Pairs& pairs, const std::string& resources,
                       std::string& out) {
    std::vector<Value> vals;
    size_t rest = 0;
    const size_t hostCol = hostColumnOf(titles);
    valuesOf(line, vals, rest);
    std::string rebuilt = line.substr(0, line.find_first_not_of(" \t"));
    for (size_t i = 0; i < vals.size(); i++) {
        std::string v;
        if (i != hostCol && i < titles.size() && !columnFromPairs(titles[i], pairs, resources, v)) {
            kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in column %s; not written", fname,
                      dok::loggableText(hostName, 64).c_str(), titles[i].c_str());
            return false;
        }
        if (v.empty())
            v = vals[i].grouped ? "(" + vals[i].text + ")" : vals[i].text;
        rebuilt += (i == 0 ? "" : " ") + v;
    }
    out = rebuilt + line.substr(rest);
    return true;
}

// addHostToClstFile's mode 1 on the held document, through its index: the
// same lines change as a pass over the whole text would change, in the same
// order, the first failure failing the edit with nothing changed. 1 done; 0
// failed; -1 a line that would read as a section marker, left to the pass
// over the text (nothing changed).
int heldAddHost(const char* fname, const char* hostName, const Pairs& pairs, const std::string& resources) {
    HeldDoc& doc = change.doc;
    indexDoc(doc);
    const std::vector<size_t> slots = linesOfHost(doc, hostName);
    const std::pair<size_t, size_t> endPlace{doc.addAt == std::string::npos ? SIZE_MAX : 2 * doc.addAt, 0};
    bool foundBefore = false;
    for (size_t slot : slots)
        foundBefore = foundBefore || placeOf(doc, doc.hostLines[slot].ref) < endPlace;
    const bool add = doc.addAt != std::string::npos && !foundBefore;
    std::vector<std::pair<size_t, std::string>> rewrites;
    std::string added;
    bool addDone = false;
    for (size_t k = 0; k <= slots.size(); k++) {
        if (add && !addDone && (k == slots.size() || !(placeOf(doc, doc.hostLines[slots[k]].ref) < endPlace))) {
            if (!newHostLine(fname, hostName, doc.addTitles, pairs, resources, added))
                return 0;
            addDone = true;
        }
        if (k == slots.size())
            break;
        const HeldDoc::HostLine& h = doc.hostLines[slots[k]];
        std::string out;
        if (!rewrittenHostLine(fname, hostName, lineAt(doc, h.ref), doc.titles[h.section], pairs, resources, out))
            return 0;
        rewrites.emplace_back(h.ref, std::move(out));
    }
    if (!add && slots.empty()) {
        kx_syslog(LOG_ERR, "%s: no Host section to add host <%s> to", fname, dok::loggableText(hostName, 64).c_str());
        return 0;
    }
    if (add && readsAsMarker(added))
        return -1;
    for (const auto& [ref, line] : rewrites)
        if (readsAsMarker(line))
            return -1;
    for (auto& [ref, line] : rewrites) {
        HeldDoc::Undo u;
        u.ref = ref;
        u.line = std::move(lineAt(doc, ref));
        doc.undo.push_back(std::move(u));
        lineAt(doc, ref) = std::move(line);
    }
    if (add) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host <%s> is added to cluster file", fname, hostName);
        doc.added.push_back(std::move(added));
        indexHostLine(doc, doc.base.size() + doc.added.size() - 1, doc.addSection, hostName);
    }
    return 1;
}

bool heldFor(const char* clusterName) {
    return change.held && change.active && clusterName != nullptr && change.clusterName == clusterName;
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
    // The file the daemon reads is the one edited, the live copy when there
    // is one; the live-configuration engine stops writing it meanwhile and
    // reads it again before it next writes.
    dok::clusterFileEditBegins();
    FileSet files;
    if (!setInUse(clusterName, files)) {
        stepFailed(fname, "stat", setOf(DP_QAL_CONFDIR, "qal", clusterName).cluster);
        return 0;
    }
    struct stat st;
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
        // The document of the batch before goes on when the file holds what
        // it wrote; else it is read anew, names and all.
        if (change.doc.lastText != text) {
            change.doc = HeldDoc{};
            change.doc.base = dok::splitLines(text);
        }
        change.doc.undo.clear();
        change.backupText = std::move(text);
    }
    return 1;
}

int endClusterFileChange(const char* clusterName) {
    static const char fname[] = "endClusterFileChange";
    if (heldFor(clusterName))
        return 1;  // the batch's release ends it
    std::string text;
    if (!readWorkingCopy(fname, clusterName, text))
        return 0;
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
    if (mode == 1 && heldFor(clusterName)) {
        const int done = heldAddHost(fname, hostName, pairs, resources);
        if (done >= 0)
            return done;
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
                if (!newHostLine(fname, hostName, titles, pairs, resources, added))
                    return 0;
                if (!added.empty()) {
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
        const size_t hostCol = hostColumnOf(titles);
        if (!valuesOf(line, vals, rest) || hostCol >= vals.size() || !lineOfHost(vals[hostCol].text, hostName)) {
            out += line;
            continue;
        }
        found = true;
        if (mode == 0)
            continue;
        std::string rebuilt;
        if (!rewrittenHostLine(fname, hostName, line, titles, pairs, resources, rebuilt))
            return 0;
        out += rebuilt;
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
    const bool held = heldFor(clusterName);
    if (held) {
        indexDoc(change.doc);
        if (!change.doc.queryByText)
            return !linesOfHost(change.doc, hostName).empty();
        text = renderDoc(change.doc);
    }
    FileSet files;
    if (!held && setInUse(clusterName, files)) {
        int fd = open(files.cluster.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            if (dok::readFdWhole(fd, text, kMaxClusterFileBytes) != 0)
                text.clear();
            close(fd);
        }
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
    out.clusterText = renderDoc(change.doc);
    out.mode = change.mode;
    change.backupText.clear();
    mergeAdded(change.doc);
    change.doc.undo.clear();
    change.doc.lastText = out.clusterText;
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

dok::HeldClusterFileMark dok::markHeldClusterFile(void) {
    HeldClusterFileMark m;
    if (!change.held || !change.active)
        return m;
    HeldDoc& doc = change.doc;
    // Only the join that follows may be taken back.
    doc.undo.clear();
    m.valid = true;
    m.added = doc.added.size();
    m.hostLines = doc.hostLines.size();
    m.rebuilds = doc.rebuilds;
    m.indexed = doc.indexed;
    return m;
}

void dok::rollBackHeldClusterFile(const HeldClusterFileMark& m) {
    if (!m.valid || !change.held || !change.active)
        return;
    HeldDoc& doc = change.doc;
    bool wholeRestored = false;
    while (!doc.undo.empty()) {
        HeldDoc::Undo& u = doc.undo.back();
        if (u.whole) {
            doc.base = std::move(u.base);
            doc.added = std::move(u.added);
            doc.addAt = u.addAt;
            wholeRestored = true;
        } else {
            lineAt(doc, u.ref) = std::move(u.line);
        }
        doc.undo.pop_back();
    }
    if (doc.added.size() > m.added)
        doc.added.resize(m.added);
    if (wholeRestored || !m.indexed || doc.rebuilds != m.rebuilds) {
        mergeAdded(doc);
        doc.indexed = false;
        return;
    }
    // The index loses the lines of the hosts added since the mark.
    for (size_t slot = m.hostLines; slot < doc.hostLines.size(); slot++) {
        const HeldDoc::HostLine& h = doc.hostLines[slot];
        for (const std::string& name : {h.value, h.official}) {
            auto range = doc.byLabel.equal_range(labelOf(name));
            for (auto it = range.first; it != range.second;)
                it = it->second == slot ? doc.byLabel.erase(it) : std::next(it);
        }
    }
    doc.hostLines.resize(m.hostLines);
}
