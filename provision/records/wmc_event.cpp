// The event record codec: one record per line, the quoted type name, the
// quoted version, the time and the type's body fields; texts quoted with
// doubled double quotes, numbers as decimals.
#include "provision/wmc_event.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>

#include "base/errors.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "provision/wmc_log.h"

namespace {

// The position gives the type number: wmc_get_event_type returns index + 1, and kWriters and
// kReaders are indexed by type - 1. "PROVREQ_DEL" at index 2 is type 3 and uses entry 2 of both
// tables, so all three must keep the same order. The names are written into the event files;
// renaming one makes existing records unreadable.
constexpr const char* kTypeNames[kWmcEventTypeCount] = {
    "PROVREQ_NEW",  "PROVREQ_FINI",   "PROVREQ_DEL", "PROVREQ_CLEAN", "PROVREQ_SETWORKINFO",
    "SET_INSERT",   "ACTION_NEW",     "ACTION_TRIGGER", "ACTION_FINI", "SWITCH_LOG",
    "MACHINE",      "TEMPLATE",       "HOSTCTRL",
};

// Line buffers start at this size and grow in steps of kLineStep. A line
// longer than kLineCap is not a record any writer makes (the largest, a
// MACHINE with every text full and every character a doubled quote, stays far
// below it): the rest of it is read and dropped and the line is rejected.
constexpr size_t kLineStart = 4352;
constexpr size_t kLineStep = 512;
// The buffer grows from 4352 in steps of 512 while it stays within 65536, so it stops at 65280 and
// the longest line kept has 65279 characters.
constexpr size_t kLineCap = 64 * 1024;

// The version from which ACTION_NEW carries its checkpoint file name.
constexpr double kChkpntVersion = 9.11;

using FreeRecord = dok::CallFree<dok::freeEventRecord>;

// What a reading thread keeps between its reads: the record it handed out
// and the version of the record being read.
struct ReadContext {
    // Owns the record returned by _wmc_get_event_record_ex. The thread's next read frees it, so a
    // caller must neither free it nor keep the pointer beyond that read.
    std::unique_ptr<wmc_eventrec_t, FreeRecord> current;
    // Set by _wmc_readEventBody before each body, for the readers whose fields depend on the
    // version.
    float version = 0;
};
// Kept per thread, so threads reading different streams do not free each other's records.
thread_local ReadContext readContext;
// Backs the pointer returned by _wmc_event_translate_to_safe_message, which is good until the same
// thread calls that function again.
thread_local std::string safeMessage;

// One physical line as read.
struct RawLine {
    dok::UniqueMalloc<char> text;
    bool newline = false;   // it ended with its newline (not at the end of the file)
    bool overlong = false;  // it was longer than kLineCap and was cut
};

// NoMemory is answered only when the first buffer cannot be had; a failed growth keeps the text
// read so far and answers Ok.
enum class LineResult { Ok, End, NoMemory };

LineResult readRawLine(FILE* fp, RawLine& out) {
    size_t cap = kLineStart;
    char* buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) {
        kxerrno = KXE_ALLOC_FAILED;
        return LineResult::NoMemory;
    }
    // The buffer belongs to the result from here on, so every later return leaves it with an
    // owner.
    out.text.reset(buf);
    out.newline = false;
    out.overlong = false;
    size_t len = 0;
    bool any = false;
    // An int, so that EOF stays distinct from a byte of value 255.
    int c;
    // getc_unlocked takes no lock on the stream, so no other thread may use it during the read.
    while ((c = getc_unlocked(fp)) != EOF) {
        any = true;
        if (c == '\n') {
            out.newline = true;
            break;
        }
        // The rest of an overlong line is still consumed up to its newline, so that the next read
        // starts at the beginning of a line.
        if (out.overlong)
            continue;
        // One byte stays reserved for the terminator: a buffer of 4352 grows when 4351 characters
        // are in it.
        if (len + 1 >= cap) {
            if (cap + kLineStep > kLineCap) {
                out.overlong = true;
                continue;
            }
            // The result goes into a variable of its own because a failed realloc leaves the old
            // block valid and still owned by the result.
            char* grown = static_cast<char*>(realloc(out.text.get(), cap + kLineStep));
            if (grown == nullptr) {
                // Keep what was read; the rest of the line becomes the next one.
                ungetc(c, fp);
                out.newline = true;
                break;
            }
            (void)out.text.release();
            // realloc has already disposed of the old block; it was released above so that this
            // reset does not free it a second time.
            out.text.reset(grown);
            cap += kLineStep;
        }
        // Other blanks become plain spaces because the number reader knows only ' ' as a
        // separator. This applies inside quoted texts as well.
        out.text.get()[len++] = dok::isBlank(static_cast<char>(c)) ? ' ' : static_cast<char>(c);
    }
    while (len > 0 && out.text.get()[len - 1] == ' ')
        len--;
    out.text.get()[len] = '\0';
    // A line that holds nothing but its newline is Ok with an empty text. The end is reported when
    // no byte was read, or when the unterminated rest of the file held only blanks.
    if (!any || (!out.newline && len == 0))
        return LineResult::End;
    return LineResult::Ok;
}

