// The load-index table: its built-in rows, its sizing once the configuration is
// complete, and the growth that adds user indices.
#include "daemon/model/load_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/model/resource_table.h"

// Holds the load-index table li, its capacity li_len and the extraload array. initLiStruct creates
// the table and fills the built-in rows, addUserLoadIndex appends user rows, and initMiscLiStruct
// finally fits the table to allInfo.numIndx. Names of built-in rows point to constants while user
// rows own heap copies, so names are freed only from row kBuiltInIndices on. A resize may move the
// table, so a pointer to a row must not be kept across one.
liStruct* li = nullptr;
int li_len = 0;
float* extraload = nullptr;

namespace {

const int kFirstRows = 16;

// The rows below are filled by position, so the order of these fields matters. Busy threshold and
// value are left out because initLiStruct doesn't touch them.
struct BuiltInIndex {
    const char* name;
    char increasing;
    float replaceMargin[2];
    float jobLoad[2];
    float lastSent;
    float sendThreshold;
    float orderTolerance;
};

// Row 9 is the swap index; the resource table calls it "swp".
const BuiltInIndex builtInIndex[dok::kBuiltInIndices] = {
    {"R15S", 1, {0.3f, 0.1f}, {0.2f, 0.4f}, 0.0f, 0.25f, 0.1f},
    {"R1M", 1, {0.15f, 0.1f}, {0.2f, 0.4f}, 0.0f, 0.25f, 0.1f},
    {"R15M", 1, {0.15f, 0.1f}, {0.2f, 0.4f}, 0.0f, 0.25f, 0.1f},
    {"UT", 1, {1.0f, 1.0f}, {0.1f, 0.2f}, 0.0f, 0.15f, 0.1f},
    {"PG", 1, {2.5f, 1.5f}, {0.8f, 1.5f}, 0.0f, 1.0f, 5.0f},
    {"IO", 1, {80.0f, 40.0f}, {15.0f, 25.0f}, 0.0f, 25.0f, 5.0f},
    {"LS", 1, {3.0f, 3.0f}, {0.0f, 0.0f}, 0.0f, 0.0f, 1.0f},
    {"IT", 0, {6000.0f, 6000.0f}, {0.0f, 0.0f}, 0.0f, 1.0f, 5.0f},
    {"TMP", 0, {2.0f, 2.0f}, {-0.2f, -0.5f}, 0.0f, 1.0f, 2.0f},
    {"SMP", 0, {10.0f, 10.0f}, {-0.5f, -1.5f}, 0.0f, 1.0f, 2.0f},
    {"MEM", 0, {9000.0f, 9000.0f}, {-0.5f, -1.0f}, 0.0f, 1.0f, 3.0f},
};

// Tuning of every user-defined index.
void setUserTuning(liStruct& row) {
    row.replaceMargin[0] = row.replaceMargin[1] = 9000.0f;
    row.jobLoad[0] = row.jobLoad[1] = 0.0f;
    row.lastSent = 0.0f;
    row.sendThreshold = 0.0001f;
    row.orderTolerance = 0.0001f;
}

// Resizes li to rows rows, zeroing any new ones. 0, or the byte count that
// could not be had.
size_t resizeLi(int rows) {
    size_t bytes = (size_t)rows * sizeof(liStruct);
    auto* grown = static_cast<liStruct*>(myrealloc(li, bytes));
    // li and li_len change only after success, so a failed call leaves both as they were.
    if (grown == nullptr)
        return bytes;
    // Zeroed rows have a null name, which can later be passed to free without harm.
    if (rows > li_len)
        memset(grown + li_len, 0, (size_t)(rows - li_len) * sizeof(liStruct));
    li = grown;
    li_len = rows;
    return 0;
}

}  // namespace

