// Template and machine records from hand-built library records: template
// attributes and the join with VY templates, machine states per type, the
// successor rule step by step, links, the merge of a physical machine, and
// the all-or-nothing prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>
#include <vector>

#include "base/log.h"
#include "comm/names/name_service.h"
#include "provision/wmc_log.h"
#include "provision/wmc_records.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Builds library structs by hand, turns them into template and machine records, and checks fields,
// log lines and callbacks. The callbacks are plain functions with no fixture to reach, so what
// they see lands in namespace-level vectors that SetUp clears for each test. SetUp also has to
// install the parameter block, the log mask and the lookup tables before a test creates its first
// record. Machine blocks pass through keep(), which hands them to TearDown for freeing; template
// records are freed by the tests themselves. Updating a block yields a second block beside the old
// one, and the successor tests compare the two.
std::vector<std::string> printedLines;
// Drops the priority and stores the formatted text; vsnprintf cuts a line at 16383 characters plus
// the terminator, so a longer message would be recorded shortened.
void recordCallback(int, const char* fmt, va_list ap) {
    char line[16384];
    vsnprintf(line, sizeof line, fmt, ap);
    printedLines.push_back(line);
}

// Counts lines, not occurrences: a line holding the text twice still adds 1.
int logged(const std::string& text) {
    int n = 0;
    for (const std::string& l : printedLines)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

struct HostCall {
    std::string host;
    int state, prevState;
};
std::vector<HostCall> hostCalls;
// Storing the host in a std::string copies it, so the entry stays valid when the caller's buffer
// is gone.
int modHostState(const char* host, int, int state, int prevState) {
    hostCalls.push_back({host, state, prevState});
    return 0;
}
struct ResCall {
    void* machine;
    void* oldT;
    void* newT;
};
// Holds bare addresses for identity checks; the machines behind them belong to blocks that
// TearDown frees.
std::vector<ResCall> resCalls;
int updateHostResources(void* m, void* o, void* n) {
    resCalls.push_back({m, o, n});
    return 0;
}

// A library machine whose texts live in the object.
struct LibMachine {
    // After sync() the pointers in m and cell lead into this same object, so it must not be copied
    // or moved; make() therefore hands it out on the heap. The empty initialisers leave every
    // field a test doesn't set null or zero.
    zurMachine_t m = {};
    zurMachineCell cell = {};
    std::string id, host, group, templ, script, cellText;

    // The sync() here runs while cellText is still empty, so vm() and hv() set that text and sync
    // a second time.
    static std::unique_ptr<LibMachine> make(int type, const std::string& id, const std::string& host, int state) {
        auto l = std::make_unique<LibMachine>();
        l->id = id;
        l->host = host;
        l->group = "rg1";
        l->m.type = type;
        l->m.state = state;
        l->m.maxmem = 4096;
        l->m.mem = 2048;
        l->m.ncpus = 4;
        l->m.cell = &l->cell;
        l->sync();
        return l;
    }
    // Must run again after any of the strings changes, because an assignment may move the
    // characters and because emptiness is judged here: an empty host, templ or script becomes a
    // null pointer, while an empty group stays an empty string.
    void sync() {
        m.id = id.data();
        m.name = id.data();
        m.hostName = host.empty() ? nullptr : host.data();
        m.resGroup = group.data();
        m.templateName = templ.empty() ? nullptr : templ.data();
        m.scriptName = script.empty() ? nullptr : script.data();
        // A physical machine matches neither branch, so the pmFlag that pm() stored survives a
        // later sync().
        if (m.type == ZUR_MTYPE_HYPERVISOR)
            cell.hvType = cellText.data();
        else if (m.type == ZUR_MTYPE_VM)
            cell.hypervisor = cellText.data();
    }
};

// Id and host name are the same text, so a VM's record can be looked for under either.
std::unique_ptr<LibMachine> vm(const std::string& id, int state, const std::string& hv = "hv1") {
    auto l = LibMachine::make(ZUR_MTYPE_VM, id, id, state);
    l->cellText = hv;
    l->sync();
    return l;
}
// The "id-" prefix keeps the library id apart from the host name, so an assertion shows which of
// the two a record field was filled from.
std::unique_ptr<LibMachine> hv(const std::string& host, int state) {
    auto l = LibMachine::make(ZUR_MTYPE_HYPERVISOR, "id-" + host, host, state);
    l->cellText = "kvm";
    l->sync();
    return l;
}
// No second sync() is needed, since the flag is a plain value and not a pointer to text.
std::unique_ptr<LibMachine> pm(const std::string& host, int state, int flag) {
    auto l = LibMachine::make(ZUR_MTYPE_PM, "pm-" + host, host, state);
    l->cell.pmFlag = flag;
    return l;
}

class WmcRecords : public ::testing::Test {
protected:
    void SetUp() override {
        printedLines.clear();
        hostCalls.clear();
        resCalls.clear();
        env_.set("DISABLE_HNAME_SERVER", "1");
        // These are the names the tests expect to resolve, hv1 coming back as hv1.example. The
        // names nowhere, vmx and hvx are left out on purpose to serve as the unresolved cases.
        writeFile(hosts_ / "hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n10.0.0.3 pm1.example pm1\n"
                                    "10.0.0.11 vm1.example vm1\n");
        nsInitParams ns = {};
        ns.hostsDir = hosts_.path().c_str();
        ns_init_(&ns);
        wmc_init_params_t init = {};
        init.log_callback = recordCallback;
        init.debug = 1;
        _wmc_gparam_init(&_gparams, &init);
        oldMask_ = getCurLogMask();
        // LOG_DEBUG is 7 in syslog, so this is (1 << 8) - 1 = 0xff: one bit for each of the eight
        // priorities, so that no level is filtered out.
        kx_setlogmask((1 << (LOG_DEBUG + 1)) - 1);
        wmc_init_debug_mode();
        _wmc_can_be_logged(LOG_DEBUG, "warm", "x");  // the first keyed call's housekeeping
        wmc_record_tables_t t = {};
        t.first_template_by_name = firstTemplate;
        t.hname_by_machineid = hnameOf;
        t.mcb_by_hname = mcbByHname;
        wmc_set_record_tables(&t);
        // Drops whatever the set-up itself logged, so that line counts and indexes in a test start
        // from zero.
        printedLines.clear();
    }
    void TearDown() override {
        // The blocks go first, while the tables and parameters they were created under are still
        // in place.
        for (mcb* b : blocks_)
            _wmc_free_mcb(b);
        wmc_set_record_tables(nullptr);
        wmc_fini_rv_conf();
        _wmc_gparam_free(&_gparams);
        wmc_init_debug_mode();
        kx_setlogmask(oldMask_);
        // Both vectors are function statics and outlive the fixture. Their entries point at locals
        // of the finished test or at blocks just freed, so they must not reach the next test.
        templates().clear();
        partials().clear();
    }
    // Returns its argument, so a creating call can be wrapped in place. Null is passed through and
    // not stored; a block that was stored must not be freed by the test, or TearDown would free it
    // twice.
    mcb* keep(mcb* b) {
        if (b != nullptr)
            blocks_.push_back(b);
        return b;
    }
    // A function static and not a member, because firstTemplate is installed as a plain function
    // pointer and has no fixture object to ask.
    static std::vector<wmc_template_t*>& templates() {
        static std::vector<wmc_template_t*> t;
        return t;
    }
    static std::vector<mcb*>& partials() {
        static std::vector<mcb*> p;
        return p;
    }
    // Matches on name, not tname, and the first entry wins. Each registered template needs a
    // non-null name, since strcmp gets it unchecked.
    static wmc_template_t* firstTemplate(const char* name) {
        for (wmc_template_t* t : templates())
            if (strcmp(t->name, name) == 0)
                return t;
        return nullptr;
    }
    // Maps a machine id to itself, so in these tests the id of a record doubles as its host name.
    static const char* hnameOf(const char* machid) { return machid; }
    // Blocks without an hname are skipped, so a placeholder has to be given one before it can be
    // found.
    static mcb* mcbByHname(const char* h) {
        for (mcb* b : partials())
            if (b->hname != nullptr && strcmp(b->hname, h) == 0)
                return b;
        return nullptr;
    }

    int oldMask_ = 0;
    EnvGuard env_;
    TempDir hosts_;
    std::vector<mcb*> blocks_;
};

TEST_F(WmcRecords, TemplateAttributesAndCopies) {
    struct Case {
        int type, kind, hypertype;
        uint32_t tattrib;
        int expectedHypertype;
    };
    // The expected attributes combine one bit for the kind (1 gives 0x1, 2 gives 0x2) with one for
    // the type (1 gives 0x4, 2 gives 0x8, 3 gives none): type 1 with kind 2 is 0x4 | 0x2 = 0x6.
    // Hypertypes 1 and 4 come through unchanged, while 5 is expected as 0.
    for (const Case& c : {Case{1, 2, 4, 0x6, 4}, Case{2, 1, 1, 0x9, 1}, Case{3, 1, 5, 0x1, 0}, Case{1, 1, 0, 0x5, 0}}) {
        zurTemplate_t zt = {};
        char id[] = "t1", name[] = "small", group[] = "rg1";
        char h1[] = "pm1", h2[] = "hv2";
        char* hostList[] = {h1, h2, nullptr};
        zt.id = id;
        zt.name = name;
        zt.type = c.type;
        zt.kind = c.kind;
        zt.hypertype = c.hypertype;
        // Type 3 is given a group as well, so the later check for a null resgroup shows that the
        // group is dropped for that type and not merely absent.
        if (c.type == 2)
            zt.hosts = hostList;
        else
            zt.resGroup = group;
        tcb* b = _wmc_create_tcb(&zt);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->tmpl->tattrib, c.tattrib) << c.type << "/" << c.kind;
        EXPECT_EQ(b->tmpl->hypertype, c.expectedHypertype);
        EXPECT_STREQ(b->tmpl->resgroup, c.type == 1 ? "rg1" : nullptr);
        EXPECT_EQ(b->tmpl->hosts != nullptr ? b->tmpl->hosts->count : 0, c.type == 2 ? 2 : 0);

        wmc_template_t* copy = nullptr;
        ASSERT_EQ(wmc_copy_template(b->tmpl, &copy), 0);
        EXPECT_EQ(wmc_compare_template_with_id(copy, b->tmpl), 0);
        EXPECT_EQ(wmc_compare_template_with_name(copy, b->tmpl), -1);  // no VY name yet
        if (c.type == 2) {
            ASSERT_NE(copy->hosts, nullptr);
            // pm1 is the first entry of hostList.
            EXPECT_STREQ(static_cast<char*>(copy->hosts->next->element), "pm1");
        }
        wmc_free_template(copy);
        _wmc_free_tcb(b);
    }
    EXPECT_EQ(_wmc_create_tcb(nullptr), nullptr);
    EXPECT_EQ(wmc_copy_template(nullptr, nullptr), -1);
}