// ---- Writing ---------------------------------------------------------------

// The line being built; written to the stream in one piece.
class LineOut {
public:
    // The capacity counts the terminator, as the record's fields do, so at most cap - 1 characters
    // are taken, counted before quotes are doubled. The text a"b goes out as "a""b", and null as
    // an empty pair of quotes.
    void text(const char* value, int cap) {
        line_ += " \"";
        const char* v = dok::orEmpty(value);
        size_t n = strnlen(v, static_cast<size_t>(cap - 1));
        for (size_t i = 0; i < n; i++) {
            if (v[i] == '"')
                line_ += '"';
            line_ += v[i];
        }
        line_ += '"';
    }
    void num(int value) { line_ += " " + std::to_string(value); }
    void num64(int64_t value) { line_ += " " + std::to_string(value); }
    // Must come first, since it replaces whatever the line held; the other methods append a blank
    // and their value.
    void lead(const char* type, const char* version, int64_t time) {
        line_ = "\"";
        line_ += type;
        line_ += "\"";
        text(version, kWmcEvVersionCap);
        // Written as a signed 32-bit number, the width parseLine reads back.
        num(static_cast<int32_t>(static_cast<uint32_t>(time)));
    }
    std::string& line() { return line_; }

private:
    std::string line_;
};

// Each writer puts out its fields in the order the reader of the same type takes them. The line
// carries no field names, so a field added, moved or given another capacity must be changed on
// both sides together.
void _wmc_writeProvReqNew(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->provreqNew.reqID, kWmcEvReqIdCap);
    o.text(r->provreqNew.workinfo, kWmcEvWorkinfoCap);
    o.text(r->provreqNew.who, kWmcEvReqIdCap);
    o.num(r->provreqNew.numSubReqs);
}
void _wmc_writeProvReqFini(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->provreqFini.reqID, kWmcEvReqIdCap);
    o.num(r->provreqFini.failed);
    char msg[kWmcEvMessageCap];
    // The precision bounds the read, so at most kWmcEvMessageCap - 1 bytes of the field are looked
    // at even if it has no terminator.
    snprintf(msg, sizeof msg, "%.*s", kWmcEvMessageCap - 1, r->provreqFini.message);
    // A newline inside the message would split the record into two lines, so it is blanked before
    // the text is written.
    o.text(_wmc_event_translate_to_safe_message(msg), kWmcEvMessageCap);
}
void _wmc_writeProvReqDel(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->provreqDel.reqID, kWmcEvReqIdCap);
    o.num(r->provreqDel.flags);
}
void _wmc_writeProvReqClean(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->provreqClean.reqID, kWmcEvReqIdCap);
}
void _wmc_writeSetWorkInfo(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->setWorkinfo.machine, kWmcEvReqIdCap);
    o.text(r->setWorkinfo.workinfo, kWmcEvWorkinfoCap);
}
void _wmc_writeInsertStep(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->stepInsert.reqID, kWmcEvReqIdCap);
    o.num(r->stepInsert.subreqID);
    o.num(r->stepInsert.stepID);
}
// The request, sub-request, step and action an action's record is about,
// first on every action's line.
template <typename ActionRecord>
void writeActionKey(LineOut& o, const ActionRecord& a) {
    // The action readers take these four in the same order at the start of the body.
    o.text(a.reqID, kWmcEvReqIdCap);
    o.num(a.subreqID);
    o.num(a.stepID);
    o.num(a.actionID);
}
void _wmc_writeActionNew(LineOut& o, const wmc_eventrec_t* r) {
    const wmc_ev_action_new_t& a = r->actionNew;
    writeActionKey(o, a);
    o.num(a.opcode);
    o.num(a.mtype);
    o.text(a.machid, kWmcEvReqIdCap);
    o.num(a.vcpus);
    o.num(a.memory);
    o.text(a.templateName, kWmcEvTemplateCap);
    o.text(a.host, kWmcEvReqIdCap);
    o.text(a.sourcehv, kWmcEvReqIdCap);
    // Stays the last field, so that a reader can stop before it when the record's version does not
    // have it.
    o.text(a.chkpntfilename, kWmcEvReqIdCap);
}
void _wmc_writeActionTrigger(LineOut& o, const wmc_eventrec_t* r) {
    const wmc_ev_action_trigger_t& a = r->actionTrigger;
    writeActionKey(o, a);
    o.text(a.zurActionId, kWmcEvReqIdCap);
    o.text(a.machid, kWmcEvReqIdCap);
}
void _wmc_writeActionFini(LineOut& o, const wmc_eventrec_t* r) {
    const wmc_ev_action_fini_t& a = r->actionFini;
    writeActionKey(o, a);
    o.num(a.failed);
}
void _wmc_writeSwitchLog(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->switchLog.reqID, kWmcEvReqIdCap);
}
void _wmc_writeMachineQueried(LineOut& o, const wmc_eventrec_t* r) {
    const wmc_ev_machine_t& m = r->machine;
    o.text(m.id, kWmcEvIdCap);
    o.text(m.name, kWmcEvHostCap);
    o.num(m.mtype);
    o.num(m.state);
    o.text(m.hostName, kWmcEvHostCap);
    o.text(m.text, kWmcEvTextCap);
    o.text(m.resGroup, kWmcEvTemplateCap);
    o.text(m.templateName, kWmcEvTemplateCap);
    o.text(m.template2, kWmcEvIdCap);
    o.text(m.scriptName, kWmcEvScriptCap);
    o.text(m.scriptArgs, kWmcEvScriptArgsCap);
    o.text(m.hvType, kWmcEvHvTypeCap);
    o.text(m.hypervisor, kWmcEvIdCap);
    o.num(m.pmFlag);
    // The three times are written in full 64-bit width, unlike the record's own time at the start
    // of the line.
    o.num64(m.createTime);
    o.num64(m.lastPowerOff);
    o.num64(m.lastPowerOn);
    o.num(m.ncpus);
    o.num(m.intAfterNcpus);
    o.num(m.maxmem);
}
void _wmc_writeTemplateQueried(LineOut& o, const wmc_eventrec_t* r) {
    const wmc_ev_template_t& t = r->tmpl;
    o.text(t.id, kWmcEvIdCap);
    o.text(t.name, kWmcEvTemplateCap);
    o.num(t.kind);
    o.num(t.ttype);
    o.text(t.resGroup, kWmcEvTemplateCap);
    // The count goes in front of the names because the reader sizes its list from it. A missing
    // list or a negative count is written as 0 with no names.
    int n = t.hosts != nullptr && t.nhosts > 0 ? t.nhosts : 0;
    o.num(n);
    for (int i = 0; i < n; i++)
        o.text(t.hosts[i], kWmcEvIdCap);
}
void _wmc_writeHostControl(LineOut& o, const wmc_eventrec_t* r) {
    o.text(r->hostCtrl.host, kWmcEvHostCap);
    o.num(r->hostCtrl.opCode);
}

