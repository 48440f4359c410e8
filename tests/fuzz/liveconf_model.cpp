// Fuzz target: the live-configuration file model. Any text fed line by line
// and written back must come back unchanged (inputs holding a bare "End"
// line are left out: the model writes it back with its section's name).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
    LiC_confMappingFree();
    return 0;
}
