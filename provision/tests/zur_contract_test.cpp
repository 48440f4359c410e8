// The stand-in library against its interface header: the 29 exported
// routines, the record layouts at their byte offsets, who allocates and who
// frees, a call log that stays whole under concurrent calls, the world file
// as the library's calls and other writers leave it, and the world's lock
// across a fork.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/zur/zur.h"
#include "provision/tests/zur_fixture.h"
#include "tests/support/wait.h"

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

// The library keeps the world in memory between calls; the file stays the
// truth: edits made in place or by a file renamed over it are seen at the
// next call, and the library's own changes are in the file after each call.
TEST_F(ZurContract, WorldFileEditsAreSeenAtTheNextCall) {
    zurAction_t* action = nullptr;
    ASSERT_EQ(sym<zur_VMAction_t>("zur_ShutdownVM")(conn_, "vm2", &action), 0);
    std::string id = action->id;
    sym<zur_freeupAction_t>("zur_freeupAction")(&action);
    std::string text = readFile(world_.world());
    EXPECT_NE(text.find("action " + id + " "), std::string::npos) << text;

    auto stateOf = [&](const char* vm) {
        zurMachine_t* m = nullptr;
        if (sym<zur_GetVM_t>("zur_GetVM")(conn_, vm, &m) != 0)
            return -1;
        int state = m->state;
        sym<zur_freeupMachine_t>("zur_freeupMachine")(&m);
        return state;
    };
    ASSERT_EQ(stateOf("vm3"), 4);
    // Rewritten in place with the same size: same inode, same length.
    std::string from = "vm vm3 host=vm3 state=4", to = "vm vm3 host=vm3 state=1";
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
    writeFile(world_.world(), text);
    EXPECT_EQ(stateOf("vm3"), 1);
    // A new file renamed over it.
    world_.rewrite(to, "vm vm3 host=vm3 state=2");
    EXPECT_EQ(stateOf("vm3"), 2);
    // And the library's next change keeps the action written before.
    ASSERT_EQ(sym<zur_VMAction_t>("zur_ShutdownVM")(conn_, "vm3", &action), 0);
    sym<zur_freeupAction_t>("zur_freeupAction")(&action);
    EXPECT_NE(readFile(world_.world()).find("action " + id + " "), std::string::npos);
}

// With save=logoff the calls' changes stay in memory until log-off, and a
// file renamed over the world meanwhile is still read.
TEST_F(ZurContract, SaveAtLogoffWritesTheWorldAtLogoff) {
    world_.append("option save=logoff");
    auto shutdown = sym<zur_VMAction_t>("zur_ShutdownVM");
    auto check = sym<zur_CheckAction_t>("zur_CheckAction");
    zurAction_t* action = nullptr;
    ASSERT_EQ(shutdown(conn_, "vm2", &action), 0);
    std::string before = readFile(world_.world());
    ASSERT_EQ(check(conn_, action), 0);
    ASSERT_EQ(check(conn_, action), 0);
    EXPECT_EQ(action->state, ZUR_ACTION_COMPLETE);
    std::string id = action->id;
    sym<zur_freeupAction_t>("zur_freeupAction")(&action);
    zurMachine_t* vm = nullptr;
    ASSERT_EQ(sym<zur_GetVM_t>("zur_GetVM")(conn_, "vm2", &vm), 0);
    EXPECT_EQ(vm->state, 2) << "the library's own world is the one in memory";
    sym<zur_freeupMachine_t>("zur_freeupMachine")(&vm);
    EXPECT_EQ(readFile(world_.world()), before);

    ASSERT_EQ(sym<zur_Logoff_t>("zur_Logoff")(&conn_), 0);
    std::string after = readFile(world_.world());
    EXPECT_NE(after.find("save=logoff"), std::string::npos) << after;
    EXPECT_NE(after.find("action " + id + " "), std::string::npos) << after;
    EXPECT_NE(after.find("vm vm2 host=vm2 state=2 "), std::string::npos) << after;

    ASSERT_EQ(logon_(world_.connect().c_str(), &conn_), 0);
    world_.append("vm extra");
    ASSERT_EQ(sym<zur_GetVM_t>("zur_GetVM")(conn_, "extra", &vm), 0);
    sym<zur_freeupMachine_t>("zur_freeupMachine")(&vm);
}

