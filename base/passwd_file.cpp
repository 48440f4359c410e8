// The stored-password file and its in-memory table.
#include "base/passwd_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "base/user_identity.h"

namespace {

// What identifies the file as it was when the table was read from it. A save
// by another process renames a new file in (another inode), and an edit in
// place changes the modification time (nanoseconds) or the size, so a change
// within the second of a load is still seen.
struct FileStamp {
    // Stays false until a load has opened and examined the file. sameAs gives false while either
    // stamp is invalid, so a table loaded when there was no file counts as changed as soon as the
    // file appears.
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};

    static FileStamp of(const struct stat& st) {
        FileStamp s;
        s.valid = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
        return s;
    }
    bool sameAs(const FileStamp& o) const {
        return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The process-wide store. An ordered map keeps the saved file in name order.
struct Store {
    std::map<std::string, storedPasswd_t> table;
    // Built by the first loadPassword that finds a directory and kept from then on, even if the
    // directory parameters change later.
    std::string path;
    // Becomes true before the file is opened, so it says that the path is known, not that the
    // table was read. A failed read leaves it true with the table as it was.
    bool havePath = false;
    bool firstLoad = true;
    // Describes the file behind the last load. savePassword does not refresh it, so after a save
    // has renamed a new inode into place, the next passwdTableUp2Date reports a change and the
    // saved file is read back.
    FileStamp loaded;
};

// The one instance behind all the table functions, built at first use. They work on it without a
// lock, so their calls must not overlap.
Store& store() {
    static Store s;
    return s;
}

bool hasValue(const char* v) {
    return v != nullptr && *v != '\0';
}

// The table key of a user name: its first 63 characters in lower case.
std::string lowerName(const char* name) {
    std::string key;
    // The limit of 63 leaves room for the terminating zero in the 64-byte userName field;
    // makeRecord and loadPassword copy the key without checking its length again. Names that
    // differ only after the 63rd character share one record.
    for (size_t i = 0; i < 63 && name[i] != '\0'; i++)
        key.push_back((char)tolower((unsigned char)name[i]));
    return key;
}

storedPasswd_t makeRecord(const std::string& key, const char* passwd) {
    storedPasswd_t rec;
    // Clearing the record first ends the name with a zero and keeps stray stack bytes out of the
    // file, since savePassword writes the raw 128 bytes.
    memset(&rec, 0, sizeof rec);
    memcpy(rec.userName, key.data(), key.size());
    // Copies at most 64 bytes and stops at a zero. A text of 64 characters fills the field and
    // leaves no terminator, which is why getPassFromTab hands out one byte more.
    if (passwd != nullptr)
        memcpy(rec.passwd, passwd, strnlen(passwd, sizeof rec.passwd));
    return rec;
}

// Overwrites the kxerrno that loadPassword left, so a missing directory too reaches the callers of
// the look-up, set and remove functions as KXE_FILE_OPEN. It returns -1 so that they can pass the
// result straight on.
int reloadFailed(const char* fname) {
    kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
    kxerrno = KXE_FILE_OPEN;
    return -1;
}

}  // namespace

// Settles the path, reads all records into a local map and swaps that map in at the end. Each
// failing return comes before the swap, so both the table and its stamp stay as they were.
int loadPassword(void) {
    static const char fname[] = "loadPassword";
    Store& st = store();
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Entering ...", fname);

    // A call that finds no directory leaves havePath false, so the next call looks at the
    // parameters again.
    if (st.firstLoad || !st.havePath) {
        st.firstLoad = false;
        const char* dir = genParams_[GP_QAL_PASSWD_DIR].value;
        if (!hasValue(dir))
            dir = genParams_[GP_QAL_CONFDIR].value;
        if (!hasValue(dir)) {
            kx_syslog(LOG_ERR, "%s: Neither QAL_PASSWD_DIR nor QAL_CONFDIR is defined", fname);
            kxerrno = KXE_BAD_ENVIRONMENT;
            return -1;
        }
        try {
            st.path = std::string(dir) + "/" + PASSWD_FILE_NAME;
        } catch (const std::bad_alloc&) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            kxerrno = KXE_ALLOC_FAILED;
            return -1;
        }
        st.havePath = true;
        if (dok::debugOn(LC_EXEC | LC_TRACE))
            kx_syslog(LOG_DEBUG3, "%s: loading from %s", fname, st.path.c_str());
    }

    // The "e" opens the file close-on-exec, so programs started by this process do not inherit a
    // descriptor to the passwords.
    FILE* fp = fopen(st.path.c_str(), "rbe");
    if (fp == nullptr) {
        // Only a missing file counts as an empty store. Any other error, such as a denied
        // permission, must not clear the table, because a later save would then write the loss to
        // disk.
        if (errno == ENOENT) {
            st.table.clear();
            st.loaded = FileStamp();
            return 0;
        }
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fopen");
        kxerrno = KXE_FILE_OPEN;
        return -1;
    }
    struct stat sb;
    FileStamp stamp;
    // Examines the open stream rather than the path, and does so before reading. If another
    // process renames a new file in meanwhile, the stamp still belongs to the file being read and
    // the next check notices the replacement.
    if (fstat(fileno(fp), &sb) == 0)
        stamp = FileStamp::of(sb);

