// The older IPv4 host cache: the slot table, the hosts-file hash cache, the
// host network filter, the filtered resolver search with its resolver child,
// and the host-and-port helpers.
#include "comm/names/host_cache.h"

#include "base/lines.h"
#include "comm/names/ns_setup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/addr_range.h"
#include "base/time/clock.h"
#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/containers/hash_table.h"
#include "base/log.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "base/params.h"
#include "comm/names/host_range.h"
#include "comm/net/ip_mask.h"
#include "comm/names/ns_internal.h"
#include "comm/names/resolver_child.h"
#include "comm/net/resolver_hook.h"
#include "conf/env_file.h"
#include "conf/mode.h"

// Answers IPv4 host queries from a fixed table of slots that is scanned from the start, filling a
// slot on a miss. The public look-ups pass a name or an address with option flags to a
// TableSearch, which returns a slot whose first member is the hostent given to the caller. A name
// is loaded from the hash cache, then from a fresh read of the hosts file, then from the guarded
// resolver calls, with the address filter choosing among addresses. All of this works on one
// shared state object, and returned pointers lead into it, so they last only until the slot or
// static answer behind them is rewritten.
int libHostLookupTimeout = -1;
int (*getHostAttribFuncP)(const char* name, int lifetime) = nullptr;
int nPERF_FindHostInCacheByNameCnt = 0;

namespace {

// The table does not grow: once all slots are taken, a new host replaces the least recently used
// one.
const int HOST_NS_CACHE_SIZE = 6000;
// In seconds, one day. It is both the lifetime of a record and the least time between two
// attribute refreshes.
const int LONG_LIFE = 86400;
const size_t MAX_NAME = 127;       // names and aliases of the static answers
const int MAX_RESOLVER_ALIASES = 35;
const int MAX_FILE_ALIASES = 511;
const int PORT_NAME_SIZE = 128;

// One slot of the table. The record comes first, so a slot is handed out as
// its hostent.
struct hostNSCacheEnt {
    struct hostent he;  // h_name null: a free slot
    time_t loadTime;
    time_t lastUse;
    // Flags from askAttrib. NS_HOST_FIXED or NS_HOST_EXEMPT gives the record longLife, anything
    // else shortLife.
    int attrib;
};

// A host record while it is being made.
struct HostRec {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<struct in_addr> addrs;
};

// A hostent over a HostRec it owns: the static answers of the searches.
class StaticHostent {
public:
    struct hostent* set(HostRec rec) {
        rec_ = std::move(rec);
        // The pointer arrays are rebuilt after the move because they point into rec_'s own strings
        // and addresses. The result therefore lasts until the next set on the same object.
        aliasPtrs_.clear();
        for (std::string& a : rec_.aliases)
            aliasPtrs_.push_back(a.data());
        // A hostent carries no counts, so both arrays must end in a null pointer, even when they
        // are otherwise empty.
        aliasPtrs_.push_back(nullptr);
        addrPtrs_.clear();
        for (struct in_addr& a : rec_.addrs)
            addrPtrs_.push_back(reinterpret_cast<char*>(&a));
        addrPtrs_.push_back(nullptr);
        he_.h_name = rec_.name.data();
        he_.h_aliases = aliasPtrs_.data();
        he_.h_addrtype = AF_INET;
        he_.h_length = 4;
        he_.h_addr_list = addrPtrs_.data();
        return &he_;
    }

private:
    HostRec rec_;
    std::vector<char*> aliasPtrs_;
    std::vector<char*> addrPtrs_;
    struct hostent he_ = {};
};

// A record of the hash cache: its addresses carry their filter order.
struct HashHost {
    HostRec rec;
    // Runs parallel to rec.addrs: orders[i] is the filter index of rec.addrs[i]. Insert into both
    // at the same position.
    std::vector<int> orders;
    StaticHostent view;
};

// Declared ahead because the state below stores its address, while its definition needs functions
// that come later.
extern const resolverChildOps hcChildOps;

// The module's private state (the prescribed globals above stay on their own).
struct HostCacheState {
    hostNSCacheEnt* hostNSCache = nullptr;  // the slot table, made at first use
    int longLife = 0;
    // Equal to longLife unless DHCP mode is on, when it is 0.
    int shortLife = 0;
    bool dhcpMode = false;
    time_t lastAttribRefresh = 0;

    hTab hashCache = {nullptr, 0, 0};
    // Set before the hosts file is opened, so a failed attempt is not repeated until the state is
    // reset.
    bool hashCacheTried = false;
    // Owns the hash records. The table's hData pointers only borrow them, and several names (a
    // host and its aliases) can lead to one record.
    std::vector<std::unique_ptr<HashHost>> hashHosts;

    StaticHostent fileAnswer;
    StaticHostent resolverAnswer;
    StaticHostent filteredAnswer;

    resolverChild hcChild = {&hcChildOps, -1, false, -1, -1};
};
HostCacheState hc;

std::string addrText(const struct in_addr& a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string lowered(const char* name) {
    std::string s(name);
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

std::vector<std::string> splitWords(const char* line) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = line;; p++) {
        // The terminator is handled as one more separator before the loop ends, so a last word
        // with no blank after it is still stored.
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur.push_back(*p);
        }
    }
    return out;
}

bool nameMatches(const std::string& token, const char* name) {
    return equalHost_(token.c_str(), name) || nodeInAlphaNumericRange(name, token.c_str());
}

// The official name a line gives the asked name: its first name, or the
// asked name itself when that is a member of a range opening the line.
std::string lineOfficial(const std::string& first, const char* asked) {
    if (checkRangeSyntax(first.c_str()) && asked != nullptr && nodeInAlphaNumericRange(asked, first.c_str()))
        return asked;
    // An empty buffer starts the range from its beginning, so its first member stands for the
    // line. When that gives nothing, the text is kept as it is.
    std::vector<char> buf(first.size() + 1, '\0');
    if (nextAlphaNumericRange(buf.data(), first.c_str()) == nullptr)
        return first;
    return buf.data();
}

