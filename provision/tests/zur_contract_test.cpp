// The stand-in library against its interface header: the 29 exported
// routines, the record layouts at their byte offsets, who allocates and who
// frees, and a call log that stays whole under concurrent calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <thread>

#include "platform/zur/zur.h"
#include "provision/tests/zur_fixture.h"

namespace dok::test {
namespace {

template <typename T>
T field(const void* record, size_t offset) {
    T v;
    memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}

class ZurContract : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen((zurBuildDir() + "/libzur.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        logon_ = sym<zur_Logon_t>("zur_Logon");
        ASSERT_EQ(logon_(world_.connect().c_str(), &conn_), 0);
    }
    void TearDown() override {
        if (handle_ == nullptr)
            return;
        if (conn_ != nullptr)
            sym<zur_freeupConnectionInfo_t>("zur_freeupConnectionInfo")(&conn_);
        dlclose(handle_);
    }
    template <typename F>
    F sym(const char* name) {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    ZurWorld world_;
    void* handle_ = nullptr;
    zur_Logon_t logon_ = nullptr;
    zurConn_t conn_ = nullptr;
};

TEST_F(ZurContract, ExportsTheRoutinesAndNoOtherZurSymbol) {
    for (const char* name : kZurRoutineNames)
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    std::string cmd = "nm -D --defined-only " + zurBuildDir() + "/libzur.so";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name && type == "T" && name.rfind("zur_", 0) == 0)
            exported.insert(name);
    }
    pclose(p);
    EXPECT_EQ(exported, std::set<std::string>(std::begin(kZurRoutineNames), std::end(kZurRoutineNames)));
}

// Records read at the byte offsets the module relies on, independently of
// the header's field names.
TEST_F(ZurContract, RecordLayouts) {
    int count = 0;
    zurMachine_t** vms = nullptr;
    ASSERT_EQ(sym<zur_GetMachines_t>("zur_GetVMs")(conn_, &count, &vms), 0);
    ASSERT_EQ(count, 3);
    const zurMachine_t* vm3 = vms[2];
    EXPECT_STREQ(field<char*>(vm3, 0), "vm3");
    EXPECT_EQ(field<int>(vm3, 16), ZUR_MTYPE_VM);
    EXPECT_EQ(field<int>(vm3, 32), 4);
    EXPECT_STREQ(field<char*>(vm3, 40), "vm3");
    EXPECT_STREQ(field<char*>(vm3, 56), "rg1");
    EXPECT_STREQ(field<char*>(vm3, 64), "large");
    EXPECT_EQ(field<long>(vm3, 80), 8192);
    EXPECT_EQ(field<int>(vm3, 88), 4);
    EXPECT_EQ(field<long>(vm3, 96), 4096);
    EXPECT_STREQ(*field<char**>(vm3, 136), "hv2");
    auto freeMachine = sym<zur_freeupMachine_t>("zur_freeupMachine");
    for (int i = 0; i < count; i++) {
        freeMachine(&vms[i]);
        EXPECT_EQ(vms[i], nullptr);
    }
    free(vms);

    zurTemplate_t** templates = nullptr;
    ASSERT_EQ(sym<zur_GetTemplates_t>("zur_GetTemplates")(conn_, &count, &templates), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(field<int>(templates[0], 16), ZUR_TTYPE_RESGROUP);
    EXPECT_STREQ(field<char*>(templates[0], 32), "rg1");
    EXPECT_EQ(field<int>(templates[1], 16), ZUR_TTYPE_HOSTLIST);
    EXPECT_EQ(field<int>(templates[1], 20), 2);
    EXPECT_EQ(field<int>(templates[1], 24), 1);
    char** hosts = field<char**>(templates[1], 32);
    EXPECT_STREQ(hosts[0], "pm1");
    EXPECT_STREQ(hosts[1], "hv2");
    EXPECT_EQ(hosts[2], nullptr);
    auto freeTemplate = sym<zur_freeupTemplate_t>("zur_freeupTemplate");
    for (int i = 0; i < count; i++)
        freeTemplate(&templates[i]);
    free(templates);

    zurAction_t* action = nullptr;
    auto install = sym<zur_InstallVM_t>("zur_InstallVM");
    ASSERT_EQ(install(conn_, "t-small", "fresh", "hv1", 0, nullptr, nullptr, &action), 0);
    EXPECT_NE(field<char*>(action, 0), nullptr);
    EXPECT_NE(field<char*>(action, 8), nullptr);  // the new machine's id
    EXPECT_EQ(field<int>(action, 32), ZUR_ACTION_QUEUED);
    sym<zur_freeupAction_t>("zur_freeupAction")(&action);
    EXPECT_EQ(action, nullptr);
}

// Records the module builds itself (malloc'd, some fields empty) are
// released by the library's freeup routines; so are records with every
// optional field missing.
TEST_F(ZurContract, FreeupTakesRecordsTheCallerBuilt) {
    auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    m->id = strdup("x");
    m->type = ZUR_MTYPE_VM;
    m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    m->cell->hypervisor = strdup("hv1");
    m->scriptArgs = strdup("");
    sym<zur_freeupMachine_t>("zur_freeupMachine")(&m);
    EXPECT_EQ(m, nullptr);

    auto* pm = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    pm->type = ZUR_MTYPE_PM;
    pm->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    pm->cell->pmFlag = 2;
    sym<zur_freeupMachine_t>("zur_freeupMachine")(&pm);

    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    t->type = ZUR_TTYPE_HOSTLIST;
    t->hosts = static_cast<char**>(calloc(2, sizeof(char*)));
    t->hosts[0] = strdup("h");
    sym<zur_freeupTemplate_t>("zur_freeupTemplate")(&t);
    auto* empty = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    sym<zur_freeupTemplate_t>("zur_freeupTemplate")(&empty);

    auto* a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
    a->id = strdup("a1");
    sym<zur_freeupAction_t>("zur_freeupAction")(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(sym<zur_freeupAction_t>("zur_freeupAction")(nullptr), 0);
}

TEST_F(ZurContract, GetVMRoundTripAndMinimalRecords) {
    world_.append("vm bare");
    zurMachine_t* vm = nullptr;
    ASSERT_EQ(sym<zur_GetVM_t>("zur_GetVM")(conn_, "bare", &vm), 0);
    EXPECT_STREQ(vm->id, "bare");
    EXPECT_EQ(vm->resGroup, nullptr);
    EXPECT_EQ(vm->templateName, nullptr);
    EXPECT_EQ(vm->cell->hypervisor, nullptr);
    EXPECT_EQ(vm->state, 2);
    sym<zur_freeupMachine_t>("zur_freeupMachine")(&vm);
    EXPECT_EQ(sym<zur_GetVM_t>("zur_GetVM")(conn_, "nope", &vm), -1);
    EXPECT_EQ(sym<zur_Geterrno_t>("zur_Geterrno")(), ENOENT);
}

// Two threads calling at once leave whole lines in the call log.
TEST_F(ZurContract, CallLogLinesStayWhole) {
    auto getVM = sym<zur_GetVM_t>("zur_GetVM");
    std::string longId(3000, 'v');
    auto worker = [&](const std::string& id) {
        for (int i = 0; i < 50; i++) {
            zurMachine_t* vm = nullptr;
            getVM(conn_, id.c_str(), &vm);
        }
    };
    std::thread a(worker, longId + "a");
    std::thread b(worker, longId + "b");
    a.join();
    b.join();
    std::istringstream in(world_.callLog());
    std::string line;
    int calls = 0;
    while (std::getline(in, line)) {
        if (line.rfind("zur_GetVM ", 0) != 0)
            continue;
        calls++;
        EXPECT_TRUE(line == "zur_GetVM " + longId + "a" || line == "zur_GetVM " + longId + "b")
            << line.substr(0, 80);
    }
    EXPECT_EQ(calls, 100);
}

}  // namespace
}  // namespace dok::test
