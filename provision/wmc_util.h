// The provisioning module's small string, list and lookup operations, its
// opcode names and the release of library records.
#pragma once

#include <cstdint>

#include "base/containers/link.h"
#include "platform/zur/zur.h"

// Provisioning opcodes, 0 to 16.
enum wmc_prov_opcode {
    PROV_REQ_NEWVM = 0,
    PROV_REQ_IDLEVM,
    PROV_REQ_POWEROFF,
    PROV_REQ_SWITCHPM,
    PROV_REQ_SAVEVM,
    PROV_REQ_RESTOREVM,
    PROV_REQ_POWEROFF_FORCEFULLY,
    PROV_REQ_POWERON,
    PROV_REQ_USEPM,
    PROV_REQ_INSTALL_VM,
    PROV_REQ_UNINSTALL_VM,
    PROV_REQ_SWITCHHV,
    PROV_REQ_MOVEVM,
    PROV_REQ_LIVEMIGRATEVM,
    PROV_REQ_CHECKPOINTVM,
    PROV_REQ_RESTARTVM,
    PROV_REQ_DELETE_CHECKPOINT,
};
inline constexpr int kWmcOpcodeCount = 17;

// Size of the static results of conv_id_to_string and
// wmc_get_numeric_string.
inline constexpr int kWmcWordBufSize = 512;

// Heap copy; null for null.
char* _wmc_strdup(const char* s);
// s grown by text (a copy of text when s is null; s when text is null or
// growing fails).
char* _wmc_appendstring(char* s, const char* text);
// The official name of a host as a heap copy; null for an empty name or a
// failed lookup.
char* _wmc_get_hname(const char* host);
// The blank- or newline-separated tokens of text, each copied and pushed at
// the front (so in reverse order); null when there are none.
link_t* _wmc_convert_stringitems(const char* text);
// 1 when name is in the list, or for any name when the list is null or
// empty; 0 otherwise and for no name.
int _wmc_is_in_stringitems(link_t* list, const char* name);
// strcmp of two strings; -1 when either is null.
int _cmp_string(const void* a, const void* b);
// -1 for a missing argument, -2 when an element compares equal to element,
// else pushes it at the front: 0.
int add_element_into_link(link_t* list, void* element, int (*cmp)(const void*, const void*));
// add_element_into_link with a copy of name (freed when not added).
int add_a_name_into_a_link(link_t* list, const char* name);
// Frees every element and the head.
void wmc_freeup_link_t(link_t* list);
// Frees the head only (the elements are owned elsewhere).
void wmc_freeup_ref_link_t(link_t* list);
// Empties the list without freeing elements; the head stays.
void wmc_empty_ref_link_t(link_t* list);
// Blanks leading white space of *s, moves *s past it and cuts trailing white
// space; -1 without a pointer.
int trimWhiteSpaces(char** s);
// A copy of s with leading and trailing white space removed and each run of
// white space outside quotes folded to its first character; 0, or -1 without
// memory.
int rmWhiteSpaces(const char* s, char** out);
// The first word of text in a static 512-byte buffer; null for null or for a
// word that does not fit.
const char* wmc_get_numeric_string(const char* text);
// A request id as "%lld" in a static buffer.
const char* conv_id_to_string(int64_t id);
// The opcode's name; null outside 0..16.
const char* wmc_opcode_to_str(int opcode);
// Whether a machine of type bits mtype serves the wanted type bits.
int is_mtype_compat(int wanted, int mtype);

// Job ids carry an array index above their low 20 bits. A query asks with
// the short id and finds the long ones stored (WMC_LOW20_ASKED_SHORT); an
// event filter holds short ids and finds the long ones read
// (WMC_LOW20_ASKED_LONG). 1 on a match.
enum { WMC_LOW20_ASKED_SHORT = 0, WMC_LOW20_ASKED_LONG = 1 };
int wmc_workinfo_low20_match(const char* asked, const char* stored, int direction);

// Releases library records (through the library's own routines).
void _wmc_free_zurMachine(int count, zurMachine_t** machines);
void _wmc_free_zurTemplates(int count, zurTemplate_t** templates);
void wmc_freeup_zurAction(zurAction_t* action);
