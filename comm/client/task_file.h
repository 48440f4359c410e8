// Task lists: commands declared fit for remote execution (remote tasks, each
// with an optional resource requirement) or bound to the local host (local
// tasks), read from the system, cluster and user task files into two tables,
// looked up, edited in memory, and read and written for editing tools.
#pragma once

#include "base/seams.h"

#include "base/containers/hash_table.h"

// The process-wide tables, filled on first use. Key: task name; data: heap
// copy of the task's requirement, or null when it has none.
extern hTab rtask_table;
extern hTab ltask_table;

// An entry is "name" or "name<separator>requirement"; the separator is "/",
// or the first character of the QAL_TRS environment variable when it is set.
// Only the first separator splits; an entry that ends in it has no requirement.
//
// The kx_ operations load the tables first when needed: the environment file,
// then "<QAL_CONFDIR>/qal.task", "<QAL_CONFDIR>/qal.task.<cluster>" and
// "$HOME/.qaltask", each when readable, each adding to and removing from what
// the earlier ones declared. A file whose only faults are bad entries counts
// as read (its other entries apply). A load that reads no file without error
// fails with KXE_BAD_TASK_FILE; then kx_eligible answers 0 and the others -1.
// None of them is thread-safe, and none logs.

// 1 when the command may run remotely: with mode 2 every command that is not
// a local task, with any other mode only remote tasks. resreq (at least 512
// bytes) receives the remote task's requirement (at most 511 characters) or
// becomes empty. Unless QAL_TRS is set the command's directory is dropped
// first.
int kx_eligible(const char* cmd, char* resreq, int mode);

// The requirement of the command as a remote task, in a library buffer the
// next call replaces (empty when it has none); null when it is no remote task.
char* kx_resreq(const char* cmd);

// Adds or replaces a remote task. A requirement must first be accepted by the
// daemon (expSyntax_); one that is not leaves the table as it was. 0, or -1.
int kx_insertrtask(const char* entry);
// Adds or replaces a local task. 0, or -1.
int kx_insertltask(const char* entry);
// Removes a task (a requirement in the entry is ignored). 0, or -1 with
// kxerrno KXE_BAD_ARGUMENTS when it is not listed.
int kx_deletertask(const char* entry);
int kx_deleteltask(const char* entry);

// Stores in *list a null-ended array of the table's entries ("name" or
// "name<separator>requirement"), sorted by strcmp when sortFlag is not 0, and
// answers their number. The array and its texts belong to the library and
// stay valid only until the next list call of any table. An empty table
// answers 0 and leaves *list untouched. -1 when the tables cannot be loaded.
int kx_listrtask(char*** list, int sortFlag);
int kx_listltask(char*** list, int sortFlag);
int listtask_(char*** list, hTab* table, int sortFlag);

// Applies one task file to the tables: "+" entries are inserted into the
// section's table, "-" entries deleted from it; with keepRemovals a "-" entry
// the table does not hold goes into the section's removal table instead, and
// a later "+" entry takes the name out of the removal table again (the last
// line for a name wins). A bad entry (a sign without an entry, an unreadable
// quoted entry, an empty name) is skipped and the lines after it still apply;
// the result is then -1 with kxerrno KXE_BAD_RESREQ. A broken structure stops
// the reading, keeping what was applied: -1 with kxerrno KXE_FILE_FAILED
// (cannot open), KXE_BAD_TASK_FILE (a line outside a section that opens none,
// a section left open) or KXE_BAD_RESREQ (a bad "End" line). 0 otherwise.
int readtaskfile_(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                  hTab* remoteTable, int keepRemovals);

// Writes a task file from the four tables (all must exist): a LocalTasks
// section with "+ name" lines then "- name" lines, an empty line, and a
// RemoteTasks section with "+ \"entry\"" lines then "- name" lines, each list
// sorted. Every line is one that readtaskfile_ reads back as its entry: a
// remote entry that the usual form would change is written in the other form
// (bare, or quoted); an entry that no line can hold (a local entry with white
// space, a "#" or a final backslash; a remote one with white space other than
// single blanks between words, or with quotes the reader cannot take apart)
// fails the whole write with KXE_BAD_ARGUMENTS. A name both in a table and in
// its removal table is written as added only, as a reader takes it. The file
// is replaced as a whole, keeping its mode (0644 for a new file), so a failure
// leaves the old file. 0, or -1 with kxerrno KXE_FILE_FAILED
// (KXE_BAD_ARGUMENTS for a missing table or path, or an entry as above).
int writetaskfile_(const char* path, hTab* localRemovals, hTab* remoteRemovals, hTab* localTable,
                   hTab* remoteTable);

// Adds or replaces one entry of a table. 0, or -1 with kxerrno KXE_NO_MEMORY,
// or KXE_BAD_ARGUMENTS for an entry without a name ("", "/req").
int inserttask_(const char* entry, hTab* table);
// Removes one entry. 0, or -1 with kxerrno KXE_BAD_ARGUMENTS when absent.
int deletetask_(const char* entry, hTab* table);

// Asks the daemon whether the requirement (a single blank for null) is
// valid. 0 when accepted, else -1 with kxerrno set.
int expSyntax_(const char* resreq);

// Frees both tables with their entries and the last list; the next kx_
// operation loads the task files again. 0.
int cleanupTaskTabs(void);
