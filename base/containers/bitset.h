// Growable sets of non-negative integers kept as bit arrays.
#pragma once

#include <cstdint>

// Bit i is bit i % 32 of words[i / 32]. The set owns its words.
typedef struct kxBitSet {
    uint32_t* words;
    int nwords;
} kxBitSet;

// A zeroed set of (bits + 31) / 32 words (bits <= 0 means 2048). NULL with
// kxerrno KXE_NO_MEMORY when memory is exhausted. Free it with freeKXBitSet.
kxBitSet* newKXBitSet(int bits);
// Frees the words and the set; NULL is ignored.
void freeKXBitSet(kxBitSet* set);
// The masked word (non-zero) when the bit is set; 0 for a NULL set or a bit
// outside the words, negative bits included.
uint32_t kxBitIsSet(const kxBitSet* set, int bit);
// Sets the bit, growing the set to (bit + 31) / 32 + 2 words when it lies
// beyond them. -1 for a NULL set, a negative bit, or exhausted memory
// (kxerrno KXE_NO_MEMORY; the set is then unchanged); else 0.
int kxAddBit(kxBitSet* set, int bit);
// Clears the bit when it lies within the words.
void kxRemoveBit(kxBitSet* set, int bit);
// Clears every word.
void kxZeroBitSet(kxBitSet* set);

namespace dok {

// Bit arrays kept as plain int words (the model's resource and host bit
// maps, whose layout the wire and the records fix): bit i is bit i % 32 of
// words[i / 32]. The caller keeps bit within the words.
inline void setWordBit(int* words, int bit) {
    words[bit / 32] |= (int)(1u << (bit % 32));
}
inline bool wordBitIsSet(const int* words, int bit) {
    return (words[bit / 32] & (int)(1u << (bit % 32))) != 0;
}

}  // namespace dok
