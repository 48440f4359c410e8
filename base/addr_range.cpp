// Address-range lists: syntax check and membership of IPv4 and IPv6 addresses.
#include "base/addr_range.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/log.h"

namespace {

// Decides whether the text of an address lies in a blank-separated list of ranges, and whether
// such a list is well formed. Both paths cut the list up with rangesOf and sort each text by its
// punctuation with formOf. The syntax check then walks the fields of a range through
// isValidAddrField, while the membership test splits range and address alike and compares them
// field by field with compareAddrValues. The two are independent: membership does not run the
// syntax check first. No state is kept between calls.
constexpr size_t kMaxListText = 2047;
// Passed to dok::debugOn in compareAddrValues, where it switches the LOG_DEBUG3 lines; the LOG_ERR
// messages of the syntax check do not depend on it.
constexpr int kAddrDebugClass = 0x40;

// Single is a text with neither "." nor ":", such as "10" or "*", whose form alone does not settle
// the family.
enum class Form { V4, Mapped, V6, Single };

// The dot is required after the prefix: "::ffff:10.1.*" is mapped, while "::ffff:a01" stays an
// ordinary IPv6 text.
bool isMapped(const std::string& s) {
    return s.size() > 7 && strncasecmp(s.c_str(), "::ffff:", 7) == 0 && s.find('.', 7) != std::string::npos;
}

// The order of the tests matters: a mapped text holds both separators and would otherwise be taken
// for plain IPv4, with "::ffff:10" as its first field.
Form formOf(const std::string& s) {
    if (isMapped(s))
        return Form::Mapped;
    if (s.find('.') != std::string::npos)
        return Form::V4;
    if (s.find(':') != std::string::npos)
        return Form::V6;
    return Form::Single;
}

// The blank-separated ranges of a list, taken from its first 2047 characters.
std::vector<std::string> rangesOf(const char* list) {
    // strnlen stops at the limit, so no more than that is read or copied; a range that crosses the
    // limit is cut there.
    std::string text(list, strnlen(list, kMaxListText));
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            i++;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])))
            i++;
        // Blanks at the end of the text leave start equal to i, and no empty range is added.
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Every field between separators, empty ones included.
std::vector<std::string> fieldsOf(const std::string& s, char sep) {
    // The result has at least one element: an empty text gives one empty field, and "10." gives
    // "10" and "".
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            return out;
        start = pos + 1;
    }
}

std::string lowered(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// One end of a field: "*" or digits of the kind (empty counts as 0).
bool fieldEnd(const std::string& part, int kind, bool isHigh, long& value) {
    const long max = kind == 1 ? 255 : 0xffff;
    if (!part.empty() && part[0] == '*') {
        if (part.size() != 1)
            return false;
        // A star means the lowest value at the low end and the highest at the high end, so "*-20"
        // is 0 to 20 and "20-*" runs up to the maximum.
        value = isHigh ? max : 0;
        return true;
    }
    value = 0;
    for (char c : part) {
        unsigned char u = static_cast<unsigned char>(c);
        int digit;
        if (isdigit(u))
            digit = c - '0';
        else if (kind == 2 && isxdigit(u))
            digit = tolower(u) - 'a' + 10;
        else
            return false;
        // The limit is tested after each digit, so the value cannot overflow however long the text
        // is, and leading zeros do no harm.
        value = value * (kind == 1 ? 10 : 16) + digit;
        if (value > max)
            return false;
    }
    return true;
}

// A field of kind 1 (decimal, at most 255) or 2 (hexadecimal, at most ffff).
bool isValidAddrField(const std::string& field, int kind) {
    size_t dash = field.find('-');
    long low = 0;
    // Without a dash the high end keeps this maximum, so the final comparison passes for a lone
    // number.
    long high = kind == 1 ? 255 : 0xffff;
    if (!fieldEnd(field.substr(0, dash), kind, false, low))
        return false;
    // Only the first dash splits the field; in "1-2-3" the high end is "2-3", whose dash is no
    // digit, and the field is refused.
    if (dash != std::string::npos && !fieldEnd(field.substr(dash + 1), kind, true, high))
        return false;
    // Equal ends are allowed. Since an empty end is 0, "-20" passes as 0 to 20, but "20-" fails
    // because 0 is below 20.
    return high >= low;
}

// Replaces the first "::" with as many "0" fields as make 8 fields.
std::string expandIPv6Addr(const std::string& s) {
    size_t pos = s.find("::");
    // A text without "::" keeps its own number of fields, which lets a short pattern such as
    // "fe80:*" work as a prefix.
    if (pos == std::string::npos)
        return s;
    std::string before = s.substr(0, pos);
    std::string after = s.substr(pos + 2);
    std::vector<std::string> fields;
    if (!before.empty())
        fields = fieldsOf(before, ':');
    std::vector<std::string> tail;
    if (!after.empty())
        tail = fieldsOf(after, ':');
    // "fe80::1" has one field on each side, so six zeros are put in between. The count is signed:
    // with more than eight fields it goes negative and the loop adds nothing.
    long zeros = 8 - static_cast<long>(fields.size() + tail.size());
    for (long i = 0; i < zeros; i++)
        fields.push_back("0");
    fields.insert(fields.end(), tail.begin(), tail.end());
    std::string out;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0)
            out += ':';
        out += fields[i];
    }
    return out;
}

