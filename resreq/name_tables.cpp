// The resource, keyword and affinity-keyword tables of the requirement
// parsers: hash tables from name to number.
#include "resreq/name_tables.h"

#include <cstdint>

#include "base/containers/hash_table.h"
#include "base/errors.h"
#include "resreq/resreq_internal.h"
#include "resreq/syntax_msg.h"

namespace {

// Maps names to small integers through three process-wide hash tables, which initParse fills and
// the getters read through lookUp. The resource table is freed and rebuilt on each initParse,
// whereas a keyword table that already holds entries is kept. Before initParse has built a table,
// and again after freeParseTables, a lookup in it gives -1.
const char* const kSectionKeys[] = {"duration", "hosts",  "clusters", "ptile",         "decay",
                                     "threshold", "type",   "pref",     "maxcus",        "balance",
                                     "excl",      "usablecuslots", "maxavail", "minavail", "config"};
const char* const kAffinityKeys[] = {"numa",   "socket",  "core",      "thread",    "mcm",
                                     "cpu",    "same",    "exclusive", "intask",    "injob",
                                     "alljobs", "cpubind", "membind",  "localonly", "localprefer",
                                     "distribute", "any", "balance",   "pack"};
struct Alias {
    const char* name;
    int row;
};
// These rows are fixed and are not compared with nRes here, so a caller has to check the row it
// gets against the resource table, as parseOrder does.
const Alias kAliases[] = {{"login", 6}, {"swap", 9}, {"idle", 7}, {"cpu", 1}};

struct Tables {
    hTab resNameTbl{};
    hTab keyNameTbl{};
    hTab affinityKeyNameTbl{};
};
Tables tables;

bool addNumber(hTab* tab, const char* name, int number) {
    hEnt* e = h_addEnt_(tab, name, nullptr);
    if (e == nullptr)
        return false;
    // The number itself is stored in the pointer, so row 0 becomes a null pointer; lookUp
    // therefore recognises a missing name by the missing entry and not by null data.
    e->hData = reinterpret_cast<void*>(static_cast<intptr_t>(number));
    return true;
}

int lookUp(hTab* tab, const char* name) {
    if (name == nullptr || tab->slotPtr == nullptr)
        return -1;
    hEnt* e = h_getEnt_(tab, name);
    return e == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(e->hData));
}

// Fills a keyword table numbered from 1 when it is still empty.
bool fillKeywords(hTab* tab, const char* const* keys, int count) {
    if (tab->slotPtr != nullptr && tab->numEnts > 0)
        return true;
    h_initTab_(tab, count);
    if (tab->slotPtr == nullptr)
        return false;
    // A keyword's number is its array position plus one: "duration" is 1 and "config" is 15.
    // Reordering an array renumbers its keywords.
    for (int i = 0; i < count; i++)
        if (!addNumber(tab, keys[i], i + 1))
            return false;
    return true;
}

void freeTable(hTab* tab) {
    if (tab->slotPtr != nullptr)
        h_freeRefTab_(tab);
    // The null slotPtr makes lookUp answer -1 and lets fillKeywords build the table again.
    tab->slotPtr = nullptr;
    tab->numEnts = 0;
}

}  // namespace

int initParse(const kxInfo* info) {
    RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG1, "%s: Entering this routine...", "initParse");
    freeTable(&tables.resNameTbl);
    int nRes = info != nullptr ? info->nRes : 0;
    h_initTab_(&tables.resNameTbl, nRes);
    bool ok = tables.resNameTbl.slotPtr != nullptr;
    for (int i = 0; ok && i < nRes; i++)
        ok = addNumber(&tables.resNameTbl, info->resItems[i].name, i);
    for (const Alias& a : kAliases)
        ok = ok && addNumber(&tables.resNameTbl, a.name, a.row);
    // The counts 15 and 19 must match the lengths of the two arrays.
    ok = ok && fillKeywords(&tables.keyNameTbl, kSectionKeys, 15);
    ok = ok && fillKeywords(&tables.affinityKeyNameTbl, kAffinityKeys, 19);
    setResreqSynErrMsg("%s", "");
    if (!ok) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    return 0;
}

int getResEntry(const char* name) {
    return lookUp(&tables.resNameTbl, name);
}

int getKeyEntry(const char* name) {
    return lookUp(&tables.keyNameTbl, name);
}

namespace dok {

int getAffinityKeyEntry(const char* name) {
    return lookUp(&tables.affinityKeyNameTbl, name);
}

void freeParseTables() {
    freeTable(&tables.resNameTbl);
    freeTable(&tables.keyNameTbl);
    freeTable(&tables.affinityKeyNameTbl);
}

}  // namespace dok
