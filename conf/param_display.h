// The parameters a program runs with as a key/value list (collected for the
// show-configuration request), and the display side's indexing, filtering,
// sorting and printing of such a list.
#pragma once

#include "base/containers/hash_table.h"
#include "base/params.h"
#include "conf/records.h"

// The names left out of the display in platform mode (null-ended).
extern const char* const filter_params[];

// Fills list with one entry per row that has a value: the table's rows in
// order, then genParams_'s (a key in both is entered twice). The entries'
// keys and values are the tables' own strings; the caller frees only the
// entry array and the name, which is the local time of now in ctime_r form.
// The sudoers table is refused (it holds the authentication key and the
// administrator password). 0; -1 with kxerrno KXE_BAD_ARGUMENTS or
// KXE_NO_MEMORY.
int collect_conf_params(PKVPs* list, confParam* table);
// Indexes the entries with a key and a value by key in tab (initialised here,
// 277 buckets), the first entry of a key winning; the data pointers are the
// list's entries. 0; -1 with kxerrno set.
int simplify_confparams_to_hTab(PKVPs* list, hTab* tab);
// Removes the listed names from tab, except in platform mode while
// QAL_ENABLE_NUV is "N" (any case), when nothing is removed. 0; -1 with
// KXE_BAD_ARGUMENTS for a missing table or (when removing) name list.
int filter_confparams_from_hTab(const char* const* names, hTab* tab, int platformMode);
// Prints "\t<key> = <value>\n" for every entry (walk order) or for each
// listed name present (list order) on standard output. 0; -1 for a missing
// table.
int display_confparams_in_hTab(hTab* tab, const char* const* names);
// The entries of tab in a heap array sorted by key (strcmp), their number in
// *count; the caller frees the array. Null with kxerrno KXE_BAD_ARGUMENTS or
// KXE_ALLOC_FAILED.
param_entry** sort_confparams_from_hTab(hTab* tab, int* count);
// Prints the first n entries as "\t<key> = <value>\n".
void display_params_array(param_entry** entries, int n);
// Frees every entry's key, value and second value, the name and the entry
// array of a list that owns its strings (a decoded one); count becomes 0.
void free_PKVPs(PKVPs* list);