// A record's print: the keyed header, the hosts ten a line, the resources
// in printedLines of at most 511 characters that lose nothing at a break; a copy
// carries no resources.
TEST_F(WmcRecords, TemplatePrintAndCopy) {
    std::vector<std::string> hostNames;
    std::vector<char*> hostList;
    for (int i = 0; i < 12; i++)
        hostNames.push_back("h" + std::to_string(i));
    // Taken in a second loop, once hostNames has stopped growing: a push_back that reallocates
    // would move the short strings and leave earlier pointers dangling.
    for (std::string& h : hostNames)
        hostList.push_back(h.data());
    hostList.push_back(nullptr);
    zurTemplate_t zt = {};
    char id[] = "t1", name[] = "small";
    zt.id = id;
    zt.name = name;
    zt.type = 2;
    zt.kind = 1;
    zt.hypertype = 1;
    zt.hosts = hostList.data();
    wmc_template_t* t = _wmc_create_template_byzur(&zt);
    ASSERT_NE(t, nullptr);

    // Forty resources whose parts take the list past one line.
    std::vector<std::string> names, values;
    // res0 prints as 4 characters, res1 to res9 as 26 each and res10 to res39 as 27 each; with 39
    // separators of two that makes 4 + 234 + 810 + 78 = 1126, too much for two lines of 511.
    for (int i = 0; i < 40; i++) {
        names.push_back("res" + std::to_string(i));
        values.push_back(std::string(20, static_cast<char>('a' + i % 26)));
    }
    // Sized up front, so the addresses stored in t->res stay valid.
    std::vector<wmc_provisionableRes_t> entries(40);
    std::string wanted;
    t->nres = 40;
    // The array comes from calloc because wmc_free_template releases it; the entries stay with the
    // vector.
    t->res = static_cast<wmc_provisionableRes_t**>(calloc(40, sizeof(wmc_provisionableRes_t*)));
    for (int i = 0; i < 40; i++) {
        entries[i].name = names[i].data();
        entries[i].type = i == 0 ? WMC_RES_BOOLEAN : WMC_RES_STRING;
        entries[i].value = i == 0 ? nullptr : values[i].data();
        t->res[i] = &entries[i];
        // A boolean shows its name alone and a string its value in brackets, so the list starts
        // "res0, res1(bbb...".
        wanted += (i == 0 ? "" : ", ") + names[i] + (i == 0 ? "" : "(" + values[i] + ")");
    }

    printedLines.clear();
    wmc_print_template(LOG_DEBUG, t);
    const std::string fn = "wmc_print_template: ";
    ASSERT_GE(printedLines.size(), 7u);
    EXPECT_EQ(printedLines[0], fn + "tname <small> tid <t1> tattrib <0x9> hypertype <1> resgroup <> nhost <12>");
    EXPECT_EQ(printedLines[1], fn + "hosts:");
    EXPECT_EQ(printedLines[2], fn + "h0 h1 h2 h3 h4 h5 h6 h7 h8 h9");
    EXPECT_EQ(printedLines[3], fn + "h10 h11");
    EXPECT_EQ(printedLines[4], fn + "40 provisionable resources ");
    std::string joinedParts;
    for (size_t i = 5; i < printedLines.size(); i++) {
        ASSERT_EQ(printedLines[i].rfind(fn, 0), 0u) << printedLines[i];
        std::string part = printedLines[i].substr(fn.size());
        EXPECT_LE(part.size(), 511u);
        // Putting ", " back between lines rebuilds the full list only if each break falls between
        // two entries and swallows exactly one separator.
        joinedParts += (i == 5 ? "" : ", ") + part;
    }
    EXPECT_GT(printedLines.size(), 6u);  // the list needed more than one line
    EXPECT_EQ(joinedParts, wanted);

    // Printed again unchanged: only the keyed header is held back.
    printedLines.clear();
    wmc_print_template(LOG_DEBUG, t);
    EXPECT_EQ(printedLines.at(0), fn + "hosts:");

    wmc_template_t* copy = nullptr;
    ASSERT_EQ(wmc_copy_template(t, &copy), 0);
    EXPECT_EQ(copy->nres, 0);
    EXPECT_EQ(copy->res, nullptr);
    EXPECT_EQ(copy->hosts->count, 12);
    wmc_free_template(copy);
    wmc_free_template(t);  // frees the array, never the entries
}

