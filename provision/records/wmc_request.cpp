// Provisioning request records, their text form and the provisioning result.
#include "provision/wmc_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "base/mbtext.h"
#include "provision/wmc_log.h"

namespace {

// Builds, frees, prints and converts provisioning requests, and handles the record of their
// result. A request owns a link of subrequests, a subrequest a list of steps and a step a link of
// actions; adding a part hands over its ownership, and freeing the top frees what hangs below it.
// In the text form a subrequest stands in brackets, a comma ends a step, a semicolon ends an
// action and a colon ends a key=value field. wmc_reqlink_to_string writes that form and
// wmc_string_to_reqlink parses it. The texts inside an action must not contain these separators
// themselves.
const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}
bool hasText(const char* s) {
    return s != nullptr && *s != '\0';
}
// Null becomes an empty string of its own, so a null result means out of memory and nothing else.
char* dupOrEmpty(const char* s) {
    return strdup(orEmpty(s));
}

// Adapter for listDestroy; the cast needs the links to be the first member of a step.
void destroyStep(listEntry_t* e) {
    wmc_free_prov_step(reinterpret_cast<wmc_prov_step_t*>(e));
}

// Numbers of the text form: decimal, out-of-range values clamped rather than
// left to overflow.
long toLong(const char* v) {
    return strtol(v, nullptr, 10);
}
// Where long has 64 bits, "3000000000" becomes 2147483647. Text that does not start with a number
// becomes 0.
int toInt(const char* v) {
    long n = toLong(v);
    if (n > 2147483647L)
        return 2147483647;
    if (n < -2147483647L - 1)
        return -2147483647 - 1;
    return static_cast<int>(n);
}

