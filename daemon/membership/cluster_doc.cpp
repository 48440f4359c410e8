// The cluster file as a document of lines and its edits (see cluster_doc.h).
#include "daemon/membership/cluster_doc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "daemon/membership/text_lines.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"

namespace {

// ---- Words ---------------------------------------------------------------------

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

bool blankOrComment(const std::vector<std::string>& words) {
    return words.empty() || words[0][0] == '#';
}

// ---- Host sections ----------------------------------------------------------------

// How a line reads for the Host sections. A Host section is one whose Begin
// names "host...", its first data line gives the titles, and the lines after
// are data lines.
enum class HostRole { Other, Begin, NestedBegin, End, Titles, Data };

// Reads the lines in their order. The edits take a Begin of another section
// inside a Host section for a line of that section (NestedBegin); the
// question (asQuestion) takes it for the end of the Host section, as the
// daemon reads the file.
class HostSections {
public:
    explicit HostSections(bool asQuestion) : asQuestion_(asQuestion) {}
    HostRole read(const std::vector<std::string>& words) {
        if (blankOrComment(words))
            return HostRole::Other;
        if (wordIs(words, 0, "begin")) {
            const bool host = wordStarts(words, 1, "host");
            if (!host && !asQuestion_)
                return inHost_ ? HostRole::NestedBegin : HostRole::Other;
            inHost_ = host;
            haveTitles_ = false;
            titles_.clear();
            return HostRole::Begin;
        }
        if (wordIs(words, 0, "end")) {
            endedHost_ = inHost_ && wordStarts(words, 1, "host");
            inHost_ = false;
            return HostRole::End;
        }
        if (!inHost_)
            return HostRole::Other;
        if (!haveTitles_) {
            for (const std::string& w : words)
                if (w[0] != '#')
                    titles_.push_back(w);
            haveTitles_ = true;
            return HostRole::Titles;
        }
        return HostRole::Data;
    }
    // At an End: whether it ended a Host section.
    bool endedHost() const { return endedHost_; }
    bool haveTitles() const { return haveTitles_; }
    // The columns of the section's title line.
    const std::vector<std::string>& titles() const { return titles_; }

private:
    bool asQuestion_;
    bool inHost_ = false;
    bool haveTitles_ = false;
    bool endedHost_ = false;
    std::vector<std::string> titles_;
};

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

bool isHostNameTitle(const std::string& title) {
    return strcasecmp(title.c_str(), "HOSTNAME") == 0;
}

// The column of the host's name among the titles: the last HOSTNAME for the
// edits, the first for the question; titles.size() when there is none.
size_t hostColumnOf(const std::vector<std::string>& titles, bool first = false) {
    size_t hostCol = titles.size();
    for (size_t i = 0; i < titles.size(); i++) {
        if (isHostNameTitle(titles[i])) {
            hostCol = i;
            if (first)
                break;
        }
    }
    return hostCol;
}

// The value of a data line in the column, or empty.
std::string valueInColumn(const std::string& line, size_t column) {
    std::vector<Value> vals;
    size_t rest = 0;
    return valuesOf(line, vals, rest) && column < vals.size() ? vals[column].text : "";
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

// The text of a column from the pairs: the resources text in parentheses for
// RESOURCES, else the column's pair, a value with blanks in parentheses.
// Empty when the pairs hold nothing for it; false when a value would not read
// back as one.
bool columnFromPairs(const std::string& title, const dok::HostPairs& pairs, std::string& out) {
    out.clear();
    if (strcasecmp(title.c_str(), "RESOURCES") == 0 && !pairs.resources.empty()) {
        if (!dok::readsBackAsOne(pairs.resources, true))
            return false;
        out = "(" + pairs.resources + ")";
        return true;
    }
    const char* v = pairs.get(title.c_str());
    if (v == nullptr)
        return true;
    const std::string value = v;
    const bool grouped = value.find(' ') != std::string::npos;
    if (!dok::readsBackAsOne(value, grouped))
        return false;
    out = grouped ? "(" + value + ")" : value;
    return true;
}

void logColumnRefused(const char* fname, const char* hostName, const std::string& title) {
    kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in column %s; not written", fname,
              dok::loggableText(hostName, 64).c_str(), title.c_str());
}

// A Host line whose first word is "Begin" or "End" would be read as a
// section's marker: the daemon would end the Host section there and lose the
// lines after it. Such a line is not written (logged).
bool readsAsHostLine(const char* fname, const char* hostName, const std::string& line) {
    const std::vector<std::string> words = wordsOf(line);
    if (!wordIs(words, 0, "begin") && !wordIs(words, 0, "end"))
        return true;
    kx_syslog(LOG_ERR, "%s: the line of host <%s> would read as a section marker; not written", fname,
              dok::loggableText(hostName, 64).c_str());
    return false;
}

// The text of a new host's line for the titles: the host's name, the
// columns from the pairs, "!", "1" or "()" for the others. False (logged)
// for a value that cannot stand in its column.
bool newHostLine(const char* fname, const char* hostName, const std::vector<std::string>& titles,
                 const dok::HostPairs& pairs, std::string& added) {
    added.clear();
    for (const std::string& title : titles) {
        std::string v;
        if (isHostNameTitle(title)) {
            v = hostName;
        } else if (!columnFromPairs(title, pairs, v)) {
            logColumnRefused(fname, hostName, title);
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
    return readsAsHostLine(fname, hostName, added);
}

// The host's existing line rewritten from the pairs: the host's own column
// and the columns the pairs say nothing of keep their values, the comment
// stays. False (logged) for a value that cannot stand in its column.
bool rewrittenHostLine(const char* fname, const char* hostName, const std::string& line,
                       const std::vector<std::string>& titles, const dok::HostPairs& pairs, std::string& out) {
    std::vector<Value> vals;
    size_t rest = 0;
    const size_t hostCol = hostColumnOf(titles);
    valuesOf(line, vals, rest);
    std::string rebuilt = line.substr(0, line.find_first_not_of(" \t"));
    for (size_t i = 0; i < vals.size(); i++) {
        std::string v;
        if (i != hostCol && i < titles.size() && !columnFromPairs(titles[i], pairs, v)) {
            logColumnRefused(fname, hostName, titles[i]);
            return false;
        }
        if (v.empty())
            v = vals[i].grouped ? "(" + vals[i].text + ")" : vals[i].text;
        rebuilt += (i == 0 ? "" : " ") + v;
    }
    out = rebuilt + line.substr(rest);
    return readsAsHostLine(fname, hostName, out);
}

// Names equal to equalHost_ have the same first label.
std::string labelOf(const std::string& name) {
    std::string label = name.substr(0, name.find('.'));
    for (char& c : label)
        c = (char)tolower((unsigned char)c);
    return label;
}

// ---- ResourceMap sections -----------------------------------------------------------

// How a line reads for the ResourceMap sections: an entry after the title
// line, a blank line inside a section, the End of a section, or another line.
enum class MapRole { Other, Blank, End, Entry };

class MapSections {
public:
    MapRole read(const std::vector<std::string>& words) {
        if (!blankOrComment(words) && wordIs(words, 1, "resourcemap")) {
            if (wordIs(words, 0, "begin")) {
                inMap_ = true;
                haveTitle_ = false;
                return MapRole::Other;
            }
            if (wordIs(words, 0, "end")) {
                const bool ended = inMap_;
                inMap_ = false;
                return ended ? MapRole::End : MapRole::Other;
            }
        }
        if (!inMap_)
            return MapRole::Other;
        if (words.empty())
            return MapRole::Blank;
        if (words[0][0] == '#')
            return MapRole::Other;
        if (!haveTitle_) {
            haveTitle_ = true;
            return MapRole::Other;
        }
        return MapRole::Entry;
    }

private:
    bool inMap_ = false;
    bool haveTitle_ = false;
};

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

// The resource's entry with the location added: inside the closing
// parenthesis, or the instances grouped with it when they have none.
std::string entryWithLocation(const std::string& line, const std::string& name, const char* resName,
                              const char* location) {
    std::string body, comment;
    splitComment(line, body, comment);
    const size_t nameEnd = body.find(name) + name.size();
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
    return edited;
}

// The entry without the host's instances. 1 changed; 0 the host has none;
// -1 a text that does not read; *dropped when no instance is left.
int entryWithoutHost(const std::string& line, const std::string& name, const char* hostName, std::string& out,
                     bool& dropped) {
    std::string rest = line.substr(line.find(name) + name.size());
    bool changed = false;
    dropped = false;
    for (;;) {
        int before = 0, length = 0;
        const int kind = findHostFromRsrcmapStr(rest.c_str(), hostName, &before, &length);
        if (kind == 0)
            break;
        if (kind < 0)
            return -1;
        rest.erase((size_t)before, (size_t)length);
        changed = true;
        if (kind == 1 && rest.substr(0, std::min(rest.find('#'), rest.size())).find('[') == std::string::npos) {
            dropped = true;
            break;
        }
    }
    out = name + rest;
    return changed ? 1 : 0;
}

}  // namespace

bool dok::readsBackAsOne(const std::string& text, bool grouped) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '#' || c == '(' || c == ')' || c == '\\')
            return false;
        if (c == ' ' && !grouped)
            return false;
    }
    return true;
}

