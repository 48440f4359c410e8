// The inventory file: library records written against a golden file and
// replayed into equivalent arrays, the header-only file, long names, array
// growth, reduced mode, a failed write that keeps the old file, damaged
// lines, the second name a replacement leaves, and a writer killed at any
// moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "provision/tests/wmc_event_samples.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_invfile.h"
#include "tests/support/crash_loop.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Builds library machine and template records by hand, writes them with wmc_log_inventoryLog,
// reads them back through wmc_replay_inventoryLog and compares both sides as one-line texts.
// Inventory holds the records to write and works out what a replay of them should give; Replayed
// runs one replay as it is constructed and frees the arrays as it goes. The fixture starts the
// event module on a temporary directory first, because vy.inventory is written there. Some tests
// damage, rename or remove the file between a write and the next replay. The header below is 3 +
// 76 + 1 = 80 bytes with its newline.
const std::string kInventoryHeader = "#80" + std::string(76, ' ') + "\n";

// A null stays null, so that a record can lack a text; any other text becomes a heap copy
// belonging to the record.
char* dup(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// What differs between test machines; machine() fills in the rest. typeText is ignored for a
// physical machine and pmFlag for the other types.
struct MachineSpec {
    const char* id;
    const char* name;
    int type;
    int state;
    const char* typeText;  // hypervisor type or a VM's hypervisor
    int pmFlag;
};

// Starts from zeroed memory, so a field not set here is 0 or null. The name serves as host name
// too, and a template name is given to VMs alone. The type decides which member of the cell is
// filled, and describe() reads the same one back.
zurMachine_t* machine(const MachineSpec& s) {
    auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    m->id = dup(s.id);
    m->name = dup(s.name);
    m->type = s.type;
    m->state = s.state;
    m->hostName = dup(s.name);
    m->text = dup("txt");
    m->resGroup = dup("rg1");
    m->templateName = s.type == ZUR_MTYPE_VM ? dup("t1") : nullptr;
    m->template2 = nullptr;
    m->scriptName = dup("/opt/pps.sh");
    // The quotes are there on purpose: texts stand in quotes in the file, so the round trip fails
    // unless the writer marks inner quotes and the reader undoes it.
    m->scriptArgs = dup("-x \"quoted\"");
    m->maxmem = 65536;
    m->ncpus = 16;
    m->int92 = 3;
    m->mem = 999;  // not carried by the file
    // The three times differ from one another, so two of them swapped by the writer or the reader
    // would show in the comparison.
    m->lastPowerOn = 1700000100;
    m->lastPowerOff = 1700000000;
    m->createTime = 1600000000;
    m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    if (s.type == ZUR_MTYPE_PM)
        m->cell->pmFlag = s.pmFlag;
    else
        m->cell->hvType = dup(s.typeText);
    return m;
}

// The array gets one slot more than there are hosts; calloc leaves it null, and that null is where
// describe() stops. The group stays null.
zurTemplate_t* hostListTemplate(const char* id, std::vector<const char*> hosts) {
    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    t->id = dup(id);
    t->name = dup("hostlist");
    t->type = ZUR_TTYPE_HOSTLIST;
    t->kind = 2;
    t->hosts = static_cast<char**>(calloc(hosts.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < hosts.size(); i++)
        t->hosts[i] = dup(hosts[i]);
    return t;
}

// The counterpart of hostListTemplate: the group is set and hosts stays null.
zurTemplate_t* groupTemplate(const char* id, const char* group) {
    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    t->id = dup(id);
    t->name = dup("grouped");
    t->type = ZUR_TTYPE_RESGROUP;
    t->kind = 1;
    t->resGroup = dup(group);
    return t;
}

// Makes null and empty look alike, so a text that was null when written still compares equal if it
// is replayed as an empty one.
const char* e(const char* s) {
    return s != nullptr ? s : "";
}

// Every field the file carries, one line.
std::string describe(const zurMachine_t* m) {
    std::ostringstream o;
    o << e(m->id) << "|" << e(m->name) << "|" << m->type << "|" << m->state << "|" << e(m->hostName) << "|"
      << e(m->text) << "|" << e(m->resGroup) << "|" << e(m->templateName) << "|" << e(m->template2) << "|"
      << e(m->scriptName) << "|" << e(m->scriptArgs) << "|" << m->createTime << "|" << m->lastPowerOff << "|"
      << m->lastPowerOn << "|" << m->ncpus << "|" << m->int92 << "|" << m->maxmem << "|";
    // The cell is read without a test for null, so a record passed here must have one, whatever
    // its type.
    if (m->type == ZUR_MTYPE_PM)
        o << m->cell->pmFlag;
    else
        o << e(m->cell->hvType);
    return o.str();
}

// The type decides whether hosts or group are shown. A host-list template that carries a group
// therefore shows nothing after its last bar.
std::string describe(const zurTemplate_t* t) {
    std::ostringstream o;
    o << e(t->id) << "|" << e(t->name) << "|" << t->type << "|" << t->kind << "|";
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        // A template without a list has a null hosts pointer, which is tested before the walk to
        // the closing null entry.
        for (char** h = t->hosts; h != nullptr && *h != nullptr; h++)
            o << *h << ",";
    } else {
        o << e(t->resGroup);
    }
    return o.str();
}

// What a replay gave.
struct Replayed {
    int rc = -1;
    int nVms = 0, nHvs = 0, nPms = 0, nTpls = 0;
    zurMachine_t **vms = nullptr, **hvs = nullptr, **pms = nullptr;
    zurTemplate_t** tpls = nullptr;

    // The replay runs here, so an object shows the file as it was at this moment. Later changes to
    // the file need a new object.
    Replayed() { rc = wmc_replay_inventoryLog(&nVms, &vms, &nHvs, &hvs, &nPms, &pms, &nTpls, &tpls); }
    // The arrays are freed whatever rc says; if a failed replay leaves the members alone, the
    // calls get count 0 and a null array.
    ~Replayed() {
        freeReplayedMachines(nVms, vms);
        freeReplayedMachines(nHvs, hvs);
        freeReplayedMachines(nPms, pms);
        freeReplayedTemplates(nTpls, tpls);
    }
    std::vector<std::string> machines() const {
        std::vector<std::string> out;
        // Hypervisors, physical machines, then VMs: the same order as expectedMachines(), so the
        // two lists can be compared directly.
        for (auto [n, a] : {std::pair{nHvs, hvs}, std::pair{nPms, pms}, std::pair{nVms, vms}})
            for (int i = 0; i < n; i++)
                out.push_back(describe(a[i]));
        return out;
    }
    std::vector<std::string> templates() const {
        std::vector<std::string> out;
        for (int i = 0; i < nTpls; i++)
            out.push_back(describe(tpls[i]));
        return out;
    }
};

// An inventory held as library records.
struct Inventory {
    // These are owned pointers, released in the destructor. Pass an Inventory by reference, as
    // addVms does: a copy would hold the same pointers and free them a second time.
    std::vector<zurMachine_t*> machines;
    std::vector<zurTemplate_t*> templates;

    ~Inventory() {
        for (zurMachine_t* m : machines)
            freeReplayedMachine(m);
        for (zurTemplate_t* t : templates)
            freeReplayedTemplate(t);
    }
    int write() {
        return wmc_log_inventoryLog(static_cast<int>(machines.size()), machines.data(),
                                    static_cast<int>(templates.size()), templates.data());
    }
    // What a replay of it gives: hypervisors, physical machines, VMs, in
    // their order; machines of another type are dropped.
    std::vector<std::string> expectedMachines() const {
        std::vector<std::string> out;
        // One walk over the machines for each type, which keeps the order of writing within a
        // type. A type not listed here, such as 4, matches no walk and falls out.
        for (int type : {ZUR_MTYPE_HYPERVISOR, ZUR_MTYPE_PM, ZUR_MTYPE_VM})
            for (zurMachine_t* m : machines)
                if (m->type == type)
                    out.push_back(describe(m));
        return out;
    }
    std::vector<std::string> expectedTemplates() const {
        std::vector<std::string> out;
        for (zurTemplate_t* t : templates)
            out.push_back(describe(t));
        return out;
    }
};

// n VMs named after tag.
void addVms(Inventory& inv, const std::string& tag, int n) {
    for (int i = 0; i < n; i++) {
        std::string id = tag + "-" + std::to_string(i);
        // The id is a local string, but machine() copies it, so the record outlives this turn of
        // the loop.
        inv.machines.push_back(machine({id.c_str(), id.c_str(), ZUR_MTYPE_VM, 1, "hv1", 0}));
    }
}

class InventoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // _gparams is global to the process, so the mode is put back in TearDown; otherwise
        // reduced mode would leak into the tests that follow.
        savedMode_ = _gparams.mode;
        _gparams.mode = 0;
        ASSERT_EQ(wmc_event_init("9.2", dir_.path().c_str(), nullptr), 0);
    }
    void TearDown() override {
        wmc_event_fini(0);
        _gparams.mode = savedMode_;
    }
    std::string inventory() const { return dir_ / "vy.inventory"; }

    TempDir dir_;
    ModuleLog log_;
    int savedMode_ = 0;
};

