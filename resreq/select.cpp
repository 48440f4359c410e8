// Translation of a classic select section into a Tcl "expr" text: resources
// become math-function calls, string comparisons and defined() tests become
// bracketed commands with every user value quoted as one Tcl word.
#include "resreq/select.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// Turns select text into an "expr ..." string in val->selectStr and can scan such a string again
// to see whether it tests numbers alone. dok::parseSelect splits comma alternatives first, then
// classifySelect picks the expression reader, the keyword-list reader, or the list with the
// expression as fallback. readSelectExpr walks the characters and hands names and operators to a
// SelectExprWriter, while the list reader emits one "&&" term per token. Both build the text in an
// Output and copy it to the record at the end, so selectStr and selectStrSize must be set up
// before the call.
const char kOperatorChars[] = "()=!><|&+-*/.";
const char* const kStatusWords[] = {"ok",     "busy",   "lockU",  "lockW",   "lock",   "lockM",
                                    "lockUW", "lockUM", "lockWM", "lockUWM", "unavail"};

using dok::isNameChar;
using dok::isOperatorChar;

// The translation under way, written into val->selectStr at the end.
struct Output {
    std::string text = "expr ";
    size_t size;  // selectStrSize
    // Stops the readers 40 characters before the buffer's end: with a selectStrSize of 552 the
    // next item is turned away once the text has 512 characters. A longer piece can still
    // overshoot, as text is a std::string, and store() then catches it.
    bool nearFull() const { return text.size() + 40 >= size; }
    // The strict "<" leaves one byte for the terminating null.
    bool fits(const std::string& piece) const { return text.size() + piece.size() < size; }
};

// The one place that writes the translation to the record. It checks the whole length first, so a
// text that does not fit leaves selectStr as it was.
bool store(const Output& out, resVal* val) {
    if (out.text.size() >= (size_t)val->selectStrSize)
        return false;
    memcpy(val->selectStr, out.text.c_str(), out.text.size() + 1);
    return true;
}

// Reads a name at *p (letter, then letters, digits, "_", "~").
std::string readName(const char*& p) {
    return dok::readSelectName(p, false);
}

void skipBlanks(const char*& p) {
    while (dok::isBlank(*p))
        p++;
}

bool prefixOfDefined(const std::string& name) {
    return dok::isPrefixOfDefined(name.c_str());
}

// defined(name) at p (behind the keyword); appends [defined "tablename" ].
int translateDefined(const char*& p, Output& out, const kxInfo* info) {
    // Blanks are accepted around the parentheses and the name, so "defined ( x )" reads like
    // "defined(x)".
    skipBlanks(p);
    if (*p != '(')
        return -1;
    p++;
    skipBlanks(p);
    std::string arg = readName(p);
    if (arg.size() >= dok::kSelectNameRoom)
        return -3;
    int row = getResEntry(arg.c_str());
    if (row < 0 || row >= info->nRes)
        return -2;
    // The table's spelling of the name goes into the command, not the user's. The piece is built
    // apart and added once the closing parenthesis is found, so a failure leaves out.text
    // unchanged.
    std::string piece = "[defined ";
    if (!dok::appendTclWord(piece, info->resItems[row].name))
        return -1;
    piece += " ]";
    if (piece.size() > dok::kSelectPieceMax || !out.fits(piece))
        return -3;
    skipBlanks(p);
    if (*p != ')')
        return -1;
    p++;
    out.text += piece;
    return 0;
}

