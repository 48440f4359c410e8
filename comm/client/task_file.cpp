// Task lists and task files: loading the three files into the remote and
// local task tables, eligibility look-ups, in-memory edits, listing, and
// reading and writing task files for editing tools.
#include "comm/client/task_file.h"

#include "comm/client/comm_init.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/mbtext.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/params.h"
#include "comm/client/call_dok.h"
#include "comm/client/query_api.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"

hTab rtask_table;
hTab ltask_table;
namespace {

// The cluster task file is named after the cluster the daemon reports.
const char* daemonClusterName() {
    return kx_getclustername();
}

// A task's requirement is checked by the daemon (DOK_CHK_RESREQ, the text in
// a 512-byte field); the reply carries no body, only the verdict.
int daemonCheckResreq(const char* resreq) {
    char text[KX_RESREQLEN + 1];
    if (resreq == nullptr || strlen(resreq) > KX_RESREQLEN) {
        kxerrno = KXE_BAD_RESREQ;
        return -1;
    }
    strcpy(text, resreq);
    stringLen s = {text, KX_RESREQLEN};
    return callDok_(DOK_CHK_RESREQ, &s, (xdrproc_t)xdr_stringLen, nullptr, nullptr, nullptr, 0, nullptr) < 0 ? -1
                                                                                                          : 0;
}

}  // namespace

const char* (*kxTaskClusterNameHook)(void) = daemonClusterName;
int (*kxTaskCheckResreqHook)(const char* resreq) = daemonCheckResreq;

namespace {

// Set once a task file was read without error; the files are then not read
// again until cleanupTaskTabs.
bool tablesLoaded = false;
bool firstLoad = true;
// The array last handed out by a list operation, with its texts.
char** lastList = nullptr;
// Room for a requirement in kx_eligible's buffer and in the daemon's request.
constexpr size_t kResreqSize = 512;

enum class Section { none, local, remote };

char taskSeparator() {
    const char* trs = getenv("QAL_TRS");
    return trs != nullptr ? trs[0] : '/';
}

// Splits an entry at its first separator into name and requirement (empty
// when there is none).
void splitEntry(const char* entry, std::string* name, std::string* resreq) {
    const char* sep = jop_strchr(entry, taskSeparator());
    if (sep == nullptr || *sep == '\0') {
        *name = entry;
        resreq->clear();
        return;
    }
    name->assign(entry, (size_t)(sep - entry));
    *resreq = sep + 1;
}

// A name that is safe as the last part of a file name.
bool plainName(const char* name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, "..") != 0 && strlen(name) < 256;
}

void freeLastList() {
    if (lastList == nullptr)
        return;
    for (char** p = lastList; *p != nullptr; p++)
        free(*p);
    free(lastList);
    lastList = nullptr;
}

int readTaskFile(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                 hTab* remoteTable, int keepRemovals, int* badEntries);

int loadTaskTabs() {
    if (firstLoad) {
        firstLoad = false;
    } else {
        h_freeTab_(&rtask_table, nullptr);
        h_freeTab_(&ltask_table, nullptr);
    }
    h_initTab_(&rtask_table, 0);
    h_initTab_(&ltask_table, 0);
    if (rtask_table.slotPtr == nullptr || ltask_table.slotPtr == nullptr)
        return -1;
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return -1;

    std::vector<std::string> files;
    const char* confDir = genParams_[GP_QAL_CONFDIR].value;
    if (confDir != nullptr && *confDir != '\0') {
        files.push_back(std::string(confDir) + "/qal.task");
        // The cluster name comes from the daemon and becomes part of a path.
        const char* cluster = kxTaskClusterNameHook != nullptr ? kxTaskClusterNameHook() : nullptr;
        if (plainName(cluster))
            files.push_back(std::string(confDir) + "/qal.task." + cluster);
    }
    const char* home = getenv("HOME");
    if (home != nullptr)
        files.push_back(std::string(home) + "/.qaltask");

    for (const std::string& path : files) {
        if (access(path.c_str(), R_OK) != 0)
            continue;
        // A file whose only faults are refused entries counts as read.
        int badEntries = 0;
        if (readTaskFile(path.c_str(), nullptr, nullptr, &ltask_table, &rtask_table, 0, &badEntries) == 0)
            tablesLoaded = true;
    }
    if (tablesLoaded)
        return 0;
    kxerrno = KXE_BAD_TASK_FILE;
    return -1;
}

int ensureLoaded() {
    return tablesLoaded ? 0 : loadTaskTabs();
}

// The daemon's check of a requirement; without a check every requirement is
// refused as if the daemon could not be reached.
int askDaemonToCheckResreq(const char* resreq) {
    if (kxTaskCheckResreqHook != nullptr)
        return kxTaskCheckResreqHook(resreq) == 0 ? 0 : -1;
    kxerrno = KXE_DOK_DOWN;
    return -1;
}

