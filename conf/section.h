// The section grammar of the shared file, the cluster file and the other
// section-structured configuration files: Begin/End lines, column sections with
// a title line, keyword sections of KEY = value lines, and the keyword table
// and administrator list the section readers fill.
#pragma once

#include <cstdio>

struct condConf;

// One row of a section's keyword table. A table is an array ended by a row
// whose key is null; a reader declares its keys in a fixed order and addresses
// the rows by index. Values belong to the table: every function here frees a
// row's value before replacing it, and the reader frees them after using a row
// (freeKeyList).
struct keyList {
    const char* key;  // keyword or column title, matched without regard to case
    char* val;        // heap copy of the value read; null when not given
    int position;     // column of the key in the title line; -1 when not named
};

// The names of an administrator section with their user and group ids (-1 when
// the name is no user of this host). The caller allocates the three arrays
// with a capacity that it keeps in an int and passes by address.
struct adminList {
    int count;
    int* uids;
    int* gids;
    char** names;
};

// ---- Finding sections ---------------------------------------------------------
// Each returns the text after the word "Begin" on the next line whose first
// word is "begin" (any case); its first word is the section's name (nothing:
// a Begin without a name). The text lives in the line reader's buffer until
// the next read. Null at the end of the file.

// Lines read with comments removed; other lines are skipped silently.
char* getBeginLine(FILE* fp, int* lineNum);
// The same, logging every skipped line whose first word does not start with "#".
char* getBeginLineWarning(FILE* fp, int* lineNum, const char* fileName);
// For files that may start with "#include" lines. Lines are read as they stand
// (so the returned text may end in a comment) with their continuations joined.
// An "#include" line is handed back whole while the file is not an included
// one (inIncludedFile 0) and *seenBegin is still 0; elsewhere it is logged,
// skipped and sets *badInclude to 1. A Begin line sets *seenBegin to 1.
char* getBeginLineFilterInclude(FILE* fp, int* lineNum, int* seenBegin, const char* fileName,
                                int inIncludedFile, int* badInclude);

// The same over a conditional configuration file (conf/cond_conf.h), its
// lines read with comments removed and joined; every skipped line that has a
// word is logged. Null for a null handle.
char* getBeginLine_conf(condConf* conf, int* lineNum);

// ---- Ending and skipping sections ----------------------------------------------
// 1 when the line's first word is "end" (any case), whatever follows; a
// missing or different section name after it is logged and sets the
// environment variable QAL_CONF_WARNING to "y". 0 otherwise (also for null).
int isSectionEnd(char* line, const char* fileName, int* lineNum, const char* sectionName);
// Reads up to and including the next End line, logging a premature end of the
// file and a missing or different name after End.
void doSkipSection(FILE* fp, int* lineNum, const char* fileName, const char* sectionName);
// The same over a conditional configuration file.
void doSkipSection_conf(condConf* conf, int* lineNum, const char* fileName, const char* sectionName);

// ---- Column sections --------------------------------------------------------------
// Matches a title line against the table: every word must name a key (any
// case) not named before, and with exact set every key must be named. Sets
// every row's position (-1 for keys the line does not name). 1 when the line
// is valid, else 0.
int keyMatch(keyList* keys, char* line, int exact);
// Splits a row into the titled columns: value i goes to the row at position i,
// "-" stores the empty text. 0 when the values fill exactly the titled
// columns; -1 otherwise, with every value freed.
int mapValues(keyList* keys, char* line);

// ---- Keyword sections ----------------------------------------------------------------
// Reads a keyword section from its current line (already read) up to its End
// line: KEY = value lines, a value in parentheses taken without them. Bad lines
// are logged and skipped. 0; -1 at a premature end of the file (the values
// stored so far stay) or, with exact set, when a key got no value (every value
// then freed).
int readHvalues(keyList* keys, char* line, FILE* fp, const char* fileName, int* lineNum,
                int exact, const char* sectionName);
// Stores a copy of the value ("-" gives the empty text) for the key. 0; -1 for
// a key the table does not hold, or with kxerrno 23 when memory ran out.
int putValue(keyList* keys, const char* key, const char* value);
// Index of the row whose key equals the key without regard to case; -1 when
// none (also for a null argument).
int LiC_checkKeywords(keyList* keys, const char* key);
// Frees and clears the value of every row whose position is not -1.
void freeKeyList(keyList* keys);

// Next value of a row: a word, or a group in parentheses (its words joined by
// single blanks). Null at the end, or with kxerrno set when the group has no
// closing parenthesis (68) or memory ran out (23).
char* getNextValue(char** line);

// ---- Included files -------------------------------------------------------------------
// 1 when every section of the file is whole (also for a null file); 0 with a
// heap copy of the first broken section's name in *sectionName (the caller
// frees it). Reads to the end: the caller rewinds and resets its counter.
int checkSectionIntegrity(FILE* fp, int* lineNum, char** sectionName);

// ---- Administrator lists -----------------------------------------------------------------
// Appends a name with its user and group ids (-1 for a name that is no user
// here); a name already in the list is refused with a warning naming context.
// The arrays double when the count reaches *capacity. 0; -1 with kxerrno 23
// when memory ran out, the list then freed and emptied.
int putInLists(const char* name, adminList* list, int* capacity, const char* context);
// 1 when the name equals (case-sensitive) one of the first count texts.
int isInlist(char** texts, const char* name, int count);