const char* dok::HostPairs::get(const char* name) const {
    for (int i = 0; i < count; i++)
        if (names[i] != nullptr && values[i] != nullptr && values[i][0] != '\0' && strcasecmp(names[i], name) == 0)
            return values[i];
    return nullptr;
}

namespace dok {

// ---- The lines ----------------------------------------------------------------------

void ClusterDoc::load(const std::string& text) {
    *this = ClusterDoc{};
    base_ = splitLines(text);
}

std::string ClusterDoc::text() const {
    size_t size = 0;
    for (const std::string& line : base_)
        size += line.size();
    for (const std::string& line : added_)
        size += line.size();
    std::string text;
    text.reserve(size);
    for (size_t r = 0; r < base_.size(); r++) {
        if (r == addAt_)
            for (const std::string& line : added_)
                text += line;
        text += base_[r];
    }
    return text;
}

// The lines in the order of the text.
std::vector<std::string> ClusterDoc::all() const {
    if (added_.empty())
        return base_;
    std::vector<std::string> lines;
    lines.reserve(base_.size() + added_.size());
    lines.insert(lines.end(), base_.begin(), base_.begin() + (std::ptrdiff_t)addAt_);
    lines.insert(lines.end(), added_.begin(), added_.end());
    lines.insert(lines.end(), base_.begin() + (std::ptrdiff_t)addAt_, base_.end());
    return lines;
}

// The document is these lines now; the index is made again when next asked.
// (A document without its index has no added lines: they are in the lines.)
void ClusterDoc::replaceLines(std::vector<std::string> lines) {
    Undo u;
    u.whole = true;
    u.base = std::move(base_);
    u.added = std::move(added_);
    u.addAt = addAt_;
    undo_.push_back(std::move(u));
    base_ = std::move(lines);
    added_.clear();
    indexed_ = false;
}

std::string& ClusterDoc::lineAt(size_t ref) {
    return ref < base_.size() ? base_[ref] : added_[ref - base_.size()];
}

// The lines of the added hosts take their places among the others.
void ClusterDoc::mergeAdded() {
    if (added_.empty())
        return;
    const size_t baseSize = base_.size();
    const size_t n = added_.size();
    const size_t at = addAt_;
    base_.insert(base_.begin() + (std::ptrdiff_t)at, std::make_move_iterator(added_.begin()),
                 std::make_move_iterator(added_.end()));
    added_.clear();
    for (HostLine& h : hostLines_)
        h.ref = h.ref >= baseSize ? at + (h.ref - baseSize) : h.ref >= at ? h.ref + n : h.ref;
    addAt_ = at + n;
}

void ClusterDoc::written(const std::string& text) {
    mergeAdded();
    undo_.clear();
    lastText_ = text;
}

// ---- The index of the Host lines ------------------------------------------------------

const std::string& ClusterDoc::officialName(const std::string& value) {
    auto it = officialOf_.find(value);
    if (it != officialOf_.end())
        return it->second;
    char official[256];
    const bool named = ns_getHostNameByName_(value.c_str(), official, sizeof official) != nullptr;
    return officialOf_.emplace(value, named ? std::string(official) : std::string()).first->second;
}

void ClusterDoc::indexHostLine(size_t ref, size_t section, const std::string& value) {
    HostLine h{ref, section, value, officialName(value)};
    const size_t slot = hostLines_.size();
    const std::string label = labelOf(h.value);
    byLabel_.emplace(label, slot);
    if (!h.official.empty() && labelOf(h.official) != label)
        byLabel_.emplace(labelOf(h.official), slot);
    hostLines_.push_back(std::move(h));
}

// The Host lines and the place of new ones, read as the edits read the lines.
void ClusterDoc::index() {
    if (indexed_)
        return;
    rebuilds_++;
    mergeAdded();
    addAt_ = std::string::npos;
    addTitles_.clear();
    queryByText_ = false;
    titles_.clear();
    hostLines_.clear();
    byLabel_.clear();
    HostSections sections(false);
    size_t hostCol = 0;
    for (size_t r = 0; r < base_.size(); r++) {
        const std::string& line = base_[r];
        switch (sections.read(wordsOf(line))) {
        case HostRole::NestedBegin:
            queryByText_ = true;
            break;
        case HostRole::End:
            if (sections.endedHost() && sections.haveTitles() && addAt_ == std::string::npos) {
                addAt_ = r;
                addSection_ = titles_.size() - 1;
                addTitles_ = titles_.back();
            }
            break;
        case HostRole::Titles:
            titles_.push_back(sections.titles());
            hostCol = hostColumnOf(titles_.back());
            // The question reads the first of two HOSTNAME columns.
            if (hostColumnOf(titles_.back(), true) != hostCol)
                queryByText_ = true;
            break;
        case HostRole::Data: {
            const std::string value = valueInColumn(line, hostCol);
            if (!value.empty())
                indexHostLine(r, titles_.size() - 1, value);
            break;
        }
        default:
            break;
        }
    }
    indexed_ = true;
}

// Where a line stands in the text: base lines by their number, the added
// ones just before base_[addAt_], in their order.
std::pair<size_t, size_t> ClusterDoc::placeOf(size_t ref) const {
    if (ref < base_.size())
        return {2 * ref, 0};
    return {2 * addAt_ - 1, ref - base_.size()};
}

// The Host lines of the host (lineOfHost), in the order of the text.
std::vector<size_t> ClusterDoc::linesOfHost(const char* hostName) {
    std::vector<size_t> slots;
    auto range = byLabel_.equal_range(labelOf(hostName));
    for (auto it = range.first; it != range.second; ++it) {
        const HostLine& h = hostLines_[it->second];
        if (equalHost_(h.value.c_str(), hostName) || (!h.official.empty() && equalHost_(h.official.c_str(), hostName)))
            slots.push_back(it->second);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::sort(slots.begin(), slots.end(),
              [this](size_t a, size_t b) { return placeOf(hostLines_[a].ref) < placeOf(hostLines_[b].ref); });
    return slots;
}

// ---- The edits ---------------------------------------------------------------------------

// Through the index: each line of the host is rewritten where it stands,
// and with no line of the host before the End of the first Host section
// with titles, a new line goes there; the first failure fails the edit with
// nothing changed.
int ClusterDoc::addHost(const char* fname, const char* hostName, const HostPairs& pairs) {
    index();
    const std::vector<size_t> slots = linesOfHost(hostName);
    const std::pair<size_t, size_t> endPlace{addAt_ == std::string::npos ? SIZE_MAX : 2 * addAt_, 0};
    bool foundBefore = false;
    for (size_t slot : slots)
        foundBefore = foundBefore || placeOf(hostLines_[slot].ref) < endPlace;
    const bool add = addAt_ != std::string::npos && !foundBefore;
    std::vector<std::pair<size_t, std::string>> rewrites;
    std::string added;
    bool addDone = false;
    for (size_t k = 0; k <= slots.size(); k++) {
        if (add && !addDone && (k == slots.size() || !(placeOf(hostLines_[slots[k]].ref) < endPlace))) {
            if (!newHostLine(fname, hostName, addTitles_, pairs, added))
                return 0;
            addDone = true;
        }
        if (k == slots.size())
            break;
        const HostLine& h = hostLines_[slots[k]];
        std::string out;
        if (!rewrittenHostLine(fname, hostName, lineAt(h.ref), titles_[h.section], pairs, out))
            return 0;
        rewrites.emplace_back(h.ref, std::move(out));
    }
    if (!add && slots.empty()) {
        kx_syslog(LOG_ERR, "%s: no Host section to add host <%s> to", fname, dok::loggableText(hostName, 64).c_str());
        return 0;
    }
    for (auto& [ref, line] : rewrites) {
        Undo u;
        u.ref = ref;
        u.line = std::move(lineAt(ref));
        undo_.push_back(std::move(u));
        lineAt(ref) = std::move(line);
    }
    if (add) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host <%s> is added to cluster file", fname, hostName);
        added_.push_back(std::move(added));
        indexHostLine(base_.size() + added_.size() - 1, addSection_, hostName);
    }
    return 1;
}

// One pass over the lines, which renumbers them: the index is made again.
bool ClusterDoc::removeHost(const char* hostName) {
    std::vector<std::string> out;
    out.reserve(base_.size() + added_.size());
    bool found = false;
    HostSections sections(false);
    for (std::string& line : all()) {
        if (sections.read(wordsOf(line)) == HostRole::Data &&
            lineOfHost(valueInColumn(line, hostColumnOf(sections.titles())), hostName))
            found = true;
        else
            out.push_back(std::move(line));
    }
    if (found)
        replaceLines(std::move(out));
    return found;
}

void ClusterDoc::addResourceMap(const char* fname, bool insert, const char* resName, const char* location,
                                const char* hostName) {
    std::vector<std::string> out;
    out.reserve(base_.size() + added_.size() + 1);
    bool found = false;
    MapSections sections;
    for (std::string& line : all()) {
        const std::vector<std::string> words = wordsOf(line);
        const MapRole role = sections.read(words);
        if (role == MapRole::End && insert && !found)
            out.push_back(std::string(resName) + " " + location + "\n");
        if (role != MapRole::Entry || strcasecmp(words[0].c_str(), resName) != 0) {
            out.push_back(std::move(line));
            continue;
        }
        found = true;
        std::string body, comment;
        splitComment(line, body, comment);
        if (coversHost(body.substr(body.find(words[0]) + words[0].size()), hostName != nullptr ? hostName : "")) {
            out.push_back(std::move(line));
            continue;
        }
        const std::string edited = entryWithLocation(line, words[0], resName, location);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: Editing resourcemap: %s", fname, edited.c_str());
        out.push_back(edited + "\n");
    }
    replaceLines(std::move(out));
}

bool ClusterDoc::removeFromResourceMaps(const char* fname, const char* hostName) {
    std::vector<std::string> out;
    out.reserve(base_.size() + added_.size());
    MapSections sections;
    for (std::string& line : all()) {
        const std::vector<std::string> words = wordsOf(line);
        const MapRole role = sections.read(words);
        if (role == MapRole::Blank)
            continue;
        if (role != MapRole::Entry) {
            out.push_back(std::move(line));
            continue;
        }
        std::string edited;
        bool dropped = false;
        const int changed = entryWithoutHost(line, words[0], hostName, edited, dropped);
        if (changed < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "findHostFromRsrcmapStr");
            return false;
        }
        if (!dropped)
            out.push_back(changed ? std::move(edited) : std::move(line));
    }
    replaceLines(std::move(out));
    return true;
}