const char* hostsDirectory(const char** key) {
    // The NUV directory wins only when nuvEnabled is set and the parameter has a value. key tells
    // the caller which parameter applied, for its log text.
    if (nuvEnabled && genParams_[GP_NUV_CONFDIR].value != nullptr) {
        *key = "NUV_CONFDIR";
        return genParams_[GP_NUV_CONFDIR].value;
    }
    *key = "QAL_CONFDIR";
    return genParams_[GP_QAL_CONFDIR].value;
}

std::string hostsFilePath(const char** key) {
    const char* dir = hostsDirectory(key);
    // An empty path means that no directory is configured; callers test for it before they open
    // the file.
    return dir != nullptr ? std::string(dir) + "/hosts" : std::string();
}

// ---- Records in slots ----------------------------------------------------------

void freeHostentContents(struct hostent* he) {
    free(he->h_name);
    for (char** a = he->h_aliases; a != nullptr && *a != nullptr; a++)
        free(*a);
    free(he->h_aliases);
    for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; a++)
        free(*a);
    free(he->h_addr_list);
    // Zeroing leaves h_name null, which is what marks a slot as free, and it makes a second call
    // on the same hostent do nothing.
    memset(he, 0, sizeof *he);
}

HostRec toRec(const struct hostent* he) {
    HostRec r;
    r.name = he->h_name != nullptr ? he->h_name : "";
    for (char** a = he->h_aliases; a != nullptr && *a != nullptr; a++)
        r.aliases.emplace_back(*a);
    // Only four-byte IPv4 addresses are taken over. A record of another family keeps its name and
    // aliases but ends up with no addresses.
    if (he->h_addrtype == AF_INET && he->h_length == 4) {
        for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; a++) {
            struct in_addr ia;
            memcpy(&ia, *a, 4);
            r.addrs.push_back(ia);
        }
    }
    return r;
}

// Deep copy of a record into a slot's hostent; false when memory ran out
// (the hostent is then empty).
bool fillHostent(struct hostent* he, const HostRec& r) {
    memset(he, 0, sizeof *he);
    he->h_addrtype = AF_INET;
    he->h_length = 4;
    he->h_name = strdup(r.name.c_str());
    // calloc with one element more than needed keeps both arrays null-terminated at each stage of
    // filling, so freeHostentContents can undo a half-finished copy.
    he->h_aliases = static_cast<char**>(calloc(r.aliases.size() + 1, sizeof(char*)));
    he->h_addr_list = static_cast<char**>(calloc(r.addrs.size() + 1, sizeof(char*)));
    bool ok = he->h_name != nullptr && he->h_aliases != nullptr && he->h_addr_list != nullptr;
    for (size_t i = 0; ok && i < r.aliases.size(); i++)
        ok = (he->h_aliases[i] = strdup(r.aliases[i].c_str())) != nullptr;
    for (size_t i = 0; ok && i < r.addrs.size(); i++) {
        he->h_addr_list[i] = static_cast<char*>(malloc(4));
        ok = he->h_addr_list[i] != nullptr;
        if (ok)
            memcpy(he->h_addr_list[i], &r.addrs[i], 4);
    }
    if (!ok)
        freeHostentContents(he);
    return ok;
}

int askAttrib(const char* name) {
    // No hook and an answer of -1 both become 0, meaning no flags, which puts the host under
    // shortLife.
    int a = getHostAttribFuncP != nullptr ? getHostAttribFuncP(name, LONG_LIFE) : -1;
    return a == -1 ? 0 : a;
}

bool initHostNSCache() {
    if (hc.hostNSCache != nullptr)
        return true;
    // Zeroed memory makes each slot a free one, since h_name is null.
    hc.hostNSCache = static_cast<hostNSCacheEnt*>(calloc(HOST_NS_CACHE_SIZE, sizeof(hostNSCacheEnt)));
    if (hc.hostNSCache == nullptr)
        return false;
    hc.longLife = LONG_LIFE;
    hc.shortLife = LONG_LIFE;
    // The presence of the parameter turns DHCP mode on, whatever its value. With shortLife 0, a
    // record that is neither fixed nor exempt is out of date once the clock has moved on by one
    // second.
    if (genParams_[GP_QAL_DHCP_ENV].value != nullptr) {
        hc.shortLife = 0;
        hc.dhcpMode = true;
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: Enable DHCP support", "initHostNSCache");
    }
    return true;
}

// Stores a record in a slot under its unified name; false when memory ran out.
bool storeSlot(hostNSCacheEnt* slot, HostRec rec, const char* askedName) {
    char* unified = dok::unifyWithSuffixes(rec.name.c_str(), stripDomains_);
    if (unified == nullptr)
        return false;
    rec.name = unified;
    free(unified);
    // The new copy is complete before the old contents are released, so a failure leaves the slot
    // as it was. useFound depends on this to keep the old record.
    struct hostent fresh;
    if (!fillHostent(&fresh, rec))
        return false;
    freeHostentContents(&slot->he);
    slot->he = fresh;
    slot->loadTime = slot->lastUse = kx_time();
    // The flags are asked for under the name the caller searched, which can differ from the
    // unified name stored in the slot.
    slot->attrib = askAttrib(askedName);
    return true;
}

// The slot a new record goes to: the first free one, else the least recently
// used one, emptied.
hostNSCacheEnt* slotForNew(hostNSCacheEnt* freeSlot, hostNSCacheEnt* lru) {
    // At least one of the two must be non-null; loadNew checks that before coming here.
    hostNSCacheEnt* slot = freeSlot != nullptr ? freeSlot : lru;
    freeHostentContents(&slot->he);
    slot->attrib = 0;
    return slot;
}

bool slotHasName(const hostNSCacheEnt& s, const char* name) {
    if (equalHost_(s.he.h_name, name))
        return true;
    for (char** a = s.he.h_aliases; a != nullptr && *a != nullptr; a++) {
        // An alias can itself be a range, because my_gethostbyname copies the words of a
        // hosts-file line unexpanded. Such an alias matches each of its members.
        if (equalHost_(*a, name) || (checkRangeSyntax(*a) && nodeInAlphaNumericRange(name, *a)))
            return true;
    }
    return false;
}