// The library's templates by name, for the join.
std::vector<wmc_template_t*> libTemplates;
std::vector<wmc_template_t*> joined;
// Collects every match, not just the first, because several library templates may share one name.
// The link borrows the records; they still belong to libTemplates.
void byTname(const char* tname, link_t* out) {
    for (wmc_template_t* t : libTemplates)
        if (strcmp(t->tname, tname) == 0)
            inLink(out, t);
}
// Keeps the pointer it is handed, so the test has to free the joined records itself.
int addJoined(wmc_template_t* t) {
    joined.push_back(t);
    return 0;
}

TEST_F(WmcRecords, JoinWithVyTemplates) {
    TempDir dir;
    // Template three names small, which all the library templates below share; lost names gone,
    // which none of them has.
    writeFile(dir / "vy.xml",
              "<vy_conf><Templates>"
              "<Template><Name>three</Name><VANTO_TemplateName>small</VANTO_TemplateName>"
              "<PostProvisioningScriptName>s.sh</PostProvisioningScriptName></Template>"
              "<Template><Name>lost</Name><VANTO_TemplateName>gone</VANTO_TemplateName>"
              "<Description>lost</Description></Template>"
              "</Templates><ParametersConf><Parameter name=\"VY_CONNECT_STRING\"><Value>a::b</Value></Parameter>"
              "</ParametersConf></vy_conf>");
    ASSERT_EQ(wmc_init_rv_conf((dir / "vy.xml").c_str(), &_gparams), 0);
    for (const char* id : {"t1", "t2", "t3"}) {
        zurTemplate_t zt = {};
        zt.id = const_cast<char*>(id);
        zt.name = const_cast<char*>("small");
        zt.type = 1;
        zt.kind = 1;
        libTemplates.push_back(_wmc_create_template_byzur(&zt));
    }
    // Replaces the fixture's tables for this test; the lookups not set here are null from the
    // initialiser.
    wmc_record_tables_t t = {};
    t.templates_by_tname = byTname;
    t.add_template_by_name = addJoined;
    wmc_set_record_tables(&t);
    ASSERT_EQ(wmc_populate_rvTemplates(), 0);
    // Three records for the template named three, one per library id, plus one for lost, which is
    // added even without a match and then has a null tid.
    ASSERT_EQ(joined.size(), 4u);
    std::vector<std::string> tids;
    for (wmc_template_t* j : joined) {
        if (strcmp(j->name, "three") == 0) {
            tids.push_back(j->tid);
            EXPECT_STREQ(j->ppsName, "s.sh");
            EXPECT_STREQ(j->description, "");  // not null
        } else {
            EXPECT_STREQ(j->name, "lost");
            EXPECT_EQ(j->tid, nullptr);
            EXPECT_STREQ(j->tname, "gone");
            EXPECT_STREQ(j->description, "lost");
        }
    }
    // Sorted first, so the check doesn't depend on the order in which the join delivers its
    // records.
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(tids, (std::vector<std::string>{"t1", "t2", "t3"}));

    // Check-only mode joins nothing.
    size_t before = joined.size();
    _gparams.mode |= WMC_MODE_CHECK_ONLY;
    EXPECT_EQ(wmc_populate_rvTemplates(), 0);
    EXPECT_EQ(joined.size(), before);
    // Joined records are separate objects from the library's, so both lists are freed in full.
    for (wmc_template_t* x : joined)
        wmc_free_template(x);
    for (wmc_template_t* x : libTemplates)
        wmc_free_template(x);
    joined.clear();
    libTemplates.clear();
}

