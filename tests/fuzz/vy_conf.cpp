// Fuzz target: the provisioning module's XML configuration read whole, with
// a small resource table to classify promised resources against, then
// released.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "conf/builtin_res.h"
#include "conf/records.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_params.h"
#include "resreq/name_tables.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void quiet(int, const char*, va_list) {}

// Built on the first call and kept for the whole process, so initParse runs once and not for each
// input. The rows are static as well because the table only points to them.
kxInfo* resourceTable() {
    static std::unique_ptr<kxInfo> info;
    static resItem rows[4];
    if (info == nullptr) {
        info = std::make_unique<kxInfo>();
        const std::pair<const char*, int> defs[] = {
            {"bigmem", dok::VT_BOOLEAN}, {"osname", dok::VT_STRING}, {"scratch", dok::VT_NUMERIC}, {"type", dok::VT_STRING}};
        for (int i = 0; i < 4; i++) {
            snprintf(rows[i].name, sizeof rows[i].name, "%s", defs[i].first);
            rows[i].valueType = defs[i].second;
        }
        info->nRes = 4;
        info->resItems = rows;
        info->nTypes = 1;
        snprintf(info->hostTypes[0], sizeof info->hostTypes[0], "LINUX64");
        initParse(info.get());
    }
    return info.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    std::string text = in.text();
    wmc_init_params_t init = {};
    init.log_callback = quiet;
    // The parameters come first because the configuration reader is handed them, and the resource
    // table is set up before the read so that promised resources can be classified against it.
    _wmc_gparam_init(&_gparams, &init);
    wmc_initProvisionableResTab(resourceTable());
    fuzz::TempFile file(text);
    wmc_init_rv_conf(file.path.c_str(), &_gparams);
    // What was set up for this input is released whether or not the configuration could be read,
    // as the result is not looked at; the parameters go last, and the next input starts by setting
    // them up again.
    wmc_finiProvisionableResTab();
    wmc_fini_rv_conf();
    _wmc_gparam_free(&_gparams);
    return 0;
}
