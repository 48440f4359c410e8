// Bit-array sets (see bitset.h).
#include "base/containers/bitset.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"

// Keeps sets of non-negative integers in zeroed 32-bit words, which grow only when a bit beyond
// them is added. Testing or removing such a bit changes nothing, since an absent word counts as 32
// clear bits. The set and its words are separate blocks, so growth may move the words while the
// caller's set pointer stays valid.
kxBitSet* newKXBitSet(int bits) {
    if (bits <= 0)
        bits = 2048;
    int nwords = static_cast<int>((static_cast<int64_t>(bits) + 31) / 32);
    kxBitSet* set = static_cast<kxBitSet*>(calloc(1, sizeof(kxBitSet)));
    uint32_t* words = static_cast<uint32_t*>(calloc(nwords, sizeof(uint32_t)));
    if (!set || !words) {
        free(set);
        free(words);
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    set->words = words;
    set->nwords = nwords;
    return set;
}

void freeKXBitSet(kxBitSet* set) {
    if (!set)
        return;
    free(set->words);
    free(set);
}

uint32_t kxBitIsSet(const kxBitSet* set, int bit) {
    if (!set || bit < 0 || bit / 32 >= set->nwords)
        return 0;
    // Bit 37 gives 32, not 1 (word 1, bit 5), so test the result for non-zero.
    return set->words[bit / 32] & (1u << (bit % 32));
}

int kxAddBit(kxBitSet* set, int bit) {
    if (!set || bit < 0)
        return -1;
    if (bit / 32 >= set->nwords) {
        // Bit 64 gives 95 / 32 + 2 = 4 words, where index 2 is needed. The sum is 64-bit because a
        // bit near the int maximum would overflow.
        int nwords = static_cast<int>((static_cast<int64_t>(bit) + 31) / 32 + 2);
        uint32_t* words =
            static_cast<uint32_t*>(realloc(set->words, static_cast<size_t>(nwords) * sizeof(uint32_t)));
        if (!words) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        // realloc leaves the added words undefined; unless cleared, they would show up as members.
        memset(words + set->nwords, 0, static_cast<size_t>(nwords - set->nwords) * sizeof(uint32_t));
        set->words = words;
        set->nwords = nwords;
    }
    set->words[bit / 32] |= 1u << (bit % 32);
    return 0;
}

void kxRemoveBit(kxBitSet* set, int bit) {
    if (!set || bit < 0 || bit / 32 >= set->nwords)
        return;
    set->words[bit / 32] &= ~(1u << (bit % 32));
}

void kxZeroBitSet(kxBitSet* set) {
    if (set && set->words)
        memset(set->words, 0, static_cast<size_t>(set->nwords) * sizeof(uint32_t));
}