using BodyWriter = void (*)(LineOut&, const wmc_eventrec_t*);
// Indexed by type - 1, in the order of kTypeNames. An entry left out at the end would compile as a
// null pointer, so the table has to grow with the type count.
constexpr BodyWriter kWriters[kWmcEventTypeCount] = {
    _wmc_writeProvReqNew,     _wmc_writeProvReqFini,     _wmc_writeProvReqDel,   _wmc_writeProvReqClean,
    _wmc_writeSetWorkInfo,    _wmc_writeInsertStep,      _wmc_writeActionNew,    _wmc_writeActionTrigger,
    _wmc_writeActionFini,     _wmc_writeSwitchLog,       _wmc_writeMachineQueried, _wmc_writeTemplateQueried,
    _wmc_writeHostControl,
};

// ---- Reading ---------------------------------------------------------------

// A decimal at the cursor (after blanks), followed by a blank or the end of
// the line; the cursor moves past it and its separator.
template <typename T>
bool readNumber(char** cursor, T* out) {
    // Works on a copy of the cursor, which is moved only on success; after a failure it still
    // points at the bad number, and the message shows it. At the end of the line the cursor stays
    // on the terminator, so a further read fails instead of running past it.
    char* p = *cursor;
    while (*p == ' ')
        p++;
    // A plus sign is dropped so that the piece handed to parseNumber holds only an optional minus
    // and digits. In "+-5" it is not dropped, and the piece comes out empty.
    if (*p == '+' && p[1] != '-')
        p++;
    char* start = p;
    if (*p == '-')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    T v{};
    if (!dok::parseNumber(std::string_view(start, static_cast<size_t>(p - start)), v))
        return false;
    // "12abc" is refused here: the digits end at a character that is neither a blank nor the end.
    if (*p != '\0' && *p != ' ')
        return false;
    *out = v;
    *cursor = *p != '\0' ? p + 1 : p;
    return true;
}

// Stops at the first number that fails. The outputs before it are already filled, so a caller has
// to discard the record on false.
bool readInts(char** cursor, std::initializer_list<int*> outs) {
    for (int* o : outs)
        if (!readNumber(cursor, o))
            return false;
    return true;
}

// The body readers answer false for a body that does not parse; a numeric
// failure of an event type is logged here with the rest of the line.
bool formatInvalid(const char* fname, const char* rest) {
    _wmc_syslog(LOG_ERR, "%s: Record format is invalid <%s>", fname, rest);
    // Being constantly false, it can end a reader in the form readInts(...) || formatInvalid(...),
    // which logs only when the numbers failed.
    return false;
}
// The inventory types have no line number to give: the record is named.
bool inventoryInvalid(const char* fname, const char* type, const char* rest) {
    _wmc_syslog(LOG_ERR, "%s: Invalid %s record <%s>", fname, type, rest);
    return false;
}

