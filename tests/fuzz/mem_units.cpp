// Fuzz target: the memory-unit setting (QAL_UNIT_FOR_LIMITS) and the
// conversions of amounts along the unit scale, over any amount and units.
#include <cstring>
#include <string>

#include "base/mem_units.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    int32_t a = in.int32(), b = in.int32();
    int from = (int8_t)in.byte(), to = (int8_t)in.byte();
    uint8_t steps = in.byte();
    int64_t amount = (int64_t)a << 32 | (uint32_t)b;
    float famount;
    memcpy(&famount, &a, sizeof famount);

    unifiedUnit = -1;
    getUnifiedUnit(in.text().c_str());
    convUnifiedUnit(amount, (int)steps - 8);
    convBase2UnifiedUnit((uint64_t)amount, from, to);
    convFloat2UnifiedUnit(famount, from, to);
    convUnifiedUnit2Bytes((uint64_t)amount, (int)steps - 8, (uint64_t)b);
    int outAmount = 0, outUnit = 0;
    float outFloat = 0;
    adjScaledIntValue(a, from, &outAmount, &outUnit);
    adjScaledInt2Float(a, from, &outFloat, &outUnit);
    adjScaledFloatValue(from, &outFloat, &outUnit, famount);
    return 0;
}