// Picks field kind, separator and field limit from the form of the range, then checks the fields
// in order up to the first empty one.
bool checkRange(const std::string& range) {
    // Messages carry the name of the public function, not of this helper.
    static const char fname[] = "validateAddrRange";
    std::string body = range;
    int kind = 1;
    size_t maxFields = 4;
    char sep = '.';
    switch (formOf(range)) {
    case Form::Mapped:
        // Drops the seven characters of "::ffff:"; the rest is checked as plain IPv4 with the
        // defaults set above.
        body = range.substr(7);
        break;
    case Form::V4:
        break;
    case Form::V6: {
        size_t first = range.find("::");
        // Searching from first + 1 also finds an overlapping pair, so ":::" is refused like
        // "1::2::3".
        if (first != std::string::npos && range.find("::", first + 1) != std::string::npos)
            return false;
        kind = 2;
        sep = ':';
        // A "::" after some fields stands for at least one more, which leaves room for seven
        // before it.
        maxFields = first != std::string::npos && first > 0 ? 7 : 8;
        // A leading "::" stands for zero fields; what follows it is checked.
        if (first == 0)
            body = range.substr(2);
        break;
    }
    case Form::Single:
        // Hexadecimal is the wider reading: it accepts every decimal field from 0 to 255 as well
        // as "fe80".
        kind = 2;
        maxFields = 1;
        sep = '\0';
        break;
    }
    std::vector<std::string> fields = sep != '\0' ? fieldsOf(body, sep) : std::vector<std::string>{body};
    size_t checked = 0;
    for (const std::string& f : fields) {
        if (f.empty())
            break;
        if (++checked > maxFields) {
            kx_syslog(LOG_ERR, "%s: too many fields in address range <%s>", fname, range.c_str());
            return false;
        }
        if (!isValidAddrField(f, kind)) {
            kx_syslog(LOG_ERR, "%s: invalid address range <%s>\n", fname, range.c_str());
            return false;
        }
    }
    // Reached with nothing checked when the first field is empty, as in ".5".
    if (checked == 0) {
        kx_syslog(LOG_ERR, "%s: invalid address range <%s>\n", fname, range.c_str());
        return false;
    }
    return true;
}

// Family of an address or range: 4 or 6, with its fields; 0 when neither.
int familyAndFields(const std::string& text, bool isAddress, std::vector<std::string>& fields) {
    // A mapped address counts as family 4 and so is matched against IPv4 ranges, not IPv6 ones.
    switch (formOf(text)) {
    case Form::Mapped:
        fields = fieldsOf(text.substr(7), '.');
        return 4;
    case Form::V4:
        fields = fieldsOf(text, '.');
        return 4;
    case Form::V6:
        fields = fieldsOf(expandIPv6Addr(text), ':');
        return 6;
    case Form::Single:
        // A lone field is enough for a range but not for an address.
        if (isAddress)
            return 0;
        fields = {text};
        return -1;  // decided against the address's family by the caller
    }
    return 0;
}

}  // namespace

