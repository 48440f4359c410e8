// wmc_probe's commands over the module's files. Values are printed as
// key=value words; a blank, a tab, a newline and "%" in a value are written
// as %20, %09, %0A and %25 so that every record stays one line of words.
#include "provision/tests/tools/wmc_probe_files.h"
#include "provision/wmc_event_iter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "provision/wmc_event.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_invfile.h"
#include "provision/wmc_params.h"

namespace {

// The version the probe stamps into what it writes.
constexpr const char* kProbeVersion = "10.1";

// Escapes one value for a record line; unesc reverses it. A null pointer gives an empty string, so
// null and "" look the same in the output. "%" is escaped along with the three separators, or a
// value that already holds the text "%20" would come back as a blank: it goes out as "%2520" and
// decodes to "%20" again.
std::string esc(const char* v) {
    std::string out;
    for (const char* p = v != nullptr ? v : ""; *p != '\0'; p++) {
        switch (*p) {
        case ' ': out += "%20"; break;
        case '\t': out += "%09"; break;
        case '\n': out += "%0A"; break;
        case '%': out += "%25"; break;
        default: out += *p;
        }
    }
    return out;
}

// Decodes any "%" pair as a hexadecimal character code, not just the four that esc produces, so
// "%41" becomes "A". A "%" with fewer than two characters after it is copied as it stands: "5%"
// stays "5%".
std::string unesc(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        // The bound lets a pair sit at the very end of the value: for "%20" the size is 3 and 0 +
        // 2 < 3 holds.
        if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(strtol(v.substr(i + 1, 2).c_str(), nullptr, 16));
            // Skips the two digits; the loop's own step then passes the "%".
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// One line of key=value words.
class Line {
public:
    explicit Line(const char* kind) : text_(kind) {}
    // Appends a string value, escaped here, so callers pass raw text and may pass null. Keys and
    // the kind word go out unescaped and must therefore contain no blank or "=". Returning the
    // object lets calls be chained, and words appear in call order.
    Line& t(const char* key, const char* v) {
        text_ += std::string(" ") + key + "=" + esc(v);
        return *this;
    }
    // A decimal number can't contain a separator, so it needs no escaping.
    Line& n(const char* key, long long v) {
        text_ += std::string(" ") + key + "=" + std::to_string(v);
        return *this;
    }
    void print() const { printf("%s\n", text_.c_str()); }

private:
    // Starts as the bare kind word. Each added word brings its own leading blank, so the line has
    // no trailing one.
    std::string text_;
};

// Prints one event as a single line: type name, version and time first, then the words for that
// type. A type with no case below still gets its line, with just those common words.
void printRecord(const wmc_eventrec_t* r) {
    Line l(dok::eventTypeName(r->type));
    l.t("version", r->version).n("time", r->time);
    // The type selects which payload member of the record is read, so a case must touch only the
    // member that belongs to its type.
    switch (r->type) {
    case WMC_EVENT_PROVREQ_NEW:
        l.t("reqID", r->provreqNew.reqID).t("workinfo", r->provreqNew.workinfo).t("who", r->provreqNew.who);
        l.n("subreqs", r->provreqNew.numSubReqs);
        break;
    case WMC_EVENT_PROVREQ_FINI:
        l.t("reqID", r->provreqFini.reqID).n("failed", r->provreqFini.failed).t("message", r->provreqFini.message);
        break;
    case WMC_EVENT_PROVREQ_DEL:
        l.t("reqID", r->provreqDel.reqID).n("flags", r->provreqDel.flags);
        break;
    case WMC_EVENT_PROVREQ_CLEAN:
        l.t("reqID", r->provreqClean.reqID);
        break;
    case WMC_EVENT_PROVREQ_SETWORKINFO:
        l.t("machine", r->setWorkinfo.machine).t("workinfo", r->setWorkinfo.workinfo);
        break;
    case WMC_EVENT_SET_INSERT:
        l.t("reqID", r->stepInsert.reqID).n("subreq", r->stepInsert.subreqID).n("step", r->stepInsert.stepID);
        break;
    // The braces keep the local reference inside this case; without them the jump to a later case
    // label would cross its initialisation and not compile.
    case WMC_EVENT_ACTION_NEW: {
        const wmc_ev_action_new_t& a = r->actionNew;
        l.t("reqID", a.reqID).n("subreq", a.subreqID).n("step", a.stepID).n("action", a.actionID);
        l.n("opcode", a.opcode).n("mtype", a.mtype).t("machid", a.machid).n("vcpus", a.vcpus);
        l.n("memory", a.memory).t("template", a.templateName).t("host", a.host).t("sourcehv", a.sourcehv);
        l.t("chkpnt", a.chkpntfilename);
        break;
    }
    case WMC_EVENT_ACTION_TRIGGER: {
        const wmc_ev_action_trigger_t& a = r->actionTrigger;
        l.t("reqID", a.reqID).n("subreq", a.subreqID).n("step", a.stepID).n("action", a.actionID);
        l.t("zuraction", a.zurActionId).t("machid", a.machid);
        break;
    }
    case WMC_EVENT_ACTION_FINI: {
        const wmc_ev_action_fini_t& a = r->actionFini;
        l.t("reqID", a.reqID).n("subreq", a.subreqID).n("step", a.stepID).n("action", a.actionID);
        l.n("failed", a.failed);
        break;
    }
    case WMC_EVENT_SWITCH_LOG:
        l.t("reqID", r->switchLog.reqID);
        break;
    // Unlike printMachine, this prints hvtype, hypervisor and flag together, whatever the
    // machine's type.
    case WMC_EVENT_MACHINE: {
        const wmc_ev_machine_t& m = r->machine;
        l.t("id", m.id).t("name", m.name).n("type", m.mtype).n("state", m.state).t("host", m.hostName);
        l.t("text", m.text).t("group", m.resGroup).t("template", m.templateName).t("template2", m.template2);
        l.t("script", m.scriptName).t("args", m.scriptArgs).t("hvtype", m.hvType).t("hypervisor", m.hypervisor);
        l.n("flag", m.pmFlag).n("created", m.createTime).n("poweroff", m.lastPowerOff);
        l.n("poweron", m.lastPowerOn).n("ncpus", m.ncpus).n("int", m.intAfterNcpus).n("maxmem", m.maxmem);
        break;
    }
    case WMC_EVENT_TEMPLATE: {
        const wmc_ev_template_t& t = r->tmpl;
        std::string hosts;
        // Here the host list carries a count, whereas printTemplate walks a null-terminated array.
        // Both join the names with commas.
        for (int i = 0; i < t.nhosts; i++)
            hosts += (i > 0 ? "," : "") + std::string(t.hosts[i]);
        l.t("id", t.id).t("name", t.name).n("kind", t.kind).n("type", t.ttype).t("group", t.resGroup);
        l.t("hosts", hosts.c_str());
        break;
    }
    case WMC_EVENT_HOSTCTRL:
        l.t("host", r->hostCtrl.host).n("opcode", r->hostCtrl.opCode);
        break;
    }
    l.print();
}

// Prints a machine under the same keys that readInventoryLines looks up, so this output can be fed
// back as input. A key added or renamed here must change there too. Null strings do not survive
// that trip: they print as "key=" and are read back as empty strings.
void printMachine(const zurMachine_t* m) {
    Line l("machine");
    l.n("type", m->type).t("id", m->id).t("name", m->name).n("state", m->state).t("host", m->hostName);
    l.t("text", m->text).t("group", m->resGroup).t("template", m->templateName).t("template2", m->template2);
    l.t("script", m->scriptName).t("args", m->scriptArgs);
    // Only the cell member that matches the type is read; readInventoryLines makes the same
    // three-way choice when it fills the cell.
    if (m->type == ZUR_MTYPE_HYPERVISOR)
        l.t("hvtype", m->cell->hvType);
    else if (m->type == ZUR_MTYPE_VM)
        l.t("hypervisor", m->cell->hypervisor);
    else
        l.n("flag", m->cell->pmFlag);
    l.n("created", m->createTime).n("poweroff", m->lastPowerOff).n("poweron", m->lastPowerOn);
    l.n("ncpus", m->ncpus).n("int", m->int92).n("maxmem", m->maxmem);
    l.print();
}

// Template counterpart of printMachine, again sharing its keys with readInventoryLines. A
// host-list template prints its hosts and any other type prints its group, never both.
void printTemplate(const zurTemplate_t* t) {
    Line l("template");
    l.n("type", t->type).t("id", t->id).t("name", t->name).n("kind", t->kind);
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        std::string hosts;
        // The array ends at a null entry, and a null array counts as an empty list.
        for (char** h = t->hosts; h != nullptr && *h != nullptr; h++)
            hosts += (hosts.empty() ? "" : ",") + std::string(*h);
        l.t("hosts", hosts.c_str());
    } else {
        l.t("group", t->resGroup);
    }
    l.print();
}

// Returns a heap copy that the caller owns, or null when the key is absent. "name=" therefore
// gives an empty string, while leaving the word out gives null.
char* dupOrNull(const std::map<std::string, std::string>& f, const char* key) {
    auto it = f.find(key);
    return it != f.end() ? strdup(it->second.c_str()) : nullptr;
}

// A missing key reads as 0, the same as an explicit zero, and so does text that doesn't begin with
// a number.
long long num(const std::map<std::string, std::string>& f, const char* key) {
    auto it = f.find(key);
    return it != f.end() ? strtoll(it->second.c_str(), nullptr, 10) : 0;
}

// Builds machines and templates from standard input, one record per line, and appends them to the
// two vectors. The caller owns what was appended even when -1 is returned, since records built
// before the bad line stay in the vectors.
int readInventoryLines(std::vector<zurMachine_t*>& machines, std::vector<zurTemplate_t*>& templates) {
    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream words(text);
        std::string kind, word;
        words >> kind;
        std::map<std::string, std::string> f;
        // The line is split at blanks before values are decoded, so an escaped blank can't break a
        // word: "name=web%201" yields "web 1". The first "=" ends the key and later ones belong to
        // the value. A word without "=" is ignored, and a repeated key keeps its last value.
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos)
                f[word.substr(0, eq)] = unesc(word.substr(eq + 1));
        }
        if (kind == "machine") {
            auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
            m->type = static_cast<int>(num(f, "type"));
            m->id = dupOrNull(f, "id");
            m->name = dupOrNull(f, "name");
            m->state = static_cast<int>(num(f, "state"));
            m->hostName = dupOrNull(f, "host");
            m->text = dupOrNull(f, "text");
            m->resGroup = dupOrNull(f, "group");
            m->templateName = dupOrNull(f, "template");
            m->template2 = dupOrNull(f, "template2");
            m->scriptName = dupOrNull(f, "script");
            m->scriptArgs = dupOrNull(f, "args");
            // The cell is a separate zeroed allocation made for every type. The type has to be set
            // before this point because it decides which member is filled.
            m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
            if (m->type == ZUR_MTYPE_HYPERVISOR)
                m->cell->hvType = dupOrNull(f, "hvtype");
            else if (m->type == ZUR_MTYPE_VM)
                m->cell->hypervisor = dupOrNull(f, "hypervisor");
            else
                m->cell->pmFlag = static_cast<int>(num(f, "flag"));
            m->createTime = num(f, "created");
            m->lastPowerOff = num(f, "poweroff");
            m->lastPowerOn = num(f, "poweron");
            m->ncpus = static_cast<int>(num(f, "ncpus"));
            m->int92 = static_cast<int>(num(f, "int"));
            m->maxmem = num(f, "maxmem");
            machines.push_back(m);
        } else if (kind == "template") {
            auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
            t->type = static_cast<int>(num(f, "type"));
            t->id = dupOrNull(f, "id");
            t->name = dupOrNull(f, "name");
            t->kind = static_cast<int>(num(f, "kind"));
            if (t->type == ZUR_TTYPE_HOSTLIST) {
                std::vector<std::string> hosts;
                std::istringstream list(f["hosts"]);
                for (std::string h; std::getline(list, h, ',');)
                    if (!h.empty())
                        hosts.push_back(h);
                // The extra zeroed slot is the terminator that printTemplate stops at.
                // "hosts=a,,b" drops the empty name and gives two hosts in three slots; a missing
                // hosts word gives an array holding just the terminator.
                t->hosts = static_cast<char**>(calloc(hosts.size() + 1, sizeof(char*)));
                for (size_t i = 0; i < hosts.size(); i++)
                    t->hosts[i] = strdup(hosts[i].c_str());
            } else {
                t->resGroup = dupOrNull(f, "group");
            }
            templates.push_back(t);
        } else if (!kind.empty()) {
            // Reached for an unrecognised kind only; blank lines have an empty kind and are
            // skipped.
            printf("wmc_probe: unknown line kind %s\n", kind.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Loads the whole event file into an iterator, then prints what the iterator hands back, with the
// filter given to it at creation. Returns 1 only if the file can't be opened.
int runEvents(const char* path, wmc_event_iter_filter_t* filter) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        printf("wmc_probe: cannot open %s\n", path);
        return 1;
    }
    // Walked through an iterator, as a host program looks at the history.
    wmc_event_iter_t* it = wmc_event_iter_init(path, filter);
    // Declared outside the loop so that the same counter is passed to successive reads.
    int lineNum = 0;
    while (wmc_eventrec_t* r = dok::nextEventRecord(fp, &lineNum))
        wmc_event_iter_load(it, r);
    // The file is closed before printing starts, as the second loop draws on the iterator alone.
    fclose(fp);
    while (wmc_eventrec_t* r = wmc_event_iter_next(it))
        printRecord(r);
    wmc_event_iter_destructor(it);
    return 0;
}