bool slotHasAddr(const hostNSCacheEnt& s, const struct in_addr* addr) {
    for (char** a = s.he.h_addr_list; a != nullptr && *a != nullptr; a++) {
        if (memcmp(*a, addr, 4) == 0)
            return true;
    }
    return false;
}

bool resolverAllowed(int options) {
    // Setting the environment variable is enough to turn the resolver off; its value is not looked
    // at.
    return !(options & HC_NO_RESOLVER) && getenv("DISABLE_HNAME_SERVER") == nullptr;
}

bool loadHostEntByName(const char* name, int options, HostRec* out) {
    // The hosts file is asked first, so a name found there hides the resolver's answer. he points
    // at a static answer that later searches overwrite, hence the copy into *out.
    struct hostent* he = my_gethostbyname(name);
    if (he == nullptr && resolverAllowed(options)) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG1, "%s: Calling getHostByNamer_(%s) ...", "loadHostEntByName", name);
        he = filteredGetHostByName(name);
    }
    if (he == nullptr)
        return false;
    *out = toRec(he);
    return true;
}

// The name of the first hosts-file line holding the address.
bool hostsFileNameOfAddr(const struct in_addr* addr, std::string* name) {
    const char* key;
    std::string path = hostsFilePath(&key);
    dok::UniqueFile fp(path.empty() ? nullptr : fopen(path.c_str(), "r"));
    if (fp == nullptr)
        return false;
    std::vector<std::string> w;
    while (dok::nsReadTokens(fp.get(), path.c_str(), &w)) {
        struct in_addr a;
        // A usable line has an address and at least one name. When a range opens the line, the
        // answer is its first member, as no asked name is passed to lineOfficial.
        if (w.size() < 2 || inet_pton(AF_INET, w[0].c_str(), &a) != 1 || memcmp(&a, addr, 4) != 0)
            continue;
        *name = lineOfficial(w[1], nullptr);
        return true;
    }
    return false;
}

bool loadHostEntByAddr(const struct in_addr* addr, int options, HostRec* out) {
    std::string name;
    // The work goes in two steps: find a name for the address, in the hosts file or by reverse
    // look-up, then load that name as a by-name search would. This gives the record its aliases
    // and official name.
    const bool inFile = hostsFileNameOfAddr(addr, &name);
    if (!inFile && resolverAllowed(options)) {
        struct hostent* rhe = nb_gethostbyaddr(addr, 4, AF_INET);
        if (rhe != nullptr) {
            jop_reorderaddrlistbymask2(rhe, nuvPreferredIPMaskList);
            name = rhe->h_name;
        }
    }
    if (name.empty() || !loadHostEntByName(name.c_str(), options, out))
        return false;
    auto holds = [addr](const std::vector<struct in_addr>& addrs) {
        for (const struct in_addr& a : addrs)
            if (memcmp(&a, addr, 4) == 0)
                return true;
        return false;
    };
    if (holds(out->addrs))
        return true;
    // The hosts file pairs the address with the name; a reverse name names
    // the address only when the name's own addresses hold it (whoever holds
    // an address block writes its reverse names). Either way the record,
    // which the filter may have cut to one address, gets the address asked.
    if (!inFile) {
        // The unfiltered call is used on purpose here: the address may be one that the filter
        // removed from out, and it must still be able to confirm the name. out is a copy, so
        // overwriting the resolver's static answer does not touch it.
        struct hostent* forward = nb_gethostbyname(name.c_str());
        if (forward == nullptr || !holds(toRec(forward).addrs))
            return false;
    }
    out->addrs.push_back(*addr);
    return true;
}

enum class SearchKind { byName, byAddr };

// One search by name or by address: scan the table, then use the slot found
// (reloading it when it has expired) or load the host into a free or the least
// recently used slot.
class TableSearch {
public:
    // kind says which of name and addr is used; the other is null. Both are borrowed and must
    // outlive run().
    TableSearch(SearchKind kind, const char* name, const struct in_addr* addr, int options)
        : kind_(kind), name_(name), addr_(addr), options_(options) {}

    hostNSCacheEnt* run() {
        if ((byName() && name_ == nullptr) || (!byName() && addr_ == nullptr)) {
            kxerrno = KXE_BAD_ARGUMENTS;
            if (byName())
                kx_syslog(LOG_ERR, "%s Exiting: hostName == NULL, %s", fname, kx_sysmsg());
            else
                kx_syslog(LOG_ERR, "Exiting %s: hostAddr == NULL, %s", "getHostNSEntByAddr", kx_sysmsg());
            return nullptr;
        }
        if (!initHostNSCache()) {
            kxerrno = KXE_NO_MEMORY;
            kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "initHostNSCache", kx_sysmsg());
            return nullptr;
        }
        if (dok::debugOn(LC_TRACE)) {
            std::string shown = byName() ? std::string(name_) : addrText(*addr_);
            kx_syslog(LOG_DEBUG2, "%s: Entering ... for <%s>", fname, shown.c_str());
        }
        // One clock reading serves both the expiry test and the last-use stamp of a found slot.
        now_ = kx_time();
        scan();
        return found_ != nullptr ? useFound() : loadNew();
    }

