// The strict select check: reads a select section once, refuses what the
// strict compiler cannot take with a message, and writes the normalised text
// the compiler compiles (string values quoted, defined() with table names).
#include <cctype>
#include <cstdio>
#include <string>

#include "base/toolkit.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/select.h"
#include "resreq/strict/strict_sections.h"
#include "resreq/syntax_msg.h"

namespace {

using dok::isBlank;

const char kTooLong[] = "Select string is too long";
const char kUnknownName[] = "Error near \"%s\" : incorrect section name, resource name, or resource function name";
const char kBadValueFor[] = "Error near \"%s\" : incorrect value for \"%s\"";

// The normalised text under way, written straight into val->selectStr.
struct Output {
    // Borrowed from the caller; val->selectStr must hold at least selectStrSize bytes, since every
    // bound here comes from that field.
    resVal* val;
    size_t len = 0;

    size_t size() const { return (size_t)val->selectStrSize; }
    // True from 40 characters below the size on: with a size of 100, from len 60. It only reports;
    // append() makes its own exact test.
    bool nearFull() const { return len + 40 >= size(); }
    bool append(const std::string& piece) {
        // The comparison leaves a byte for the terminator: with size 10 and len 6, a piece of 3
        // fits and one of 4 is refused. A refused piece changes nothing.
        if (len + piece.size() >= size())
            return false;
        // The extra byte copies the terminator, so selectStr is a complete string after each
        // append, and the next piece overwrites that terminator.
        memcpy(val->selectStr + len, piece.c_str(), piece.size() + 1);
        len += piece.size();
        return true;
    }
};

// Returns the code it is given, so a caller can record the message and leave in one statement.
// Formats with a single %s simply leave b unused.
int refuse(int code, const char* format, const char* a, const char* b = "") {
    setResreqSynErrMsg(format, a, b);
    return code;
}

int refuseChar(int code, const char* format, char c) {
    setResreqSynErrMsg(format, c);
    return code;
}

void skipBlanks(const char*& p) {
    while (isBlank(*p))
        p++;
}

// defined(name) behind a leading part of the word "defined" (p behind it).
int checkDefined(const char*& p, const std::string& word, Output& out, const kxInfo* info) {
    skipBlanks(p);
    if (*p != '(') {
        // The word may be only a beginning such as "def". Without a parenthesis that is reported
        // as an unknown name, while the full word gets the message about the parenthesis.
        if (word == "defined")
            return refuse(-1, "Error near \"%s\" : missing '(' or ')'", "defined");
        return refuse(-1, kUnknownName, word.c_str());
    }
    p++;
    skipBlanks(p);
    std::string arg = dok::readSelectName(p, false);
    if (arg.size() >= dok::kSelectNameRoom)
        return refuse(-3, kUnknownName, arg.c_str());
    if (arg.empty())
        return refuseChar(-3, "Error in defined() near \"%c\"", *p);
    skipBlanks(p);
    if (*p != ')')
        return refuseChar(-7, "Error in defined() near \"%c\", Expected \")\"", *p);
    // The row must also lie below info->nRes, because resItems is indexed with it next.
    int row = getResEntry(arg.c_str());
    if (row < 0 || row >= info->nRes)
        return refuse(-2, "Error in defined() near \"%s\"", arg.c_str());
    // From here on the table's spelling of the name is used, and "defined" is written in full: a
    // shortened word before "(" comes out as defined(name) all the same.
    const char* table = info->resItems[row].name;
    std::string piece = std::string("defined(") + table + ")";
    if (piece.size() > dok::kSelectPieceMax || !out.append(piece))
        return refuse(-3, "Error near \"%s\" : incorrect value", table);
    // Steps over the ")" already checked, since append() has written one as part of the piece.
    p++;
    return 0;
}

// The operator and value behind the name of a string resource.
int checkComparison(const char*& p, const char* text, Output& out, const kxInfo* info, int row) {
    skipBlanks(p);
    // An operator and at least one more character must follow, so a text ending in "=" stops here.
    // The test looks at two characters only; a missing value behind a longer operator or blanks is
    // caught further down.
    if (p[0] == '\0' || p[1] == '\0')
        return refuse(-1, "Error near \"%s\" : incorrect operator or operand", text);
    // Two-character operators come first because the first match wins: with "<" ahead of "<=", the
    // text "<=5" would match "<" and leave "=5" as the value.
    static const char* const operators[] = {"==", "!=", ">=", "<=", "=", "<", ">"};
    const char* op = nullptr;
    for (const char* candidate : operators) {
        if (strncmp(p, candidate, strlen(candidate)) == 0) {
            op = candidate;
            break;
        }
    }
    if (op == nullptr)
        return refuseChar(-1, "Error near \"%c\" : incorrect operator usage", *p);
    p += strlen(op);
    skipBlanks(p);
    const char* table = info->resItems[row].name;
    bool closed = true;
    std::string value = dok::readSelectValue(p, true, &closed);
    if (value.size() >= dok::kSelectNameRoom)
        return refuse(-3, kBadValueFor, value.c_str(), table);
    if (!closed)
        return refuse(-3, "Error near \"%s\" : unmatched \"%s\"", value.c_str(), "'");
    if (value.empty())
        return refuse(-3, "Error near \"%s\" : missing value", table);
    if (checkSelectValue(value.c_str(), info, row) != 0)
        return refuse(-3, kBadValueFor, value.c_str(), table);
    // These two words stay bare so that the lexer returns them as names; in quotes they would
    // become string constants. A resource whose table name is type thus gives type == any, but
    // type == "abc" for the value abc. The closing blank separates the piece from whatever is
    // appended next.
    bool reserved = value == "any" || value == "local";
    std::string piece = std::string(table) + " " + op + " " + (reserved ? value : "\"" + value + "\"") + " ";
    if (!out.append(piece)) {
        if (reserved)
            return refuse(-3, "Error near \"%s\" : incorrect value", value.c_str());
        return refuse(-3, kBadValueFor, value.c_str(), table);
    }
    return 0;
}

// One name of the select and what belongs to it.
int checkName(const char*& p, const char* text, Output& out, const kxInfo* info) {
    const char* start = p;
    std::string name = dok::readSelectName(p, false);
    if (name.size() >= dok::kSelectNameRoom)
        return refuse(-3, "Error near \"%s\" : name is too long", name.c_str());
    // A digit directly before the name means a number ran into it, as in "4mem". Testing start >
    // text first keeps start[-1] from reading before the text.
    if (start > text && isdigit((unsigned char)start[-1]))
        return refuse(-1, "Error near \"%s\" : incorrect number", name.c_str());
    int row = getResEntry(name.c_str());
    if (row < 0 || row >= info->nRes) {
        // The resource table is asked first, so a resource whose name is also a beginning of
        // "defined" is taken as the resource.
        if (!dok::isPrefixOfDefined(name.c_str()))
            return refuse(-2, kUnknownName, name.c_str());
        return checkDefined(p, name, out, info);
    }
    int type = info->resItems[row].valueType;
    // Only the name is written, as the user spelled it. What follows stays unread at p, unlike for
    // a string resource, whose operator and value are consumed together with the name.
    if (type == dok::VT_BOOLEAN || type == dok::VT_NUMERIC)
        return out.append(name) ? 0 : refuse(-3, "%s", kTooLong);
    if (type == dok::VT_STRING)
        return checkComparison(p, text, out, info, row);
    return 0;
}

// The strict check as a writer of the shared reading: the normalised text,
// with a message for every refusal.
class StrictWriter final : public dok::SelectExprWriter {
public:
    StrictWriter(Output& out, const char* text, const kxInfo* info) : out_(out), text_(text), info_(info) {}
    bool nearFull() const override { return out_.nearFull(); }
    // The leading :: is needed in this class because the member refuse() hides the free function
    // of that name.
    int full() override { return ::refuse(-1, "%s", kTooLong); }
    int copy(char c) override { return out_.append(std::string(1, c)) ? 0 : ::refuse(-3, "%s", kTooLong); }
    int name(const char*& p) override { return checkName(p, text_, out_, info_); }
    int badChar(char c) override { return refuseChar(-1, "Error near \"%c\" : incorrect usage", c); }
    int refuse(Refusal why, const std::string& what) override {
        if (why == Refusal::Number)
            return ::refuse(-1, "Error near \"%s\" : incorrect number", what.c_str());
        return ::refuse(-1, "Error near \"%s\" : incorrect operator usage", what.c_str());
    }

private:
    // A reference, so the Output must outlive the writer and its len shows all that was written.
    Output& out_;
    const char* text_;
    const kxInfo* info_;
};

// Passes 0 for xorAllowed, so an alternative is never split again and the recursion ends after one
// level.
int checkAlternative(const char* token, resVal* scratch, const kxInfo* info, int flags) {
    return parseSelect_New(token, scratch, info, 0, flags);
}

const dok::XorStyle kStrictXor = {
    "parseSelect_New", LC_RESOURCE | LC_TRACE, " || ", "%s: new selectStr = <%s>",
    "Error near \",\" : incorrect XOR usage", checkAlternative,
};

}  // namespace