bool _wmc_readProvReqNew(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readProvReqNew";
    wmc_ev_provreq_new_t& b = r->provreqNew;
    // The capacities are those of the writer, but a longer text is rejected here rather than cut.
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, b.reqID, fname) < 0 ||
        _wmc_copyQStr(c, kWmcEvWorkinfoCap, 0, b.workinfo, fname) < 0 ||
        _wmc_copyQStr(c, kWmcEvReqIdCap, 0, b.who, fname) < 0)
        return false;
    return readInts(c, {&b.numSubReqs}) || formatInvalid(fname, *c);
}
bool _wmc_readProvReqFini(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readProvReqFini";
    wmc_ev_provreq_fini_t& b = r->provreqFini;
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, b.reqID, fname) < 0)
        return false;
    if (!readInts(c, {&b.failed}))
        return formatInvalid(fname, *c);
    return _wmc_copyQStr(c, kWmcEvMessageCap, 0, b.message, fname) == 0;
}
bool _wmc_readProvReqDel(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readProvReqDel";
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, r->provreqDel.reqID, fname) < 0)
        return false;
    return readInts(c, {&r->provreqDel.flags}) || formatInvalid(fname, *c);
}
bool _wmc_readProvReqClean(char** c, wmc_eventrec_t* r) {
    return _wmc_copyQStr(c, kWmcEvReqIdCap, 0, r->provreqClean.reqID, "_wmc_readProvReqClean") == 0;
}
bool _wmc_readProvSetWorkinfo(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readProvSetWorkinfo";
    return _wmc_copyQStr(c, kWmcEvReqIdCap, 0, r->setWorkinfo.machine, fname) == 0 &&
           _wmc_copyQStr(c, kWmcEvWorkinfoCap, 0, r->setWorkinfo.workinfo, fname) == 0;
}
bool _wmc_readStepInsert(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readStepInsert";
    wmc_ev_step_insert_t& b = r->stepInsert;
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, b.reqID, fname) < 0)
        return false;
    return readInts(c, {&b.subreqID, &b.stepID}) || formatInvalid(fname, *c);
}
bool _wmc_readActionNew(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readActionNew";
    wmc_ev_action_new_t& a = r->actionNew;
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.reqID, fname) < 0)
        return false;
    if (!readInts(c, {&a.subreqID, &a.stepID, &a.actionID, &a.opcode, &a.mtype}))
        return formatInvalid(fname, *c);
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.machid, fname) < 0)
        return false;
    if (!readInts(c, {&a.vcpus, &a.memory}))
        return formatInvalid(fname, *c);
    if (_wmc_copyQStr(c, kWmcEvTemplateCap, 0, a.templateName, fname) < 0 ||
        _wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.host, fname) < 0 ||
        _wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.sourcehv, fname) < 0)
        return false;
    // Writers before 9.11 did not know the checkpoint file; whatever follows
    // on their lines is not one.
    double v = readContext.version;
    // The version was parsed as a float, and 9.11 as a float is about 9.10999966 as a double, so
    // an exact comparison would miss it. The tolerance of about 0.00009 covers that difference and
    // still tells 9.12 apart.
    bool equal = std::fabs(v - kChkpntVersion) <= std::fabs(v) * 0.00001;
    if (v > kChkpntVersion && !equal)
        return _wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.chkpntfilename, fname) == 0;
    return true;
}
bool _wmc_readActionTrigger(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readActionTrigger";
    wmc_ev_action_trigger_t& a = r->actionTrigger;
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.reqID, fname) < 0)
        return false;
    if (!readInts(c, {&a.subreqID, &a.stepID, &a.actionID}))
        return formatInvalid(fname, *c);
    return _wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.zurActionId, fname) == 0 &&
           _wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.machid, fname) == 0;
}
bool _wmc_readActionFini(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readActionFini";
    wmc_ev_action_fini_t& a = r->actionFini;
    if (_wmc_copyQStr(c, kWmcEvReqIdCap, 0, a.reqID, fname) < 0)
        return false;
    return readInts(c, {&a.subreqID, &a.stepID, &a.actionID, &a.failed}) || formatInvalid(fname, *c);
}
bool _wmc_readSwitchLog(char** c, wmc_eventrec_t* r) {
    return _wmc_copyQStr(c, kWmcEvReqIdCap, 0, r->switchLog.reqID, "_wmc_readSwitchLog") == 0;
}
bool _wmc_readMachineQueried(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readMachineQueried";
    wmc_ev_machine_t& m = r->machine;
    if (_wmc_copyQStr(c, kWmcEvIdCap, 0, m.id, fname) < 0 || _wmc_copyQStr(c, kWmcEvHostCap, 0, m.name, fname) < 0)
        return false;
    if (!readInts(c, {&m.mtype, &m.state}))
        return inventoryInvalid(fname, "MACHINE", *c);
    // Pairs each text with its own capacity. The order of the table is the order on the line.
    struct Field {
        char* dest;
        int cap;
    };
    const Field texts[] = {{m.hostName, kWmcEvHostCap},     {m.text, kWmcEvTextCap},
                           {m.resGroup, kWmcEvTemplateCap}, {m.templateName, kWmcEvTemplateCap},
                           {m.template2, kWmcEvIdCap},      {m.scriptName, kWmcEvScriptCap},
                           {m.scriptArgs, kWmcEvScriptArgsCap}, {m.hvType, kWmcEvHvTypeCap},
                           {m.hypervisor, kWmcEvIdCap}};
    for (const Field& f : texts)
        if (_wmc_copyQStr(c, f.cap, 0, f.dest, fname) < 0)
            return false;
    // The times are 64-bit and go through readNumber one by one, since readInts takes only int
    // pointers. The short circuit keeps the reads in line order and stops at the first failure.
    if (!readNumber(c, &m.pmFlag) || !readNumber(c, &m.createTime) || !readNumber(c, &m.lastPowerOff) ||
        !readNumber(c, &m.lastPowerOn) || !readInts(c, {&m.ncpus, &m.intAfterNcpus, &m.maxmem}))
        return inventoryInvalid(fname, "MACHINE", *c);
    return true;
}
bool _wmc_readTemplateQueried(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readTemplateQueried";
    wmc_ev_template_t& t = r->tmpl;
    if (_wmc_copyQStr(c, kWmcEvIdCap, 0, t.id, fname) < 0 ||
        _wmc_copyQStr(c, kWmcEvTemplateCap, 0, t.name, fname) < 0)
        return false;
    if (!readInts(c, {&t.kind, &t.ttype}))
        return inventoryInvalid(fname, "TEMPLATE", *c);
    if (_wmc_copyQStr(c, kWmcEvTemplateCap, 0, t.resGroup, fname) < 0)
        return false;
    int n = 0;
    if (!readNumber(c, &n))
        return inventoryInvalid(fname, "TEMPLATE", *c);
    // Nothing is allocated for an empty list; the record came zeroed from newEventRecord, so hosts
    // stays null and nhosts 0.
    if (n < 1)
        return true;
    // Every name takes at least three characters of the line, so a count
    // beyond what is left is a damaged line, not a reason to allocate.
    if (static_cast<size_t>(n) > strlen(*c) / 3 + 1)
        return inventoryInvalid(fname, "TEMPLATE", *c);
    // The entries start as null, so a list filled only in part can still be freed. In the check
    // above, two empty names take 5 characters, and 5 / 3 + 1 = 2 just lets them through.
    t.hosts = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (t.hosts == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return false;
    }
    // Set before the names are read: if one of them fails, freeEventRecord goes over the whole
    // list and frees those already copied.
    t.nhosts = n;
    for (int i = 0; i < n; i++) {
        // Read into a local buffer first, so that each name kept takes only its own length on the
        // heap.
        char name[kWmcEvIdCap];
        if (_wmc_copyQStr(c, kWmcEvIdCap, 0, name, fname) < 0)
            return false;
        t.hosts[i] = strdup(name);
        if (t.hosts[i] == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
            return false;
        }
    }
    return true;
}
bool _wmc_readHostControl(char** c, wmc_eventrec_t* r) {
    static const char fname[] = "_wmc_readHostControl";
    if (_wmc_copyQStr(c, kWmcEvHostCap, 0, r->hostCtrl.host, fname) < 0)
        return false;
    int op = 0;
    // Only the codes 1 and 2 are accepted. The value goes through a local, so the record never
    // holds another code from the line.
    if (!readNumber(c, &op) || (op != 1 && op != 2))
        return inventoryInvalid(fname, "HOSTCTRL", *c);
    r->hostCtrl.opCode = op;
    return true;
}