TEST_F(WmcRecords, StatesPerMachineType) {
    struct Case {
        int type, state, pmFlag, expected;
    };
    // The same library number can lead to different record states: 3 becomes 2 for a hypervisor
    // but 5 for a physical machine. For a physical machine the flag counts too, state 1 giving 18
    // with flag 2 and 0 with flag 0. Numbers without a counterpart, such as VM state 22, end as 0.
    const Case cases[] = {
        {ZUR_MTYPE_VM, 18, 0, 5},  {ZUR_MTYPE_VM, 19, 0, 20}, {ZUR_MTYPE_VM, 20, 0, 21}, {ZUR_MTYPE_VM, 21, 0, 21},
        {ZUR_MTYPE_VM, 6, 0, 9},   {ZUR_MTYPE_VM, 15, 0, 8},  {ZUR_MTYPE_VM, 22, 0, 0},  {ZUR_MTYPE_VM, 0, 0, 0},
        {ZUR_MTYPE_HYPERVISOR, 2, 0, 5}, {ZUR_MTYPE_HYPERVISOR, 3, 0, 2}, {ZUR_MTYPE_HYPERVISOR, 4, 0, 19},
        {ZUR_MTYPE_HYPERVISOR, 5, 0, 0}, {ZUR_MTYPE_PM, 1, 2, 18}, {ZUR_MTYPE_PM, 1, 0, 0},
        {ZUR_MTYPE_PM, 3, 1, 5},   {ZUR_MTYPE_PM, 6, 1, 2},   {ZUR_MTYPE_PM, 8, 1, 0},  {9, 1, 0, 0},
    };
    for (const Case& c : cases) {
        auto l = LibMachine::make(c.type, "m", "hv1", c.state);
        l->cell.pmFlag = c.pmFlag;
        EXPECT_EQ(get_wmc_mstate(&l->m), c.expected) << c.type << "/" << c.state << "/" << c.pmFlag;
        // Runs the whole creation as well, to show it stores the same mapped state. This relies on
        // host hv1 resolving, since an unresolved physical machine gets no record.
        if (c.type == ZUR_MTYPE_PM) {
            wmc_machine_t* m = _wmc_create_machine_byzur(&l->m);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->state, c.expected);
            wmc_free_machine(m);
        }
    }
    // VM state 22 maps to 0, and the number that was reported survives in this log line.
    EXPECT_NE(logged("get_wmc_mstate: machid <m> mstate <22>"), 0);
    EXPECT_STREQ(wmc_get_machine_state_str(22), "deleting checkpoint");
    EXPECT_STREQ(wmc_get_machine_state_str(23), "unknown");
}