// A world kept with save=logoff that other worlds push out of memory is
// written first, not lost.
TEST_F(ZurContract, SaveAtLogoffWorldPushedOutIsWritten) {
    world_.append("option save=logoff");
    zurAction_t* action = nullptr;
    ASSERT_EQ(sym<zur_VMAction_t>("zur_ShutdownVM")(conn_, "vm2", &action), 0);
    std::string id = action->id;
    sym<zur_freeupAction_t>("zur_freeupAction")(&action);
    ASSERT_EQ(readFile(world_.world()).find("action " + id + " "), std::string::npos);

    std::vector<std::unique_ptr<ZurWorld>> others;
    std::vector<zurConn_t> conns;
    for (int i = 0; i < 8; i++) {
        others.push_back(std::make_unique<ZurWorld>());
        conns.push_back(nullptr);
        ASSERT_EQ(logon_(others.back()->connect().c_str(), &conns.back()), 0);
    }
    EXPECT_NE(readFile(world_.world()).find("action " + id + " "), std::string::npos);
    for (zurConn_t& c : conns)
        sym<zur_freeupConnectionInfo_t>("zur_freeupConnectionInfo")(&c);
    while (!others.empty())
        others.pop_back();
}

// A daemon forks its query children and its resolver child while its
// library thread may be inside a call. Such a child must not keep the
// world's lock once the call is over: the resolver child lives as long as
// the daemon, and every later call of every process sharing the world would
// wait on it. While the call runs, another process sees the world locked.
TEST_F(ZurContract, AChildForkedDuringACallKeepsNoLockOnTheWorld) {
    // A world that is a FIFO: the call reading it is inside the world's lock
    // until the test writes it, which gives the fork its moment.
    const std::string world = world_.dir() / "fifo-world.txt";
    ASSERT_EQ(mkfifo(world.c_str(), 0600), 0) << strerror(errno);
    const std::string text = readFile(world_.world());
    zurConn_t held = nullptr;
    int logonRc = -1;
    std::thread caller([&] { logonRc = logon_(("test::" + world).c_str(), &held); });
    // The writing end opens once the call has the reading end open, under
    // the lock.
    int writer = -1;
    const bool reading = waitFor([&] {
        writer = open(world.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    });
    EXPECT_TRUE(reading) << "the call never opened the world";
    if (!reading)
        writer = open(world.c_str(), O_WRONLY | O_CLOEXEC);  // only a hung call leaves this waiting

    int release[2] = {-1, -1}, report[2] = {-1, -1};
    const bool piped = pipe2(release, O_CLOEXEC) == 0 && pipe2(report, O_CLOEXEC) == 0;
    const pid_t parent = getpid();
    const pid_t child = piped ? fork() : -1;
    if (child == 0) {
        // Tells whether the world's lock file is locked by the parent, as
        // another process would see it, then lives on without calling the
        // library until released (or until the test's thread ends).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The ends that are the parent's: the call's end of file, the
        // release.
        close(writer);
        close(release[1]);
        close(report[0]);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const int fd = open((world + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        const bool lockedByParent =
            fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == parent;
        const char seen = lockedByParent ? 'L' : 'U';
        if (write(report[1], &seen, 1) != 1)
            _exit(2);
        char c;
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(release[0]);
    close(report[1]);
    char seen = 0;
    if (child > 0) {
        EXPECT_EQ(read(report[0], &seen, 1), 1);
    }
    close(report[0]);
    // The world's bytes end the call.
    fcntl(writer, F_SETFL, 0);
    EXPECT_EQ(write(writer, text.data(), text.size()), (ssize_t)text.size());
    close(writer);
    caller.join();
    ASSERT_GT(child, 0) << "no child: " << strerror(errno);
    EXPECT_EQ(seen, 'L') << "while the call ran, another process did not see the world locked";
    EXPECT_EQ(logonRc, 0);

    // A plain file again for the next call, which runs while the child
    // lives.
    writeFile(world + ".new", text);
    EXPECT_EQ(rename((world + ".new").c_str(), world.c_str()), 0);
    std::atomic<bool> done{false};
    int rc = -1;
    zurMachine_t* vm = nullptr;
    std::thread later([&] {
        rc = sym<zur_GetVM_t>("zur_GetVM")(held, "vm2", &vm);
        done = true;
    });
    const bool wentOn = waitFor([&] { return done.load(); });
    close(release[1]);  // the child ends, and with it any lock it kept
    later.join();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(wentOn) << "the call waited for the child forked during the call before";
    EXPECT_EQ(rc, 0);
    if (vm != nullptr)
        sym<zur_freeupMachine_t>("zur_freeupMachine")(&vm);
    sym<zur_freeupConnectionInfo_t>("zur_freeupConnectionInfo")(&held);
}

}  // namespace
}  // namespace dok::test