using BodyReader = bool (*)(char**, wmc_eventrec_t*);
// Must follow the order of kTypeNames, as kWriters does; _wmc_readEventBody indexes it by type -
// 1.
constexpr BodyReader kReaders[kWmcEventTypeCount] = {
    _wmc_readProvReqNew,      _wmc_readProvReqFini,     _wmc_readProvReqDel,   _wmc_readProvReqClean,
    _wmc_readProvSetWorkinfo, _wmc_readStepInsert,      _wmc_readActionNew,    _wmc_readActionTrigger,
    _wmc_readActionFini,      _wmc_readSwitchLog,       _wmc_readMachineQueried, _wmc_readTemplateQueried,
    _wmc_readHostControl,
};

// Converts the record's version for the body readers and reads the body.
bool _wmc_readEventBody(char** c, wmc_eventrec_t* r) {
    // A version that does not start with a number becomes 0 and is handled like the oldest one.
    readContext.version = strtof(r->version, nullptr);
    // Guards the table index below; an unknown type is -1 and a fresh record has 0.
    if (r->type < 1 || r->type > kWmcEventTypeCount)
        return false;
    return kReaders[r->type - 1](c, r);
}

// Why a line was rejected, for the handle reader's message.
enum class Bad { None, Type, Version, Time, Body };

