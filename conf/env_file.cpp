// The environment file, the sudoers files and the process environment, read
// into the parameter tables once per process by initenv_.
#include "conf/env_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/mem_units.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "conf/lib_reader_internal.h"
#include "conf/mode.h"
#include "conf/ports.h"
#include "base/user_identity.h"

// Fills the shared parameter tables genParams_ and sudoParams_ in a fixed order: initenv_ reads
// qal.conf, then nuv.conf while nuvEnabled holds, and lays the process environment over both.
// finishInit then reads the sudoers files, copies values between the QAL_ and NUV_ twins and
// applies the settings that depend on them. The order matters because qal.conf can switch the
// platform layer off and can name the directory of nuv.conf. File lines pass through
// storeConfLines to parseConfLine and storeConfValue, and table values are heap strings that
// replaceParamValue swaps. Once confInitDone is set, later initenv_ calls fill only the caller's
// table, until the cleanup functions empty the tables and path caches.
int confInitDone = 0;
// A one-shot request: readconfenv_ takes the value and clears it at once, so it must be set again
// before each read that should search for the files.
int confSearchFlag = 0;
// Set by kx_readconfenv while it reads: QAL_ENABLE_NUV is then taken from row 0 of the first table
// instead of from genParams_.
int readEnableNuvOnly = 0;
// Line number of the first bad line in the file read last; 0 when every line parsed.
// storeConfLines clears it at its start.
int errLineNum_ = 0;
// The errno of a qal.conf that could not be opened; cleared again when nuv.conf is then read
// without error.
int errOfOpenQalConf = 0;
// Must be null or heap memory, because resetEnvFileState frees it.
char* stripDomains_ = nullptr;
// Called by finishInit once the parameters are final; null skips it and a negative result fails
// the initialisation.
int (*kxEnvLoadedHook)(void) = nullptr;
// Called after the environment files were read without error, with the same two tables; its result
// becomes that of readconfenv_.
int (*kxConfFromMasterHook)(confParam*, confParam*) = nullptr;
const char* confEtcDir_ = "/etc";

// The NUV_ keys that qal.conf may set; dropForeignNuvKeys clears any other. The closing null ends
// the loop in isQalNuvParam.
const char* const qal_nuv_params[] = {
    "NUV_PREDEFINED_RESOURCES",
    "NUV_WORKDIR",
    "NUV_DAEMONS_CPUS",
    "NUV_DEFINE_NCPUS",
    "NUV_SLAVE_CTRL_REMOTE_HOST",
    "NUV_ZEB_SWAP_REPORT",
    "NUV_DISABLE_UNRESOLVABLE_HOST",
    "NUV_ESDOK_TIMEOUT",
    "NUV_ENABLE_AUTO_DAEMON_SHUTDOWN",
    nullptr,
};

