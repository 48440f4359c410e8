// What the event-record tests share: one sample record of every type (the
// records of the golden file tests/data/events.golden), a comparison of two
// records field by field, and the module's log lines kept for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/toolkit.h"
#include "provision/tests/zur_fixture.h"
#include "provision/wmc_event.h"
#include "provision/wmc_params.h"

namespace dok::test {

using EventPtr = std::unique_ptr<wmc_eventrec_t, CallFree<freeEventRecord>>;

// The module's log lines, formatted (kept where RvLog keeps the loader's),
// while an object lives.
class ModuleLog {
public:
    // The old callback and debug level are read before they are replaced, because the destructor
    // puts them back. Kept lines sit in RvLog, shared by the whole process, so a second object
    // made while one lives, as in the full-disk test, also drops the lines kept so far.
    ModuleLog() {
        saved_ = _gparams.log_callback;
        savedDebug_ = _gparams.debug;
        _gparams.log_callback = keep;
        _gparams.debug = 1;
        RvLog::clear();
    }
    // Restores what this object's constructor found, so nested objects must end in the reverse
    // order of their creation. The lines kept are not cleared here.
    ~ModuleLog() {
        _gparams.log_callback = saved_;
        _gparams.debug = savedDebug_;
    }
    // A copy would run the destructor a second time and could put the old callback back while
    // another object still counts on keep.
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;