// Parses a record line into r.
Bad parseLine(char* line, wmc_eventrec_t* r, const char* fname, int lineNum, bool logFields) {
    // The cursor moves along while line keeps pointing at the start for the message. With
    // logFields set, as _wmc_get_event_record_ex does, each failed field is logged here; the
    // handle reader leaves it off and builds one message from the returned reason.
    char* c = line;
    char typeName[kWmcEvTypeNameCap];
    if (_wmc_copyQStr(&c, kWmcEvTypeNameCap, 0, typeName, fname) < 0) {
        if (logFields)
            _wmc_syslog(LOG_ERR, "%s: failed _wmc_copyQStr <%s> etype at line <%d>", fname, line, lineNum);
        return Bad::Type;
    }
    r->type = wmc_get_event_type(typeName);
    // With logFields set an unknown type does not stop here: version and time are still read, and
    // the line then ends as Bad::Body below.
    if (r->type < 0 && !logFields)
        return Bad::Type;
    if (_wmc_copyQStr(&c, kWmcEvVersionCap, 0, r->version, fname) < 0) {
        if (logFields)
            _wmc_syslog(LOG_ERR, "%s: failed _wmc_copyQStr <%s> version at line <%d>", fname, c, lineNum);
        return Bad::Version;
    }
    int t = 0;
    if (!readNumber(&c, &t)) {
        if (logFields)
            _wmc_syslog(LOG_ERR, "%s: Record format is invalid <%s>", fname, c);
        return Bad::Time;
    }
    // Stored at this point, so a body reader or a log message can already rely on type, version
    // and time.
    r->time = t;
    if (logFields && (logclass & LC_TRACE) != 0)
        _wmc_syslog(LOG_DEBUG2, "%s: log.type=%x", fname, static_cast<unsigned>(r->type));
    if (r->type < 0 || !_wmc_readEventBody(&c, r))
        return Bad::Body;
    return Bad::None;
}

}  // namespace

namespace dok {

// Zeroed memory is part of the contract: type 0 and a null host list make a record that
// freeEventRecord can take at any stage of reading. The result is null when memory runs out.
wmc_eventrec_t* newEventRecord() {
    return static_cast<wmc_eventrec_t*>(calloc(1, sizeof(wmc_eventrec_t)));
}

void freeEventRecord(wmc_eventrec_t* rec) {
    if (rec == nullptr)
        return;
    // The bodies share the same storage, so hosts is a real pointer only in a TEMPLATE record; in
    // other types those bytes hold something else. The type must therefore not be changed while a
    // host list is attached.
    if (rec->type == WMC_EVENT_TEMPLATE && rec->tmpl.hosts != nullptr) {
        for (int i = 0; i < rec->tmpl.nhosts; i++)
            free(rec->tmpl.hosts[i]);
        free(rec->tmpl.hosts);
    }
    free(rec);
}

// The common part plus the body of the type. For an unknown type it is the size of the whole
// record. The host names of a TEMPLATE are separate blocks and not included.
size_t eventRecordSize(int type) {
    size_t body = sizeof(wmc_eventrec_t) - offsetof(wmc_eventrec_t, provreqNew);
    switch (type) {
    case WMC_EVENT_PROVREQ_NEW: body = sizeof(wmc_ev_provreq_new_t); break;
    case WMC_EVENT_PROVREQ_FINI: body = sizeof(wmc_ev_provreq_fini_t); break;
    case WMC_EVENT_PROVREQ_DEL: body = sizeof(wmc_ev_provreq_del_t); break;
    case WMC_EVENT_PROVREQ_CLEAN: body = sizeof(wmc_ev_provreq_clean_t); break;
    case WMC_EVENT_PROVREQ_SETWORKINFO: body = sizeof(wmc_ev_setworkinfo_t); break;
    case WMC_EVENT_SET_INSERT: body = sizeof(wmc_ev_step_insert_t); break;
    case WMC_EVENT_ACTION_NEW: body = sizeof(wmc_ev_action_new_t); break;
    case WMC_EVENT_ACTION_TRIGGER: body = sizeof(wmc_ev_action_trigger_t); break;
    case WMC_EVENT_ACTION_FINI: body = sizeof(wmc_ev_action_fini_t); break;
    case WMC_EVENT_SWITCH_LOG: body = sizeof(wmc_ev_switch_log_t); break;
    case WMC_EVENT_MACHINE: body = sizeof(wmc_ev_machine_t); break;
    case WMC_EVENT_TEMPLATE: body = sizeof(wmc_ev_template_t); break;
    case WMC_EVENT_HOSTCTRL: body = sizeof(wmc_ev_hostctrl_t); break;
    default: break;
    }
    return offsetof(wmc_eventrec_t, provreqNew) + body;
}

const char* eventTypeName(int type) {
    return type >= 1 && type <= kWmcEventTypeCount ? kTypeNames[type - 1] : nullptr;
}

// Skips rejected lines: these return null but advance the line number, so the loop goes on. An
// unfinished last line is counted as well, and the following call then meets the end. The record
// still belongs to the thread's read context, and lineNum must not be null.
wmc_eventrec_t* nextEventRecord(FILE* fp, int* lineNum) {
    // The reader counts every line it took: a call that took none met the end.
    for (;;) {
        int before = *lineNum;
        wmc_eventrec_t* r = _wmc_get_event_record_ex(fp, lineNum);
        if (r != nullptr || *lineNum == before)
            return r;
    }
}

// For fixed-size fields of a record: a text that does not fit is cut and reported. With a capacity
// of 8, "abcdefghij" is stored as "abcdefg". The capacity must be at least 1 and the text must not
// overlap the destination.
void copyEventField(char* dest, int cap, const char* text, const char* caller, const char* what) {
    const char* t = orEmpty(text);
    size_t len = strlen(t);
    if (len >= static_cast<size_t>(cap)) {
        _wmc_syslog(LOG_WARNING, "%s: %s is longer than %d characters; cut", caller, what, cap - 1);
        len = static_cast<size_t>(cap - 1);
    }
    memcpy(dest, t, len);
    dest[len] = '\0';
}

}  // namespace dok

