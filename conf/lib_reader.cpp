// The configuration library's resource table, host-name resolution for its
// readers, and the one reader of column sections they all use.
#include "conf/lib_reader_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "base/lines.h"
#include "base/log.h"
#include "base/seams.h"
#include "base/str_util.h"
#include "conf/shared_reader.h"

// Reads title-and-rows sections of configuration files and keeps the growable resource table that
// look-ups search. A caller opens the file with openConfFile, wraps the stream in one of the two
// line sources and hands it to readColumnSection with a key table, rules and hooks. The line
// source and the reader advance the same line counter, so messages name the line just read.
// libInfo and sizeofRes are shared state: findResource searches the rows in use, and
// roomForResource must succeed before a row is added.
char* (*kxOfficialHostNameHook)(const char*, char*, int) = nullptr;

namespace dok::lib {

kxInfo libInfo;

int findResource(const char* name) {
    if (name == nullptr || libInfo.resItems == nullptr)
        return -1;
    for (int i = 0; i < libInfo.nRes; i++) {
        if (strcmp(libInfo.resItems[i].name, name) == 0)
            return i;
    }
    return -1;
}

// Capacity starts at 1000 rows and doubles: with nRes 1000 and sizeofRes 1000 the table grows to
// 2000. Growth may move the table, so pointers to its rows must not be kept across a call.
bool roomForResource() {
    if (libInfo.resItems != nullptr && libInfo.nRes < sizeofRes)
        return true;
    int rows = sizeofRes > 0 ? sizeofRes * 2 : 1000;
    auto* grown = static_cast<resItem*>(myrealloc(libInfo.resItems, sizeof(resItem) * (size_t)rows));
    if (grown == nullptr)
        return false;
    // Reallocation leaves the added tail uninitialised; clearing it makes new rows start as zeros.
    memset(grown + libInfo.nRes, 0, sizeof(resItem) * (size_t)(rows - libInfo.nRes));
    libInfo.resItems = grown;
    sizeofRes = rows;
    return true;
}

bool officialHostName(const char* name, std::string* official) {
    if (name == nullptr)
        return false;
    // The name service is the communication library's: a program that has
    // not run its init (commInit_) has none, and every name stands for itself.
    if (kxOfficialHostNameHook == nullptr) {
        *official = name;
        return true;
    }
    // Large enough for any name the resolver gives back, so that a long name
    // is seen whole and refused rather than cut into another.
    std::vector<char> buf(1024);
    if (kxOfficialHostNameHook(name, buf.data(), (int)buf.size()) == nullptr)
        return false;
    *official = buf.data();
    return true;
}

int intValue(const char* text) {
    if (text == nullptr)
        return 0;
    // strtol reports overflow through errno; restoring it keeps the caller's earlier error intact.
    int saved = errno;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    errno = saved;
    // Where long is 64 bits, "3000000000" parses in full and would change value in the cast; here
    // it becomes INT_MAX.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

UniqueFile openConfFile(const char* path) {
    struct stat st;
    bool notRegular = false;
    int fd = openRegularFile(path, &st, &notRegular);
    if (fd < 0)
        return nullptr;
    UniqueFile fp(fdopen(fd, "r"));
    // A successful fdopen hands the descriptor to the stream; after a failure it is still ours to
    // close.
    if (!fp)
        close(fd);
    return fp;
}

void prematureEof(const char* fname, const char* path, int lineNum, const char* section) {
    kx_syslog(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, path, lineNum, section);
}

// The returned source holds the bare stream and path pointers, so both must outlive it.
LineSource sharedFileLines(FILE* fp, const char* path, int inInclude) {
    return [fp, path, inInclude](int* lineNum) {
        int badInclude = 0;
        return getNextLineFilterInclude(fp, lineNum, 0, path, inInclude, &badInclude);
    };
}

LineSource clusterFileLines(FILE* fp) {
    return [fp](int* lineNum) { return getNextLineC_(fp, lineNum, 1); };
}

// The horizontal and titleOk hooks may be empty, but row must be set because it is called
// untested.
bool readColumnSection(FILE* fp, int* lineNum, const char* path, const LineSource& next,
                       keyList* keys, const ColumnSpec& spec, const ColumnHooks& hooks) {
    char* line = next(lineNum);
    if (line == nullptr) {
        prematureEof(spec.fname, path, *lineNum, spec.firstEofWord);
        return false;
    }
    if (isSectionEnd(line, path, lineNum, spec.section)) {
        if (spec.emptyText != nullptr)
            kx_syslog(spec.emptyLevel, "%s: %s(%d): %s", spec.fname, path, *lineNum, spec.emptyText);
        return false;
    }
    // An equals sign anywhere in the first line selects the horizontal form, before the line is
    // tried as a title.
    if (strchr(line, '=') != nullptr) {
        if (hooks.horizontal)
            return hooks.horizontal(line);
        kx_syslog(LOG_ERR,
                  "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
                  "format; section ignored",
                  spec.fname, path, *lineNum, spec.horizontalWord);
        if (spec.skipHorizontal)
            doSkipSection(fp, lineNum, path, spec.section);
        return false;
    }
    if (!keyMatch(keys, line, spec.exact)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): %s", spec.fname, path, *lineNum, spec.titleError);
        if (spec.titleEcho != nullptr)
            kx_syslog(LOG_ERR, "%s: %s", spec.titleEcho, line);
        doSkipSection(fp, lineNum, path, spec.section);
        return false;
    }
    if (hooks.titleOk && !hooks.titleOk(keys, line)) {
        doSkipSection(fp, lineNum, path, spec.section);
        return false;
    }
    while ((line = next(lineNum)) != nullptr) {
        if (isSectionEnd(line, path, lineNum, spec.section)) {
            freeKeyList(keys);
            return true;
        }
        // A row that does not fit is logged and passed over; the section can still end as valid.
        if (mapValues(keys, line) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): %s", spec.fname, path, *lineNum, spec.rowError);
            continue;
        }
        bool go = hooks.row(keys);
        // Values are freed even when the hook refuses the row, so the hook must copy whatever it
        // wants to keep.
        freeKeyList(keys);
        // Nothing is skipped here: the stream stays just after the refused row, not after the End
        // line.
        if (!go)
            return false;
    }
    prematureEof(spec.fname, path, *lineNum, spec.rowsEofWord);
    return spec.validAtRowsEof;
}

}  // namespace dok::lib
