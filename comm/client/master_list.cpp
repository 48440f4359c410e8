// The master-candidate list, built once per process from the master-list
// parameter through the name service.
#include "comm/client/master_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/params.h"
#include "base/str_util.h"
#include "comm/names/host_range.h"
#include "comm/names/name_service.h"

// Turns the master-list parameter into an ordered array of official host names and answers lookups
// by name or position against it. initMasterList_ splits the value into words, resolves them,
// drops the unusable or repeated ones, and publishes the array and its count only after the steps
// that can fail. Until then the lookups find nothing, since inRange refuses positions while the
// array is null. isFirstMaster bypasses the array and reads the parameter afresh. The globals are
// shared without a lock.
char** masterCandNames = nullptr;
int masterCandCount = 0;
int localMasterCand = 0;

namespace {

char* masterListValue() {
    return genParams_[dok::masterListRow()].value;
}

// Covers the unbuilt list as well as the bounds. A freed entry still counts as in range, so its
// name can be null.
bool inRange(int position) {
    return masterCandNames != nullptr && position >= 0 && position < masterCandCount;
}

void freeCandidates(char** names, int count) {
    for (int i = 0; names != nullptr && i < count; i++)
        free(names[i]);
    free(names);
}

}  // namespace

int dok::masterListRow(void) {
    return nuvEnabled ? GP_NUV_MASTER_LIST : GP_QAL_MASTER_LIST;
}

std::vector<std::string> dok::masterListWords(const char* value) {
    std::vector<std::string> out;
    if (value == nullptr)
        return out;
    // Works on a copy because the quotes are overwritten; a quoted "hosta hostb" gives the two
    // words hosta and hostb.
    std::string text = value;
    for (char& c : text) {
        if (c == '"')
            c = ' ';
    }
    char* cursor = text.data();
    for (char* w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor))
        out.emplace_back(w);
    return out;
}

int initMasterList_(void) {
    // A non-null array marks the list as built. With no master list configured it stays null, so a
    // later call reads the parameter again.
    if (masterCandNames != nullptr)
        return 0;
    char* list = masterListValue();
    if (list == nullptr || *list == '\0') {
        localMasterCand = 1;
        return 0;
    }
    std::vector<std::string> words = dok::masterListWords(list);
    // A value of nothing but blanks or quotes fails here, whereas an empty one has already
    // returned success.
    if (words.empty()) {
        kxerrno = KXE_TOO_FEW_HOSTS;
        return -1;
    }
    auto** names = static_cast<char**>(calloc(words.size(), sizeof(char*)));
    if (names == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }

    bool dropped = false;
    int kept = 0;
    for (const std::string& name : words) {
        bool drop = equalHost_(name.c_str(), "localhost");
        dok::UniqueAddrinfo found(drop ? nullptr : ns_getAddrinfoByName_(name.c_str()));
        drop = drop || found == nullptr;
        std::string official = name;
        if (!drop && found->ai_canonname != nullptr)
            official = found->ai_canonname;
        // Compares official names, so two aliases of one host leave a single entry at the earlier
        // position. If a and b resolve to themselves, the words a, localhost, b, a end as a, b
        // with kept at 2 and dropped set.
        for (int i = 0; !drop && i < kept; i++)
            drop = equalHost_(names[i], official.c_str()) != 0;
        if (drop) {
            dropped = true;
            continue;
        }
        names[kept] = putstr_(official.c_str());
        // The entry at kept is null here, so only the earlier names need freeing.
        if (names[kept] == nullptr) {
            freeCandidates(names, kept);
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        kept++;
    }

    // A null me stands for either failure, no candidate kept or no local name, and both take the
    // same exit.
    const char* me = kept > 0 ? kx_getmyhostname2() : nullptr;
    if (me == nullptr) {
        freeCandidates(names, kept);
        kxerrno = KXE_TOO_FEW_HOSTS;
        return -1;
    }
    masterCandNames = names;
    masterCandCount = kept;
    localMasterCand = 0;
    for (int i = 0; i < kept && !localMasterCand; i++)
        localMasterCand = equalHost_(names[i], me) ? 1 : 0;
    // Dropped names are no failure, but the caller may warn about the list.
    kxerrno = dropped ? KXE_DOK_IGNORED : KXE_NO_ERROR;
    return 0;
}

int getNumMasterCandidates_(void) {
    return masterCandCount;
}

int getIsMasterCandidate_(void) {
    return localMasterCand;
}

int getMasterCandidateNoByName_(const char* name) {
    // Freed entries are stepped over, not closed up, so later candidates keep their positions.
    for (int i = 0; name != nullptr && inRange(i); i++) {
        if (masterCandNames[i] != nullptr && equalHost_(masterCandNames[i], name))
            return i;
    }
    return -1;
}

char* getMasterCandidateNameByNo_(int position) {
    return inRange(position) ? masterCandNames[position] : nullptr;
}

int isAMasterCandidate(const char* name) {
    return getMasterCandidateNoByName_(name) >= 0 ? 1 : 0;
}

void freeupMasterCandidate_(int position) {
    if (!inRange(position))
        return;
    free(masterCandNames[position]);
    masterCandNames[position] = nullptr;
}

int isFirstMaster(const char* name) {
    const char* value = masterListValue();
    if (name == nullptr || value == nullptr || *value == '\0')
        return 0;
    std::vector<std::string> words = dok::masterListWords(value);
    return !words.empty() && equalHost_(words[0].c_str(), name) ? 1 : 0;
}

void dok::resetMasterList(void) {
    freeCandidates(masterCandNames, masterCandCount);
    masterCandNames = nullptr;
    masterCandCount = 0;
    localMasterCand = 0;
}