// The match is exact, including case. Types start at 1, which leaves 0 for a record not yet
// filled, and -1 is the answer for null or an unknown name.
int wmc_get_event_type(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < kWmcEventTypeCount; i++)
        if (strcmp(name, kTypeNames[i]) == 0)
            return i + 1;
    return -1;
}

// The result points into the record and lives no longer than it does. Types outside the list,
// SWITCH_LOG among them, give null.
const char* wmc_event_retrieve_req_id(wmc_eventrec_t* rec) {
    if (rec == nullptr)
        return nullptr;
    switch (rec->type) {
    case WMC_EVENT_PROVREQ_NEW:
    case WMC_EVENT_PROVREQ_FINI:
    case WMC_EVENT_PROVREQ_DEL:
    case WMC_EVENT_PROVREQ_CLEAN:
    case WMC_EVENT_SET_INSERT:
    case WMC_EVENT_ACTION_NEW:
    case WMC_EVENT_ACTION_TRIGGER:
    case WMC_EVENT_ACTION_FINI:
        // reqID is the first field of each of these bodies.
        return rec->provreqClean.reqID;
    default:
        return nullptr;
    }
}

// Newlines, carriage returns and both kinds of quotes become blanks one for one, so the length
// stays the same: can't becomes can t. Null gives an empty text.
const char* _wmc_event_translate_to_safe_message(const char* text) {
    safeMessage = dok::orEmpty(text);
    for (char& ch : safeMessage)
        if (ch == '\n' || ch == '\r' || ch == '"' || ch == '\'')
            ch = ' ';
    return safeMessage.c_str();
}

// Returns 0 when the whole line was handed to the stream. The stream is not flushed here, so a
// failure to reach the disk may show only later, at a flush or close.
int _wmc_puteventrec(FILE* fp, wmc_eventrec_t* rec) {
    static const char fname[] = "_wmc_puteventrec";
    if (fp == nullptr || rec == nullptr)
        return -1;
    const char* name = dok::eventTypeName(rec->type);
    if (name == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Unknown event type <%d>", fname, rec->type);
        return -1;
    }
    LineOut out;
    out.lead(name, rec->version, rec->time);
    // Remembered to tell where a short write stopped: one that ends inside type, version and time
    // is logged, while any short write returns -1.
    size_t leadLen = out.line().size();
    kWriters[rec->type - 1](out, rec);
    out.line() += '\n';
    const std::string& line = out.line();
    // The line goes out in a single call, so that records of threads sharing the stream do not mix
    // within a line.
    size_t written = fwrite(line.data(), 1, line.size(), fp);
    if (written < leadLen)
        _wmc_syslog(LOG_ERR, "%s: Unable to write type <%s>, version <%s>, time<%d> to event file", fname, name,
                    rec->version, static_cast<int>(rec->time));
    return written == line.size() ? 0 : -1;
}

// Takes the next quoted text from the line. From "a""b" 7 it stores a"b, three characters, and
// leaves the cursor on the 7. On failure neither the cursor nor the destination is changed.
int _wmc_copyQStr(char** cursor, int cap, int nonEmpty, char* dest, const char* caller) {
    (void)caller;
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || dest == nullptr || cap < 1)
        return -1;
    const char* open = strchr(*cursor, '"');
    if (open == nullptr)
        return -1;
    // Measure first, so that a value too long for the field costs no copy.
    size_t len = 0;
    const char* p = open + 1;
    // A doubled quote counts as one character and a single one ends the text. Reaching the
    // terminator first means the closing quote is missing.
    for (;; p++) {
        if (*p == '\0')
            return -1;
        if (*p == '"') {
            if (p[1] != '"')
                break;
            p++;
        }
        len++;
    }
    // The length must stay below the capacity to leave room for the terminator: a capacity of 4
    // takes three characters.
    if (len >= static_cast<size_t>(cap) || (nonEmpty && len == 0))
        return -1;
    char* out = dest;
    // Every quote met before p is the first of a pair, as the first pass has established, so
    // stepping over it always lands on the character to keep.
    for (const char* q = open + 1; q < p; q++) {
        if (*q == '"')
            q++;
        *out++ = *q;
    }
    *out = '\0';
    p++;  // past the closing quote
    // Exactly one character after the closing quote is skipped; at the end of the line the cursor
    // stays on the terminator, and the next call fails.
    if (*p != '\0')
        p++;  // and the separator
    *cursor = const_cast<char*>(p);
    return 0;
}