int checkStrictSelect(const char* text, resVal* val, const kxInfo* info) {
    Output out{val};
    // Empties the text before anything is appended, to agree with the new Output's len of 0; a
    // select that writes nothing then leaves an empty string.
    val->selectStr[0] = '\0';
    StrictWriter writer(out, text, info);
    // On a refusal RV_SELECT is not set here, but selectStr may hold the pieces accepted so far;
    // parseSelect_New clears them.
    if (int rc = dok::readSelectExpr(text, writer); rc != 0)
        return rc;
    val->options |= RV_SELECT;
    return 0;
}

// Returns 0 or the code of the refusal. Null and blank texts return 0 with val untouched, so a
// selection already there survives.
int parseSelect_New(const char* text, resVal* val, const kxInfo* info, int xorAllowed, int flags) {
    if (text == nullptr)
        return 0;
    RESREQ_DEBUG(LC_RESOURCE | LC_TRACE, LOG_DEBUG2, "%s: orignal resReq = <%s>", "parseSelect_New", text);
    if (strcmp(text, "-") == 0 || strcmp(text, "-:server") == 0) {
        // Only "-" and "-:server" get here, so the second character tells them apart. Both bypass
        // the check and are written in already normalised form.
        if (text[1] == '\0')
            snprintf(val->selectStr, (size_t)val->selectStrSize, "%s", "type == any");
        else
            snprintf(val->selectStr, (size_t)val->selectStrSize, "%s && server", "type == any");
        val->options |= RV_SELECT;
        return 0;
    }
    // An empty section keeps the default selection, which asks for the
    // requester's type when the request wants that.
    if (dok::isBlankText(text))
        return 0;
    // Declared outside the branch because text may point into it until the check below is done.
    std::string joined;
    int rc = 0;
    if (xorAllowed) {
        rc = dok::splitXorSelect(text, val, info, flags, kStrictXor, &joined);
        if (rc == 0)
            text = joined.c_str();
    }
    // A negative code from the split skips the check and is returned. Otherwise the check runs, on
    // the joined text after a 0 and on the original after a positive code, and its result replaces
    // rc.
    if (rc >= 0)
        rc = checkStrictSelect(text, val, info);
    // Any failure leaves an empty selectStr rather than a half-written one.
    if (rc != 0)
        val->selectStr[0] = '\0';
    return rc;
}
