// What the load samplers share: the numbers of the built-in load indices, the
// smoothing of load values, reading kernel files under the kernel-file root,
// the refresh cadence of the slow samplers and this host's static facts.
#pragma once

#include <cctype>
#include <cstddef>
#include <functional>
#include <string_view>
#include <sys/types.h>

#include "base/mem_units.h"
#include "base/seams.h"
#include "base/toolkit.h"
// exchIntvl, the load exchange interval the slow samplers' refresh cadence is
// counted against, is the Parameters section's.
#include "daemon/model/cluster_params.h"
#include "daemon/model/load_index.h"

struct statInfo;

namespace dok {

// The smoothing constant of ut, pg and io.
constexpr float kRateSmoothing = 0.7788008f;

// Exponential smoothing of a load value: (1 - b)·value + b·kept, in single
// precision.
inline float smoothLoad(float kept, float value, float b) {
    return (1.0f - b) * value + b * kept;
}

// True when memory amounts are given in the unit of unifiedUnit rather than
// in megabytes (0 and -1).
inline bool inUnifiedUnit() {
    return unifiedUnit != 0 && unifiedUnit != -1;
}

// The most a sampler reads of a kernel file in one go.
constexpr size_t kKernelReadMax = 8191;

// Reads at most max bytes of the kernel file absPath ("/proc/stat"; taken
// under the kernel-file root) into buf, which holds max + 1 bytes, and ends
// the text with a zero. The number of bytes read; -1 with errno set and
// *failedStep "open" or "read" when the file cannot be opened or read.
ssize_t readKernelText(const char* absPath, char* buf, size_t max, const char** failedStep);

// Calls line(text) for every line of the kernel file absPath (without its
// newline, cut to cut characters). -1 with errno set when the file cannot be
// opened, else 0.
int forEachKernelLine(const char* absPath, size_t cut, const std::function<void(std::string_view)>& line);

// The refresh cadence of the samplers that re-read their source only every
// periodSeconds: the counter goes back to 0 once it has reached
// periodSeconds / exchIntvl (single precision), then counts this call; true
// when the source is to be read now (the 1st, then every ceil(period /
// exchIntvl)-th call).
bool refreshDue(int& counter, float periodSeconds);

// A value converted to int, held within the int range (NaN gives 0).
int clampToInt(double value);

// This host's static information (the host node's statInfo: nDisks, and the
// cores per processor and threads per core in pct2 and pct3), or null while
// the host table does not know this host.
statInfo* localStatInfo();

}  // namespace dok