// The copy is made before the old text is freed, so a failure leaves the field as it was, and
// value may even point into the old text.
bool replaceText(char** field, const char* value) {
    char* copy = strdup(value);
    if (copy == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// The pieces of text between separators, empty ones skipped.
template <typename F>
bool forEachPiece(const std::string& text, char sep, F&& f) {
    // For "a;;b;" the pieces are "a" and "b". After the last separator start equals the size,
    // which gives one more empty piece to skip before the loop ends. A false from f stops the walk
    // and is passed on.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start && !f(text.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// One action's key=value pieces; null when no piece had a key (or no memory,
// which *failed tells apart).
wmc_prov_action_t* parseAction(const std::string& part, bool* failed) {
    static const char fn[] = "_get_action_bystr";
    wmc_prov_action_t* a = nullptr;
    bool ok = forEachPiece(part, ':', [&](const std::string& piece) {
        // The first '=' ends the key, so a value may hold further ones: "host=a=b" gives the key
        // host and the value a=b.
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            _wmc_syslog(LOG_WARNING, "%s: unexpected format for ruvane provision request string %s", fn,
                        piece.c_str());
            return true;
        }
        // Made at the first piece that has a key, which is how a part without keys stays null. An
        // unknown key creates the action too and is then ignored.
        if (a == nullptr) {
            a = wmc_create_prov_action_ex(0, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr);
            if (a == nullptr)
                return false;
        }
        std::string key = piece.substr(0, eq);
        // Points into piece, which lives until this call returns; the text fields take their own
        // copy.
        const char* value = piece.c_str() + eq + 1;
        if (key == "opcode")
            a->opcode = toInt(value);
        else if (key == "mtype")
            a->mtype = toInt(value);
        else if (key == "num")
            a->num = toInt(value);
        else if (key == "vcpus")
            a->vcpus = toInt(value);
        else if (key == "flags")
            a->flags = toInt(value);
        else if (key == "memory")
            a->memory = toLong(value);
        else if (key == "template")
            return replaceText(&a->template_, value);
        else if (key == "host")
            return replaceText(&a->host, value);
        else if (key == "machid")
            return replaceText(&a->machid, value);
        else if (key == "sourcehv")
            return replaceText(&a->sourcehv, value);
        else if (key == "chkpntfilename")
            return replaceText(&a->chkpntfilename, value);
        return true;
    });
    // failed is written on this path alone, so the caller has to clear it beforehand.
    if (!ok) {
        wmc_free_prov_action(a);
        *failed = true;
        return nullptr;
    }
    return a;
}

// One bracketed sub-request; null when it has no step or memory ran out.
wmc_prov_subrequest_t* parseSubrequest(const std::string& text) {
    // Splitting runs from the outside in: commas give steps, semicolons give actions, and
    // parseAction splits at colons. In "A;B;,C;" the first step gets the actions A and B, the
    // second gets C. What was added belongs to its parent, so an error frees the piece not yet
    // added and then the subrequest.
    wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
    if (sub == nullptr)
        return nullptr;
    bool ok = forEachPiece(text, ',', [&](const std::string& stepText) {
        wmc_prov_step_t* step = nullptr;
        bool actionsOk = forEachPiece(stepText, ';', [&](const std::string& part) {
            bool failed = false;
            wmc_prov_action_t* a = parseAction(part, &failed);
            // Null without failed is a part that had no key; it is skipped and parsing goes on.
            if (a == nullptr)
                return !failed;
            // Made with the first real action, so a stretch between commas that holds none adds no
            // empty step.
            if (step == nullptr && (step = wmc_create_prov_step()) == nullptr) {
                wmc_free_prov_action(a);
                return false;
            }
            // An action that could not be added still belongs to this code; the comma expression
            // frees it and yields false.
            return wmc_prov_step_addaction(step, a) == 0 || (wmc_free_prov_action(a), false);
        });
        if (!actionsOk) {
            wmc_free_prov_step(step);
            return false;
        }
        if (step != nullptr && wmc_prov_subrequest_addstep(sub, step, 1) < 0) {
            wmc_free_prov_step(step);
            return false;
        }
        return true;
    });
    // A subrequest without steps counts as a failure, so "[]" makes wmc_string_to_reqlink refuse
    // the whole text.
    if (!ok || sub->steps == nullptr || sub->steps->numEnts == 0) {
        wmc_free_prov_subrequest(sub);
        return nullptr;
    }
    return sub;
}

std::string actionText(const wmc_prov_action_t* a) {
    // Sized for the common case; snprintf tells the whole length, and the
    // text is built again in a buffer that holds it, never cut.
    std::string buf(kWmcActionTextSize, '\0');
    auto format = [&](char* out, size_t size) {
        return snprintf(out, size,
                        "opcode=%d:mtype=%d:num=%d:template=%s:host=%s:memory=%ld:vcpus=%d:machid=%s:flags=%d:"
                        "sourcehv=%s:chkpntfilename=%s:",
                        a->opcode, a->mtype, a->num, orEmpty(a->template_), orEmpty(a->host), a->memory, a->vcpus,
                        orEmpty(a->machid), a->flags, orEmpty(a->sourcehv), orEmpty(a->chkpntfilename));
    };
    int n = format(buf.data(), buf.size());
    if (n < 0)
        return "";
    // n leaves out the terminator, so n equal to the buffer size already means a cut text. With a
    // buffer of 10, a text of 9 fits, and one of 10 is formatted again into 11 bytes.
    if (static_cast<size_t>(n) >= buf.size()) {
        buf.assign(static_cast<size_t>(n) + 1, '\0');
        format(buf.data(), buf.size());
    }
    // Drops the terminator and the padding, so that text appended later follows directly on the
    // last colon.
    buf.resize(static_cast<size_t>(n));
    return buf;
}


}  // namespace

std::string wmc_local_time_text(time_t t) {
    // A time below 1 gives an empty text instead of a date around 1970.
    if (t < 1)
        return "";
    char out[64];
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tmv);
    return out;
}

