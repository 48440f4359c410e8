// Character rules of configuration-defined names and of host names from outside.
#include "conf/config_names.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

namespace dok {

const char kForbiddenNameChars[] = ".!-=+*/[]@:&|{}'`\"";

bool hasForbiddenNameChar(const char* name) {
    return name != nullptr && strpbrk(name, kForbiddenNameChars) != nullptr;
}

bool beginsWithDigit(const char* name) {
    return name != nullptr && name[0] >= '0' && name[0] <= '9';
}

namespace {

// Words a section or a column of the configuration files reads as something
// other than a host.
const char* const kReservedHostWords[] = {"begin", "end", "all", "others", "default"};

bool hostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool refuse(const char** why, const char* reason) {
    if (why != nullptr)
        *why = reason;
    return false;
}

}  // namespace

bool isPlainHostName(const char* name, const char** why) {
    if (name == nullptr || name[0] == '\0')
        return refuse(why, "an empty name");
    size_t len = strnlen(name, kMaxPlainHostName + 1);
    if (len > kMaxPlainHostName)
        return refuse(why, "a name too long");
    for (size_t i = 0; i < len; i++)
        if (!hostNameChar(name[i]))
            return refuse(why, "a character other than letters, digits, '-', '.' and '_'");
    if (name[0] == '-' || name[0] == '.')
        return refuse(why, "a name beginning with '-' or '.'");
    if (strstr(name, "..") != nullptr)
        return refuse(why, "\"..\" in the name");
    if (name[len - 1] == '.')
        return refuse(why, "a name ending with '.'");
    // Every text the resolver reads as an address (dotted, hexadecimal,
    // a single number) names that address, not a host.
    struct in_addr literal;
    if (inet_aton(name, &literal) != 0)
        return refuse(why, "an address, not a host name");
    for (const char* word : kReservedHostWords)
        if (strcasecmp(name, word) == 0)
            return refuse(why, "a word the configuration files reserve");
    return true;
}

}  // namespace dok
