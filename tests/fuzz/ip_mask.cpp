// Fuzz target: the preferred-network mask lists ("address/bits" entries): the
// strict check and the parser that orders a host's addresses.
#include <netdb.h>

#include <string>

#include "comm/net/ip_mask.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int valid = jop_validatemask(text.c_str());
    jop_ip_mask_list* list = nullptr;
    if (jop_init_ip_mask_list(text.c_str(), &list) == 0 && list != nullptr) {
        // What the strict check accepts, the parser keeps whole.
        if (valid == 0 && list->count < 0)
            abort();
        jop_free_ip_mask_list(list);
    }
    return 0;
}