// A string comparison behind the name of a string resource.
int translateComparison(const char*& p, Output& out, const kxInfo* info, int row) {
    skipBlanks(p);
    // An operator and its value need at least two more characters, so a name at the end of the
    // text, or with one character behind it, is a syntax error.
    if (p[0] == '\0' || p[1] == '\0')
        return -1;
    // The two-character operators are tried before "<" and ">", otherwise ">=" would be read as
    // "gt" with a value starting at "=". A single "=" matches none of them and gives -1. For
    // example, type == any becomes [type "eq" "any"].
    const char* op = nullptr;
    if (p[0] == '=' && p[1] == '=')
        op = "eq";
    else if (p[0] == '!' && p[1] == '=')
        op = "ne";
    else if (p[0] == '>' && p[1] == '=')
        op = "ge";
    else if (p[0] == '<' && p[1] == '=')
        op = "le";
    if (op != nullptr)
        p += 2;
    else if (*p == '<' || *p == '>')
        op = *p++ == '<' ? "lt" : "gt";
    else
        return -1;
    skipBlanks(p);
    // An unclosed quote runs to the end of the text.
    bool closed = true;
    std::string value = dok::readSelectValue(p, false, &closed);
    // The value is checked against the host tables or status words before it is quoted; an empty
    // value, quoted or not, is a bad value (-3) and not a syntax error.
    if (value.size() >= dok::kSelectNameRoom || value.empty() || checkSelectValue(value.c_str(), info, row) != 0)
        return -3;
    std::string piece = "[";
    piece += info->resItems[row].name;
    piece += " \"";
    piece += op;
    piece += "\" ";
    if (!dok::appendTclWord(piece, value))
        return -1;
    piece += "]";
    if (piece.size() > dok::kSelectPieceMax || !out.fits(piece))
        return -3;
    out.text += piece;
    return 0;
}

// One name of the expression form and what follows it.
int translateName(const char*& p, Output& out, const kxInfo* info) {
    // The resource table is asked first, so a resource called "def" wins over the keyword. Only a
    // name the table does not know can stand for "defined", which any prefix from "d" to the full
    // word does.
    std::string name = readName(p);
    if (name.size() >= dok::kSelectNameRoom)
        return -3;
    int row = getResEntry(name.c_str());
    if (row < 0 || row >= info->nRes)
        return prefixOfDefined(name) ? translateDefined(p, out, info) : -2;
    int type = info->resItems[row].valueType;
    if (type == dok::VT_BOOLEAN || type == dok::VT_NUMERIC) {
        // Added without a fits() test; an overlong result is held in the string and refused later
        // by copy() or store().
        out.text += name;
        out.text += "()";
        return 0;
    }
    if (type == dok::VT_STRING)
        return translateComparison(p, out, info, row);
    return 0;
}

// The classic translation as a writer of the shared reading: Tcl's expr
// text, with no message for a refusal.
class TclExprWriter final : public dok::SelectExprWriter {
public:
    TclExprWriter(Output& out, const kxInfo* info) : out_(out), info_(info) {}
    bool nearFull() const override { return out_.nearFull(); }
    int full() override { return -1; }
    int copy(char c) override {
        out_.text += c;
        // The character is added before the test, so -3 means that the text no longer leaves room
        // for its terminating null.
        return out_.text.size() >= out_.size ? -3 : 0;
    }
    int name(const char*& p) override { return translateName(p, out_, info_); }
    int badChar(char) override { return -1; }
    // Both the kind of refusal and the offending text are dropped, which makes a refused operator
    // or number a plain syntax error here.
    int refuse(Refusal, const std::string&) override { return -1; }

private:
    Output& out_;
    const kxInfo* info_;
};

// The digits and points the reading copies one after another (blanks
// between them dropped): one number for the evaluator.
class NumberRun {
public:
    // Takes a digit or a point. Digits behind a point no longer count towards the value, and once
    // overflow_ is set value_ is left alone, so it cannot wrap round and look small again.
    void add(char c) {
        open_ = true;
        text_ += c;
        if (c == '.') {
            dotted_ = true;
        } else if (!dotted_ && !overflow_) {
            const uint64_t digit = (uint64_t)(c - '0');
            // Tests before multiplying, so the arithmetic itself stays in range. With value_ at
            // 922337203685477580, a 7 gives exactly kWideMax and passes, while for an 8 the limit
            // drops to 922337203685477579 and overflow_ is set.
            overflow_ = value_ > (kWideMax - digit) / 10;
            value_ = value_ * 10 + digit;
        }
    }
    // An integer beyond Tcl's wide integers, which it would hold as a big
    // number. A leading zero makes Tcl read octal, which is smaller still.
    bool tooBig() const { return open_ && !dotted_ && overflow_; }
    const std::string& text() const { return text_; }
    void clear() { *this = NumberRun(); }

private:
    static constexpr uint64_t kWideMax = 0x7fffffffffffffffULL;
    bool open_ = false;
    bool dotted_ = false;
    bool overflow_ = false;
    uint64_t value_ = 0;
    std::string text_;
};

