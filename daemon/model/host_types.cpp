// Host-type and host-model slots of allInfo and shortInfo, and the best-match
// look-up of architecture texts ("family_number_tail") over the model slots.
#include "daemon/model/host_types.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"

// Adds host types and models to the slots of allInfo and finds slots again by name, by exact
// architecture or by best match. The adders check length, capacity and duplicates here, while the
// dok row functions do the storing, so the look-ups read only allInfo. A reported architecture
// enters at doarchNameToNo, which tries the exact match first, then archNameToNo, then settles for
// slot 1. CPU factors by model name live apart in hostModelTbl, which prepareModelTable must
// initialise before setModelFactor is called.
hTab hostModelTbl;

namespace {

using dok::kDefaultSlotName;
// Names must be shorter than this; architectures at most kArchLimit long.
const int kNameLimit = 40;
const int kArchLimit = 127;
// Model slots beyond the two fixed ones.
const int kFreeModelSlots = KX_MAXMODELS - 2;

struct TypeModelState {
    int defaultsMet = 0;       // "DEFAULT" rows the type adder has met
    bool modelsPrepared = false;
};
TypeModelState state;

// The integer at the front of text, as atoi reads it but without overflow.
int leadingInt(const char* text) {
    // Text without leading digits gives 0. Where long is wider than int, the two tests clamp the
    // result, so "3000000000" becomes INT_MAX instead of wrapping.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// The parts of an architecture text the best match compares.
struct ArchParts {
    std::string head;    // before the first "_"
    int number = 0;      // integer after the first "_"
    std::string tail;    // after the last "_" with exactly three fields
    bool threeFields = false;
};

// "ab_12_cd" gives head "ab", number 12 and tail "cd". With any other count of fields the tail
// stays empty: "ab_12" still has number 12, and "ab" has number 0. Three fields mean two "_", so
// strrchr can't return null here.
ArchParts splitArch(const char* arch) {
    ArchParts p;
    const char* first = strchr(arch, '_');
    p.head.assign(arch, first != nullptr ? (size_t)(first - arch) : strlen(arch));
    if (first != nullptr)
        p.number = leadingInt(first + 1);
    if (getFieldsCount(arch) == 3) {
        p.threeFields = true;
        p.tail = strrchr(arch, '_') + 1;
    }
    return p;
}

// Length of the common beginning of two texts, at most limit.
size_t commonPrefix(const char* a, const char* b, size_t limit) {
    size_t n = 0;
    // Testing only a for its end is enough, since the comparison also fails where b ends first.
    while (n < limit && a[n] != '\0' && a[n] == b[n])
        n++;
    return n;
}

// A text that ends before n characters agrees only with one that ends at the same place.
bool agree(const std::string& a, const std::string& b, size_t n) {
    return strncmp(a.c_str(), b.c_str(), n) == 0;
}

}  // namespace

int addHostType(const char* name, const char* file, int line) {
    const char fname[] = "addHostType()";
    if (strlen(name) >= (size_t)kNameLimit) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring host type", fname, file,
                   line, name, kNameLimit - 1);
        return 1;
    }
    if (allInfo.nTypes >= KX_MAXTYPES) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Too many host types defined in section HostType. You can only define up "
                  "to %d host types; host type %s ignored",
                  fname, file, line, KX_MAXTYPES, name);
        return 0;
    }
    for (int i = 0; i < allInfo.nTypes; i++) {
        if (strcmp(allInfo.hostTypes[i], name) != 0)
            continue;
        // The counter rises only when an existing slot already holds the default name. The first
        // time, the break leads to the adding below; from the second time on, the name is refused
        // like any other duplicate.
        if (strcmp(name, kDefaultSlotName) == 0 && state.defaultsMet++ == 0)
            break;
        kx_syslog(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", fname, file, line, name);
        return 0;
    }
    dok::addHostTypeRow(name);
    return 1;
}