// Reads the next value of an entry line: a quoted value in a remote section,
// a word in a local one. False when the line has none or it cannot be read.
bool nextValue(char** cursor, Section section, std::string* value) {
    const char* v = section == Section::remote ? getNextValueQ_(cursor, '"', '"')
                                               : getNextWord_(cursor);
    if (v == nullptr)
        return false;
    *value = v;
    return true;
}

enum class LineKind { entry, end, badEnd, badEntry };

// Reads one logical line inside a section: an "End" line, or an entry with
// its sign. The writer reads its own lines through this too, so what it
// writes is what a reader takes from the file.
LineKind parseSectionLine(char* line, Section section, char* sign, std::string* entry) {
    char* cursor = line;
    std::string first;
    if (!nextValue(&cursor, section, &first))
        return LineKind::badEntry;
    if (strcasecmp(first.c_str(), "end") == 0) {
        const char* word = getNextWord_(&cursor);
        const char* expected = section == Section::remote ? "remotetasks" : "localtasks";
        return word != nullptr && strcasecmp(word, expected) == 0 ? LineKind::end : LineKind::badEnd;
    }

    // "+ entry", "+entry", "-entry"; without a sign the entry is added.
    *sign = '+';
    *entry = first;
    if (first == "+" || first == "-") {
        *sign = first[0];
        if (!nextValue(&cursor, section, entry))
            entry->clear();
    } else if (first[0] == '+' || first[0] == '-') {
        *sign = first[0];
        char* start = line + strspn(line, " \t");
        if (section == Section::remote && start[0] == *sign && start[1] == '"') {
            // +"entry": the sign joined to a quoted entry, which may hold blanks.
            cursor = start + 1;
            if (!nextValue(&cursor, section, entry))
                entry->clear();
        } else {
            // "+ entry" in quotes: the blank after the sign only separates it.
            size_t from = first.find_first_not_of(' ', 1);
            *entry = from == std::string::npos ? std::string() : first.substr(from);
        }
    }
    // A task without a name ("+/") is no task.
    std::string name, resreq;
    splitEntry(entry->c_str(), &name, &resreq);
    return name.empty() ? LineKind::badEntry : LineKind::entry;
}

// Removes the entry's name from a table when it is there (a requirement in
// the entry is ignored); false, and kxerrno untouched, when it is not.
bool dropName(const std::string& entry, hTab* table) {
    if (table == nullptr)
        return false;
    std::string name, resreq;
    splitEntry(entry.c_str(), &name, &resreq);
    hEnt* ent = h_getEnt_(table, name.c_str());
    if (ent == nullptr)
        return false;
    h_delEnt_(table, ent);
    return true;
}

// Applies one line inside a section. False with kxerrno set on a bad line;
// *badEntry tells an entry that is refused alone from a line that breaks the
// file's structure (or memory that ran out).
bool applySectionLine(char* line, Section* section, hTab* localRemovals, hTab* remoteRemovals,
                      hTab* localTable, hTab* remoteTable, int keepRemovals, bool* badEntry) {
    char sign = '+';
    std::string entry;
    *badEntry = false;
    switch (parseSectionLine(line, *section, &sign, &entry)) {
    case LineKind::end:
        *section = Section::none;
        return true;
    case LineKind::badEnd:
        kxerrno = KXE_BAD_RESREQ;
        return false;
    case LineKind::badEntry:
        *badEntry = true;
        kxerrno = KXE_BAD_RESREQ;
        return false;
    case LineKind::entry:
        break;
    }
    hTab* table = *section == Section::remote ? remoteTable : localTable;
    hTab* removals = *section == Section::remote ? remoteRemovals : localRemovals;
    if (sign == '+') {
        if (inserttask_(entry.c_str(), table) != 0)
            return false;
        // The later line wins: an earlier removal of the name no longer holds.
        if (keepRemovals)
            dropName(entry, removals);
        return true;
    }
    if (dropName(entry, table) || !keepRemovals || removals == nullptr)
        return true;
    return inserttask_(entry.c_str(), removals) == 0;
}