    // The new table replaces the old one only when the whole file was read:
    // a half-read table saved later would lose the other users' passwords.
    std::map<std::string, storedPasswd_t> table;
    try {
        storedPasswd_t rec;
        // Reads whole records of 128 bytes. A shorter rest at the end of the file stops the loop
        // without being stored: 300 bytes give two records and the last 44 are ignored.
        while (fread(&rec, sizeof rec, 1, fp) == 1) {
            // A later record of the same name wins.
            std::string key = lowerName(std::string(rec.userName, strnlen(rec.userName, sizeof rec.userName)).c_str());
            storedPasswd_t& slot = table[key];
            slot = rec;
            // The name is written back in its key form, zero-filled, so that the record and its
            // map key agree even if the file held capitals or 64 characters without a zero.
            memset(slot.userName, 0, sizeof slot.userName);
            memcpy(slot.userName, key.data(), key.size());
        }
    } catch (const std::bad_alloc&) {
        fclose(fp);
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        kxerrno = KXE_ALLOC_FAILED;
        return -1;
    }
    // fread gives a short count for both end of file and error, and only ferror tells them apart.
    // The message is logged before fclose, which could change the errno that %m prints.
    if (ferror(fp)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fread");
        fclose(fp);
        kxerrno = KXE_FILE_OPEN;
        return -1;
    }
    fclose(fp);
    st.table.swap(table);
    // Set together with the table, so that the stamp always describes the file the records came
    // from.
    st.loaded = stamp;
    return 0;
}

FILE* secureFile(const char* path) {
    static const char fname[] = "secureFile";
    // The file holds every user's password text: never readable by others,
    // whatever mode an older file had.
    int fd = dok::atomicFileCreate(path, 0600);
    if (fd < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "creat", path);
        return nullptr;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s, create passwd.qal as st_mode 600", fname);
    FILE* fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fdopen");
        // No stream owns the descriptor when fdopen fails, so it is closed by hand and the empty
        // new file is removed.
        close(fd);
        unlink(path);
    }
    return fp;
}

int savePassword(void) {
    static const char fname[] = "savePassword";
    Store& st = store();
    // Without a path no load has got as far as the file, and writing the empty table could replace
    // stored passwords.
    if (!st.havePath) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        return KXE_BAD_ENVIRONMENT;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG1, "%s: Entering ...", fname);

    // A temporary of its own: another candidate saving the same file at the
    // same moment must not publish this one half-written, nor this one its.
    // The file holds every user's password text: never readable by others,
    // whatever mode an older file had.
    std::string tmp;
    int fd = dok::atomicFileCreateTemp(st.path.c_str(), 0600, tmp);
    // Both failures, no temporary file and no stream on it, leave fp null and share one exit; only
    // the second has a descriptor and a file to clean up.
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "secureFile");
        kxerrno = KXE_FILE_OPEN;
        return KXE_FILE_OPEN;
    }
    if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG1, "%s: Save password file, entries %d", fname, (int)st.table.size());

    // Writes the raw records in key order. An empty table produces an empty file, which loads
    // again as an empty store.
    for (const auto& entry : st.table) {
        if (fwrite(&entry.second, sizeof entry.second, 1, fp) != 1) {
            // errno is kept before fclose and unlink can change it, and put back for %m. EIO
            // stands in when it is 0, because a return of 0 would mean success.
            int e = errno != 0 ? errno : EIO;
            fclose(fp);
            unlink(tmp.c_str());
            kxerrno = e;
            errno = e;
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fwrite");
            return e;
        }
    }
    if (dok::atomicFileCommitStream(fp, tmp.c_str(), st.path.c_str()) != 0) {
        int e = errno;
        kxerrno = e == ENOSPC ? KXE_NO_SPACE : e;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "atomicFileCommitStream");
        return kxerrno;
    }
    return 0;
}

// Callers that need a table test havePath themselves, as 1 is also the answer before the first
// load. A file that has vanished gives 1 too, so the records in memory stay in use.
int passwdTableUp2Date(void) {
    Store& st = store();
    if (!st.havePath)
        return 1;
    struct stat sb;
    if (stat(st.path.c_str(), &sb) != 0)
        return 1;
    return FileStamp::of(sb).sameAs(st.loaded) ? 1 : 0;
}

