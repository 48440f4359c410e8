// The compute-unit section: one cuResReq entry per requirement.
#pragma once

#include "resreq/res_val.h"

// One item into entry index of val->cu; 0, -1, -2 (a value word used as a
// keyword), -3 (bad value) or -5, with the message in the store.
int parseCuItem(const char* item, resVal* val, int index);
// Copies n entries into a new array (*count = n); 0, or -1 for a null output
// or exhausted memory (*count 0, *dst null, the source untouched).
int copyCUResReq(int* count, cuResReq** dst, int n, const cuResReq* src);
