// Memory units: the unit setting, conversions with their rounding rule,
// saturation instead of wrap-around, and display scaling.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>

#include "base/errors.h"
#include "base/mem_units.h"

namespace {

// unifiedUnit is process-wide and set once; each case starts unset.
struct UnitReset {
    // Member initialisers run before the constructor's body, so this keeps the old value before -1
    // marks the unit as unset.
    int saved = unifiedUnit;
    int savedErr = kxerrno;
    UnitReset() { unifiedUnit = -1; }
    ~UnitReset() {
        unifiedUnit = saved;
        kxerrno = savedErr;
    }
};

TEST(MemUnits, UnitSetting) {
    // The unit number counts steps of 1024: K is 1, M is 2, up to Z as 7. Letter case does not
    // matter and one "B" may follow. Null and empty text mean unit 0 without an error. Refused
    // text also leaves unit 0, but returns -1 and sets kxerrno.
    struct Case {
        const char* text;
        int rc, unit;
    } cases[] = {
        {"MB", 0, 2}, {"m", 0, 2}, {"M", 0, 2}, {"kb", 0, 1}, {"G", 0, 3}, {"TB", 0, 4},
        {"p", 0, 5},  {"Eb", 0, 6}, {"Z", 0, 7}, {nullptr, 0, 0}, {"", 0, 0},
        {"MiB", -1, 0}, {"X", -1, 0}, {"MBB", -1, 0}, {"B", -1, 0},
    };
    for (const Case& c : cases) {
        UnitReset r;
        kxerrno = 0;
        EXPECT_EQ(getUnifiedUnit(c.text), c.rc) << (c.text ? c.text : "null");
        EXPECT_EQ(unifiedUnit, c.unit) << (c.text ? c.text : "null");
        EXPECT_EQ(kxerrno, c.rc == 0 ? 0 : KXE_BAD_ENVIRONMENT);
    }
    UnitReset r;
    getUnifiedUnit("G");
    // A later call reports success but changes nothing, so the unit stays 3.
    EXPECT_EQ(getUnifiedUnit("K"), 0);  // set once
    EXPECT_EQ(unifiedUnit, 3);
    EXPECT_EQ(QAL_UNIT_C[0], ' ');
    EXPECT_EQ(QAL_UNIT_C[3], 'G');
    EXPECT_EQ(QAL_UNIT_C[6], 'E');
}

TEST(MemUnits, DivisionRoundsOnlyBelowTheRoundingLimit) {
    // Each step divides by 1024, after adding 512 if the amount is at most 0xfffff. The rule
    // applies anew at every step: 3 * 1048576 first becomes 3072 without rounding, then (3072 +
    // 512) / 1024 gives 3. Negative amounts and step counts below 1 leave the amount as it is.
    struct Case {
        int64_t amount;
        int steps;
        int64_t want;
    } cases[] = {
        {1536, 1, 2},         // (1536 + 512) / 1024
        {1535, 1, 1},
        {2097152, 1, 2048},   // above 0xfffff: no rounding
        {1048575, 1, 1024},   // (1048575 + 512) / 1024
        {1048576, 1, 1024},
        {400, 1, 0},
        {400, 3, 0},          // stops once 0
        {3 * 1048576LL, 2, 3},
        {-5, 2, -5},
        {0, 2, 0},
        {5000, 0, 5000},
        {5000, -1, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convUnifiedUnit(c.amount, c.steps), c.want) << c.amount << " " << c.steps;
}

TEST(MemUnits, BetweenUnits) {
    // Going to a smaller unit multiplies by 1024 per step, so 1 from unit 2 to 0 is 1048576. Going
    // to a larger one divides with the rounding above, so 1536 gives 2.
    struct Case {
        uint64_t amount;
        int from, to;
        uint64_t want;
    } cases[] = {
        {1, 2, 0, 1048576},
        {1536, 0, 1, 2},
        {2097152, 1, 2, 2048},
        {0, 0, 3, 0},
        {77, 2, 2, 77},
        {1ULL << 60, 1, 0, 9223372036854775807ULL},  // every bit shifted out
        {1, 0, 7, 0},                                  // rounds to 0 and stops
    };
    for (const Case& c : cases)
        EXPECT_EQ(convBase2UnifiedUnit(c.amount, c.from, c.to), c.want) << c.amount;
}

TEST(MemUnits, ConversionToASmallerUnitSaturatesInsteadOfWrapping) {
    // The limit is 2^63 - 1 although the type is unsigned. (2^53 + 1) * 1024 is 2^63 + 1024 and
    // saturates, while top >> 10 is 2^53 - 1 and comes to 2^63 - 1024, which fits.
    const uint64_t top = 9223372036854775807ULL;
    struct Case {
        uint64_t amount;
        int from, to;
        uint64_t want;
    } cases[] = {
        {3ULL << 55, 1, 0, top},        // would wrap to a small number
        {(1ULL << 53) + 1, 1, 0, top},  // would pass 2^63 - 1
        {1ULL << 40, 6, 0, top},
        {(top >> 10), 1, 0, (top >> 10) << 10},  // the largest that fits
        {5, 4, 0, 5ULL << 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convBase2UnifiedUnit(c.amount, c.from, c.to), c.want) << c.amount;

    const uint64_t inf = UINT64_MAX;
    EXPECT_EQ(convUnifiedUnit2Bytes(1ULL << 60, 1, inf), inf);  // would wrap to 0
    EXPECT_EQ(convUnifiedUnit2Bytes(3, 2, inf), 3ULL << 20);
    // The last argument caps the result: 3 units of 2 are 3145728 bytes, cut to 1000000. A
    // negative unit, as below, leaves the amount unscaled.
    EXPECT_EQ(convUnifiedUnit2Bytes(3, 2, 1000000), 1000000u);
    EXPECT_EQ(convUnifiedUnit2Bytes(0, 2, 10), 0u);
    EXPECT_EQ(convUnifiedUnit2Bytes(10, 2, 10), 10u);
    EXPECT_EQ(convUnifiedUnit2Bytes(7, -1, 10), 7u);

    // Two steps up would exceed the range of a float, so the result stops at the largest finite
    // value and keeps its sign.
    EXPECT_EQ(convFloat2UnifiedUnit(3e38f, 2, 0), FLT_MAX);
    EXPECT_EQ(convFloat2UnifiedUnit(-3e38f, 2, 0), -FLT_MAX);
}

TEST(MemUnits, FloatConversions) {
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(2048.0f, 2, 3), 2.0f);
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(1.5f, 3, 1), 1.5f * 1024 * 1024);
    // A negative amount taken to a larger unit becomes 0.
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(-4.0f, 1, 3), 0.0f);
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(0.0f, 1, 3), 0.0f);
    EXPECT_FLOAT_EQ(convFloat2UnifiedUnit(9.0f, 2, 2), 9.0f);
}

