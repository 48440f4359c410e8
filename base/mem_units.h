// The process-wide memory unit (QAL_UNIT_FOR_LIMITS) and conversions of
// memory amounts along the 1024-step unit scale.
#pragma once

#include <cstdint>

// Unit numbers: 0 none (the base unit), 1 K, 2 M, 3 G, 4 T, 5 P, 6 E, 7 Z.
namespace dok {
constexpr int kUnitKilo = 1;
constexpr int kUnitMega = 2;
}  // namespace dok

// The unit chosen by QAL_UNIT_FOR_LIMITS; -1 until getUnifiedUnit has run.
extern int unifiedUnit;

// Unit letters indexed by unit number 0 to 6 (a blank for unit 0); index 7
// holds the terminating zero, unit 7 has no letter.
extern const char QAL_UNIT_C[8];

// Sets unifiedUnit from the value of QAL_UNIT_FOR_LIMITS (the configuration
// reader calls it once). Does nothing and returns 0 once unifiedUnit is set.
// Null or "" sets 0; a letter K M G T P E Z (either case), alone or followed
// by B or b, sets its unit; anything else sets 0, kxerrno KXE_BAD_ENVIRONMENT
// and returns -1.
int getUnifiedUnit(const char* text);

// Divides a positive amount by 1024 once per step, rounding to nearest while
// the amount is at most 1048575; stops once the amount is 0. An amount of 0 or
// less, or steps 0 or -1, is returned unchanged.
int64_t convUnifiedUnit(int64_t amount, int steps);

// Converts an amount from one unit to another. Upwards as convUnifiedUnit;
// downwards by 1024 per step, saturating at 2^63 - 1 instead of overflowing.
uint64_t convBase2UnifiedUnit(uint64_t amount, int fromUnit, int toUnit);

// Float form: divides by 1024.0 per step upwards (0.0 once the amount is 0 or
// less), multiplies downwards, saturating at the float range.
float convFloat2UnifiedUnit(float amount, int fromUnit, int toUnit);

// Multiplies by 1024 per step; a result at or above infinite (or one that
// would not fit 64 bits) becomes infinite. An amount of 0 or infinite, or
// steps 0 or -1, is returned unchanged.
uint64_t convUnifiedUnit2Bytes(uint64_t amount, int steps, uint64_t infinite);

// Display scaling: while the amount is at least 1024 and the unit at most 6,
// step one unit up. All return 0.
// Integer form, rounding as convUnifiedUnit.
int adjScaledIntValue(int amount, int unit, int* outAmount, int* outUnit);
// Double-precision division, cut to one decimal; a negative amount is kept.
int adjScaledInt2Float(int amount, int unit, float* outAmount, int* outUnit);
// Float division.
int adjScaledFloatValue(int unit, float* outAmount, int* outUnit, float amount);
