// The section grammar: Begin/End lines, title lines and rows of column
// sections, keyword sections, whole-section checks of included files, and
// administrator lists.
#include "conf/section.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <string>
#include <strings.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "conf/cond_conf.h"

using dok::orEmpty;

namespace {

// The first two words of a line; the second only when the first is the one
// asked for.
struct LeadWords {
    // Stays false for a null or empty line too; when it is true and next is empty, the keyword
    // stood alone on its line.
    bool matched = false;
    std::optional<std::string> next;
};

// For "End HostType" asked with "end" this gives matched and next "HostType"; for a bare "End" it
// gives matched and an empty next. Callers need that difference, because a nameless End is handled
// apart from a line that is no End at all. The second word is copied into a string, so it stays
// valid whatever the scanner or the line buffer does later.
LeadWords leadWords(char* line, const char* first) {
    LeadWords lw;
    char* cursor = line;
    char* word = line != nullptr ? getNextWord_(&cursor) : nullptr;
    if (word == nullptr || strcasecmp(word, first) != 0)
        return lw;
    lw.matched = true;
    if ((word = getNextWord_(&cursor)) != nullptr)
        lw.next = word;
    return lw;
}

// The text after the first word when that word is "begin" (any case), else null.
char* restAfterBegin(char* line) {
    // The result points into the caller's line and is no copy. Callers test the line for null
    // first, as this helper does not.
    char* cursor = line;
    char* word = getNextWord_(&cursor);
    return word != nullptr && strcasecmp(word, "begin") == 0 ? cursor : nullptr;
}

// Problems in the text of a section are remembered for whoever asks afterwards
// whether the configuration had warnings.
void noteConfWarning() {
    // The environment belongs to the whole process, and nothing in these functions takes the mark
    // back, so one bad section marks every later read as well.
    putEnv("QAL_CONF_WARNING", "y");
}

int counter(const int* lineNum) {
    return lineNum != nullptr ? *lineNum : 0;
}

// Clears every row whatever its position, whereas freeKeyList passes over rows at -1. readHvalues
// sets no positions, so its values would stay behind if it cleaned up with freeKeyList.
void freeValues(keyList* keys) {
    for (keyList* k = keys; k != nullptr && k->key != nullptr; k++) {
        free(k->val);
        k->val = nullptr;
    }
}

// Frees the names before the array that holds them. With count and capacity both 0 the list can be
// used again: the next putInLists call finds no room and grows it from nothing.
void emptyAdminList(adminList* list, int* capacity) {
    for (int i = 0; i < list->count; i++)
        free(list->names[i]);
    free(list->names);
    free(list->uids);
    free(list->gids);
    list->names = nullptr;
    list->uids = nullptr;
    list->gids = nullptr;
    list->count = 0;
    *capacity = 0;
}

// Doubles the capacity of the three arrays; false after emptying the list
// when memory ran out.
bool growAdminList(adminList* list, int* capacity) {
    // The lower bound of 1 lets an empty list grow at all, since 0 doubled stays 0: capacities run
    // 0, 1, 2, 4, 8.
    int newCap = std::max(*capacity * 2, 1);
    // Each new pointer is stored as soon as it is obtained, and only then are the three results
    // tested together. If just one or two arrays grew, emptyAdminList still frees the blocks that
    // are current and not the ones they replaced.
    auto* uids = static_cast<int*>(myrealloc(list->uids, sizeof(int) * (size_t)newCap));
    if (uids != nullptr)
        list->uids = uids;
    auto* gids = static_cast<int*>(myrealloc(list->gids, sizeof(int) * (size_t)newCap));
    if (gids != nullptr)
        list->gids = gids;
    auto* names = static_cast<char**>(myrealloc(list->names, sizeof(char*) * (size_t)newCap));
    if (names != nullptr)
        list->names = names;
    if (uids == nullptr || gids == nullptr || names == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "putInLists", "realloc");
        emptyAdminList(list, capacity);
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    *capacity = newCap;
    return true;
}

}  // namespace

char* getBeginLine(FILE* fp, int* lineNum) {
    char* line;
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        if (char* rest = restAfterBegin(line))
            return rest;
    }
    return nullptr;
}

