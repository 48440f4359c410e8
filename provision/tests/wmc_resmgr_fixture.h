// The resource manager set up in the test's process over the stand-in
// library and a world file of the test's own, with host names from a hosts
// file, the settable clock and the module's log kept; and library records
// built by hand for the batches a test applies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "comm/names/name_service.h"
#include "provision/rv_zur.h"
#include "provision/tests/wmc_test_log.h"
#include "provision/tests/zur_fixture.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

// Library records as the library hands them out (the library frees them).
inline char* dupOrNull(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}
inline zurMachine_t* libMachine(int type, const char* id, const char* host, const char* group, int state) {
    auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    m->type = type;
    m->id = dupOrNull(id);
    m->name = dupOrNull(id);
    m->hostName = dupOrNull(host);
    m->resGroup = dupOrNull(group);
    m->state = state;
    m->maxmem = 4096;
    m->mem = 2048;
    m->ncpus = 4;
    m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    return m;
}
// Library states: hypervisor 1 on, 3 off; VM 1 on, 2 off, 4 suspended.
inline zurMachine_t* libHv(const char* id, const char* host, const char* group = "rg1", int state = 1) {
    zurMachine_t* m = libMachine(ZUR_MTYPE_HYPERVISOR, id, host, group, state);
    m->cell->hvType = strdup("kvm");
    return m;
}
inline zurMachine_t* libVm(const char* id, const char* hypervisor, const char* host = nullptr, int state = 1) {
    zurMachine_t* m = libMachine(ZUR_MTYPE_VM, id, host, "rg1", state);
    m->cell->hypervisor = dupOrNull(hypervisor);
    return m;
}
inline zurMachine_t* libPm(const char* id, const char* host, const char* group = "pmrg", int state = 1) {
    zurMachine_t* m = libMachine(ZUR_MTYPE_PM, id, host, group, state);
    m->cell->pmFlag = 1;
    return m;
}
inline zurTemplate_t* libTemplate(const char* id, const char* name, const char* group, int kind = 1) {
    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    t->id = dupOrNull(id);
    t->name = dupOrNull(name);
    t->type = ZUR_TTYPE_RESGROUP;
    t->kind = kind;
    t->resGroup = dupOrNull(group);
    return t;
}
template <typename T>
T** libArray(std::initializer_list<T*> records, int* count) {
    auto** a = static_cast<T**>(calloc(records.size() + 1, sizeof(T*)));
    int n = 0;
    for (T* r : records)
        a[n++] = r;
    *count = n;
    return a;
}

struct Batch {
    wmc_inventory_batch_t b = {};
    Batch& hvs(std::initializer_list<zurMachine_t*> r) {
        b.hvs = libArray(r, &b.hvCount);
        return *this;
    }
    Batch& vms(std::initializer_list<zurMachine_t*> r) {
        b.vms = libArray(r, &b.vmCount);
        return *this;
    }
    Batch& pms(std::initializer_list<zurMachine_t*> r) {
        b.pms = libArray(r, &b.pmCount);
        return *this;
    }
    Batch& templates(std::initializer_list<zurTemplate_t*> r) {
        b.templates = libArray(r, &b.templateCount);
        return *this;
    }
};

// Registers a provisioning request: its id, or "" when it is refused (the
// request, which then stays the caller's, is freed here).
inline std::string submitProvRequest(wmc_prov_request_t* r) {
    char* id = nullptr;
    if (register_provision_request(r, &id) < 0) {
        wmc_free_prov_request(r);
        return "";
    }
    std::string s = id;
    free(id);
    return s;
}

class ResmgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("DISABLE_HNAME_SERVER", "1");
        writeFile(hosts_ / "hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n10.0.0.3 pm1.example pm1\n"
                                    "10.0.0.11 vm1.example vm1\n10.0.0.12 vm2.example vm2\n");
        nsInitParams ns = {};
        ns.hostsDir = hosts_.path().c_str();
        ns_init_(&ns);
        wmc_init_params_t init = {};
        init.log_callback = WmcLogLines::callback;
        init.debug = 1;
        _wmc_gparam_init(&_gparams, &init);
        _gparams.connect_string = strdup(world_.connect().c_str());
        _gparams.interval_updating_inventory = 60;
        ASSERT_EQ(rv_init_zur(world_.libDir().c_str(), 0, _wmc_syslog), 0);
        _wmc_set_ready();
        ASSERT_EQ(_wmc_resmgr_init(), 0);
        ASSERT_EQ(wmc_init_resmgr_parameters(), 0);
        WmcLogLines::clear();
    }
    void TearDown() override {
        _wmc_resmgr_fini();
        wmc_set_resmgr_hooks(nullptr);
        wmc_set_query_timing(0, 0);
        if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) != 0)
            rv_logoff();
        rv_fini_zur();
        wmc_unset_state(WMC_STATE_INVENTORY_RETRIEVED);
        _wmc_gparam_free(&_gparams);
    }
    // One pass over a batch queued as the library thread would.
    int pass(Batch& batch) {
        EXPECT_EQ(wmc_enqueue_inventory_batch(&batch.b, 1), 0);
        return wmc_update_inventory_ex(0);
    }
    static wmc_machine_t* machine(const char* id) { return wmc_getmachinebyid(id); }
    static mcb* block(const char* id) { return _wmc_getmcbbyid(id); }

    WmcLogLines log_;
    FakeClock clock_{1700000000};
    EnvGuard env_;
    TempDir hosts_;
    ZurWorld world_;
};

}  // namespace dok::test
