// Rules for the names that the configuration files define (indices, resources,
// host types and models): characters they may not hold and their first
// character.
#pragma once

namespace dok {

// The forbidden characters, in the order messages print them as one word.
extern const char kForbiddenNameChars[];

// True when the name holds one of the forbidden characters.
bool hasForbiddenNameChar(const char* name);
// True when the name begins with a decimal digit.
bool beginsWithDigit(const char* name);

}  // namespace dok