bool ClusterDoc::hasHostLine(const char* hostName, bool viaIndex) {
    if (viaIndex) {
        index();
        if (!queryByText_)
            return !linesOfHost(hostName).empty();
    }
    HostSections sections(true);
    for (const std::string& line : all())
        if (sections.read(wordsOf(line)) == HostRole::Data &&
            lineOfHost(valueInColumn(line, hostColumnOf(sections.titles(), true)), hostName))
            return true;
    return false;
}

// ---- Taking edits back -----------------------------------------------------------------------

HeldClusterFileMark ClusterDoc::mark() {
    HeldClusterFileMark m;
    undo_.clear();
    m.valid = true;
    m.added = added_.size();
    m.hostLines = hostLines_.size();
    m.rebuilds = rebuilds_;
    m.indexed = indexed_;
    return m;
}

void ClusterDoc::rollBack(const HeldClusterFileMark& m) {
    bool wholeRestored = false;
    while (!undo_.empty()) {
        Undo& u = undo_.back();
        if (u.whole) {
            base_ = std::move(u.base);
            added_ = std::move(u.added);
            addAt_ = u.addAt;
            wholeRestored = true;
        } else {
            lineAt(u.ref) = std::move(u.line);
        }
        undo_.pop_back();
    }
    if (added_.size() > m.added)
        added_.resize(m.added);
    if (wholeRestored || !m.indexed || rebuilds_ != m.rebuilds) {
        mergeAdded();
        indexed_ = false;
        return;
    }
    // The index loses the lines of the hosts added since the mark.
    for (size_t slot = m.hostLines; slot < hostLines_.size(); slot++) {
        const HostLine& h = hostLines_[slot];
        for (const std::string& name : {h.value, h.official}) {
            auto range = byLabel_.equal_range(labelOf(name));
            for (auto it = range.first; it != range.second;)
                it = it->second == slot ? byLabel_.erase(it) : std::next(it);
        }
    }
    hostLines_.resize(m.hostLines);
}

}  // namespace dok

// ---- A host in a ResourceMap line ------------------------------------------------------------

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