const char* wmc_prov_state_to_str(int state) {
    static const char* const names[] = {"PROV_REQ_NEW", "PROV_REQ_IN_PROGRESS", "PROV_REQ_DONE", "PROV_REQ_FAILED"};
    // The names have to stay in the order of the state numbers 0 to 3; the range test keeps other
    // numbers from reading outside the array.
    return state >= 0 && state <= 3 ? names[state] : "unknown";
}

// The texts are copied, so the caller keeps its own. A null text is stored as an empty one, and so
// a null field after the copies can only mean that memory ran out; the half-built action is then
// freed and null returned.
wmc_prov_action_t* wmc_create_prov_action_ex(int opcode, int mtype, const char* template_, long memory, int vcpus,
                                             int num, const char* machid, const char* host, int flags,
                                             const char* sourcehv, const char* chkpntfilename) {
    auto* a = static_cast<wmc_prov_action_t*>(calloc(1, sizeof(wmc_prov_action_t)));
    if (a == nullptr)
        return nullptr;
    a->opcode = opcode;
    a->mtype = mtype;
    a->memory = memory;
    a->vcpus = vcpus;
    a->num = num;
    a->flags = flags;
    a->template_ = dupOrEmpty(template_);
    a->machid = dupOrEmpty(machid);
    a->host = dupOrEmpty(host);
    a->sourcehv = dupOrEmpty(sourcehv);
    a->chkpntfilename = dupOrEmpty(chkpntfilename);
    if (a->template_ == nullptr || a->machid == nullptr || a->host == nullptr || a->sourcehv == nullptr ||
        a->chkpntfilename == nullptr) {
        wmc_free_prov_action(a);
        return nullptr;
    }
    return a;
}

wmc_prov_action_t* wmc_create_prov_action(int opcode, int mtype, const char* template_, long memory, int vcpus,
                                          int num, const char* machid, const char* host, int flags) {
    return wmc_create_prov_action_ex(opcode, mtype, template_, memory, vcpus, num, machid, host, flags, nullptr,
                                     nullptr);
}

// Like the restore, power-off and restart forms below, it names one machine by machid and host and
// leaves the template empty and memory and vcpus at 0. The opcode sets them apart.
wmc_prov_action_t* wmc_create_savevm_prov_action(const char* machid, const char* host) {
    return wmc_create_prov_action(PROV_REQ_SAVEVM, 0x4, nullptr, 0, 0, 1, machid, host, 0);
}
wmc_prov_action_t* wmc_create_restorevm_prov_action(const char* machid, const char* host) {
    return wmc_create_prov_action(PROV_REQ_RESTOREVM, 0x4, nullptr, 0, 0, 1, machid, host, 0);
}
wmc_prov_action_t* wmc_create_poweroffvm_prov_action(const char* machid, const char* host) {
    return wmc_create_prov_action(PROV_REQ_POWEROFF, 0x4, nullptr, 0, 0, 1, machid, host, 0);
}
wmc_prov_action_t* wmc_create_restartvm_prov_action(const char* machid, const char* host, const char* chkpnt) {
    // Uses the _ex form because this action also carries chkpnt, which the shorter one has no
    // argument for.
    return wmc_create_prov_action_ex(PROV_REQ_RESTARTVM, 0x4, nullptr, 0, 0, 1, machid, host, 0, nullptr, chkpnt);
}

// out is written on success alone, and the new action then belongs to the caller, who frees it
// with wmc_free_prov_action.
int wmc_copy_prov_action(const wmc_prov_action_t* a, wmc_prov_action_t** out) {
    if (a == nullptr || out == nullptr)
        return -1;
    wmc_prov_action_t* c = wmc_create_prov_action(a->opcode, a->mtype, a->template_, a->memory, a->vcpus, a->num,
                                                  a->machid, a->host, a->flags);
    if (c == nullptr)
        return -1;
    *out = c;
    return 0;
}