// The operators no select may hold, blanks between their characters or not:
// "**", "<<" and ">>" would reach Tcl as a power and the shifts, and 1<<N is
// a number of N bits that one operation builds beyond any time limit.
bool joinsRefusedOperator(char before, char c) {
    return (c == '*' || c == '<' || c == '>') && before == c;
}

// Used when a list item is too long: it sets the message and returns the syntax code -1.
int selectTooLong() {
    setResreqSynErrMsg("%s", "Error in select section");
    return -1;
}

// One keyword-list token (cursor behind it).
int translateToken(char* token, char** cursor, Output& out, resVal* val, const kxInfo* info) {
    // A lone "-" stands for any host type and must be caught before the sign is stripped, since
    // nothing would be left to look up.
    if (strcmp(token, "-") == 0) {
        out.text += "[type \"eq\" \"any\"] &&";
        return 0;
    }
    bool negated = *token == '-';
    if (negated)
        token++;
    int row = getResEntry(token);
    if (row < 0 || row >= info->nRes)
        return -2;
    const resItem& res = info->resItems[row];
    char piece[2 * KX_NAMELEN + 64];
    if (res.valueType == dok::VT_BOOLEAN) {
        snprintf(piece, sizeof piece, negated ? "!%s()&&" : "%s()&&", res.name);
        out.text += piece;
        return 0;
    }
    // The minus sign negates Boolean resources only; in front of a numeric or string resource it
    // is a syntax error.
    if (negated)
        return -1;
    bool hasValue = **cursor == '=';
    if (res.valueType == dok::VT_NUMERIC) {
        float value = 0;
        if (hasValue) {
            if (getNumberValue(cursor, &value) != 0 || value < 0)
                return -3;
        } else if (row == 7) {
            value = 5.0f;
            hasValue = true;
        }
        // The limit is also kept as a number in val->values, for dynamic resources and row 7; for
        // other resources it exists in the select text alone.
        if (hasValue && ((res.flags & RSRC_DYNAMIC) || row == 7))
            val->values[row] = value;
        if (hasValue)
            snprintf(piece, sizeof piece, res.orderType == dok::ORDER_INCREASING ? "%s()<=%6.2f&&" : "%s()>=%6.2f&&",
                     res.name, (double)value);
        else
            snprintf(piece, sizeof piece, "%s()&&", res.name);
        out.text += piece;
        return 0;
    }
    if (res.valueType == dok::VT_STRING) {
        // String resources need "=value" in the list form; a bare name gives -1.
        char* value = hasValue ? getNextToken(cursor) : nullptr;
        if (value == nullptr)
            return -1;
        if (checkSelectValue(value, info, row) != 0)
            return -3;
        std::string cmp = "[";
        cmp += res.name;
        cmp += " \"eq\" ";
        if (!dok::appendTclWord(cmp, value))
            return -1;
        out.text += cmp + "]&&";
    }
    return 0;
}

// The comma-separated alternatives of an exclusive-or selection.
std::vector<std::string> xorTokens(const char* text) {
    std::vector<std::string> tokens;
    std::string t = text;
    size_t start = 0;
    for (;;) {
        size_t comma = t.find(',', start);
        std::string tok = t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!tok.empty())
            tokens.push_back(tok);
        if (comma == std::string::npos)
            return tokens;
        start = comma + 1;
    }
}

// Translates one alternative on its scratch record.
int translateAlternative(const char* token, resVal* scratch, const kxInfo* info, int flags) {
    // Passing false for xorAllowed ends the recursion: an alternative is translated as a single
    // selection.
    return dok::parseSelect(token, scratch, info, false, flags);
}

// The null entry is badUsage. Without it splitXorSelect sets no message and returns -5 itself when
// memory runs out.
const dok::XorStyle kClassicXor = {"parseSelect", LC_SCHED | LC_TRACE, "||", "%s: new selectStr=%s", nullptr,
                                   translateAlternative};

}  // namespace