private:
    static constexpr const char* fname = "getHostNSEntByName";

    bool byName() const { return kind_ == SearchKind::byName; }

    bool load(HostRec* rec) {
        return byName() ? loadHostEntByName(name_, options_, rec) : loadHostEntByAddr(addr_, options_, rec);
    }

    // Finds the host's slot, remembering the first free slot and the least
    // recently used one on the way.
    void scan() {
        // The scan stops at a match, so freeSlot_ and lru_ cover the whole table only when nothing
        // matched. That is the one case in which loadNew uses them.
        for (int i = 0; i < HOST_NS_CACHE_SIZE; i++) {
            hostNSCacheEnt& s = hc.hostNSCache[i];
            // Counts slots looked at, free ones included, not searches: a by-name miss adds 6000.
            if (byName())
                nPERF_FindHostInCacheByNameCnt++;
            if (s.he.h_name == nullptr) {
                if (freeSlot_ == nullptr)
                    freeSlot_ = &s;
                continue;
            }
            // The strict comparison keeps the earlier slot when two have the same last use.
            if (lru_ == nullptr || s.lastUse < lru_->lastUse)
                lru_ = &s;
            if (byName() ? slotHasName(s, name_) : slotHasAddr(s, addr_)) {
                found_ = &s;
                return;
            }
        }
    }

    // The slot found, reloaded first when its lifetime is over (a failed
    // reload keeps the old record).
    hostNSCacheEnt* useFound() {
        // A reservation takes the slot as it is, however old, because the caller is about to
        // overwrite the record.
        if (options_ & HC_RESERVE) {
            found_->lastUse = now_;
            return found_;
        }
        int life = (found_->attrib & (NS_HOST_FIXED | NS_HOST_EXEMPT)) ? hc.longLife : hc.shortLife;
        // A fixed host loaded at time 1000 is still good at 87400 (86400 is not above the
        // lifetime) and expires at 87401. In DHCP mode age alone is not enough: the caller must
        // also pass HC_DHCP_RELOAD. HC_FORCE_RELOAD skips both tests.
        bool reload = (options_ & HC_FORCE_RELOAD) ||
                      (now_ - found_->loadTime > life && (!hc.dhcpMode || (options_ & HC_DHCP_RELOAD)));
        if (reload) {
            HostRec rec;
            // This must be a copy. storeSlot frees the slot's h_name before it passes the asked
            // name to askAttrib.
            std::string asked = byName() ? std::string(name_) : std::string(found_->he.h_name);
            if (!load(&rec) || !storeSlot(found_, rec, asked.c_str())) {
                kx_syslog(LOG_WARNING, "%s: failed to update expired cache for host <%s>.  Keeping old cache entry.",
                          fname, found_->he.h_name);
                // Neither loadTime nor lastUse moves here, so the next search that finds the
                // record expired tries the reload again.
                return found_;
            }
        }
        found_->lastUse = now_;
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG3, "%s: Exiting, found <%s>", fname, found_->he.h_name);
        return found_;
    }

    // A slot with only the name: a reservation, or a changing host of a DHCP
    // cluster that does not resolve now.
    hostNSCacheEnt* storeBare() {
        // Needs a by-name search, as name_ is null otherwise; both callers check byName first.
        hostNSCacheEnt* slot = slotForNew(freeSlot_, lru_);
        HostRec bare;
        bare.name = name_;
        return storeSlot(slot, bare, name_) ? slot : nullptr;
    }

    hostNSCacheEnt* loadNew() {
        // slotForNew needs at least one candidate.
        if (freeSlot_ == nullptr && lru_ == nullptr)
            return nullptr;
        if (options_ & HC_RESERVE) {
            // A reserved slot holds nothing but a name, so an address alone cannot reserve one.
            if (!byName())
                return nullptr;
            hostNSCacheEnt* slot = storeBare();
            if (slot == nullptr)
                kxerrno = KXE_NO_MEMORY;
            return slot;
        }
        HostRec rec;
        if (!load(&rec)) {
            kxerrno = KXE_BAD_HOST;
            if (byName() && hc.dhcpMode) {
                int a = askAttrib(name_);
                // A changing host that does not resolve now still gets a slot. Gethostbyname_ex_
                // then reports it as a client without an address, while isValidHost_ accepts it.
                if ((a & NS_HOST_DHCP) && !(a & NS_HOST_EXEMPT))
                    return storeBare();
            }
            return nullptr;
        }
        // The slot is picked only after the load succeeded, so looking up an unknown host does not
        // push a good record out of the table.
        hostNSCacheEnt* slot = slotForNew(freeSlot_, lru_);
        std::string asked = byName() ? std::string(name_) : rec.name;
        if (!storeSlot(slot, rec, asked.c_str())) {
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
        return slot;
    }

    SearchKind kind_;
    const char* name_;
    const struct in_addr* addr_;
    int options_;
    time_t now_ = 0;
    hostNSCacheEnt* found_ = nullptr;
    hostNSCacheEnt* freeSlot_ = nullptr;
    hostNSCacheEnt* lru_ = nullptr;
};

hostNSCacheEnt* searchTable(SearchKind kind, const char* name, const struct in_addr* addr, int options) {
    return TableSearch(kind, name, addr, options).run();
}

hostNSCacheEnt* getHostNSEntByName(const char* name, int options) {
    return searchTable(SearchKind::byName, name, nullptr, options);
}

hostNSCacheEnt* getHostNSEntByAddr(const struct in_addr* addr, int options) {
    return searchTable(SearchKind::byAddr, nullptr, addr, options);
}

// ---- The hosts-file hash cache ----------------------------------------------------

// Adds an address to a hash record unless present, keeping the addresses in
// filter order (equal orders in file order); addresses outside the filter stay out.
void addHashAddr(HashHost* h, const struct in_addr& a, int order) {
    // A negative order means that the address matches no filter. The host stays in the hash
    // without it, and may end up with no addresses at all.
    if (order < 0)
        return;
    for (const struct in_addr& have : h->rec.addrs) {
        if (memcmp(&have, &a, 4) == 0)
            return;
    }
    size_t pos = 0;
    // With orders 0, 2, 2 a new order 1 goes in at position 1. A new order 2 goes to the end,
    // since <= steps past equal orders.
    while (pos < h->orders.size() && h->orders[pos] <= order)
        pos++;
    h->rec.addrs.insert(h->rec.addrs.begin() + (long)pos, a);
    h->orders.insert(h->orders.begin() + (long)pos, order);
}

// The hash record of an official name, made when it is new.
HashHost* hashHostFor(const char* name, const std::string& addr) {
    // A name entered earlier as another host's alias leads to that host's record, so the address
    // is then added there.
    hEnt* e = h_getEnt_(&hc.hashCache, name);
    if (e != nullptr && e->hData != nullptr)
        return static_cast<HashHost*>(e->hData);
    // The record goes to its owner before the table is touched, so it is still released if adding
    // the entry throws.
    hc.hashHosts.push_back(std::make_unique<HashHost>());
    HashHost* h = hc.hashHosts.back().get();
    h->rec.name = name;
    hEnt* ne = h_addEnt_(&hc.hashCache, name, nullptr);
    if (ne == nullptr)
        throw std::bad_alloc();
    ne->hData = h;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: host %s addr %s added to hashCache", "mkHashCache", name, addr.c_str());
    return h;
}

