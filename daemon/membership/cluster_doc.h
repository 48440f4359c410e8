// The cluster file's text as a document of lines, and every edit the
// membership floor makes of it: a host's Host line added, rewritten or
// dropped, a location added to a ResourceMap line, a host taken out of the
// ResourceMap lines, and the question whether a host has a Host line.
//
// The document is the lines of the text, each with its newline (the last one
// may lack it). An index of the Host lines by the first label of their host
// names makes a join's Host line cost the same whatever the length of the
// file: the lines of joining hosts wait in an added list for their place
// before the End of the Host section, a known host's line is rewritten where
// it stands, and the text is put together when it is written. The other
// edits rewrite the lines in one pass and drop the index, which is made again
// when next asked. Every edit records what it changed, so that a join that
// fails half-way can be taken back to a mark.
//
// The document knows nothing of files: the change (cluster_file_change.h)
// gives it its text and writes what it renders.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/membership/cluster_file_edit.h"

namespace dok {

// Whether a text stands in a Host line as one value: nothing that would end
// the value, open a group or a comment, or continue the line; blanks only
// inside a group.
bool readsBackAsOne(const std::string& text, bool grouped);

// What a join writes of its host: the add-host pairs and the resources text
// made of them.
struct HostPairs {
    int count = 0;
    char** names = nullptr;
    char** values = nullptr;
    std::string resources;
    // The first non-empty value of the name (any case), or null.
    const char* get(const char* name) const;
};

class ClusterDoc {
public:
    // The document is the text, read anew (names and all).
    void load(const std::string& text);
    std::string text() const;

    // The host's Host line from its pairs, rewritten in place where the
    // host has lines, else added before the End of the first Host section
    // with titles. 1 done; 0 failed (logged), nothing changed: no Host
    // section to add to, a value that cannot stand in its column, or a line
    // that would read as a section marker.
    int addHost(const char* fname, const char* hostName, const HostPairs& pairs);
    // The host's Host lines dropped. False when it has none, nothing changed.
    bool removeHost(const char* hostName);
    // The location added to the resource's ResourceMap line unless the line
    // covers the host; with insert, a line for a resource that has none
    // before End ResourceMap.
    void addResourceMap(const char* fname, bool insert, const char* resName, const char* location,
                        const char* hostName);
    // The host taken out of every ResourceMap line. False (logged) for a line
    // that does not read, nothing changed.
    bool removeFromResourceMaps(const char* fname, const char* hostName);
    // Whether the host has a Host line: through the index when asked and the
    // layout allows, else read from the lines as the daemon reads the file.
    bool hasHostLine(const char* hostName, bool viaIndex);

    // The text last written from this document, which a later batch may take
    // on, and the added lines put in their places.
    void written(const std::string& text);
    bool wrote(const std::string& text) const { return text == lastText_; }
    // Only the edits after the last mark may be taken back.
    HeldClusterFileMark mark();
    void rollBack(const HeldClusterFileMark& mark);
    void forgetUndo() { undo_.clear(); }

private:
    // A line of a Host section that names a host (ref: base_[ref], or
    // added_[ref - base_.size()]), the titles of its section, its HOSTNAME
    // value and what the name service calls that value ("" nothing).
    struct HostLine {
        size_t ref;
        size_t section;
        std::string value;
        std::string official;
    };
    // What an edit changed: a line rewritten in place (its old text), or the
    // whole document before a pass over the lines.
    struct Undo {
        size_t ref = 0;
        std::string line;
        bool whole = false;
        std::vector<std::string> base, added;
        size_t addAt = std::string::npos;
    };

    std::vector<std::string> all() const;
    void replaceLines(std::vector<std::string> lines);
    std::string& lineAt(size_t ref);
    void mergeAdded();
    void index();
    void indexHostLine(size_t ref, size_t section, const std::string& value);
    const std::string& officialName(const std::string& value);
    std::pair<size_t, size_t> placeOf(size_t ref) const;
    std::vector<size_t> linesOfHost(const char* hostName);

    std::vector<std::string> base_;
    std::vector<std::string> added_;  // the joining hosts' lines, before base_[addAt_]
    // Where the Host lines of new hosts go: the End of the first Host section
    // that has a title line, and that section's titles. npos: nowhere.
    size_t addAt_ = std::string::npos;
    size_t addSection_ = 0;
    std::vector<std::string> addTitles_;
    bool indexed_ = false;
    // A "Begin" of another section inside a Host section, or two HOSTNAME
    // titles: the question reads such a layout apart from the edits, and is
    // answered from the lines.
    bool queryByText_ = false;
    std::vector<std::vector<std::string>> titles_;
    std::vector<HostLine> hostLines_;
    std::unordered_multimap<std::string, size_t> byLabel_;  // first label, lower case -> hostLines_ index
    std::unordered_map<std::string, std::string> officialOf_;
    std::vector<Undo> undo_;
    unsigned rebuilds_ = 0;  // index rebuilds, which renumber the lines
    std::string lastText_;
};

}  // namespace dok