// Does not take the action out of a link, so one that was added to a step must be left to
// wmc_free_prov_step.
void wmc_free_prov_action(wmc_prov_action_t* a) {
    if (a == nullptr)
        return;
    free(a->template_);
    free(a->machid);
    free(a->host);
    free(a->sourcehv);
    free(a->chkpntfilename);
    free(a);
}

void _wmc_dump_prov_action(const wmc_prov_action_t* a, int level, const char* name) {
    if (a == nullptr)
        return;
    const char* fn = name != nullptr ? name : "null";
    const char* op = wmc_opcode_to_str(a->opcode);
    // Under the name wmc_dump_actionInfo the number is printed as 1, whatever the action holds.
    int num = name != nullptr && strcmp(name, "wmc_dump_actionInfo") == 0 ? 1 : a->num;
    // Flags appear here in hexadecimal but in decimal in the text form, so 16 is printed as 0x10
    // here.
    _wmc_syslog(level,
                "%s:       opcode <%s> mtype <%d> num <%d> template <%s> memory <%ld> vcpus <%d> host <%s> machid <%s> "
                "flags <0x%x> chkpntfilename <%s>",
                fn, op != nullptr ? op : "unknown", a->mtype, num, orEmpty(a->template_), a->memory, a->vcpus,
                orEmpty(a->host), orEmpty(a->machid), static_cast<unsigned>(a->flags), orEmpty(a->chkpntfilename));
}

// The new step is on no list until wmc_prov_subrequest_addstep puts it there; until then its
// creator has to free it. If the link of actions cannot be made, the bare step is freed and null
// returned.
wmc_prov_step_t* wmc_create_prov_step(void) {
    auto* s = static_cast<wmc_prov_step_t*>(calloc(1, sizeof(wmc_prov_step_t)));
    if (s != nullptr)
        s->actions = initLink();
    if (s == nullptr || s->actions == nullptr) {
        free(s);
        _wmc_syslog(LOG_ERR, "%s: failed to create provision step object", "wmc_create_prov_step");
        return nullptr;
    }
    return s;
}

// On 0 the step owns the action and frees it later. On -1 the action still belongs to the caller,
// and parseSubrequest relies on that when it frees it.
int wmc_prov_step_addaction(wmc_prov_step_t* step, wmc_prov_action_t* action) {
    if (step == nullptr || action == nullptr)
        return -1;
    if (step->actions == nullptr && (step->actions = initLink()) == nullptr)
        return -1;
    return inLink(step->actions, action) < 0 ? -1 : 0;
}

// Pops actions until the link gives null, then frees the link and the step. The step is not
// unlinked, so a direct call must not be made for one that a subrequest still holds.
void wmc_free_prov_step(wmc_prov_step_t* step) {
    if (step == nullptr)
        return;
    for (void* a = popLink(step->actions); a != nullptr; a = popLink(step->actions))
        wmc_free_prov_action(static_cast<wmc_prov_action_t*>(a));
    finLink(step->actions);
    free(step);
}

wmc_prov_subrequest_t* wmc_create_prov_subrequest(void) {
    auto* sub = static_cast<wmc_prov_subrequest_t*>(calloc(1, sizeof(wmc_prov_subrequest_t)));
    if (sub == nullptr)
        return nullptr;
    sub->steps = listCreate("provision request steps");
    if (sub->steps == nullptr) {
        free(sub);
        return nullptr;
    }
    return sub;
}

// On -1 the step stays with the caller. A null subrequest or step is not treated as an error:
// nothing is added and 0 comes back.
int wmc_prov_subrequest_addstep(wmc_prov_subrequest_t* sub, wmc_prov_step_t* step, int atBack) {
    if (sub == nullptr || step == nullptr)
        return 0;
    if (sub->steps == nullptr && (sub->steps = listCreate("provision step list")) == nullptr)
        return -1;
    return atBack != 0 ? listInsertEntryAtBack(sub->steps, &step->links)
                       : listInsertEntryAtFront(sub->steps, &step->links);
}