char* getBeginLine_conf(condConf* conf, int* lineNum) {
    if (conf == nullptr)
        return nullptr;
    char* line;
    while ((line = getNextLineC_conf(conf, lineNum, 1)) != nullptr) {
        if (char* rest = restAfterBegin(line))
            return rest;
        // The line is scanned again from its start because restAfterBegin keeps its cursor to
        // itself. For "foo bar" the word is "foo" and the cursor stands behind it, so the two
        // printed together show the line. A line without a word is dropped silently.
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr)
            kx_syslog(LOG_ERR, "Line %d file %s <%s%s> is incorrect, expect 'Begin' keyword, ignored.",
                      counter(lineNum), conf->state->fileName, word, cursor);
    }
    return nullptr;
}

char* getBeginLineWarning(FILE* fp, int* lineNum, const char* fileName) {
    static const char fname[] = "getBeginLineWarning";
    char* line;
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        if (char* rest = restAfterBegin(line))
            return rest;
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && word[0] != '#')
            kx_syslog(LOG_WARNING, "%s: line %d at file %s: section begin expected, ignore line.",
                      fname, counter(lineNum), orEmpty(fileName));
    }
    return nullptr;
}

char* getBeginLineFilterInclude(FILE* fp, int* lineNum, int* seenBegin, const char* fileName,
                                int inIncludedFile, int* badInclude) {
    static const char fname[] = "getBeginLineFilterInclude()";
    char* line;
    // The 0 asks for the line as it stands, where the other finders pass 1 to have comments
    // removed; an "#include" has to reach the test below whole.
    while ((line = getNextLineC_(fp, lineNum, 0)) != nullptr) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && strcasecmp(word, "#include") == 0) {
            // A caller that passes no flag counts as not having seen a Begin, so its "#include"
            // lines are handed back wherever they stand in a main file.
            bool beginSeen = seenBegin != nullptr && *seenBegin != 0;
            if (!inIncludedFile && !beginSeen)
                return line;
            if (inIncludedFile)
                kx_syslog(LOG_ERR,
                          "%s: %s around line %d: Cannot use #include syntax in a file that is "
                          "already included in configuration. #include line ignored.",
                          fname, orEmpty(fileName), counter(lineNum));
            else
                kx_syslog(LOG_ERR,
                          "%s: %s around line %d: All configuration #include lines must come "
                          "before any sections in the configuration file. #include line ignored.",
                          fname, orEmpty(fileName), counter(lineNum));
            if (badInclude != nullptr)
                *badInclude = 1;
            continue;
        }
        // Continuations are joined only after the "#include" test, so an include line is always
        // taken by itself. A null from the joining ends the search just as the end of the file
        // does.
        line = spliceLine(line, fp, lineNum);
        if (line == nullptr)
            return nullptr;
        if (char* rest = restAfterBegin(line)) {
            // The flag lives with the caller because it must outlast this call: the next call has
            // to know that a section has begun and refuse any further "#include".
            if (seenBegin != nullptr)
                *seenBegin = 1;
            return rest;
        }
    }
    return nullptr;
}

// A wrong name still ends the section: inside HostType, "End HostTyp" is logged and gives 1. If it
// gave 0, the reader would run on and take the lines of the following sections for rows of this
// one.
int isSectionEnd(char* line, const char* fileName, int* lineNum, const char* sectionName) {
    LeadWords lw = leadWords(line, "end");
    if (!lw.matched)
        return 0;
    const char* section = orEmpty(sectionName);
    if (!lw.next) {
        kx_syslog(LOG_ERR,
                  "%s(%d): section %s ended without section name. Section should end with "
                  "'End %s'. Missing section name ignored, creating %s",
                  orEmpty(fileName), counter(lineNum), section, section, section);
        noteConfWarning();
    } else if (strcasecmp(lw.next->c_str(), section) != 0) {
        kx_syslog(LOG_ERR,
                  "%s(%d): section %s ended with wrong section name, %s. Section should end "
                  "with 'End %s'. Incorrect section name ignored, creating %s.",
                  orEmpty(fileName), counter(lineNum), section, lw.next->c_str(), section, section);
        noteConfWarning();
    }
    return 1;
}