namespace dok {

// Returns 0 at the end of the text or the first nonzero code of the writer. A writer's name() must
// move p past what it read, and badChar() must return nonzero, because the loop would otherwise
// meet the same character for ever.
int readSelectExpr(const char* text, SelectExprWriter& writer) {
    NumberRun number;
    char before = '\0';  // the operator character copied last
    const char* p = text;
    for (;;) {
        const bool inNumber = isdigit((unsigned char)*p) || *p == '.';
        // A number ends at the first character that is neither blank, digit nor point, the
        // terminating null included. That is why this test precedes the end-of-text return: a
        // number at the very end is checked too.
        if (!inNumber && !isBlank(*p)) {
            if (number.tooBig())
                return writer.refuse(SelectExprWriter::Refusal::Number, number.text());
            number.clear();
        }
        if (*p == '\0')
            return 0;
        if (writer.nearFull())
            return writer.full();
        int rc = 0;
        if (isBlank(*p)) {
            // Blanks touch neither number nor before, so "1 2" is copied and measured as 12, and
            // "* *" is refused like "**".
            p++;
            continue;
        }
        if (isOperatorChar(*p)) {
            if (joinsRefusedOperator(before, *p))
                return writer.refuse(SelectExprWriter::Refusal::Operator, std::string(2, *p));
            if (inNumber)
                number.add(*p);
            // Digits count as operator characters, so a digit between two "<" replaces before and
            // keeps "1<2<3" from being taken for a shift.
            before = *p;
            rc = writer.copy(*p++);
        } else if (!isalpha((unsigned char)*p)) {
            rc = writer.badChar(*p);
        } else {
            before = '\0';
            rc = writer.name(p);
        }
        if (rc != 0)
            return rc;
    }
}

std::string readSelectName(const char*& p, bool dotted) {
    const char* start = p;
    while (isNameChar(*p) || (dotted && *p == '.'))
        p++;
    return std::string(start, (size_t)(p - start));
}

// Behind an opening quote everything up to the next quote is the value, blanks and operators
// included; without a quote it ends at the first character that is not part of a name. The quotes
// are not returned, and *closed lets the caller decide about a missing one.
std::string readSelectValue(const char*& p, bool dotted, bool* closed) {
    *closed = true;
    if (*p != '\'')
        return readSelectName(p, dotted);
    const char* start = ++p;
    while (*p != '\0' && *p != '\'')
        p++;
    std::string value(start, (size_t)(p - start));
    *closed = *p == '\'';
    if (*closed)
        p++;
    return value;
}

bool isNameChar(char c) {
    return isalnum((unsigned char)c) || c == '_' || c == '~';
}

bool isOperatorChar(char c) {
    // The null test is needed because strchr also finds the terminating null of kOperatorChars,
    // which would make the end of a text an operator.
    return (c != '\0' && strchr(kOperatorChars, c) != nullptr) || isdigit((unsigned char)c);
}

bool isPrefixOfDefined(const char* name) {
    size_t n = strlen(name);
    return n > 0 && n <= 7 && strncmp("defined", name, n) == 0;
}

// Each alternative is checked on a scratch record of its own with the
// defaults; only its select text is kept.
int splitXorSelect(const char* text, resVal* val, const kxInfo* info, int flags, const XorStyle& style,
                   std::string* joined) {
    std::vector<std::string> tokens = xorTokens(text);
    RESREQ_DEBUG(style.countClasses, LOG_DEBUG3, "%s: numXorExprs = %d", style.fname, (int)tokens.size());
    bool comma = strchr(text, ',') != nullptr;
    // Rejects a text without alternatives and one with a comma but a single alternative, such as
    // "a,".
    if (tokens.empty() || (tokens.size() == 1 && comma)) {
        if (style.badUsage != nullptr)
            setResreqSynErrMsg("%s", style.badUsage);
        return -1;
    }
    if (tokens.size() == 1)
        return 1;
    // The old list goes before the new one is built, so it is lost even if an alternative then
    // fails.
    freeXorExprs(&val->xorExprs);
    char** exprs = rrAlloc<char*>(tokens.size() + 1);
    if (exprs == nullptr)
        return style.badUsage != nullptr ? resreqNoMemory() : -5;
    std::string out;
    for (size_t i = 0; i < tokens.size(); i++) {
        resVal scratch;
        initResVal(&scratch);
        // Room for three output characters per input character, but at least 552: up to 183
        // characters get the minimum, 184 get 553.
        int size = std::max((int)(3 * tokens[i].size() + 1), 552);
        int rc = ensureSelectStr(&scratch, size) ? setResValDefaults(&scratch, info, flags) : -5;
        if (rc == 0)
            rc = style.check(tokens[i].c_str(), &scratch, info, flags);
        if (rc == 0 && (exprs[i] = rrStrdup(scratch.selectStr)) == nullptr)
            rc = -5;
        freeResVal(&scratch);
        if (rc != 0) {
            freeXorExprs(&exprs);
            return rc == -5 && style.badUsage != nullptr ? resreqNoMemory() : rc;
        }
        RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG3, "%s: xorExprs[%d] = %s", style.fname, (int)i, exprs[i]);
        if (i > 0)
            out += style.joiner;
        // The parentheses keep each alternative whole under the joiner: with "||", "a,b" becomes
        // "(a)||(b)".
        out += "(" + tokens[i] + ")";
    }
    // The list and its option bit are set together, after the last alternative passed.
    val->xorExprs = exprs;
    val->options |= RV_XOR;
    RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG3, style.joinedFormat, style.fname, out.c_str());
    *joined = out;
    return 0;
}