int addHostModel(const char* name, const char* arch, const char* file, int line, float cpuFactor) {
    const char fname[] = "addHostModel()";
    if (strlen(name) >= (size_t)kNameLimit) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring host model", fname,
                   file, line, name, kNameLimit - 1);
        return 1;
    }
    if (arch != nullptr && strlen(arch) > (size_t)kArchLimit) {
        CONFIG_PROBLEM(LOG_ERR, 
            "%s: %s around line %d: Host architecture %s is too long (maximum is %d chars); ignoring host model %s",
            fname, file, line, arch, kArchLimit, name);
        return 1;
    }
    // This test comes before the default case, so once the slots are full even a "DEFAULT" line is
    // refused, although it would take no new slot.
    if (allInfo.nModels >= KX_MAXMODELS) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Too many host models defined in section HostModel. You can only define "
                  "up to %d host models; host model %s ignored",
                  fname, file, line, kFreeModelSlots, name);
        return 0;
    }
    if (strcmp(name, kDefaultSlotName) == 0) {
        dok::setDefaultModelRow(arch != nullptr ? arch : kDefaultSlotName, cpuFactor);
        return 1;
    }
    // What counts as a duplicate depends on arch. Without one, the model name must be new; with
    // one, only the architecture must be new, so one model may fill several slots, each with its
    // own architecture.
    for (int i = 0; i < allInfo.nModels; i++) {
        if (arch == nullptr && strcmp(allInfo.hostModels[i], name) == 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: host model %s multiply defined", fname, file, line, name);
            return 1;
        }
        if (arch != nullptr && strcmp(allInfo.hostArchs[i], arch) == 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: host architecture %s defined multiple times", fname, file, line, arch);
            return 1;
        }
    }
    dok::addHostModelRow(name, arch != nullptr ? arch : "", cpuFactor);
    return 1;
}

int isarchNameLeague(const char* arch) {
    if (arch == nullptr)
        return 0;
    char c = arch[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Null and empty text both count as one field; "a_1_b" counts as three.
int getFieldsCount(const char* text) {
    int n = 1;
    for (const char* p = text; p != nullptr && *p != '\0'; p++)
        n += *p == '_';
    return n;
}

namespace {

// First model slot whose text in the column equals the text (with case), or -1.
template <size_t Width>
int firstSlot(const char (*column)[Width], const char* text) {
    // Null is answered here because strcmp must not be given it.
    if (text == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nModels; i++) {
        if (strcmp(column[i], text) == 0)
            return i;
    }
    return -1;
}

}  // namespace

int exactHostModelMatch(const char* arch) {
    return firstSlot(allInfo.hostArchs, arch);
}

int validHostModel(const char* name) {
    return firstSlot(allInfo.hostModels, name);
}

int modelNameToNo(const char* name) {
    return validHostModel(name);
}

int typeNameToNo(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nTypes && i < KX_MAXTYPES; i++) {
        if (strcmp(allInfo.hostTypes[i], name) == 0)
            return i;
    }
    return -1;
}

// Narrows the slots in three steps: longest common head, then longest common tail, then nearest
// number. The result is -1 when not even the first character of a head matches, or when slot 0 is
// the only one left.
int archNameToNo(const char* arch) {
    // A text longer than any slot could hold matches none of them.
    if (arch == nullptr || strlen(arch) > (size_t)kArchLimit)
        return -1;
    const ArchParts want = splitArch(arch);

    size_t headLen = 0;
    for (int i = 0; i < allInfo.nModels; i++) {
        const char* a = allInfo.hostArchs[i];
        // The prefix grows from slot to slot. For "AB12_30_x", a slot "AB9" raises headLen from 0
        // to 2; a later "AB12_20_x" agrees on those 2 characters and raises it to 4. Slots that
        // disagree on the prefix reached so far can't lengthen it.
        if (strncmp(arch, a, headLen) == 0)
            headLen = std::max(headLen, commonPrefix(want.head.c_str(), a, want.head.size()));
    }
    if (headLen == 0)
        return -1;

    struct Candidate {
        int slot;
        ArchParts parts;
    };
    std::vector<Candidate> candidates;
    for (int i = 0; i < allInfo.nModels; i++) {
        // The slot that set headLen passes this test itself, so candidates is not empty from here
        // on.
        if (strncmp(want.head.c_str(), allInfo.hostArchs[i], headLen) == 0)
            candidates.push_back({i, splitArch(allInfo.hostArchs[i])});
    }

    // Starting at 1 makes the first tail character count. For the tail "xyz", a slot tail "xa"
    // leaves tailLen at 1, "xyq" raises it to 2, and then only "xyq" of these two is kept below.
    size_t tailLen = 1;
    for (const Candidate& c : candidates) {
        if (c.parts.threeFields && agree(c.parts.tail, want.tail, tailLen))
            tailLen = std::max(tailLen, commonPrefix(c.parts.tail.c_str(), want.tail.c_str(), SIZE_MAX));
    }
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        // A slot without exactly three fields has no tail to compare, so it stays only when the
        // wanted text has no tail either.
        if ((c.parts.threeFields && agree(c.parts.tail, want.tail, tailLen)) ||
            (!c.parts.threeFields && want.tail.empty()))
            kept.push_back(c);
    }
    // When no tail fits, the tail is ignored and the number decides among all slots with the best
    // head.
    if (kept.empty())
        kept = candidates;

    // Slots were collected in ascending order, so slot 0 can only be at the front. Then best
    // starts at -1, and the loop passes over that slot.
    int best = kept.front().slot == 0 ? -1 : kept.front().slot;
    long bestNumber = best < 0 ? 0 : kept.front().parts.number;
    for (const Candidate& c : kept) {
        if (c.slot == 0)
            continue;
        bool better;
        // A wanted number of 0, which also stands for a missing one, picks the highest number;
        // otherwise the smallest distance wins. Ties go to the later slot: for 30, slots with 20
        // and 40 are both 10 away, and the one with 40 is taken if it comes later.
        if (want.number == 0)
            better = c.parts.number >= bestNumber;
        else
            better = best < 0 || labs((long)c.parts.number - want.number) <= labs(bestNumber - want.number);
        if (better) {
            best = c.slot;
            bestNumber = c.parts.number;
        }
    }
    return best;
}