void initLiStruct(void) {
    if (li == nullptr) {
        size_t bytes = (size_t)kFirstRows * sizeof(liStruct);
        li = static_cast<liStruct*>(calloc(kFirstRows, sizeof(liStruct)));
        if (li == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "initLiStruct", "calloc", (int)bytes);
            return;
        }
        li_len = kFirstRows;
    }
    for (int i = 0; i < dok::kBuiltInIndices; i++) {
        const BuiltInIndex& b = builtInIndex[i];
        liStruct& row = li[i];
        // The cast only fits the field's type; this text is constant and must not be freed or
        // changed.
        row.name = const_cast<char*>(b.name);
        row.increasing = b.increasing;
        memcpy(row.replaceMargin, b.replaceMargin, sizeof row.replaceMargin);
        memcpy(row.jobLoad, b.jobLoad, sizeof row.jobLoad);
        row.lastSent = b.lastSent;
        row.sendThreshold = b.sendThreshold;
        row.orderTolerance = b.orderTolerance;
    }
}

void initMiscLiStruct(void) {
    int n = allInfo.numIndx;
    free(extraload);
    // At least one element is requested, because calloc may return null for a size of 0 and that
    // would look like a failure.
    extraload = static_cast<float*>(calloc(n > 0 ? (size_t)n : 1, sizeof(float)));
    if (extraload == nullptr)
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "initMiscLiStruct", "calloc",
                  (int)((size_t)n * sizeof(float)));
    if (n < 1)
        return;
    if (size_t failed = resizeLi(n)) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "initMiscLiStruct", "realloc", (int)failed);
        return;
    }
    // addUserLoadIndex stores only name and direction, so user rows get their tuning here. A send
    // threshold set on such a row before this call is overwritten.
    for (int i = dok::kBuiltInIndices; i < n; i++)
        setUserTuning(li[i]);
}

namespace dok {

int addUserLoadIndex(const char* name, bool increasing, size_t* failedBytes) {
    int row = kBuiltInIndices + allInfo.numUsrIndx;
    // With 16 rows, the first four user indices take rows 11 to 14; the fifth would reach row 15,
    // so the table doubles to 32 first. initLiStruct must have run before, as doubling a li_len of
    // 0 adds no rows.
    if (row >= li_len - 1) {
        if (size_t failed = resizeLi(li_len * 2)) {
            if (failedBytes != nullptr)
                *failedBytes = failed;
            return -1;
        }
    }
    char* copy = putstr_(name);
    if (copy == nullptr) {
        if (failedBytes != nullptr)
            *failedBytes = 40;
        return -1;
    }
    // The row is written and counted only now that both allocations have succeeded.
    li[row].name = copy;
    li[row].increasing = increasing ? 1 : 0;
    countUserLoadIndex();
    return 0;
}

bool takeUserIndicesFromTable(const char* fname) {
    if (allInfo.numUsrIndx <= 0)
        return true;
    // Names must go before the resize cuts off their rows. With numIndx 13 and li_len 16, rows 13
    // to 15 lose theirs; the lower bound protects the constant names.
    for (int i = std::max(allInfo.numIndx, kBuiltInIndices); i < li_len && li != nullptr; i++) {
        free(li[i].name);
        li[i].name = nullptr;
    }
    if (size_t failed = resizeLi(allInfo.numIndx)) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)failed);
        return false;
    }
    for (int i = kBuiltInIndices; i < allInfo.numIndx; i++) {
        // The new name is copied before the old one is freed, so when memory runs out the row
        // keeps its old name.
        char* name = putstr_(allInfo.resItems[i].name);
        if (name == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", KX_NAMELEN);
            return false;
        }
        free(li[i].name);
        li[i].name = name;
        li[i].increasing = allInfo.resItems[i].orderType == 0 ? 1 : 0;
    }
    return true;
}

// Here and in the setters below, the table must exist and row must be below li_len.
void setIndexDirection(int row, bool increasing) {
    li[row].increasing = increasing ? 1 : 0;
}

void setLocalIndexValue(int row, float value) {
    li[row].value = value;
}

void setLocalBusyThreshold(int row, float threshold) {
    li[row].busyThreshold = threshold;
}

void setSendThreshold(int row, float threshold) {
    li[row].sendThreshold = threshold;
}

void noteIndexSent(int row, float value) {
    li[row].lastSent = value;
}

void freeLoadIndexTable(void) {
    for (int i = kBuiltInIndices; li != nullptr && i < li_len; i++)
        free(li[i].name);
    free(li);
    free(extraload);
    // With li null again, the next initLiStruct creates a new table.
    li = nullptr;
    li_len = 0;
    extraload = nullptr;
}

}  // namespace dok