// The whole value is scanned before out is touched. A value a$b is added as {a$b}, a value with
// blanks stays one word in double quotes, and an empty one becomes "".
bool appendTclWord(std::string& out, const std::string& value) {
    bool brace = false;
    // The bytes are read as unsigned so that those above 0x7f do not turn negative and fall under
    // the control-character test.
    for (unsigned char c : value) {
        if (c == '{' || c == '}' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
        if (c == '[' || c == ']' || c == '$' || c == '"')
            brace = true;
    }
    out += brace ? "{" : "\"";
    out += value;
    out += brace ? "}" : "\"";
    return true;
}

int parseSelect(const char* text, resVal* val, const kxInfo* info, bool xorAllowed, int flags) {
    if (text == nullptr)
        return 0;
    RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG3, "%s: resReq=%s", "parseSelect", text);
    // Declared out here because text points into it after a split and must stay valid through the
    // translation below.
    std::string joined;
    if (xorAllowed && *text != '\0') {
        int rc = splitXorSelect(text, val, info, flags, kClassicXor, &joined);
        if (rc < 0)
            return rc;
        if (rc == 0)
            text = joined.c_str();
    }
    int form = classifySelect(text);
    int rc;
    if (form == 1) {
        rc = parseSelectExpr(text, val, info);
    } else {
        rc = parseSelectList(text, val, info);
        // For a text that could be either form, only a syntax failure of the list is retried as an
        // expression. An unknown name or a bad value would be the user's real mistake and is
        // reported as such.
        if (form == 2 && rc != 0 && rc != -2 && rc != -3)
            rc = parseSelectExpr(text, val, info);
    }
    // A failed translation also drops whatever the buffer held before the call, so an older
    // selection cannot pass for this one.
    if (rc != 0 && val->selectStr != nullptr)
        val->selectStr[0] = '\0';
    return rc;
}

}  // namespace dok

int classifySelect(const char* text) {
    // A colon decides for the list even if operators follow. The first "=" is the last clue:
    // "a==1" is an expression, "a=1" can be either.
    if (strchr(text, ':') != nullptr)
        return 0;
    if (strpbrk(text, " ()|!><&+*/") != nullptr)
        return 1;
    const char* eq = strchr(text, '=');
    return eq != nullptr && eq[1] == '=' ? 1 : 2;
}