TEST_F(WmcRecords, MachineCreation) {
    auto h = hv("hv1", 1);
    // INT_MAX and negative numbers must not reach the record; each of these four fields is
    // expected as 0.
    h->m.maxmem = INT_MAX;
    h->m.ncpus = INT_MAX;
    h->m.mem = -3;
    h->m.lastPowerOn = -1;
    mcb* b = keep(_wmc_create_mcb(&h->m));
    ASSERT_NE(b, nullptr);
    // The resolved host name becomes the machine id, while the library's own id goes to hvid and
    // to the block's machineId.
    EXPECT_STREQ(b->machine->machid, "hv1.example");
    EXPECT_STREQ(b->machine->hvid, "id-hv1");
    EXPECT_STREQ(b->machine->hypertype, "kvm");
    EXPECT_EQ(b->machine->maxmem, 0);
    EXPECT_EQ(b->machine->ncpus, 0);
    EXPECT_EQ(b->machine->mem, 0);
    EXPECT_EQ(b->machine->lastPowerOn, 0);
    EXPECT_STREQ(b->machineId, "id-hv1");
    EXPECT_EQ(b->hname, nullptr);

    // A hypervisor or physical machine whose name does not resolve gets no
    // record; a VM keeps the names as written.
    EXPECT_EQ(_wmc_create_mcb(&hv("nowhere", 1)->m), nullptr);
    EXPECT_EQ(_wmc_create_mcb(&pm("nowhere", 1, 1)->m), nullptr);
    auto v = vm("vmx", 1, "hvx");
    mcb* vb = keep(_wmc_create_mcb(&v->m));
    ASSERT_NE(vb, nullptr);
    EXPECT_STREQ(vb->machine->hname, "vmx");
    EXPECT_STREQ(vb->machine->hyperid, "hvx");
    EXPECT_STREQ(vb->hname, "vmx");

    // First sight: off, starting and shutting down need a restart.
    for (auto [state, flag] : {std::pair<int, int>{2, NEED_RESTART}, {5, NEED_RESTART}, {1, 0}}) {
        // The temporary machine lives until the end of this full expression, long enough for the
        // call; the record is read afterwards and so can't lean on its strings.
        mcb* x = keep(_wmc_create_mcb(&vm("vm1", state)->m));
        EXPECT_EQ(x->machine->mflags & NEED_RESTART, static_cast<uint32_t>(flag)) << state;
    }
}