// Runs one inventory operation between wmc_event_init and wmc_event_fini. Once init has succeeded,
// every branch sets rc and falls through to the end instead of returning early, so that fini is
// called.
int runInventoryFile(const char* op, const char* workdir) {
    if (wmc_event_init(kProbeVersion, workdir, nullptr) != 0) {
        printf("wmc_probe: cannot use the work directory %s\n", workdir);
        return 1;
    }
    int rc = 0;
    if (strcmp(op, "write") == 0) {
        std::vector<zurMachine_t*> machines;
        std::vector<zurTemplate_t*> templates;
        // The && keeps a bad input line from reaching the file: if parsing fails,
        // wmc_log_inventoryLog is not called. Empty input parses successfully and is passed on as
        // zero machines and zero templates.
        rc = readInventoryLines(machines, templates) == 0 &&
                     wmc_log_inventoryLog(static_cast<int>(machines.size()), machines.data(),
                                          static_cast<int>(templates.size()), templates.data()) == 0
                 ? 0
                 : 1;
        if (rc == 0)
            printf("written %zu machines %zu templates\n", machines.size(), templates.size());
        else
            printf("wmc_probe: writing the inventory file failed\n");
        // Runs after success and failure alike, because a failed parse can leave records in the
        // vectors.
        for (zurMachine_t* m : machines)
            dok::freeReplayedMachine(m);
        for (zurTemplate_t* t : templates)
            dok::freeReplayedTemplate(t);
    } else if (strcmp(op, "read") == 0) {
        int nVms = 0, nHvs = 0, nPms = 0, nTpls = 0;
        zurMachine_t **vms = nullptr, **hvs = nullptr, **pms = nullptr;
        zurTemplate_t** tpls = nullptr;
        if (wmc_replay_inventoryLog(&nVms, &vms, &nHvs, &hvs, &nPms, &pms, &nTpls, &tpls) != 0) {
            printf("wmc_probe: reading the inventory file failed\n");
            rc = 1;
        } else {
            // Output order is hypervisors, physical machines, virtual machines, then templates,
            // which differs from the argument order of the replay call.
            for (int i = 0; i < nHvs; i++)
                printMachine(hvs[i]);
            for (int i = 0; i < nPms; i++)
                printMachine(pms[i]);
            for (int i = 0; i < nVms; i++)
                printMachine(vms[i]);
            for (int i = 0; i < nTpls; i++)
                printTemplate(tpls[i]);
            // Each array is released with its own count, after the last print that reads from it.
            dok::freeReplayedMachines(nVms, vms);
            dok::freeReplayedMachines(nHvs, hvs);
            dok::freeReplayedMachines(nPms, pms);
            dok::freeReplayedTemplates(nTpls, tpls);
        }
    } else {
        printf("wmc_probe: usage: wmc_probe inventory-file write|read <workdir>\n");
        rc = 1;
    }
    wmc_event_fini(0);
    return rc;
}