namespace {

// Reads the lines up to and including the next End line.
void skipSection(const std::function<char*()>& next, int* lineNum, const char* fname, const char* fileName,
                 const char* sectionName) {
    // The line source is passed in as a callable so that plain and conditional files share one
    // loop. The first End line stops the skip whatever name it carries, and a Begin met on the way
    // is not noticed. Unlike isSectionEnd, the messages here do not mark the configuration as
    // having warnings.
    const char* section = orEmpty(sectionName);
    char* line;
    while ((line = next()) != nullptr) {
        LeadWords lw = leadWords(line, "end");
        if (!lw.matched)
            continue;
        if (!lw.next)
            kx_syslog(LOG_ERR, "%s(%d): Section ended without section name, ignored",
                      orEmpty(fileName), counter(lineNum));
        else if (strcasecmp(lw.next->c_str(), section) != 0)
            kx_syslog(LOG_ERR, "%s(%d): Section %s ended with wrong section name: %s, ignored",
                      orEmpty(fileName), counter(lineNum), section, lw.next->c_str());
        return;
    }
    // Reached only when the source ran out of lines before an End line came.
    kx_syslog(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, orEmpty(fileName),
              counter(lineNum), section);
}

}  // namespace

void doSkipSection(FILE* fp, int* lineNum, const char* fileName, const char* sectionName) {
    skipSection([&] { return getNextLineC_(fp, lineNum, 1); }, lineNum, "doSkipSection", fileName,
                sectionName);
}

void doSkipSection_conf(condConf* conf, int* lineNum, const char* fileName, const char* sectionName) {
    skipSection([&] { return getNextLineC_conf(conf, lineNum, 1); }, lineNum, "doSkipSection_conf",
                fileName, sectionName);
}

int keyMatch(keyList* keys, char* line, int exact) {
    if (keys == nullptr)
        return 0;
    // Positions left by an earlier title must go first, because -1 is also how the search below
    // recognises a key that is still free.
    for (keyList* k = keys; k->key != nullptr; k++)
        k->position = -1;
    char* cursor = line;
    int column = 0;
    while (char* word = line != nullptr ? getNextWord_(&cursor) : nullptr) {
        // A key the line names twice has no free row left for its second title.
        keyList* row = keys;
        while (row->key != nullptr && (row->position != -1 || strcasecmp(row->key, word) != 0))
            row++;
        // The positions given so far stay in the table, so after a 0 the table describes only part
        // of the title and must not be used to split rows.
        if (row->key == nullptr)
            return 0;
        // Words are numbered from 0 in the order of the title, not of the table. With the keys
        // NAME and TYPE, the title "TYPE NAME" gives TYPE position 0 and NAME position 1.
        row->position = column++;
    }
    if (exact) {
        for (keyList* k = keys; k->key != nullptr; k++) {
            if (k->position == -1)
                return 0;
        }
    }
    return 1;
}

int mapValues(keyList* keys, char* line) {
    if (keys == nullptr)
        return -1;
    // The same table is used for row after row. Clearing it first frees the values of the previous
    // row and makes sure that a key without a column ends up null.
    freeValues(keys);
    int titled = 0;
    for (keyList* k = keys; k->key != nullptr; k++)
        titled += k->position != -1 ? 1 : 0;

    char* cursor = line;
    int column = 0;
    bool valid = true;
    while (valid) {
        char* value = line != nullptr ? getNextValue(&cursor) : nullptr;
        // A null value can mean the end of the row or a failed scan, and only kxerrno tells them
        // apart. For a null line the scanner was not called, so kxerrno may be left over from
        // elsewhere and is not consulted.
        if (value == nullptr) {
            // An unclosed group is a broken value, not the end of the row.
            valid = kxerrno == KXE_NO_ERROR || line == nullptr;
            break;
        }
        keyList* row = keys;
        // Finds the key by column number. With three titled columns the positions are 0 to 2, so a
        // fourth value looks for position 3, finds no row and makes the line invalid.
        while (row->key != nullptr && row->position != column)
            row++;
        if (row->key == nullptr) {
            valid = false;
            break;
        }
        // The empty text keeps a "-" apart from a key that has no column at all, whose value stays
        // null.
        row->val = putstr_(strcmp(value, "-") == 0 ? "" : value);
        if (row->val == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            valid = false;
            break;
        }
        column++;
    }
    // Catches rows that are too short: two values under three titles leave column at 2 and titled
    // at 3. Freeing everything means that the caller never sees a half-filled row.
    if (!valid || column != titled) {
        freeValues(keys);
        return -1;
    }
    return 0;
}