TEST_F(WmcRecords, SuccessorCarriesHistory) {
    // The times set below lie 1000 and 10000 before this clock value.
    FakeClock clock(1000000);
    mcb* o = keep(_wmc_create_mcb(&vm("vm1", 1)->m));
    ASSERT_NE(o, nullptr);
    o->machine->pstate = 0;
    o->machine->mflags = HCLOSED_BY_ADMIN;
    o->machine->latestWorkinfoFinished = 999000;
    o->nFailed = 3;
    o->ineligibleSince = 990000;
    o->machine->workinfoList = initLink();
    inLink(o->machine->workinfoList, strdup("job1"));
    o->machine->prevState = 1;

    // On -> no state: lost, finished time kept, workinfo moved.
    auto noState = vm("vm1", 0);
    mcb* n = keep(_wmc_update_mcb(o, &noState->m));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flags & WMC_MCB_LOST, static_cast<uint32_t>(WMC_MCB_LOST));
    EXPECT_EQ(n->machine->latestWorkinfoFinished, 999000);
    EXPECT_EQ(n->machine->mflags, static_cast<uint32_t>(HCLOSED_BY_ADMIN));
    EXPECT_EQ(n->nFailed, 3);
    EXPECT_EQ(n->ineligibleSince, 990000);
    // The list is moved, not shared: with the old pointer null, TearDown can free both blocks
    // without freeing the list twice.
    EXPECT_EQ(o->machine->workinfoList, nullptr);
    ASSERT_NE(n->machine->workinfoList, nullptr);
    // After an update prevState holds the newly reported state, not the one before it: 0 here
    // although 1 was set on the old record, and 1 for n4 further down.
    EXPECT_EQ(n->machine->prevState, 0);
    // on -> unknown with a workinfo: the host is told.
    ASSERT_EQ(hostCalls.size(), 0u);  // no recordCallback installed yet

    // Still no state: the flag stays; a state comes: it goes.
    mcb* n2 = keep(_wmc_update_mcb(n, &noState->m));
    EXPECT_EQ(n2->flags & WMC_MCB_LOST, static_cast<uint32_t>(WMC_MCB_LOST));
    EXPECT_EQ(n2->machine->latestWorkinfoFinished, 999000);
    mcb* n3 = keep(_wmc_update_mcb(n2, &vm("vm1", 2)->m));
    EXPECT_EQ(n3->flags & WMC_MCB_LOST, 0u);
    // The finished time outlives both updates without a state and is reset once state 2 arrives.
    EXPECT_EQ(n3->machine->latestWorkinfoFinished, 0);

    // off -> on with a workinfo: mod_host_state, and NEED_RESTART because the
    // old state was off.
    _gparams.mod_host_state = modHostState;
    // Cleared so that the NEED_RESTART checked on n4 must come from this update and can't be
    // inherited.
    n3->machine->mflags = 0;
    mcb* n4 = keep(_wmc_update_mcb(n3, &vm("vm1", 1)->m));
    ASSERT_EQ(hostCalls.size(), 1u);
    EXPECT_EQ(hostCalls[0].host, "vm1");
    EXPECT_EQ(hostCalls[0].prevState, 2);
    EXPECT_EQ(hostCalls[0].state, 1);
    EXPECT_NE(logged("_wmc_update_mcb: done mod_host_state(vm1) off -> on"), 0);
    EXPECT_EQ(n4->machine->prevState, 1);
    EXPECT_EQ(n4->machine->mflags & NEED_RESTART, static_cast<uint32_t>(NEED_RESTART));
    // on -> suspending is not told; on -> on changes nothing.
    keep(_wmc_update_mcb(n4, &vm("vm1", 3)->m));
    keep(_wmc_update_mcb(n4, &vm("vm1", 1)->m));
    EXPECT_EQ(hostCalls.size(), 1u);
}

