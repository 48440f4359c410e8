// Loading the provisioning library into the routine table and calling it
// through the wrappers, in process, with the stand-in library.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "provision/rv_zur.h"
#include "provision/wmc_util.h"
#include "provision/tests/zur_fixture.h"
#include "tests/support/log_capture.h"

namespace dok::test {
namespace {

// Each test gets its own world and drives the wrappers, which share the process-wide zurClient
// table. TearDown therefore unloads even when an assertion ended the test early, and the world
// outlives the library because members are destroyed after TearDown has run.
class RvZur : public ::testing::Test {
protected:
    // The hook's text is static and shared by the tests; it is cleared first so that a case can
    // compare the whole of RvLog::text().
    void SetUp() override { RvLog::clear(); }
    // The result is ignored on purpose: a test that loaded nothing, or has already unloaded, gets
    // -1 here.
    void TearDown() override { rv_fini_zur(); }
    // Loading has to come first, since rv_logon returns -1 without a table. The helper must return
    // void for the ASSERT_ macros, and a failed one leaves this helper, not the calling test.
    void loadAndLogOn() {
        ASSERT_EQ(rv_init_zur(world_.libDir().c_str(), 0, rvLogHook), 0) << RvLog::text();
        ASSERT_EQ(rv_logon(world_.connect().c_str()), 0) << rv_get_errmsg();
    }
    ZurWorld world_;
};

TEST_F(RvZur, LoadsEveryRoutineInOrder) {
    ASSERT_EQ(rv_init_zur(world_.libDir().c_str(), 0, rvLogHook), 0) << RvLog::text();
    ASSERT_NE(zurClient, nullptr);
    EXPECT_EQ(std::string(zurClient->libPath), world_.libDir() + "/libzur.so");
    // The slots follow the lookup order: each holds the routine of its name.
    void* const* slots = reinterpret_cast<void* const*>(&zurClient->Logon);
    // The table is walked as an array of pointers from Logon (slot 0) to DeleteSnapShot4VM (slot
    // 28); libPath and handle lie before it. A slot added or moved in zurClient_t needs the same
    // change in kZurRoutineNames, or the comparison with dlsym fails.
    for (int i = 0; i < kZurRoutineCount; i++)
        EXPECT_EQ(slots[i], dlsym(zurClient->handle, kZurRoutineNames[i])) << kZurRoutineNames[i];
    EXPECT_EQ(RvLog::text(), "");
    EXPECT_EQ(rv_fini_zur(), 0);
    // The first release took the table away, so a second finds nothing to close and says so.
    EXPECT_EQ(rv_fini_zur(), -1);
}

TEST_F(RvZur, LibraryWithoutARoutine) {
    ZurWorld partial(zurNoMigrateDir());
    ASSERT_EQ(rv_init_zur(partial.libDir().c_str(), 0, rvLogHook), 0);
    // The comparison is exact: one missing routine gives one line, and the load itself still
    // returned 0.
    EXPECT_EQ(RvLog::text(), "rv_init_zur: failed to load routine zur_MigrateVM\n");
    ASSERT_EQ(rv_logon(partial.connect().c_str()), 0);
    zurAction_t* action = nullptr;
    // The slot for this routine is null, so the wrapper refuses before a call and leaves the
    // action pointer as it was.
    EXPECT_EQ(rv_live_migrate_vm("vm2", "hv2", 1, 0, 0, &action), -1);
    EXPECT_EQ(action, nullptr);
    // The other slots are not affected: a move through the same table works and hands out an
    // action to release.
    EXPECT_EQ(rv_move_vm("vm2", "hv2", &action), 0);
    rv_freeup_action(&action);
}

// Functions are bound on first call: a library with a call nothing defines
// loads and serves, where binding everything at once refuses it.
TEST_F(RvZur, BindsLazily) {
    ZurWorld unbound(zurUnboundDir());
    std::string lib = unbound.libDir() + "/libzur.so";
    // RTLD_NOW resolves undefined functions at load time, so this load has to fail. If it
    // succeeded, the rest of the test would prove nothing about lazy binding.
    void* now = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(now, nullptr) << "the fixture library must need lazy binding";
    // dlerror must be read before rv_init_zur, because later loader calls replace its text and
    // reading it clears it.
    EXPECT_NE(std::string(dlerror()).find("zur_site_extension"), std::string::npos);

    ASSERT_EQ(rv_init_zur(unbound.libDir().c_str(), 0, rvLogHook), 0) << RvLog::text();
    EXPECT_EQ(RvLog::text(), "");
    ASSERT_EQ(rv_logon(unbound.connect().c_str()), 0) << rv_get_errmsg();
    int count = 0;
    zurMachine_t** hvs = nullptr;
    ASSERT_EQ(rv_get_hypervisors(&count, &hvs), 0);
    EXPECT_EQ(count, 2);
    rv_freeup_machines(count, hvs);
}

// Loading again, from another directory, gives the library found there,
// not the one loaded before.
TEST_F(RvZur, ReloadingTakesTheNewLibrary) {
    ZurWorld partial(zurNoMigrateDir());
    ASSERT_EQ(rv_init_zur(world_.libDir().c_str(), 0, rvLogHook), 0);
    // The MigrateVM slot tells the two libraries apart: filled for the full library, null for the
    // partial one.
    EXPECT_NE(zurClient->MigrateVM, nullptr);
    // A library that has kept per-thread data stays mapped after its release,
    // under the name it was loaded by.
    EXPECT_EQ(rv_logon("test::/nonexistent"), -1);
    ASSERT_EQ(rv_fini_zur(), 0);
    ASSERT_EQ(rv_init_zur(partial.libDir().c_str(), 0, rvLogHook), 0);
    EXPECT_EQ(zurClient->MigrateVM, nullptr);
    EXPECT_NE(zurClient->MoveVM, nullptr);
    // No rv_fini_zur comes before this load, unlike the one above, so it also covers loading while
    // a table is in place.
    ASSERT_EQ(rv_init_zur(world_.libDir().c_str(), 0, rvLogHook), 0);
    EXPECT_NE(zurClient->MigrateVM, nullptr);
}

TEST_F(RvZur, LoadingRefusals) {
    EXPECT_EQ(rv_init_zur(nullptr, 0, rvLogHook), -1);
    EXPECT_EQ(rv_init_zur("", 0, rvLogHook), -1);
    EXPECT_EQ(rv_init_zur(world_.libDir().c_str(), 0, nullptr), -1);
    // Refused arguments are silent; the cases below, which get as far as the file, write a line.
    EXPECT_EQ(RvLog::text(), "");

    std::string empty = world_.dir() / "empty";
    std::filesystem::create_directories(empty);
    EXPECT_EQ(rv_init_zur(empty.c_str(), 0, rvLogHook), -1);
    EXPECT_EQ(RvLog::text(), "rv_init_zur: " + empty + "/libzur.so does not exist\n");

    // A directory that is a file: the entry is not missing, its status
    // cannot be read.
    std::string notDir = world_.dir() / "plainfile";
    writeFile(notDir, "x");
    RvLog::clear();
    EXPECT_EQ(rv_init_zur(notDir.c_str(), 0, rvLogHook), -1);
    // Looking up libzur.so below a plain file fails with ENOTDIR rather than ENOENT, which is why
    // the message differs from "does not exist" above.
    EXPECT_EQ(RvLog::text(), "rv_init_zur: lstat() failed, Not a directory.\n");

    // A file that is not a library: the loader's own reason on the line.
    std::string junk = world_.dir() / "junk";
    // Mode 0755 keeps the file clear of the group and other write check made for root, so the
    // refusal comes from its content.
    writeFile(junk + "/libzur.so", "not a library", 0755);
    RvLog::clear();
    EXPECT_EQ(rv_init_zur(junk.c_str(), 0, rvLogHook), -1);
    // The loader's wording is not fixed, so the test looks for the prefix and the file name
    // instead of the whole line.
    EXPECT_NE(RvLog::text().find("rv_init_zur: dlopen() failed, "), std::string::npos) << RvLog::text();
    EXPECT_NE(RvLog::text().find("libzur.so"), std::string::npos) << RvLog::text();
    EXPECT_EQ(zurClient, nullptr);
}

// As root, a library someone else could have changed is not loaded.
TEST_F(RvZur, UnsafeLibraryFilesAreRefusedAsRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the checks apply to a process running as root";
    std::string lib = world_.libDir() + "/libzur.so";
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> make;
        const char* message;
    };
    // Each case breaks one rule and keeps the others, so the expected message can come from one
    // check only.
    const Case cases[] = {
        {"group-writable", [&](const std::string& d) {
             // The copy belongs to the running user, root here, which leaves the mode as the sole
             // reason to refuse. chmod sets 0775 exactly, whatever the umask is.
             std::filesystem::copy_file(lib, d + "/libzur.so");
             chmod((d + "/libzur.so").c_str(), 0775);
         }, "must not be writable by group or other"},
        {"symlink", [&](const std::string& d) {
             // The link points at the library the other tests load, so it is the link that is
             // refused and not its target.
             ASSERT_EQ(symlink(lib.c_str(), (d + "/libzur.so").c_str()), 0);
         }, "must not be a symbolic link"},
        {"foreign owner", [&](const std::string& d) {
             std::filesystem::copy_file(lib, d + "/libzur.so");
             ASSERT_EQ(chown((d + "/libzur.so").c_str(), 12345, 12345), 0);
         }, "must be owned by root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = world_.dir() / c.name;
        std::filesystem::create_directories(d);
        c.make(d);
        // Two logs are involved: the reason for the refusal goes to the log LogCapture reads,
        // while the hook passed to rv_init_zur receives the general dlopen() line.
        LogCapture log;
        RvLog::clear();
        EXPECT_EQ(rv_init_zur(d.c_str(), 0, rvLogHook), -1);
        EXPECT_TRUE(log.contains(std::string("rv_init_zur: Library ") + d + "/libzur.so " + c.message))
            << log.text();
        EXPECT_NE(RvLog::text().find("rv_init_zur: dlopen() failed"), std::string::npos) << RvLog::text();
    }
}

TEST_F(RvZur, WrappersRefuseMissingArgumentsWithoutCalling) {
    loadAndLogOn();
    zurAction_t* a = nullptr;
    zurMachine_t* m = nullptr;
    int count = 0;
    zurMachine_t** machines = nullptr;
    std::string before = world_.callLog();
    // The wrappers run while this array is being initialised, in the order written; the loop below
    // just checks the results. A new wrapper with required arguments belongs here with one of them
    // null or empty.
    const struct {
        const char* name;
        int rc;
    } refusals[] = {
        {"logon", rv_logon("")},
        {"get_vm", rv_get_vm("", &m)},
        {"get_vm out", rv_get_vm("vm1", nullptr)},
        {"get_vms", rv_get_vms(nullptr, &machines)},
        {"get_actions", rv_get_actions(&count, nullptr)},
        {"poweron vm", rv_poweron_vm("", "hv1", 0, 0, &a)},
        {"poweron host", rv_poweron_vm("vm1", nullptr, 0, 0, &a)},
        {"poweron out", rv_poweron_vm("vm1", "hv1", 0, 0, nullptr)},
        {"shutdown", rv_shutdown_vm(nullptr, 1, &a)},
        {"save", rv_save_vm("", &a)},
        {"restore", rv_restore_vm("vm1", "", &a)},
        {"install", rv_install_vm("small", "x", "", 0, nullptr, nullptr, &a)},
        {"uninstall", rv_uninstall_vm(nullptr, &a)},
        {"switch", rv_switch_pm("pm1", "", nullptr, nullptr, &a)},
        {"poweron pm", rv_poweron_pm("", &a)},
        {"move", rv_move_vm("vm1", nullptr, &a)},
        {"migrate", rv_live_migrate_vm("", "hv1", 1, 0, 0, &a)},
        {"snapshot", rv_snapshot_vm("vm1", "", "hv1", &a)},
        {"restart", rv_restart_vm("vm1", "f", "", &a)},
        {"delete checkpoint", rv_delete_checkpoint("vm1", nullptr, &a)},
        {"check", rv_check_action(nullptr)},
        {"check by id", rv_check_action_by_id("", &a)},
        {"check by id out", rv_check_action_by_id("a1", nullptr)},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(r.rc, -1) << r.name;
    EXPECT_EQ(a, nullptr);
    // An unchanged call log shows that the refusals happened in the wrappers, before the library
    // was entered.
    EXPECT_EQ(world_.callLog(), before);
    // Releasing nothing is fine.
    EXPECT_EQ(rv_freeup_action(nullptr), 0);
    // Here the address is valid but the record is null, since the refused rv_get_vm left m alone;
    // the line above passes a null address.
    EXPECT_EQ(rv_freeup_machine(&m), 0);
}

TEST_F(RvZur, NothingIsCalledWithoutALibrary) {
    zurAction_t* a = nullptr;
    int count = 0;
    zurMachine_t** machines = nullptr;
    EXPECT_EQ(rv_logon("test::/nonexistent"), -1);
    EXPECT_EQ(rv_get_hypervisors(&count, &machines), -1);
    EXPECT_EQ(rv_shutdown_vm("vm1", 0, &a), -1);
    // Without a library there is no error text at all, so callers that print it have to cope with
    // null.
    EXPECT_EQ(rv_get_errmsg(), nullptr);
    EXPECT_EQ(rv_get_errno(), -1);
}

TEST_F(RvZur, ShutdownFlagChoosesTheForcedRoutine) {
    loadAndLogOn();
    zurAction_t* a = nullptr;
    ASSERT_EQ(rv_shutdown_vm("vm2", 1, &a), 0);
    rv_freeup_action(&a);
    ASSERT_EQ(rv_shutdown_vm("vm2", 0, &a), 0);
    rv_freeup_action(&a);
    std::string log = world_.callLog();
    // The names can be searched separately: "zur_ShutdownVM" does not occur inside
    // "zur_ForceShutdownVM", because the prefix is followed by "Force" there.
    size_t forced = log.find("zur_ForceShutdownVM vm2 -\n");
    size_t plain = log.find("zur_ShutdownVM vm2 -\n");
    ASSERT_NE(forced, std::string::npos) << log;
    ASSERT_NE(plain, std::string::npos) << log;
    // The flag 1 call was made first, so its entry must stand earlier; swapped routines would
    // reverse the two.
    EXPECT_LT(forced, plain);
}

TEST_F(RvZur, CheckActionByIdRoundTrip) {
    loadAndLogOn();
    zurAction_t* started = nullptr;
    ASSERT_EQ(rv_poweron_vm("vm1", "hyp-1", 4096, 2, &started), 0);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->state, ZUR_ACTION_QUEUED);
    // The id is copied because the record that holds it is freed on the next line.
    std::string id = started->id;
    wmc_freeup_zurAction(started);

    zurAction_t* checked = nullptr;
    // Each check moves the action on by one state: it was queued when started, is running after
    // this check by id, and is complete after the second check through the record.
    ASSERT_EQ(rv_check_action_by_id(id.c_str(), &checked), 0);
    EXPECT_EQ(std::string(checked->id), id);
    EXPECT_EQ(checked->state, ZUR_ACTION_RUNNING);
    EXPECT_EQ(rv_check_action(checked), 0);
    EXPECT_EQ(checked->state, ZUR_ACTION_COMPLETE);
    rv_freeup_action(&checked);
    EXPECT_EQ(checked, nullptr);

    zurMachine_t* vm = nullptr;
    // The completed action shows in the world: the VM is on with the memory asked for, and the
    // host given by id as hyp-1 is reported by name as hv1.
    ASSERT_EQ(rv_get_vm("vm1", &vm), 0);
    EXPECT_EQ(vm->state, 1);
    EXPECT_EQ(vm->mem, 4096);
    EXPECT_STREQ(vm->cell->hypervisor, "hv1");
    rv_freeup_machine(&vm);

    EXPECT_EQ(rv_check_action_by_id("a999", &checked), -1);
    // The failed check must not hand out the record it made for the unknown id.
    EXPECT_EQ(checked, nullptr);
    EXPECT_STREQ(rv_get_errmsg(), "no such action a999");
}

// A snapshot exists once its action completed; revert and delete need it.
TEST_F(RvZur, Snapshots) {
    loadAndLogOn();
    // Polls until the action is complete or a check fails, and reads the state before freeing. It
    // frees through its own copy of the pointer, so the caller's variable must not be used again
    // until another wrapper has filled it.
    auto complete = [](zurAction_t* a) {
        while (a->state < ZUR_ACTION_COMPLETE && rv_check_action(a) == 0) {
        }
        int state = a->state;
        rv_freeup_action(&a);
        return state;
    };
    zurAction_t* a = nullptr;
    EXPECT_EQ(rv_restart_vm("vm2", "/ck/1", "hv1", &a), -1);
    EXPECT_STREQ(rv_get_errmsg(), "no snapshot /ck/1 of vm2");
    ASSERT_EQ(rv_snapshot_vm("vm2", "/ck/1", "hv1", &a), 0);
    EXPECT_EQ(complete(a), ZUR_ACTION_COMPLETE);
    // Reverting on another host than the one the snapshot was taken on moves the VM, which the
    // query below confirms as hv2.
    ASSERT_EQ(rv_restart_vm("vm2", "/ck/1", "hyp-2", &a), 0);
    EXPECT_EQ(complete(a), ZUR_ACTION_COMPLETE);
    zurMachine_t* vm = nullptr;
    ASSERT_EQ(rv_get_vm("vm2", &vm), 0);
    EXPECT_STREQ(vm->cell->hypervisor, "hv2");
    rv_freeup_machine(&vm);
    ASSERT_EQ(rv_delete_checkpoint("vm2", "/ck/1", &a), 0);
    EXPECT_EQ(complete(a), ZUR_ACTION_COMPLETE);
    // The first delete removed the snapshot, so the same call now fails.
    EXPECT_EQ(rv_delete_checkpoint("vm2", "/ck/1", &a), -1);
    EXPECT_EQ(rv_snapshot_vm("vm9", "/ck/1", "hv1", &a), -1);
    EXPECT_STREQ(rv_get_errmsg(), "no such VM vm9");
}

// Bulk releases free every record and the array (the sanitizer build would
// report a leak or a double free).
TEST_F(RvZur, BulkFrees) {
    loadAndLogOn();
    int count = 0;
    zurMachine_t** machines = nullptr;
    ASSERT_EQ(rv_get_vms(&count, &machines), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rv_freeup_machines(count, machines), 3);
    zurTemplate_t** templates = nullptr;
    ASSERT_EQ(rv_get_templates(&count, &templates), 0);
    EXPECT_EQ(count, 2);
    // The module's own bulk helpers must release the same arrays as the rv_ ones, hence one array
    // for each of them.
    _wmc_free_zurTemplates(count, templates);
    ASSERT_EQ(rv_get_hypervisors(&count, &machines), 0);
    _wmc_free_zurMachine(count, machines);
}

// Every call reads the world file afresh: a file renamed over it shows at
// the next call of the same process.
TEST_F(RvZur, WorldFileIsReadAtEveryCall) {
    loadAndLogOn();
    // Gives hv2's state, or -1 when it is not listed. It uses EXPECT_ because a function that
    // returns a value cannot contain ASSERT_.
    auto hv2State = [] {
        int count = 0;
        zurMachine_t** hvs = nullptr;
        EXPECT_EQ(rv_get_hypervisors(&count, &hvs), 0);
        int state = -1;
        for (int i = 0; i < count; i++)
            if (strcmp(hvs[i]->hostName, "hv2") == 0)
                state = hvs[i]->state;
        rv_freeup_machines(count, hvs);
        return state;
    };
    EXPECT_EQ(hv2State(), 1);
    world_.rewrite("hypervisor hyp-2 name=hv2 host=hv2 state=on", "hypervisor hyp-2 name=hv2 host=hv2 state=off");
    // Turning the host from on to off changes the reported state from 1 to 3 without a new logon.
    EXPECT_EQ(hv2State(), 3);
}

// Logoff ends the session but keeps the handle; logging on again reuses it.
TEST_F(RvZur, LogoffKeepsTheHandle) {
    loadAndLogOn();
    int count = 0;
    zurMachine_t** machines = nullptr;
    EXPECT_EQ(rv_logoff(), 0);
    // The refusal comes from the library, not the wrapper: its own error text can still be read
    // after the logoff.
    EXPECT_EQ(rv_get_pms(&count, &machines), -1);
    EXPECT_STREQ(rv_get_errmsg(), "not logged on");
    ASSERT_EQ(rv_logon(world_.connect().c_str()), 0);
    ASSERT_EQ(rv_get_pms(&count, &machines), 0);
    EXPECT_EQ(count, 1);
    rv_freeup_machines(count, machines);
    EXPECT_EQ(rv_fini_zur(), 0);
    EXPECT_NE(world_.callLog().find("zur_freeupConnectionInfo"), std::string::npos);
}

// The library's error belongs to the thread that made the failing call: a
// failure in another thread meanwhile leaves it as it was.
TEST_F(RvZur, ErrorsArePerThread) {
    loadAndLogOn();
    world_.append("fail zur_GetPMs 11 pms unavailable");
    world_.append("fail zur_GetVMs 12 vms unavailable");
    // The promises fix the order: the thread fails with 11, main then fails with 12, and only
    // after that does the thread read its error. A shared error would give it 12.
    std::promise<void> failedInThread, failedInMain;
    std::string threadMsg;
    int threadErr = 0;
    std::thread t([&] {
        int c;
        zurMachine_t** m;
        EXPECT_EQ(rv_get_pms(&c, &m), -1);
        failedInThread.set_value();
        failedInMain.get_future().wait();
        threadErr = rv_get_errno();
        threadMsg = rv_get_errmsg();
    });
    failedInThread.get_future().wait();
    int c;
    zurMachine_t** m;
    EXPECT_EQ(rv_get_vms(&c, &m), -1);
    // This must come before join, since the thread waits for it and would otherwise never end.
    failedInMain.set_value();
    t.join();
    EXPECT_EQ(threadErr, 11);
    EXPECT_EQ(threadMsg, "pms unavailable");
    EXPECT_EQ(rv_get_errno(), 12);
    EXPECT_STREQ(rv_get_errmsg(), "vms unavailable");
}

TEST(RvConnectForLog, ShowsOnlyTheUser) {
    char buf[64];
    EXPECT_STREQ(rv_connect_for_log("admin::secret@host:/path", buf, sizeof buf), "admin::...");
    // The cut is at the first separator, so "b" is hidden as well as "c".
    EXPECT_STREQ(rv_connect_for_log("a::b::c", buf, sizeof buf), "a::...");
    // Without a separator nothing of the input may be shown, as it cannot be told which part is
    // harmless.
    EXPECT_STREQ(rv_connect_for_log("no separator", buf, sizeof buf), "::...");
}

}  // namespace
}  // namespace dok::test