// Reads one task file into the tables. -1 with kxerrno when the file cannot
// be opened or its structure is broken (what was applied stays); otherwise 0,
// with the number of refused entries in *badEntries.
int readTaskFile(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                 hTab* remoteTable, int keepRemovals, int* badEntries) {
    *badEntries = 0;
    FILE* fp = path != nullptr ? fopen(path, "re") : nullptr;
    if (fp == nullptr) {
        kxerrno = KXE_FILE_FAILED;
        return -1;
    }
    Section section = Section::none;
    int result = 0;
    for (char* line; result == 0 && (line = getNextLine_(fp, 1)) != nullptr;) {
        if (section != Section::none) {
            bool badEntry = false;
            if (!applySectionLine(line, &section, localRemovals, remoteRemovals, localTable,
                                  remoteTable, keepRemovals, &badEntry)) {
                if (badEntry)
                    (*badEntries)++;
                else
                    result = -1;
            }
            continue;
        }
        char* cursor = line;
        const char* w = getNextWord_(&cursor);
        std::string begin = w != nullptr ? w : "";
        w = getNextWord_(&cursor);
        std::string kind = w != nullptr ? w : "";
        if (strcasecmp(begin.c_str(), "begin") == 0 && strcasecmp(kind.c_str(), "remotetasks") == 0) {
            section = Section::remote;
        } else if (strcasecmp(begin.c_str(), "begin") == 0 &&
                   strcasecmp(kind.c_str(), "localtasks") == 0) {
            section = Section::local;
        } else {
            kxerrno = KXE_BAD_TASK_FILE;
            result = -1;
        }
    }
    fclose(fp);
    if (result == 0 && section != Section::none) {
        kxerrno = KXE_BAD_TASK_FILE;
        result = -1;
    }
    return result;
}

// True when the line, alone in a file, reads back as the sign and the entry.
bool readsBackAs(const std::string& text, Section section, char sign, const std::string& entry) {
    std::string file = text + "\n";
    FILE* fp = fmemopen(file.data(), file.size(), "r");
    if (fp == nullptr)
        return false;
    bool same = false;
    char* line = getNextLine_(fp, 1);
    if (line != nullptr) {
        char gotSign = 0;
        std::string got;
        same = parseSectionLine(line, section, &gotSign, &got) == LineKind::entry &&
               gotSign == sign && got == entry && getNextLine_(fp, 1) == nullptr;
    }
    fclose(fp);
    return same;
}

// The line for an entry of a section: in the section's usual form when that
// reads back as the entry, else in the other form a remote section allows
// (quoted, or bare). False when no line holds the entry.
bool entryLine(Section section, char sign, const std::string& entry, std::string* line) {
    std::string head = std::string(1, sign) + " ";
    std::string bare = head + entry;
    std::string quoted = head + "\"" + entry + "\"";
    std::vector<const std::string*> forms;
    if (section == Section::local)
        forms = {&bare};
    else if (sign == '+')
        forms = {&quoted, &bare};
    else
        forms = {&bare, &quoted};
    for (const std::string* form : forms) {
        if (readsBackAs(*form, section, sign, entry)) {
            *line = *form;
            return true;
        }
    }
    return false;
}

// The table's entries sorted, as listtask_ gives them.
std::vector<std::string> sortedEntries(hTab* table) {
    char** list = nullptr;
    int n = listtask_(&list, table, 1);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(list[i]);
    return out;
}

}  // namespace