    // These three are static because the lines belong to RvLog: a call through an object and one
    // through the class name read the same store.
    static void clear() { RvLog::clear(); }
    static std::string text() { return RvLog::text(); }
    static bool has(const std::string& part) { return RvLog::contains(part); }

private:
    // Static, since the module calls it through a plain function pointer that carries no object.
    // The line is formatted before the lock is taken, so threads logging at once wait only for the
    // push_back.
    static void keep(int, const char* fmt, va_list ap) {
        // vsnprintf cuts a line at 19999 characters plus the terminator, so text beyond that is
        // not found by has().
        char line[20000];
        vsnprintf(line, sizeof line, fmt, ap);
        std::lock_guard<std::mutex> lock(RvLog::mu());
        RvLog::lines().push_back(line);
    }
    wmc_log_callback_t saved_;
    int savedDebug_;
};

// Cuts the text to cap - 1 characters and always terminates it. Bytes after the terminator keep
// their old content, which counts for sameRecord, where bodies are compared as raw memory.
inline void put(char* dest, size_t cap, const std::string& text) {
    snprintf(dest, cap, "%s", text.c_str());
}
// The field must be a char array: sizeof on a pointer would give the size of the pointer and cut
// the text there.
#define DOK_PUT(field, text) ::dok::test::put(field, sizeof(field), text)

// The sample record of a type (1..13), version "9.2", time 1000 + type.
inline EventPtr sampleRecord(int type) {
    // Owned from the start, so the record is freed on whatever way the function is left.
    EventPtr r(newEventRecord());
    r->type = type;
    DOK_PUT(r->version, "9.2");
    // A different time for each type; PROVREQ_FINI is type 2 and gets 1002, the time the failure
    // message test expects in its line.
    r->time = 1000 + type;
    // There is no default case: a type outside 1..13 comes back with type, version and time set
    // and nothing written to its body.
    switch (type) {
    case WMC_EVENT_PROVREQ_NEW:
        DOK_PUT(r->provreqNew.reqID, "101");
        DOK_PUT(r->provreqNew.workinfo, "job 7");
        // Quotes inside a quoted field, so the round trip fails if the writer and the reader treat
        // them differently.
        DOK_PUT(r->provreqNew.who, "say \"hi\"");
        r->provreqNew.numSubReqs = 2;
        break;
    case WMC_EVENT_PROVREQ_FINI:
        DOK_PUT(r->provreqFini.reqID, "101");
        r->provreqFini.failed = 1;
        DOK_PUT(r->provreqFini.message, "hypervisor down");
        break;
    case WMC_EVENT_PROVREQ_DEL:
        DOK_PUT(r->provreqDel.reqID, "102");
        r->provreqDel.flags = 3;
        break;
    case WMC_EVENT_PROVREQ_CLEAN:
        DOK_PUT(r->provreqClean.reqID, "103");
        break;
    case WMC_EVENT_PROVREQ_SETWORKINFO:
        DOK_PUT(r->setWorkinfo.machine, "vm-1");
        // An empty text still has to take up its place in the line, or the fields after it would
        // shift.
        DOK_PUT(r->setWorkinfo.workinfo, "");
        break;
    case WMC_EVENT_SET_INSERT:
        DOK_PUT(r->stepInsert.reqID, "104");
        r->stepInsert.subreqID = 0;
        r->stepInsert.stepID = 3;
        break;
    case WMC_EVENT_ACTION_NEW: {
        wmc_ev_action_new_t& a = r->actionNew;
        DOK_PUT(a.reqID, "105");
        a.subreqID = 1;
        a.stepID = 2;
        a.actionID = 3;
        a.opcode = 15;
        a.mtype = 4;
        DOK_PUT(a.machid, "vm-id-9");
        a.vcpus = 2;
        // Negative on purpose: the sign has to survive writing and reading.
        a.memory = -1024;
        DOK_PUT(a.templateName, "t1");
        DOK_PUT(a.host, "hv1");
        DOK_PUT(a.sourcehv, "hv2");
        DOK_PUT(a.chkpntfilename, "/ck/vm9");
        break;
    }
    case WMC_EVENT_ACTION_TRIGGER: {
        wmc_ev_action_trigger_t& a = r->actionTrigger;
        DOK_PUT(a.reqID, "106");
        a.subreqID = 0;
        a.stepID = 1;
        a.actionID = 2;
        DOK_PUT(a.zurActionId, "act-77");
        DOK_PUT(a.machid, "vm-id-9");
        break;
    }
    case WMC_EVENT_ACTION_FINI: {
        wmc_ev_action_fini_t& a = r->actionFini;
        DOK_PUT(a.reqID, "107");
        a.subreqID = 0;
        a.stepID = 1;
        a.actionID = 2;
        a.failed = 0;
        break;
    }
    case WMC_EVENT_SWITCH_LOG:
        DOK_PUT(r->switchLog.reqID, "0");
        break;
    case WMC_EVENT_MACHINE: {
        wmc_ev_machine_t& m = r->machine;
        DOK_PUT(m.id, "hyp-1");
        DOK_PUT(m.name, "hv1");
        m.mtype = 1;
        m.state = 19;
        DOK_PUT(m.hostName, "hv1.example");
        DOK_PUT(m.text, "rack \"A\"");
        DOK_PUT(m.resGroup, "rg1");
        DOK_PUT(m.templateName, "");
        DOK_PUT(m.template2, "x");
        DOK_PUT(m.scriptName, "/opt/pps");
        DOK_PUT(m.scriptArgs, "-a 1 -b 2");
        DOK_PUT(m.hvType, "KVM");
        m.pmFlag = 0;
        // 5000000000 is above 4294967295, so a time squeezed into 32 bits would come back changed;
        // lastPowerOn covers a negative time.
        m.createTime = 5000000000LL;
        m.lastPowerOff = 1700000000;
        m.lastPowerOn = -1;
        m.ncpus = 16;
        m.intAfterNcpus = 7;
        m.maxmem = 65536;
        break;
    }
    case WMC_EVENT_TEMPLATE: {
        wmc_ev_template_t& t = r->tmpl;
        DOK_PUT(t.id, "tpl-2");
        DOK_PUT(t.name, "hosts");
        t.kind = 1;
        t.ttype = 2;
        t.nhosts = 2;
        // The record owns the array and the names in it. They come from the C allocator, as do the
        // copies made in readAll, so the one deleter of EventPtr serves both.
        t.hosts = static_cast<char**>(calloc(2, sizeof(char*)));
        t.hosts[0] = strdup("hv1");
        t.hosts[1] = strdup("hv2");
        break;
    }
    case WMC_EVENT_HOSTCTRL:
        DOK_PUT(r->hostCtrl.host, "hv2");
        r->hostCtrl.opCode = 1;
        break;
    }
    return r;
}

// Whether two records carry the same values (the host lists compared by
// their names).
inline ::testing::AssertionResult sameRecord(const wmc_eventrec_t* a, const wmc_eventrec_t* b) {
    // Two null records also count as a failure, so a line the reader rejected can be passed in
    // directly and never matches.
    if (a == nullptr || b == nullptr)
        return ::testing::AssertionFailure() << "a record is missing";
    // Type, version and time are compared first, so that a difference there gets its own message
    // and the code below may rely on both records having the same type.
    if (a->type != b->type || strcmp(a->version, b->version) != 0 || a->time != b->time)
        return ::testing::AssertionFailure() << "type, version or time differ: " << a->type << "/" << b->type;
    // Compares the whole structure, unused bytes included, so both records must come from
    // full-size, equally initialised memory. The copies an event iterator keeps are only as large
    // as their body and must not be passed here. TEMPLATE goes the longer way because its host
    // list is a pointer, which differs between two equal records.
    if (a->type != WMC_EVENT_TEMPLATE)
        return memcmp(a, b, sizeof *a) == 0 ? ::testing::AssertionSuccess()
                                            : ::testing::AssertionFailure() << "body of type " << a->type << " differs";
    const wmc_ev_template_t& x = a->tmpl;
    const wmc_ev_template_t& y = b->tmpl;
    // The host counts are compared here, before the loop, which uses the count of one record to
    // index the lists of both.
    if (strcmp(x.id, y.id) != 0 || strcmp(x.name, y.name) != 0 || x.kind != y.kind || x.ttype != y.ttype ||
        strcmp(x.resGroup, y.resGroup) != 0 || x.nhosts != y.nhosts)
        return ::testing::AssertionFailure() << "template fields differ";
    for (int i = 0; i < x.nhosts; i++)
        if (strcmp(x.hosts[i], y.hosts[i]) != 0)
            return ::testing::AssertionFailure() << "host " << i << " differs";
    return ::testing::AssertionSuccess();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with expected text fails rather than crashes.
inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace dok::test