TEST_F(InventoryFile, WrittenAsTheGoldenFileAndReplayedIntoEquivalentArrays) {
    // The clock is held still because the file is compared byte for byte with a golden one, which
    // must not depend on when the test runs.
    FakeClock clock(1700000500);
    Inventory inv;
    inv.machines.push_back(machine({"hyp-1", "hv1", ZUR_MTYPE_HYPERVISOR, 19, "KVM", 0}));
    inv.machines.push_back(machine({"vm-1", "vm1", ZUR_MTYPE_VM, 8, "hv1", 0}));
    inv.machines.push_back(machine({"pm-1", "pm1", ZUR_MTYPE_PM, 1, nullptr, 3}));
    // Type 4 is none of the three known types. The record is written without an error but no
    // replayed array takes it, so four machines go in and three come out.
    inv.machines.push_back(machine({"odd-1", "odd1", 4, 5, nullptr, 0}));
    inv.templates.push_back(hostListTemplate("tpl-h", {"hv1", "hv2", "pm1"}));
    inv.templates.push_back(groupTemplate("tpl-g", "rg1"));
    ASSERT_EQ(inv.write(), 0);
    EXPECT_EQ(fileText(inventory()), fileText(std::string(DOK_TEST_DATA) + "/inventory.golden"));
    // A finished write leaves neither the temporary file nor the second name behind.
    EXPECT_FALSE(std::filesystem::exists(inventory() + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(inventory() + ".back"));
    struct stat st;
    ASSERT_EQ(stat(inventory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    Replayed r;
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.nHvs, 1);
    EXPECT_EQ(r.nVms, 1);
    EXPECT_EQ(r.nPms, 1);
    EXPECT_EQ(r.machines(), inv.expectedMachines());
    EXPECT_EQ(r.templates(), inv.expectedTemplates());
}

TEST_F(InventoryFile, EmptyInventoryIsTheHeaderAlone) {
    // Null arrays are accepted when their counts are 0.
    ASSERT_EQ(wmc_log_inventoryLog(0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(fileText(inventory()), kInventoryHeader);
    Replayed r;
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.machines().size() + r.templates().size(), 0u);
}

TEST_F(InventoryFile, LongTextsAreCutToTheirFields) {
    Inventory inv;
    // 1100 characters against a limit of 1024: the last 76 are lost, the write still succeeds and
    // the log names the field.
    std::string name(1100, 'n');
    inv.machines.push_back(machine({"vm-1", name.c_str(), ZUR_MTYPE_VM, 1, "hv1", 0}));
    std::string longHost(50, 'h');
    inv.templates.push_back(hostListTemplate("tpl-h", {longHost.c_str(), "hv2"}));
    ASSERT_EQ(inv.write(), 0);
    EXPECT_TRUE(log_.has("wmc_log_machineLog: name is longer than 1024 characters; cut"));
    Replayed r;
    ASSERT_EQ(r.nVms, 1);
    EXPECT_EQ(std::string(r.vms[0]->name), name.substr(0, 1024));
    // A host name too long for its field would make the whole template
    // unreadable.
    ASSERT_EQ(r.nTpls, 1);
    // The 50-character host comes back as its first 39, and hv2 after it is still read.
    EXPECT_EQ(describe(r.tpls[0]), "tpl-h|hostlist|2|2|" + longHost.substr(0, 39) + ",hv2,");
}

TEST_F(InventoryFile, ArraysGrowByAHundred) {
    void** array = nullptr;
    int count = 0, capacity = 0;
    std::vector<int> entries(201);
    std::vector<int> capacities;
    for (int i = 0; i < 201; i++) {
        ASSERT_EQ(wmc_add_entry_into_array(&entries[i], &array, &count, &capacity), 0);
        // Samples around the growth steps: the 1st and the 100th entry fit in 100, the 101st makes
        // it 200 and the 201st makes it 300.
        if (i == 0 || i == 99 || i == 100 || i == 200)
            capacities.push_back(capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int>{100, 100, 200, 300}));
    // The array keeps the pointers themselves, and this one went in after the first growth and
    // survived the second.
    EXPECT_EQ(array[150], &entries[150]);
    free(array);
    // The array is already freed here while its pointer and counts still stand, so a null entry
    // has to be refused before the array is touched.
    EXPECT_EQ(wmc_add_entry_into_array(nullptr, &array, &count, &capacity), -1);

    Inventory inv;
    // 150 goes past the first step of 100, so the round trip covers more machines than one step
    // holds.
    addVms(inv, "vm", 150);
    ASSERT_EQ(inv.write(), 0);
    Replayed r;
    EXPECT_EQ(r.machines(), inv.expectedMachines());
}

TEST_F(InventoryFile, ReducedModeWritesNoFile) {
    _gparams.mode = WMC_MODE_REDUCED_INVENTORY;
    Inventory inv;
    addVms(inv, "vm", 2);
    // The call still reports 0, so a caller cannot tell from the result that no file was made.
    EXPECT_EQ(inv.write(), 0);
    EXPECT_FALSE(std::filesystem::exists(inventory()));
    EXPECT_FALSE(std::filesystem::exists(inventory() + ".tmp"));
}

TEST_F(InventoryFile, AWriteThatFailsKeepsTheOldFile) {
    Inventory old;
    addVms(old, "old", 3);
    ASSERT_EQ(old.write(), 0);
    std::string before = fileText(inventory());

    // A null record makes the write fail after the temporary file has been opened. The real file
    // is untouched, and the unfinished temporary one stays.
    zurMachine_t* broken[] = {nullptr};
    EXPECT_EQ(wmc_log_inventoryLog(1, broken, 0, nullptr), -1);
    EXPECT_TRUE(log_.has("wmc_log_inventoryLog: failed wmc_log_machineLog()"));
    EXPECT_EQ(fileText(inventory()), before);
    EXPECT_TRUE(std::filesystem::exists(inventory() + ".tmp"));

    // The next write starts the temporary file afresh.
    Inventory next;
    addVms(next, "new", 2);
    ASSERT_EQ(next.write(), 0);
    Replayed r;
    EXPECT_EQ(r.machines(), next.expectedMachines());
    EXPECT_EQ(wmc_cleanup_rv_inventory_file(), 0);
    EXPECT_FALSE(std::filesystem::exists(inventory()));
    // A missing file gives -1, unlike the header-only file, which replays as 0 with empty arrays.
    EXPECT_EQ(Replayed().rc, -1);
}

TEST_F(InventoryFile, DamagedLinesAreSkippedAndTheRestRead) {
    const std::string good = "\"MACHINE\" \"9.2\" 1 \"vm-1\" \"vm1\" 3 1 \"vm1\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" "
                             "\"hv1\" 0 0 0 0 2 0 1024";
    const std::string text =
        kInventoryHeader + good + "\n" +
        // numbers that do not parse
        "\"MACHINE\" \"9.2\" 1 \"vm-2\" \"vm2\" 3 x \"vm2\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 2 0 1\n" +
        // a host-list template that names a group but no host: no list is made of the group
        "\"TEMPLATE\" \"9.2\" 1 \"tpl-x\" \"x\" 0 2 \"rg9\" 0\n" +
        // a group template
        "\"TEMPLATE\" \"9.2\" 1 \"tpl-g\" \"g\" 1 1 \"rg1\" 0\n" +
        // an event record has no place here and is passed over
        "\"PROVREQ_CLEAN\" \"9.2\" 1 \"5\"\n" +
        "garbage\n" + good + "\n" +
        // cut off by a writer that stopped
        "\"MACHINE\" \"9.2\" 1 \"vm-3\" \"vm3\" 3 1 \"vm3\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" \"hv1\" 0 0 0 0 2 0 10";
    writeFile(inventory(), text);
    Replayed r;
    ASSERT_EQ(r.rc, 0);
    // Both copies of the good line count, so a replay does not merge machines with equal ids.
    EXPECT_EQ(r.nVms, 2);
    EXPECT_EQ(r.nTpls, 2);
    // The file has the kind before the type, so the 0 2 of tpl-x is shown as 2|0.
    ASSERT_EQ(r.templates(), (std::vector<std::string>{"tpl-x|x|2|0|", "tpl-g|g|1|1|rg1"}));
    EXPECT_EQ(r.tpls[0]->hosts, nullptr);
    EXPECT_TRUE(log_.has("_wmc_readMachineQueried: Invalid MACHINE record <x "));
    // The cut-off line still has all its fields and would parse, with 10 as its last number. The
    // missing newline alone gives it away, and vm-3 is not among the two VMs.
    EXPECT_TRUE(log_.has("is incomplete; ignored"));
}

TEST_F(InventoryFile, TheSecondNameOfAnInterruptedReplacementIsTakenBack) {
    Inventory inv;
    addVms(inv, "vm", 2);
    ASSERT_EQ(inv.write(), 0);
    // Puts the directory in the state between two renames: the old file moved aside and no new one
    // in its place.
    ASSERT_EQ(rename(inventory().c_str(), (inventory() + ".back").c_str()), 0);
    Replayed r;
    EXPECT_EQ(r.machines(), inv.expectedMachines());
    // The replay does more than read the second name: it gives the file its proper name back.
    EXPECT_TRUE(std::filesystem::exists(inventory()));
}

TEST_F(InventoryFile, AWriterKilledAnywhereLeavesAWholeOldOrNewFile) {
    Inventory a, b;
    addVms(a, "a", 40);
    addVms(b, "b", 70);
    // The two inventories differ in names, in number (40 and 70) and in this template, so a
    // mixture of both matches neither.
    b.templates.push_back(groupTemplate("tpl-g", "rg1"));
    ASSERT_EQ(a.write(), 0);
    const auto wantA = a.expectedMachines();
    const auto wantB = b.expectedMachines();
    // rc must be 0 as well: a kill may leave the old or the new content, but never no readable
    // file.
    auto wholeFile = [&] {
        Replayed r;
        EXPECT_EQ(r.rc, 0);
        std::vector<std::string> got = r.machines();
        EXPECT_TRUE((got == wantA && r.nTpls == 0) || (got == wantB && r.nTpls == 1))
            << got.size() << " machines, " << r.nTpls << " templates";
    };
    for (unsigned draw = 1; draw <= 12; draw++) {
        // Writes of a and b alternate, so a write normally replaces content that differs from its
        // own.
        killMidLoop([&](long i) { (i % 2 == 0 ? b : a).write(); }, wholeFile, draw);
        wholeFile();
    }
    // Whatever the last kill left beside the file, writing goes on.
    ASSERT_EQ(a.write(), 0);
    Replayed r;
    EXPECT_EQ(r.machines(), wantA);
}

}  // namespace
}  // namespace dok::test