void wmc_free_prov_subrequest(wmc_prov_subrequest_t* sub) {
    if (sub == nullptr)
        return;
    // listDestroy hands the steps to destroyStep, which frees their actions as well.
    if (sub->steps != nullptr)
        listDestroy(sub->steps, destroyStep);
    free(sub);
}

// who is required, while hint and workinfo may be null and then stay null. These texts are copied,
// but the subrequests link is taken over as it is, and just when a request is returned: after a
// null result the caller still has to free it.
wmc_prov_request_t* wmc_create_prov_request(const char* who, const char* hint, const char* workinfo,
                                            link_t* subrequests) {
    if (who == nullptr)
        return nullptr;
    auto* r = static_cast<wmc_prov_request_t*>(calloc(1, sizeof(wmc_prov_request_t)));
    if (r == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed to create provision request object", "wmc_create_prov_request");
        return nullptr;
    }
    r->who = strdup(who);
    r->hint = hint != nullptr ? strdup(hint) : nullptr;
    r->workinfo = workinfo != nullptr ? strdup(workinfo) : nullptr;
    // A null hint or workinfo is an error only if its source was given, so the arguments are
    // tested along with the copies.
    if (r->who == nullptr || (hint != nullptr && r->hint == nullptr) || (workinfo != nullptr && r->workinfo == nullptr)) {
        free(r->who);
        free(r->hint);
        free(r->workinfo);
        free(r);
        _wmc_syslog(LOG_ERR, "%s: failed to create provision request object", "wmc_create_prov_request");
        return nullptr;
    }
    r->subrequests = subrequests;
    return r;
}

// Creates the link on first use, since a request may start without one. Once added, the subrequest
// is freed with the request and no longer by the caller.
void wmc_prov_request_addsubrequest(wmc_prov_request_t* r, wmc_prov_subrequest_t* sub) {
    if (r == nullptr || sub == nullptr)
        return;
    if (r->subrequests == nullptr && (r->subrequests = initLink()) == nullptr)
        return;
    inLink(r->subrequests, sub);
}

// Frees the link itself too, so the caller's pointer is dead afterwards. wmc_free_prov_request and
// the failure path of wmc_string_to_reqlink both rely on this.
void wmc_free_prov_reqlink(link_t* subrequests) {
    if (subrequests == nullptr)
        return;
    for (void* s = popLink(subrequests); s != nullptr; s = popLink(subrequests))
        wmc_free_prov_subrequest(static_cast<wmc_prov_subrequest_t*>(s));
    finLink(subrequests);
}

void wmc_free_prov_request(wmc_prov_request_t* r) {
    if (r == nullptr)
        return;
    free(r->who);
    free(r->hint);
    free(r->workinfo);
    wmc_free_prov_reqlink(r->subrequests);
    free(r);
}

// Goes through the subrequests in order and answers from the first one whose last step yields an
// action; the ones after it are not looked at. The answer is -1 for a null request or when no
// action is found.
int wmc_prov_get_last_reqcode(const wmc_prov_request_t* r) {
    if (r == nullptr)
        return -1;
    linkiter_t it;
    traverseInit(r->subrequests, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* sub = static_cast<wmc_prov_subrequest_t*>(p);
        if (sub->steps == nullptr || sub->steps->numEnts == 0)
            continue;
        auto* last = reinterpret_cast<wmc_prov_step_t*>(listGetBackEntry(sub->steps));
        auto* a = last != nullptr ? static_cast<wmc_prov_action_t*>(visitLink(last->actions)) : nullptr;
        if (a != nullptr)
            return a->opcode;
    }
    return -1;
}

