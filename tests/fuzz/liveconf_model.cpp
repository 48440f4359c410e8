// Fuzz target: the live-configuration file model. Any text fed line by line
// and written back must come back unchanged (inputs holding a bare "End"
// line are left out: the model writes it back with its section's name).
// Then members are added to and removed from the first items, their names
// looked up as groups, and the items deleted: none of it may crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <netdb.h>

#include "base/seams.h"
#include "comm/net/resolver_hook.h"
#include "liveconf/engine_state.h"
#include "liveconf/liveconf.h"

namespace {

// No name resolves, so no input waits for DNS.
int noAddr(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    return EAI_NONAME;
}
int noName(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    return EAI_NONAME;
}
const nsResolver kNoResolver = {noAddr, freeaddrinfo, noName};

void addOp(int type, const char* section) {
    auto* op = static_cast<LiC_operation*>(calloc(1, sizeof(LiC_operation)));
    op->objectType = type;
    op->sectionName = strdup(section);
    op->fileId = 1;
    op->fileName = strdup("fuzz.conf");
    LiC_registerOperation(op);
}

// Member actions, reference look-ups and deletes on the first items read.
void actOnItems() {
    std::vector<std::pair<int, std::string>> named;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(dok::lic::items(), &it); e != nullptr && named.size() < 8; e = h_nextEnt_(&it)) {
        auto* item = static_cast<itemEntry*>(e->hData);
        std::string key = e->keyname;
        int type = item != nullptr ? LiC_getObjectType(item->section->name) : -1;
        if (type >= 0 && key.find('_') == std::string::npos)
            named.emplace_back(type, key.substr(0, key.rfind('@')));
    }
    const char* keys[] = {"USERS", "GROUP_MEMBER", "FAIRSHARE", "HOSTS", "RESOURCES"};
    for (auto& [type, name] : named) {
        std::vector<keyList> add, rm;
        std::vector<std::string> values;
        values.reserve(2 * (sizeof keys / sizeof keys[0]));
        for (const char* k : keys) {
            char* old = LiC_queryItemAttrValue(type, name.c_str(), k);
            values.push_back(std::string("m1 [m2, 3] ") + (old != nullptr ? old : ""));
            free(old);
            add.push_back({k, values.back().data(), -1});
            values.push_back(values.back());
            rm.push_back({k, values.back().data(), -1});
        }
        add.push_back({nullptr, nullptr, -1});
        rm.push_back({nullptr, nullptr, -1});
        liveConfReq req{Lic_ACTION_ADDMEMBER, type, name.data(), nullptr, nullptr, 0};
        LiC_addMember(add.data(), &req);
        LiC_RmMember(rm.data(), &req);
        if (list_t* refs = LiC_getRefInfo(name.c_str())) {
            while (refs->numEnts > 0) {
                auto* r = reinterpret_cast<LiC_refInfoEntry*>(listGetFrontEntry(refs));
                listRemoveEntry(refs, reinterpret_cast<listEntry_t*>(r));
                LiC_freeRefInfoEntry(r);
            }
            listDestroy(refs, nullptr);
        }
    }
    for (auto& [type, name] : named) {
        liveConfReq req{Lic_ACTION_DELETE, type, name.data(), nullptr, nullptr, 0};
        LiC_Delete(nullptr, &req);
    }
    std::string out;
    dok::lic::serialise(LiC_getLineList(1), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    if (text.rfind("End\n", 0) == 0 || text.find("\nEnd\n") != std::string::npos ||
        (text.size() >= 3 && text.compare(text.size() - 3, 3, "End") == 0 &&
         (text.size() == 3 || text[text.size() - 4] == '\n')))
        return 0;
    nsResolverHook = &kNoResolver;
    LiC_confMappingInit("/nonexistent-fuzz-dir", 0, "dok");
    list_t* lines = listCreate("lineList");
    LiC_registerLineList(1, lines);
    addOp(LiC_OBJECT_HOST, "Host");
    addOp(LiC_OBJECT_QUEUE, "Queue");
    addOp(LiC_OBJECT_USERGROUP, "UserGroup");
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        LiC_lineListenerFunc(1, line.c_str(), 1);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    LiC_flushLineListener(1);
    std::string out;
    dok::lic::serialise(lines, out);
    std::string expected = text;
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    // Text is lost only when the model could not be built (it is then never written).
    if (LiC_checkPersistFail() != 1 && out != expected)
        abort();
    actOnItems();
    LiC_confMappingFree();
    return 0;
}
