// Fuzz target: a provisioning request text read into sub-requests, steps and
// actions; whatever reads is written back, and the written text must read
// again to the same text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "provision/wmc_params.h"
#include "provision/wmc_request.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void quiet(int, const char*, va_list) {}

std::string written(const link_t* link) {
    char* text = wmc_reqlink_to_string(link);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    _gparams.log_callback = quiet;
    fuzz::Input in{data, size};
    std::string text = in.text();
    link_t* link = wmc_string_to_reqlink(text.c_str());
    if (link == nullptr)
        return 0;
    std::string once = written(link);
    wmc_free_prov_reqlink(link);
    if (once.empty())
        return 0;
    link_t* again = wmc_string_to_reqlink(once.c_str());
    if (again == nullptr) {
        fprintf(stderr, "fuzz: written text does not read again <%s>\n", once.c_str());
        abort();
    }
    // Reading reverses sub-requests and actions, so a second round trip
    // gives back the first written text.
    link_t* third = wmc_string_to_reqlink(written(again).c_str());
    std::string thrice = written(third);
    wmc_free_prov_reqlink(again);
    wmc_free_prov_reqlink(third);
    if (thrice != once) {
        fprintf(stderr, "fuzz: request text changed between round trips <%s> <%s>\n", once.c_str(), thrice.c_str());
        abort();
    }
    return 0;
}