void wmc_dump_prov_subrequest(const wmc_prov_subrequest_t* sub, int level, const char* name) {
    if (sub == nullptr)
        return;
    const char* fn = name != nullptr ? name : "wmc_dump_prov_subrequest";
    int n = sub->steps != nullptr ? sub->steps->numEnts : 0;
    _wmc_syslog(level, "%s: sub request contains %d steps", fn, n);
    // Covers a missing step list as well, which was counted as 0 above; the loop below would read
    // through the null pointer.
    if (n == 0)
        return;
    // The list is a ring that leads back to its own header, so the end is the header cast to an
    // entry and not a null pointer.
    for (listEntry_t* e = sub->steps->forw; e != reinterpret_cast<listEntry_t*>(sub->steps); e = e->forw) {
        auto* step = reinterpret_cast<wmc_prov_step_t*>(e);
        _wmc_syslog(level, "%s: step action list contains <%d> actions", fn,
                    step->actions != nullptr ? step->actions->count : 0);
        linkiter_t it;
        traverseInit(step->actions, &it);
        for (void* a = traverseLink(&it); a != nullptr; a = traverseLink(&it))
            _wmc_dump_prov_action(static_cast<wmc_prov_action_t*>(a), level, fn);
    }
}

void wmc_dump_prov_reqlink(const link_t* subrequests, int level, const char* name) {
    linkiter_t it;
    traverseInit(subrequests, &it);
    for (void* s = traverseLink(&it); s != nullptr; s = traverseLink(&it))
        wmc_dump_prov_subrequest(static_cast<wmc_prov_subrequest_t*>(s), level, name);
}

void wmc_dump_prov_request(const wmc_prov_request_t* r, int level, const char* name) {
    if (r == nullptr)
        return;
    const char* fn = name != nullptr ? name : "wmc_dump_prov_request";
    _wmc_syslog(level, "%s: ruvane request: who <%s> hint <%s> workinfo <%s> numsubreq <%d>", fn, orEmpty(r->who),
                orEmpty(r->hint), orEmpty(r->workinfo), r->subrequests != nullptr ? r->subrequests->count : 0);
    // Passes name and not fn, so without a name the nested lines carry the one of
    // wmc_dump_prov_subrequest.
    wmc_dump_prov_reqlink(r->subrequests, level, name);
}

// The caller frees the string. A subrequest whose first step has the actions A and B and whose
// second has C gives "[A;B;,C;,]", where a letter stands for an action text ending in a colon. The
// closing separators do no harm when read back, since forEachPiece skips empty pieces. Null means
// that there was nothing to write or no memory.
char* wmc_reqlink_to_string(const link_t* subrequests) {
    if (subrequests == nullptr || subrequests->count == 0)
        return nullptr;
    std::string result;
    linkiter_t it;
    traverseInit(subrequests, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* sub = static_cast<wmc_prov_subrequest_t*>(p);
        if (sub->steps == nullptr || sub->steps->numEnts == 0)
            continue;
        std::string text;
        for (listEntry_t* e = sub->steps->forw; e != reinterpret_cast<listEntry_t*>(sub->steps); e = e->forw) {
            auto* step = reinterpret_cast<wmc_prov_step_t*>(e);
            linkiter_t ai;
            traverseInit(step->actions, &ai);
            for (void* a = traverseLink(&ai); a != nullptr; a = traverseLink(&ai))
                text += actionText(static_cast<wmc_prov_action_t*>(a)) + ";";
            text += ",";
        }
        if (!text.empty())
            result += "[" + text + "]";
    }
    return result.empty() ? nullptr : strdup(result.c_str());
}

