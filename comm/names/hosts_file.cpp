// The cluster's hosts file: search by name, search by address (through an
// index of the file's addresses, read again when the file changed), and the
// one-time load into the name cache.
#include "comm/names/hosts_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/time/clock.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/names/host_range.h"
#include "comm/names/ns_internal.h"
#include "comm/net/sockaddr.h"

namespace {

const int PATH_SIZE = 1024;
// The longest line read; the rest of a longer one is ignored.
const int NS_MAX_LINE = 1023;

// The hosts file's path into path; false when there is no directory or the
// path does not fit (a cut one would name another file).
bool hostsFilePath(const char* fname, char (&path)[PATH_SIZE]) {
    if (nsConf.hostsDir == nullptr)
        return false;
    path[0] = '\0';
    if (nsStrcat(path, sizeof path, nsConf.hostsDir) < 0 || nsStrcat(path, sizeof path, "/hosts") < 0) {
        dok::nsLog(LOG_ERR, "%s: directory <%.64s...> is too long for the hosts file path", fname, nsConf.hostsDir);
        return false;
    }
    return true;
}

// Opens the hosts file, its path in path; null when there is no path or the
// file cannot be opened.
dok::UniqueFile openHostsFile(const char* fname, char (&path)[PATH_SIZE]) {
    if (!hostsFilePath(fname, path))
        return nullptr;
    dok::UniqueFile fp(fopen(path, "r"));
    if (fp == nullptr && dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: failed to open %s", fname, path);
    return fp;
}

// The first member of a name token: the name itself, or a range's first.
bool firstMember(const std::string& token, std::string* member) {
    std::vector<char> buf(token.size() + 1, '\0');
    if (nextAlphaNumericRange(buf.data(), token.c_str()) == nullptr)
        return false;
    *member = buf.data();
    return true;
}

// Whether the line's name token names the host asked for: the name itself or
// its short form (a longer name, "hostb.evil.example", is another host's,
// not hostb's), or a member of a range (the members carry no domain).
bool tokenHasName(const std::string& token, const char* name) {
    return dok::nameOrShortFormOf(name, token.c_str()) ||
           (strchr(name, '.') == nullptr && nodeInAlphaNumericRange(name, token.c_str()));
}

// Every member of a name token in order (a plain name is its only member).
std::vector<std::string> members(const std::string& token) {
    std::vector<std::string> out;
    std::vector<char> buf(token.size() + 1, '\0');
    while (nextAlphaNumericRange(buf.data(), token.c_str()) != nullptr)
        out.emplace_back(buf.data());
    return out;
}

bool parseAddress(const std::string& text, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof *ss);
    return sockaddr_pton(ss, text.c_str()) == 0;
}

struct addrinfo* recordFor(const struct sockaddr_storage* ss, const char* canon) {
    return dok::nsNewRecord(reinterpret_cast<const struct sockaddr*>(ss), (socklen_t)sockaddr_size(ss), ss->ss_family,
                            canon);
}

bool listHasAddress(const struct addrinfo* list, const struct sockaddr_storage* ss) {
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr != nullptr &&
            sockaddr_cmpaddr(reinterpret_cast<const struct sockaddr_storage*>(ai->ai_addr), ss) == 0)
            return true;
    }
    return false;
}

// One member of a line into the name cache. False when its name cannot be
// unified (the load stops).
bool loadMember(const std::string& member, const struct sockaddr_storage* ss, const std::string& official) {
    static const char fname[] = "makeNameCacheFromQALHostFile";
    char shortName[NS_MAXHOSTNAMELEN + 1];
    dok::nsShortName(member.c_str(), shortName);
    char* key = unifyOfficialName(shortName);
    if (key == nullptr) {
        dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", fname, shortName, dok::nsErrText());
        return false;
    }
    hEnt* ent = h_addEnt_(&nsNameCache, key, nullptr);
    free(key);
    if (ent == nullptr) {
        dok::nsLog(LOG_ERR, "%s: %s() failed.", fname, "h_addEnt_");
        return true;
    }
    auto* nl = static_cast<nsNameList*>(ent->hData);
    if (nl == nullptr) {
        nl = static_cast<nsNameList*>(calloc(1, sizeof(nsNameList)));
        if (nl == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", dok::nsErrText());
            return true;
        }
        ent->hData = nl;
    }
    // One record per whole name: hostb's line adds nothing to the record of
    // hostb.example, nor that one's to hostb's.
    bool exact = false;
    for (int i = 0; i < nl->count; i++) {
        nsNameEntry* e = nl->array[i];
        if (e == nullptr || strcasecmp(e->hostName, member.c_str()) != 0)
            continue;
        if (strcmp(e->hostName, member.c_str()) == 0)
            exact = true;
        if (listHasAddress(e->addrList, ss))
            continue;
        struct addrinfo* rec = recordFor(ss, nullptr);
        if (rec == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", dok::nsErrText());
            continue;
        }
        insertCacheEntry(e, rec, official.c_str());
    }
    if (!exact) {
        nsNameEntry* e = dok::nsAppendNameEntry(nl, member.c_str());
        struct addrinfo* rec = e != nullptr ? recordFor(ss, nullptr) : nullptr;
        if (rec == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s.", fname, e == nullptr ? "realloc" : "calloc", dok::nsErrText());
            return true;
        }
        insertCacheEntry(e, rec, official.c_str());
    }
    return true;
}

}  // namespace