int inserttask_(const char* entry, hTab* table) {
    if (entry == nullptr || table == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    std::string name, resreq;
    splitEntry(entry, &name, &resreq);
    // A task without a name matches no command and no line can write it.
    if (name.empty()) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    char* copy = nullptr;
    if (!resreq.empty() && (copy = strdup(resreq.c_str())) == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    int isNew = 0;
    hEnt* ent = h_addEnt_(table, name.c_str(), &isNew);
    if (ent == nullptr) {
        free(copy);
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    if (!isNew)
        free(ent->hData);
    ent->hData = copy;
    return 0;
}

int deletetask_(const char* entry, hTab* table) {
    if (entry == nullptr || table == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    std::string name, resreq;
    splitEntry(entry, &name, &resreq);
    hEnt* ent = h_getEnt_(table, name.c_str());
    if (ent == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    h_delEnt_(table, ent);
    return 0;
}

int listtask_(char*** list, hTab* table, int sortFlag) {
    if (list == nullptr || table == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (table->numEnts <= 0)
        return 0;
    freeLastList();
    std::vector<std::string> entries;
    const char sep[2] = {taskSeparator(), '\0'};
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(table, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        std::string e = ent->keyname;
        if (ent->hData != nullptr)
            e += std::string(sep) + static_cast<const char*>(ent->hData);
        entries.push_back(std::move(e));
    }
    if (sortFlag)
        std::sort(entries.begin(), entries.end(),
                  [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    char** array = static_cast<char**>(calloc(entries.size() + 1, sizeof(char*)));
    if (array == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        array[i] = strdup(entries[i].c_str());
        if (array[i] == nullptr) {
            lastList = array;
            freeLastList();
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
    }
    lastList = array;
    *list = array;
    return (int)entries.size();
}

int readtaskfile_(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                  hTab* remoteTable, int keepRemovals) {
    int badEntries = 0;
    if (readTaskFile(path, localRemovals, remoteRemovals, localTable, remoteTable, keepRemovals,
                     &badEntries) != 0)
        return -1;
    if (badEntries > 0) {
        kxerrno = KXE_BAD_RESREQ;
        return -1;
    }
    return 0;
}

int writetaskfile_(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                   hTab* remoteTable) {
    if (path == nullptr || localRemovals == nullptr || remoteRemovals == nullptr ||
        localTable == nullptr || remoteTable == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // Every line is read back before it is written, so the file reads back as
    // these tables; an entry no line can hold refuses the whole file.
    struct Part {
        Section section;
        char sign;
        hTab* table;
        hTab* other;  // a name in both is written as added only
    } parts[] = {
        {Section::local, '+', localTable, nullptr},
        {Section::local, '-', localRemovals, localTable},
        {Section::remote, '+', remoteTable, nullptr},
        {Section::remote, '-', remoteRemovals, remoteTable},
    };
    std::string text;
    for (const Part& part : parts) {
        if (part.sign == '+')
            text += part.section == Section::local ? "Begin LocalTasks\n" : "Begin RemoteTasks\n";
        for (const std::string& e : sortedEntries(part.table)) {
            std::string name, resreq;
            splitEntry(e.c_str(), &name, &resreq);
            if (part.other != nullptr && h_getEnt_(part.other, name.c_str()) != nullptr)
                continue;
            std::string line;
            if (!entryLine(part.section, part.sign, e, &line)) {
                kxerrno = KXE_BAD_ARGUMENTS;
                return -1;
            }
            text += line + "\n";
        }
        if (part.sign == '-')
            text += part.section == Section::local ? "End LocalTasks\n\n" : "End RemoteTasks\n\n";
    }

    struct stat st;
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (dok::atomicWriteFile(path, text.data(), text.size(), mode) != 0) {
        kxerrno = KXE_FILE_FAILED;
        return -1;
    }
    return 0;
}

int expSyntax_(const char* resreq) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    const char* text = resreq != nullptr ? resreq : " ";
    // A longer text would be cut by the request's field, and a cut
    // requirement is another requirement.
    if (strlen(text) >= kResreqSize) {
        kxerrno = KXE_BAD_RESREQ;
        return -1;
    }
    return askDaemonToCheckResreq(text);
}

int kx_eligible(const char* cmd, char* resreq, int mode) {
    if (resreq != nullptr)
        resreq[0] = '\0';
    if (ensureLoaded() < 0)
        return 0;
    kxerrno = KXE_NO_ERROR;
    if (cmd == nullptr)
        return 0;
    if (getenv("QAL_TRS") == nullptr) {
        const char* slash = jop_strrchr(cmd, '/');
        if (slash != nullptr)
            cmd = slash + 1;
    }
    if (mode == 2 && h_getEnt_(&ltask_table, cmd) != nullptr)
        return 0;
    hEnt* ent = h_getEnt_(&rtask_table, cmd);
    if (ent != nullptr && ent->hData != nullptr && resreq != nullptr)
        snprintf(resreq, kResreqSize, "%s", static_cast<const char*>(ent->hData));
    return mode == 2 || ent != nullptr ? 1 : 0;
}

char* kx_resreq(const char* cmd) {
    static char buf[kResreqSize];
    return kx_eligible(cmd, buf, 1) ? buf : nullptr;
}

int kx_insertrtask(const char* entry) {
    if (ensureLoaded() < 0)
        return -1;
    if (entry == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    std::string name, resreq;
    splitEntry(entry, &name, &resreq);
    if (!resreq.empty() && expSyntax_(resreq.c_str()) != 0)
        return -1;
    return inserttask_(entry, &rtask_table);
}

int kx_insertltask(const char* entry) {
    if (ensureLoaded() < 0)
        return -1;
    return inserttask_(entry, &ltask_table);
}

int kx_deletertask(const char* entry) {
    if (ensureLoaded() < 0)
        return -1;
    return deletetask_(entry, &rtask_table);
}

int kx_deleteltask(const char* entry) {
    if (ensureLoaded() < 0)
        return -1;
    return deletetask_(entry, &ltask_table);
}

int kx_listrtask(char*** list, int sortFlag) {
    if (ensureLoaded() < 0)
        return -1;
    return listtask_(list, &rtask_table, sortFlag);
}

int kx_listltask(char*** list, int sortFlag) {
    if (ensureLoaded() < 0)
        return -1;
    return listtask_(list, &ltask_table, sortFlag);
}

int cleanupTaskTabs(void) {
    h_freeTab_(&rtask_table, nullptr);
    h_freeTab_(&ltask_table, nullptr);
    freeLastList();
    tablesLoaded = false;
    return 0;
}