// Reads the bracketed parts one after another and ignores text outside them, so a text without '['
// gives an empty link and not null. A bad part discards the good ones before it: the result is
// complete or null. The caller frees it with wmc_free_prov_reqlink.
link_t* wmc_string_to_reqlink(const char* text) {
    if (!hasText(text))
        return nullptr;
    link_t* link = initLink();
    char* copy = strdup(text);
    if (link == nullptr || copy == nullptr) {
        finLink(link);
        free(copy);
        return nullptr;
    }
    char* pos = copy;
    bool failed = false;
    for (;;) {
        char* open = jop_strchr(pos, '[');
        if (open == nullptr)
            break;
        char* close = jop_strchr(open + 1, ']');
        // An opening bracket that is not closed fails the whole text, so a string cut short in
        // transit is not taken for a shorter request.
        if (close == nullptr) {
            failed = true;
            break;
        }
        // For "[ab]" open is at 0 and close at 3, so the length is 3 - 0 - 1 = 2 and the brackets
        // stay out.
        wmc_prov_subrequest_t* sub = parseSubrequest(std::string(open + 1, static_cast<size_t>(close - open - 1)));
        if (sub == nullptr || inLink(link, sub) < 0) {
            // sub is null after a parse failure and not yet owned by the link after a failed
            // inLink; the call handles both.
            wmc_free_prov_subrequest(sub);
            failed = true;
            break;
        }
        pos = close + 1;
    }
    free(copy);
    if (failed) {
        wmc_free_prov_reqlink(link);
        return nullptr;
    }
    return link;
}

void wmc_freeup_prov_result(wmc_prov_result_t* r) {
    if (r == nullptr)
        return;
    free(r->reqID);
    free(r->workinfo);
    free(r->errMessage);
    if (r->machines != nullptr)
        freeLink(r->machines, nullptr);
    // The array is tested in the loop condition, so a count without an array frees nothing.
    for (int i = 0; r->targetHosts != nullptr && i < r->numTargetHosts; i++)
        free(r->targetHosts[i]);
    free(r->targetHosts);
    free(r);
}

// Merges s into t: an empty reqID or errMessage in s keeps what t had, workinfo is replaced even
// by an empty text, and a null machines link keeps the old one. t must be zeroed or properly
// filled beforehand, because its old texts are freed.
int wmc_copy_prov_result(wmc_prov_result_t* t, const wmc_prov_result_t* s) {
    if (t == nullptr || s == nullptr)
        return -1;
    if (hasText(s->reqID))
        replaceText(&t->reqID, s->reqID);
    if (hasText(s->errMessage))
        replaceText(&t->errMessage, s->errMessage);
    replaceText(&t->workinfo, orEmpty(s->workinfo));
    t->prstate = s->prstate;
    t->finished = s->finished;
    t->errCode = s->errCode;
    if (s->machines != nullptr) {
        // The new link is built in full before the old one is freed, so running out of memory half
        // way leaves t->machines as it was.
        link_t* copy = initLink();
        linkiter_t it;
        traverseInit(s->machines, &it);
        for (void* m = traverseLink(&it); copy != nullptr && m != nullptr; m = traverseLink(&it)) {
            char* text = strdup(static_cast<char*>(m));
            if (text == nullptr || inLink(copy, text) < 0) {
                free(text);
                freeLink(copy, nullptr);
                return -1;
            }
        }
        if (copy == nullptr)
            return -1;
        if (t->machines != nullptr)
            freeLink(t->machines, nullptr);
        t->machines = copy;
    }
    return 0;
}

void wmc_dump_prov_result(const wmc_prov_result_t* r, int level, const char* name) {
    if (r == nullptr)
        return;
    const char* fn = name != nullptr ? name : "wmc_dump_prov_result";
    // Held in a local so that c_str() stays valid during the log call; a finished time below 1
    // prints as an empty field.
    std::string finished = wmc_local_time_text(r->finished);
    _wmc_syslog(level, "%s: provisioning result <%s> prstate <%d>  workinfo <%s> finished <%s> errMessage <%s>", fn,
                r->reqID != nullptr ? r->reqID : "null", r->prstate, r->workinfo != nullptr ? r->workinfo : "null",
                finished.c_str(), orEmpty(r->errMessage));
    linkiter_t it;
    traverseInit(r->machines, &it);
    for (void* m = traverseLink(&it); m != nullptr; m = traverseLink(&it))
        _wmc_syslog(level, "%s:       Host (%s)", fn, static_cast<char*>(m));
}