bool dok::nsReadTokens(FILE* fp, const char* path, std::vector<std::string>* tokens) {
    char line[NS_MAX_LINE + 1];
    if (fgets(line, sizeof line, fp) == nullptr)
        return false;
    size_t len = strlen(line);
    if (len == NS_MAX_LINE && line[len - 1] != '\n') {
        int next = getc(fp);
        if (next != EOF && next != '\n') {
            // What lies beyond the cut is no line of its own, and a name the
            // cut falls into is no name.
            if (next != ' ' && next != '\t' && strchr(line, '#') == nullptr) {
                while (len > 0 && line[len - 1] != ' ' && line[len - 1] != '\t')
                    len--;
                line[len] = '\0';
            }
            while (next != EOF && next != '\n')
                next = getc(fp);
            dok::nsLog(LOG_WARNING, "%s: a line of %s is longer than %d characters; the rest of it is ignored",
                  "nsReadTokens", path != nullptr ? path : "", NS_MAX_LINE);
        }
    }
    line[strcspn(line, "\n#")] = '\0';
    tokens->clear();
    for (char* save = nullptr, *tok = strtok_r(line, " \t", &save); tok != nullptr;
         tok = strtok_r(nullptr, " \t", &save))
        tokens->emplace_back(tok);
    if (!dok::nsRangesFit(*tokens, "nsReadTokens", path))
        tokens->clear();
    return true;
}

bool dok::nsRangesFit(const std::vector<std::string>& words, const char* fname, const char* path) {
    for (const std::string& w : words) {
        if (w.find('[') == std::string::npos)
            continue;
        long n = dok::rangeMemberCount(w.c_str());
        if (n < 0) {
            dok::nsLog(LOG_ERR, "%s: no memory to count the members of range %.64s; its line in %s is skipped", fname,
                  w.c_str(), path != nullptr ? path : "");
            return false;
        }
        if (n > kRangeMaxMembers) {
            dok::nsLog(LOG_WARNING, "%s: range %.64s has more than %ld members; its line in %s is skipped", fname,
                  w.c_str(), kRangeMaxMembers, path != nullptr ? path : "");
            return false;
        }
    }
    return true;
}

int nsStrcat(char* buf, int size, const char* text) {
    if (buf == nullptr || size <= 0 || text == nullptr)
        return -1;
    size_t have = strnlen(buf, (size_t)size - 1);
    size_t room = (size_t)size - 1 - have;
    size_t n = strlen(text);
    size_t take = n < room ? n : room;
    memcpy(buf + have, text, take);
    buf[have + take] = '\0';
    return take < n ? -1 : 0;
}

namespace {

// The hosts file read for one search: its lines with words, each whose
// first word is an address, in order.
class HostsLines {
public:
    explicit HostsLines(const char* fname) : fp_(openHostsFile(fname, path_)) {}

    bool opened() const { return fp_ != nullptr; }
    // The opened file's status; false when it cannot be had.
    bool status(struct stat* st) const { return fstat(fileno(fp_.get()), st) == 0; }

    // The next line with words that wanted(words) takes, with the address
    // its first word gives; a line whose first word is no address is passed
    // to badAddress(first word) and skipped. False at the end of the file.
    template <typename Wanted, typename BadAddress>
    bool next(Wanted wanted, BadAddress badAddress) {
        while (dok::nsReadTokens(fp_.get(), path_, &tokens)) {
            if (tokens.empty() || !wanted(tokens))
                continue;
            if (parseAddress(tokens[0], &address))
                return true;
            badAddress(tokens[0]);
        }
        return false;
    }

