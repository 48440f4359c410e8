// Sets a row of the library's parameter table for a test, as the
// configuration reader would (a heap copy the table owns; null unsets it).
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/params.h"

inline void setParam(int row, const char* value) {
    free(genParams_[row].value);
    genParams_[row].value = value != nullptr ? strdup(value) : nullptr;
}