char* getPassFromTab(const char* user) {
    static const char fname[] = "getPassFromTab";
    if (user == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    Store& st = store();
    std::string key = lowerName(user);
    if (!st.havePath && loadPassword() < 0) {
        reloadFailed(fname);
        return nullptr;
    }
    // A hit is answered from memory without examining the file. The file is checked on a miss, so
    // repeated requests for unknown users cost a stat but no reload while it is unchanged.
    auto it = st.table.find(key);
    if (it == st.table.end()) {
        if (passwdTableUp2Date()) {
            kxerrno = KXE_USER_NOT_IN_PASSWD;
            return nullptr;
        }
        if (loadPassword() < 0) {
            reloadFailed(fname);
            return nullptr;
        }
        it = st.table.find(key);
        if (it == st.table.end()) {
            kxerrno = KXE_USER_NOT_IN_PASSWD;
            return nullptr;
        }
    }
    // One zeroed byte beyond the 64 of the field ends the text even when the password fills the
    // field completely.
    char* out = static_cast<char*>(calloc(1, sizeof it->second.passwd + 1));
    if (out == nullptr) {
        kxerrno = KXE_ALLOC_FAILED;
        return nullptr;
    }
    memcpy(out, it->second.passwd, sizeof it->second.passwd);
    return out;
}

int setPassToTab(const char* user, const char* passwd) {
    static const char fname[] = "setPassToTab";
    if (user == nullptr || passwd == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Entering... user name:%s ", fname, user);
    Store& st = store();
    if (!st.havePath && loadPassword() < 0)
        return reloadFailed(fname);
    std::string key = lowerName(user);
    // Reloading has to come before the change: a load replaces the whole table and would drop a
    // record set just before it. For the same reason a change should be saved before the next call
    // that may reload.
    if (!passwdTableUp2Date() && loadPassword() < 0)
        return reloadFailed(fname);
    try {
        st.table[key] = makeRecord(key, passwd);
        if (dok::paramIsYes(genParams_[GP_QAL_SAVE_OLD_FORMAT_PASSWD].value)) {
            // Older programs look the user up without the domain.
            std::string bare = stripDomainFromUsrName(key.c_str());
            // For a name without a domain to strip, bare equals key and the record just stored is
            // found, so nothing is added. An existing record under the bare name keeps its own
            // password.
            if (st.table.find(bare) == st.table.end())
                st.table[bare] = makeRecord(bare, passwd);
        }
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        kxerrno = KXE_ALLOC_FAILED;
        return -1;
    }
    return 0;
}

int removePassFromTab(const char* user) {
    static const char fname[] = "removePassFromTab";
    if (user == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Entering ... user name:%s ", fname, user);
    Store& st = store();
    // Brings the table up to date first, so that the save after the removal does not undo changes
    // another process has made to the file.
    if ((!st.havePath || !passwdTableUp2Date()) && loadPassword() < 0)
        return reloadFailed(fname);
    auto it = st.table.find(lowerName(user));
    if (it == st.table.end()) {
        if (dok::debugOn(LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: user name %s is not found", fname, user);
        kxerrno = KXE_USER_NOT_IN_PASSWD;
        return -1;
    }
    // Only the table in memory changes; the record stays in the file until savePassword runs, and
    // a reload before that brings it back.
    st.table.erase(it);
    return 0;
}

char** getMasterCandHosts(int* count) {
    static char** hosts = nullptr;
    static int nHosts = 0;
    static bool built = false;

    const char* nuvList = genParams_[GP_NUV_MASTER_LIST].value;
    const char* qalList = genParams_[GP_QAL_MASTER_LIST].value;
    // Checked on every call, before the kept array is considered; *count is left untouched on this
    // return.
    if (!hasValue(nuvList) && !hasValue(qalList))
        return nullptr;
    if (!built) {
        std::string list(hasValue(nuvList) ? nuvList : qalList);
        int n = 0;
        // Counts the words by jumping from each word to the next blank and on to the next
        // non-blank. For " a  b" the starts are 1 and 4, so n is 2. After the last word find gives
        // npos, and the search from there ends the loop.
        for (size_t pos = list.find_first_not_of(' '); pos != std::string::npos;
             pos = list.find_first_not_of(' ', list.find(' ', pos)))
            n++;
        char** array = nullptr;
        if (n > 0) {
            array = static_cast<char**>(calloc((size_t)n, sizeof(char*)));
            if (array == nullptr) {
                kxerrno = KXE_ALLOC_FAILED;
                return nullptr;
            }
            int i = 0;
            for (size_t pos = list.find_first_not_of(' '); pos != std::string::npos;
                 pos = list.find_first_not_of(' ', list.find(' ', pos))) {
                size_t end = list.find(' ', pos);
                array[i] = strndup(list.c_str() + pos, (end == std::string::npos ? list.size() : end) - pos);
                if (array[i] == nullptr) {
                    // Gives back the names copied so far. built is still false, so the next call
                    // tries again from the start.
                    for (int j = 0; j < i; j++)
                        free(array[j]);
                    free(array);
                    kxerrno = KXE_ALLOC_FAILED;
                    return nullptr;
                }
                i++;
            }
        }
        hosts = array;
        nHosts = n;
        // Also set for a list of blanks only, which keeps a null array and a count of 0. Later
        // changes to the parameters do not alter the kept list.
        built = true;
    }
    if (count != nullptr)
        *count = nHosts;
    return hosts;
}