namespace {

// Counts the terminating null, so the longest path that fits has 255 characters.
constexpr size_t kPathSize = 256;
// A line of the environment or sudoers file this long or longer is refused.
constexpr size_t kLongLine = 4095;

// The choice of the first successful search is kept here, so later changes of the environment
// variables have no effect until free4initVar.
char* qalConfPathCache = nullptr;
char* nuvConfPathCache = nullptr;
char* tmpDirCache = nullptr;

// Null and the empty string both count as unset here, whereas storeConfValue and replaceQalByNuv
// treat an empty string as a value.
bool hasValue(const char* v) {
    return v != nullptr && *v != '\0';
}

// On false, errno is the one stat left; askedDirHolds passes it on.
bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool isDirectory(const char* path) {
    struct stat st;
    return hasValue(path) && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// "<dir>/<file>" into out (kPathSize bytes); false when it does not fit, so that
// a long directory is never cut into the name of another file.
bool joinPath(char* out, const char* dir, const char* file) {
    // snprintf returns the length it wanted to write: 255 fits with its null, 256 would have been
    // cut and is refused.
    int n = snprintf(out, kPathSize, "%s/%s", dir, file);
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// Remembers the path of a file that could not be opened, for the caller's message.
void noteUnopened(const char* path) {
    snprintf(confFullPath, sizeof confFullPath, "%s", path);
}

// Leaves an empty string when the path does not fit, which isSudoersPath must not take for a
// match.
void sudoersPath(char* out, const char* name) {
    if (!joinPath(out, confEtcDir_, name))
        out[0] = '\0';
}

bool isSudoersPath(const char* path) {
    char qal[kPathSize], nuv[kPathSize];
    sudoersPath(qal, "qal.sudoers");
    sudoersPath(nuv, "nuv.sudoers");
    return path != nullptr && ((qal[0] != '\0' && strcmp(path, qal) == 0) ||
                               (nuv[0] != '\0' && strcmp(path, nuv) == 0));
}

// A null table counts as empty. A row holding an empty string counts as filled, since only null
// means never set.
bool tableIsEmpty(const confParam* t) {
    for (; t != nullptr && t->name != nullptr; t++) {
        if (t->value != nullptr)
            return false;
    }
    return true;
}

void clearValue(char*& v) {
    free(v);
    v = nullptr;
}

// Drops the NUV_ values that qal.conf may not set.
void dropForeignNuvKeys(confParam* t) {
    // Has to run between the two files: after nuv.conf it would also clear the NUV_ values that
    // file is entitled to set.
    for (; t != nullptr && t->name != nullptr; t++) {
        if (dok::startsWith(t->name, "NUV_") && !isQalNuvParam(t->name))
            clearValue(t->value);
    }
}

// Opens an environment or sudoers file for reading; null with kxerrno set.
// Either must be a regular file: a FIFO or a device in its place would hold
// or flood the start-up.
FILE* openConfFile(const char* path) {
    // The path decides both the error code and whether the ownership check applies, so callers
    // need not say which kind of file they open.
    bool sudoers = isSudoersPath(path);
    int openError = sudoers ? KXE_SUDOERS_OPEN : KXE_QAL_CONF_OPEN;
    struct stat st;
    bool notRegular = false;
    int fd = dok::openRegularFile(path, &st, &notRegular);
    if (fd < 0) {
        kxerrno = openError;
        return nullptr;
    }
    // The sudoers file names who may start the daemons: only root may be able
    // to write it, and nobody else may read it. The open file is the one checked.
    if (sudoers && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        close(fd);
        kxerrno = KXE_SUDOERS_PERMISSION;
        return nullptr;
    }
    // From here the stream owns the descriptor and fclose releases both; only when fdopen fails
    // must the descriptor be closed by hand.
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        // close may change errno, and readEnvironmentFiles later records it in errOfOpenQalConf.
        int e = errno;
        close(fd);
        errno = e;
        kxerrno = openError;
    }
    return fp;
}

// Chooses a file by the search order: the first candidate directory holding it,
// else confEtcDir_; stores a heap copy in cache.
int choosePath(char*& cache, const char* file, const char* const* dirs, size_t ndirs,
               char** path) {
    // With a cached path the candidates are not looked at, even if they differ from those of the
    // first call.
    if (cache == nullptr) {
        char buf[kPathSize];
        bool found = false;
        for (size_t i = 0; i < ndirs && !found; i++)
            found = hasValue(dirs[i]) && joinPath(buf, dirs[i], file) && exists(buf);
        // The fallback directory is not checked for the file; if it is missing there, opening it
        // reports the error.
        if (!found && !joinPath(buf, confEtcDir_, file)) {
            kxerrno = KXE_QAL_CONF_OPEN;
            return -1;
        }
        cache = putstr_(buf);
        if (cache == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
    }
    // The caller gets the cached string itself, must not free it, and loses it at free4initVar.
    if (path != nullptr)
        *path = cache;
    return 0;
}

// Reads qal.conf (and nuv.conf with the platform layer enabled) into the tables.
int readEnvironmentFiles(confParam* t1, confParam* t2, const char* dir, bool search) {
    char direct[kPathSize];
    const char* path = nullptr;
    int rc;
    // Without a search the given directory is used as it stands, so QAL_ENVDIR and the cached path
    // play no part.
    if (search || dir == nullptr) {
        char* chosen = nullptr;
        rc = getQalConfPath_(dir, &chosen);
        path = chosen;
    } else if (joinPath(direct, dir, "qal.conf")) {
        rc = 0;
        path = direct;
    } else {
        // The directory is too long for its buffer: refuse it as unopenable.
        snprintf(direct, sizeof direct, "%s/qal.conf", dir);
        rc = -1;
        kxerrno = KXE_QAL_CONF_OPEN;
        errno = ENAMETOOLONG;
        path = direct;
    }
    if (rc == 0)
        rc = readConfFile(t1, t2, path, nullptr);
    // Saved because reading nuv.conf and the checks below may put another code into kxerrno.
    int qalErr = rc < 0 ? kxerrno : 0;
    if (qalErr == KXE_QAL_CONF_OPEN) {
        errOfOpenQalConf = errno;
        // A null path means getQalConfPath_ failed; if the directory named in the environment was
        // at fault, askedDirHolds has already filled confFullPath.
        if (path != nullptr)
            noteUnopened(path);
    }

    // Reading genParams_ here is right for a later initenv_ call too, where the first table is
    // null and the row keeps its earlier value.
    const char* enable = readEnableNuvOnly ? (t1 != nullptr ? t1[0].value : nullptr)
                                           : genParams_[GP_QAL_ENABLE_NUV].value;
    // Only "n" in either case switches the layer off. Nothing here switches it on again;
    // resetEnvFileState does that.
    if (enable != nullptr && strcasecmp(enable, "n") == 0)
        nuvEnabled = 0;
    dropForeignNuvKeys(t1);
    dropForeignNuvKeys(t2);

    // A qal.conf that cannot be opened is tolerated in NUV mode, where nuv.conf can supply the
    // values. A syntax or memory error fails in both modes.
    if (rc < 0 && !(qalErr == KXE_QAL_CONF_OPEN && isNuvMode())) {
        kxerrno = qalErr;
        return -1;
    }
    if (!nuvEnabled)
        return 0;

    // An exact directory applies to nuv.conf only in NUV mode; otherwise dir is where qal.conf
    // lies, and nuv.conf is searched for, with dir as the last candidate.
    if (dir != nullptr && !search && isNuvMode()) {
        if (joinPath(direct, dir, "nuv.conf")) {
            path = direct;
            rc = 0;
        } else {
            snprintf(direct, sizeof direct, "%s/nuv.conf", dir);
            path = direct;
            rc = -1;
            kxerrno = KXE_QAL_CONF_OPEN;
        }
    } else {
        char* chosen = nullptr;
        rc = getNuvConfPath_(dir, &chosen);
        path = chosen;
    }
    // QAL_ keys in nuv.conf are skipped, so they cannot replace what qal.conf set.
    if (rc == 0)
        rc = readConfFile(t1, t2, path, "QAL_");
    if (rc < 0) {
        // readConfFile reports in terms of qal.conf; the codes are translated so that the caller's
        // message names the right file. Others, such as KXE_NO_MEMORY, pass unchanged.
        switch (kxerrno) {
        case KXE_QAL_CONF_OPEN:
            kxerrno = KXE_NUV_CONF_OPEN;
            if (path != nullptr)
                noteUnopened(path);
            break;
        case KXE_BAD_ENVIRONMENT:
            kxerrno = KXE_NUV_CONF_ERROR;
            break;
        case KXE_QAL_CONF_SYNTAX:
            kxerrno = KXE_NUV_CONF_SYNTAX;
            break;
        default:
            break;
        }
        return -1;
    }
    // A failure to open qal.conf that was tolerated above no longer matters once nuv.conf has been
    // read.
    errOfOpenQalConf = 0;
    return 0;
}

// Reads the sudoers files into the tables; their failures leave rows empty.
void readSudoersFiles(confParam* t1, confParam* t2, const char* path) {
    char qal[kPathSize], nuv[kPathSize];
    sudoersPath(qal, "qal.sudoers");
    sudoersPath(nuv, "nuv.sudoers");
    // Each file loses the other's prefixed keys. qal.sudoers is read last and overwrites, so for a
    // key with neither prefix its value wins.
    if (strcmp(path, nuv) == 0 && nuvEnabled)
        readConfFile(t1, t2, nuv, "QAL_");
    readConfFile(t1, t2, qal, "NUV_");
}

// The operating-system layer: clock ticks and the channel table.
int setUpOsLayer() {
    return osInit_();
}

// Both keys of a mode must have values.
bool modeDirectoriesSet() {
    // finishInit calls this before the twin copies, so a directory filled in from the other prefix
    // does not count as set.
    if (isNuvMode()) {
        if (hasValue(genParams_[GP_NUV_CONFDIR].value) &&
            hasValue(genParams_[GP_NUV_SERVERDIR].value))
            return true;
        kxerrno = KXE_NUV_CONF_ERROR;
        return false;
    }
    if (hasValue(genParams_[GP_QAL_CONFDIR].value) && hasValue(genParams_[GP_QAL_SERVERDIR].value))
        return true;
    kxerrno = KXE_BAD_ENVIRONMENT;
    return false;
}

// With the platform layer, NUV_STARTUP_USERS also names the QAL_ start-up users.
int mergeStartupUsers() {
    // A reference to the table row itself, so the assignment at the end updates sudoParams_.
    char*& nuv = sudoParams_[SP_NUV_STARTUP_USERS].value;
    const char* qal = sudoParams_[SP_QAL_STARTUP_USERS].value;
    if (qal == nullptr)
        return 0;
    char* merged;
    if (nuv != nullptr) {
        // The 2 is the blank between the lists and the final null: "ops" and "root" need 3 + 4 + 2
        // = 9 bytes for "ops root".
        size_t n = strlen(nuv) + strlen(qal) + 2;
        merged = static_cast<char*>(malloc(n));
        if (merged != nullptr)
            snprintf(merged, n, "%s %s", nuv, qal);
    } else {
        merged = putstr_(qal);
    }
    if (merged == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    // The old list is released only after the merged one exists, so a memory failure leaves the
    // row intact.
    free(nuv);
    nuv = merged;
    return 0;
}

// Fills a null row only; a value set to the empty string stays empty.
int setDefault(int row, const char* value) {
    char*& v = genParams_[row].value;
    return v != nullptr ? 0 : dok::replaceParamValue(&v, value);
}

// Works in place without changing the length: a list in quotes keeps its names, with a blank where
// each quote stood.
void blankQuotes(char* v) {
    for (; v != nullptr && *v != '\0'; v++) {
        if (*v == '"')
            *v = ' ';
    }
}

// The steps of initenv_ after genParams_ has been filled.
int finishInit() {
    // The order of steps matters: the directories are checked on the values as read, the sudoers
    // lists are merged before the twin copies, and the settings below read rows those copies may
    // have filled.
    if (!modeDirectoriesSet())
        return -1;
    char sudoers[kPathSize];
    sudoersPath(sudoers, nuvEnabled ? "nuv.sudoers" : "qal.sudoers");
    // The result is ignored on purpose: without a readable sudoers file the start-up user rows
    // stay null and initialisation goes on.
    readconfenv_(sudoParams_, nullptr, sudoers);

    if (nuvEnabled) {
        if (mergeStartupUsers() < 0)
            return -1;
        if (copyTwinParamsNuv() < 0)
            return -1;
    } else if (copyTwinParamsQal() < 0) {
        return -1;
    }
    if (setDefault(GP_QAL_KRB_SERVICE, "qald") < 0 ||
        setDefault(GP_QAL_KRB_SRVTAB_FILE, "/etc/krb-srvtab") < 0)
        return -1;
    // Done after the twin copy, so a master list that came from its NUV_ twin has its quotes
    // blanked as well.
    blankQuotes(genParams_[GP_QAL_SERVER_HOSTS].value);
    blankQuotes(genParams_[GP_QAL_MASTER_LIST].value);

    // Borrows the string cached by getTempDir_ rather than owning it; resetEnvFileState relies on
    // this when it compares the two pointers.
    kxTmpDir_ = getTempDir_();
    const char* sjis = genParams_[GP_QAL_SHIFT_JIS_INPUT].value;
    if (sjis != nullptr && strcasecmp(sjis, "y") == 0)
        jop_set_shift_jis(1);
    setNuvSupport4IPv6(genParams_[GP_NUV_ENABLE_SUPPORT_IPV6].value);
    if (dok::setQalHostNetFilter(genParams_[GP_QAL_HOST_NET_FILTER].value) != 0) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }

    // What the layers above take from the parameters (the name service, the
    // preferred address masks) is theirs to apply.
    if (kxEnvLoadedHook != nullptr && kxEnvLoadedHook() < 0)
        return -1;
    // A bad unit is reported where the limits are shown; it fails nothing here.
    getUnifiedUnit(genParams_[GP_QAL_UNIT_FOR_LIMITS].value);
    return 0;
}

// One twin pair: rows of genParams_, the loser first.
struct Twin {
    // Index of the row that is overwritten when the winner has a value, and that supplies the
    // value when the winner has none.
    int loser;
    int winner;
};

}  // namespace

// Splits one KEY=value line. Results point into static buffers that the next call overwrites, so
// callers must copy what they keep; on failure *key and *value are left untouched. "A=b=c" splits
// at the first equals sign, "A=" gives an empty value, while "A =b", "A= b" and an unquoted second
// word after the value are syntax errors.
int parseConfLine(char* line, char** key, char** value) {
    static char keyBuf[4096];
    static char valueBuf[4096];
    // At most 4094 characters get past this test, so key and value each fit their 4096-byte
    // buffers with the final null.
    if (line == nullptr || strlen(line) >= kLongLine) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        return -1;
    }
    char* cursor = line;
    char* word = getNextWord_(&cursor);
    // The equals sign must stand in the first word, which is how a blank before it is refused.
    char* eq = word != nullptr ? strchr(word, '=') : nullptr;
    if (eq == nullptr) {
        kxerrno = KXE_QAL_CONF_SYNTAX;
        return -1;
    }
    size_t klen = static_cast<size_t>(eq - word);
    memcpy(keyBuf, word, klen);
    keyBuf[klen] = '\0';

    // Searches the line again because the rest must be read from the line itself; the first equals
    // sign there is the one found in the word, so the result is never null.
    char* rest = strchr(line, '=') + 1;
    if (*rest == ' ' || *rest == '\t') {
        kxerrno = KXE_QAL_CONF_SYNTAX;
        return -1;
    }
    valueBuf[0] = '\0';
    if (*rest != '\0') {
        char* v = getNextValueQ_(&rest, '"', '"');
        if (v == nullptr) {
            // A code already in kxerrno is kept as more specific than a plain syntax error.
            if (kxerrno == KXE_NO_ERROR)
                kxerrno = KXE_QAL_CONF_SYNTAX;
            return -1;
        }
        snprintf(valueBuf, sizeof valueBuf, "%s", v);
        if (getNextWord_(&rest) != nullptr) {
            kxerrno = KXE_QAL_CONF_SYNTAX;
            return -1;
        }
    }
    *key = keyBuf;
    *value = valueBuf;
    return 0;
}

// Stores a copy in every row of that name. An unknown key or a null table is no error and gives 0.
// Without overwrite, the first matching row that already has a value ends the work.
int storeConfValue(const char* key, const char* value, confParam* table, int overwrite) {
    if (key == nullptr || table == nullptr)
        return 0;
    for (confParam* p = table; p->name != nullptr; p++) {
        if (strcmp(p->name, key) != 0)
            continue;
        if (!overwrite && p->value != nullptr)
            return 0;
        if (dok::replaceParamValue(&p->value, value) < 0)
            return -1;
    }
    return 0;
}

int dok::replaceParamValue(char** slot, const char* text) {
    // Copies before freeing, so a memory failure keeps the old value and text may even be the
    // slot's own string.
    char* copy = putstr_(text);
    if (copy == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

// Tells a known key from one to ignore; a null key or table gives 0.
int isParamInTable(const char* key, const confParam* table) {
    for (; key != nullptr && table != nullptr && table->name != nullptr; table++) {
        if (strcmp(table->name, key) == 0)
            return 1;
    }
    return 0;
}

int isQalNuvParam(const char* key) {
    for (const char* const* p = qal_nuv_params; key != nullptr && *p != nullptr; p++) {
        if (strcmp(*p, key) == 0)
            return 1;
    }
    return 0;
}

int dok::storeConfLines(const std::function<char*(int*)>& nextLine, confParam* t1, confParam* t2,
                   const char* skipPrefix, int overwrite,
                   const std::function<void(const char*, const char*)>& seen) {
    errLineNum_ = 0;
    int lineNum = 0;
    int firstError = 0;
    while (char* line = nextLine(&lineNum)) {
        char* key;
        char* value;
        if (parseConfLine(line, &key, &value) < 0) {
            if (errLineNum_ == 0) {
                errLineNum_ = lineNum;
                firstError = kxerrno;
            }
            continue;
        }
        // Comes before both filters, so the callback also hears of skipped and unknown keys. Its
        // arguments lie in parseConfLine's static buffers: it must copy them and must not parse a
        // line itself.
        if (seen)
            seen(key, value);
        if (skipPrefix != nullptr && dok::startsWith(key, skipPrefix))
            continue;
        if (!isParamInTable(key, t1) && !isParamInTable(key, t2))
            continue;
        // A key present in both tables is stored in both, each with its own copy.
        if (storeConfValue(key, value, t1, overwrite) < 0 ||
            storeConfValue(key, value, t2, overwrite) < 0) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
    }
    if (errLineNum_ != 0) {
        kxerrno = firstError;
        return -1;
    }
    return 0;
}

// Values read here overwrite earlier ones, so a key repeated in a file ends with its last value.
int readConfFile(confParam* t1, confParam* t2, const char* path, const char* skipPrefix) {
    FILE* fp = path != nullptr ? openConfFile(path) : nullptr;
    if (fp == nullptr) {
        if (path == nullptr)
            kxerrno = KXE_QAL_CONF_OPEN;
        return -1;
    }
    // A line is kept up to the length the parser refuses, so a longer one is
    // still refused and the file cannot grow it without bound.
    int rc = dok::storeConfLines(
        [fp](int* lineNum) { return dok::getNextLineCapped(fp, lineNum, 1, kLongLine); }, t1, t2,
        skipPrefix, 1, nullptr);
    fclose(fp);
    return rc;
}

int readconfenv_(confParam* t1, confParam* t2, const char* path) {
    // Taken and cleared before anything can return, so a refused call does not leave a search
    // request for the next one.
    bool search = confSearchFlag != 0;
    confSearchFlag = 0;
    // Both tables must come without values, as they would otherwise mix with the new ones; a null
    // table passes.
    if (!tableIsEmpty(t1) || !tableIsEmpty(t2)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // The path argument has two meanings: the full name of a sudoers file, or else the directory
    // for the environment files. Sudoers reads report success even when nothing could be read.
    if (isSudoersPath(path)) {
        readSudoersFiles(t1, t2, path);
        return 0;
    }
    if (readEnvironmentFiles(t1, t2, path, search) < 0)
        return -1;
    return kxConfFromMasterHook != nullptr ? kxConfFromMasterHook(t1, t2) : 0;
}

int kx_readconfenv(confParam* table, const char* dir) {
    // A private row for the switch, so the caller's table need not contain it and genParams_ is
    // not touched. An "n" read here still clears the global nuvEnabled.
    confParam enableNuv[] = {{"QAL_ENABLE_NUV", nullptr}, {nullptr, nullptr}};
    readEnableNuvOnly = 1;
    int rc = readconfenv_(enableNuv, table, dir);
    readEnableNuvOnly = 0;
    // The row's string is heap memory, and only this local table holds it.
    free(enableNuv[0].value);
    return rc;
}

// A variable that is set wins over the file, even when it is empty. NUV_ variables are passed over
// while the platform layer is off.
int overrideParamsFromEnv(confParam* table) {
    const char* noPack = getenv("KXB_INTERNAL_DISABLE_PACK_ENV");
    bool skipPack = hasValue(noPack);
    for (confParam* p = table; p != nullptr && p->name != nullptr; p++) {
        if (!nuvEnabled && dok::startsWith(p->name, "NUV_"))
            continue;
        // With the disabling variable non-empty, these three keys keep their values from the file.
        if (skipPack && (strcmp(p->name, "KXB_PACK_MESUB") == 0 ||
                         strcmp(p->name, "KXB_MAX_PACK_JOBS") == 0 ||
                         strcmp(p->name, "KXB_PACK_SKIP_ERROR") == 0))
            continue;
        const char* v = getenv(p->name);
        if (v != nullptr && dok::replaceParamValue(&p->value, v) < 0)
            return -1;
    }
    return 0;
}

// Makes one pair agree, the NUV_ row winning with the platform layer enabled and the QAL_ row
// otherwise.
int dok::copyTwinParamByMode(int qalRow, int nuvRow) {
    if (nuvEnabled)
        return replaceQalByNuv(&genParams_[qalRow].value, &genParams_[nuvRow].value);
    return replaceQalByNuv(&genParams_[nuvRow].value, &genParams_[qalRow].value);
}

// Works in both directions despite its name. Winner "y" and loser "n" end as "y" twice; winner
// null and loser "n" end as "n" twice; two nulls stay null. An empty winner counts as a value and
// empties the loser.
int replaceQalByNuv(char** loser, char** winner) {
    if (loser == nullptr || winner == nullptr)
        return -1;
    char** from;
    char** to;
    if (*winner != nullptr) {
        from = winner;
        to = loser;
    } else if (*loser != nullptr) {
        from = loser;
        to = winner;
    } else {
        return 0;
    }
    return dok::replaceParamValue(to, *from);
}

int copyTwinParamsNuv(void) {
    static const Twin nuvWins[] = {
        {GP_QAL_DOK_DEBUG, GP_NUV_DOK_DEBUG},
        {GP_QAL_STRIP_DOMAIN, GP_NUV_STRIP_DOMAIN},
        {GP_QAL_DOK_PORT, GP_NUV_DOK_PORT},
        {GP_QAL_MASTER_LIST, GP_NUV_MASTER_LIST},
        {GP_QAL_API_CONNTIMEOUT, GP_NUV_DOK_CONNTIMEOUT},
        {GP_QAL_API_RECVTIMEOUT, GP_NUV_DOK_RECVTIMEOUT},
        {GP_QAL_CLUSTER_ID, GP_NUV_CLUSTER_ID},
        {GP_QAL_GET_CONF, GP_NUV_GET_CONF},
        {GP_QAL_GETCONF_MAX, GP_NUV_GETCONF_MAX},
        {GP_QAL_DEBUG_DOK, GP_NUV_DEBUG_DOK},
        {GP_QAL_TIME_DOK, GP_NUV_TIME_DOK},
        {GP_QAL_HOST_CACHE_DISABLE, GP_NUV_HOST_CACHE_DISABLE},
        {GP_QAL_RSH, GP_NUV_RSH},
        {GP_QAL_DUALSTACK_PREFER_IPV6, GP_NUV_DUALSTACK_PREFER_IPV6},
        {GP_QAL_HOST_CACHE_PTTL, GP_NUV_HOST_CACHE_PTTL},
        {GP_QAL_HOST_CACHE_NTTL, GP_NUV_HOST_CACHE_NTTL},
        {GP_QAL_DHCP_ENV, GP_NUV_DHCP_ENV},
        {GP_QAL_HOST_NET_FILTER, GP_NUV_PREFERRED_IP_MASK},
        {GP_QAL_ENABLE_SUPPORT_IPV6, GP_NUV_ENABLE_SUPPORT_IPV6},
    };
    for (const Twin& t : nuvWins) {
        if (replaceQalByNuv(&genParams_[t.loser].value, &genParams_[t.winner].value) < 0)
            return -1;
    }
    // These keep their own NUV_ value and take the QAL_ one only when they have none.
    static const Twin onlyIfEmpty[] = {
        {GP_QAL_LOGDIR, GP_NUV_LOGDIR},
        {GP_QAL_LOG_MASK, GP_NUV_LOG_MASK},
        {GP_QAL_TMPDIR, GP_NUV_TMPDIR},
    };
    // Unlike the pairs above, an empty NUV_ value is filled too, and the QAL_ row is never
    // changed.
    for (const Twin& t : onlyIfEmpty) {
        const char* qal = genParams_[t.loser].value;
        char*& nuv = genParams_[t.winner].value;
        if (qal != nullptr && !hasValue(nuv) && dok::replaceParamValue(&nuv, qal) < 0)
            return -1;
    }
    return 0;
}

// The counterpart for a disabled platform layer. It covers more rows than the NUV direction, among
// them the directories, so code that reads NUV_ rows finds the QAL_ values there.
int copyTwinParamsQal(void) {
    // Loser (NUV_) first, in the order the rows are copied.
    static const Twin qalWins[] = {
        {GP_NUV_CLUSTER_ID, GP_QAL_CLUSTER_ID},
        {GP_NUV_DEBUG_DOK, GP_QAL_DEBUG_DOK},
        {GP_NUV_DHCP_ENV, GP_QAL_DHCP_ENV},
        {GP_NUV_DUALSTACK_PREFER_IPV6, GP_QAL_DUALSTACK_PREFER_IPV6},
        {GP_NUV_GETCONF_MAX, GP_QAL_GETCONF_MAX},
        {GP_NUV_GET_CONF, GP_QAL_GET_CONF},
        {GP_NUV_HOST_CACHE_DISABLE, GP_QAL_HOST_CACHE_DISABLE},
        {GP_NUV_HOST_CACHE_NTTL, GP_QAL_HOST_CACHE_NTTL},
        {GP_NUV_HOST_CACHE_PTTL, GP_QAL_HOST_CACHE_PTTL},
        {GP_NUV_DOK_CONNTIMEOUT, GP_QAL_API_CONNTIMEOUT},
        {GP_NUV_DOK_RECVTIMEOUT, GP_QAL_API_RECVTIMEOUT},
        {GP_NUV_MASTER_LIST, GP_QAL_MASTER_LIST},
        {GP_NUV_PREFERRED_IP_MASK, GP_QAL_HOST_NET_FILTER},
        {GP_NUV_RSH, GP_QAL_RSH},
        {GP_NUV_TIME_DOK, GP_QAL_TIME_DOK},
        {GP_NUV_DOK_DEBUG, GP_QAL_DOK_DEBUG},
        {GP_NUV_DOK_PORT, GP_QAL_DOK_PORT},
        {GP_NUV_STRIP_DOMAIN, GP_QAL_STRIP_DOMAIN},
        {GP_NUV_CONFDIR, GP_QAL_NUV_ENVDIR},
        {GP_NUV_LOG_MASK, GP_QAL_LOG_MASK},
        {GP_NUV_LOGDIR, GP_QAL_LOGDIR},
        {GP_NUV_SERVERDIR, GP_QAL_SERVERDIR},
        {GP_NUV_TMPDIR, GP_QAL_TMPDIR},
        {GP_NUV_QAL_CONFDIR, GP_QAL_CONFDIR},
        {GP_NUV_ENABLE_SUPPORT_IPV6, GP_QAL_ENABLE_SUPPORT_IPV6},
        {GP_NUV_LOGDIR_USE_WIN_REG, GP_QAL_LOGDIR_USE_WIN_REG},
        {GP_NUV_TMPDIR_USE_WIN_REG, GP_QAL_TMPDIR_USE_WIN_REG},
    };
    for (const Twin& t : qalWins) {
        if (replaceQalByNuv(&genParams_[t.loser].value, &genParams_[t.winner].value) < 0)
            return -1;
    }
    return 0;
}

// May run again without harm, as it does on each initenv_ call: it only sets hooks.
void dok::confInit_(void) {
    kxLogOwnerHook = getAdminID;
    // Every program that reads its configuration gets the audit's readers;
    // a reader installed already (a test's) is kept.
    if (kxAuditReadSharedHook == nullptr)
        kxAuditReadSharedHook = dok::lib::auditReadShared;
    if (kxAuditReadClusterHook == nullptr)
        kxAuditReadClusterHook = dok::lib::auditReadCluster;
}

int initenv_(confParam* table, const char* dir) {
    dok::confInit_();
    if (setUpOsLayer() < 0)
        return -1;
    // genParams_ is already complete, so only the caller's table is filled; it must hold no
    // values, or readconfenv_ refuses it.
    if (confInitDone) {
        if (table == nullptr)
            return 0;
        confSearchFlag = 1;
        int rc = readconfenv_(nullptr, table, dir);
        // Saved because the environment pass may change kxerrno, and the error of the file read is
        // the one to report.
        int readErr = kxerrno;
        int orc = overrideParamsFromEnv(table);
        if (rc < 0) {
            kxerrno = readErr;
            return -1;
        }
        return orc;
    }

    confSearchFlag = 1;
    int rc = readconfenv_(genParams_, table, dir);
    int readErr = kxerrno;
    // The environment still applies after a bad line: the caller opens its log
    // from what was stored before it reports the failure.
    int orc = overrideParamsFromEnv(genParams_);
    if (rc < 0 || orc < 0) {
        if (rc < 0)
            kxerrno = readErr;
        return -1;
    }
    confInitDone = 1;
    // The result is held back so that finishInit still completes the shared tables; its own
    // failure is reported first.
    bool failed = table != nullptr && overrideParamsFromEnv(table) < 0;
    int failErr = kxerrno;

    if (finishInit() < 0)
        return -1;
    if (failed) {
        kxerrno = failErr;
        return -1;
    }
    // Clears codes left by steps whose failure is tolerated, such as an unreadable sudoers file.
    kxerrno = KXE_NO_ERROR;
    kx_init_safe_syslog();
    return 0;
}

// Returns 1 for success and 0 for failure, the reverse of storeConfValue's convention. A key that
// no row has also gives 1.
int setConfEnv2(const char* key, const char* value, confParam* table) {
    return storeConfValue(key, value, table != nullptr ? table : genParams_, 1) < 0 ? 0 : 1;
}

// Changes the first row of that name; a null value clears it. An unknown or null key gives -1.
int setConfParam(const char* key, const char* value) {
    if (key == nullptr)
        return -1;
    for (confParam* p = genParams_; p->name != nullptr; p++) {
        if (strcmp(p->name, key) != 0)
            continue;
        if (value != nullptr)
            return dok::replaceParamValue(&p->value, value);
        clearValue(p->value);
        return 0;
    }
    return -1;
}

// Returns 1 when the key exists, even if it has no value. A value that does not fit is given as
// empty, never cut: with size 4, "abc" is copied and "abcd" yields "".
int getConfParam(const char* key, char* buf, int size) {
    if (key == nullptr || buf == nullptr || size <= 0)
        return 0;
    for (const confParam* p = genParams_; p->name != nullptr; p++) {
        if (strcmp(p->name, key) != 0)
            continue;
        const char* v = p->value != nullptr ? p->value : "";
        if (strlen(v) > static_cast<size_t>(size - 1))
            v = "";
        snprintf(buf, static_cast<size_t>(size), "%s", v);
        return 1;
    }
    return 0;
}

// Empties the values but keeps the names. Clearing confInitDone makes the next initenv_ read
// everything again, which needs the empty tables this leaves.
int cleanupConfParams4Base(void) {
    for (confParam* p = genParams_; p->name != nullptr; p++)
        clearValue(p->value);
    for (confParam* p = sudoParams_; p->name != nullptr; p++)
        clearValue(p->value);
    confInitDone = 0;
    return 0;
}

// Strings handed out by getQalConfPath_ and getNuvConfPath_ are invalid after this, and the next
// call searches anew.
int free4initVar(void) {
    clearValue(qalConfPathCache);
    clearValue(nuvConfPathCache);
    return 0;
}

// The first call decides: QAL_TMPDIR, then TMPDIR, each only if it is an existing directory, then
// /tmp unchecked. The string belongs to the cache.
char* getTempDir_(void) {
    if (tmpDirCache != nullptr)
        return tmpDirCache;
    const char* qal = genParams_[GP_QAL_TMPDIR].value;
    const char* env = getenv("TMPDIR");
    if (isDirectory(qal))
        tmpDirCache = putstr_(qal);
    else if (isDirectory(env))
        tmpDirCache = putstr_(env);
    else
        tmpDirCache = putstr_("/tmp");
    return tmpDirCache;
}

namespace {

// Whether the directory an environment variable named (asked) holds file:
// without it there the answer is an error naming the file looked for
// (kxerrno KXE_QAL_CONF_OPEN, in confFullPath), never a quiet read of another
// directory's file. 0 when asked is unset or the file is there.
int askedDirHolds(const char* asked, const char* file) {
    if (!hasValue(asked))
        return 0;
    char buf[kPathSize];
    bool fits = joinPath(buf, asked, file);
    if (fits && exists(buf))
        return 0;
    // errno is taken before snprintf can change it; for a path that did not fit, stat was never
    // called and the code is supplied.
    int why = fits ? errno : ENAMETOOLONG;
    snprintf(confFullPath, sizeof confFullPath, "%s/%s", asked, file);
    kxerrno = KXE_QAL_CONF_OPEN;
    errno = why;
    return -1;
}

}  // namespace

// The variable is checked only while no path is cached. If it is set, either its directory holds
// qal.conf or the call fails; dir and confEtcDir_ matter only when it is unset or empty.
int getQalConfPath_(const char* dir, char** path) {
    const char* asked = getenv("QAL_ENVDIR");
    // The directory the operator named is the one asked for (another
    // cluster's file, or none the operator meant, is never read instead).
    if (qalConfPathCache == nullptr && askedDirHolds(asked, "qal.conf") < 0)
        return -1;
    const char* dirs[] = {asked, dir};
    return choosePath(qalConfPathCache, "qal.conf", dirs, 2, path);
}

int getNuvConfPath_(const char* dir, char** path) {
    const char* envDir = getenv("NUV_ENVDIR");
    const char* confDir = getenv("NUV_CONFDIR");
    // The operator's directory is NUV_ENVDIR's, else NUV_CONFDIR's.
    if (nuvConfPathCache == nullptr && askedDirHolds(hasValue(envDir) ? envDir : confDir, "nuv.conf") < 0)
        return -1;
    // The third candidate comes from genParams_, so it counts only once qal.conf has been stored
    // there.
    const char* dirs[] = {envDir, confDir, genParams_[GP_QAL_NUV_ENVDIR].value, dir};
    return choosePath(nuvConfPathCache, "nuv.conf", dirs, 4, path);
}

void dok::resetEnvFileState(void) {
    cleanupConfParams4Base();
    free4initVar();
    // Must precede the clearing of the cache, which would leave kxTmpDir_ pointing to freed
    // memory. A kxTmpDir_ set from elsewhere is left alone.
    if (kxTmpDir_ == tmpDirCache)
        kxTmpDir_ = nullptr;
    clearValue(tmpDirCache);
    clearValue(stripDomains_);
    // Back to enabled, the state in which a missing QAL_ENABLE_NUV leaves it; an earlier "n" would
    // otherwise carry over into the next read.
    nuvEnabled = 1;
    jop_set_shift_jis(0);
    unifiedUnit = -1;
    confSearchFlag = 0;
    readEnableNuvOnly = 0;
    errLineNum_ = 0;
    errOfOpenQalConf = 0;
    confFullPath[0] = '\0';
    dok::resetModeFlags();
    dok::resetPortPolicy();
}