int readHvalues(keyList* keys, char* line, FILE* fp, const char* fileName, int* lineNum,
                int exact, const char* sectionName) {
    static const char fname[] = "readHvalues";
    const char* file = orEmpty(fileName);
    const char* section = orEmpty(sectionName);
    // The End test stands at the bottom of the loop, so the line passed in must be the first KEY =
    // value line and not the End line itself.
    while (line != nullptr) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        std::string key = word != nullptr ? word : "";
        // "NAME=abc" is scanned as one word, so the key is cut at the sign; in "NAME = abc" the
        // blank has already ended it.
        if (size_t eq = key.find('='); eq != std::string::npos)
            key.resize(eq);
        // The first "=" of the whole line separates key and value, so later ones belong to the
        // value: "DESCRIPTION = a=b" stores "a=b".
        char* eq = jop_strchr(line, '=');
        if (eq == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line",
                      fname, file, counter(lineNum), key.c_str(), section);
            noteConfWarning();
        } else {
            const char* start = eq + 1;
            while (*start == ' ' || *start == '\t')
                start++;
            std::string value = start;
            if (value.empty()) {
                kx_syslog(LOG_ERR, "%s: %s(%d): null value after keyword %s, section %s ignoring the line",
                          fname, file, counter(lineNum), key.c_str(), section);
                noteConfWarning();
            } else {
                // The last closing parenthesis is the one that counts, so "(a (b) c)" gives "a (b)
                // c", and text behind it is dropped. Without a closing one the rest of the line is
                // kept.
                if (value[0] == '(') {
                    value.erase(0, 1);
                    if (const char* close = jop_strrchr(value.c_str(), ')'))
                        value.resize(static_cast<size_t>(close - value.c_str()));
                }
                // putValue makes the same lookup, but testing here first means that a failure of
                // putValue below can only be lack of memory, which ends the read, while a bad
                // keyword costs just its line.
                if (LiC_checkKeywords(keys, key.c_str()) < 0) {
                    kx_syslog(LOG_ERR, "%s: %s(%d): bad keyword %s in section %s, ignoring the line",
                              fname, file, counter(lineNum), key.c_str(), section);
                    noteConfWarning();
                } else if (putValue(keys, key.c_str(), value.c_str()) < 0) {
                    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                    freeValues(keys);
                    kxerrno = KXE_NO_MEMORY;
                    return -1;
                }
            }
        }
        // When the file ends here the stored values are not freed, so the caller has to release
        // the table after a -1 as well.
        line = getNextLineC_(fp, lineNum, 1);
        if (line == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, file,
                      counter(lineNum), section);
            noteConfWarning();
            return -1;
        }
        if (isSectionEnd(line, fileName, lineNum, sectionName))
            break;
    }
    if (!exact || keys == nullptr)
        return 0;
    bool missing = false;
    // The loop goes on after the first gap so that one run reports every missing key. A key given
    // as "-" holds the empty text and counts as present; a key whose line was skipped as bad does
    // not.
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (k->val != nullptr)
            continue;
        kx_syslog(LOG_ERR, "%s: %s(%d): required keyword %s is missing in section %s, ignoring the section",
                  fname, file, counter(lineNum), k->key, section);
        noteConfWarning();
        missing = true;
    }
    if (missing) {
        freeValues(keys);
        return -1;
    }
    return 0;
}

