// Character rules of configuration-defined names.
#include "conf/config_names.h"

#include <cstring>

namespace dok {

const char kForbiddenNameChars[] = ".!-=+*/[]@:&|{}'`\"";

bool hasForbiddenNameChar(const char* name) {
    return name != nullptr && strpbrk(name, kForbiddenNameChars) != nullptr;
}

bool beginsWithDigit(const char* name) {
    return name != nullptr && name[0] >= '0' && name[0] <= '9';
}

}  // namespace dok