TEST_F(WmcRecords, ProvisioningOverridesAndTemplateChanges) {
    auto v = vm("vm1", 1, "hv1");
    mcb* o = keep(_wmc_create_mcb(&v->m));
    o->machine->pstate = WMC_PSTATE_IN_PROVISION;
    // On the heap because the record owns its template name and frees it.
    o->machine->templatename = strdup("old_t");
    // 8 and 8192 differ from the 4 and 4096 that make() reports, so the checks below tell which
    // side won.
    o->machine->ncpus = 8;
    o->machine->maxmem = 8192;
    // Reported starting while in provisioning: hypervisor, template, CPUs
    // and memory of the old record stay.
    auto starting = vm("vm1", 18, "hv2");
    mcb* n = keep(_wmc_update_mcb(o, &starting->m));
    EXPECT_EQ(n->machine->state, WMC_MSTATE_STARTING);
    EXPECT_STREQ(n->machine->hyperid, "hv1.example");
    EXPECT_STREQ(n->machine->templatename, "old_t");
    EXPECT_EQ(n->machine->ncpus, 8);
    EXPECT_EQ(n->machine->maxmem, 8192);

    // A transition keeps the action's state; a switch shows provisioning; the
    // keep bit is used once.
    o->machine->pstate = WMC_PSTATE_IN_PROVISION | WMC_PSTATE_TRANSITION;
    o->machine->state = WMC_MSTATE_MIGRATING;
    // The same old block serves as predecessor over and over; each update returns a separate
    // successor that keep() has to own too.
    EXPECT_EQ(keep(_wmc_update_mcb(o, &vm("vm1", 1)->m))->machine->state, WMC_MSTATE_MIGRATING);
    mcb* h = keep(_wmc_create_mcb(&hv("hv1", 1)->m));
    h->machine->pstate = WMC_PSTATE_IN_PROVISION | WMC_PSTATE_SWITCHING;
    EXPECT_EQ(keep(_wmc_update_mcb(h, &hv("hv1", 1)->m))->machine->state, WMC_MSTATE_PROVISIONING);
    h->machine->pstate = WMC_PSTATE_KEEP_STATE;
    h->machine->state = WMC_MSTATE_REBOOTING;
    mcb* kept = keep(_wmc_update_mcb(h, &hv("hv1", 1)->m));
    EXPECT_EQ(kept->machine->state, WMC_MSTATE_REBOOTING);
    EXPECT_EQ(kept->machine->pstate, 0u);
    // A VM that does not occupy a hypervisor has no hyperid.
    o->machine->pstate = 0;
    EXPECT_EQ(keep(_wmc_update_mcb(o, &vm("vm1", 2)->m))->machine->hyperid, nullptr);

    // Template changes: old and new template records to the recordCallback; the
    // same name calls nothing.
    wmc_template_t oldT = {}, newT = {};
    oldT.name = const_cast<char*>("old_t");
    newT.name = const_cast<char*>("new_t");
    // firstTemplate finds these by name, so the callback's arguments can be compared with their
    // addresses.
    templates() = {&oldT, &newT};
    _gparams.update_host_resources = updateHostResources;
    o->machine->pstate = 0;
    mcb* withNew = keep(_wmc_update_mcb(o, &vm("vm1", 1)->m));
    EXPECT_TRUE(resCalls.empty());  // the new record has no template at all
    withNew->machine->templatename = strdup("new_t");
    // The record owns the string, so the old one is released before a new one takes its place.
    free(o->machine->templatename);
    o->machine->templatename = strdup("new_t");
    TempDir dir;
    // Ties library name small to new_t and big to old_t, so a machine reporting small gets the
    // template name new_t.
    writeFile(dir / "vy.xml", "<vy_conf><Templates><Template><Name>new_t</Name><VANTO_TemplateName>small"
                              "</VANTO_TemplateName></Template><Template><Name>old_t</Name><VANTO_TemplateName>big"
                              "</VANTO_TemplateName></Template></Templates><ParametersConf><Parameter "
                              "name=\"VY_CONNECT_STRING\"><Value>a::b</Value></Parameter></ParametersConf></vy_conf>");
    ASSERT_EQ(wmc_init_rv_conf((dir / "vy.xml").c_str(), &_gparams), 0);
    auto small = vm("vm1", 1);
    small->templ = "small";
    // Without this the library struct would keep the null templateName it got while templ was
    // empty.
    small->sync();
    keep(_wmc_update_mcb(o, &small->m));  // same name: nothing
    EXPECT_TRUE(resCalls.empty());
    free(o->machine->templatename);
    o->machine->templatename = strdup("old_t");
    // The old record now says old_t while small still resolves to new_t, so the names differ and
    // one call with both templates is due.
    mcb* changed = keep(_wmc_update_mcb(o, &small->m));
    ASSERT_EQ(resCalls.size(), 1u);
    EXPECT_EQ(resCalls[0].machine, changed->machine);
    EXPECT_EQ(resCalls[0].oldT, &oldT);
    EXPECT_EQ(resCalls[0].newT, &newT);
}

TEST_F(WmcRecords, FirstSightOnlyForNewOrPartialBlocks) {
    wmc_template_t t = {};
    t.name = const_cast<char*>("hv_t");
    templates() = {&t};
    TempDir dir;
    // Group rg1 is the one make() puts every machine in, so hv1 picks up hv_t through its group.
    writeFile(dir / "vy.xml", "<vy_conf><Templates><Template><Name>hv_t</Name></Template></Templates>"
                              "<ResourceGroupConf><HypervisorResGrps><ResourceGroup><Name>rg1</Name>"
                              "<Template>hv_t</Template><MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts>"
                              "</ResourceGroup></HypervisorResGrps></ResourceGroupConf><ParametersConf><Parameter "
                              "name=\"VY_CONNECT_STRING\"><Value>a::b</Value></Parameter></ParametersConf></vy_conf>");
    ASSERT_EQ(wmc_init_rv_conf((dir / "vy.xml").c_str(), &_gparams), 0);
    _gparams.update_host_resources = updateHostResources;
    // Library state 2 maps to 5 (starting) for a hypervisor, which is why first sight asks for a
    // restart.
    auto h = hv("hv1", 2);
    mcb* o = keep(_wmc_create_mcb(&h->m));
    ASSERT_EQ(resCalls.size(), 1u);  // the group's template, members are also hosts
    EXPECT_EQ(resCalls[0].newT, &t);
    EXPECT_EQ(resCalls[0].oldT, nullptr);
    EXPECT_EQ(o->machine->mflags & NEED_RESTART, static_cast<uint32_t>(NEED_RESTART));
    // If the update wrongly ran the first-sight steps again, the restart flag would reappear on n.
    o->machine->mflags = 0;
    mcb* n = keep(_wmc_update_mcb(o, &h->m));
    EXPECT_EQ(resCalls.size(), 1u);
    EXPECT_EQ(n->machine->mflags & NEED_RESTART, 0u);

    // A partial block's successor runs them and takes over the flags another
    // placeholder of the host carried.
    mcb* placeholder = keep(_wmc_create_mcb_ex(&h->m, 1));
    placeholder->flags = WMC_MCB_PARTIAL;
    // A hypervisor's block comes without an hname, so mcbByHname would pass over the placeholder
    // if it weren't set here.
    placeholder->hname = strdup("hv1.example");
    placeholder->machine->mflags = HCLOSED_BY_ADMIN;
    partials() = {placeholder};
    o->flags = WMC_MCB_PARTIAL;
    // A different flag from the placeholder's, so the combined value shows that both blocks
    // contributed.
    o->machine->mflags = TTL_EXPIRED;
    mcb* taken = keep(_wmc_update_mcb(o, &h->m));
    EXPECT_EQ(resCalls.size(), 2u);
    // The carried flags replace what the first sight set.
    EXPECT_EQ(taken->machine->mflags, static_cast<uint32_t>(TTL_EXPIRED | HCLOSED_BY_ADMIN));
    // The flags are moved, so neither source block can hand them on a second time.
    EXPECT_EQ(placeholder->machine->mflags, 0u);
    EXPECT_EQ(o->machine->mflags, 0u);
}