int putValue(keyList* keys, const char* key, const char* value) {
    int row = LiC_checkKeywords(keys, key);
    if (row < 0)
        return -1;
    // The copy is made before the old value is freed, so a failed allocation leaves the row as it
    // was. When a section names a key twice, the later value replaces the earlier one.
    char* copy = putstr_(value != nullptr && strcmp(value, "-") == 0 ? "" : value);
    if (copy == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    free(keys[row].val);
    keys[row].val = copy;
    return 0;
}

int LiC_checkKeywords(keyList* keys, const char* key) {
    if (keys == nullptr || key == nullptr)
        return -1;
    for (int i = 0; keys[i].key != nullptr; i++) {
        if (strcasecmp(keys[i].key, key) == 0)
            return i;
    }
    return -1;
}

void freeKeyList(keyList* keys) {
    // Values are set to null after the free, so calling this twice on one table does no harm.
    for (keyList* k = keys; k != nullptr && k->key != nullptr; k++) {
        if (k->position == -1)
            continue;
        free(k->val);
        k->val = nullptr;
    }
}

char* getNextValue(char** line) {
    return getNextValueQ_(line, '(', ')');
}

int checkSectionIntegrity(FILE* fp, int* lineNum, char** sectionName) {
    if (fp == nullptr)
        return 1;
    // The name of the section being read, empty between sections. The first fault is kept in
    // broken and stops the loop, so the name and line counter reported belong to it.
    std::optional<std::string> open;
    std::optional<std::string> broken;
    char* line;
    while (!broken && (line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        // A Begin inside an open section means that the open one never ended: "Begin A" followed
        // by "Begin B" reports A, not B.
        if (LeadWords begin = leadWords(line, "begin"); begin.matched) {
            if (open)
                broken = open;
            else
                open = begin.next;
            continue;
        }
        LeadWords end = leadWords(line, "end");
        // An End without a name closes nothing here, although isSectionEnd would accept it. "Begin
        // A" followed by a bare "End" leaves A open and reports it at the next Begin or at the end
        // of the file.
        if (!end.matched || !end.next)
            continue;
        // "End B" with nothing open reports B, while "End B" inside A reports A. Case is ignored,
        // so "Begin hosttype" and "End HostType" match.
        if (!open)
            broken = end.next;
        else if (strcasecmp(open->c_str(), end.next->c_str()) == 0)
            open.reset();
        else
            broken = open;
    }
    // A section still open when the lines run out is broken too.
    if (!broken && open)
        broken = open;
    if (!broken)
        return 1;
    if (sectionName != nullptr)
        *sectionName = putstr_(broken->c_str());
    return 0;
}

int putInLists(const char* name, adminList* list, int* capacity, const char* context) {
    static const char fname[] = "putInLists";
    if (name == nullptr || list == nullptr || capacity == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    struct passwd* pw = getpwqaluser_(name);
    // An unknown name is only noted, and only when tracing is on: it is still added below, with -1
    // for both ids.
    if (pw == nullptr && dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: <%s> is not a valid user on this host", fname, name);
    if (isInlist(list->names, name, list->count)) {
        kx_syslog(LOG_WARNING, "%s: Duplicate user name <%s> %s; ignored", fname, name,
                  orEmpty(context));
        return 0;
    }
    // A caller that handed in no room gets some, rather than a write past the end.
    if (list->count >= *capacity && !growAdminList(list, capacity))
        return -1;
    char* copy = putstr_(name);
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        emptyAdminList(list, capacity);
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    // The three arrays are parallel, one index for each administrator, and the count rises only
    // when all three entries are written.
    list->uids[list->count] = pw != nullptr ? (int)pw->pw_uid : -1;
    list->gids[list->count] = pw != nullptr ? (int)pw->pw_gid : -1;
    list->names[list->count] = copy;
    list->count++;
    // Growing right after the append leaves a free slot for the next name: with capacity 2, the
    // second name brings the count to 2 and the arrays to 4. If this growth fails, the name just
    // added is lost with the rest of the list, so a -1 always means an empty list.
    if (list->count >= *capacity && !growAdminList(list, capacity))
        return -1;
    return 0;
}

int isInlist(char** texts, const char* name, int count) {
    // A null array is accepted, which lets callers ask before the first entry has been allocated.
    // Null entries are passed over.
    for (int i = 0; texts != nullptr && name != nullptr && i < count; i++) {
        if (texts[i] != nullptr && strcmp(texts[i], name) == 0)
            return 1;
    }
    return 0;
}