    std::vector<std::string> tokens;
    struct sockaddr_storage address;

private:
    char path_[PATH_SIZE];
    dok::UniqueFile fp_;
};

bool anyLine(const std::vector<std::string>&) {
    return true;
}

// The bodies of the three searches, which may throw std::bad_alloc; the
// public functions below turn that into a failure.

struct addrinfo* aiByName(const char* name) {
    static const char fname[] = "getAiFromQALHostFileByName";
    if (name == nullptr || name[0] == '\0' || nsConf.hostsDir == nullptr)
        return nullptr;
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering... for <%s>", fname, name);
    HostsLines lines(fname);
    if (!lines.opened())
        return nullptr;

    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    auto listsName = [&](const std::vector<std::string>& tokens) {
        for (size_t i = 1; i < tokens.size(); i++)
            if (tokenHasName(tokens[i], name))
                return true;
        return false;
    };
    auto badAddress = [&](const std::string& word) {
        if (dok::debugOn(LC_TRACE, nsLogClass))
            dok::nsLog(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, word.c_str());
    };
    while (lines.next(listsName, badAddress)) {
        const std::vector<std::string>& tokens = lines.tokens;
        struct sockaddr_storage& ss = lines.address;
        std::string official;
        if (!firstMember(tokens[1], &official)) {
            dok::nsLog(LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        // Each member of a range that opens a line is a host of its own, as
        // in the loaded cache: node2 of node[1-3] is not node1.
        if (official != tokens[1] && nodeInAlphaNumericRange(name, tokens[1].c_str()))
            official = name;
        struct addrinfo* rec = recordFor(&ss, official.c_str());
        if (rec == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", dok::nsErrText());
            continue;
        }
        *tail = rec;
        tail = &rec->ai_next;
    }
    // The line that names the host first leads.
    struct addrinfo* prev = nullptr;
    for (struct addrinfo* ai = head; ai != nullptr; prev = ai, ai = ai->ai_next) {
        if (!dok::nameOrShortFormOf(name, ai->ai_canonname))
            continue;
        if (prev != nullptr) {
            prev->ai_next = ai->ai_next;
            ai->ai_next = head;
            head = ai;
        }
        break;
    }
    return head;
}

// An address as the index keys it: its 16 IPv6 bytes, an IPv4 address in its
// IPv4-mapped form, so that the two forms are one address.
using AddressKey = std::array<unsigned char, 16>;

struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
};

AddressKey addressKey(const struct sockaddr_storage* addr) {
    AddressKey key{};
    if (addr->ss_family == AF_INET) {
        key[10] = 0xff;
        key[11] = 0xff;
        memcpy(key.data() + 12, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, 4);
    } else {
        memcpy(key.data(), &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, key.size());
    }
    return key;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two statuses are of one version of a file: a rewrite changes its
// modification time, a replacement its inode.
bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// A file modified or changed this recently (seconds) when it was read may
// change again without its times showing it, as they move in ticks of the
// file system's clock: such a reading answers the question that made it and
// is made again at the next.
const time_t kSettledAfter = 2;

// The hosts file's addresses, each with the official name of the first line
// that holds it: what a search of the file line by line finds, read once
// for every version of the file instead of once a question.
struct AddressIndex {
    std::unordered_map<AddressKey, std::string, AddressKeyHash> names;
    struct stat version = {};
    bool settled = false;  // names answer for every question while the file keeps this version
};
AddressIndex addressIndex;

// Makes the index answer for the hosts file as it is now; false when there
// is no file to read.
bool currentAddressIndex(const char* fname) {
    char path[PATH_SIZE];
    struct stat now;
    if (addressIndex.settled && hostsFilePath(fname, path) && stat(path, &now) == 0 &&
        sameVersion(now, addressIndex.version))
        return true;
    addressIndex = AddressIndex();
    HostsLines lines(fname);
    if (!lines.opened())
        return false;
    struct stat version = {};
    bool known = lines.status(&version);
    std::unordered_map<AddressKey, std::string, AddressKeyHash> names;
    auto badAddress = [&](const std::string&) { dok::nsLog(LOG_INFO, "%s: sockaddr_pton() failed", fname); };
    while (lines.next(anyLine, badAddress)) {
        const std::vector<std::string>& tokens = lines.tokens;
        if (tokens.size() < 2) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s", fname, "strtok", "no host name");
            continue;
        }
        std::string official;
        if (!firstMember(tokens[1], &official)) {
            dok::nsLog(LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        names.emplace(addressKey(&lines.address), std::move(official));  // the first line keeps it
    }
    addressIndex.names.swap(names);
    addressIndex.version = version;
    addressIndex.settled =
        known && std::max(version.st_mtim.tv_sec, version.st_ctim.tv_sec) + kSettledAfter <= kx_time();
    return true;
}

int nameByAddr(const struct sockaddr_storage* addr, char* buf, int size) {
    static const char fname[] = "getNiFromQALHostFileBySockaddr";
    if (addr == nullptr || (addr->ss_family != AF_INET && addr->ss_family != AF_INET6) ||
        buf == nullptr || size <= 0)
        return -1;
    if (!currentAddressIndex(fname))
        return -1;
    auto found = addressIndex.names.find(addressKey(addr));
    if (found == addressIndex.names.end())
        return -1;
    snprintf(buf, (size_t)size, "%s", found->second.c_str());
    return 0;
}

bool loadIntoNameCache() {
    static const char fname[] = "makeNameCacheFromQALHostFile";
    if (nsConf.hostCacheDisable || nsConf.hostsDir == nullptr || nsHostsFileLoaded)
        return true;
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: Entering...", fname);
    HostsLines lines(fname);
    if (!lines.opened() || !dok::nsCreateCaches())
        return true;

    auto badAddress = [&](const std::string&) {
        if (dok::debugOn(LC_TRACE, nsLogClass))
            dok::nsLog(LOG_INFO, "%s: %s() failed.", fname, "sockaddr_pton");
    };
    while (lines.next(anyLine, badAddress)) {
        const std::vector<std::string>& tokens = lines.tokens;
        struct sockaddr_storage& ss = lines.address;
        std::string official;
        for (size_t t = 1; t < tokens.size(); t++) {
            std::vector<std::string> ms = members(tokens[t]);
            if (t == 1 && ms.empty())
                break;  // a line whose official name cannot be read
            for (const std::string& m : ms) {
                if (t == 1)
                    official = m;  // a range's members are each their own official name
                if (!loadMember(m, &ss, official))
                    return true;
            }
        }
    }
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(&nsNameCache, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        auto* nl = static_cast<nsNameList*>(ent->hData);
        for (int i = 0; nl != nullptr && i < nl->count; i++) {
            if (nl->array[i] != nullptr)
                dok::nsOrderList(&nl->array[i]->addrList);
        }
    }
    nsHostsFileLoaded = true;
    return true;
}

}  // namespace

struct addrinfo* getAiFromQALHostFileByName(const char* name) {
    return dok::failOnNoMemory((struct addrinfo*)nullptr, [&] { return aiByName(name); });
}

int getNiFromQALHostFileBySockaddr(const struct sockaddr_storage* addr, char* buf, int size) {
    return dok::failOnNoMemory(-1, [&] { return nameByAddr(addr, buf, size); });
}

void makeNameCacheFromQALHostFile(void) {
    dok::failOnNoMemory(false, [] { return loadIntoNameCache(); });
}

void dropHostsFileAddressIndex(void) {
    addressIndex = AddressIndex();
}

void insertCacheEntry(nsNameEntry* entry, struct addrinfo* record, const char* officialName) {
    static const char fname[] = "insertCacheEntry";
    if (entry == nullptr || record == nullptr)
        return;
    if (entry->addrList == nullptr) {
        char* unified = officialName != nullptr ? unifyOfficialName(officialName) : nullptr;
        free(record->ai_canonname);
        record->ai_canonname = unified;
        entry->addrList = record;
    } else {
        struct addrinfo* last = entry->addrList;
        while (last->ai_next != nullptr)
            last = last->ai_next;
        last->ai_next = record;
    }
    entry->lastEAI = 0;
    entry->isStatic = 1;
    // The flags belong to the host: asked under its official name, also when
    // a further address of it is added.
    dok::nsAskAttrib(entry->addrList->ai_canonname, kx_time(), &entry->attrib, &entry->attribTime);
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char addr[INET6_ADDRSTRLEN + 8] = "";
        if (record->ai_addr != nullptr)
            sockaddr_ntop_address(reinterpret_cast<const struct sockaddr_storage*>(record->ai_addr), addr,
                                  sizeof addr, 0);
        dok::nsLog(LOG_DEBUG, "%s: addrss %s is inserted into namecache  for host %s", fname, addr,
              entry->hostName);
    }
}