int doarchNameToNo(const char* arch) {
    const char fname[] = "doarchNameToNo";
    if (!isarchNameLeague(arch))
        return -1;
    int exact = exactHostModelMatch(arch);
    // The best match alone could miss an exact one. With "AB_5_x" in slot 2 and "AB_5_xy" in slot
    // 3, both share the tail "x" and the number 5, so for "AB_5_x" the tie would go to slot 3.
    if (exact >= 2)
        return exact;
    int slot = archNameToNo(arch);
    if (slot < 0) {
        kx_syslog(LOG_ERR, "%s: Unknown host architecture <%s>, using <DEFAULT>", fname, arch);
        return 1;
    }
    if (strcmp(allInfo.hostArchs[slot], arch) != 0)
        DOK_DEBUG_LOG(LC_EXEC, LOG_WARNING, "%s: Unknown host architecture <%s>, using best match <%s>, model <%s>",
                      fname, arch, allInfo.hostArchs[slot], allInfo.hostModels[slot]);
    return slot;
}

namespace dok {

void prepareModelTable(void) {
    // The flag keeps later calls from initialising a table that already holds entries; only
    // resetHostTypesAndModels clears it.
    if (!state.modelsPrepared) {
        resetModelFactors();
        h_initTab_(&hostModelTbl, 0);
        state.modelsPrepared = true;
    }
}

bool setModelFactor(const char* name, float cpuFactor) {
    hEnt* ent = h_addEnt_(&hostModelTbl, name, nullptr);
    if (ent == nullptr)
        return false;
    // An entry without data gets its float here. One that has it is overwritten in place, so
    // repeating a name allocates nothing new.
    if (ent->hData == nullptr) {
        ent->hData = malloc(sizeof(float));
        if (ent->hData == nullptr)
            return false;
    }
    *static_cast<float*>(ent->hData) = cpuFactor;
    return true;
}

void resetHostTypesAndModels(void) {
    // The table may be freed only if prepareModelTable initialised it, and before the memset wipes
    // its pointers.
    if (state.modelsPrepared)
        h_freeTab_(&hostModelTbl, nullptr);
    memset(&hostModelTbl, 0, sizeof hostModelTbl);
    state = TypeModelState{};
}

}  // namespace dok
