// Memory units: the process-wide unit and conversions on the 1024 scale.
#include "base/mem_units.h"

#include <cctype>
#include <cfloat>
#include <cmath>

#include "base/errors.h"
#include "base/log.h"

// Holds the process's memory unit as an index (0 no unit, 1 for K up to 7 for Z) and scales
// amounts by 1024 per step. The value -1 means not yet chosen; getUnifiedUnit settles it once. The
// conversions do not read it, so callers pass the units or step counts themselves. Integer
// divisions round small amounts, and the unsigned multiplications stop at a cap instead of
// wrapping.
int unifiedUnit = -1;
// Indexed by unit, with the blank standing for unit 0. Index 7 is the terminating zero, so unit 7
// has no letter here.
const char QAL_UNIT_C[8] = " KMGTPE";

namespace {

constexpr uint64_t kRoundLimit = 1048575;  // 0xfffff: below this, divisions round
constexpr uint64_t kSaturated = 9223372036854775807ULL;

int unitOfLetter(char c) {
    switch (toupper(static_cast<unsigned char>(c))) {
    case 'K': return 1;
    case 'M': return 2;
    case 'G': return 3;
    case 'T': return 4;
    case 'P': return 5;
    case 'E': return 6;
    case 'Z': return 7;
    default: return -1;
    }
}

// Adding half of 1024 rounds to nearest: 1536 gives 2, 1535 gives 1 and 511 gives 0. Amounts above
// the limit are truncated instead.
uint64_t stepDown(uint64_t amount) {
    if (amount <= kRoundLimit)
        amount += 512;
    return amount >> 10;
}

}  // namespace

int getUnifiedUnit(const char* text) {
    // The first call decides. Later calls return 0 without looking at their text, even after a bad
    // one, so the error is reported once.
    if (unifiedUnit != -1)
        return 0;
    if (text == nullptr || *text == '\0') {
        unifiedUnit = 0;
        return 0;
    }
    int unit = unitOfLetter(text[0]);
    // One letter in either case, optionally followed by B or b: "m" and "MB" pass, "MiB" does not.
    bool suffixOk = text[1] == '\0' || ((text[1] == 'B' || text[1] == 'b') && text[2] == '\0');
    if (unit < 0 || !suffixOk) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        unifiedUnit = 0;
        return -1;
    }
    unifiedUnit = unit;
    return 0;
}

int64_t convUnifiedUnit(int64_t amount, int steps) {
    if (amount <= 0 || steps == 0 || steps == -1)
        return amount;
    // Rounding happens at every step, so 600 over two steps goes to 1 and then to 0. A step count
    // below -1 leaves the amount unchanged.
    for (int i = 0; i < steps && amount != 0; i++) {
        if (amount <= static_cast<int64_t>(kRoundLimit))
            amount += 512;
        amount /= 1024;
    }
    return amount;
}

uint64_t convBase2UnifiedUnit(uint64_t amount, int fromUnit, int toUnit) {
    if (amount == 0 || fromUnit == toUnit)
        return amount;
    if (toUnit > fromUnit) {
        for (int i = fromUnit; i < toUnit && amount != 0; i++)
            amount = stepDown(amount);
        return amount;
    }
    for (int i = toUnit; i < fromUnit; i++) {
        // Saturate rather than let the shift wrap round to a small number.
        if (amount > (kSaturated >> 10))
            return kSaturated;
        amount <<= 10;
    }
    return amount;
}

float convFloat2UnifiedUnit(float amount, int fromUnit, int toUnit) {
    if (amount == 0.0f || fromUnit == toUnit)
        return amount;
    if (toUnit > fromUnit) {
        for (int i = fromUnit; i < toUnit; i++) {
            amount = static_cast<float>(amount / 1024.0);
            // Catches underflow to zero; a negative amount also comes back as 0 when converted to
            // a larger unit.
            if (amount <= 0.0f)
                return 0.0f;
        }
        return amount;
    }
    for (int i = toUnit; i < fromUnit; i++) {
        // Multiplied in double so that a product beyond the float range can be compared and
        // clamped before it is narrowed.
        double next = static_cast<double>(amount) * 1024.0;
        if (next > FLT_MAX)
            return FLT_MAX;
        if (next < -FLT_MAX)
            return -FLT_MAX;
        amount = static_cast<float>(next);
    }
    return amount;
}

uint64_t convUnifiedUnit2Bytes(uint64_t amount, int steps, uint64_t infinite) {
    static const char fname[] = "convUnifiedUnit2Bytes";
    if (amount == 0 || amount == infinite || steps == 0 || steps == -1)
        return amount;
    for (int i = 0; i < steps; i++) {
        // Tested before the shift, since the lost high bits could not be detected afterwards.
        // Reaching the caller's infinite value counts as too big as well.
        bool wraps = amount > (UINT64_MAX >> 10);
        if (!wraps)
            amount <<= 10;
        if (wraps || amount >= infinite) {
            if (dok::debugOn(LC_TRACE))
                kx_syslog(LOG_DEBUG, "%s: actual value becomes too big, INFINITY will be used instead", fname);
            return infinite;
        }
    }
    return amount;
}

int adjScaledIntValue(int amount, int unit, int* outAmount, int* outUnit) {
    if (amount > 1023) {
        // Stops at unit 7 even if the amount is still 1024 or more. Rounding can cause a further
        // step: 1048575 at unit 1 becomes 1024, then 1 at unit 3.
        while (amount >= 1024 && unit <= 6) {
            if (amount <= static_cast<int>(kRoundLimit))
                amount += 512;
            amount /= 1024;
            unit++;
        }
    }
    if (outAmount != nullptr)
        *outAmount = amount;
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}

int adjScaledInt2Float(int amount, int unit, float* outAmount, int* outUnit) {
    double v = amount;
    if (amount >= 0) {
        while (v >= 1024.0 && unit <= 6) {
            v /= 1024.0;
            unit++;
        }
        // Cut to one decimal, not rounded, so 1048575 at unit 1 shows as 1023.9 at unit 2 and
        // never as 1024.
        v = std::trunc(v * 10.0) / 10.0;
    }
    if (outAmount != nullptr)
        *outAmount = static_cast<float>(v);
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}

int adjScaledFloatValue(int unit, float* outAmount, int* outUnit, float amount) {
    // Keeps the full fraction, unlike adjScaledInt2Float; negative amounts fail the test and keep
    // their unit.
    while (amount >= 1024.0f && unit <= 6) {
        amount /= 1024.0f;
        unit++;
    }
    if (outAmount != nullptr)
        *outAmount = amount;
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}
