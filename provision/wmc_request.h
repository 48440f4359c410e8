// Provisioning requests: actions grouped into steps, steps into
// sub-requests, sub-requests into a request; the one-line text form in which
// a list of sub-requests travels; and the result handed back to whoever asked.
#pragma once

#include <ctime>
#include <string>

#include "base/containers/link.h"
#include "base/containers/obs_list.h"
#include "provision/wmc_util.h"

// States shared by requests, sub-requests, steps and actions; the last two are
// the finished ones.
enum wmc_prov_state {
    PROV_REQ_NEW = 0,
    PROV_REQ_IN_PROGRESS = 1,
    PROV_REQ_DONE = 2,
    PROV_REQ_FAILED = 3,
};
// The state's name; "unknown" outside the enumeration.
const char* wmc_prov_state_to_str(int state);

// One action. Every string is owned and never null once created.
struct wmc_prov_action_t {
    int opcode;  // wmc_prov_opcode
    int mtype;   // wanted machine type bits
    char* template_;
    long memory;
    int vcpus;
    int num;
    char* machid;
    char* host;
    int flags;
    char* sourcehv;
    char* chkpntfilename;
};

// A step: the actions that run together, last added first.
struct wmc_prov_step_t {
    listEntry_t links;
    link_t* actions;
};

// A sub-request: its steps in order.
struct wmc_prov_subrequest_t {
    list_t* steps;
};

struct wmc_prov_request_t {
    char* who;
    char* hint;
    char* workinfo;
    link_t* subrequests;  // of wmc_prov_subrequest_t, last added first
};

struct wmc_prov_result_t {
    char* reqID;
    int flags;
    link_t* machines;  // heap texts
    int numTargetHosts;
    char** targetHosts;
    int prstate;
    char* workinfo;
    time_t finished;
    int errCode;
    char* errMessage;
};

// Size of the buffer one action's text was designed for; a longer text is
// still written whole.
inline constexpr int kWmcActionTextSize = 4096;

// Actions. Null strings become empty ones.
wmc_prov_action_t* wmc_create_prov_action_ex(int opcode, int mtype, const char* template_, long memory, int vcpus,
                                             int num, const char* machid, const char* host, int flags,
                                             const char* sourcehv, const char* chkpntfilename);
wmc_prov_action_t* wmc_create_prov_action(int opcode, int mtype, const char* template_, long memory, int vcpus,
                                          int num, const char* machid, const char* host, int flags);
wmc_prov_action_t* wmc_create_savevm_prov_action(const char* machid, const char* host);
wmc_prov_action_t* wmc_create_restorevm_prov_action(const char* machid, const char* host);
wmc_prov_action_t* wmc_create_poweroffvm_prov_action(const char* machid, const char* host);
wmc_prov_action_t* wmc_create_restartvm_prov_action(const char* machid, const char* host, const char* chkpnt);
// A copy without source hypervisor and checkpoint file; 0, or -1.
int wmc_copy_prov_action(const wmc_prov_action_t* action, wmc_prov_action_t** out);
void wmc_free_prov_action(wmc_prov_action_t* action);
void _wmc_dump_prov_action(const wmc_prov_action_t* action, int level, const char* name);

// Steps, sub-requests, requests.
wmc_prov_step_t* wmc_create_prov_step(void);
int wmc_prov_step_addaction(wmc_prov_step_t* step, wmc_prov_action_t* action);
void wmc_free_prov_step(wmc_prov_step_t* step);
wmc_prov_subrequest_t* wmc_create_prov_subrequest(void);
// atBack nonzero appends, else inserts at the front.
int wmc_prov_subrequest_addstep(wmc_prov_subrequest_t* sub, wmc_prov_step_t* step, int atBack);
void wmc_free_prov_subrequest(wmc_prov_subrequest_t* sub);
// Takes the link over; null without who.
wmc_prov_request_t* wmc_create_prov_request(const char* who, const char* hint, const char* workinfo,
                                            link_t* subrequests);
void wmc_prov_request_addsubrequest(wmc_prov_request_t* request, wmc_prov_subrequest_t* sub);
void wmc_free_prov_request(wmc_prov_request_t* request);
// Frees every sub-request of the link and the link.
void wmc_free_prov_reqlink(link_t* subrequests);
int wmc_prov_get_last_reqcode(const wmc_prov_request_t* request);
void wmc_dump_prov_request(const wmc_prov_request_t* request, int level, const char* name);
void wmc_dump_prov_reqlink(const link_t* subrequests, int level, const char* name);
void wmc_dump_prov_subrequest(const wmc_prov_subrequest_t* sub, int level, const char* name);

// Text form: "[" steps "]" per sub-request, each step ended by ",", each
// action by ";", each key=value pair by ":". Writing gives null for nothing
// to write; reading gives null on a malformed text and an empty link for a
// text without any "[".
char* wmc_reqlink_to_string(const link_t* subrequests);
link_t* wmc_string_to_reqlink(const char* text);

// Results.
void wmc_freeup_prov_result(wmc_prov_result_t* result);
int wmc_copy_prov_result(wmc_prov_result_t* target, const wmc_prov_result_t* source);
void wmc_dump_prov_result(const wmc_prov_result_t* result, int level, const char* name);

// A time as the dumps show it, "%Y-%m-%d %H:%M:%S" in local time; empty
// for a time below 1.
std::string wmc_local_time_text(time_t t);