void freeHashCache() {
    if (hc.hashCache.slotPtr != nullptr)
        h_freeRefTab_(&hc.hashCache);
    // The records go after the table, whose entries point to them.
    hc.hashHosts.clear();
}

void mkHashCache() {
    static const char fname[] = "mkHashCache";
    if (hc.hashCacheTried || genParams_[GP_NUV_HOST_CACHE_DISABLE].value != nullptr)
        return;
    // Set before anything can fail: the file is loaded into the hash once, and later edits to it
    // do not change names already held there. Names the hash does not answer still go through the
    // file read in my_gethostbyname.
    hc.hashCacheTried = true;
    const char* key;
    std::string path = hostsFilePath(&key);
    if (path.empty())
        return;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Having no hosts file is an ordinary case and is not logged.
        if (errno != ENOENT)
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "stat");
        return;
    }
    dok::UniqueFile fp(fopen(path.c_str(), "r"));
    if (fp == nullptr)
        return;
    try {
        // The table size is a guess of one entry per 40 bytes of file: 4000 bytes give 100.
        h_initTab_(&hc.hashCache, (int)(st.st_size / 40));
        if (hc.hashCache.slotPtr == nullptr)
            throw std::bad_alloc();
        char* line;
        while ((line = getNextLine_(fp.get(), 1)) != nullptr) {
            std::vector<std::string> w = splitWords(line);
            struct in_addr a;
            if (w.size() < 2 || inet_pton(AF_INET, w[0].c_str(), &a) != 1 || !dok::nsRangesFit(w, fname, path.c_str()))
                continue;
            // Words 0 and 1 are the address and the official name, so a line of 600 words has 598
            // aliases and is cut to 513 words, leaving 511.
            if (w.size() - 2 > (size_t)MAX_FILE_ALIASES) {
                w.resize((size_t)MAX_FILE_ALIASES + 2);
                if (dok::debugOn(LC_TRACE))
                    kx_syslog(LOG_DEBUG, "%s: some aliases have been ignore from reading $%s/hosts", fname, key);
            }
            int order = matchAddrWithQalHostNetFilter(w[0].c_str());
            // Each member of a range opening the line is a host of its own;
            // the aliases go with the first.
            HashHost* first = nullptr;
            std::vector<char> member(w[1].size() + 1, '\0');
            // member carries the position in the range from one call to the next, so it must not
            // be changed inside the loop. A plain name passes through the same loop.
            while (nextAlphaNumericRange(member.data(), w[1].c_str()) != nullptr) {
                HashHost* h = hashHostFor(member.data(), w[0]);
                addHashAddr(h, a, order);
                if (first == nullptr)
                    first = h;
            }
            for (size_t i = 2; first != nullptr && i < w.size(); i++) {
                std::vector<char> cur(w[i].size() + 1, '\0');
                while (nextAlphaNumericRange(cur.data(), w[i].c_str()) != nullptr) {
                    int isNew = 0;
                    hEnt* ae = h_addEnt_(&hc.hashCache, cur.data(), &isNew);
                    if (ae == nullptr)
                        throw std::bad_alloc();
                    // The first meaning of a name wins: an alias already in the table, as a host
                    // or as an alias, is not moved to this line's host.
                    if (!isNew) {
                        if (dok::debugOn(LC_TRACE))
                            kx_syslog(LOG_DEBUG, "%s: Host alias %s has duplicate definition", fname, cur.data());
                        continue;
                    }
                    ae->hData = first;
                    first->rec.aliases.emplace_back(cur.data());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // A partly built cache would lack the addresses and aliases of later lines, so it is
        // dropped whole. hashCacheTried stays set, so no rebuild is attempted.
        kxerrno = KXE_NO_MEMORY;
        freeHashCache();
    }
}

// ---- Resolver look-ups through the hook --------------------------------------------

// The resolver's IPv4 record of a name: its canonical name and addresses.
struct hostent* hookGethostbyname(const char* name) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* list = nullptr;
    if (name == nullptr || nsResolverHook->getaddrinfo(name, nullptr, &hints, &list) != 0)
        return nullptr;
    HostRec r;
    // The canonical name, when there is one, is carried by the first element of the list.
    r.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
            continue;
        struct in_addr a = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr;
        bool dup = false;
        for (const struct in_addr& have : r.addrs)
            dup = dup || memcmp(&have, &a, 4) == 0;
        if (!dup)
            r.addrs.push_back(a);
    }
    // Everything needed has been copied into r by now; the list must not be read after this.
    nsResolverHook->freeaddrinfo(list);
    if (r.addrs.empty())
        return nullptr;
    // This static answer is shared with hookGethostbyaddr, so a call of either replaces the result
    // of the other.
    return hc.resolverAnswer.set(std::move(r));
}

struct hostent* hookGethostbyaddr(const struct in_addr* addr) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr = *addr;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
    // as if it were a host name.
    if (nsResolverHook->getnameinfo(reinterpret_cast<struct sockaddr*>(&sin), sizeof sin, host, sizeof host,
                                    nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    HostRec r;
    r.name = host;
    r.addrs.push_back(*addr);
    return hc.resolverAnswer.set(std::move(r));
}

// ---- This module's resolver child ------------------------------------------------------

void hcLog(int level, const char* text) {
    kx_syslog(level, "%s", text);
}

bool hcTrace() {
    return dok::debugOn(LC_TRACE);
}

bool hcResolveName(const char* name) {
    // Only success or failure counts here; the record is dropped.
    if (hookGethostbyname(name) != nullptr)
        return true;
    kx_syslog(LOG_ERR, "%s: gethostbyname(%s) failed", "resolveHostByDNS", name);
    return false;
}

bool hcResolveAddr(const char* address) {
    struct in_addr a;
    if (inet_pton(AF_INET, address, &a) == 1 && hookGethostbyaddr(&a) != nullptr)
        return true;
    kx_syslog(LOG_ERR, "%s: gethostbyaddr(%s) failed", "resolveHostByDNS", address);
    return false;
}

const resolverChildOps hcChildOps = {
    "b_read_fix", "b_write_fix", "rd_select_", "communication timeout", true,
    hcLog,        hcTrace,       hcResolveName, hcResolveAddr,
};

bool hcGuardAllows(const char* text, int kind) {
    // A negative timeout means look-ups run unguarded: any child from an earlier setting is
    // stopped and the caller goes straight to the resolver.
    if (libHostLookupTimeout < 0) {
        dok::stopResolverChild(&hc.hcChild);
        return true;
    }
    int r = dok::probeResolverChild(&hc.hcChild, text, kind, libHostLookupTimeout);
    // An error of the probe itself does not block the look-up. Every result other than these two
    // refuses it, and the caller answers null without calling the resolver.
    return r == NS_PROBE_RESOLVED || r == NS_PROBE_ERROR;
}

// Runs a resolver call, logging its time at timing level 1 or more.
template <class Call>
struct hostent* timedCall(const char* what, Call call) {
    // Lives until the function returns, so its span covers call().
    dok::TimingLine timing(what);
    return call();
}

}  // namespace