int parseSelectExpr(const char* text, resVal* val, const kxInfo* info) {
    Output out;
    out.size = (size_t)val->selectStrSize;
    TclExprWriter writer(out, info);
    // A refusal returns before store(), leaving both the buffer and RV_SELECT as they were.
    if (int rc = dok::readSelectExpr(text, writer); rc != 0)
        return rc;
    if (!store(out, val))
        return -3;
    val->options |= RV_SELECT;
    return 0;
}

int parseSelectList(const char* text, resVal* val, const kxInfo* info) {
    const char* p = text;
    skipBlanks(p);
    // A blank section succeeds without setting RV_SELECT, so it does not count as a selection.
    if (*p == '\0')
        return 0;
    if (*text == ':' || *text == '=')
        return -1;
    Output out;
    out.size = (size_t)val->selectStrSize;
    std::string copy = text;
    char* cursor = copy.data();
    bool tooLong = false;
    while (char* token = dok::nextSectionItem(&cursor, &tooLong)) {
        if (out.nearFull() || isdigit((unsigned char)*token))
            return -1;
        std::string name = token;  // the token buffer is reused for values
        if (int rc = translateToken(name.data(), &cursor, out, val, info); rc != 0)
            return rc;
    }
    // The item reader ends the loop both at the end of the text and at an overlong item; the flag
    // tells them apart.
    if (tooLong)
        return selectTooLong();
    // Removes the "&&" behind the last term. If no token produced a term, "1" is added instead,
    // giving the always true "expr 1".
    if (out.text.size() >= 2 && out.text.compare(out.text.size() - 2, 2, "&&") == 0)
        out.text.resize(out.text.size() - 2);
    else
        out.text += "1";
    if (!store(out, val))
        return -3;
    val->options |= RV_SELECT;
    return 0;
}

int checkSelectValue(const char* value, const kxInfo* info, int row) {
    if (value == nullptr || row < 0 || row >= info->nRes)
        return -1;
    // These two words are accepted for every string resource, before the resource's own rule.
    // Names other than type, model and status accept any value.
    if (strcmp(value, "any") == 0 || strcmp(value, "local") == 0)
        return 0;
    const char* name = info->resItems[row].name;
    if (strcmp(name, "type") == 0)
        return isHostTypeName(value, info) ? 0 : -1;
    if (strcmp(name, "model") == 0)
        return isHostModelName(value, info) ? 0 : -1;
    if (strcmp(name, "status") == 0) {
        for (const char* w : kStatusWords)
            if (strcmp(value, w) == 0)
                return 0;
        return -1;
    }
    return 0;
}

int getNumberValue(char** cursor, float* out) {
    char* token = getNextToken(cursor);
    if (token == nullptr || !isanumber_(token))
        return -1;
    *out = (float)strtod(token, nullptr);
    return 0;
}

int checkQSelect4JobDefault(const char* text, const kxInfo* info) {
    return checkQSelect4JobDefault2(text, info, 0);
}

int checkQSelect4JobDefault2(const char* text, const kxInfo* info, int raw) {
    if (text == nullptr || *text == '\0')
        return -1;
    // Translated string comparisons and defined() tests start with "[", so finding one settles the
    // answer without reading on.
    if (!raw && strchr(text, '[') != nullptr)
        return 0;
    const char* p = text;
    if (!raw) {
        if (strlen(text) < 5)
            return -1;
        // Steps over the five characters of "expr ", which would otherwise be looked up as a
        // resource name.
        p += 5;
    }
    while (*p != '\0') {
        if (*p == ' ' || *p == ',' || isOperatorChar(*p)) {
            p++;
            continue;
        }
        if (!isalpha((unsigned char)*p))
            return -1;
        std::string name = readName(p);
        if (name.size() >= KX_NAMELEN)
            return -1;
        // The full word is needed here, unlike in the translation, where a prefix will do.
        if (raw && name == "defined")
            return 0;
        int row = getResEntry(name.c_str());
        if (row < 0 || row >= info->nRes)
            return -1;
        int type = info->resItems[row].valueType;
        // The first such resource ends the scan, so an unknown name behind it goes unnoticed; 1
        // means that the whole text was read.
        if (type == dok::VT_BOOLEAN || type == dok::VT_STRING)
            return 0;
    }
    return 1;
}
