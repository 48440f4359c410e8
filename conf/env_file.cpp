// The process-wide parameter reader. This first form reads the process
// environment into the tables; the environment file reader follows.
#include <cstdlib>
#include <cstring>

#include "base/params.h"
#include "base/str_util.h"

namespace {

bool filled = false;

void overrideFromEnv(confParam* table) {
    for (confParam* p = table; p != nullptr && p->name != nullptr; p++) {
        const char* v = getenv(p->name);
        if (v == nullptr)
            continue;
        char* copy = putstr_(v);
        if (copy == nullptr)
            continue;
        free(p->value);
        p->value = copy;
    }
}

}  // namespace

int initenv_(confParam* params, const char*) {
    if (!filled) {
        overrideFromEnv(genParams_);
        const char* tmp = genParams_[GP_QAL_TMPDIR].value;
        if (tmp == nullptr || *tmp == '\0')
            tmp = getenv("TMPDIR");
        kxTmpDir_ = putstr_(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        filled = true;
    }
    if (params != nullptr)
        overrideFromEnv(params);
    return 0;
}