// ---- Searches -------------------------------------------------------------------------

struct hostent* Gethostbyname_(const char* name) {
    return Gethostbyname_ex_(name, 0);
}

struct hostent* Gethostbyname_ex_(const char* name, int options) {
    static const char fname[] = "Gethostbyname_ex_";
    // The longest name accepted has 127 characters.
    if (name == nullptr || strlen(name) >= 128) {
        kxerrno = KXE_BAD_HOST;
        return nullptr;
    }
    std::string lower = lowered(name);
    hostNSCacheEnt* s = getHostNSEntByName(lower.c_str(), options | HC_DHCP_RELOAD);
    if (s == nullptr) {
        // Running out of memory is logged as an error; a host that is merely unknown shows up only
        // while tracing.
        if (kxerrno == KXE_NO_MEMORY)
            kx_syslog(LOG_ERR, "%s: getHostNSEntByName() failed for host: <%s>, %s", fname, name, kx_sysmsg());
        else if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %s", fname, name, kx_sysmsg());
        return nullptr;
    }
    // Such a slot holds only a name, stored by a reservation or for a DHCP client that did not
    // resolve.
    if (s->he.h_addr_list == nullptr || s->he.h_addr_list[0] == nullptr) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, name);
        kxerrno = KXE_BAD_HOST;
        return nullptr;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Exiting this routine, find a cached entry for host: <%s>", fname, name);
    // The caller gets the table's own record, not a copy, and must not free it.
    return &s->he;
}

int isValidHost_(const char* name) {
    // Without HC_DHCP_RELOAD, an expired record is accepted as it is in DHCP mode, so the check
    // costs no new look-up there.
    return getHostNSEntByName(name, 0) != nullptr ? 1 : 0;
}

char* getHostOfficialByName_(const char* name) {
    hostNSCacheEnt* s = getHostNSEntByName(name, 0);
    return s != nullptr ? s->he.h_name : nullptr;
}

char* getHostOfficialByAddr_(const struct in_addr* addr) {
    hostNSCacheEnt* s = getHostNSEntByAddr(addr, HC_DHCP_RELOAD);
    return s != nullptr ? s->he.h_name : nullptr;
}

struct in_addr* getHostFirstAddr_(const char* name) {
    hostNSCacheEnt* s = getHostNSEntByName(name, HC_DHCP_RELOAD);
    if (s == nullptr || s->he.h_addr_list == nullptr || s->he.h_addr_list[0] == nullptr)
        return nullptr;
    // Points at the four address bytes inside the slot, in network byte order.
    return reinterpret_cast<struct in_addr*>(s->he.h_addr_list[0]);
}

struct hostent* getHostEntryByName_(const char* name) {
    hostNSCacheEnt* s = getHostNSEntByName(name, HC_DHCP_RELOAD);
    if (s == nullptr || s->he.h_addr_list == nullptr || s->he.h_addr_list[0] == nullptr)
        return nullptr;
    return &s->he;
}

struct hostent* getHostEntryByAddr_(const struct in_addr* addr) {
    hostNSCacheEnt* s = getHostNSEntByAddr(addr, HC_DHCP_RELOAD);
    // No test for an empty address list is needed: a slot found or loaded by address holds at
    // least that address.
    return s != nullptr ? &s->he : nullptr;
}

struct in_addr* refreshHostAddr_(const char* name) {
    // When the forced reload fails for a host already in the table, the old record is kept, so
    // this can return the earlier address rather than null.
    hostNSCacheEnt* s = getHostNSEntByName(name, HC_FORCE_RELOAD);
    if (s == nullptr || s->he.h_addr_list == nullptr || s->he.h_addr_list[0] == nullptr)
        return nullptr;
    return reinterpret_cast<struct in_addr*>(s->he.h_addr_list[0]);
}

char* refreshHostName_(const struct in_addr* addr) {
    hostNSCacheEnt* s = getHostNSEntByAddr(addr, HC_FORCE_RELOAD);
    return s != nullptr ? s->he.h_name : nullptr;
}