// On success the caller owns the line and releases it with free. The end of the file and a lack of
// memory both give -1 and leave *line alone. Header lines are handed over like others.
int _wmc_getEventLine(FILE* fp, char** line) {
    if (fp == nullptr || line == nullptr)
        return -1;
    RawLine raw;
    if (readRawLine(fp, raw) != LineResult::Ok)
        return -1;
    *line = raw.text.release();
    return 0;
}

// Reads the next record line into the thread's own record. Null with an unchanged line number
// means the end or a failed call; null with an advanced one means a rejected line. Header lines
// are not counted, so the number can be lower than the position in the file.
wmc_eventrec_t* _wmc_get_event_record_ex(FILE* fp, int* lineNum) {
    static const char fname[] = "_wmc_get_event_record_ex";
    if (lineNum == nullptr || *lineNum < 0) {
        _wmc_syslog(LOG_ERR, "%s: line number is invalid", fname);
        return nullptr;
    }
    // Frees the record returned by the previous call. This also happens when fp is null, but not
    // when the line number is refused above.
    readContext.current.reset(dok::newEventRecord());
    wmc_eventrec_t* r = readContext.current.get();
    if (r == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: no memory", fname);
        return nullptr;
    }
    if (fp == nullptr)
        return nullptr;
    RawLine raw;
    for (;;) {
        LineResult got = readRawLine(fp, raw);
        if (got == LineResult::NoMemory) {
            _wmc_syslog(LOG_ERR, "%s: No memory", fname);
            readContext.current.reset();
            return nullptr;
        }
        // The line number is left as it was, which is how nextEventRecord recognises the end.
        if (got == LineResult::End) {
            _wmc_syslog(LOG_DEBUG3, "%s: at the end of file", fname);
            readContext.current.reset();
            return nullptr;
        }
        // Only a record line counts: the header is not a record.
        if (raw.text.get()[0] != '#')
            break;
    }
    (*lineNum)++;
    char* line = raw.text.get();
    // Every record ends with its newline: a last line without one is what a
    // writer left when it stopped mid-record, and its numbers may be cut.
    if (!raw.newline) {
        _wmc_syslog(LOG_WARNING, "%s: the last line <%d> is incomplete; ignored", fname, *lineNum);
        readContext.current.reset();
        return nullptr;
    }
    if ((logclass & LC_TRACE) != 0)
        _wmc_syslog(LOG_DEBUG2, "%s: line=%s", fname, line);
    // A cut line is not parsed, since its last field may look complete without being so; it is
    // reported as an invalid line.
    Bad bad = raw.overlong ? Bad::Body : parseLine(line, r, fname, *lineNum, true);
    if (bad == Bad::Body)
        _wmc_syslog(LOG_ERR, "%s: Invalid line <%d>", fname, *lineNum);
    if (bad != Bad::None) {
        // Also releases what a failed body reader had already attached, such as part of a host
        // list.
        readContext.current.reset();
        return nullptr;
    }
    return r;
}

// Returns 0 with a record the caller owns and gives back with freeEventRecord, 2 when no line is
// left, and -1 otherwise. Unlike _wmc_get_event_record_ex it does not touch the thread's current
// record. After a bad line *lineNum has moved on, so the caller can go on with the next one.
int _wmc_get_event_record_by_handler(lineFile* lf, int* lineNum, wmc_eventrec_t** out) {
    static const char fname[] = "_wmc_get_event_record_by_handler";
    if (lf == nullptr || lineNum == nullptr || out == nullptr)
        return -1;
    char* line = nullptr;
    for (;;) {
        // The counts of the line reader are not used: the end is known from the null line, and
        // *lineNum counts record lines only.
        int ownCount = 0;
        int eof = 0;
        line = _getNextLine3_(lf, &ownCount, 0, &eof);
        if (line == nullptr)
            return 2;
        if (line[0] != '#')
            break;
    }
    std::unique_ptr<wmc_eventrec_t, FreeRecord> r(dok::newEventRecord());
    if (r == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    (*lineNum)++;
    _wmc_syslog(LOG_DEBUG2, "%s: line=%s", fname, line);
    // The body readers move through the line: keep it whole for the message.
    std::string whole = line;
    // A line of 65536 characters or more is rejected before parsing and shares the message of a
    // bad body.
    Bad bad = strlen(line) >= kLineCap ? Bad::Body : parseLine(line, r.get(), fname, *lineNum, false);
    if (bad != Bad::None) {
        // For a bad body the message shows the complete line. The pointer then refers to whole,
        // which has to live until the log call is done.
        const char* why = bad == Bad::Type      ? "bad eventType"
                          : bad == Bad::Version ? "bad eventVersion"
                          : bad == Bad::Time    ? "bad eventTimeStamp"
                                                : whole.c_str();
        _wmc_syslog(LOG_ERR, "%s: Reading event file <%s> at line <%d>, Bad event format: %s", fname,
                    dok::orEmpty(lf->path), *lineNum, why);
        return -1;
    }
    *out = r.release();
    return 0;
}
