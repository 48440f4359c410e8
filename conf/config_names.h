// Rules for the names that the configuration files define (indices, resources,
// host types and models): characters they may not hold and their first
// character; and the rule a host name from outside must meet before it is
// written into a model, a host cache or a configuration file.
#pragma once

#include <cstddef>

namespace dok {

// The forbidden characters, in the order messages print them as one word.
extern const char kForbiddenNameChars[];

// True when the name holds one of the forbidden characters.
bool hasForbiddenNameChar(const char* name);
// True when the name begins with a decimal digit.
bool beginsWithDigit(const char* name);

// The longest host name a request may bring.
constexpr size_t kMaxPlainHostName = 255;

// Whether a host name that arrived from outside (a joining host, a live
// request, a resource map's member) can be written into the cluster's files
// and model as it stands: 1 to kMaxPlainHostName characters of letters,
// digits, '-', '.' and '_', not beginning with '-' or '.' nor ending with
// '.', holding no "..", not a text the resolver reads as an address
// ("198.18.0.1", "0xc6124f14", "3323088660") and not a word the files give
// a meaning of their own ("Begin", "End", "all", "others", "default", in any
// case). When it is not, *why (if given)
// names the rule it breaks, a constant text.
bool isPlainHostName(const char* name, const char** why = nullptr);

}  // namespace dok