struct hostent* setHostEntry_(const struct hostent* record) {
    if (record == nullptr || record->h_name == nullptr)
        return nullptr;
    // storeSlot files records under the unified name, so the search below must use the same form.
    char* unified = dok::unifyWithSuffixes(record->h_name, stripDomains_);
    if (unified == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    std::string name = unified;
    free(unified);
    // An existing slot of the same host keeps the flags it has.
    bool existed = false;
    if (initHostNSCache()) {
        // This has to run before the reservation, after which the slot exists in either case. The
        // comparison is with the official name only: a slot that matches through an alias does not
        // count as the same host, and its flags become 0.
        for (int i = 0; i < HOST_NS_CACHE_SIZE && !existed; i++) {
            const hostNSCacheEnt& s = hc.hostNSCache[i];
            existed = s.he.h_name != nullptr && strcmp(s.he.h_name, name.c_str()) == 0;
        }
    }
    hostNSCacheEnt* slot = getHostNSEntByName(name.c_str(), HC_RESERVE);
    if (slot == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int keptFlags = existed ? slot->attrib : 0;
    HostRec rec = toRec(record);
    rec.name = name;
    if (!storeSlot(slot, rec, name.c_str())) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    // storeSlot has just asked the hook for flags, so the earlier ones are put back. A new record
    // gets 0.
    slot->attrib = keptFlags;
    return &slot->he;
}

struct hostent* Gethostbyaddr_(const void* addr, socklen_t len, int family) {
    // Null is passed on so that the search itself sets kxerrno and logs the error.
    if (addr == nullptr)
        return getHostEntryByAddr_(nullptr);
    if (len < 4 || family != AF_INET) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    const auto* b = static_cast<const unsigned char*>(addr);
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: %x %x %x %x len %d", "Gethostbyaddr_", b[0], b[1], b[2], b[3], (int)len);
    struct in_addr a;
    // Copied byte by byte because the caller's pointer need not be aligned for an in_addr.
    memcpy(&a, addr, 4);
    return getHostEntryByAddr_(&a);
}

struct hostent* Gethostbyport_(const struct sockaddr_in* addr, const struct servent* port, int expectedPort) {
    static const char fname[] = "Gethostbyport_";
    if (addr == nullptr)
        return nullptr;
    struct hostent* he = Gethostbyaddr_(&addr->sin_addr, 4, AF_INET);
    if (he == nullptr) {
        char shown[INET_ADDRSTRLEN] = "<unknown>";
        inet_ntop(AF_INET, &addr->sin_addr, shown, sizeof shown);
        kx_syslog(LOG_ERR, "%s: Gethostbyaddr_() failed, for address %s", fname, shown);
        return nullptr;
    }
    // Both sources hold the port in network byte order. s_port is an int, so it is narrowed to its
    // 16 bits first.
    int actual = port != nullptr ? (uint16_t)port->s_port : addr->sin_port;
    std::string named = dok::nsNameWithPort(he->h_name, actual, expectedPort, PORT_NAME_SIZE - 1);
    char* copy = strdup(named.c_str());
    if (copy == nullptr)
        return nullptr;
    free(he->h_name);
    he->h_name = copy;
    return he;
}

int Getportbyhost_(const char* text, int serviceId) {
    if (text == nullptr)
        return -1;
    const char* colon = strchr(text, ':');
    if (colon == nullptr)
        return -1;
    int port = 0;
    dok::parseLeadingNumber(colon + 1, port);
    if (serviceId < 0 || serviceId > 3) {
        kx_syslog(LOG_ERR, "%s: Invalid service ID %d", "Getportbyhost_", serviceId);
        return port;
    }
    // "nodeA:6000" with service 2 gives 6002. An id outside 0 to 3 is logged and gives the plain
    // 6000.
    return port + serviceId;
}

char* sockAdd2Str_(const struct sockaddr_in* addr) {
    static char text[INET_ADDRSTRLEN + 8];
    char shown[INET_ADDRSTRLEN] = "";
    if (addr != nullptr)
        inet_ntop(AF_INET, &addr->sin_addr, shown, sizeof shown);
    snprintf(text, sizeof text, "%s:%d", shown, addr != nullptr ? (int)ntohs(addr->sin_port) : 0);
    return text;
}

char* kx_getmyhostname(void) {
    // The name service's local name is the one answer; names that would not
    // fit this function's 128-byte room are not given.
    char* name = kx_getmyhostname2();
    return name != nullptr && strlen(name) < 128 ? name : nullptr;
}

int whichDaemonAmI(void) {
    return daemonId;
}

int isInDHCPEnv(void) {
    // initHostNSCache sets the mode, so this is 0 until the table has first been made.
    return hc.dhcpMode ? 1 : 0;
}

void updateHostCacheAttrib_(void) {
    if (!hc.dhcpMode || hc.hostNSCache == nullptr || getHostAttribFuncP == nullptr)
        return;
    time_t now = kx_time();
    // At most one refresh a day; 0 means that none has run yet.
    if (hc.lastAttribRefresh != 0 && now - hc.lastAttribRefresh < LONG_LIFE)
        return;
    // A null name asks only whether the hook can answer. getHostAttribDok returns 0 for it once
    // its hooks are set and -1 before. Leaving ahead of the time stamp lets the next call try
    // again.
    if (getHostAttribFuncP(nullptr, LONG_LIFE) == -1)
        return;
    hc.lastAttribRefresh = now;
    for (int i = 0; i < HOST_NS_CACHE_SIZE; i++) {
        if (hc.hostNSCache[i].he.h_name != nullptr)
            hc.hostNSCache[i].attrib = askAttrib(hc.hostNSCache[i].he.h_name);
    }
}

void stripDomain_(char* name) {
    if (name == nullptr)
        return;
    // Cuts in place at the first dot: "nodeA.example.com" becomes "nodeA".
    char* dot = strchr(name, '.');
    if (dot != nullptr)
        *dot = '\0';
}

int matchAddrWithQalHostNetFilter(const char* address) {
    static const char fname[] = "matchAddrWithQalHostNetFilter";
    // With no filters every address gets order 0, the best one, so callers treat them all as
    // equally wanted.
    if (qalHostNetFilter.numFilters <= 0)
        return 0;
    for (int i = 0; i < qalHostNetFilter.numFilters; i++) {
        const char* f = qalHostNetFilter.filters != nullptr ? qalHostNetFilter.filters[i] : nullptr;
        if (f == nullptr) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: QAL_HOST_NET_FILTER[%d] is NULL", fname, i);
            // An empty element is skipped but keeps its index, so the orders of the later filters
            // do not shift.
            continue;
        }
        if (withinAddrRange(f, address)) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: %s matched the filter %s, preferencial order is %d", fname, address, f, i);
            // The index is the rank: a lower one is preferred, and the first match decides.
            return i;
        }
    }
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: Cannot find a match of %s in QAL_HOST_NET_FILTER", fname, address);
    return -1;
}

