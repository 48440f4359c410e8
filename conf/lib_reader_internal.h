// What the configuration library's own readers of the shared and cluster
// files share: the library's resource table, host-name resolution, number
// reading, and one reader of column sections (title line, then rows). These
// steps share names with the daemon's readers, so they live in dok::lib.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/toolkit.h"
#include "conf/records.h"
#include "conf/section.h"

struct auditClusterConf;

namespace dok::lib {

// The library's resource table with its host types and models: what the last
// kx_readshared read, and what the cluster-file readers look resources up in.
// Its room is sizeofRes rows.
extern kxInfo libInfo;

// Row of the first of libInfo.nRes rows named exactly name (with case), or -1.
int findResource(const char* name);
// Makes room for one more row, doubling the table when it is full. False
// when memory ran out (nothing changed).
bool roomForResource();

// The official name of a host name in *official: through the name service
// when it is set up, else the name itself. False when the name does not
// resolve.
bool officialHostName(const char* name, std::string* official);

// The integer a text starts with (strtol's reading, held to the int range);
// 0 for null or a text without one.
int intValue(const char* text);

// Opens a configuration file for reading; null when it cannot be opened or
// is no regular file (a FIFO would hold the reader).
UniqueFile openConfFile(const char* path);

// Where the lines of a section come from.
using LineSource = std::function<char*(int* lineNum)>;

// The rules of one column section (a title line, then rows up to End).
struct ColumnSpec {
    const char* fname;            // function name in the messages
    const char* section;          // section name for End lines and skips
    const char* firstEofWord;     // section word of a premature end before the title
    int emptyLevel;               // level of emptyText, when it is given
    const char* emptyText;        // logged for an End line right after Begin, or null
    const char* horizontalWord;   // section word of the horizontal-form message
    bool skipHorizontal;          // a horizontal section is skipped (else left)
    int exact;                    // the title line must name every key
    const char* titleError;       // text after "%s: %s(%d): " for a refused title
    const char* titleEcho;        // when given, a refused title is also logged as "<this>: <title>"
    const char* rowError;         // the same for a row whose values do not fit
    const char* rowsEofWord;      // section word of a premature end among the rows
    bool validAtRowsEof;          // the section counts as valid when the file ends
};

// What a reader of one column section adds to its rules.
struct ColumnHooks {
    // Reads a first line holding "=" as a keyword section instead of refusing
    // it; its result is the section's.
    std::function<bool(char* line)> horizontal;
    // Looks at a title line the key table accepted; false skips the section.
    std::function<bool(keyList* keys, char* title)> titleOk;
    // Takes one row whose values fit the title; false ends the section as
    // invalid.
    std::function<bool(keyList* keys)> row;
};

// Reads one column section from the line after Begin; the values are freed
// after every row. True when the section counts as valid.
bool readColumnSection(FILE* fp, int* lineNum, const char* path, const LineSource& next,
                       keyList* keys, const ColumnSpec& spec, const ColumnHooks& hooks);

// The line source of shared-file sections: misplaced "#include" lines are
// logged and skipped.
LineSource sharedFileLines(FILE* fp, const char* path, int inInclude);
// The line source of cluster-file sections: comments removed.
LineSource clusterFileLines(FILE* fp);

// Logs "%s: %s(%d): Premature EOF in section %s".
void prematureEof(const char* fname, const char* path, int lineNum, const char* section);

// The cluster-file sections of the library (Parameters and ResourceMap) and
// the ResourceMap row handler, which the Host section and the built-in maps
// also use. doResourceMap: 0 read, -1 refused or out of memory. doresourcemap:
// 0 recorded, 1 refused, -1 out of memory; it frees the row's values.
bool do_Clparams(FILE* fp, const char* path, int* lineNum);
int doResourceMap(FILE* fp, const char* path, int* lineNum);
int doresourcemap(keyList* keys, const char* path, int* lineNum);
// Records the instances of a location text in the cluster-file record; 0 or -1.
int addResourceMap(const char* name, const char* location, const char* file, int lineNum);

// The Cluster section of the shared file (fills sConf's names and servers).
bool do_Clusters(FILE* fp, int* lineNum, const char* path, int inInclude);

// Reads NUV_PREDEFINED_RESOURCES of genParams_ into the built-in map once per
// process.
void readPredefinedOnce();

// Frees the shared resources of the cluster-file record.
void freeSharedResources();

// The audit's readers (kxAuditReadSharedHook, kxAuditReadClusterHook): the
// cluster names of kx_readshared, and kx_readcluster with the resources of
// the shared file read last, with the cluster named after the file.
int auditReadShared(const char* path, char*** clusterNames);
const auditClusterConf* auditReadCluster(const char* path);

}  // namespace dok::lib