TEST(MemUnits, DisplayScaling) {
    // Scaling goes on while the amount is at least 1024 and the unit is below 7. 2047 becomes
    // (2047 + 512) / 1024 = 2, one unit up. Negative amounts are passed through.
    struct IntCase {
        int amount, unit, wantAmount, wantUnit;
    } ints[] = {
        {3000000, 1, 3, 3},  // 3000000 -> 2929 (no rounding above 0xfffff) -> 3
        {1023, 1, 1023, 1},
        {1536, 2, 2, 3},
        {2047, 0, 2, 1},
        {1048576, 6, 1024, 7},  // stops after unit 7
        {-5000, 1, -5000, 1},
    };
    for (const IntCase& c : ints) {
        int a = 0, u = 0;
        EXPECT_EQ(adjScaledIntValue(c.amount, c.unit, &a, &u), 0);
        EXPECT_EQ(a, c.wantAmount) << c.amount;
        EXPECT_EQ(u, c.wantUnit) << c.amount;
    }

    // 1999 / 1024 is about 1.95, which is cut to 1.9. Amounts below 1024 keep their unit.
    struct FloatCase {
        int amount, unit;
        float wantAmount;
        int wantUnit;
    } floats[] = {
        {1536, 1, 1.5f, 2},
        {1999, 1, 1.9f, 2},   // cut, not rounded, to one decimal
        {500, 2, 500.0f, 2},
        {-1536, 1, -1536.0f, 1},
    };
    for (const FloatCase& c : floats) {
        float a = 0;
        int u = 0;
        adjScaledInt2Float(c.amount, c.unit, &a, &u);
        EXPECT_FLOAT_EQ(a, c.wantAmount) << c.amount;
        EXPECT_EQ(u, c.wantUnit) << c.amount;
    }

    float a = 0;
    int u = 0;
    // Here the unit comes first and the amount last: two divisions by 1024 lead from unit 1 to 3.0
    // in unit 3.
    adjScaledFloatValue(1, &a, &u, 3.0f * 1024 * 1024);
    EXPECT_FLOAT_EQ(a, 3.0f);
    EXPECT_EQ(u, 3);
}

}  // namespace