struct hostent* getHashCacheEnt(const char* name) {
    if (name == nullptr || hc.hashCache.slotPtr == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(&hc.hashCache, name);
    if (e == nullptr)
        return nullptr;
    auto* h = static_cast<HashHost*>(e->hData);
    // A host whose addresses all fell outside the filter counts as not cached.
    if (h->rec.addrs.empty())
        return nullptr;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: host %s is in hashCache", "getHashCacheEnt", name);
    // set takes its argument by value, so the hash record itself stays intact. The view is rebuilt
    // each time, which ends the life of pointers from an earlier call for the same host.
    return h->view.set(h->rec);
}

struct hostent* my_gethostbyname(const char* name) {
    static const char fname[] = "my_gethostbyname";
    if (name == nullptr)
        return nullptr;
    // The setup must come first, as the hosts path and the filter depend on configuration.
    if (!confInitDone) {
        dok::nsSetUp_();
        initenv_(nullptr, nullptr);
    }
    mkHashCache();
    struct hostent* cached = getHashCacheEnt(name);
    if (cached != nullptr)
        return cached;

    const char* key;
    std::string path = hostsFilePath(&key);
    dok::UniqueFile fp(path.empty() ? nullptr : fopen(path.c_str(), "r"));
    bool found = false;
    int bestOrder = -1;
    HostRec best;
    std::vector<std::string> w;
    // Reading goes on after a match because a later line may rank better: an address of order 1
    // gives way to one of order 0 further down. Order 0 cannot be beaten and ends the loop.
    while (fp != nullptr && dok::nsReadTokens(fp.get(), path.c_str(), &w)) {
        struct in_addr a;
        if (w.size() < 2 || inet_pton(AF_INET, w[0].c_str(), &a) != 1)
            continue;
        bool listed = false;
        for (size_t i = 1; i < w.size() && !listed; i++)
            listed = nameMatches(w[i], name);
        if (!listed)
            continue;
        int order = matchAddrWithQalHostNetFilter(w[0].c_str());
        // On equal orders the earlier line stays.
        if (order < 0 || (found && order >= bestOrder))
            continue;
        found = true;
        bestOrder = order;
        best = HostRec();
        best.name = lineOfficial(w[1], name);
        best.aliases.assign(w.begin() + 2, w.end());
        best.addrs.push_back(a);
        if (order == 0)
            break;
    }
    if (!found) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: host <%s> not in hostfile", fname, name);
        return nullptr;
    }
    if (dok::debugOn(LC_TRACE) || dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: set IP address %s for host %s to match QAL_HOST_NET_FILTER", fname,
                  addrText(best.addrs[0]).c_str(), name);
    // This answer carries the single best address, whereas one from the hash cache holds all
    // accepted addresses in filter order.
    return hc.fileAnswer.set(std::move(best));
}

struct hostent* filteredGetHostByName(const char* name) {
    static const char fname[] = "filteredGetHostByName";
    if (dok::debugOn(LC_EXEC | LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Entering ... ", fname);
    struct hostent* he = nb_gethostbyname(name);
    if (he == nullptr)
        return nullptr;
    // Without a filter all addresses are kept and only their order may change. The result is then
    // the resolver's own static answer.
    if (qalHostNetFilter.numFilters <= 0) {
        jop_reorderaddrlistbymask2(he, nuvPreferredIPMaskList);
        return he;
    }
    int bestOrder = -1;
    struct in_addr chosen = {};
    for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; a++) {
        struct in_addr ia;
        memcpy(&ia, *a, 4);
        int order = matchAddrWithQalHostNetFilter(addrText(ia).c_str());
        // Same ranking as for the hosts file: the lowest order wins, and the first address on a
        // tie.
        if (order < 0 || (bestOrder >= 0 && order >= bestOrder))
            continue;
        bestOrder = order;
        chosen = ia;
        if (order == 0)
            break;
    }
    if (bestOrder < 0) {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: host %s does not contain an IP to match QAL_HOST_NET_FILTER", fname, name);
        return nullptr;
    }
    HostRec r;
    // Names are cut to 127 characters and the aliases to the first 35.
    r.name = std::string(he->h_name).substr(0, MAX_NAME);
    for (char** a = he->h_aliases; a != nullptr && *a != nullptr && (int)r.aliases.size() < MAX_RESOLVER_ALIASES; a++)
        r.aliases.push_back(std::string(*a).substr(0, MAX_NAME));
    r.addrs.push_back(chosen);
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: set IP address %s for host %s to match QAL_HOST_NET_FILTER", fname,
                  addrText(chosen).c_str(), name);
    return hc.filteredAnswer.set(std::move(r));
}

struct hostent* nb_gethostbyname(const char* name) {
    // The guard runs before the real call, so a refused name costs at most the probe's timeout
    // here.
    if (name == nullptr || !hcGuardAllows(name, 1))
        return nullptr;
    return timedCall("gethostbyname", [&] { return hookGethostbyname(name); });
}

struct hostent* nb_gethostbyaddr(const void* addr, socklen_t len, int family) {
    if (addr == nullptr || len != 4 || family != AF_INET)
        return nullptr;
    struct in_addr a;
    memcpy(&a, addr, 4);
    if (!hcGuardAllows(addrText(a).c_str(), 0))
        return nullptr;
    return timedCall("gethostbyaddr", [&] { return hookGethostbyaddr(&a); });
}

void cleanupHostCache(void) {
    if (hc.hostNSCache != nullptr) {
        for (int i = 0; i < HOST_NS_CACHE_SIZE; i++)
            freeHostentContents(&hc.hostNSCache[i].he);
        free(hc.hostNSCache);
        // A null table makes the next search build a new one. Every slot pointer handed out before
        // is dead from here on, while the hash cache and the static answers are left alone.
        hc.hostNSCache = nullptr;
    }
    hc.longLife = hc.shortLife = 0;
    hc.lastAttribRefresh = 0;
}

void dok::hostCacheResetState(void) {
    cleanupHostCache();
    freeHashCache();
    dok::stopResolverChild(&hc.hcChild);
    // Assigning a fresh state merely overwrites the raw table pointer and the child's record, so
    // the three releases above must come first.
    hc = HostCacheState();
    dok::resetLocalHostName();
    libHostLookupTimeout = -1;
    getHostAttribFuncP = nullptr;
    nPERF_FindHostInCacheByNameCnt = 0;
}