int validateAddrRange(const char* list) {
    if (list == nullptr)
        return 1;
    // Stops at the first bad range. A list that is empty or all blanks has no ranges and passes.
    for (const std::string& range : rangesOf(list))
        if (!checkRange(range))
            return 0;
    return 1;
}

int withinAddrRange(const char* list, const char* address) {
    if (list == nullptr)
        return 1;
    if (*list == '\0' || address == nullptr || *address == '\0')
        return 0;
    std::vector<std::string> addrFields;
    int family = familyAndFields(lowered(address), true, addrFields);
    if (family == 0)
        return 0;
    for (const std::string& raw : rangesOf(list)) {
        std::string range = lowered(raw);
        std::vector<std::string> fields;
        int rangeFamily = familyAndFields(range, false, fields);
        // A lone field valid as decimal, such as "10" or "*", follows the address's family and is
        // read in that family's base. One valid only as hexadecimal, such as "fe80" or "300",
        // applies to IPv6 addresses alone.
        if (rangeFamily == -1)
            rangeFamily = isValidAddrField(range, 1) || !isValidAddrField(range, 2) ? family : 6;
        if (rangeFamily != family)
            continue;
        const int kind = family == 4 ? 1 : 2;
        bool all = true;
        for (size_t i = 0; i < fields.size() && i < addrFields.size() && all; i++)
            all = compareAddrValues(fields[i].c_str(), addrFields[i].c_str(), kind) == 1;
        if (all)
            return 1;
    }
    return 0;
}

int isAddressRangeAvaileble4Family(const char* list, int family) {
    if (list == nullptr || *list == '\0' || (family != 2 && family != 10))
        return 0;
    // Looks only at the form of each range, not at its values; a lone field counts for both
    // families.
    for (const std::string& range : rangesOf(list)) {
        Form f = formOf(range);
        if (family == 2 && f != Form::V6)
            return 1;
        if (family == 10 && (f == Form::V6 || f == Form::Single))
            return 1;
    }
    return 0;
}

int compareAddrValues(const char* rangeField, const char* addrField, int kind) {
    static const char fname[] = "compareAddrValues";
    if (kind != 1 && kind != 2)
        return 0;
    if (rangeField == nullptr || addrField == nullptr)
        return 0;
    const int base = kind == 1 ? 10 : 16;
    const bool trace = dok::debugOn(kAddrDebugClass);
    long value = strtol(addrField, nullptr, base);
    if (value < 0) {
        if (trace)
            kx_syslog(LOG_DEBUG3, "%s: Bad address value <%s>", fname, addrField);
        return 0;
    }
    std::string field = rangeField;
    size_t dash = field.find('-');
    // Without a dash both ends are the same text, so "7" matches 7 alone, while "*" opens to 0
    // below and the largest value above.
    std::string lowText = dash == std::string::npos ? field : field.substr(0, dash);
    std::string highText = dash == std::string::npos ? field : field.substr(dash + 1);
    // An end starting with "*" is open; an empty end counts as 0.
    auto end = [&](const std::string& text, long open, const char* what, long& v) {
        if (!text.empty() && text[0] == '*') {
            v = open;
            return true;
        }
        v = strtol(text.c_str(), nullptr, base);
        if (v >= 0)
            return true;
        if (trace)
            kx_syslog(LOG_DEBUG3, "%s: Bad %s range value <%s>", fname, what, text.c_str());
        return false;
    };
    long high = 0;
    long low = 0;
    if (!end(highText, 2147483647, "high", high) || !end(lowText, 0, "low", low))
        return 0;
    if (trace)
        kx_syslog(LOG_DEBUG3, "%s: Low <%d> High <%d> Value <%d>", fname, static_cast<int>(low),
                  static_cast<int>(high), static_cast<int>(value));
    // Both ends are included: with kind 2, "a-1f" is 10 to 31 and admits the address field "10",
    // which is 16.
    return low <= value && value <= high ? 1 : 0;
}