TEST_F(WmcRecords, LinksMergeAndGroups) {
    mcb* h = keep(_wmc_create_mcb(&hv("hv1", 1)->m));
    mcb* on = keep(_wmc_create_mcb(&vm("vm1", 1)->m));
    mcb* off = keep(_wmc_create_mcb(&vm("vm2", 2)->m));
    _wmc_mach_linkvmhv(on, h);
    _wmc_mach_linkvmhv(off, h);
    EXPECT_EQ(on->hyper, h);
    // A VM that is off goes into allvmlink but not vmlink, and its hyper stays null; hvMachid
    // still names its host.
    EXPECT_EQ(off->hyper, nullptr);
    EXPECT_EQ(h->vmlink->count, 1);
    EXPECT_EQ(h->allvmlink->count, 2);
    EXPECT_EQ(visitLink(h->allvmlink), off);  // front insertion
    EXPECT_STREQ(off->hvMachid, "hv1.example");
    // A null VM must be accepted and change nothing.
    _wmc_mach_linkvmhv(nullptr, h);

    auto p = pm("hv1", 1, 1);
    p->templ = "rhel";
    p->sync();
    p->m.ncpus = 32;
    // A CPU count of 0 is filled from the physical machine, so 32 is expected afterwards.
    h->machine->ncpus = 0;
    _wmc_update_pmmcb(h, &p->m);
    EXPECT_STREQ(h->machine->pmid, "pm-hv1");
    EXPECT_STREQ(h->machine->qepTemplateName, "rhel");
    EXPECT_EQ(h->machine->ncpus, 32);
    EXPECT_EQ(h->machine->maxmem, 4096);
    _wmc_update_pmmcb(h, &hv("hv1", 1)->m);  // not a physical machine: nothing
    EXPECT_STREQ(h->machine->pmid, "pm-hv1");

    _wmc_mach_set_resgroup(h, "rg9");
    EXPECT_STREQ(h->machine->resgroup, "rg9");
    // rgList holds just the new group, although hv() built the machine in rg1.
    ASSERT_EQ(h->machine->rgList->count, 1);
    EXPECT_STREQ(static_cast<char*>(visitLink(h->machine->rgList)), "rg9");
    EXPECT_EQ(_wmc_set_machine_pmid(h, nullptr), -1);
}

TEST_F(WmcRecords, PrintsWholeOrNothing) {
    mcb* h = keep(_wmc_create_mcb(&hv("hv1", 1)->m));
    for (int i = 0; i < 11; i++) {
        auto v = vm("v" + std::to_string(i), 1);
        // The library machine v is gone after each pass while its record stays linked, so the
        // names printed later have to be the record's own.
        _wmc_mach_linkvmhv(keep(_wmc_create_mcb(&v->m)), h);
    }
    printedLines.clear();
    _wmc_print_mcb(LOG_DEBUG, h);
    ASSERT_EQ(printedLines.size(), 7u);  // block, machine, 2 group printedLines, vm header, 2 vm printedLines
    EXPECT_EQ(printedLines[0], "_wmc_print_mcb: machine id <id-hv1> flag <0x0> hyper <null> nFailed <0> numvm <11>");
    // Front insertion puts the last linked VM first, and names go ten to a line: v10 to v1 fill
    // one line and v0 is left for the next.
    EXPECT_EQ(printedLines[5], "_wmc_print_mcb: v10 v9 v8 v7 v6 v5 v4 v3 v2 v1");
    EXPECT_EQ(printedLines[6], "_wmc_print_mcb: v0");

    printedLines.clear();
    _wmc_print_mcb(LOG_DEBUG, h);
    // Unlike a template, whose hosts are printed again, an unchanged block gives no line at all.
    EXPECT_TRUE(printedLines.empty());

    h->nFailed = 1;  // one line changes: the whole block again
    _wmc_print_mcb(LOG_DEBUG, h);
    EXPECT_EQ(printedLines.size(), 7u);
}

}  // namespace
}  // namespace dok::test
