// The environment file (qal.conf, nuv.conf), the sudoers files and the process
// environment, read once per process into the parameter tables.
#pragma once

#include "base/seams.h"

#include <functional>

// confParam, genParams_, sudoParams_, nuvEnabled, kxTmpDir_ and confFullPath
// are declared there.
#include "base/params.h"

// Reads the environment file and the process environment into genParams_ (once
// per process) and into the caller's table. 0 on success, -1 with kxerrno set.
int initenv_(confParam* params, const char* envDir);

namespace dok {
// Installs what the configuration library gives the layers below it (the log
// owner's look-up); initenv_ calls it first. Idempotent.
void confInit_(void);
}  // namespace dok

// Makes a twin pair agree, the second slot winning: when the winner has a value
// the loser's is replaced by a copy of it, else when the loser has one the
// winner receives a copy. 0, or -1 for a null slot or no memory.
int replaceQalByNuv(char** loser, char** winner);
namespace dok {
// Makes a QAL_/NUV_ pair of genParams_ agree: the NUV_ row wins while the
// platform layer is enabled, the QAL_ row otherwise (replaceQalByNuv). 0, or -1
// when memory ran out.
int copyTwinParamByMode(int qalRow, int nuvRow);
}  // namespace dok

// genParams_ has been filled by a successful initenv_.
extern int confInitDone;
// Set by initenv_ just before it calls readconfenv_, which reads and clears it:
// the environment file is then searched for even when a directory is given.
extern int confSearchFlag;
// Set by kx_readconfenv around its call: readconfenv_ then takes QAL_ENABLE_NUV
// from the first row of its first table instead of genParams_.
extern int readEnableNuvOnly;
// Line number of the first bad line of the last file read (0: none).
extern int errLineNum_;
// System error of the failed opening of qal.conf; 0 once nuv.conf was read.
extern int errOfOpenQalConf;
// Heap copy of the domain suffixes the name service strips, or null.
extern char* stripDomains_;
// The NUV_ keys that qal.conf may set although they carry the NUV_ prefix
// (null-ended).
extern const char* const qal_nuv_params[];


// Reads the environment files (path: their directory or null) or one sudoers
// file (path: "<confEtcDir_>/qal.sudoers" or ".../nuv.sudoers") into the two
// tables (either may be null), which must hold no value yet (else kxerrno 3).
// Every good line is stored even after a bad one; the first bad line's error
// and -1 are the result, its number in errLineNum_. A file that cannot be
// opened leaves its path in confFullPath. A sudoers path always gives 0.
int readconfenv_(confParam* table1, confParam* table2, const char* path);

// Reads the environment files into the caller's table only; QAL_ENABLE_NUV is
// read into a private row and decides nuvEnabled. Result of readconfenv_.
int kx_readconfenv(confParam* table, const char* dir);

// Stores a copy of the value (the empty text for null) in every row of the
// table (null: genParams_) named key, replacing what was there. 1, or 0 when
// memory ran out.
int setConfEnv2(const char* key, const char* value, confParam* table);
// Replaces the value of key in genParams_ by a copy, or clears it for a null
// value. 0, or -1 for a null or unknown key or no memory.
int setConfParam(const char* key, const char* value);
// 1 when genParams_ has the key: buf receives its value (empty when unset or
// when it does not fit in size - 1 characters). 0 for an unknown key or a null
// key or buffer.
int getConfParam(const char* key, char* buf, int size);

// Frees and clears every value of genParams_ and sudoParams_; genParams_ then
// counts as not filled, so a later initenv_ reads the files again. 0.
int cleanupConfParams4Base(void);
// Frees the cached paths of the two environment files; 0.
int free4initVar(void);

// The temporary directory, chosen once: QAL_TMPDIR when it names a directory,
// else the TMPDIR environment variable when it does, else "/tmp". The text
// belongs to the library.
char* getTempDir_(void);
// The path of qal.conf, chosen once per process: in the directory the
// QAL_ENVDIR environment variable names when it is set (not empty); else dir
// when the file exists there, else confEtcDir_. *path points to the library's
// copy. 0, or -1 with kxerrno 23, or 24 when QAL_ENVDIR names a directory
// without the file (confFullPath then holds the path looked for, errno why).
int getQalConfPath_(const char* dir, char** path);
// The path of nuv.conf, chosen once: in the directory the NUV_ENVDIR
// environment variable names when it is set (not empty), else the one
// NUV_CONFDIR names when that is set; else the first directory holding the
// file among QAL_NUV_ENVDIR of genParams_ and dir; else confEtcDir_. 0, or -1
// with kxerrno 24 when the directory the variable names lacks the file
// (confFullPath then holds the path looked for, errno why).
int getNuvConfPath_(const char* dir, char** path);

// Line syntax of the environment and sudoers files: KEY=VALUE or KEY="A VALUE"
// or KEY=. 0 with key and value pointing into buffers that the next line
// reuses, or -1 with kxerrno 25 (line too long) or 68 (syntax).
int parseConfLine(char* line, char** key, char** value);
namespace dok {
// Stores the lines that nextLine hands out (it advances the line counter it
// is given; null at the end), each parsed by parseConfLine, into the two
// tables: keys starting with skipPrefix (when given) and keys neither table
// holds are passed over; without overwrite a row that has a value keeps it.
// seen (when set) is shown every good key and value first. Every good line is
// stored even after a bad one; the first bad line's error and -1 are the
// result, its number in errLineNum_. -1 with kxerrno 23 when memory ran out.
int storeConfLines(const std::function<char*(int*)>& nextLine, confParam* table1, confParam* table2,
                   const char* skipPrefix, int overwrite,
                   const std::function<void(const char*, const char*)>& seen);
}  // namespace dok
// Reads one file into the two tables, ignoring keys that start with skipPrefix
// (when given) and keys neither table holds; later lines overwrite earlier ones.
int readConfFile(confParam* table1, confParam* table2, const char* path,
                 const char* skipPrefix);
// Stores a copy of value (empty for null) in every row named key; without
// overwrite a row that has a value stops the walk and keeps it. 0, or -1 with
// kxerrno 23. A null key or table does nothing.
int storeConfValue(const char* key, const char* value, confParam* table, int overwrite);
namespace dok {
// Replaces the value in *slot by a copy of the text (the empty text for null).
// 0, or -1 with kxerrno 23 and the old value kept.
int replaceParamValue(char** slot, const char* text);
}  // namespace dok
int isParamInTable(const char* key, const confParam* table);
int isQalNuvParam(const char* key);
// The process environment over the table: a set variable replaces the row's
// value. NUV_ rows are skipped while nuvEnabled is 0. 0, or -1 with kxerrno 23.
int overrideParamsFromEnv(confParam* table);
// Makes the QAL_/NUV_ twin rows of genParams_ agree, the NUV_ side winning
// (platform layer enabled) or the QAL_ side winning.
int copyTwinParamsNuv(void);
int copyTwinParamsQal(void);

namespace dok {
// Frees every value and cached choice of the environment reader and of the
// mode flags and restores their first state, as in a new process. For tests.
void resetEnvFileState(void);
}  // namespace dok
